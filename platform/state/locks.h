// The locks of the state folders: the one path every lock is taken through, the lock file its
// owner's runs exclude each other with, and the change counter that readers without the lock
// compare. This page is the whole protocol of a read and a change; the files named carry it out.
//
// What there is. Each state folder (the user's, the machine's) has a lock file, `.state.lock`, mode
// 0600, that only the folder's owner opens; its size is the folder's change counter. On it: the
// flock (shared or exclusive), and the gate, a byte lock (an open file description lock) on its
// first byte. A change that has a journal also holds its journal's `owner` file locked.
//
// Who holds what, when, and why.
//   - A read (StateRead, stateread.h) holds the flock shared on every folder it can open the lock
//     of, from the first read of the state to the end of the outermost read of the process, and no
//     longer: never while the run waits on a person (the console's hook lets them go; the read
//     takes them back and compares the counters), an input, an output or a server. Shared, so
//     that reads run beside each other and a change never runs under one.
//   - A change (StateChange, statechange.h) holds the flock exclusive on every folder from Begin()
//     to its commit or undo, so that what it checks is what it changes. While it waits for that
//     lock it holds the gate, and a reader that finds the gate held waits behind it (holding
//     nothing), so that a stream of reads cannot starve a change.
//   - A change's journal holds its `owner` file locked from before the journal has its name to
//     after it is gone: the kernel's lock on it, not a pid, tells another account that the change
//     still runs (lockless.h).
//   - Another account's folder (root's, which every account reads) is read without a lock: its
//     counter and journal are looked at before and after (lockless.h), and the read is made again
//     when a change ran.
// Through what. A reader is handed a view (StateView: a read or a change) and reads every state
// file through it, ReadStateFile(view, path): the file is read only while the view holds its
// folder (or the folder is one a read cannot open: missing, closed to this account), else
// ERROR_INVALID_STATE and nothing is read. What was read under one snapshot number
// (StateView::Snapshot) may be used with what is read later under the same one (a store's entries
// read as they are used). The recovery reads a journal's record by the descriptor it opened, under
// the exclusive locks it holds itself.
// The process's read. Its locks belong to the process's open files, so the process has one record
// of its read (ProcessRead, reading.h): a read made inside another joins it, the console's hook
// finds it to let its locks go, a change of this process finds it to have it let go. Its locks are
// none, held, let go for a question, or suspended for a change; what it reads is good, stale (a
// change ran while a person was asked: read the round again) or failed. Only its named steps change
// them: Enter and Leave (a StateRead begins, ends), LetGoForQuestion (the hook), Suspend and Resume
// (SuspendedRead), GoRound (Again()).
// In what order. Folders are locked in one order, by device and inode, whatever their roles;
// nothing waits for a lock while it holds another out of that order: a reader that finds a
// journal lets go of everything, takes the exclusive locks in the order, undoes, and takes the
// shared ones again (SQLite's hot journal). A lock a process already holds through another
// descriptor is refused (EDEADLK), never waited for; one the kernel would not let go fails the
// run with its reason.
// How long. All the waits of a run for the state draw on one lock wait (StateWait): a run never
// waits past it in all, however many reads, changes, folders and retries.
// Taken back. When an admin opened a lock file to others (any group or other bit, an access list,
// another owner, a second name, or a mode changed since the counter last moved), another account
// may hold it. It is taken back only under its exclusive lock: a fresh file, its counter one past
// the old one's, locked exclusive, is exchanged into its place, so every old descriptor holds a
// dead file (a run checks the name after it locks). When the exclusive lock cannot be had within
// the lock wait, the run refuses, naming the file, its mode and how to see who holds it.
// A check that cannot be made (the file system's type, a lock, the counter) refuses, never passes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/state/folders.h"

