#include "platform/state/locks.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/settings.h"
#include "platform/files/atomicfile.h"
#include "platform/files/filelock.h"
#include "platform/state/lockless.h"
#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/refusal.h"

namespace platform::state {

using Clock = std::chrono::steady_clock;

namespace {

// What this process has waited for the state so far, all its waits together (a forked child
// starts afresh).
std::mutex g_waitedMutex;
Clock::duration g_waited{};
pid_t g_waitedBy = 0;

// Under g_waitedMutex.
Clock::duration& WaitedLocked() {
  if (g_waitedBy != ::getpid()) {
    g_waited = {};
    g_waitedBy = ::getpid();
  }
  return g_waited;
}

}  // namespace

long long WaitLeftMs(int waitMs) {
  const long long all = LockWaitMs();
  long long left = waitMs >= 0 ? std::min<long long>(waitMs, all) : all;
  std::lock_guard<std::mutex> guard(g_waitedMutex);
  left = std::min(left, all - std::chrono::duration_cast<std::chrono::milliseconds>(WaitedLocked()).count());
  return std::max(left, 0LL);
}

void ForgetStateWaits() {
  std::lock_guard<std::mutex> guard(g_waitedMutex);
  WaitedLocked() = {};
}

StateWait::StateWait(int waitMs) : started_(Clock::now()), left_(WaitLeftMs(waitMs)) {}

StateWait::~StateWait() {
  if (!paused_) return;  // a lock had at once is no wait
  std::lock_guard<std::mutex> guard(g_waitedMutex);
  WaitedLocked() += Clock::now() - started_;
}

long long StateWait::Spent() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count();
}

void StateWait::Pause(long pause) {
  paused_ = true;
  SleepMs(static_cast<long>(std::max(0LL, std::min<long long>(pause, left_ - Spent()))));
}

void SleepMs(long ms) {
  struct timespec t {ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

namespace {

// The locks of the state folders this process holds: one row per lock file descriptor holding a
// lock (the lock file's device and inode, and how). flock would make a second descriptor of this
// process wait for the first as for another run; the table tells that case, which is refused at
// once. A lock the kernel would not let go keeps its row, with the error: the process may still
// hold it, and a lock of the same file through another descriptor is refused with that reason
// rather than waited for. A forked child does not hold its parent's locks: the rows are the
// process's that made them.
struct HeldRow {
  int fd;
  unsigned long long dev, ino;
  int how;
  int stuck = 0;  // the error of a let-go that failed
};

std::mutex g_heldMutex;
std::vector<HeldRow> g_held;
pid_t g_heldBy = 0;

// The table of this process (rows a parent made before the fork forgotten). Under g_heldMutex.
std::vector<HeldRow>& HeldRowsLocked() {
  if (g_heldBy != ::getpid()) {
    g_held.clear();
    g_heldBy = ::getpid();
  }
  return g_held;
}

void NoteHeld(int fd, unsigned long long dev, unsigned long long ino, int how) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  std::vector<HeldRow>& rows = HeldRowsLocked();
  std::erase_if(rows, [&](const HeldRow& r) { return r.fd == fd; });
  rows.push_back(HeldRow{fd, dev, ino, how});
}

// The lock of `fd` could not be let go (`error`): its row stays, marked.
void NoteStuck(int fd, int error) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  for (HeldRow& r : HeldRowsLocked())
    if (r.fd == fd) r.stuck = error;
}

void NoteLetGo(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(g_heldMutex);
  std::erase_if(HeldRowsLocked(), [&](const HeldRow& r) { return r.fd == fd; });
}

// Whether this process holds the lock file (dev, ino) through another descriptor than `fd` in a way
// that `how` on `fd` would wait for: then the lock would wait for this very process. -1: not held
// so; 0: held; else the error of the let-go of that lock that failed.
int HeldByThisProcessElsewhere(int fd, unsigned long long dev, unsigned long long ino, int how) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  for (const HeldRow& r : HeldRowsLocked())
    if (r.fd != fd && r.dev == dev && r.ino == ino && (r.how == LOCK_EX || how == LOCK_EX)) return r.stuck;
  return -1;
}

}  // namespace

