// The read of the state this process has open (stateread.cpp): the one record of the read that is
// the process's rather than a StateRead's, and why it must be. A flock lock belongs to the open file
// it was taken through, so a second read in the process must join the first rather than lock again
// (through another descriptor it would wait for itself); the console's hook, called wherever a
// person is asked, must find the read to let its locks go; and a change of this process must find
// it to have it let go (SuspendedRead). Each change of where the read stands is one named function
// below, called by the one place that makes it: a StateRead begins or ends, a person is asked, a
// change of this process runs, the outermost read goes round again.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/state/locks.h"

namespace platform {

class ProcessRead {
 public:
  // A StateRead begins: the first of the process takes the locks (BeginLocked); one made inside it
  // joins it, taking back first what a question to a person or a change of this process let go.
  // True for the first (the outermost read).
  bool Enter();
  // A StateRead ends: the outermost lets the locks go (the folders stay open for the next read);
  // one that ends stale, not read again (`tries` rounds), leaves the line that says why.
  void Leave(int tries);
  // Whether what is read now may be used: the locks were had, and no change ran since the round
  // began.
  bool Readable();
  // Whether the read holds the state folder `home` now: a read let go for a question takes its
  // locks back first (and compares the counters). False while stale, failed or suspended.
  bool Holds(const std::string& home);
  // The outermost read's Again(): whether the round must be read again (a change ran while a person
  // was asked, or in a folder read without a lock), at most kLocklessTries times in all (`tries`);
  // then false, Readable() false, with the line.
  bool GoRound(int& tries);
  // The number of the hold the reads made now are part of: the same while the locks are held
  // without a break and no change ran; 0 when nothing may be read now. What was read under one
  // number may be read on with what is read under the same number (one snapshot). A read let go
  // for a question takes its locks back first, as Holds() does.
  unsigned long long Snapshot();

  // The console's hook, before the run waits on a person: the locks go, with the counters as they
  // stand; they are taken back, and compared, before anything more is read.
  void LetGoForQuestion();
  // A change of this process is to run (SuspendedRead): the locks go, and the folders are closed.
  void Suspend();
  // The last SuspendedRead ends: the locks are taken anew (the folders opened again).
  void Resume();

 private:
  // What the read's folders hold now.
  enum class Locks {
    kNone,         // no StateRead open, or the locks could not be had: the folders may stay open
    kHeld,         // the shared locks (another account's folder: its counter noted)
    kLetGo,        // let go while a person was asked: the counters as they stood are in `stamps_`
    kSuspended,    // let go, and the folders closed, while a change of this process runs
  };
  // What the reads made now give.
  enum class Outcome {
    kGood,
    kStale,   // taken back after a change ran: the reads of this round fail until it is read again
    kFailed,  // the locks could not be had (errno was set), or the round changed on every try
  };

  bool BeginLocked(bool* undone = nullptr);
  void ReleaseLocked(bool close);
  bool TakeBackLocked();
  bool HoldsLocked(const std::string& home) const;
  bool HoldsEveryHomeLocked() const;
  bool UndoFoundLocked(bool* undone);
  std::vector<std::pair<std::string, state::CommitStamp>> StampsLocked() const;

  std::mutex mutex_;
  int depth_ = 0;      // StateRead objects open
  int suspended_ = 0;  // SuspendedRead objects alive
  Locks locks_ = Locks::kNone;
  Outcome outcome_ = Outcome::kGood;
  unsigned long long snapshot_ = 0;
  // The state folders and their lock files, kept open from one read to the next (each read only
  // takes and lets go of the locks), the folders' names they were opened under, and the process
  // that opened them (a forked child shares their locks: it only drops them).
  state::HomeLocks folders_;
  std::vector<std::string> names_;
  pid_t owner_ = 0;
  std::vector<std::pair<std::string, state::CommitStamp>> stamps_;  // kLetGo: the counters then
  std::string changed_;  // kStale: the folder that changed
};

namespace state {

// The read of this process (one per process).
ProcessRead& Read();
// A snapshot number never handed out before in this process (reads' and changes' alike).
unsigned long long NewSnapshot();

}  // namespace state
}  // namespace platform
