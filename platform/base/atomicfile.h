// Whole-file replacement that never leaves a half-written file behind: the content goes to a
// temporary file in the same folder, is flushed to disk and then renamed over the target.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

class AtomicFile {
 public:
  // Opens a temporary file beside `path` (created with `mode`); ok() tells whether it worked.
  explicit AtomicFile(std::string path, unsigned mode = 0644);
  ~AtomicFile();  // discards the temporary file unless Commit succeeded
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool Write(const void* data, size_t size);
  // Flushes and renames the temporary file into place; false (errno set) when anything failed.
  bool Commit();
  void Discard();

 private:
  std::string path_;
  std::string temp_;
  int fd_ = -1;
  bool failed_ = false;
};

// Writes `size` bytes as the whole new content of `path`, atomically.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode = 0644);

}  // namespace platform
