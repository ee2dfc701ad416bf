#include "platform/base/atomicfile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace platform {
namespace {

constexpr int kMaxLinkHops = 40;

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string NameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links at `path` to the final target (which need not exist yet).
bool ResolveLinks(std::string& path) {
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOENT;
      return false;
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    path = target[0] == '/' ? target : FolderOf(path) + "/" + target;
  }
  errno = ELOOP;
  return false;
}

// Six letters for a temporary name.
std::string RandomSuffix() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static unsigned counter = 0;
    unsigned v = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
    for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string s;
  for (unsigned char b : bytes) s.push_back(kLetters[b % (sizeof kLetters - 1)]);
  return s;
}

}  // namespace

AtomicFile::AtomicFile(std::string path, unsigned mode, FileSync sync)
    : target_(std::move(path)), mode_(mode), sync_(sync) {
  // What the path finally names, through every link: a device, FIFO or socket is opened by the
  // path itself, which also serves the links of /proc whose text names no file ("pipe:[...]").
  struct stat named {};
  if (stat(target_.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    OpenDirect(named.st_mode & S_IFMT);
    return;
  }
  if (!ResolveLinks(target_)) {
    Fail();
    return;
  }
  struct stat st {};
  if (lstat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      Fail();
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      OpenDirect(st.st_mode & S_IFMT);
      return;
    }
    existing_ = true;
    oldUid_ = st.st_uid;
    oldGid_ = st.st_gid;
    oldMode_ = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    Fail();
    return;
  }
  OpenTemporary(existing_);
}

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Fail() {
  error_ = errno;
  return false;
}

bool AtomicFile::OpenDirect(mode_t type) {
  // Opened without O_TRUNC: a device or FIFO is written as it is. A FIFO opens without waiting
  // for a reader (none there: ENXIO), then blocks as usual for the writes.
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  if (type == S_IFIFO) flags |= O_NONBLOCK;
  fd_ = ::open(target_.c_str(), flags);
  if (fd_ < 0) return Fail();
  if (type == S_IFIFO) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  direct_ = true;
  return true;
}

bool AtomicFile::OpenTemporary(bool existing) {
  // A new file of the usual mode is created with it, so the umask (and a default ACL) applies; a
  // replacement starts private and takes the old file's mode at the commit.
  const mode_t createMode = !existing && mode_ == kUsualFileMode ? 0666 : 0600;
  const std::string prefix = FolderOf(target_) + "/." + NameOf(target_) + ".tmp-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + RandomSuffix();
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      return true;
    }
    if (errno != EEXIST) break;
  }
  return Fail();
}

bool AtomicFile::Write(const void* data, size_t size) {
  if (fd_ < 0 || failed_) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return Fail();
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool AtomicFile::Commit() {
  if (fd_ < 0 || failed_) return false;
  if (direct_) {
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok || Fail();
  }
  bool ok = sync_ == FileSync::kDeferred || ::fsync(fd_) == 0;
  // Owner and group first: changing them clears set-id bits the mode then puts back.
  if (ok && existing_ && fchown(fd_, oldUid_, oldGid_) != 0 && errno != EPERM) ok = false;
  if (ok && (existing_ || mode_ != kUsualFileMode)) {
    ok = fchmod(fd_, mode_ != kUsualFileMode ? static_cast<mode_t>(mode_) : oldMode_) == 0;
  }
  ok = (::close(fd_) == 0) && ok;
  fd_ = -1;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) == 0) {
    temp_.clear();
    return true;
  }
  int saved = errno;
  ::unlink(temp_.c_str());
  temp_.clear();
  errno = saved;
  return Fail();
}

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    temp_.clear();
  }
}

std::string AtomicFile::Folder() const { return FolderOf(target_); }

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode) {
  AtomicFile f(path, mode);
  if (f.ok() && f.Write(data, size) && f.Commit()) return true;
  errno = f.error();
  return false;
}

bool SyncFileSystem(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace platform