int LockWaitMs() {
  uint32_t ms = kFileLockTimeoutMs;
  SettingRefusal unused;
  StateLockWaitSetting(&ms, &unused);
  return static_cast<int>(ms);
}

std::string WaitSeconds(int ms) {
  std::string text = std::to_string(ms / 1000);
  int rest = ms % 1000;
  if (rest == 0) return text;
  std::string fraction = std::to_string(1000 + rest).substr(1);  // three digits
  while (fraction.back() == '0') fraction.pop_back();
  return text + "." + fraction;
}

// The name a fresh lock file has until it is exchanged into the lock file's place.
constexpr char kFreshLockName[] = ".state.lock.fresh";

int OpenLockFile(int homeFd) {
  // Never blocks (a FIFO planted there), never follows a link; made 0600, so that only the owner
  // opens it (root does not need to).
  constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(homeFd, kLockName, kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(homeFd, kLockName, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd < 0 && errno == EEXIST)  // another run made it first
      fd = ::openat(homeFd, kLockName, kFlags);
  }
  if (fd < 0) return errno == ELOOP ? (errno = EPERM, -1) : -1;
  struct stat st {};
  // A lock file that cannot be looked at fails with the system's reason; one that is no regular
  // file (planted there) is not taken.
  const bool looked = ::fstat(fd, &st) == 0;
  if (!looked || !S_ISREG(st.st_mode)) {
    const int error = looked ? EPERM : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  if (st.st_uid != ::geteuid() && ::geteuid() != 0) {
    // Another account's lock file that this account could open (its mode let it): never taken.
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  return fd;
}

namespace {

bool LaterThan(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A lock file another account could open, or may hold open from before: one not this account's
// own, with any permission beyond the owner's, another name, or a status changed since the counter
// last moved (a mode or an owner set and set back: the change time after the modification time).
// An access list that grants anything shows as well: its mask stands in the mode's group bits.
bool OpenToOthers(const struct stat& st) {
  return (st.st_mode & 07077) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1 || LaterThan(st.st_ctim, st.st_mtim);
}

// Sets the lock file's times to now, the change time with them: the status it has now is the one
// the program gave it (a rename or an exchange moves the change time alone).
void StampStatusAsOwn(int fd) { ::futimens(fd, nullptr); }

// The gate of the lock file open as `fd`: a byte lock (an open file description lock) on its first
// byte, which a change holds for as long as it waits for the lock. `type` F_RDLCK to hold it,
// F_UNLCK to let it go. True when done, or when this file system has none (then only flock counts).
bool SetGate(int fd, short type) {
  struct flock gate {};
  gate.l_type = type;
  gate.l_whence = SEEK_SET;
  gate.l_start = 0;
  gate.l_len = 1;
  if (::fcntl(fd, F_OFD_SETLK, &gate) == 0) return true;
  return errno != EAGAIN && errno != EACCES && errno != EINTR;
}
bool HoldGate(int fd) { return SetGate(fd, F_RDLCK); }
void LetGoOfGate(int fd) { SetGate(fd, F_UNLCK); }

// Whether a change of another open file waits at the gate of the lock file open as `fd`: then a
// reader waits behind it rather than take the shared lock first. A reader holds nothing of the
// gate, so that a reader stopped on its way holds up no change.
bool ChangeWaiting(int fd) {
  struct flock gate {};
  gate.l_type = F_WRLCK;  // in the way of any lock held there
  gate.l_whence = SEEK_SET;
  gate.l_start = 0;
  gate.l_len = 1;
  return ::fcntl(fd, F_OFD_GETLK, &gate) == 0 && gate.l_type != F_UNLCK;
}

// The mode and owner of the lock file as the line says them: "0644, owner root (uid 0)".
std::string ModeOf(const struct stat& st) {
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::string(mode) + ", owner " + AccountName(st.st_uid);
}

// Refuses the lock of `h` that another run kept past the deadline: the line names the folder, its
// lock file, the file's mode and how to see who holds it.
bool KeptLocked(const HeldHome& h) {
  struct stat st {};
  if (h.lock.get() < 0 || ::fstat(h.lock.get(), &st) != 0) st = {};
  const std::string lock = h.home + "/" + kLockName;
  return Refuse<StateRefusalKind::kFolderLocked>({h.home, -1}, EWOULDBLOCK, h.home, WaitSeconds(LockWaitMs()), lock,
                                                 ModeOf(st), lock);
}

// Refuses the lock file of `h` that could not be opened (errno). In a folder of this account's own,
// one that another account owns, or whose mode shuts this account out, is never taken (its owner
// may hold it): the line names its owner and mode and the command that gives it back.
bool RefuseToOpen(const HeldHome& h) {
  const int error = errno;
  struct stat folder {}, lock {};
  const std::string path = h.home + "/" + kLockName;
  if (error == EACCES && ::geteuid() != 0 && ::fstat(h.folder.get(), &folder) == 0 && folder.st_uid == ::geteuid() &&
      ::fstatat(h.folder.get(), kLockName, &lock, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(lock.st_mode)) {
    const std::string mend = lock.st_uid != ::geteuid()
                                 ? "chown " + std::to_string(::geteuid()) + " " + path + " && chmod 600 " + path
                                 : "chmod 600 " + path;
    return Refuse<StateRefusalKind::kLockNotOwn>({h.home, -1}, error, h.home, path, AccountName(lock.st_uid),
                                                 ModeOf(lock).substr(0, 4), mend);
  }
  return Refuse<StateRefusalKind::kLockCannotOpen>(error, h.home, kLockName);
}

// Takes `how` on the lock file of `h` through its gate, waiting until the run's deadline (`waitMs`
// 0: not at all). False with the line (the wait ran out, or flock failed).
bool TakeThroughGate(const HeldHome& h, int how, int waitMs) {
  const int fd = h.lock.get();
  StateWait wait(waitMs);
  // A change holds the gate while it waits; one not waited for at all (a folder locked out of the
  // order) only tries the lock.
  bool gate = how != LOCK_EX || waitMs == 0;
  for (long pause = 1;; pause = std::min(pause * 2, 50L)) {
    if (!gate) gate = HoldGate(fd);
    if (how == LOCK_EX ? gate : !ChangeWaiting(fd)) {
      if (::flock(fd, how | LOCK_NB) == 0) {
        if (how == LOCK_EX) LetGoOfGate(fd);
        return true;
      }
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int error = errno;
        if (how == LOCK_EX) LetGoOfGate(fd);
        return Refuse<StateRefusalKind::kLockCannotTake>(error, h.home, kLockName);
      }
    }
    if (waitMs == 0 || wait.Over()) {
      if (how == LOCK_EX) LetGoOfGate(fd);
      if (waitMs == 0) return Refuse<StateRefusalKind::kMadeFolderHeld>(EWOULDBLOCK, h.home);
      return KeptLocked(h);
    }
    wait.Pause(pause);
  }
}

// A fresh lock file, this account's alone, locked exclusive, under the name kFreshLockName in the
// folder open as `homeFd`, its counter `count` (or one, when the file system cannot hold that
// size: the new inode tells it from the old). -1 with errno set: a counter that could not be set
// for any other reason (an I/O error) is no fresh file, since one that went back could show a
// reader the very count it noted before a change. Only a run that holds the folder's lock file
// exclusive makes one, so a file found under that name was left by a run cut short (a crash
// between its making and its exchange, or between the exchange and the removal of the old file):
// it goes first.
int FreshLockFile(int homeFd, const std::string& temporary, unsigned long long count) {
  if (::unlinkat(homeFd, temporary.c_str(), 0) != 0 && errno != ENOENT) return -1;
  Fd fresh(::openat(homeFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fresh.get() < 0) return -1;
  bool ok = ::flock(fresh.get(), LOCK_EX | LOCK_NB) == 0 && ::fchmod(fresh.get(), 0600) == 0;
  if (ok && count > std::numeric_limits<off_t>::max()) count = 1;
  if (ok && ::ftruncate(fresh.get(), static_cast<off_t>(count)) != 0)
    ok = (errno == EFBIG || errno == EINVAL) && count != 1 && ::ftruncate(fresh.get(), 1) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlinkat(homeFd, temporary.c_str(), 0);
    errno = saved;
    return -1;
  }
  return fresh.Release();
}

// Takes back the lock file `old` of `h`, which this run holds exclusive and others could open: a
// fresh file (this account's alone, its counter one past the old one's), locked exclusive, is
// exchanged into its place, so that every descriptor of the old one holds a file no run looks at.
// The fresh file's descriptor, locked exclusive; -1 with the line that says what failed, or, with
// *later true and no line, when the fresh file could not be made (its counter not set, no
// descriptor, no room): nothing was exchanged, the old file stays held exclusive, and the next run
// that holds it so takes it back.
int TakeBack(const HeldHome& h, const struct stat& old, bool* later) {
  const int homeFd = h.folder.get();
  const std::string temporary = kFreshLockName;
  *later = false;
  Fd fresh(FreshLockFile(homeFd, temporary, static_cast<unsigned long long>(old.st_size) + 1));
  if (fresh.get() < 0) {
    *later = true;
    return -1;
  }
  bool ok = ::renameat2(homeFd, temporary.c_str(), homeFd, kLockName, RENAME_EXCHANGE) == 0;
  int error = errno;
  if (ok) {
    // The name held the file locked (no run replaces a file it does not hold exclusive): what went
    // out of it is that file, and goes.
    struct stat out {};
    if (::fstatat(homeFd, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || out.st_dev != old.st_dev ||
        out.st_ino != old.st_ino) {
      ::renameat2(homeFd, temporary.c_str(), homeFd, kLockName, RENAME_EXCHANGE);  // put back as it stood
      ok = false;
      error = EAGAIN;
    }
  }
  // What stands under the temporary name now (the old file, or the fresh one not exchanged) goes;
  // when it cannot, the line names it (the next take-back removes it).
  if (::unlinkat(homeFd, temporary.c_str(), 0) != 0 && errno != ENOENT) {
    const int left = errno;
    Refuse<StateRefusalKind::kLockLeftBeside>({h.home, -1}, left, h.home + "/" + kFreshLockName);
  }
  if (!ok) {
    Refuse<StateRefusalKind::kLockCannotReplace>(error, h.home, kLockName);
    return -1;
  }
  StampStatusAsOwn(fresh.get());
  return fresh.Release();
}

// The network file systems, whose locks and renames do not hold a change together, by their
// statfs type; null for any other.
const char* NetworkFileSystemOf(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case NFS_SUPER_MAGIC: return "NFS";
    case SMB_SUPER_MAGIC:
    case 0xFE534D42UL:  // SMB2
    case 0xFF534D42UL:  // CIFS
      return "SMB";
    case 0x65735546UL: return "FUSE";
    case V9FS_MAGIC: return "9p";
    case 0x00C36400UL: return "Ceph";
    case AFS_SUPER_MAGIC:
    case 0x6B414653UL:  // kAFS
      return "AFS";
    case CODA_SUPER_MAGIC: return "Coda";
    default: return nullptr;
  }
}

// Whether a change may be made in the state folder of `h`: refused on a network file system, and
// when the file system's type cannot be had (the broken mounts where that call fails are the ones
// this check is for). False with errno set and the line.
bool LocalFileSystem(const HeldHome& h) {
  struct statfs fs {};
  if (::fstatfs(h.folder.get(), &fs) != 0) {
    const int error = errno;
    return Refuse<StateRefusalKind::kFileSystemUnknown>({h.home, -1}, error, h.home);
  }
  if (const char* network = NetworkFileSystemOf(fs))
    return Refuse<StateRefusalKind::kNetworkFileSystem>({h.home, -1}, EXDEV, h.home, network);
  return true;
}

}  // namespace

bool CountChange(HeldHome& h) {
  // The lock is held open for reading only (a read takes it too); the count is written through a
  // descriptor of its own, of the very file held.
  Fd counter(::openat(h.folder.get(), kLockName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held {}, st {};
  if (counter.get() < 0 || ::fstat(h.lock.get(), &held) != 0 || ::fstat(counter.get(), &st) != 0) {
    const int error = errno;
    return Refuse<StateRefusalKind::kLockCannotCount>(error, h.home, kLockName);
  }
  if (held.st_dev != st.st_dev || held.st_ino != st.st_ino)
    return Refuse<StateRefusalKind::kLockCannotCount>(EAGAIN, h.home, kLockName);
  if (st.st_size < std::numeric_limits<off_t>::max()) {
    if (::ftruncate(counter.get(), st.st_size + 1) == 0) return true;
    // Only a size past the file system's largest starts the counter afresh; any other failure (an
    // I/O error) fails the change, as the counter is what a reader without the lock relies on.
    if (errno != EFBIG && errno != EINVAL) {
      const int error = errno;
      return Refuse<StateRefusalKind::kLockCannotCount>(error, h.home, kLockName);
    }
  }
  // The counter cannot grow: a new lock file, its counter afresh, takes the old one's place, held
  // exclusive as the old one is (a reader compares the inode with the counter).
  const std::string temporary = kFreshLockName;
  Fd fresh(FreshLockFile(h.folder.get(), temporary, 1));
  if (fresh.get() < 0 || ::renameat(h.folder.get(), temporary.c_str(), h.folder.get(), kLockName) != 0) {
    const int error = errno;
    if (fresh.get() >= 0 && ::unlinkat(h.folder.get(), temporary.c_str(), 0) != 0 && errno != ENOENT)
      Refuse<StateRefusalKind::kLockLeftBeside>({h.home, -1}, errno, h.home + "/" + kFreshLockName);
    return Refuse<StateRefusalKind::kLockCannotReplace>(error, h.home, kLockName);
  }
  StampStatusAsOwn(fresh.get());
  struct stat now {};
  ::fstat(fresh.get(), &now);
  NoteLetGo(h.lock.get());
  NoteHeld(fresh.get(), now.st_dev, now.st_ino, LOCK_EX);
  h.lock = std::move(fresh);
  h.lockDev = now.st_dev;
  h.lockIno = now.st_ino;
  return true;
}

namespace {

// Lets the exclusive lock of `fd` go to the shared one in one call (so that no change comes
// between): true when held shared; else nothing is held.
bool ShareHeld(int fd) {
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return true;
  ::flock(fd, LOCK_UN);
  return false;
}

// How a take-back of a lock file held exclusive ended.
enum class TakenBack {
  kHeld,    // `how` is held on the lock file of `h` (the fresh one, or the old one left as it is)
  kAgain,   // nothing is held: the shared lock could not follow the exclusive one in one call
  kFailed,  // nothing is held, with the line that says why
};

// With the lock file of `h` (its status `named`) held exclusive, opened to others or with a fresh
// file left beside it: puts a fresh file in its place (TakeBack) and holds it `how`. When the fresh
// file could not be made, the old one is held `how` as it is, and the next run that holds it
// exclusive takes it back.
TakenBack TakeBackHeld(HeldHome& h, int how, const struct stat& named) {
  bool later = false;
  Fd fresh(TakeBack(h, named, &later));
  if (fresh.get() < 0 && !later) {
    ::flock(h.lock.get(), LOCK_UN);
    return TakenBack::kFailed;
  }
  if (!later) {
    ::flock(h.lock.get(), LOCK_UN);
    h.lock = std::move(fresh);
    struct stat now {};
    if (::fstat(h.lock.get(), &now) != 0) {
      const int error = errno;
      h.lock.Reset();
      Refuse<StateRefusalKind::kLockCannotOpen>(error, h.home, kLockName);
      return TakenBack::kFailed;
    }
    h.lockDev = now.st_dev;
    h.lockIno = now.st_ino;
  }
  return how == LOCK_EX || ShareHeld(h.lock.get()) ? TakenBack::kHeld : TakenBack::kAgain;
}

// Opens the lock file of `h` when it is not open, and notes which file it is. False with the line.
bool OpenHeld(HeldHome& h) {
  if (h.lock.get() < 0) {
    h.lock.Reset(OpenLockFile(h.folder.get()));
    h.lockIno = 0;
    if (h.lock.get() < 0) return RefuseToOpen(h);
  }
  if (h.lockIno != 0) return true;
  struct stat held {};
  if (::fstat(h.lock.get(), &held) != 0) {
    const int error = errno;
    return Refuse<StateRefusalKind::kLockCannotOpen>(error, h.home, kLockName);
  }
  h.lockDev = held.st_dev;
  h.lockIno = held.st_ino;
  return true;
}

}  // namespace

bool LockHeld(HeldHome& h, int how, int waitMs) {
  NoteLetGo(h.lock.get());  // a lock converted is let go first
  if (how == LOCK_EX && !LocalFileSystem(h)) return false;
  int want = how;
  // Each round either holds the lock, or found the name given to a fresh file, or found the file
  // opened to others (then taken exclusive, to take it back); a few are enough unless runs keep
  // replacing it, which only a broken setup does.
  for (int round = 0; round < 16; ++round) {
    if (!OpenHeld(h)) return false;
    // A read or change of this process holds it: waiting would wait for itself.
    const int elsewhere = HeldByThisProcessElsewhere(h.lock.get(), h.lockDev, h.lockIno, want);
    if (elsewhere > 0) return Refuse<StateRefusalKind::kLockCannotLetGo>({h.home, -1}, elsewhere, h.home, kLockName);
    if (elsewhere == 0) {
      errno = EDEADLK;
      return false;
    }
    if (!TakeThroughGate(h, want, waitMs)) return false;
    // The name must hold the very file locked: a run that held it exclusive may have put a fresh
    // one in its place meanwhile.
    struct stat named {};
    if (::fstatat(h.folder.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != h.lockDev ||
        named.st_ino != h.lockIno) {
      ::flock(h.lock.get(), LOCK_UN);
      h.lock.Reset();
      continue;
    }
    // A fresh lock file left beside it by a run cut short is cleared by a take-back as well.
    struct stat left {};
    const bool leftover = ::fstatat(h.folder.get(), kFreshLockName, &left, AT_SYMLINK_NOFOLLOW) == 0;
    // A read of a folder this account cannot write (a read-only file system, a folder made 0500)
    // leaves the file as it is: no change can be made there to take it back under, nor by anyone
    // else of this account, and its shared lock keeps out whatever change could.
    const bool takeBack = (OpenToOthers(named) || leftover) &&
                          (how == LOCK_EX || ::faccessat(h.folder.get(), ".", W_OK, AT_EACCESS) == 0);
    if (takeBack && want != LOCK_EX) {
      ::flock(h.lock.get(), LOCK_UN);  // taken back only under its exclusive lock
      want = LOCK_EX;
      continue;
    }
    if (takeBack) {
      const TakenBack taken = TakeBackHeld(h, how, named);
      if (taken == TakenBack::kFailed) return false;
      if (taken == TakenBack::kAgain) {
        want = how;
        continue;
      }
    } else if (want != how && !ShareHeld(h.lock.get())) {
      // Taken exclusive to take it back, and found as it should be (another run took it back
      // meanwhile): a read holds it shared.
      want = how;
      continue;
    }
    NoteHeld(h.lock.get(), h.lockDev, h.lockIno, how);
    return true;
  }
  return Refuse<StateRefusalKind::kLockKeptReplaced>({h.home, -1}, EWOULDBLOCK, h.home, kLockName);
}

int HomeLocks::FolderOf(const std::string& home) const {
  for (const HeldHome& h : held)
    if (h.home == home) return h.folder.get();
  return -1;
}

std::vector<std::pair<std::string, int>> HomeLocks::LockedFolders() const {
  std::vector<std::pair<std::string, int>> folders;
  for (const HeldHome& h : held)
    if (!h.alias && h.lock.get() >= 0) folders.emplace_back(h.home, h.folder.get());
  return folders;
}

const HeldHome* HomeLocks::Unlock() {
  const int saved = errno;
  const HeldHome* stuck = nullptr;
  int error = 0;
  for (const HeldHome& h : held) {
    if (h.lock.get() < 0) continue;
    if (::flock(h.lock.get(), LOCK_UN) == 0) {
      NoteLetGo(h.lock.get());
    } else if (stuck == nullptr) {
      error = errno;
      stuck = &h;
      NoteStuck(h.lock.get(), error);
    } else {
      NoteStuck(h.lock.get(), errno);
    }
  }
  errno = stuck != nullptr ? error : saved;
  return stuck;
}

bool HomeLocks::Relock(int how) {
  if (const HeldHome* stuck = Unlock()) {
    return Refuse<StateRefusalKind::kLockCannotLetGo>({stuck->home, -1}, errno, stuck->home, kLockName);
  }
  for (HeldHome& h : held)
    if (!h.alias && h.lock.get() >= 0 && !LockHeld(h, how)) return false;
  return true;
}

void HomeLocks::Release() {
  const int saved = errno;
  for (const HeldHome& h : held) NoteLetGo(h.lock.get());
  held.clear();
  errno = saved;
}

bool LockHomes(int how, const std::string& needed, HomeLocks* locked, bool walk) {
  struct Open {
    std::string home;
    Fd fd;
    struct stat st;
  };
  std::vector<Open> open;
  for (const std::string& home : Homes()) {
    if (home == needed && !MakeFolders(home)) return false;
    Fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      // A folder this account cannot open holds nothing it reads or changes either.
      if (errno == ENOENT || (errno == EACCES && home != needed)) continue;
      const int error = errno;
      return Refuse<StateRefusalKind::kFolderCannotOpen>(error, home);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
      const int error = errno;
      return Refuse<StateRefusalKind::kFolderCannotOpen>(error, home);
    }
    open.push_back(Open{home, std::move(fd), st});
  }
  // One order whatever the folders' roles: by their identity.
  std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
    return std::make_pair(a.st.st_dev, a.st.st_ino) < std::make_pair(b.st.st_dev, b.st.st_ino);
  });
  for (size_t i = 0; i < open.size(); ++i) {
    Open& o = open[i];
    HeldHome h;
    h.home = o.home;
    h.alias = i > 0 && open[i - 1].st.st_dev == o.st.st_dev && open[i - 1].st.st_ino == o.st.st_ino;
    h.folder = std::move(o.fd);
    const int folder = h.folder.get();
    const bool alias = h.alias;
    locked->held.push_back(std::move(h));
    if (alias) continue;
    // Neither trust nor keys come from a folder another account could have changed, and no change
    // is made in one; its lock file is not made there either.
    if (!SafeFolder(o.home, o.st, folder)) return false;
    HeldHome& held = locked->held.back();
    held.lock.Reset(OpenLockFile(folder));
    if (held.lock.get() >= 0) {
      if (!LockHeld(held, how)) return false;
    } else {
      // Another account's folder (root's, which every account reads), or one on a read-only file
      // system: read without a lock, compared before and after.
      // A change holds it likewise when it does not change it (a user's change beside root's folder).
      if ((how == LOCK_SH || o.home != needed) && (errno == EACCES || errno == EROFS)) {
        held.stamp = CommitStampOf(folder);
      } else {
        const int error = errno;
        return Refuse<StateRefusalKind::kLockCannotOpen>(error, o.home, kLockName);
      }
    }
    if (walk && !SafeStateFolderOnce(o.home, folder)) return false;
  }
  return true;
}

int MakeJournalOwner(int journalFd) {
  // Made while the journal folder is still the change's alone (0700), and locked before anyone can
  // reach it; readable by all, so that another account can ask whether the change still runs. The
  // line is only a help for a person who looks (the run's pid); the lock is what tells.
  Fd owner(::openat(journalFd, kOwner, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const std::string line = std::to_string(::getpid()) + "\n";
  if (owner.get() < 0 || ::flock(owner.get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(owner.get(), 0644) != 0 ||
      !WriteAll(owner.get(), line.data(), line.size()))
    return -1;
  return owner.Release();
}

}  // namespace platform::state
