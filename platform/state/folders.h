// The state folders as a change and a reader reach them: where they are, the checks that no other
// account could have changed them, walks below them that never follow a link, and their locks.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace platform::state {

// A descriptor closed when it goes (errno kept).
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};


// `path` made absolute against the current folder.
std::string Absolute(const std::string& path);
// The state folders, in the order their locks are taken: the machine's, then the user's.
std::vector<std::string> Homes();
// The state folder `path` lies in (the innermost); empty for a path outside them.
std::string HomeOf(const std::string& path);
std::string JournalFolderOf(const std::string& home);

// Refuses a folder of the state that another account could change (its status `st`, open as `fd`,
// or -1 when it is not open): one not owned by this account or root, one others may write (a
// sticky bit does not help: the owner of a name there may still move it away), one its group may
// write unless that group is the owner's private group, one whose access control list (or the
// default list its new entries inherit) grants write to another account or a group not the
// owner's alone. The line names the folder, its owner and mode, the grant, and what mends it.
bool SafeFolder(const std::string& path, const struct stat& st, int fd = -1);
// Checks the folder open as `fd` (see SafeFolder).
bool SafeFolderAt(const std::string& path, int fd);
// Checks the folders one and two levels below the state folder open as `home` (stores and keys,
// each store and container); the journal has checks of its own. With `links`, a link where such a
// folder stands is refused as well, with the line a change gives (a reader walks as a writer).
bool SafeFoldersBelow(const std::string& path, int home, int depth = 2, bool links = false);
// SafeFoldersBelow with links refused, made once per process and state folder (by its identity):
// what the run itself changes there it makes safe, and no other account can change it.
bool SafeStateFolderOnce(const std::string& path, int home);
// The line of a link (or a file) where a state folder stands: false, errno EPERM.
bool RefuseLinkedFolder(const std::string& path);

// Opens the folder that holds `rel` below the state folder open as `home`, never through a link.
// 1: *parent open and *name the last part; 0: a folder on the way is gone; -1: a part is a link
// or not a folder (errno set).
int OpenParent(int home, const std::string& rel, Fd* parent, std::string* name);
// OpenParent for a change: each folder on the way is checked (SafeFolder), and a link or a file
// on the way is refused with a line that names it. 1, 0 or -1 as OpenParent.
int OpenStateParent(const std::string& home, int homeFd, const std::string& rel, Fd* parent, std::string* name);
// Opens the folder at the absolute path `path` without following a link on the way: a link
// fails with ELOOP or ENOTDIR.
bool OpenFolderNoFollow(const std::string& path, Fd* folder);
// A regular file with that device and inode.
bool IsFile(const struct stat& st, unsigned long long dev, unsigned long long ino);
// Refuses to write a state file that is a link, a pipe, a device or a socket.
bool RefuseSpecial(const std::string& path, const struct stat& st);

// The name of a state folder's lock: a file only the folder's owner (and root) can open, so that
// no other account can hold a lock that a change waits for. Its size is the folder's change
// counter: every change that makes a journal there adds one (the file stays sparse), so that a
// reader without the lock tells a change that ran meanwhile from none by the file's status alone.
constexpr char kLockName[] = ".state.lock";

// What a reader without the lock compares before and after: the lock file's inode and size (the
// change counter). Zero when there is no lock file.
struct CommitStamp {
  unsigned long long ino = 0, count = 0;
  bool operator==(const CommitStamp& o) const { return ino == o.ino && count == o.count; }
  bool operator!=(const CommitStamp& o) const { return !(*this == o); }
};
// The change counter of the state folder open as `homeFd`.
CommitStamp CommitStampOf(int homeFd);
// Adds one to the change counter of the state folder open as `homeFd`, whose lock file the change
// holds as `lockFd`.
bool CountChange(int homeFd, int lockFd);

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

// The state folders a run holds, in the order their locks are taken: by device and inode, whatever
// their role, so that two runs never wait on each other. Closing them lets the locks go.
class HomeLocks {
 public:
  HomeLocks() = default;
  HomeLocks(HomeLocks&&) = default;
  HomeLocks& operator=(HomeLocks&&) = default;
  ~HomeLocks() { Release(); }
  // Each folder and its descriptor (the aliases left out).
  std::vector<std::pair<std::string, int>> Folders() const;
  // Each folder whose lock is held, and its descriptor: the ones a recovery may act on.
  std::vector<std::pair<std::string, int>> LockedFolders() const;
  // Lets every lock go, the files kept open for the next time.
  void Unlock();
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
// Takes the lock `how` (LOCK_SH or LOCK_EX) of a state folder by its lock file open as `fd`,
// waiting at most the usual time.
bool LockFolder(int fd, int how, const std::string& home);
// Opens the lock file of the state folder open as `homeFd` (made when missing). -1 with errno set;
// EACCES or EROFS: this account cannot have the lock (another account's folder, a read-only one).
int OpenLockFile(int homeFd);
// The one path every lock of a state folder is taken through: opens the lock file of `h` when it
// is not open, takes `how` on it, and checks that the name still holds the very file locked (a
// run may have put a fresh one in its place), opening the new one when not. A lock file another
// account could open (a mode, owner, group, link count or access list that lets it) is replaced by
// a fresh one: under its own lock when that can be had, at once when another account holds it, so
// that a descriptor opened by another account holds only a file no run locks any more.
bool LockHeld(HeldHome& h, int how);
// The state folders that exist (or `needed`, made when missing), open, locked in the fixed order,
// and checked (`walk`: the folders below them too, once per process: SafeStateFolderOnce). A folder whose lock this account cannot have
// is held without one when `how` is LOCK_SH or the folder is not `needed`, with its stamp; a writer
// fails there. False with
// errno set when one could not be had.
bool LockHomes(int how, const std::string& needed, HomeLocks* locked, bool walk = true);

}  // namespace platform::state
