#include "platform/state/stateread.h"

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
#include "platform/state/lockless.h"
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
    g.locks.Unlock();
  }
  g.held = false;
  errno = saved;
}

void ReleaseReading() {
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  ReleaseReadingLocked(g);
}

}  // namespace state

namespace {

// Whether a journal stands in the state folder open as `folder` (or one a killed run was making:
// litter for the undo to take away).
bool JournalStands(int folder, bool made = false) {
  struct stat st {};
  if (::fstatat(folder, kJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) return true;
  return made && (::fstatat(folder, kJournalMade, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT);
}

// With the read's shared locks: a journal found is undone as SQLite undoes a hot journal: every
// lock let go, the exclusive ones taken in the one order, the journals undone, every lock let go
// again, the shared ones taken anew, and a look again; nothing waits for a lock while it holds
// another out of that order.
bool UndoFoundLocked(Reading& g) {
  for (int looks = 0;; ++looks) {
    bool found = false;
    for (const HeldHome& h : g.locks.held)
      if (!h.alias && h.lock.get() >= 0 && JournalStands(h.folder.get(), true)) found = true;
    if (!found) return true;
    if (looks == kLocklessTries)
      return Refuse<StateRefusalKind::kChangesKeptAppearing>({g.locks.held.front().home, -1}, EAGAIN);
    if (!g.locks.Relock(LOCK_EX) || !RecoverAllLocked(g.locks.LockedFolders()) || !g.locks.Relock(LOCK_SH))
      return false;
  }
}

// Takes the read's folders: shared locks (a change waits for the read to end, and the read never
// sees one half made), a look for a journal in each, and the undo of what a change that did not
// finish left (UndoFoundLocked); another account's folder is read without a lock, its change still
// running waited for holding nothing (HoldLockless). Then the walk of the folders below
// (once per process): a folder others can write, or a link where a state folder stands, is refused.
bool BeginReadLocked(Reading& g) {
  const WaitDeadline deadline;  // one for every folder, every retry and every undo below
  const std::vector<std::string> homes = Homes();
  bool ok = true;
  if (g.locks.empty() || g.names != homes || g.owner != ::getpid()) {
    ReleaseReadingLocked(g, true);
    ok = LockHomes(LOCK_SH, "", &g.locks, false);
    g.names = homes;
    g.owner = ::getpid();
  } else {
    ok = g.locks.Relock(LOCK_SH);
  }
  g.held = true;
  const auto undo = [&] { return UndoFoundLocked(g); };
  ok = ok && undo() && HoldLockless(g.locks, LOCK_SH, undo);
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

// Reads under the change's locks, as LockChangeForRead found them (`locked`): none, ok() false with
// EPERM, when the change has not begun; after the change ended (committed or undone), a read of the
// process's own.
void StateRead::Within(Running* change, bool own, int locked) {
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
    g.began = std::chrono::steady_clock::now();
    g.ok = BeginReadLocked(g);
  } else if (!g.held && g.ok) {
    g.ok = BeginReadLocked(g);  // its locks went while the user was asked
  }
}

StateRead::StateRead() {
  isRead_ = true;
  // A change of this process is open and has begun: the read is made under its locks. One not begun
  // yet holds nothing: the read is the process's own, and ends before the change begins.
  StateChange* open = StateChange::Open();
  const int saved = errno;
  const int locked = open != nullptr ? LockChangeForRead(*open->running_) : -1;
  errno = saved;
  if (locked > 0) Within(open->running_, true, locked);
  else Join(&Read());
}

StateRead::StateRead(const StateView& within) {
  isRead_ = true;
  if (within.change_ != nullptr) Within(within.change_, !within.isRead_, LockChangeForRead(*within.change_));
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
// looked at again (and *ok false when it could not be: `after` as HoldLockless takes it), a few
// times; then false, with *ok false and the line that says why.
bool LocklessAgain(HomeLocks& locks, int how, const std::function<bool()>& after, int& tries_, bool& ok) {
  std::string moved;
  for (const HeldHome& h : locks.held) {
    if (h.alias || h.lock.get() >= 0) continue;
    if (ChangedSince(h)) moved = h.home;
  }
  if (moved.empty()) return false;
  if (++tries_ >= kLocklessTries) {
    Refuse<StateRefusalKind::kChangedWhileRead>({moved, -1}, EAGAIN, moved, std::to_string(tries_));
    ok = false;
    return false;
  }
  ok = HoldLockless(locks, how, after);
  return ok;
}

}  // namespace

bool StateRead::Again() {
  if (!outermost_) return false;
  // Within a change, another account's folder it holds without a lock is compared as a read's is.
  if (change_ != nullptr) {
    const WaitDeadline deadline;
    return ok_ && AgainWithinChange(*change_, [&](HomeLocks& locks, const std::function<bool()>& after) {
             return LocklessAgain(locks, LOCK_EX, after, tries_, ok_);
           });
  }
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  const WaitDeadline deadline(g.began);
  if (!g.ok || !g.held) return false;
  return LocklessAgain(g.locks, LOCK_SH, [&] { return UndoFoundLocked(g); }, tries_, g.ok);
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
