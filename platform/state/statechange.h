// Changes of the user's or the machine's state that span several files (a certificate with its
// properties and its key binding, a move from one store to another, a new key container with its
// keys, a registry value beside a store entry), made all or nothing with undo journals.
//
// While a StateChange is running, every state file is recorded before it is first written or
// removed (its old content, or that it did not exist; a new folder; a folder set aside), in the
// journal folder (".journal") of the state folder it lies in, flushed before the change is made.
// A journal names only what lies below its own state folder (relative paths, walked without
// following a link), its own copies by plain names, and modes as permission bits.
//
// One change has one commit point, however many state folders it touches: the first journal it
// makes holds the commit record; the journal of any further state folder names that record (and
// is named in it). Commit flushes every folder changed, then removes the commit record: that is
// the moment the change happens as a whole; the other journals are then only litter. A journal
// found later is undone when the commit record it belongs to still stands, and dropped when it is
// gone; the commit record goes last, once every other journal of its change is. A run undoes its
// own change by the same routine (platform/state/recovery.h). The writer's temporary files in the
// folders a change touched go with the undo.
//
// The state folders and the folders below them must be this account's or root's and writable by
// no other account (platform/state/folders.h); a change never writes through a link, a pipe, a
// device or a socket in them.
//
// Locks: the first journal a change needs locks every state folder, in the order of their device
// and inode whatever their role, so two changes never wait on each other; the locks are held to
// the commit. Each lock is a file in the state folder that only its owner can open, put anew when
// another account could open or holds it (platform/state/locks.h). A read of the state (StateRead)
// waits for a running change to end, then undoes what a change that did not finish left, or fails
// naming the folder when that journal is not its own to act on (another account's, or one it may
// not trust). A journal takes its name whole, with an owner file its change keeps locked while it
// runs: another account waits for a change while the kernel holds that lock, holding no lock of its
// own meanwhile, and refuses one whose run is gone.
//
// A file outside the state folders that a change writes (a request file) is part of the same
// commit (WriteWithStateChange): written whole under no name, then named, and recorded in the
// user's journal with its device, inode, size and digest; an undo removes it, or puts back what
// the name held before, only while the name still holds those very bytes on that inode. The file's
// mechanics are the writer's beside the atomic one (platform/files/besidestate.h); the change
// gives it the record and the journal folder.
//
// The code hands the change to what it changes (WriteStateFile and the calls below take it), and a
// state file is written only where the change holds the exclusive lock of its folder. A read or a
// change is a view (StateView) that says which locks it holds; a read made within a view reads
// under them. A change begins inside a read of this process only where the read is suspended for
// it (SuspendedRead).
//
// The pieces: the change (journals, commit, undo, folders made and removed) in statechange.cpp; the
// read (the locks a reader holds, the lock-less read of another account's folder with its stamps)
// in stateread.cpp, with what the two share in reading.h.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/staterefusal.h"
#include "platform/files/besidestate.h"
#include "platform/files/userfiles.h"

namespace platform {

struct Running;
struct Reading;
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

 protected:
  StateView() = default;
  ~StateView() = default;

  Running* change_ = nullptr;  // a change (or a read within one): the change whose locks it reads under
  Reading* read_ = nullptr;    // a read: the read of the process it is part of
  bool isRead_ = false;        // a StateRead (a read made within it is not the one that reads again)

  friend class StateRead;
};

// Records what stands at `path` before it is written, replaced or removed under `change`. False
// with errno set when the record could not be made: the file must stay as it is.
bool ProtectStateFile(StateChange& change, const std::string& path);
// Writes `size` bytes as the whole content of the state file `path` (mode `mode`), as a step of
// `change`: what stood there is recorded, then the file is written atomically. Refused with EPERM,
// nothing written, when the change does not hold the exclusive lock of the state folder `path` lies
// in (a change already ended, a folder it holds without a lock). A file outside the state folders
// needs no record and no lock: it is only written atomically.
bool WriteStateFile(StateChange& change, const std::string& path, const void* data, size_t size, unsigned mode);
// Removes the state file `path` as a step of `change` (recorded first; one already missing is no
// failure), refused as WriteStateFile is.
bool RemoveStateFile(StateChange& change, const std::string& path);
// Takes the change's locks of the state folders now (they are taken when the change first records
// a file), before the caller locks a file of its own in the state folder that holds `path` (the
// hive's lock), so that every run takes its locks in one order, the state folders first. True at
// once without a change (null); false with errno set when they could not be had.
bool LockForStateChange(StateChange* change, const std::string& path);
// Creates the folder (mode 0700), recorded so that an undo removes it; fails with EEXIST when
// something stands there already.
bool MakeStateFolder(StateChange& change, const std::string& path);
// Creates the folder and its missing parents (mode 0700) as a step of `change`; each one made is
// recorded, so an undo removes it. True when it exists afterwards.
bool MakeStateFolders(StateChange& change, const std::string& path);
// Removes the folder with everything in it, as a step of `change`: it is renamed aside and removed
// once the change commits (an undo renames it back), so a reader never sees half of it and a crash
// leaves it whole. A folder outside the state folders is refused (EINVAL): nothing is removed.
bool RemoveStateFolder(StateChange& change, const std::string& path);