namespace platform::state {

// The name of a state folder's lock: a file only the folder's owner (and root) can open, so that
// no other account can hold a lock that a change waits for. Its size is the folder's change
// counter: every change that makes a journal there adds one (the file stays sparse), so that a
// reader without the lock tells a change that ran meanwhile from none by the file's status alone.
constexpr char kLockName[] = ".state.lock";

// What a reader without the lock compares before and after: the lock file's inode and size (the
// change counter). Zero when there is no lock file. A counter that cannot grow any more starts
// afresh in a new lock file: the inode tells that one from the old.
struct CommitStamp {
  unsigned long long ino = 0, count = 0;
  bool operator==(const CommitStamp& o) const { return ino == o.ino && count == o.count; }
  bool operator!=(const CommitStamp& o) const { return !(*this == o); }
};

// One state folder a run holds: open, with its lock taken, or read without a lock (another
// account's folder, whose lock file it cannot open; or a folder on a file system it cannot write).
struct HeldHome {
  std::string home;
  Fd folder;
  Fd lock;              // -1: read without a lock
  bool alias = false;   // the same folder as one before it (under the other role): not locked twice
  CommitStamp stamp{};  // without a lock: the folder's change counter when the read began
  unsigned long long lockDev = 0, lockIno = 0;  // the lock file open as `lock` (0: not looked at yet)
};

// Adds one to the change counter of the state folder `h`, whose lock the change holds. A counter
// that cannot grow (the file system's largest size, no room) does not stop the change: the lock
// file is put anew, its counter starting afresh, and `h` holds the new one.
bool CountChange(HeldHome& h);

// The state folders a run holds, in the order their locks are taken: by device and inode, whatever
// their role, so that two runs never wait on each other. Closing them lets the locks go.
class HomeLocks {
 public:
  HomeLocks() = default;
  HomeLocks(HomeLocks&&) = default;
  HomeLocks& operator=(HomeLocks&& other) noexcept {
    if (this != &other) {
      Release();  // what it held is let go, and leaves the process's table
      held = std::move(other.held);
    }
    return *this;
  }
  ~HomeLocks() { Release(); }
  // Each folder whose lock is held, and its descriptor (the aliases left out): the ones a recovery
  // may act on.
  std::vector<std::pair<std::string, int>> LockedFolders() const;
  // Lets every lock go, the files kept open for the next time. A lock the kernel would not let go
  // stays noted as this process's, with the error (LockHeld then refuses it through another
  // descriptor with that reason, never waits for it): the first such folder, errno its error; null
  // when all went.
  const HeldHome* Unlock();
  // Lets every lock go, then takes each `how` again, in the order, through LockHeld. A lock not let
  // go fails it, with the line.
  bool Relock(int how);
  // The descriptor of the folder `home` holds; -1 when it holds none of that name.
  int FolderOf(const std::string& home) const;
  bool empty() const { return held.empty(); }
  // Closes them all; errno kept.
  void Release();

  std::vector<HeldHome> held;
};

// How long a run waits for a state folder's lock another run holds: $SIGMORA_STATE_LOCK_WAIT_MS,
// else two minutes.
int LockWaitMs();
// A wait in milliseconds as the lines say it in seconds: "120", "1.5", "0.25".
std::string WaitSeconds(int ms);
// Opens the lock file of the state folder open as `homeFd` (made when missing). -1 with errno set; EACCES or EROFS: this account cannot have
// the lock (another account's folder, a read-only one).
int OpenLockFile(int homeFd);
// The one path every lock of a state folder is taken through: opens the lock file of `h` when it
// is not open, takes `how` on it through its gate (waiting at most until the run's deadline), and
// checks that the name still holds the very file locked (a run may have put a fresh one in its
// place), opening the new one when not. A lock file opened to others is taken back first, under its
// exclusive lock (see above). A change (LOCK_EX) on a network file system is refused. False with
// errno set and the line that says what failed; EDEADLK, with no line, when this process holds it
// through another descriptor in a way `how` would wait for. `waitMs` 0: not waited for at all (a
// folder locked out of the order), refused with the line that another run holds it.
bool LockHeld(HeldHome& h, int how, int waitMs = -1);
// The state folders that exist (or `needed`, made when missing), open, locked in the fixed order,
// and checked (`walk`: the folders below them too, once per process: SafeStateFolderOnce). A
// folder whose lock this account cannot have is held without one when `how` is LOCK_SH or the
// folder is not `needed`, with its stamp; a writer fails there. False with errno set when one
// could not be had.
bool LockHomes(int how, const std::string& needed, HomeLocks* locked, bool walk = true);

// The journal's `owner` file of a change, made in the journal folder open as `journalFd` (still
// the change's alone: mode 0700) and locked exclusive for as long as the returned descriptor stays
// open (the change's run). -1 with errno set.
int MakeJournalOwner(int journalFd);

// One wait of the run for a lock or a change of the state: it may last what is left of the run's
// lock wait (or `waitMs`, when not negative, if that is less), and what it lasted is taken from
// what is left when it ends, if it paused at all.
class StateWait {
 public:
  explicit StateWait(int waitMs = -1);
  ~StateWait();
  StateWait(const StateWait&) = delete;
  StateWait& operator=(const StateWait&) = delete;
  // Whether it has lasted all it may.
  bool Over() const { return Spent() >= left_; }
  // Sleeps `pause` milliseconds, or what it may still last if that is less.
  void Pause(long pause);

 private:
  long long Spent() const;

  std::chrono::steady_clock::time_point started_;
  long long left_;
  bool paused_ = false;
};
// How many milliseconds a wait may still take: what is left of the run's lock wait (at most
// `waitMs` when it is not negative). Never negative.
long long WaitLeftMs(int waitMs = -1);
// The waits of this process so far are forgotten: the next one has the whole lock wait again (a
// test that plays several runs in one process).
void ForgetStateWaits();
// Sleeps `ms` milliseconds, through signals.
void SleepMs(long ms);

}  // namespace platform::state
