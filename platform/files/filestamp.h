// A file's identity and change stamp: what tells that a name still holds the file read, and that
// nothing was written to it meanwhile.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

namespace platform {

// A file's identity and change stamp, as fstat shows them.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};

  static FileStamp Of(const struct stat& st);
  bool SameFile(const FileStamp& other) const { return dev == other.dev && ino == other.ino; }
  // The same file with the same size and modification time.
  bool SameContent(const FileStamp& other) const;
  // ... and the same change time: nothing at all was done to it.
  bool Untouched(const FileStamp& other) const;
};

}  // namespace platform
