// An open descriptor closed when it goes, and the test of a file's identity: what the files layer
// and the state layer above it share.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

// A descriptor closed when it goes (errno kept).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  // Closes the descriptor held (errno kept) and holds `fd` instead.
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }
  // Hands the descriptor over: it is no longer closed here.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A regular file with that device and inode.
inline bool IsFile(const struct stat& st, unsigned long long dev, unsigned long long ino) {
  return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

}  // namespace platform
