#include "platform/state/lockless.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/refusal.h"

namespace platform::state {

CommitStamp CommitStampOf(int homeFd) {
  struct stat st {};
  if (::fstatat(homeFd, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return CommitStamp{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size)};
}

namespace {

// What a reader without the lock finds in a state folder.
enum class JournalSeen {
  kNone,     // no journal, or a final one (its record gone: what it changed holds, or was undone)
  kRunning,  // the journal of a change whose run still holds its owner's lock
  kInPassing,   // a journal caught as it went or came: looked at again
  kGone,     // the journal of a change whose run is gone
};

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

JournalSeen LookAtJournal(int homeFd) {
  struct stat journal {};
  if (::fstatat(homeFd, kJournal, &journal, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? JournalSeen::kNone : JournalSeen::kGone;
  const std::string ownerName = std::string(kJournal) + "/" + kOwner, recordName = std::string(kJournal) + "/" + kRecord;
  const auto recordGone = [&] {
    struct stat st {};
    return ::fstatat(homeFd, recordName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
  };
  // A journal takes its name whole, its owner locked and its record written: one without its
  // record is final (being dropped, or left so by a run killed while it dropped it).
  Fd owner(::openat(homeFd, ownerName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (owner.get() < 0) return recordGone() ? JournalSeen::kNone : JournalSeen::kGone;
  if (::fstat(owner.get(), &st) != 0 || !S_ISREG(st.st_mode)) return JournalSeen::kGone;
  // The kernel's lock is the proof of a live run; a check that cannot be made refuses.
  if (::flock(owner.get(), LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK ? JournalSeen::kRunning : JournalSeen::kGone;
  ::flock(owner.get(), LOCK_UN);
  // Free: the run is gone, unless the journal went or came meanwhile (a change that ended lets go
  // of its owner once its journal is dropped).
  struct stat now {}, named {};
  if (::fstatat(homeFd, kJournal, &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, journal) ||
      ::fstatat(homeFd, ownerName.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(named, st))
    return JournalSeen::kInPassing;
  return recordGone() ? JournalSeen::kNone : JournalSeen::kGone;
}

// What a folder held without a lock shows: no change (its stamp noted), a change still running, or
// one whose run is gone (refused with the line that names the account that can finish it).
enum class LocklessSeen { kReady, kRunning, kRefused };

LocklessSeen Refused(HeldHome& h) {
  struct stat journal {};
  ::fstatat(h.folder.get(), kJournal, &journal, AT_SYMLINK_NOFOLLOW);
  const std::string name = JournalFolderOf(h.home);
  Refuse<StateRefusalKind::kJournalOfOther>({name, static_cast<long>(journal.st_uid)}, EACCES, h.home, name,
                                            std::to_string(journal.st_uid));
  return LocklessSeen::kRefused;
}

LocklessSeen KeptChanging(const HeldHome& h) {
  Refuse<StateRefusalKind::kFolderKeptChanging>({h.home, -1}, EWOULDBLOCK, h.home, WaitSeconds(LockWaitMs()));
  return LocklessSeen::kRefused;
}

// One folder held without a lock: its stamp noted once no change stands in it, kRunning at once
// for a change that runs (`wait`: waited for, while the run's lock wait lasts).
LocklessSeen LookAt(HeldHome& h, bool wait) {
  StateWait waiting;
  for (long pause = 1;; pause = std::min(pause * 2, 20L)) {
    // The counter first, then the journal: a change makes its journal before it counts.
    const CommitStamp stamp = CommitStampOf(h.folder.get());
    const JournalSeen seen = LookAtJournal(h.folder.get());
    if (seen == JournalSeen::kNone) {
      h.stamp = stamp;
      return LocklessSeen::kReady;
    }
    if (seen == JournalSeen::kGone) return Refused(h);
    if (seen == JournalSeen::kRunning && !wait) return LocklessSeen::kRunning;
    if (waiting.Over()) return KeptChanging(h);
    waiting.Pause(pause);
  }
}

}  // namespace

bool ChangedSince(const HeldHome& h) {
  // The journal first, then the counter: a change that began after the journal was looked at and
  // wrote before the read ended moved the counter before it wrote.
  return LookAtJournal(h.folder.get()) != JournalSeen::kNone || CommitStampOf(h.folder.get()) != h.stamp;
}

bool HoldLockless(HomeLocks& locks, int how, const std::function<bool()>& after) {
  for (int tries = 0;; ++tries) {
    HeldHome* changing = nullptr;  // the first folder where another account's change runs
    for (HeldHome& h : locks.held) {
      if (h.alias || h.lock.get() >= 0) continue;
      const LocklessSeen seen = LookAt(h, !after);
      if (seen == LocklessSeen::kRefused) return false;
      if (seen == LocklessSeen::kRunning && changing == nullptr) changing = &h;
    }
    if (changing == nullptr) return true;
    if (tries == kLocklessTries) {
      KeptChanging(*changing);  // refused, naming the folder where it still runs
      return false;
    }
    locks.Unlock();
    for (HeldHome& h : locks.held)
      if (!h.alias && h.lock.get() < 0 && LookAt(h, true) != LocklessSeen::kReady) return false;
    if (!locks.Relock(how) || !after()) return false;
  }
}

}  // namespace platform::state
