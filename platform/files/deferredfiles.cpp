#include "platform/files/deferredfiles.h"

#include <dirent.h>
#include <sys/resource.h>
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
  std::string temp, target, shown;  // temp empty: an unnamed file, open as fd
  int slot = -1;
  dev_t device = 0;
  int fd = -1;
};

std::vector<DeferredFile> g_deferred;
size_t g_heldOpen = 0;  // the unnamed files among them, each holding a descriptor

// The descriptors the process holds now (its entries in /proc/self/fd, less the one that lists
// them); where /proc cannot be read, half the limit is taken as held.
rlim_t OpenDescriptors(rlim_t limit) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return limit / 2;
  rlim_t open = 0;
  while (const dirent* entry = readdir(fds))
    if (entry->d_name[0] != '.') ++open;
  closedir(fds);
  return open > 0 ? open - 1 : 0;
}

// Descriptors left free for what each file of a batch opens while it is made (its input, its
// folder, its output and the copy that checks its close, the state and the provider's files).
constexpr rlim_t kSpareDescriptors = 16;
// A batch that met the descriptor limit keeps no more unnamed files open.
bool g_outOfDescriptors = false;

// How many unnamed files a batch keeps open at most: half the descriptors actually free when the
// first of them is kept (the limit less those the process holds, less a spare for the work on
// each file), no more than 4096. Beyond them each complete file is given a temporary name and
// closed, as where there are no unnamed files.
size_t HeldOpenLimit() {
  static size_t budget = 0;
  if (g_outOfDescriptors) return 0;
  if (g_heldOpen > 0) return budget;
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return budget = 0;
  const rlim_t most = limit.rlim_cur == RLIM_INFINITY ? 2 * 4096 + kSpareDescriptors : limit.rlim_cur;
  const rlim_t open = OpenDescriptors(most);
  const rlim_t available = most > open + kSpareDescriptors ? most - open - kSpareDescriptors : 0;
  return budget = static_cast<size_t>(std::min<rlim_t>(available / 2, 4096));
}

void RemoveDeferred() {
  for (auto& f : g_deferred) {
    if (f.fd >= 0) {
      ::close(f.fd);
      continue;
    }
    RemoveTemporaryName(f.folder->fd(), f.temp);
    UnregisterTemporaryPath(f.slot);
  }
  g_deferred.clear();
  g_heldOpen = 0;
  g_outOfDescriptors = false;
}

// Files of a run that ends without naming them are removed when the process exits normally.
struct DeferredAtExit {
  ~DeferredAtExit() { RemoveDeferred(); }
} g_deferredAtExit;

}  // namespace

// The complete file waits for NameDeferredFiles: an unnamed one stays open, with no name; a named
// one (or an unnamed one beyond HeldOpenLimit, or one whose close check found no descriptor free,
// then given a temporary name) is closed, so that a batch of thousands keeps no more descriptors
// than it may.
bool AtomicFile::Defer() {
  struct stat st {};
  if (fstat(fd_, &st) != 0) return Fail();
  bool held = unnamed_ && g_heldOpen < HeldOpenLimit();
  // A file held open has its close checked through a copy of its descriptor; an unnamed one
  // closed now, by its own close below.
  bool ok = (unnamed_ && !held) || CloseChecked();
  if (!ok && held && OutOfDescriptors(errno)) {
    // No descriptor for the copy that checks the close: the file is named and closed itself.
    g_outOfDescriptors = true;
    held = false;
    ok = true;
  }
  if (ok && unnamed_ && !held) {
    InstallCleanupHandlers();
    CleanupSignalsHeld signalsHeld;
    ok = LinkUnderTemporaryName();
    if (ok) {
      slot_ = RegisterTemporary(folder_->fd(), temp_);
      // The last close of the file: its result is the check.
      ok = ::close(fd_) == 0;
      fd_ = -1;
    }
  }
  if (!ok) {
    const int saved = errno;
    Discard();
    errno = saved;
    return Fail();
  }
  try {
    g_deferred.push_back(DeferredFile{folder_, temp_, name_, shown_, slot_, st.st_dev, held ? fd_ : -1});
  } catch (const std::bad_alloc&) {
    Discard();
    errno = ENOMEM;
    return Fail();
  }
  if (held) {
    fd_ = -1;
    ++g_heldOpen;
  }
  slot_ = -1;
  temp_.clear();
  return true;
}

bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

bool ReleaseDeferredDescriptors() {
  const int saved = errno;  // the caller's reason stays when nothing is freed
  g_outOfDescriptors = true;
  bool released = false;
  InstallCleanupHandlers();
  CleanupSignalsHeld signalsHeld;
  for (auto& f : g_deferred) {
    if (f.fd < 0) continue;
    if (!LinkUnderTemporary(f.fd, f.folder->fd(), f.temp)) continue;  // it stays open, and unnamed
    f.slot = RegisterTemporary(f.folder->fd(), f.temp);
    ::close(f.fd);
    f.fd = -1;
    --g_heldOpen;
    released = true;
  }
  errno = saved;
  return released;
}

bool NameDeferredFiles(std::string* failed) {
  std::vector<DeferredFile> files;
  files.swap(g_deferred);
  g_heldOpen = 0;
  g_outOfDescriptors = false;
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
      files.clear();
      break;
    }
    flushed.push_back(f.device);
  }
  std::vector<FolderHandle*> folders;
  for (auto& f : files) {
    const int dir = f.folder->fd();
    if (f.fd >= 0) {
      const bool named = NameUnnamedFile(f.fd, dir, f.target);
      if (!named) failure.Note(f.shown);
      ::close(f.fd);
      if (named && std::find(folders.begin(), folders.end(), f.folder.get()) == folders.end())
        folders.push_back(f.folder.get());
      continue;
    }
    if (::renameat(dir, f.temp.c_str(), dir, f.target.c_str()) != 0) {
      failure.Note(f.shown);
      RemoveTemporaryName(dir, f.temp);
    } else if (std::find(folders.begin(), folders.end(), f.folder.get()) == folders.end()) {
      folders.push_back(f.folder.get());
    }
    UnregisterTemporaryPath(f.slot);
  }
  // The names themselves on disk. The files named in a folder whose flush failed stand (the old
  // ones are gone): each is noted for the report, which says so.
  for (FolderHandle* folder : folders) {
    if (!FlushDescriptor(folder->fd(), false)) {
      const int error = errno;
      for (const auto& f : files) {
        if (f.folder.get() != folder) continue;
        failure.Note(f.shown);
        NoteStandingFile(f.shown, error);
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
