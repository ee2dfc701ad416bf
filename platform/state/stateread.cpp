#include "platform/state/statechange.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/console.h"
#include "platform/state/folders.h"
#include "platform/state/paths.h"
#include "platform/state/reading.h"
#include "platform/state/record.h"
#include "platform/state/recovery.h"
#include "platform/state/refusal.h"

namespace platform {

using namespace state;

namespace state {

Reading& Read() {
  static Reading reading;
  return reading;
}

// Lets the read's locks go; the folders stay open for the next read unless `close`.
void ReleaseReadingLocked(Reading& g, bool close) {
  const int saved = errno;
  if (g.owner != ::getpid()) {
    // Opened by the process this one was forked from: its locks are that process's to let go.
    g.locks.Release();
    g.names.clear();
  } else if (close) {
    g.locks.Release();
    g.names.clear();
  } else if (g.held) {
    for (const HeldHome& h : g.locks.held)
      if (h.lock.get() >= 0) ::flock(h.lock.get(), LOCK_UN);
  }
  g.held = false;
  errno = saved;
}

void ReleaseReading() {
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  ReleaseReadingLocked(g);
}

// What /proc says of a process: its start in clock ticks since the boot (the 22nd field of its
// stat line); empty when it cannot be read (no /proc, a process hidden from this account).
std::string StartTimeOf(const std::string& statPath) {
  std::FILE* f = std::fopen(statPath.c_str(), "re");
  if (f == nullptr) return {};
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* at = read ? std::strrchr(line, ')') : nullptr;  // the name may hold blanks
  unsigned long long start = 0;
  if (at == nullptr || std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                                   &start) != 1)
    return {};
  return std::to_string(start);
}

std::string BootId() {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  char id[64] = {};
  const bool read = f != nullptr && std::fscanf(f, "%63s", id) == 1;
  if (f) std::fclose(f);
  return read ? std::string(id) : std::string("-");
}


}  // namespace state

