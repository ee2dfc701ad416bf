#include "platform/state/stateread.h"

#include "platform/state/statechange.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
  static ProcessRead read;
  return read;
}

unsigned long long NewSnapshot() {
  static std::atomic<unsigned long long> next{0};
  return ++next;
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

// Whether the state folder `home` is one a read does not hold because it cannot open it (LockHomes):
// missing, or closed to this account. Nothing in it can be read then either.
bool CannotOpen(const std::string& home) {
  const int saved = errno;
  const Fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool cannot = fd.get() < 0 && (errno == ENOENT || errno == EACCES);
  errno = saved;
  return cannot;
}

// The console's hook (SetBeforeUserWait).
void LetGoBeforeQuestion() { Read().LetGoForQuestion(); }

// Whether a folder of `locks` held without a lock was changed since its counter was noted: then it is
// looked at again (and *ok false when it could not be: `after` as HoldLockless takes it), a few
// times; then false, with *ok false and the line that says why.
bool LocklessAgain(HomeLocks& locks, int how, const std::function<bool()>& after, int& tries, bool& ok) {
  std::string moved;
  for (const HeldHome& h : locks.held) {
    if (h.alias || h.lock.get() >= 0) continue;
    if (ChangedSince(h)) moved = h.home;
  }
  if (moved.empty()) return false;
  if (++tries >= kLocklessTries) {
    Refuse<StateRefusalKind::kChangedWhileRead>({moved, -1}, EAGAIN, moved, std::to_string(tries));
    ok = false;
    return false;
  }
  ok = HoldLockless(locks, how, after);
  return ok;
}

}  // namespace

// Lets the locks go; the folders stay open for the next read unless `close`.
void ProcessRead::ReleaseLocked(bool close) {
  const int saved = errno;
  if (owner_ != ::getpid() || close) {
    // (Opened by the process this one was forked from: its locks are that process's to let go.)
    folders_.Release();
    names_.clear();
  } else if (locks_ == Locks::kHeld) {
    folders_.Unlock();
  }
  locks_ = Locks::kNone;
  errno = saved;
}

// Where each folder of the read stands: its change counter (another account's folder: as noted
// when the read's round began).
std::vector<std::pair<std::string, CommitStamp>> ProcessRead::StampsLocked() const {
  std::vector<std::pair<std::string, CommitStamp>> stamps;
  for (const HeldHome& h : folders_.held)
    if (!h.alias) stamps.emplace_back(h.home, h.lock.get() >= 0 ? CommitStampOf(h.folder.get()) : h.stamp);
  return stamps;
}

// With the shared locks: a journal found is undone as SQLite undoes a hot journal: every lock let
// go, the exclusive ones taken in the one order, the journals undone, every lock let go again, the
// shared ones taken anew, and a look again; nothing waits for a lock while it holds another out of
// that order. `*undone` turns true when something was undone.
bool ProcessRead::UndoFoundLocked(bool* undone) {
  for (int looks = 0;; ++looks) {
    bool found = false;
    for (const HeldHome& h : folders_.held)
      if (!h.alias && h.lock.get() >= 0 && JournalStands(h.folder.get(), true)) found = true;
    if (!found) return true;
    if (undone != nullptr) *undone = true;
    if (looks == kLocklessTries)
      return Refuse<StateRefusalKind::kChangesKeptAppearing>({folders_.held.front().home, -1}, EAGAIN);
    if (!folders_.Relock(LOCK_EX) || !RecoverAllLocked(folders_.LockedFolders()) || !folders_.Relock(LOCK_SH))
      return false;
  }
}

