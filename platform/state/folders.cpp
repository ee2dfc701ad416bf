#include "platform/state/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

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

// True when the group `gid` holds no account but `owner`: none is its member, and it is no other
// account's primary group (a user private group, as Debian gives each account).
static bool PrivateGroup(gid_t gid, uid_t owner) {
  const passwd* pw = ::getpwuid(owner);
  const std::string ownerName = pw ? pw->pw_name : "";
  if (const group* g = ::getgrgid(gid))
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

bool SafeFolder(const std::string& path, const struct stat& st) {
  const uid_t me = ::geteuid();
  const bool owner = st.st_uid == me || st.st_uid == 0;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  const bool group = (st.st_mode & S_IWGRP) != 0 && !PrivateGroup(st.st_gid, st.st_uid);
  if (owner && !others && !group) return true;
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  std::string chown, chmod;
  if (!owner) {
    const passwd* pw = ::getpwuid(me);
    chown = "chown " + (pw ? std::string(pw->pw_name) : std::to_string(me)) + " " + path;
  }
  if (others || group) chmod = std::string("chmod ") + (group ? "g" : "") + (others ? "o" : "") + "-w " + path;
  const auto mend = [&](const char* then) { return chown + (chown.empty() || chmod.empty() ? "" : then) + chmod; };
  const std::string owned = path + " (owner " + AccountName(st.st_uid) + ", mode " + mode + ")";
  const std::string ownedRu = path + " (владелец " + AccountName(st.st_uid) + ", режим " + mode + ")";
  return Refuse("папка состояния " + ownedRu +
                    " может быть изменена другой учётной записью; в ней ничего не читается и не меняется. Исправьте "
                    "так: " +
                    mend(", затем "),
                "the state folder " + owned +
                    " may be changed by another account; nothing is read or changed there. Mend it with: " +
                    mend(", then "),
                EPERM);
}

bool SafeFolderAt(const std::string& path, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return SafeFolder(path, st);
}

bool SafeFoldersBelow(const std::string& path, int home, int depth) {
  DIR* d = ::fdopendir(::fcntl(home, F_DUPFD_CLOEXEC, 3));
  if (d == nullptr) return false;
  ::rewinddir(d);
  bool ok = true;
  while (const dirent* e = ::readdir(d)) {
    // The journal has checks of its own (ReadJournal), with the line that names its owner.
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || std::strcmp(e->d_name, kJournal) == 0)
      continue;
    if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
    const int sub = ::openat(home, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;  // not a folder, or one this account cannot open
    const std::string name = path + "/" + e->d_name;
    ok = SafeFolderAt(name, sub) && (depth <= 1 || SafeFoldersBelow(name, sub, depth - 1));
    ::close(sub);
    if (!ok) break;
  }
  ::closedir(d);
  return ok;
}

int OpenParent(int home, const std::string& rel, Fd* parent, std::string* name) {
  Fd at(::fcntl(home, F_DUPFD_CLOEXEC, 3));
  if (at.get() < 0) return -1;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ENOENT ? 0 : -1;
    at = std::move(next);
  }
  *name = rel.substr(start);
  *parent = std::move(at);
  return 1;
}

int OpenStateParent(const std::string& home, int homeFd, const std::string& rel, Fd* parent, std::string* name) {
  Fd at(::fcntl(homeFd, F_DUPFD_CLOEXEC, 3));
  if (at.get() < 0) return -1;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start), path = home + "/" + rel.substr(0, slash);
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT) return 0;
      if (errno == ELOOP || errno == ENOTDIR)
        Refuse("папка состояния " + path + " — ссылка или не папка; изменение не проходит через неё, и там "
                   "ничего не изменено: поставьте на её место саму папку",
               "the state folder " + path + " is a link or not a folder; a change does not pass through it, and "
                   "nothing was changed there: put the folder itself in its place",
               EPERM);
      return -1;
    }
    if (!SafeFolderAt(path, next.get())) return -1;
    at = std::move(next);
  }
  *name = rel.substr(start);
  *parent = std::move(at);
  return 1;
}

bool OpenFolderNoFollow(const std::string& path, Fd* folder) {
  Fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return false;
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return false;
    at = std::move(next);
  }
  *folder = std::move(at);
  return true;
}

bool IsFile(const struct stat& st, unsigned long long dev, unsigned long long ino) {
  return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

bool RefuseSpecial(const std::string& path, const struct stat& st) {
  const bool link = S_ISLNK(st.st_mode), pipe = S_ISFIFO(st.st_mode), socket = S_ISSOCK(st.st_mode);
  const char* what = link ? "a link" : pipe ? "a pipe" : socket ? "a socket" : "a device";
  const char* whatRu = link ? "ссылка" : pipe ? "канал" : socket ? "сокет" : "устройство";
  return Refuse("файл состояния " + path + " — " + whatRu +
                    ", а не отдельный файл; изменение не пишет через него, и ничего не изменено: "
                    "поставьте на его место сам файл",
                "the state file " + path + " is " + what +
                    ", not a file of its own; a change does not write through it, and nothing was changed: "
                    "put the file itself in its place",
                EPERM);
}

bool LockFolder(int fd, int how, const std::string& home) {
  if (LockDescriptor(fd, how, kFileLockTimeoutMs)) return true;
  if (errno != EWOULDBLOCK) return false;
  const std::string seconds = std::to_string(kFileLockTimeoutMs / 1000);
  return Refuse("другой запуск держал папку состояния " + home + " заблокированной " + seconds + " с; ничего не сделано",
                "another run kept the state folder " + home + " locked for " + seconds + " s; nothing was done",
                EWOULDBLOCK);
}

bool LockHomes(int how, const std::string& needed, std::vector<std::pair<std::string, int>>* locked) {
  for (const std::string& home : Homes()) {
    if (home == needed && !MakeFolders(home)) return false;
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // A folder this account cannot open holds nothing it reads or changes either.
      if (errno == ENOENT || (errno == EACCES && home != needed)) continue;
      return Refuse("папку состояния " + home + " нельзя открыть: " + std::strerror(errno),
                    "the state folder " + home + " cannot be opened: " + std::strerror(errno), errno);
    }
    locked->emplace_back(home, fd);
    if (!LockFolder(fd, how, home)) return false;
    // Neither trust nor keys come from a folder another account could have changed, and no change
    // is made in one.
    if (!SafeFolderAt(home, fd) || !SafeFoldersBelow(home, fd)) return false;
  }
  return true;
}

void Unlock(std::vector<std::pair<std::string, int>>* locked) {
  const int saved = errno;
  for (auto& held : *locked) ::close(held.second);
  locked->clear();
  errno = saved;
}

}  // namespace platform::state
