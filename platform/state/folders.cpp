#include "platform/state/folders.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <type_traits>

#include "platform/base/settings.h"
#include "platform/files/atomicfile.h"
#include "platform/files/filelock.h"
#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/refusal.h"

namespace platform::state {

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? path : cwd + "/" + path;
}

bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

std::vector<std::string> Homes() {
  std::vector<std::string> homes{Absolute(MachineHome())};
  const std::string user = Absolute(UserHome());
  if (user != homes[0]) homes.push_back(user);
  return homes;
}

std::string HomeOf(const std::string& path) {
  std::string found;
  for (const std::string& home : Homes())
    if (Inside(path, home) && home.size() > found.size()) found = home;
  return found;
}

std::string JournalFolderOf(const std::string& home) { return home + "/" + kJournal; }

// True when `gid` is the owner's private group: named as the account, its primary group, with no
// other member listed and no other account having it as primary group (as Debian gives each
// account one). A group that merely lists no member is not enough: a process can be in a group
// that /etc/group does not list (pam_group, a member removed while logged in).
static bool PrivateGroup(gid_t gid, uid_t owner) {
  const passwd* pw = ::getpwuid(owner);
  if (pw == nullptr || pw->pw_gid != gid) return false;
  const std::string ownerName = pw->pw_name;
  const group* g = ::getgrgid(gid);
  if (g == nullptr || ownerName != g->gr_name) return false;
  for (char** member = g->gr_mem; *member; ++member)
    if (ownerName != *member) return false;
  bool alone = true;
  ::setpwent();
  while (const passwd* other = ::getpwent())
    if (other->pw_gid == gid && other->pw_uid != owner) {
      alone = false;
      break;
    }
  ::endpwent();
  return alone;
}

namespace {

std::string GroupName(gid_t gid) {
  const group* g = ::getgrgid(gid);
  return g ? std::string(g->gr_name) : std::to_string(gid);
}

std::string UserName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? std::string(pw->pw_name) : std::to_string(uid);
}

// What libacl hands out (a list, a qualifier), freed when it goes.
struct AclFree {
  void operator()(void* p) const { ::acl_free(p); }
};
using AclList = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

// The folder's access list (`isDefault`: the default list) through its descriptor; the default
// list is read through /proc/self/fd, or by `path` where /proc is not mounted. Null with errno set
// when it cannot be read.
AclList ReadAcl(int fd, const std::string& path, bool isDefault) {
  if (!isDefault) return AclList(::acl_get_fd(fd));
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  AclList list(::acl_get_file(self.c_str(), ACL_TYPE_DEFAULT));
  if (list == nullptr && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
    list.reset(::acl_get_file(path.c_str(), ACL_TYPE_DEFAULT));
  return list;
}

// 1 when `entry` grants write, 0 when not, -1 when it cannot be read.
int Writes(acl_entry_t entry) {
  acl_permset_t perms = nullptr;
  if (::acl_get_permset(entry, &perms) != 0) return -1;
  return ::acl_get_perm(perms, ACL_WRITE);
}

// The account or group a named entry is for; false when it cannot be read.
bool Qualifier(acl_entry_t entry, id_t* id) {
  const std::unique_ptr<void, AclFree> q(::acl_get_qualifier(entry));
  if (q == nullptr) return false;
  *id = *static_cast<const id_t*>(q.get());
  return true;
}

// The first entry of the folder's access list (`isDefault`: its default list; the folder open as
// `fd`, named `path`) that grants write to anyone but the owner ("user:nobody:w",
// "default:group:staff:w"); empty when none. The access list's named entries count only while its
// mask lets write through; the default list is what new entries inherit, mask or not. A list that
// cannot be read is taken as a grant; a file system that keeps none has none.
std::string AclGrant(int fd, const std::string& path, bool isDefault, const struct stat& st) {
  const AclList list = ReadAcl(fd, path, isDefault);
  const char* const unreadable = "unreadable ACL";
  if (list == nullptr) return errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP ? "" : unreadable;
  acl_entry_t entry = nullptr;
  bool maskWrites = true;
  int got = 0;
  for (int which = ACL_FIRST_ENTRY; (got = ::acl_get_entry(list.get(), which, &entry)) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return unreadable;
    if (tag != ACL_MASK) continue;
    const int writes = Writes(entry);
    if (writes < 0) return unreadable;
    maskWrites = writes == 1;
  }
  if (got < 0) return unreadable;
  const std::string prefix = isDefault ? "default:" : "";
  const bool masked = !isDefault && !maskWrites;
  for (int which = ACL_FIRST_ENTRY; (got = ::acl_get_entry(list.get(), which, &entry)) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    const int writes = ::acl_get_tag_type(entry, &tag) == 0 ? Writes(entry) : -1;
    if (writes < 0) return unreadable;
    if (writes == 0) continue;
    id_t id = 0;
    switch (tag) {
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER:
        if (!Qualifier(entry, &id)) return unreadable;
        if (id != st.st_uid && !masked) return prefix + "user:" + UserName(id) + ":w";
        break;
      case ACL_GROUP_OBJ:
        if (isDefault && !PrivateGroup(st.st_gid, st.st_uid)) return prefix + "group::w";
        break;  // the access list's own group entry is the mode's group bits (checked with them)
      case ACL_GROUP:
        if (!Qualifier(entry, &id)) return unreadable;
        if (!masked && !PrivateGroup(id, st.st_uid)) return prefix + "group:" + GroupName(id) + ":w";
        break;
      case ACL_OTHER:
        if (isDefault) return prefix + "other::w";
        break;
      default:
        return prefix + "unknown entry";
    }
  }
  return got < 0 ? unreadable : std::string();
}

}  // namespace

