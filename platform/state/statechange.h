// Changes of the user's or the machine's state that span several files (a certificate with its
// properties and its key binding, a move from one store to another, a new key container with its
// keys, a registry value beside a store entry), made all or nothing with undo journals.
//
// While a StateChange is running, every state file is recorded before it is first written or
// removed (its old content, or that it did not exist; a new folder; a folder set aside), in the
// journal folder (".journal") of the state folder it lies in, flushed before the change is made.
// The old content is the old file itself, given a second name in the journal (a state file is only
// replaced by a rename or removed, never written in place), or a copy where that name would show
// the file to an account that cannot read it where it lies. The folders a change wrote in are
// flushed once each, by its commit.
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
// Locks: a change begins (Begin(), as a database's "begin immediate") by locking every state
// folder, in the order of their device and inode whatever their role, so two changes never wait on
// each other; the locks are held to the commit. Nothing is read, written or removed under a change
// before it began: what it checks under its locks is what it changes. Each lock is a file in the state folder that only its owner can open, taken back
// under its exclusive lock when an admin opened it to others (platform/state/locks.h). A read of the state (StateRead)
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
// in stateread.cpp, which reads within a change through the two calls at the end of this header.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/staterefusal.h"
#include "platform/files/besidestate.h"
#include "platform/files/userfiles.h"
#include "platform/state/stateread.h"

namespace platform {

namespace state {
unsigned long long SnapshotOfOpenChange();
}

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
// Makes sure the begun change holds the lock of the state folder that holds `path` (one made since
// the change began is locked now), before the caller locks a file of its own in it (the hive's
// lock), so that every run takes its locks in one order, the state folders first. True at once
// without a change (null); false with errno set when it could not be had (EPERM: not begun).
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

// Several state files written and removed as one step of a change, for about the flushes of one.
// While a batch is open, WriteStateFile and RemoveStateFile under the change (in a state folder)
// hold the new content, or the removal, and write nothing; Flush() then records every file at once
// (the old file kept in the journal by a second name where that shows it to no one new, else
// copied; the record flushed once), writes each new file under no name, flushes it and names it,
// and makes the removals, in the order held; the change's commit flushes each folder touched once.
// A file held is not on disk before Flush(): the code that opens a batch reads none of the files it
// writes until then. A batch opened while another is open on the change is part of it (the first
// one's Flush() writes all).
//
//   StateFileBatch batch(change);
//   ...WriteStateFile / RemoveStateFile under change...
//   if (!batch.Flush()) fail;   // errno set; the change fails, its commit undoes everything
class StateFileBatch {
 public:
  explicit StateFileBatch(StateChange& change);
  // A batch that held files and was not flushed writes nothing, and fails its change.
  ~StateFileBatch();
  StateFileBatch(const StateFileBatch&) = delete;
  StateFileBatch& operator=(const StateFileBatch&) = delete;

  // Writes what the batch held and ends it. False with errno set: the change fails.
  bool Flush();

 private:
  StateChange& change_;
  bool first_ = false;  // the batch that writes what every batch of the change held
  bool ended_ = false;
};

// A change of the state: the exclusive locks of the state folders (taken by Begin()), the journals
// and the one commit point. The functions that change the state take it; a step of a change is a
// StateChange made from it, and commits with it:
//
//   StateChange change;
//   if (!change.Begin()) fail;     // errno set, the line kept (TakeStateRefusals)
//   ...check and change the state under `change`...
//   if (!change.Commit()) fail;    // everything undone
class StateChange : public StateView {
 public:
  // A change of its own, the outermost one: it holds nothing until Begin().
  StateChange();
  // A step of `outer`: it commits with the outermost change.
  explicit StateChange(StateChange& outer);
  // A step of `open` (the change open in this process, Open()), or a change of its own when null.
  // The one place a change is found rather than handed on: the entry points of the stand-in APIs
  // that address a store, a container or a registry key by a handle (which cannot be handed a
  // change) make one so, and hand it to what they call.
  explicit StateChange(StateChange* open);
  // Undoes an outermost change not committed; a step not committed that changed something fails
  // the whole change (its outermost Commit then undoes everything and returns false).
  ~StateChange();

  // Takes the change's locks: every state folder's exclusive lock, in the one order, and the undo
  // of what earlier runs left; the user's state folder is made when missing. The outermost change
  // takes them once; a step has them when its outermost change began (EPERM when it has not). False
  // with errno set when they could not be had (EDEADLK: a read of this process holds the shared
  // ones, and is not suspended).
  bool Begin();
  // Makes the change final (the outermost one; a step only marks itself done). False with errno
  // set when it failed: then everything was undone.
  bool Commit();

  // The change open in this process (the first outermost one alive), or null: for the entry points
  // of the handle-based APIs (see StateChange(StateChange*)).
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
  friend unsigned long long state::SnapshotOfOpenChange();
  friend class StateFileBatch;

  std::unique_ptr<OpenChange> owned_;  // the outermost change's
  OpenChange* running_ = nullptr;      // the outermost change's, shared by its steps
  bool outermost_ = false;
  bool done_ = false;
  unsigned long changesAtStart_ = 0;
};

namespace state {

class HomeLocks;

// For a read made within the change `r` (stateread.cpp): -1 when the change ended (it holds nothing
// any more), else whether the change's locks are held (1), or not (0, EPERM: a change not begun).
int LockChangeForRead(OpenChange& r);
// The snapshot of the change `r` (StateView::Snapshot): one number from its Begin() to its end, a new
// one when a read within it is read again; 0 when it holds nothing.
unsigned long long SnapshotOfChange(OpenChange& r);
// The same of the change open in this process (StateChange::Open()); 0 when none is, or it holds
// nothing.
unsigned long long SnapshotOfOpenChange();
// Runs `again` over the locks of the change `r` (under the change's guard), with what the change
// does after it took its locks again (null once it changed something: its locks are not let go):
// whether what a read within it read must be read again.
bool AgainWithinChange(OpenChange& r, const std::function<bool(HomeLocks&, const std::function<bool()>&)>& again);

}  // namespace state
}  // namespace platform
