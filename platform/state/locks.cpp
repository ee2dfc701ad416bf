#include "platform/state/locks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/settings.h"
#include "platform/files/atomicfile.h"
#include "platform/files/filelock.h"
#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/refusal.h"

namespace platform::state {

namespace {

void SleepMs(long ms) {
  struct timespec t {ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

long long MsSince(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

bool FolderLocked(const std::string& home) {
  return Refuse<StateRefusalKind::kFolderLocked>({home, -1}, EWOULDBLOCK, home, WaitSeconds(LockWaitMs()));
}

// The locks of the state folders this process holds: one row per lock file descriptor holding a
// lock (the lock file's device and inode, and how). flock would make a second descriptor of this
// process wait for the first as for another run; the table tells that case, which is refused at
// once. A forked child does not hold its parent's locks: the rows are the process's that made them.
struct HeldRow {
  int fd;
  unsigned long long dev, ino;
  int how;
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

void NoteLetGo(int fd) {
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(g_heldMutex);
  std::erase_if(HeldRowsLocked(), [&](const HeldRow& r) { return r.fd == fd; });
}

// Whether this process holds the lock file (dev, ino) through another descriptor than `fd` in a way
// that `how` on `fd` would wait for: then the lock would wait for this very process.
bool HeldByThisProcessElsewhere(int fd, unsigned long long dev, unsigned long long ino, int how) {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  for (const HeldRow& r : HeldRowsLocked())
    if (r.fd != fd && r.dev == dev && r.ino == ino && (r.how == LOCK_EX || how == LOCK_EX)) return true;
  return false;
}

}  // namespace

size_t LocksHeldByThisProcess() {
  std::lock_guard<std::mutex> guard(g_heldMutex);
  return HeldRowsLocked().size();
}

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

int OpenLockFile(int homeFd) {
  // Never blocks (a FIFO planted there), never follows a link; made 0600, so that only the owner
  // opens it (root does not need to).
  int fd = ::openat(homeFd, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(homeFd, kLockName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)  // another run made it first
      fd = ::openat(homeFd, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return errno == ELOOP ? (errno = EPERM, -1) : -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid != ::geteuid() && ::geteuid() != 0) {
    // Another account's lock file that this account could open (its mode let it): never taken.
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

CommitStamp CommitStampOf(int homeFd) {
  struct stat st {};
  if (::fstatat(homeFd, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return CommitStamp{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size)};
}

namespace {

// A lock file another account could open, or hold open from before: one not this account's own,
// with any permission beyond the owner's, or another name. An access list that grants anything
// shows as well: its mask stands in the mode's group bits.
bool OpenToOthers(const struct stat& st) {
  return (st.st_mode & 07077) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1;
}

// True when the process `pid` may be a run of this account: every one of its user ids (real,
// effective, saved, file system) is this account's. A process that started as another account and
// went on to a set-user-id program is not; nor is one gone or hidden from this account (a run of
// this account is never hidden from it, and never hands its locks to another process).
bool OfThisAccount(long pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  std::FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char line[256];
  bool own = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long ids[4];
    if (std::sscanf(line, "Uid: %lu %lu %lu %lu", &ids[0], &ids[1], &ids[2], &ids[3]) != 4) continue;
    const unsigned long me = ::geteuid();
    own = ids[0] == me && ids[1] == me && ids[2] == me && ids[3] == me;
    break;
  }
  std::fclose(f);
  return own;
}

// Who holds a lock (flock) of the file `st`, as the kernel lists them: *own, a run of this account
// (or a holder the list does not say: a pid another pid namespace hides); *others, a process of
// another account. Both false when no one holds one (or the list cannot be read).
void Holders(const struct stat& st, bool* own, bool* others) {
  *own = *others = false;
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  char line[256];
  while (std::fgets(line, sizeof line, locks) != nullptr) {
    if (std::strstr(line, "->") != nullptr) continue;  // a waiter, holding nothing
    char type[16], advisory[16], mode[16], file[64];
    long pid = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %63s", type, advisory, mode, &pid, file) != 5) continue;
    if (std::strcmp(type, "FLOCK") != 0 || std::strcmp(file, wanted) != 0) continue;
    if (pid <= 0 || OfThisAccount(pid)) *own = true;
    else *others = true;
  }
  std::fclose(locks);
}

// Waits, as long as the lock wait, until no run of this account holds the file `st`. False with
// the line when one still does.
bool OwnHoldersGone(const struct stat& st, const std::string& home) {
  const auto started = std::chrono::steady_clock::now();
  for (int pause = 1;; pause = std::min(pause * 2, 50)) {
    bool own = false, others = false;
    Holders(st, &own, &others);
    if (!own) return true;
    if (MsSince(started) >= LockWaitMs()) return FolderLocked(home);
    SleepMs(pause);
  }
}

// Takes `how` on the lock file open as `fd` (status `st`), waiting at most the lock wait while runs
// of this account hold it. 1: taken; 0: only other accounts hold it (not waited for: they may hold
// it for as long as they like); -1: refused with the line (the wait ran out, or flock failed).
int TakeOrSeeOthers(int fd, const struct stat& st, int how, int waitMs, const std::string& home) {
  const auto started = std::chrono::steady_clock::now();
  for (int pause = 1;; pause = std::min(pause * 2, 50)) {
    if (::flock(fd, how | LOCK_NB) == 0) return 1;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      const int error = errno;
      Refuse<StateRefusalKind::kLockCannotTake>(error, home, kLockName);
      return -1;
    }
    bool own = false, others = false;
    Holders(st, &own, &others);
    if (others && !own) return 0;
    if (waitMs == 0) {
      Refuse<StateRefusalKind::kMadeFolderHeld>(EWOULDBLOCK, home);
      return -1;
    }
    if (MsSince(started) >= (waitMs < 0 ? LockWaitMs() : waitMs)) {
      FolderLocked(home);
      return -1;
    }
    SleepMs(pause);
  }
}

// A fresh lock file, this account's alone, locked exclusive, under a temporary name in the folder
// open as `homeFd`, its counter `count` (or one, when the file system cannot hold that). -1 with
// errno set.
int FreshLockFile(int homeFd, const std::string& temporary, unsigned long long count) {
  Fd fresh(::openat(homeFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fresh.get() < 0) return -1;
  bool ok = ::flock(fresh.get(), LOCK_EX | LOCK_NB) == 0 && ::fchmod(fresh.get(), 0600) == 0;
  if (ok && ::ftruncate(fresh.get(), static_cast<off_t>(count)) != 0) ok = ::ftruncate(fresh.get(), 1) == 0;
  if (!ok) {
    const int saved = errno;
    ::unlinkat(homeFd, temporary.c_str(), 0);
    errno = saved;
    return -1;
  }
  return fresh.Release();
}

// Puts a fresh lock file (this account's alone, its change counter one past the old one's, or one
// when that cannot be) in the place of the file `old`, only while the name still holds that file.
// The fresh file is locked before it takes the name, so that a run that opens it in between waits,
// and then finds the name holding what it holds by then; and it stays locked until no run of this
// account holds the old one (one that took the old file's lock just before it lost its name), unless
// this run holds the old one's exclusive lock (`holdsOld`). The fresh file's descriptor, locked
// exclusive; -1 with the line that says what failed (EAGAIN, no line: another run replaced it
// first).
int ReplaceLockFile(int homeFd, const struct stat& old, bool holdsOld, const std::string& home) {
  const std::string temporary = TemporaryName();
  const unsigned long long count = static_cast<unsigned long long>(old.st_size) + 1;
  Fd fresh(FreshLockFile(homeFd, temporary, count > 0 ? count : 1));
  bool ok = fresh.get() >= 0 && ::renameat2(homeFd, temporary.c_str(), homeFd, kLockName, RENAME_EXCHANGE) == 0;
  if (ok) {
    // What went out of the name: the file meant, or one a run put there meanwhile, which goes back.
    struct stat out {};
    if (::fstatat(homeFd, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
        (out.st_dev != old.st_dev || out.st_ino != old.st_ino)) {
      ::renameat2(homeFd, temporary.c_str(), homeFd, kLockName, RENAME_EXCHANGE);
      fresh.Reset();
    }
  }
  const int error = errno;
  ::unlinkat(homeFd, temporary.c_str(), 0);
  if (!ok) {
    Refuse<StateRefusalKind::kLockCannotReplace>(error, home, kLockName);
    return -1;
  }
  if (fresh.get() < 0) {
    errno = EAGAIN;  // another run replaced it first: looked at anew
    return -1;
  }
  if (!holdsOld && !OwnHoldersGone(old, home)) return -1;
  return fresh.Release();
}

// True when the name of the lock in the folder open as `homeFd` holds the file `st`.
bool NameHolds(int homeFd, const struct stat& st) {
  struct stat named {};
  return ::fstatat(homeFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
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
  if (::ftruncate(counter.get(), st.st_size + 1) == 0) return true;
  // The counter cannot grow: a new lock file, its counter afresh, takes the old one's place, held
  // exclusive as the old one is (a reader compares the inode with the counter).
  const std::string temporary = TemporaryName();
  Fd fresh(FreshLockFile(h.folder.get(), temporary, 1));
  if (fresh.get() < 0 || ::renameat(h.folder.get(), temporary.c_str(), h.folder.get(), kLockName) != 0) {
    const int error = errno;
    if (fresh.get() >= 0) ::unlinkat(h.folder.get(), temporary.c_str(), 0);
    return Refuse<StateRefusalKind::kLockCannotReplace>(error, h.home, kLockName);
  }
  struct stat now {};
  ::fstat(fresh.get(), &now);
  NoteLetGo(h.lock.get());
  NoteHeld(fresh.get(), now.st_dev, now.st_ino, LOCK_EX);
  h.lock = std::move(fresh);
  h.lockDev = now.st_dev;
  h.lockIno = now.st_ino;
  return true;
}

bool LockHeld(HeldHome& h, int how, int waitMs) {
  NoteLetGo(h.lock.get());  // a lock converted is let go first
  // Each round either holds the lock, or found the name given to a fresh file; a few are enough
  // unless runs keep replacing it, which only a broken setup does.
  for (int round = 0; round < 16; ++round) {
    if (h.lock.get() < 0) {
      h.lock.Reset(OpenLockFile(h.folder.get()));
      if (h.lock.get() < 0) {
        const int error = errno;
        return Refuse<StateRefusalKind::kLockCannotOpen>(error, h.home, kLockName);
      }
    }
    if (h.lockIno == 0) {
      struct stat held {};
      if (::fstat(h.lock.get(), &held) != 0) {
        const int error = errno;
        return Refuse<StateRefusalKind::kLockCannotOpen>(error, h.home, kLockName);
      }
      h.lockDev = held.st_dev;
      h.lockIno = held.st_ino;
    }
    if (HeldByThisProcessElsewhere(h.lock.get(), h.lockDev, h.lockIno, how)) {
      errno = EDEADLK;  // a read or change of this process holds it: waiting would wait for itself
      return false;
    }
    // The usual case costs one look at the name: the lock had at once, and the name holds the file
    // locked (its status is that file's), which no other account can open.
    if (::flock(h.lock.get(), how | LOCK_NB) == 0) {
      struct stat named {};
      if (::fstatat(h.folder.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == h.lockDev &&
          named.st_ino == h.lockIno && !OpenToOthers(named)) {
        NoteHeld(h.lock.get(), h.lockDev, h.lockIno, how);
        return true;
      }
      ::flock(h.lock.get(), LOCK_UN);
    }
    struct stat st {};
    if (::fstat(h.lock.get(), &st) != 0) {
      const int error = errno;
      return Refuse<StateRefusalKind::kLockCannotOpen>(error, h.home, kLockName);
    }
    h.lockIno = 0;  // looked at anew in the next round, whatever this one does
    const bool open = OpenToOthers(st);
    // Waited for while runs of this account hold it; a file that only other accounts hold is not.
    const int taken = TakeOrSeeOthers(h.lock.get(), st, open ? LOCK_EX : how, waitMs, h.home);
    if (taken < 0) return false;
    if (open || taken == 0) {
      // A file another account can open, or holds: put anew, under its own lock when that was had,
      // else once no run of this account holds it (only other accounts do).
      Fd fresh(ReplaceLockFile(h.folder.get(), st, taken == 1, h.home));
      h.lock.Reset();
      if (fresh.get() < 0 && errno != EAGAIN) return false;
      continue;
    }
    if (NameHolds(h.folder.get(), st)) {
      h.lockDev = st.st_dev;
      h.lockIno = st.st_ino;
      NoteHeld(h.lock.get(), h.lockDev, h.lockIno, how);
      return true;
    }
    ::flock(h.lock.get(), LOCK_UN);
    h.lock.Reset();
  }
  return Refuse<StateRefusalKind::kLockKeptReplaced>({h.home, -1}, EWOULDBLOCK, h.home, kLockName);
}

std::vector<std::pair<std::string, int>> HomeLocks::Folders() const {
  std::vector<std::pair<std::string, int>> folders;
  for (const HeldHome& h : held)
    if (!h.alias) folders.emplace_back(h.home, h.folder.get());
  return folders;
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

void HomeLocks::Unlock() {
  const int saved = errno;
  for (const HeldHome& h : held)
    if (h.lock.get() >= 0) {
      ::flock(h.lock.get(), LOCK_UN);
      NoteLetGo(h.lock.get());
    }
  errno = saved;
}

bool HomeLocks::Relock(int how) {
  Unlock();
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
    if (::fstat(fd.get(), &st) != 0) return false;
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

// The liveness of a change, as another account sees it.

int MakeJournalOwner(int journalFd) {
  // The line is only a help for a person who looks (the run's pid); the lock is what tells.
  Fd owner(::openat(journalFd, kOwner, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  const std::string line = std::to_string(::getpid()) + "\n";
  if (owner.get() < 0 || ::flock(owner.get(), LOCK_EX | LOCK_NB) != 0 || ::fchmod(owner.get(), 0644) != 0 ||
      !WriteAll(owner.get(), line.data(), line.size()))
    return -1;
  return owner.Release();
}

namespace {

// What a reader without the lock finds in a state folder.
enum class JournalSeen {
  kNone,     // no journal
  kRunning,  // the journal of a change whose run still holds its owner's lock
  kMoment,   // a journal caught being dropped: looked at again
  kGone,     // the journal of a change whose run is gone
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

JournalSeen LookAtJournal(int homeFd) {
  struct stat journal {};
  if (::fstatat(homeFd, kJournal, &journal, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? JournalSeen::kNone : JournalSeen::kGone;
  const std::string ownerName = std::string(kJournal) + "/" + kOwner, recordName = std::string(kJournal) + "/" + kRecord;
  // A journal takes its name whole, its owner locked: one without an owner is an older run's, or
  // one being dropped (its record goes first).
  Fd owner(::openat(homeFd, ownerName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (owner.get() < 0) {
    const bool record = ::fstatat(homeFd, recordName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return !record && errno == ENOENT ? JournalSeen::kMoment : JournalSeen::kGone;
  }
  if (::fstat(owner.get(), &st) != 0 || !S_ISREG(st.st_mode)) return JournalSeen::kGone;
  if (::flock(owner.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK ? JournalSeen::kRunning : JournalSeen::kGone;
  ::flock(owner.get(), LOCK_UN);
  // Free: the run is gone, unless the journal went meanwhile (a change that ended lets go of its
  // owner once its journal is dropped).
  struct stat now {}, named {};
  if (::fstatat(homeFd, kJournal, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, journal) ||
      ::fstatat(homeFd, ownerName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st))
    return JournalSeen::kMoment;
  return JournalSeen::kGone;
}

// What a folder held without a lock shows: no change (its stamp noted), a change still running, or
// one whose run is gone (refused with the line that names the account that can finish it).
enum class LocklessSeen { kReady, kRunning, kRefused };

// How long a journal caught without its owner may stay so before it is taken as left.
constexpr int kMomentMs = 2000;

LocklessSeen Refused(HeldHome& h) {
  struct stat journal {};
  ::fstatat(h.folder.get(), kJournal, &journal, AT_SYMLINK_NOFOLLOW);
  const std::string name = JournalFolderOf(h.home);
  Refuse<StateRefusalKind::kJournalOfOther>({name, static_cast<long>(journal.st_uid)}, EACCES, h.home, name, std::to_string(journal.st_uid));
  return LocklessSeen::kRefused;
}

// One folder held without a lock: its stamp noted once no change stands in it, kRunning at once
// for a change that runs (`wait`: waited for, as long as for a lock).
LocklessSeen LookAt(HeldHome& h, bool wait) {
  const auto started = std::chrono::steady_clock::now();
  for (int pause = 1;; pause = std::min(pause * 2, 20)) {
    // The counter first, then the journal: a change makes its journal before it counts.
    const CommitStamp stamp = CommitStampOf(h.folder.get());
    const JournalSeen seen = LookAtJournal(h.folder.get());
    if (seen == JournalSeen::kNone) {
      h.stamp = stamp;
      return LocklessSeen::kReady;
    }
    if (seen == JournalSeen::kGone || (seen == JournalSeen::kMoment && MsSince(started) >= kMomentMs)) return Refused(h);
    if (seen == JournalSeen::kRunning) {
      if (!wait) return LocklessSeen::kRunning;
      if (MsSince(started) >= LockWaitMs()) {
        Refuse<StateRefusalKind::kFolderKeptChanging>({h.home, -1}, EWOULDBLOCK, h.home, WaitSeconds(LockWaitMs()));
        return LocklessSeen::kRefused;
      }
    }
    SleepMs(pause);
  }
}

}  // namespace

bool HoldLockless(HomeLocks& locks, int how, const std::function<bool()>& after) {
  for (int tries = 0;; ++tries) {
    bool running = false;
    HeldHome* first = nullptr;
    for (HeldHome& h : locks.held) {
      if (h.alias || h.lock.get() >= 0) continue;
      if (first == nullptr) first = &h;
      const LocklessSeen seen = LookAt(h, !after);
      if (seen == LocklessSeen::kRefused) return false;
      running = running || seen == LocklessSeen::kRunning;
    }
    if (!running) return true;
    if (tries == kLocklessTries)
      return Refuse<StateRefusalKind::kFolderKeptChanging>({first->home, -1}, EWOULDBLOCK, first->home, WaitSeconds(LockWaitMs()));
    locks.Unlock();
    for (HeldHome& h : locks.held)
      if (!h.alias && h.lock.get() < 0 && LookAt(h, true) != LocklessSeen::kReady) return false;
    if (!locks.Relock(how) || !after()) return false;
  }
}

}  // namespace platform::state