bool SafeFolder(const std::string& path, const struct stat& st, int fd) {
  const uid_t me = ::geteuid();
  const bool owner = st.st_uid == me || st.st_uid == 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  const bool group = (st.st_mode & S_IWGRP) != 0 && !PrivateGroup(st.st_gid, st.st_uid);
  std::string acl;
  if (fd >= 0) {
    // With an access list, the mode's group bits are its mask: without group write, no entry of it
    // grants write, and it need not be read.
    if ((st.st_mode & S_IWGRP) != 0) acl = AclGrant(fd, path, false, st);
    if (acl.empty() && S_ISDIR(st.st_mode)) acl = AclGrant(fd, path, true, st);
  }
  if (owner && !others && !group && acl.empty()) return true;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::vector<std::string> mends;
  if (!owner) mends.push_back("chown " + UserName(me) + " " + path);
  if (others || group) mends.push_back(std::string("chmod ") + (group ? "g" : "") + (others ? "o" : "") + "-w " + path);
  if (!acl.empty()) mends.push_back("setfacl -b " + path);
  mends.resize(3);
  return Refuse(StateRefusalKind::kUnsafeFolder, path, static_cast<long>(st.st_uid),
                {path, AccountName(st.st_uid), mode, group && !others ? GroupName(st.st_gid) : "", acl, mends[0],
                 mends[1], mends[2]},
                EPERM);
}

bool SafeFolderAt(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return SafeFolder(path, st, fd);
}

bool RefuseLinkedFolder(const std::string& path) {
  return Refuse(StateRefusalKind::kLinkedFolder, path, -1, {path}, EPERM);
}

bool SafeFoldersBelow(const std::string& path, int home, int depth, bool links) {
  DIR* d = ::fdopendir(::fcntl(home, F_DUPFD_CLOEXEC, 3));
  if (d == nullptr) return false;
  ::rewinddir(d);
  bool ok = true;
  // One level below the state folder its own folders stand; below those, every entry is a store or
  // a container.
  const bool top = depth >= 2;
  while (const dirent* e = ::readdir(d)) {
    // The journal has checks of its own (ReadJournal), with the line that names its owner.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || std::strcmp(e->d_name, kJournal) == 0)
      continue;
    const std::string name = path + "/" + e->d_name;
    const bool stateFolder = !top || std::strcmp(e->d_name, "stores") == 0 || std::strcmp(e->d_name, "keys") == 0;
    if (links && stateFolder && e->d_type == DT_LNK) {
      ok = RefuseLinkedFolder(name);
      break;
    }
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    const int sub = ::openat(home, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      if (links && stateFolder && errno == ELOOP) {
        ok = RefuseLinkedFolder(name);
        break;
      }
      continue;  // not a folder, or one this account cannot open
    }
    ok = SafeFolderAt(name, sub) && (depth <= 1 || SafeFoldersBelow(name, sub, depth - 1, links));
    ::close(sub);
    if (!ok) break;
  }
  ::closedir(d);
  return ok;
}

bool SafeStateFolderOnce(const std::string& path, int home) {
  static std::mutex mutex;
  static std::set<std::pair<unsigned long long, unsigned long long>> checked;
  struct stat st {};
  if (::fstat(home, &st) != 0) return false;
  const std::pair<unsigned long long, unsigned long long> id{st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (checked.count(id)) return true;
  }
  if (!SafeFoldersBelow(path, home, 2, true)) return false;
  std::lock_guard<std::mutex> guard(mutex);
  checked.insert(id);
  return true;
}

