#include "platform/state/folders.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "platform/files/atomicfile.h"
#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/refusal.h"

namespace platform::state {

namespace {

// `path` made absolute against the current folder, in one spelling: no empty or "." part, no
// trailing slash (".." is kept: a link before it decides where it leads). Every read of the state
// spells its paths so (HomeOf, Absolute): the parts are copied straight into the result, with no
// string made for each.
std::string Lexical(const std::string& path) {
  std::string cwd;
  if (path.empty() || path[0] != '/') {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
    if (ec) cwd.clear();
  }
  std::string out;
  out.reserve(cwd.size() + path.size() + 1);
  const auto add = [&](std::string_view whole) {
    size_t start = 0;
    while (start <= whole.size()) {
      size_t slash = whole.find('/', start);
      if (slash == std::string_view::npos) slash = whole.size();
      const std::string_view part = whole.substr(start, slash - start);
      if (!part.empty() && part != ".") {
        out += '/';
        out += part;
      }
      start = slash + 1;
    }
  };
  add(cwd);
  add(path);
  return out.empty() ? std::string("/") : out;
}

bool Inside(const std::string& path, const std::string& folder) {
  if (folder == "/") return path.size() > 1 && path[0] == '/';
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The names the two state folders go by, and whether they are one folder (by device and inode,
// whatever links or slashes their names hold): then it is one state folder, known by the machine's
// name. Known once per pair of names.
struct HomeNames {
  std::string machine, user;
  bool one = false;
};

HomeNames Names() {
  const std::string machine = MachineHome(), user = UserHome();
  static std::mutex mutex;
  // The two names spelled once per pair of settings: an absolute name's spelling depends on nothing
  // else (a relative one, which the settings refuse, on the current folder: spelled each time).
  static std::map<std::pair<std::string, std::string>, std::pair<std::string, std::string>> spelled;
  static std::map<std::pair<std::string, std::string>, bool> known;
  const bool absolute = !machine.empty() && machine[0] == '/' && !user.empty() && user[0] == '/';
  HomeNames n;
  {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = absolute ? spelled.find({machine, user}) : spelled.end();
    if (found != spelled.end()) std::tie(n.machine, n.user) = found->second;
  }
  if (n.machine.empty()) {
    n.machine = Lexical(machine);
    n.user = Lexical(user);
    std::lock_guard<std::mutex> guard(mutex);
    if (absolute) spelled.emplace(std::make_pair(machine, user), std::make_pair(n.machine, n.user));
  }
  n.one = n.user == n.machine;
  if (n.one) return n;
  const auto key = std::make_pair(n.machine, n.user);
  {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = known.find(key);
    if (found != known.end()) {
      n.one = found->second;
      return n;
    }
  }
  // Two folders while one is missing: a folder made later is a folder of its own.
  struct stat m {}, u {};
  n.one = ::stat(n.machine.c_str(), &m) == 0 && ::stat(n.user.c_str(), &u) == 0 && m.st_dev == u.st_dev &&
          m.st_ino == u.st_ino;
  std::lock_guard<std::mutex> guard(mutex);
  known[key] = n.one;
  return n;
}

}  // namespace

std::string Absolute(const std::string& path) {
  std::string full = Lexical(path);
  const HomeNames n = Names();
  if (n.one && n.user != n.machine && (full == n.user || Inside(full, n.user)))
    full = n.machine + full.substr(n.user.size());
  return full;
}

std::vector<std::string> Homes() {
  const HomeNames n = Names();
  std::vector<std::string> homes{n.machine};
  if (!n.one) homes.push_back(n.user);
  return homes;
}

std::string HomeOf(const std::string& path) {
  // The innermost of Homes() that holds the path, without the list made for each path asked about.
  const HomeNames n = Names();
  std::string found;
  if (Inside(path, n.machine)) found = n.machine;
  if (!n.one && Inside(path, n.user) && n.user.size() > found.size()) found = n.user;
  return found;
}

std::string JournalFolderOf(const std::string& home) { return home + "/" + kJournal; }

namespace {

// A look at the system that could not be made: the call that failed and its error.
struct Unlooked {
  const char* call = nullptr;
  int error = 0;
  bool Set(const char* failed, int e) {
    call = failed;
    error = e;
    return false;
  }
};

// Whether a lookup in the account or group database that gave nothing failed to look (a file it
// could not open, no memory, an I/O error) rather than finding no entry (errno 0, ENOENT, ESRCH,
// EBADF or EPERM, as getpwnam(3) lists them).
bool LookupFailed(int error) {
  return error != 0 && error != ENOENT && error != ESRCH && error != EBADF && error != EPERM;
}

// True when `gid` is the owner's private group: named as the account, its primary group, with no
// other member listed and no other account having it as primary group (as Debian gives each
// account one). A group that merely lists no member is not enough: a process can be in a group
// that /etc/group does not list (pam_group, a member removed while logged in). False with
// *failed set when the databases could not be read whole.
bool PrivateGroup(gid_t gid, uid_t owner, Unlooked* failed) {
  errno = 0;
  const passwd* pw = ::getpwuid(owner);
  if (pw == nullptr) return LookupFailed(errno) ? failed->Set("getpwuid", errno) : false;
  if (pw->pw_gid != gid) return false;
  const std::string ownerName = pw->pw_name;
  errno = 0;
  const group* g = ::getgrgid(gid);
  if (g == nullptr) return LookupFailed(errno) ? failed->Set("getgrgid", errno) : false;
  if (ownerName != g->gr_name) return false;
  for (char** member = g->gr_mem; *member; ++member)
    if (ownerName != *member) return false;
  bool alone = true;
  ::setpwent();
  for (;;) {
    errno = 0;
    const passwd* other = ::getpwent();
    if (other == nullptr) {
      // The end of the list, or a list not read to its end: an account not seen may share the group.
      if (errno != 0 && errno != ENOENT) alone = failed->Set("getpwent", errno);
      break;
    }
    if (other->pw_gid == gid && other->pw_uid != owner) {
      alone = false;
      break;
    }
  }
  const int error = errno;
  ::endpwent();
  errno = error;
  return alone;
}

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
  // Most folders have no default list: the descriptor tells so at once (null, errno ENODATA, as for
  // a list that is empty), without the library's look through /proc and its stat of the folder.
  if (::fgetxattr(fd, "system.posix_acl_default", nullptr, 0) < 0 &&
      (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP))
    return nullptr;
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
// mask lets write through; the default list is what new entries inherit, mask or not. A file
// system that keeps no list has none; a list that cannot be read (no memory, an I/O error) gives
// empty with *failed set: not knowing is no pass.
std::string AclGrant(int fd, const std::string& path, bool isDefault, const struct stat& st, Unlooked* failed) {
  const AclList list = ReadAcl(fd, path, isDefault);
  if (list == nullptr) {
    if (errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
      failed->Set(isDefault ? "acl_get_file" : "acl_get_fd", errno);
    return "";
  }
  const auto unreadable = [&](const char* call) {
    failed->Set(call, errno != 0 ? errno : EINVAL);
    return std::string();
  };
  acl_entry_t entry = nullptr;
  bool maskWrites = true;
  int got = 0;
  for (int which = ACL_FIRST_ENTRY; (got = ::acl_get_entry(list.get(), which, &entry)) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    if (::acl_get_tag_type(entry, &tag) != 0) return unreadable("acl_get_tag_type");
    if (tag != ACL_MASK) continue;
    const int writes = Writes(entry);
    if (writes < 0) return unreadable("acl_get_perm");
    maskWrites = writes == 1;
  }
  if (got < 0) return unreadable("acl_get_entry");
  const std::string prefix = isDefault ? "default:" : "";
  const bool masked = !isDefault && !maskWrites;
  for (int which = ACL_FIRST_ENTRY; (got = ::acl_get_entry(list.get(), which, &entry)) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    const int writes = ::acl_get_tag_type(entry, &tag) == 0 ? Writes(entry) : -1;
    if (writes < 0) return unreadable("acl_get_perm");
    if (writes == 0) continue;
    id_t id = 0;
    switch (tag) {
      case ACL_USER_OBJ:
      case ACL_MASK:
        break;
      case ACL_USER:
        if (!Qualifier(entry, &id)) return unreadable("acl_get_qualifier");
        if (id != st.st_uid && !masked) return prefix + "user:" + UserName(id) + ":w";
        break;
      case ACL_GROUP_OBJ:
        if (isDefault && !PrivateGroup(st.st_gid, st.st_uid, failed))
          return failed->call != nullptr ? std::string() : prefix + "group::w";
        break;  // the access list's own group entry is the mode's group bits (checked with them)
      case ACL_GROUP:
        if (!Qualifier(entry, &id)) return unreadable("acl_get_qualifier");
        if (!masked && !PrivateGroup(id, st.st_uid, failed))
          return failed->call != nullptr ? std::string() : prefix + "group:" + GroupName(id) + ":w";
        break;
      case ACL_OTHER:
        if (isDefault) return prefix + "other::w";
        break;
      default:
        return prefix + "unknown entry";
    }
  }
  return got < 0 ? unreadable("acl_get_entry") : std::string();
}

// The line of a state folder whose check could not be made: the call that failed, and its reason.
bool CannotCheck(const std::string& path, const char* call, int error) {
  return Refuse<StateRefusalKind::kFolderCannotCheck>({path, -1}, error, path, call);
}

}  // namespace

bool SafeFolder(const std::string& path, const struct stat& st, int fd) {
  const uid_t me = ::geteuid();
  const bool owner = st.st_uid == me || st.st_uid == 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  // A group not known to be the owner's own (its databases could not be read) counts as another's.
  Unlooked failed;
  const bool groupWrites = (st.st_mode & S_IWGRP) != 0;
  const bool group = groupWrites && !PrivateGroup(st.st_gid, st.st_uid, &failed);
  std::string acl;
  if (fd >= 0 && failed.call == nullptr) {
    // With an access list, the mode's group bits are its mask: without group write, no entry of it
    // grants write, and it need not be read.
    if (groupWrites) acl = AclGrant(fd, path, false, st, &failed);
    if (acl.empty() && failed.call == nullptr && S_ISDIR(st.st_mode)) acl = AclGrant(fd, path, true, st, &failed);
  }
  if (owner && !others && acl.empty()) {
    // Safe as far as it was seen: what could not be looked at refuses with its own reason.
    if (failed.call != nullptr) return CannotCheck(path, failed.call, failed.error);
    if (!group) return true;
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::vector<std::string> mends;
  if (!owner) mends.push_back("chown " + UserName(me) + " " + path);
  if (others || group) mends.push_back(std::string("chmod ") + (group ? "g" : "") + (others ? "o" : "") + "-w " + path);
  if (!acl.empty()) mends.push_back("setfacl -b " + path);
  mends.resize(3);
  return Refuse<StateRefusalKind::kUnsafeFolder>({path, static_cast<long>(st.st_uid)}, EPERM, path, AccountName(st.st_uid), mode, group && !others ? GroupName(st.st_gid) : "", acl, mends[0], mends[1], mends[2]);
}

bool SafeFolderAt(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CannotCheck(path, "fstat", errno);
  return SafeFolder(path, st, fd);
}

bool RefuseLinkedFolder(const std::string& path) {
  return Refuse<StateRefusalKind::kLinkedFolder>({path, -1}, EPERM, path);
}

DIR* ListFolder(int folder) {
  // A copy refused (no descriptor free) keeps its own reason in errno rather than the bad handle
  // fdopendir would make of it.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    const int error = errno;
    ::close(copy);
    errno = error;
  }
  return d;
}

namespace {

// Whether the folder `name` in the folder open as `parent`, which this account may not list, can
// still be entered (search without read): then a name in it can be opened though its listing
// cannot be checked. False with *failed set when that cannot be told.
bool EnteredUnlisted(int parent, const char* name, Unlooked* failed) {
  if (::faccessat(parent, name, X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != EACCES) failed->Set("faccessat", errno);
  return false;
}

}  // namespace

bool SafeFoldersBelow(const std::string& path, int home, int depth, bool links) {
  DIR* d = ListFolder(home);
  if (d == nullptr) return CannotCheck(path, "opendir", errno);
  ::rewinddir(d);
  bool ok = true;
  // One level below the state folder its own folders stand; below those, every entry is a store or
  // a container.
  const bool top = depth >= 2;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // The end of the listing, or a listing cut short: what was not seen was not checked.
      if (errno != 0) ok = CannotCheck(path, "readdir", errno);
      break;
    }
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
      const int error = errno;
      if (links && stateFolder && error == ELOOP) {
        ok = RefuseLinkedFolder(name);
        break;
      }
      // Gone since it was listed, or not a folder: nothing is read through it.
      if (error == ENOENT || error == ENOTDIR) continue;
      // A folder this account can neither list nor enter (another account's keys) gives it
      // nothing to read. Every other failure (no descriptor free, no memory, an I/O error) leaves
      // a folder unchecked: the walk refuses, with the system's reason.
      Unlooked failed;
      if (error == EACCES && !EnteredUnlisted(home, e->d_name, &failed) && failed.call == nullptr) continue;
      ok = failed.call != nullptr ? CannotCheck(name, failed.call, failed.error) : CannotCheck(name, "openat", error);
      break;
    }
    ok = SafeFolderAt(name, sub) && (depth <= 1 || SafeFoldersBelow(name, sub, depth - 1, links));
    ::close(sub);
    if (!ok) break;
  }
  const int error = errno;
  ::closedir(d);
  errno = error;
  return ok;
}

bool SafeStateFolderOnce(const std::string& path, int home) {
  static std::mutex mutex;
  // Known by name, device and inode: a folder removed and another made at its inode under another
  // name (a new temporary home, say) is checked again.
  static std::set<std::tuple<std::string, unsigned long long, unsigned long long>> checked;
  struct stat st {};
  if (::fstat(home, &st) != 0) return CannotCheck(path, "fstat", errno);
  const std::tuple<std::string, unsigned long long, unsigned long long> id{path, st.st_dev, st.st_ino};
  {
    std::lock_guard<std::mutex> guard(mutex);
    if (checked.count(id)) return true;
  }
  // Kept for the run only when the walk saw every folder below and found each safe.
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

bool RefuseSpecial(const std::string& path, const struct stat& st) {
  const bool link = S_ISLNK(st.st_mode), pipe = S_ISFIFO(st.st_mode), socket = S_ISSOCK(st.st_mode);
  if (link) return Refuse<StateRefusalKind::kStateFileIsLink>(EPERM, path);
  if (pipe) return Refuse<StateRefusalKind::kStateFileIsPipe>(EPERM, path);
  if (socket) return Refuse<StateRefusalKind::kStateFileIsSocket>(EPERM, path);
  return Refuse<StateRefusalKind::kStateFileIsDevice>(EPERM, path);
}

}  // namespace platform::state