// Takes the read's folders: shared locks (a change waits for the read to end, and the read never
// sees one half made), a look for a journal in each, and the undo of what a change that did not
// finish left (UndoFoundLocked); another account's folder is read without a lock, its change still
// running waited for holding nothing (HoldLockless). Then the walk of the folders below (once per
// process): a folder others can write, or a link where a state folder stands, is refused. False
// (errno set, the outcome kFailed) when they could not be had.
bool ProcessRead::BeginLocked(bool* undone) {
  const std::vector<std::string> homes = Homes();
  bool ok = true;
  if (folders_.empty() || names_ != homes || owner_ != ::getpid() || !HoldsEveryHomeLocked()) {
    ReleaseLocked(true);
    ok = LockHomes(LOCK_SH, "", &folders_, false);
    names_ = homes;
    owner_ = ::getpid();
  } else {
    ok = folders_.Relock(LOCK_SH);
  }
  locks_ = Locks::kHeld;
  ok = ok && UndoFoundLocked(undone) && HoldLockless(folders_, LOCK_SH, [&] { return UndoFoundLocked(nullptr); });
  for (const HeldHome& h : folders_.held)
    if (ok && !h.alias) ok = SafeStateFolderOnce(h.home, h.folder.get());
  if (!ok) {
    ReleaseLocked(true);
    outcome_ = Outcome::kFailed;
    return false;
  }
  SetBeforeUserWait(&LetGoBeforeQuestion);
  return true;
}

// Takes back the locks let go while the run waited on a person, and compares each folder's change
// counter with where it stood then: a change that ran meanwhile (or a journal undone now) makes the
// read stale, a new snapshot, and errno EAGAIN. False when the locks could not be had (errno set).
bool ProcessRead::TakeBackLocked() {
  const std::vector<std::pair<std::string, CommitStamp>> before = std::move(stamps_);
  stamps_.clear();
  bool undone = false;
  if (!BeginLocked(&undone)) return false;
  const std::vector<std::pair<std::string, CommitStamp>> after = StampsLocked();
  if (!undone && after == before) return true;
  outcome_ = Outcome::kStale;
  snapshot_ = NewSnapshot();
  changed_ = after.empty() ? std::string() : after.front().first;
  for (size_t i = 0; i < after.size(); ++i)
    if (i >= before.size() || after[i] != before[i]) {
      changed_ = after[i].first;
      break;
    }
  errno = EAGAIN;
  return true;
}

bool ProcessRead::Enter() {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool outermost = depth_++ == 0;
  if (outermost) {
    outcome_ = Outcome::kGood;
    snapshot_ = NewSnapshot();
    BeginLocked();
  } else if (locks_ != Locks::kHeld && outcome_ != Outcome::kFailed) {
    // Its locks went while a person was asked (taken back and compared), or a change of this
    // process ran meanwhile (SuspendedRead).
    if (locks_ == Locks::kLetGo) {
      TakeBackLocked();
    } else {
      snapshot_ = NewSnapshot();
      BeginLocked();
    }
  }
  if (outcome_ == Outcome::kStale) errno = EAGAIN;
  return outermost;
}

void ProcessRead::Leave(int tries) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (--depth_ > 0) return;
  // Ended stale, not made again: the reads after the question failed; the line says why.
  if (outcome_ == Outcome::kStale) {
    const int saved = errno;
    Refuse<StateRefusalKind::kChangedWhileRead>({changed_, -1}, EAGAIN, changed_, std::to_string(tries + 1));
    errno = saved;
  }
  ReleaseLocked(false);
  outcome_ = Outcome::kGood;
  stamps_.clear();
}

bool ProcessRead::Readable() {
  std::lock_guard<std::mutex> guard(mutex_);
  return outcome_ == Outcome::kGood;
}

bool ProcessRead::Holds(const std::string& home) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locks_ == Locks::kLetGo && outcome_ == Outcome::kGood) TakeBackLocked();
  if (outcome_ != Outcome::kGood || locks_ != Locks::kHeld) return false;
  // A folder the read could not open holds nothing it can read while it stays so.
  return HoldsLocked(home) || CannotOpen(home);
}

bool ProcessRead::HoldsLocked(const std::string& home) const {
  for (const HeldHome& h : folders_.held)
    if (h.home == home) return true;
  return false;
}

// Whether the folders kept open from an earlier read are every state folder that can be opened now
// (one made since by another run is opened and locked too).
bool ProcessRead::HoldsEveryHomeLocked() const {
  for (const std::string& home : names_)
    if (!HoldsLocked(home) && !CannotOpen(home)) return false;
  return true;
}

