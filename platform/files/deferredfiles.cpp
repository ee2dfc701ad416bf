#include "platform/files/deferredfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <vector>

#include "platform/files/atomicfile.h"
#include "platform/files/cleanupsignals.h"
#include "platform/files/foldercache.h"

namespace platform {

namespace {

struct DeferredFile {
  std::shared_ptr<FolderHandle> folder;
  std::string temp, target, shown;
  int slot = -1;
  dev_t device = 0;
};

std::vector<DeferredFile> g_deferred;

void RemoveDeferred() {
  for (auto& f : g_deferred) {
    ::unlinkat(f.folder->fd(), f.temp.c_str(), 0);
    UnregisterTemporaryPath(f.slot);
  }
  g_deferred.clear();
}

// Files of a run that ends without naming them are removed when the process exits normally.
struct DeferredAtExit {
  ~DeferredAtExit() { RemoveDeferred(); }
} g_deferredAtExit;

}  // namespace

// The complete file is closed (a batch of thousands keeps no descriptors) and waits, under its
// temporary name, for NameDeferredFiles.
bool AtomicFile::Defer() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Fail();
  const bool closed = ::close(fd_) == 0;
  fd_ = -1;
  if (!closed) {
    const int saved = errno;
    Discard();
    errno = saved;
    return Fail();
  }
  try {
    g_deferred.push_back(DeferredFile{folder_, temp_, name_, shown_, slot_, st.st_dev});
  } catch (const std::bad_alloc&) {
    Discard();
    errno = ENOMEM;
    return Fail();
  }
  slot_ = -1;
  temp_.clear();
  return true;
}

bool NameDeferredFiles(std::string* failed) {
  std::vector<DeferredFile> files;
  files.swap(g_deferred);
  struct Failure {
    int error = 0;
    std::string shown;
    void Note(const std::string& name) {
      if (error == 0) error = errno, shown = name;
    }
  } failure;
  // One flush per file system; data not known to be on disk are given no name.
  std::vector<dev_t> flushed;
  for (const auto& f : files) {
    if (std::find(flushed.begin(), flushed.end(), f.device) != flushed.end()) continue;
    if (!FlushDescriptor(f.folder->fd(), true)) {
      failure.Note(f.shown);
      g_deferred.swap(files);
      RemoveDeferred();
      break;
    }
    flushed.push_back(f.device);
  }
  std::vector<FolderHandle*> folders;
  for (auto& f : files) {
    const int dir = f.folder->fd();
    if (::renameat(dir, f.temp.c_str(), dir, f.target.c_str()) != 0) {
      failure.Note(f.shown);
      ::unlinkat(dir, f.temp.c_str(), 0);
    } else if (std::find(folders.begin(), folders.end(), f.folder.get()) == folders.end()) {
      folders.push_back(f.folder.get());
    }
    UnregisterTemporaryPath(f.slot);
  }
  // The names themselves on disk.
  for (FolderHandle* folder : folders) {
    if (!FlushDescriptor(folder->fd(), false)) {
      for (const auto& f : files) {
        if (f.folder.get() == folder) {
          failure.Note(f.shown);
          break;
        }
      }
    }
  }
  if (failure.error == 0) return true;
  if (failed != nullptr) *failed = failure.shown;
  errno = failure.error;
  return false;
}

void DropDeferredFiles() { RemoveDeferred(); }

}  // namespace platform
