// The read of the state, and what a read and a change have in common: the view the state is read
// under. A read (StateRead) holds the state folders' shared locks around each read of the state and
// no longer; a change (statechange.h) holds them exclusive and reads under them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/staterefusal.h"

namespace platform {

struct OpenChange;
class ProcessRead;
class StateChange;
class StateRead;

// What the state is read under: a read (StateRead), or a change (StateChange), which holds the
// state folders for writing and reads what it holds. The functions that read a store, a store's
// entry, a container or the hive take one, and the ones that change them take the change, so
// that who holds which lock shows at every call. The view says what it holds: a change's
// exclusive locks, or the process's read (the state folders' shared locks, and another account's
// folder held without a lock, with the change counter it had when the read began). A read made
// within a view reads under what that view holds.
class StateView {
 public:
  StateView(const StateView&) = delete;
  StateView& operator=(const StateView&) = delete;

  enum class Holds { kRead, kChange };
  Holds holds() const { return change_ != nullptr ? Holds::kChange : Holds::kRead; }
  // Whether a read of the file `path` may be made through this view now: the view's read holds its
  // state folder (a change that has begun and not ended, or a read not let go and not stale), or
  // the file is none of the state's. ReadStateFile(view, ...) reads only then. A read whose locks
  // went while a person was asked takes them back first, and compares the counters (a change that
  // ran meanwhile makes it stale: nothing more is read until the round is read again).
  bool Covers(const std::string& path) const;
  // The snapshot what is read through this view now belongs to: a number that stays the same while
  // the view's locks are held without a break and no change ran, so that what was read under one
  // number may be used with what is read later under the same number; 0 when nothing may be read
  // now.
  unsigned long long Snapshot() const;

 protected:
  StateView() = default;
  ~StateView() = default;

  OpenChange* change_ = nullptr;  // a change (or a read within one): the change whose locks it reads under
  ProcessRead* read_ = nullptr;    // a read: the read of the process it is part of
  bool isRead_ = false;        // a StateRead (a read made within it is not the one that reads again)

  friend class StateRead;
};

// The view of no read: it holds no state folder, and reads only a file that lies in none (a file the
// user named); a file of a state folder read through it fails (ERROR_INVALID_STATE).
class OutsideState : public StateView {
 public:
  OutsideState() = default;
};

// A read of the state (a store, the stores a chain is built from, the hive, a container), held
// around each read and no longer: never while the run waits on a person, an input or output file
// or a server. A read still open when the console asks a person something lets its locks go (the
// console's hook) and takes them back before it reads on: when a change ran meanwhile, the reads
// made within it fail (EAGAIN) until the outermost one goes round again (Again() true), and one
// that ends without going round leaves the line that says why. The first one of the process takes the state folders' shared locks (a change waits
// for the read to end, and the read never sees one half made), undoes what a change that did not
// finish left, and checks the folders; the ones made inside it join it, and read what it read
// (one snapshot). Another account's folder (root's, which every account reads) is read without a
// lock, which only its owner can take: the read waits for a change of that account still running
// (as long as for a lock), refuses one whose run is gone, compares the folder's change counter and
// looks for a journal before and after, and is made again when a change ran meanwhile:
//
//   StateRead read;
//   if (!read.ok()) fail;                  // errno set, the line kept (TakeStateRefusals)
//   do { ...read the files under `read`... } while (read.Again());
//   if (!read.ok()) fail;                  // changed on every try
//
// Inside a change the read holds the change's exclusive locks (a change that has not begun holds
// none: a read made within it fails, EPERM): a change reads what it checks under its own locks;
// another account's folder it holds without a lock is compared, and read again, as a read's is.
class StateRead : public StateView {
 public:
  // A read of its own, or, when a read or a begun change is open in this process, one made within
  // it.
  StateRead();
  // A read made within `within`, found from it: within a change, it reads under that change's
  // locks; within a read, it joins it, reads what that one reads and is never made again on its
  // own (Again() is false).
  explicit StateRead(const StateView& within);
  ~StateRead();

  // False when the state must not be read (errno set when it turned so), or must not be read on
  // until the outermost read goes round again (a change ran while a person was asked).
  bool ok() const;
  // True when what was read must be read again: a change ran in a folder read without a lock
  // meanwhile, or in any folder while the locks were let go for a question to a person (a few
  // times; then false, with ok() false and the line that says why).
  bool Again();

 private:
  void Join(ProcessRead* read);
  void Within(OpenChange* change, bool own, int locked);

  bool outermost_ = false;
  bool ok_ = true;  // within a change: whether its locks could be had
  int tries_ = 0;
};

// Lets the read open in this process go while it lives, so that a change of this process can run
// (it takes the state folders' exclusive locks, which the read's shared ones would hold up), and
// takes the read back when it ends: what is read afterwards includes the change. A change begun
// while a read of this process is open and not suspended is refused (EDEADLK). Nothing when no
// read is open.
class SuspendedRead {
 public:
  SuspendedRead();
  ~SuspendedRead();
  SuspendedRead(const SuspendedRead&) = delete;
  SuspendedRead& operator=(const SuspendedRead&) = delete;
};

// The snapshot a read made now would be part of (StateView::Snapshot of the begun change open in
// this process, or of the process's read), without making one: 0 when none is open.
unsigned long long SnapshotNow();

// Runs `read(view)` under a StateRead, again while a change ran meanwhile. False (errno set) when
// the state could not be read: then what `read` found must not be used.
template <typename F>
bool ReadState(F&& read) {
  StateRead state;
  if (!state.ok()) return false;
  do {
    read(static_cast<const StateView&>(state));
  } while (state.Again());
  return state.ok();
}
// The same within `within` (a read or a change of this process), or on its own when null.
template <typename F>
bool ReadState(const StateView* within, F&& read) {
  std::optional<StateRead> state;
  if (within != nullptr) state.emplace(*within);
  else state.emplace();
  if (!state->ok()) return false;
  do {
    read(static_cast<const StateView&>(*state));
  } while (state->Again());
  return state->ok();
}

// Undoes what a journal left by an earlier run records, waiting (bounded) for a change running in
// another process, and checks the folders (a StateRead that ends at once). False with errno set,
// and the refusal kept (TakeStateRefusals), when it could not: the state must then not be trusted.
bool RecoverStateJournals();

// How many refusals this process has made so far: a caller that notes it before an act and
// compares after knows whether the state layer refused something in that act.
unsigned long StateRefusalsMade();
// The refusals since they were last taken, oldest first; taking them forgets them. This layer
// words none of them: the program says them (StateRefusalText), in its own way and language, where
// it reports the failure they explain.
std::vector<StateRefusal> TakeStateRefusals();

}  // namespace platform
