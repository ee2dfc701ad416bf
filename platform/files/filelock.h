// The lock that queues the runs changing one file.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "platform/files/filestamp.h"

namespace platform {

// An exclusive advisory lock (flock) on an existing file, held from the first read of a file that
// is read, changed and written back until after the new content has taken its name, so that
// concurrent changes queue instead of the last rename undoing the others.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens and locks `path`, waiting at most `timeoutMs`. A file replaced while waiting (a run
  // before this one renamed its result into place) is opened again and the new one locked. False
  // with errno set: EWOULDBLOCK when the lock could not be had in time.
  bool Acquire(const std::string& path, int timeoutMs);
  void Release();
  bool held() const { return fd_ >= 0; }
  // The device and inode of the file held; false when none is.
  bool Identity(dev_t& dev, ino_t& ino) const;
  // The file held, as it was when the lock was taken.
  const FileStamp& stamp() const { return stamp_; }
  // A stream reading the file held (the file locked, whatever the name holds by now), binary;
  // nullptr with errno set.
  std::FILE* OpenForReading() const;

 private:
  int fd_ = -1;
  FileStamp stamp_;
};

// How long a command waits for another one changing the same file.
constexpr int kFileLockTimeoutMs = 120000;

}  // namespace platform
