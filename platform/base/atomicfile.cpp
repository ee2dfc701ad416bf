#include "platform/base/atomicfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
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

// The descriptor a descriptor name stands for (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N); -1 for any other name.
int DescriptorOfName(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() - n > 9) continue;
    if (!std::all_of(path.begin() + static_cast<long>(n), path.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    return std::atoi(path.c_str() + n);
  }
  return -1;
}

// Follows symbolic links at `path` to the final target (which need not exist yet). A descriptor
// name met on the way stops there: *descriptor is its number (-1 when none was met).
bool ResolveLinks(std::string& path, int& descriptor) {
  descriptor = -1;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    descriptor = DescriptorOfName(path);
    if (descriptor >= 0) return true;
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

// A temporary file's name: ".tmp-" and twelve letters, the same length whatever the target's name.
std::string TemporaryName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static unsigned counter = 0;
    unsigned v = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
    for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string s = ".tmp-";
  for (unsigned char b : bytes) s.push_back(kLetters[b % (sizeof kLetters - 1)]);
  return s;
}

bool FlushDescriptor(int fd, bool whole) { return (whole ? syncfs(fd) : fsync(fd)) == 0; }

}  // namespace

// An open folder, shared by every file written in it: a batch of thousands in one folder keeps one
// descriptor, and the files are made, named and removed through it.
class FolderHandle {
 public:
  FolderHandle(int fd, const struct stat& st) : fd_(fd), dev_(st.st_dev), ino_(st.st_ino) {}
  ~FolderHandle() { ::close(fd_); }
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  int fd() const { return fd_; }
  bool Is(const struct stat& st) const { return dev_ == st.st_dev && ino_ == st.st_ino; }

 private:
  int fd_;
  dev_t dev_;
  ino_t ino_;
};

namespace {

std::mutex g_foldersMutex;
std::vector<std::weak_ptr<FolderHandle>> g_folders;

// The open folder with this identity, when one is; expired handles are dropped on the way.
std::shared_ptr<FolderHandle> FindFolder(const struct stat& st) {
  std::shared_ptr<FolderHandle> found;
  g_folders.erase(std::remove_if(g_folders.begin(), g_folders.end(),
                                 [&](const std::weak_ptr<FolderHandle>& w) {
                                   auto open = w.lock();
                                   if (open && !found && open->Is(st)) found = open;
                                   return !open;
                                 }),
                  g_folders.end());
  return found;
}

// The folder at `path`, open; nullptr with errno set. A folder already open (the files of a batch
// share one) costs a stat, not an open.
std::shared_ptr<FolderHandle> OpenFolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::lock_guard<std::mutex> hold(g_foldersMutex);
    if (auto found = FindFolder(st)) return found;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  std::lock_guard<std::mutex> hold(g_foldersMutex);
  try {
    if (auto found = FindFolder(st)) {
      ::close(fd);
      return found;
    }
    auto made = std::make_shared<FolderHandle>(fd, st);
    g_folders.push_back(made);
    return made;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
}

// ---- Removing temporary files on a signal ----
// The paths live in chunks of slots linked from a static first chunk; chunks are added, never
// freed, so the handler can walk them at any moment. It only reads lock-free pointers and calls
// unlink, sigaction and raise, all safe in a signal handler. A path taken out of its slot by the
// handler is not freed there (the process ends). Slots are handed out and taken back under a mutex
// the handler never touches.
constexpr int kChunkSlots = 256;
struct PathChunk {
  std::atomic<char*> paths[kChunkSlots] = {};
  std::atomic<int> folders[kChunkSlots] = {};  // the folder each name is in (AT_FDCWD: a path)
  std::atomic<PathChunk*> next{nullptr};
};
PathChunk g_firstChunk;
std::mutex g_slotsMutex;
std::vector<PathChunk*> g_chunks{&g_firstChunk};
std::vector<int> g_freeSlots;
int g_slotsUsed = 0;

PathChunk& ChunkOf(int slot) { return *g_chunks[static_cast<size_t>(slot / kChunkSlots)]; }
std::atomic<char*>& SlotAt(int slot) { return ChunkOf(slot).paths[slot % kChunkSlots]; }

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
struct sigaction g_before[kCleanupSignalCount];
bool g_installed = false;

extern "C" void RemoveTemporariesAndReraise(int sig) {
  const int saved = errno;
  for (PathChunk* chunk = &g_firstChunk; chunk != nullptr; chunk = chunk->next.load()) {
    for (int i = 0; i < kChunkSlots; ++i) {
      if (char* name = chunk->paths[i].exchange(nullptr)) ::unlinkat(chunk->folders[i].load(), name, 0);
    }
  }
  // Whatever handled the signal before (by default, the end of the process with the signal's
  // status) gets it once this handler returns.
  for (size_t i = 0; i < kCleanupSignalCount; ++i) {
    if (kCleanupSignals[i] == sig) sigaction(sig, &g_before[i], nullptr);
  }
  raise(sig);
  errno = saved;
}

// Holds the cleanup signals back while a temporary file changes hands (made and registered, or
// exchanged with what the name held and checked), so that the handler never removes a file that
// is not ours and never misses one that is.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld() {
    sigset_t cleanup;
    sigemptyset(&cleanup);
    for (int sig : kCleanupSignals) sigaddset(&cleanup, sig);
    pthread_sigmask(SIG_BLOCK, &cleanup, &before_);
  }
  ~CleanupSignalsHeld() {
    const int saved = errno;
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    errno = saved;
  }
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

