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
#include <utility>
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

ProcessRead& Read() {
  static ProcessRead reading;
  return reading;
}

// Lets the read's locks go; the folders stay open for the next read unless `close`.
void ReleaseReadingLocked(ProcessRead& g, bool close) {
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

// Where each folder of the read stands: its change counter (another account's folder: as noted
// when the read's round began).
std::vector<std::pair<std::string, CommitStamp>> StampsOf(const ProcessRead& g) {
  std::vector<std::pair<std::string, CommitStamp>> stamps;
  for (const HeldHome& h : g.locks.held)
    if (!h.alias) stamps.emplace_back(h.home, h.lock.get() >= 0 ? CommitStampOf(h.folder.get()) : h.stamp);
  return stamps;
}

// The console's hook, before the run waits on a person: a read still open notes where the change
// counters stand (its shared locks held, no change has moved them since it took them; another
// account's folder, as its round began) and lets its locks go. It takes them back, and compares,
// before it reads again.
void ReleaseReading() {
  ProcessRead& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  if (g.held && g.depth > 0 && g.owner == ::getpid() && !g.letGo) {
    g.stamps = StampsOf(g);
    g.letGo = true;
  }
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
// `*undone` turns true when something was undone.
bool UndoFoundLocked(ProcessRead& g, bool* undone = nullptr) {
  for (int looks = 0;; ++looks) {
    bool found = false;
    for (const HeldHome& h : g.locks.held)
      if (!h.alias && h.lock.get() >= 0 && JournalStands(h.folder.get(), true)) found = true;
    if (!found) return true;
    if (undone != nullptr) *undone = true;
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
bool BeginReadLocked(ProcessRead& g, bool* undone = nullptr) {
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
  const auto undo = [&] { return UndoFoundLocked(g, undone); };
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

// Takes back the locks of a read let go while the run waited on a person, and compares each
// folder's change counter with where it stood then: a change that ran meanwhile (or a journal
// undone now) makes the read stale, and errno EAGAIN. False when the locks could not be had (g.ok false, errno set).
bool TakeBackLocked(ProcessRead& g) {
  g.letGo = false;
  const std::vector<std::pair<std::string, CommitStamp>> before = std::move(g.stamps);
  g.stamps.clear();
  bool undone = false;
  g.ok = BeginReadLocked(g, &undone);
  if (!g.ok) return false;
  const std::vector<std::pair<std::string, CommitStamp>> after = StampsOf(g);
  if (!undone && after == before) return true;
  g.stale = true;
  g.changed = after.empty() ? std::string() : after.front().first;
  for (size_t i = 0; i < after.size(); ++i)
    if (i >= before.size() || after[i] != before[i]) {
      g.changed = after[i].first;
      break;
    }
  errno = EAGAIN;
  return true;
}

}  // namespace

// Reads under the change's locks, as LockChangeForRead found them (`locked`): none, ok() false with
// EPERM, when the change has not begun; after the change ended (committed or undone), a read of the
// process's own.
void StateRead::Within(OpenChange* change, bool own, int locked) {
  if (locked >= 0) {
    change_ = change;
    ok_ = locked > 0;
    outermost_ = own;
    return;
  }
  Join(&Read());
}

// Joins the process's read `read`, beginning it when it is the first.
void StateRead::Join(ProcessRead* read) {
  read_ = read;
  ProcessRead& g = *read;
  std::lock_guard<std::mutex> guard(g.mutex);
  outermost_ = g.depth++ == 0;
  if (outermost_) {
    g.ok = BeginReadLocked(g);
  } else if (!g.held && g.ok) {
    // Its locks went while the user was asked (taken back and compared), or a change of this
    // process ran meanwhile (SuspendedRead).
    if (g.letGo) TakeBackLocked(g);
    else g.ok = BeginReadLocked(g);
  }
  if (g.stale) errno = EAGAIN;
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
  ProcessRead& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (--g.depth == 0) {
    // Ended stale, not made again: the reads after the question failed; the line says why.
    if (g.stale) {
      const int saved = errno;
      Refuse<StateRefusalKind::kChangedWhileRead>({g.changed, -1}, EAGAIN, g.changed, std::to_string(tries_ + 1));
      errno = saved;
    }
    ReleaseReadingLocked(g);
    g.ok = true;
    g.stale = false;
    g.letGo = false;
    g.stamps.clear();
  }
}

bool StateView::Covers(const std::string& path) const {
  const std::string home = HomeOf(Absolute(path));
  if (home.empty()) return true;
  if (change_ != nullptr) return LockChangeForRead(*change_) > 0;
  if (read_ == nullptr) return false;
  ProcessRead& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (!g.ok || g.stale || !g.held) return false;
  for (const HeldHome& h : g.locks.held)
    if (h.home == home) return true;
  return false;
}

bool StateRead::ok() const {
  if (read_ == nullptr) return ok_;
  ProcessRead& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  return g.ok && !g.stale;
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
    return ok_ && AgainWithinChange(*change_, [&](HomeLocks& locks, const std::function<bool()>& after) {
             return LocklessAgain(locks, LOCK_EX, after, tries_, ok_);
           });
  }
  ProcessRead& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (!g.ok) return false;
  // The locks went while a person was asked and nothing read since took them back: what this round
  // read through the view after the question was read without them.
  if (g.letGo && !g.held && !TakeBackLocked(g)) return false;
  if (g.stale) {
    // A change ran while a person was asked: the round is read again, under the locks taken back.
    g.stale = false;
    if (++tries_ >= kLocklessTries) {
      Refuse<StateRefusalKind::kChangedWhileRead>({g.changed, -1}, EAGAIN, g.changed, std::to_string(tries_));
      g.ok = false;
      return false;
    }
    return true;
  }
  if (!g.held) return false;
  return LocklessAgain(g.locks, LOCK_SH, [&] { return UndoFoundLocked(g); }, tries_, g.ok);
}

SuspendedRead::SuspendedRead() {
  ProcessRead& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  ++g.suspended;
  // Locks let go while a person was asked are compared before this process's own change moves the
  // counters.
  if (g.letGo && g.ok) TakeBackLocked(g);
  // Closed, not only unlocked: the change has the descriptors to work with, and the read opens
  // the folders anew when it is taken back (a change may have made one).
  ReleaseReadingLocked(g, true);
}

SuspendedRead::~SuspendedRead() {
  const int saved = errno;
  ProcessRead& g = Read();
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
