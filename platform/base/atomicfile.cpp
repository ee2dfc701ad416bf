#include "platform/base/atomicfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
// The handler only reads lock-free pointers and calls unlink, sigaction and raise, all safe in a
// signal handler. A path taken out of its slot by the handler is not freed there (the process ends).
constexpr int kPathSlots = 16;
std::atomic<char*> g_paths[kPathSlots];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kCleanupSignalCount = sizeof kCleanupSignals / sizeof kCleanupSignals[0];
struct sigaction g_before[kCleanupSignalCount];
bool g_installed = false;

extern "C" void RemoveTemporariesAndReraise(int sig) {
  const int saved = errno;
  for (auto& slot : g_paths) {
    if (char* path = slot.exchange(nullptr)) ::unlink(path);
  }
  // Whatever handled the signal before (by default, the end of the process with the signal's
  // status) gets it once this handler returns.
  for (size_t i = 0; i < kCleanupSignalCount; ++i) {
    if (kCleanupSignals[i] == sig) sigaction(sig, &g_before[i], nullptr);
  }
  raise(sig);
  errno = saved;
}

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
  for (int i = 0; i < kPathSlots; ++i) {
    char* expected = nullptr;
    if (g_paths[i].compare_exchange_strong(expected, copy)) return i;
  }
  std::free(copy);
  return -1;
}

void UnregisterTemporaryPath(int slot) {
  if (slot < 0 || slot >= kPathSlots) return;
  std::free(g_paths[slot].exchange(nullptr));
}

AtomicFile::AtomicFile(std::string path, unsigned mode, FileSync sync)
    : target_(std::move(path)), mode_(mode), sync_(sync) {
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
  sigset_t cleanup, before;
  sigemptyset(&cleanup);
  for (int sig : kCleanupSignals) sigaddset(&cleanup, sig);
  pthread_sigmask(SIG_BLOCK, &cleanup, &before);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix + RandomSuffix();
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      slot_ = RegisterTemporaryPath(temp_);
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      return true;
    }
    if (errno != EEXIST) break;
  }
  const int saved = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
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
  // Locked before it takes the name and closed after: whoever locks the name once it is there
  // waits until this file is complete and closed.
  if (ok) flock(fd_, LOCK_EX | LOCK_NB);
  if (ok && ::rename(temp_.c_str(), target_.c_str()) == 0) {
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

bool SyncFileSystem(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

FileLock::~FileLock() { Release(); }

void FileLock::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