void InstallCleanupHandlers() {
  if (g_installed) return;
  g_installed = true;
  struct sigaction action {};
  action.sa_handler = RemoveTemporariesAndReraise;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kCleanupSignalCount; ++i) {
    sigaction(kCleanupSignals[i], &action, &g_before[i]);
    // A signal the process ignores (nohup) stays ignored.
    if (g_before[i].sa_handler == SIG_IGN) sigaction(kCleanupSignals[i], &g_before[i], nullptr);
  }
}

void PauseMs(int ms) {
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

}  // namespace

int RegisterTemporary(int folder, const std::string& name) {
  InstallCleanupHandlers();
  char* copy = strdup(name.c_str());
  if (copy == nullptr) return -1;
  std::lock_guard<std::mutex> hold(g_slotsMutex);
  try {
    int slot;
    if (!g_freeSlots.empty()) {
      slot = g_freeSlots.back();
      g_freeSlots.pop_back();
    } else {
      slot = g_slotsUsed;
      if (static_cast<size_t>(slot / kChunkSlots) == g_chunks.size()) {
        g_chunks.reserve(g_chunks.size() + 1);
        auto* chunk = new PathChunk;
        g_chunks.back()->next.store(chunk);
        g_chunks.push_back(chunk);
      }
      ++g_slotsUsed;
    }
    // The folder first: the handler reads it once it sees the name.
    ChunkOf(slot).folders[slot % kChunkSlots].store(folder);
    SlotAt(slot).store(copy);
    return slot;
  } catch (const std::bad_alloc&) {
    std::free(copy);
    return -1;
  }
}

void UnregisterTemporaryPath(int slot) {
  std::lock_guard<std::mutex> hold(g_slotsMutex);
  if (slot < 0 || slot >= g_slotsUsed) return;
  std::free(SlotAt(slot).exchange(nullptr));
  try {
    g_freeSlots.push_back(slot);
  } catch (const std::bad_alloc&) {
    // The slot stays unused.
  }
}

AtomicFile::AtomicFile(std::string path, unsigned mode, FileSync sync)
    : target_(std::move(path)), shown_(target_), mode_(mode), sync_(sync) {
  // A descriptor name, on its own or at the end of links, is written through the descriptor.
  std::string resolved = target_;
  int descriptor = -1;
  const bool resolvedOk = ResolveLinks(resolved, descriptor);
  const int resolveError = errno;
  if (descriptor >= 0) {
    OpenDescriptor(descriptor);
    return;
  }
  // What the path finally names, through every link: a device, FIFO or socket is opened by the
  // path itself, which also serves the links of /proc whose text names no file ("pipe:[...]").
  struct stat named {};
  if (stat(target_.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    OpenDirect(named.st_mode & S_IFMT);
    return;
  }
  if (!resolvedOk) {
    errno = resolveError;
    Fail();
    return;
  }
  target_ = std::move(resolved);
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

// A copy of the descriptor shares its open file: the offset, and an append mode, stay the opener's.
bool AtomicFile::OpenDescriptor(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return Fail();
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return Fail();
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return Fail();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return Fail();
  }
  fd_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) return Fail();
  direct_ = true;
  return true;
}

