// Changes of the user's or the machine's state that span several files (a certificate with its
// properties and its key binding, a move from one store to another, a new key container with its
// keys, a registry value beside a store entry) made all or nothing, with an undo journal.
//
// While a StateChange is running, every state file is recorded before it is first written or
// removed (its old content, or that it did not exist; a new folder; a folder set aside), in a
// journal folder of the state folder it belongs to, flushed before the change is made. Commit
// flushes the folders changed and then removes the journal: that removal is the moment the change
// happens as a whole. A change that ends without Commit, or whose Commit fails at any step, is
// undone from the journal: every file gets its old content back, new files and folders go, folders
// set aside come back. A journal found later (a run that was killed or lost its power) is undone by
// the next StateChange before it reads anything. Changes queue: the journal's owner holds a lock
// on the state folder until it is done.
//
// Outside a StateChange the same calls change at once, one file at a time (each file still
// written atomically).
#pragma once

#include <string>

namespace platform {

class StateChange {
 public:
  // Starts a change, or joins the running one (an inner change commits with the outer one).
  StateChange();
  ~StateChange();  // undoes an outermost change not committed
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  // Makes the change final (outermost change; an inner one only marks itself done). False with
  // errno set when it failed: then everything was undone.
  bool Commit();

 private:
  bool outermost_ = false;
  bool done_ = false;
};

// Records what stands at `path` before it is written, replaced or removed. True at once outside a
// StateChange. False with errno set when the record could not be made: the file must stay as it is.
bool ProtectStateFile(const std::string& path);
// Creates the folder (mode 0700), recorded so that an undo removes it; fails with EEXIST when
// something stands there already.
bool MakeStateFolder(const std::string& path);
// Creates the folder and its missing parents (mode 0700); each one made is recorded, so an undo
// removes it. True when it exists afterwards.
bool MakeStateFolders(const std::string& path);
// Removes the folder with everything in it: it is renamed aside and removed once the change
// commits (its own change when none runs; an undo renames it back), so a reader never sees half
// of it and a crash leaves it whole.
bool RemoveStateFolder(const std::string& path);

// Undoes what a journal left by an earlier run records, if there is one (StateChange does this
// itself; for commands that only read state). The journal of a change still running is left to
// its owner, without waiting. False with errno set when it could not.
bool RecoverStateJournals();

}  // namespace platform
