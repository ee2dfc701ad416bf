// The folders files are written in, each opened once and shared by every file written there (a
// batch of thousands in one folder keeps one descriptor), and the helpers on folder names.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

namespace platform {

// The folder part of `path` ("." for a bare name, "/" for a name in the root).
std::string FolderOf(const std::string& path);
// The last part of `path`.
std::string NameOf(const std::string& path);

// fsync(2) of the descriptor, or syncfs(2) of its whole file system; the result checked.
bool FlushDescriptor(int fd, bool whole);
// Flushes the folder at `path` (its new and removed names on disk); false with errno set.
bool FlushFolder(const std::string& path);

// An open folder, shared by every file written in it: the files are made, named and removed
// through it.
class FolderHandle {
 public:
  FolderHandle(int fd, const struct stat& st) : fd_(fd), dev_(st.st_dev), ino_(st.st_ino) {}
  ~FolderHandle();
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd() const { return fd_; }
  bool Is(const struct stat& st) const { return dev_ == st.st_dev && ino_ == st.st_ino; }

 private:
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

// The folder at `path`, open; nullptr with errno set. A folder already open (the files of a batch
// share one) costs a stat, not an open.
std::shared_ptr<FolderHandle> OpenFolder(const std::string& path);
// The folder open as `fd` (a copy of the descriptor is kept); nullptr with errno set.
std::shared_ptr<FolderHandle> FolderOfDescriptor(int fd);

}  // namespace platform