unsigned long long ProcessRead::Snapshot() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locks_ == Locks::kLetGo && outcome_ == Outcome::kGood) TakeBackLocked();
  return outcome_ == Outcome::kGood && locks_ == Locks::kHeld ? snapshot_ : 0;
}

bool ProcessRead::GoRound(int& tries) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (outcome_ == Outcome::kFailed) return false;
  // The locks went while a person was asked and nothing read since took them back.
  if (locks_ == Locks::kLetGo && !TakeBackLocked()) return false;
  if (outcome_ == Outcome::kStale) {
    // A change ran while a person was asked: the round is read again, under the locks taken back.
    outcome_ = Outcome::kGood;
    if (++tries >= kLocklessTries) {
      Refuse<StateRefusalKind::kChangedWhileRead>({changed_, -1}, EAGAIN, changed_, std::to_string(tries));
      outcome_ = Outcome::kFailed;
      return false;
    }
    return true;
  }
  if (locks_ != Locks::kHeld) return false;
  bool ok = true;
  const bool again = LocklessAgain(folders_, LOCK_SH, [&] { return UndoFoundLocked(nullptr); }, tries, ok);
  if (!ok) outcome_ = Outcome::kFailed;
  if (again) snapshot_ = NewSnapshot();
  return again;
}

void ProcessRead::LetGoForQuestion() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (locks_ == Locks::kHeld && depth_ > 0 && owner_ == ::getpid()) {
    stamps_ = StampsLocked();
    ReleaseLocked(false);
    locks_ = Locks::kLetGo;
  } else if (locks_ != Locks::kLetGo && locks_ != Locks::kSuspended) {
    ReleaseLocked(false);
  }
}

void ProcessRead::Suspend() {
  std::lock_guard<std::mutex> guard(mutex_);
  ++suspended_;
  // Locks let go while a person was asked are compared before this process's own change moves the
  // counters.
  if (locks_ == Locks::kLetGo && outcome_ == Outcome::kGood) TakeBackLocked();
  // Closed, not only unlocked: the change has the descriptors to work with, and the read opens the
  // folders anew when it is resumed (a change may have made one).
  ReleaseLocked(true);
  if (depth_ > 0) locks_ = Locks::kSuspended;
}

void ProcessRead::Resume() {
  const int saved = errno;
  std::lock_guard<std::mutex> guard(mutex_);
  if (--suspended_ == 0 && depth_ > 0) {
    ReleaseLocked(true);  // a change may have made a state folder meanwhile: opened anew
    snapshot_ = NewSnapshot();
    if (outcome_ != Outcome::kFailed) BeginLocked();
  }
  errno = saved;
}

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
  outermost_ = read->Enter();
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
  else Join(within.read_ != nullptr ? within.read_ : &Read());  // within no read: one of its own
}

StateRead::~StateRead() {
  if (read_ != nullptr) read_->Leave(tries_);
}

bool StateView::Covers(const std::string& path) const {
  const std::string home = HomeOf(Absolute(path));
  if (home.empty()) return true;
  if (change_ != nullptr) return LockChangeForRead(*change_) > 0;
  return read_ != nullptr && read_->Holds(home);
}

unsigned long long StateView::Snapshot() const {
  if (change_ != nullptr) return SnapshotOfChange(*change_);
  return read_ != nullptr ? read_->Snapshot() : 0;
}

unsigned long long SnapshotNow() {
  const unsigned long long change = SnapshotOfOpenChange();
  return change != 0 ? change : Read().Snapshot();
}

bool StateRead::ok() const { return read_ == nullptr ? ok_ : read_->Readable(); }

bool StateRead::Again() {
  if (!outermost_) return false;
  // Within a change, another account's folder it holds without a lock is compared as a read's is.
  if (change_ != nullptr) {
    return ok_ && AgainWithinChange(*change_, [&](HomeLocks& locks, const std::function<bool()>& after) {
             return LocklessAgain(locks, LOCK_EX, after, tries_, ok_);
           });
  }
  return read_->GoRound(tries_);
}

SuspendedRead::SuspendedRead() { Read().Suspend(); }

SuspendedRead::~SuspendedRead() { Read().Resume(); }

bool RecoverStateJournals() {
  StateRead read;
  return read.ok();
}

}  // namespace platform