// Writes `size` bytes as the whole content of `path`, a file outside the state folders, as part
// of `change`. What the name holds is written as AtomicFile writes it (a link's final target; a
// file replaced keeps its owner, group and mode), and what it held before is kept in the user's
// journal for an undo. kLater where the file cannot be part of a change: a descriptor name or a
// device, a file inside a state folder, a file system without unnamed files, or a file to replace
// on another file system than the user's state folder.
OutsideFile WriteWithStateChange(StateChange& change, const std::string& path, const void* data, size_t size);
// Writes the file the user named as part of `change` (see WriteWithStateChange).
OutsideFile WriteUserFileWithStateChange(StateChange& change, const UserPath& path, const void* data, size_t size);

// A change of the state: the exclusive locks of the state folders (taken when it first records a
// file), the journals and the one commit point. The functions that change the state take it; a
// step of a change is a StateChange made from it, and commits with it.
class StateChange : public StateView {
 public:
  // Starts the change a program makes, or, when one is open in this process already, joins it as a
  // step. The one place a change is found rather than handed on: the entry points of the stand-in
  // APIs that address a store, a container or a registry key by a handle (which cannot be handed a
  // change) begin with one, and hand it to what they call.
  StateChange();
  // A step of `outer`: it commits with the outermost change.
  explicit StateChange(StateChange& outer);
  // Undoes an outermost change not committed; a step not committed that changed something fails
  // the whole change (its outermost Commit then undoes everything and returns false).
  ~StateChange();

  // Makes the change final (the outermost one; a step only marks itself done). False with errno
  // set when it failed: then everything was undone.
  bool Commit();

  // The change open in this process, or null: for the entry points of the handle-based APIs that
  // write a single file at once when no change is open (see StateChange()).
  static StateChange* Open();

 private:
  void Join(StateChange* outer);

  friend bool ProtectStateFile(StateChange& change, const std::string& path);
  friend bool WriteStateFile(StateChange& change, const std::string& path, const void* data, size_t size,
                             unsigned mode);
  friend bool RemoveStateFile(StateChange& change, const std::string& path);
  friend bool LockForStateChange(StateChange* change, const std::string& path);
  friend bool MakeStateFolder(StateChange& change, const std::string& path);
  friend bool RemoveStateFolder(StateChange& change, const std::string& path);
  friend OutsideFile WriteWithStateChange(StateChange& change, const std::string& path, const void* data,
                                          size_t size);
  friend class StateRead;  // a read made while a change of this process is open reads under its locks

  std::unique_ptr<Running> owned_;  // the outermost change's
  Running* running_ = nullptr;      // the outermost change's, shared by its steps
  bool outermost_ = false;
  bool done_ = false;
  unsigned long changesAtStart_ = 0;
};

// A read of the state (a store, the stores a chain is built from, the hive, a container), held
// around each read and no longer: never while the run waits on a person, an input or output file
// or a server. The first one of the process takes the state folders' shared locks (a change waits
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
// Inside a change the read holds the change's exclusive locks (taken now when the change has not
// taken them yet): a change reads what it checks under its own locks; another account's folder it
// holds without a lock is compared, and read again, as a read's is.
class StateRead : public StateView {
 public:
  // A read of its own, or, when a read or a change is open in this process, one made within it.
  StateRead();
  // A read made within `within`, found from it: within a change, it reads under that change's
  // locks; within a read, it joins it, reads what that one reads and is never made again on its
  // own (Again() is false).
  explicit StateRead(const StateView& within);
  ~StateRead();

  // False when the state must not be read (errno set when it turned so).
  bool ok() const;
  // True when what was read must be read again: a change ran in a folder read without a lock
  // meanwhile (a few times; then false, with ok() false and the line that says why).
  bool Again();

 private:
  void Join(Reading* read);
  void Within(Running* change, bool own);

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
// and the line of StateChangeProblem(), when it could not: the state must then not be trusted.
bool RecoverStateJournals();

// The English line that said why the last journal was not acted on, or a state folder's lock not
// had; empty when none.
const std::string& StateChangeProblem();
// The refusals since they were last taken, oldest first; taking them forgets them. This layer
// words none of them: the program says them (StateRefusalText), in its own way and language, where
// it reports the failure they explain.
std::vector<StateRefusal> TakeStateRefusals();

}  // namespace platform
