/*
 * Takes an exclusive flock on the file a path names and holds it through one descriptor until
 * Release or the destructor closes it. Acquire polls for the lock, then starts over with a fresh
 * open if the path names another file by then. Identity and OpenForReading use that descriptor,
 * not the path, so they fail until Acquire has succeeded.
 */
#include "platform/files/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

namespace platform {
namespace {

void PauseMs(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // nanosleep puts the time left back into pause, so a signal does not cut the wait short.
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::FILE* FileLock::OpenForReading() const {
  if (fd_ < 0) {
    errno = EBADF;
    return nullptr;
  }
  // The copy shares lock and offset with fd_: closing the stream keeps the lock, and a stream
  // outliving Release holds it on.
  const int fd = fcntl(fd_, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return file;
}

bool FileLock::Identity(dev_t& dev, ino_t& ino) const {
  struct stat st {};
  if (fd_ < 0 || fstat(fd_, &st) != 0) return false;
  dev = st.st_dev;
  ino = st.st_ino;
  return true;
}

bool FileLock::Acquire(const std::string& path, int timeoutMs) {
  Release();
  // One deadline covers every reopening; with a timeout of 0 the lock is still tried once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int pause = 1;
  for (;;) {
    // Non-blocking open: a FIFO named here must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return false;
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return false;
      }
      PauseMs(pause);
      // Pauses run 1, 2, 4 up to 32, then stay at 64 ms.
      if (pause < 50) pause *= 2;
    }
    // Still the file of that name? A run that held the lock may have renamed its result over it.
    struct stat held {}, named {};
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      fd_ = fd;
      stamp_ = FileStamp::Of(held);  // the file as its reading begins
      return true;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
  }
}

}  // namespace platform
