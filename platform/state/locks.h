// The locks of the state folders: the one path every lock is taken through, the lock file that no
// other account can hold against its owner, the change counter that readers without the lock
// compare, and the liveness of a change the kernel proves.
//
// Each state folder has a lock file that only its owner opens (mode 0600). A reader or a change of
// the owner's takes it shared or exclusive (flock). When an admin opened the file to others (a mode,
// a group, an access list, another owner, another name), or another account holds a lock of it, the
// file is put anew: a fresh file, locked before it takes the name, replaces it, and only once no
// process of the owner's account holds the old one (every holder the kernel lists is judged by all
// its user ids: real, effective, saved and file system), so that a change never runs beside a read
// or a change of its own account, and nothing another account holds is ever waited for.
//
// A change's journal holds an `owner` file that the change keeps locked (flock, exclusive) for as
// long as it runs: the kernel lets go of it when the run ends however it ends, in whatever pid
// namespace it ran. Another account, which cannot take the folder's lock, judges a journal by that
// lock alone: held, the change runs and is waited for; free, the change is unfinished.
#pragma once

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
// The change counter of the state folder open as `homeFd`.
CommitStamp CommitStampOf(int homeFd);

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
  // Each folder and its descriptor (the aliases left out).
  std::vector<std::pair<std::string, int>> Folders() const;
  // Each folder whose lock is held, and its descriptor: the ones a recovery may act on.
  std::vector<std::pair<std::string, int>> LockedFolders() const;
  // Lets every lock go, the files kept open for the next time.
  void Unlock();
  // Lets every lock go, then takes each `how` again, in the order, through LockHeld.
  bool Relock(int how);
  // The descriptor of the folder `home` holds; -1 when it holds none of that name.
  int FolderOf(const std::string& home) const;
  bool empty() const { return held.empty(); }
  // Closes them all; errno kept.
  void Release();

  std::vector<HeldHome> held;
};

// How many state folders' locks this process holds now, as its one table of held locks says (every
// lock is taken through LockHeld and let go through HomeLocks). A lock the process holds through
// one descriptor is never waited for through another: LockHeld refuses that at once (EDEADLK), as
// a change begun while a read of the same process holds the shared locks.
size_t LocksHeldByThisProcess();

// How long a run waits for a state folder's lock another run holds: $SIGMORA_STATE_LOCK_WAIT_MS,
// else two minutes.
int LockWaitMs();
// A wait in milliseconds as the lines say it in seconds: "120", "1.5", "0.25".
std::string WaitSeconds(int ms);
// Opens the lock file of the state folder open as `homeFd` (made when missing). -1 with errno set;
// EACCES or EROFS: this account cannot have the lock (another account's folder, a read-only one).
int OpenLockFile(int homeFd);
// The one path every lock of a state folder is taken through: opens the lock file of `h` when it
// is not open, takes `how` on it (waiting at most the lock wait for runs of this account, never for
// another account's), and checks that the name still holds the very file locked (a run may have
// put a fresh one in its place), opening the new one when not. A lock file another account could
// open or holds is put anew first (see above). False with errno set and the line that says what
// failed; EDEADLK, with no line, when this process holds it through another descriptor in a way
// `how` would wait for. `waitMs` 0: not waited for at all (a folder locked out of the order), refused with the
// line that another run holds it.
bool LockHeld(HeldHome& h, int how, int waitMs = -1);
// The state folders that exist (or `needed`, made when missing), open, locked in the fixed order,
// and checked (`walk`: the folders below them too, once per process: SafeStateFolderOnce). A
// folder whose lock this account cannot have is held without one when `how` is LOCK_SH or the
// folder is not `needed`, with its stamp; a writer fails there. False with errno set when one
// could not be had.
bool LockHomes(int how, const std::string& needed, HomeLocks* locked, bool walk = true);

// The journal's `owner` file of a change, made in the journal folder open as `journalFd` and locked
// exclusive for as long as the returned descriptor stays open (the change's run). -1 with errno set.
int MakeJournalOwner(int journalFd);

// Notes the stamps of the folders of `locks` held without a lock (another account's), which `locks`
// holds `how` otherwise. Nothing waits while it holds a lock: when another account's change runs in
// such a folder, every lock is let go, that change waited for (as long as for a lock), the locks
// taken again in the order, `after` run (what the caller does after taking them: an undo of what
// earlier runs left), and the folders looked at again, a few times. A null `after` says the locks
// may not be let go (a change that has changed something): the change is then waited for holding
// them. False with errno set and the line when a change still runs then, or its run is gone.
bool HoldLockless(HomeLocks& locks, int how, const std::function<bool()>& after);
// How often a read or a change looks at the folders held without a lock before it gives up.
constexpr int kLocklessTries = 5;

}  // namespace platform::state