namespace {

// What a reader finds in a state folder it reads without a lock.
enum class JournalSeen {
  kNone,      // no journal
  kRunning,   // the journal of a change whose run still lives
  kStarting,  // a journal without its record yet (being made or dropped): a moment
  kGone,      // the journal of a change whose run is gone, or of a run that does not say
};

JournalSeen LookAtJournal(int homeFd) {
  struct stat st {};
  if (::fstatat(homeFd, kJournal, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? JournalSeen::kNone : JournalSeen::kGone;
  const std::string ownerName = std::string(kJournal) + "/" + kOwner, recordName = std::string(kJournal) + "/" + kRecord;
  Fd owner(::openat(homeFd, ownerName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (owner.get() < 0) {
    const bool record = ::fstatat(homeFd, recordName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return !record && errno == ENOENT ? JournalSeen::kStarting : JournalSeen::kGone;
  }
  char text[160] = {};
  const ssize_t n = ::read(owner.get(), text, sizeof text - 1);
  long pid = 0;
  char boot[64] = {};
  unsigned long long start = 0;
  if (n <= 0 || std::sscanf(text, "%ld %63s %llu", &pid, boot, &start) != 3 || pid <= 0) return JournalSeen::kGone;
  // Gone: another boot, no such process, or one that started at another time (its number reused).
  if (BootId() != boot) return JournalSeen::kGone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return JournalSeen::kGone;
  const std::string now = StartTimeOf("/proc/" + std::to_string(pid) + "/stat");
  return now.empty() || start == 0 || now == std::to_string(start) ? JournalSeen::kRunning : JournalSeen::kGone;
}


// How often a reader without a lock reads again when a change ran meanwhile, and how long it waits
// for a change it sees running.
constexpr int kLocklessTries = 5;
constexpr int kLocklessWaitMs = 2000;

void SleepMs(long ms) {
  struct timespec t {ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool JournalStands(int folder) {
  struct stat st {};
  return ::fstatat(folder, kJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A folder read without a lock: notes its change counter once no change stands in it. A change
// whose run still lives is waited for as its lock would be; a journal caught being made or dropped,
// for a moment; one whose run is gone is not this account's to finish: false with the line that
// names the folder and the account that can.
}  // namespace

bool state::WaitLockless(HeldHome& h) {
  const auto started = std::chrono::steady_clock::now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  for (;;) {
    // The counter first, then the journal: a change makes its journal before it counts.
    const CommitStamp stamp = CommitStampOf(h.folder.get());
    const JournalSeen seen = LookAtJournal(h.folder.get());
    if (seen == JournalSeen::kNone) {
      h.stamp = stamp;
      return true;
    }
    if (seen == JournalSeen::kRunning && waited() >= LockWaitMs()) {
      const int wait = LockWaitMs();
      const std::string seconds = wait >= 1000 || wait == 0 ? std::to_string(wait / 1000) : "0." + std::to_string(wait / 100);
      return Refuse(StateRefusalKind::kFolderKeptChanging, h.home, -1, {h.home, seconds}, EWOULDBLOCK);
    }
    if (seen == JournalSeen::kGone || (seen == JournalSeen::kStarting && waited() >= kLocklessWaitMs)) {
      struct stat journal {};
      ::fstatat(h.folder.get(), kJournal, &journal, AT_SYMLINK_NOFOLLOW);
      const std::string name = JournalFolderOf(h.home);
      return Refuse(StateRefusalKind::kJournalOfOther, name, static_cast<long>(journal.st_uid),
                    {h.home, name, std::to_string(journal.st_uid)}, EACCES);
    }
    SleepMs(20);
  }
}

namespace {

// Takes the read's folders: shared locks (a change waits for the read to end, and the read never
// sees one half made), a look for a journal in each, and the undo of what a change that did not
// finish left; another account's folder is read without a lock. A journal found is undone as
// SQLite undoes a hot journal: every lock let go, the exclusive ones taken in the one order, the
// journals undone, every lock let go again, the shared ones taken anew, and a look again; nothing
// waits for a lock while it holds another out of that order. Then the walk of the folders below
// (once per process): a folder others can write, or a link where a state folder stands, is refused.
bool BeginReadLocked(Reading& g) {
  const std::vector<std::string> homes = Homes();
  bool ok = true;
  if (g.locks.empty() || g.names != homes || g.owner != ::getpid()) {
    ReleaseReadingLocked(g, true);
    ok = LockHomes(LOCK_SH, "", &g.locks, false);
    g.names = homes;
    g.owner = ::getpid();
  } else {
    for (HeldHome& h : g.locks.held)
      if (ok && !h.alias && h.lock.get() >= 0) ok = LockHeld(h, LOCK_SH);
  }
  g.held = true;
  const auto relock = [&](int how) {
    g.locks.Unlock();
    bool locked = true;
    for (HeldHome& h : g.locks.held)
      if (locked && !h.alias && h.lock.get() >= 0) locked = LockHeld(h, how);
    return locked;
  };
  for (int looks = 0; ok; ++looks) {
    bool found = false;
    for (const HeldHome& h : g.locks.held)
      if (!h.alias && h.lock.get() >= 0 && JournalStands(h.folder.get())) found = true;
    if (!found) break;
    if (looks == kLocklessTries) {
      ok = Refuse(StateRefusalKind::kChangesKeptAppearing, g.locks.held.front().home, -1, {}, EAGAIN);
      break;
    }
    ok = relock(LOCK_EX) && RecoverAllLocked(g.locks.LockedFolders()) && relock(LOCK_SH);
  }
  for (HeldHome& h : g.locks.held)
    if (ok && !h.alias && h.lock.get() < 0) ok = WaitLockless(h);
  for (const HeldHome& h : g.locks.held)
    if (ok && !h.alias) ok = SafeStateFolderOnce(h.home, h.folder.get());
  if (!ok) {
    ReleaseReadingLocked(g, true);
    return false;
  }
  SetBeforeUserWait(&ReleaseReading);
  return true;
}


}  // namespace

// Reads under the change's locks, taking them now when the change has not yet; after the change
// ended (committed or undone), a read of the process's own.
void StateRead::Within(Running* change, bool own) {
  const int locked = LockChangeForRead(*change);
  if (locked >= 0) {
    change_ = change;
    ok_ = locked > 0;
    outermost_ = own;
    return;
  }
  Join(&Read());
}

// Joins the process's read `read`, beginning it when it is the first.
void StateRead::Join(Reading* read) {
  read_ = read;
  Reading& g = *read;
  std::lock_guard<std::mutex> guard(g.mutex);
  outermost_ = g.depth++ == 0;
  if (outermost_) {
    ClearRefusal();
    g.ok = BeginReadLocked(g);
  } else if (!g.held && g.ok) {
    g.ok = BeginReadLocked(g);  // its locks went while the user was asked
  }
}

StateRead::StateRead() {
  isRead_ = true;
  // A change of this process is open: the read is made under its locks.
  if (StateChange* open = StateChange::Open()) Within(open->running_, true);
  else Join(&Read());
}

StateRead::StateRead(const StateView& within) {
  isRead_ = true;
  if (within.change_ != nullptr) Within(within.change_, !within.isRead_);
  else Join(within.read_);
}

StateRead::~StateRead() {
  if (read_ == nullptr) return;
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (--g.depth == 0) {
    ReleaseReadingLocked(g);
    g.ok = true;
  }
}

bool StateRead::ok() const {
  if (read_ == nullptr) return ok_;
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  return g.ok;
}

namespace {

// Whether a folder of `locks` held without a lock was changed since its counter was noted: then it is
// waited for again (and *ok false when it could not be), a few times; then false, with *ok false and
// the line that says why.
bool LocklessAgain(HomeLocks& locks, int& tries_, bool& ok) {
  std::string moved;
  for (const HeldHome& h : locks.held) {
    if (h.alias || h.lock.get() >= 0) continue;
    // The counter first, then the journal: a change that began meanwhile shows in one of them.
    if (CommitStampOf(h.folder.get()) != h.stamp || JournalStands(h.folder.get())) moved = h.home;
  }
  if (moved.empty()) return false;
  if (++tries_ >= kLocklessTries) {
    Refuse(StateRefusalKind::kChangedWhileRead, moved, -1, {moved, std::to_string(tries_)}, EAGAIN);
    ok = false;
    return false;
  }
  for (HeldHome& h : locks.held)
    if (ok && !h.alias && h.lock.get() < 0) ok = WaitLockless(h);
  return ok;
}

}  // namespace

bool StateRead::Again() {
  if (!outermost_) return false;
  // Within a change, another account's folder it holds without a lock is compared as a read's is.
  if (change_ != nullptr)
    return ok_ && AgainWithinChange(*change_, [&](HomeLocks& locks) { return LocklessAgain(locks, tries_, ok_); });
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (!g.ok || !g.held) return false;
  return LocklessAgain(g.locks, tries_, g.ok);
}

SuspendedRead::SuspendedRead() {
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  ++g.suspended;
  ReleaseReadingLocked(g);
}

SuspendedRead::~SuspendedRead() {
  const int saved = errno;
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  if (--g.suspended == 0 && g.depth > 0) {
    ReleaseReadingLocked(g, true);  // a change may have made a state folder meanwhile: opened anew
    if (g.ok) g.ok = BeginReadLocked(g);
  }
  errno = saved;
}

bool RecoverStateJournals() {
  StateRead read;
  return read.ok();
}

}  // namespace platform
