// Whole-file replacement that never leaves a half-written file behind: the content goes to a
// temporary file in the target's folder, is flushed to disk and then renamed over the target, so
// the old content stays whole until the new one is complete.
//
// What stands at the path decides how it is written:
// - a regular file is replaced; the new file keeps its mode, owner and group (owner and group
//   where the process may set them);
// - a symbolic link is followed: its final target is replaced, in the target's folder, and the link
//   stays a link;
// - a device, FIFO or socket is written directly, never replaced or truncated (a FIFO without a
//   reader fails at once instead of waiting: ENXIO);
// - nothing: a new file, with mode 0666 less the umask.
// A mode given by the caller (0600 for key files) is the file's exact mode, whatever stood there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace platform {

// The mode argument's default: a new file gets 0666 less the umask, an existing one keeps its mode.
constexpr unsigned kUsualFileMode = ~0u;

enum class FileSync {
  kEach,      // Commit flushes the file to disk before the rename
  kDeferred,  // Commit leaves the flush to SyncFileSystem, called once after a batch of files
};

class AtomicFile {
 public:
  // Prepares writing `path`; ok() tells whether it worked (error() then holds the errno).
  explicit AtomicFile(std::string path, unsigned mode = kUsualFileMode, FileSync sync = FileSync::kEach);
  ~AtomicFile();  // discards the temporary file unless Commit succeeded
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  int error() const { return error_; }
  bool Write(const void* data, size_t size);
  // Flushes and renames the temporary file into place (or closes the device); false (errno set)
  // when anything failed.
  bool Commit();
  void Discard();
  // The folder of the file actually written (the link's target's folder for a link).
  std::string Folder() const;

 private:
  bool Fail();
  bool OpenDirect(mode_t type);
  bool OpenTemporary(bool existing);

  std::string target_;  // the path written: a link's final target
  std::string temp_;
  unsigned mode_;
  FileSync sync_;
  int fd_ = -1;
  int error_ = 0;
  bool failed_ = false;
  bool direct_ = false;  // a device, FIFO or socket written in place
  bool existing_ = false;
  uid_t oldUid_ = 0;
  gid_t oldGid_ = 0;
  mode_t oldMode_ = 0;
};

// Writes `size` bytes as the whole new content of `path`, as AtomicFile does.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode = kUsualFileMode);

// Flushes the file system that holds `folder` to disk (after files written with FileSync::kDeferred).
bool SyncFileSystem(const std::string& folder);

}  // namespace platform