namespace {

// The one walk below a folder: opens each part of `path` from the folder open as `from`, never
// through a link, up to its last part (`all`: that one too). With `home`, each folder reached is
// checked (SafeFolder, named by `home` and the path so far) and a link or a file on the way refused
// with its line. 1: *folder open (and *last the part not walked); 0: a part is gone; -1: a link,
// not a folder, or refused (errno set).
int Walk(int from, const std::string& path, bool all, const std::string* home, Fd* folder, std::string* last) {
  Fd at(::fcntl(from, F_DUPFD_CLOEXEC, 3));
  if (at.get() < 0) return -1;
  size_t start = 0;
  while (start < path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) {
      if (!all) break;
      slash = path.size();
    }
    const std::string part = path.substr(start, slash - start);
    const size_t next = slash + 1;
    if (part.empty()) {
      start = next;
      continue;
    }
    Fd sub(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) {
      if (errno == ENOENT) return 0;
      if (home != nullptr && (errno == ELOOP || errno == ENOTDIR)) RefuseLinkedFolder(*home + "/" + path.substr(0, slash));
      return -1;
    }
    if (home != nullptr && !SafeFolderAt(*home + "/" + path.substr(0, slash), sub.get())) return -1;
    at = std::move(sub);
    start = next;
  }
  if (last != nullptr) *last = start < path.size() ? path.substr(start) : std::string();
  *folder = std::move(at);
  return 1;
}

}  // namespace

int OpenParent(int home, const std::string& rel, Fd* parent, std::string* name) {
  return Walk(home, rel, false, nullptr, parent, name);
}

int OpenStateParent(const std::string& home, int homeFd, const std::string& rel, Fd* parent, std::string* name) {
  return Walk(homeFd, rel, false, &home, parent, name);
}

bool OpenFolderNoFollow(const std::string& path, Fd* folder) {
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.get() < 0) return false;
  const int found = Walk(root.get(), path, true, nullptr, folder, nullptr);
  if (found == 0) errno = ENOENT;
  return found > 0;
}

