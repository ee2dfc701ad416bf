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

// ---- Removing temporary files on a signal ----
// The paths live in chunks of slots linked from a static first chunk; chunks are added, never
// freed, so the handler can walk them at any moment. It only reads lock-free pointers and calls
// unlink, sigaction and raise, all safe in a signal handler. A path taken out of its slot by the
// handler is not freed there (the process ends). Slots are handed out and taken back under a mutex
// the handler never touches.
constexpr int kChunkSlots = 256;
struct PathChunk {
  std::atomic<char*> paths[kChunkSlots] = {};
  std::atomic<PathChunk*> next{nullptr};
};
PathChunk g_firstChunk;
std::mutex g_slotsMutex;
std::vector<PathChunk*> g_chunks{&g_firstChunk};
std::vector<int> g_freeSlots;
int g_slotsUsed = 0;

std::atomic<char*>& SlotAt(int slot) { return g_chunks[static_cast<size_t>(slot / kChunkSlots)]->paths[slot % kChunkSlots]; }

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
struct sigaction g_before[kCleanupSignalCount];
bool g_installed = false;

extern "C" void RemoveTemporariesAndReraise(int sig) {
  const int saved = errno;
  for (PathChunk* chunk = &g_firstChunk; chunk != nullptr; chunk = chunk->next.load()) {
    for (auto& slot : chunk->paths) {
      if (char* path = slot.exchange(nullptr)) ::unlink(path);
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

int RegisterTemporaryPath(const std::string& path) {
  InstallCleanupHandlers();
  char* copy = strdup(path.c_str());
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
  // The cleanup signals wait while the file is made and its path registered, so that one arriving
  // in between still finds the path to remove.
  InstallCleanupHandlers();
  CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + RandomSuffix();
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      slot_ = RegisterTemporaryPath(temp_);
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
  if (ok && sync_ == FileSync::kDeferred) return Defer();
  // Locked before it takes the name and closed after: whoever locks the name once it is there
  // waits until this file is complete and closed.
  if (ok) flock(fd_, LOCK_EX | LOCK_NB);
  if (ok) ok = replaceOnly_ ? ExchangeIntoPlace() : ::rename(temp_.c_str(), target_.c_str()) == 0;
  if (ok) {
    UnregisterTemporaryPath(slot_);
    slot_ = -1;
    temp_.clear();
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    return closed || Fail();
  }
  int saved = errno;
  ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
  UnregisterTemporaryPath(slot_);
  slot_ = -1;
  temp_.clear();
  errno = saved;
  return Fail();
}

void AtomicFile::ReplaceOnly(const FileLock& lock) {
  replaceOnly_ = lock.Identity(readDev_, readIno_);
}

// The new file takes the name only over the file that was read. The name's content is exchanged
// with the temporary file's in one step and what came out is checked: the file read is removed;
// any other file is exchanged back, and the new one removed by the caller. A name that is gone
// fails the exchange, and stays gone. Where the file system cannot exchange, the name is checked
// and then renamed over: a file put there between the two steps is still replaced.
bool AtomicFile::ExchangeIntoPlace() {
  // The moment the new file is complete beside the name: tests act on the name here.
  if (std::getenv("SIGMORA_TEST_STOP_BEFORE_RENAME") != nullptr) raise(SIGSTOP);
  auto isRead = [this](const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && st.st_dev == readDev_ && st.st_ino == readIno_;
  };
  CleanupSignalsHeld held;
  if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    if (isRead(temp_)) {
      // The old file, now under the temporary name, goes; the name holds the new one.
      ::unlink(temp_.c_str());
      return true;
    }
    // Put back what the other program left; the new file is then removed under its own name.
    if (::renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) != 0) {
      ::rename(temp_.c_str(), target_.c_str());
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
  if (!isRead(target_)) {
    errno = kFileChangedError;
    return false;
  }
  return ::rename(temp_.c_str(), target_.c_str()) == 0;
}

// ---- Batches named once flushed ----

namespace {

struct DeferredFile {
  std::string temp, target, shown;
  int slot = -1;
  dev_t device = 0;
};

std::vector<DeferredFile> g_deferred;

void RemoveDeferred() {
  for (auto& f : g_deferred) {
    ::unlink(f.temp.c_str());
    UnregisterTemporaryPath(f.slot);
  }
  g_deferred.clear();
}

// Files of a run that ends without naming them are removed when the process exits normally.
struct DeferredAtExit {
  ~DeferredAtExit() { RemoveDeferred(); }
} g_deferredAtExit;

bool FlushFolder(const std::string& folder, bool whole) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = (whole ? syncfs(fd) : fsync(fd)) == 0;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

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
    g_deferred.push_back(DeferredFile{temp_, target_, shown_, slot_, st.st_dev});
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
    if (!FlushFolder(FolderOf(f.temp), true)) {
      failure.Note(f.shown);
      g_deferred.swap(files);
      RemoveDeferred();
      break;
    }
    flushed.push_back(f.device);
  }
  std::vector<std::string> folders;
  for (auto& f : files) {
    if (::rename(f.temp.c_str(), f.target.c_str()) != 0) {
      failure.Note(f.shown);
      ::unlink(f.temp.c_str());
    } else if (std::find(folders.begin(), folders.end(), FolderOf(f.target)) == folders.end()) {
      folders.push_back(FolderOf(f.target));
    }
    UnregisterTemporaryPath(f.slot);
  }
  // The names themselves on disk.
  for (const auto& folder : folders) {
    if (!FlushFolder(folder, false)) {
      for (const auto& f : files) {
        if (FolderOf(f.target) == folder) {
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
  if (!temp_.empty()) {
    ::unlink(temp_.c_str());
    UnregisterTemporaryPath(slot_);
    slot_ = -1;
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

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