bool AtomicFile::OpenTemporary(bool existing) {
  // A new file of the usual mode is created with it, so the umask (and a default ACL) applies; a
  // replacement starts private and takes the old file's mode at the commit.
  const mode_t createMode = !existing && mode_ == kUsualFileMode ? 0666 : 0600;
  folder_ = OpenFolder(FolderOf(target_));
  if (!folder_) return Fail();
  name_ = NameOf(target_);
  // The cleanup signals wait while the file is made and registered, so that one arriving in
  // between still finds it to remove.
  InstallCleanupHandlers();
  CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName();
    fd_ = ::openat(folder_->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      slot_ = RegisterTemporary(folder_->fd(), temp_);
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
  bool ok = true;
  // Owner and group first: changing them clears set-id bits the mode then puts back.
  if (existing_ && fchown(fd_, oldUid_, oldGid_) != 0 && errno != EPERM) ok = false;
  if (ok && (existing_ || mode_ != kUsualFileMode)) {
    ok = fchmod(fd_, mode_ != kUsualFileMode ? static_cast<mode_t>(mode_) : oldMode_) == 0;
  }
  if (ok && sync_ == FileSync::kDeferred) return Defer();
  // On disk and closed, each result checked, before it takes the name: a failure of either (a
  // network file system reports lost writes at the close) leaves the old file as it was.
  if (ok) ok = ::fsync(fd_) == 0;
  if (ok) {
    ok = ::close(fd_) == 0;
    fd_ = -1;
  }
  if (ok) ok = replaceOnly_ ? ExchangeIntoPlace() : ::renameat(folder_->fd(), temp_.c_str(), folder_->fd(), name_.c_str()) == 0;
  if (ok) {
    UnregisterTemporaryPath(slot_);
    slot_ = -1;
    temp_.clear();
    // The new name itself on disk.
    return FlushDescriptor(folder_->fd(), false) || Fail();
  }
  const int saved = errno;
  Discard();
  errno = saved;
  return Fail();
}

void AtomicFile::ReplaceOnly(const FileLock& lock) {
  replaceOnly_ = lock.held();
  read_ = lock.stamp();
}

// The new file takes the name only over the file that was read, as it was read. The name is
// checked, then its content exchanged with the temporary file's in one step and what came out
// checked again (the exchange itself moves the change time, so size and modification time tell a
// write made meanwhile): the file read is removed; any other file, or the file read changed, is
// exchanged back, and the new one removed by the caller. A name that is gone stays gone. Where the
// file system cannot exchange, the name is checked and then renamed over: a file put there between
// the two steps is still replaced.
bool AtomicFile::ExchangeIntoPlace() {
  const int dir = folder_->fd();
  auto stampOf = [dir](const std::string& name, FileStamp& stamp) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    stamp = FileStamp::Of(st);
    return true;
  };
  CleanupSignalsHeld held;
  FileStamp now;
  if (!stampOf(name_, now)) {
    if (errno == ENOENT) errno = kFileChangedError;
    return false;
  }
  if (!now.Untouched(read_)) {
    errno = kFileChangedError;
    return false;
  }
  if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) == 0) {
    if (stampOf(temp_, now) && now.SameContent(read_)) {
      // The old file, now under the temporary name, goes; the name holds the new one.
      ::unlinkat(dir, temp_.c_str(), 0);
      return true;
    }
    // Put back what the other program left; the new file is then removed under its own name.
    if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) != 0) {
      ::renameat(dir, temp_.c_str(), dir, name_.c_str());
      UnregisterTemporaryPath(slot_);
      slot_ = -1;
      temp_.clear();
    }
    errno = kFileChangedError;
    return false;
  }
  if (errno == ENOENT) {
    errno = kFileChangedError;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  return ::renameat(dir, temp_.c_str(), dir, name_.c_str()) == 0;
}

// ---- Batches named once flushed ----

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

void AtomicFile::Discard() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  RemoveTemporary();
}

void AtomicFile::RemoveTemporary() {
  if (!temp_.empty()) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
  UnregisterTemporaryPath(slot_);
  slot_ = -1;
  temp_.clear();
}

std::string AtomicFile::Folder() const { return FolderOf(target_); }

FileStamp FileStamp::Of(const struct stat& st) {
  FileStamp s;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.modified = st.st_mtim;
  s.changed = st.st_ctim;
  return s;
}

bool FileStamp::SameContent(const FileStamp& o) const {
  return SameFile(o) && size == o.size && modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec;
}

bool FileStamp::Untouched(const FileStamp& o) const {
  return SameContent(o) && changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

bool MakeFolder(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return false;
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  auto parent = OpenFolder(FolderOf(named));
  if (parent && FlushDescriptor(parent->fd(), false)) return true;
  const int saved = errno;
  rmdir(path.c_str());
  errno = saved;
  return false;
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode) {
  AtomicFile f(path, mode);
  if (f.ok() && f.Write(data, size) && f.Commit()) return true;
  errno = f.error();
  return false;
}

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