bool IsFile(const struct stat& st, unsigned long long dev, unsigned long long ino) {
  return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool RefuseSpecial(const std::string& path, const struct stat& st) {
  const bool link = S_ISLNK(st.st_mode), pipe = S_ISFIFO(st.st_mode), socket = S_ISSOCK(st.st_mode);
  return Refuse(link     ? StateRefusalKind::kStateFileIsLink
                : pipe   ? StateRefusalKind::kStateFileIsPipe
                : socket ? StateRefusalKind::kStateFileIsSocket
                         : StateRefusalKind::kStateFileIsDevice,
                {path}, EPERM);
}

int LockWaitMs() {
  uint32_t ms = kFileLockTimeoutMs;
  SettingRefusal unused;
  StateLockWaitSetting(&ms, &unused);
  return static_cast<int>(ms);
}

bool LockFolder(int fd, int how, const std::string& home) {
  const int wait = LockWaitMs();
  if (LockDescriptor(fd, how, wait)) return true;
  if (errno != EWOULDBLOCK) return false;
  const std::string seconds = wait >= 1000 || wait == 0 ? std::to_string(wait / 1000) : "0." + std::to_string(wait / 100);
  return Refuse(StateRefusalKind::kFolderLocked, home, -1, {home, seconds}, EWOULDBLOCK);
}

int OpenLockFile(int homeFd) {
  // Never blocks (a FIFO planted there), never follows a link; made 0600, so that only the owner
  // opens it (root does not need to).
  int fd = ::openat(homeFd, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(homeFd, kLockName, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST)  // another run made it first
      fd = ::openat(homeFd, kLockName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return errno == ELOOP ? (errno = EPERM, -1) : -1;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid != ::geteuid() && ::geteuid() != 0) {
    // Another account's lock file that this account could open (its mode let it): never taken.
    ::close(fd);
    errno = EACCES;
    return -1;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EPERM;
    return -1;
  }
  return fd;
}

CommitStamp CommitStampOf(int homeFd) {
  struct stat st {};
  if (::fstatat(homeFd, kLockName, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return CommitStamp{static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size)};
}

bool CountChange(int homeFd, int lockFd) {
  // The lock is held open for reading only (a read takes it too); the count is written through a
  // descriptor of its own, of the very file held.
  Fd counter(::openat(homeFd, kLockName, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat held {}, st {};
  if (counter.get() < 0 || ::fstat(lockFd, &held) != 0 || ::fstat(counter.get(), &st) != 0) return false;
  if (held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
    errno = EAGAIN;
    return false;
  }
  return ::ftruncate(counter.get(), st.st_size + 1) == 0;
}

namespace {

// A lock file another account could open, or hold open from before: one not this account's own,
// with any permission beyond the owner's, or another name. An access list that grants anything
// shows as well: its mask stands in the mode's group bits.
bool OpenToOthers(const struct stat& st) {
  return (st.st_mode & 07077) != 0 || st.st_uid != ::geteuid() || st.st_nlink != 1;
}

// True when a process of another account (or one this account cannot see) holds or shares a
// lock of the file `st` (the kernel's list of locks).
bool LockedByAnotherAccount(const struct stat& st) {
  std::FILE* locks = std::fopen("/proc/locks", "re");
  if (locks == nullptr) return false;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long long>(st.st_ino));
  bool other = false;
  char line[256];
  while (!other && std::fgets(line, sizeof line, locks) != nullptr) {
    if (std::strstr(line, "->") != nullptr) continue;  // a waiter, holding nothing
    char type[16], advisory[16], mode[16], file[64];
    long pid = 0;
    if (std::sscanf(line, "%*d: %15s %15s %15s %ld %63s", type, advisory, mode, &pid, file) != 5) continue;
    if (std::strcmp(file, wanted) != 0) continue;
    struct stat proc {};
    const std::string path = "/proc/" + std::to_string(pid);
    other = pid <= 0 || ::stat(path.c_str(), &proc) != 0 || proc.st_uid != ::geteuid();
  }
  std::fclose(locks);
  return other;
}

// Puts a fresh lock file (this account's alone, its change counter one past the old one's) in the
// place of the file `old`, only while the name still holds that file. The fresh file is locked
// before it takes the name, so that a run that opens it in between waits, and then finds the name
// holding what it holds by then.
bool ReplaceLockFile(int homeFd, const struct stat& old) {
  const std::string temporary = TemporaryName();
  Fd fresh(::openat(homeFd, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fresh.get() < 0) return false;
  bool ok = ::flock(fresh.get(), LOCK_EX | LOCK_NB) == 0 && ::fchmod(fresh.get(), 0600) == 0 &&
            ::ftruncate(fresh.get(), old.st_size + 1) == 0 &&
            ::renameat2(homeFd, temporary.c_str(), homeFd, kLockName, RENAME_EXCHANGE) == 0;
  if (ok) {
    // What went out of the name: the file meant, or one a run put there meanwhile, which goes back.
    struct stat out {};
    if (::fstatat(homeFd, temporary.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
        (out.st_dev != old.st_dev || out.st_ino != old.st_ino))
      ::renameat2(homeFd, temporary.c_str(), homeFd, kLockName, RENAME_EXCHANGE);
  }
  const int saved = errno;
  ::unlinkat(homeFd, temporary.c_str(), 0);
  errno = saved;
  return ok;
}

// True when the name of the lock in the folder open as `homeFd` holds the file `st`.
bool NameHolds(int homeFd, const struct stat& st) {
  struct stat named {};
  return ::fstatat(homeFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
         named.st_ino == st.st_ino;
}

}  // namespace

bool LockHeld(HeldHome& h, int how) {
  // Each round either holds the lock, or found the name given to a fresh file; a few are enough
  // unless runs keep replacing it, which only a broken setup does.
  for (int round = 0; round < 16; ++round) {
    if (h.lock.get() < 0) {
      h.lock.Reset(OpenLockFile(h.folder.get()));
      if (h.lock.get() < 0) {
        const int error = errno;
        return Refuse(StateRefusalKind::kLockCannotOpen, {h.home, kLockName}, error);
      }
    }
    if (h.lockIno == 0) {
      struct stat held {};
      if (::fstat(h.lock.get(), &held) != 0) return false;
      h.lockDev = held.st_dev;
      h.lockIno = held.st_ino;
    }
    // The usual case costs one look at the name: the lock had at once, and the name holds the file
    // locked (its status is that file's), which no other account can open.
    if (::flock(h.lock.get(), how | LOCK_NB) == 0) {
      struct stat named {};
      if (::fstatat(h.folder.get(), kLockName, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == h.lockDev &&
          named.st_ino == h.lockIno && !OpenToOthers(named))
        return true;
      ::flock(h.lock.get(), LOCK_UN);
    }
    struct stat st {};
    if (::fstat(h.lock.get(), &st) != 0) return false;
    h.lockIno = 0;  // looked at anew in the next round, whatever this one does
    const bool open = OpenToOthers(st);
    if (open && LockedByAnotherAccount(st)) {
      // Not waited for: it may be held for as long as that account likes.
      if (!ReplaceLockFile(h.folder.get(), st)) return false;
      h.lock.Reset();
      continue;
    }
    if (!LockFolder(h.lock.get(), open ? LOCK_EX : how, h.home)) return false;
    if (open) {
      // Replaced under its own lock: no run of this account holds it, and none will.
      const bool replaced = ReplaceLockFile(h.folder.get(), st);
      h.lock.Reset();
      if (!replaced) return false;
      continue;
    }
    if (NameHolds(h.folder.get(), st)) return true;
    ::flock(h.lock.get(), LOCK_UN);
    h.lock.Reset();
  }
  return Refuse(StateRefusalKind::kLockKeptReplaced, h.home, -1, {h.home, kLockName}, EWOULDBLOCK);
}

std::vector<std::pair<std::string, int>> HomeLocks::Folders() const {
  std::vector<std::pair<std::string, int>> folders;
  for (const HeldHome& h : held)
    if (!h.alias) folders.emplace_back(h.home, h.folder.get());
  return folders;
}

int HomeLocks::FolderOf(const std::string& home) const {
  for (const HeldHome& h : held)
    if (h.home == home) return h.folder.get();
  return -1;
}

std::vector<std::pair<std::string, int>> HomeLocks::LockedFolders() const {
  std::vector<std::pair<std::string, int>> folders;
  for (const HeldHome& h : held)
    if (!h.alias && h.lock.get() >= 0) folders.emplace_back(h.home, h.folder.get());
  return folders;
}

void HomeLocks::Unlock() {
  const int saved = errno;
  for (const HeldHome& h : held)
    if (h.lock.get() >= 0) ::flock(h.lock.get(), LOCK_UN);
  errno = saved;
}

void HomeLocks::Release() {
  const int saved = errno;
  held.clear();
  errno = saved;
}

bool LockHomes(int how, const std::string& needed, HomeLocks* locked, bool walk) {
  struct Open {
    std::string home;
    Fd fd;
    struct stat st;
  };
  std::vector<Open> open;
  for (const std::string& home : Homes()) {
    if (home == needed && !MakeFolders(home)) return false;
    Fd fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
      // A folder this account cannot open holds nothing it reads or changes either.
      if (errno == ENOENT || (errno == EACCES && home != needed)) continue;
      const int error = errno;
      return Refuse(StateRefusalKind::kFolderCannotOpen, {home}, error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    open.push_back(Open{home, std::move(fd), st});
  }
  // One order whatever the folders' roles: by their identity.
  std::stable_sort(open.begin(), open.end(), [](const Open& a, const Open& b) {
    return std::make_pair(a.st.st_dev, a.st.st_ino) < std::make_pair(b.st.st_dev, b.st.st_ino);
  });
  for (size_t i = 0; i < open.size(); ++i) {
    Open& o = open[i];
    HeldHome h;
    h.home = o.home;
    h.alias = i > 0 && open[i - 1].st.st_dev == o.st.st_dev && open[i - 1].st.st_ino == o.st.st_ino;
    h.folder = std::move(o.fd);
    const int folder = h.folder.get();
    const bool alias = h.alias;
    locked->held.push_back(std::move(h));
    if (alias) continue;
    // Neither trust nor keys come from a folder another account could have changed, and no change
    // is made in one; its lock file is not made there either.
    if (!SafeFolder(o.home, o.st, folder)) return false;
    HeldHome& held = locked->held.back();
    held.lock.Reset(OpenLockFile(folder));
    if (held.lock.get() >= 0) {
      if (!LockHeld(held, how)) return false;
    } else {
      // Another account's folder (root's, which every account reads), or one on a read-only file
      // system: read without a lock, compared before and after.
      // A change holds it likewise when it does not change it (a user's change beside root's folder).
      if ((how == LOCK_SH || o.home != needed) && (errno == EACCES || errno == EROFS)) {
        held.stamp = CommitStampOf(folder);
      } else {
        const int error = errno;
        return Refuse(StateRefusalKind::kLockCannotOpen, {o.home, kLockName}, error);
      }
    }
    if (walk && !SafeStateFolderOnce(o.home, folder)) return false;
  }
  return true;
}

}  // namespace platform::state

namespace platform {

bool StateLockWaitSetting(uint32_t* ms, SettingRefusal* refusal) {
  const char* text = std::getenv("SIGMORA_STATE_LOCK_WAIT_MS");
  if (ReadNumberSetting(text, 0, kFileLockTimeoutMs, ms)) return true;
  *refusal = RefuseSetting("SIGMORA_STATE_LOCK_WAIT_MS", text, "целое число миллисекунд от 0 до 120000",
                           "a whole number of milliseconds from 0 to 120000");
  return false;
}

}  // namespace platform
