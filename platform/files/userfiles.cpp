#include "platform/files/userfiles.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/base/nativetext.h"
#include "platform/files/foldercache.h"

namespace platform {

UserPath::UserPath(std::string_view name) : name_(name), native_(FileSystemName(name)) {}

std::FILE* OpenUserFile(const UserPath& path) { return std::fopen(path.native_.c_str(), "rb"); }

std::FILE* OpenWorkedOutFile(const UserPath& path, Planted* refused) {
  if (refused) *refused = Planted::kNone;
  // The name is walked link by link as the writer walks it: a link another account planted in a
  // shared folder stops the walk, and the file it ends at must not be another account's there.
  // Someone who can only create names in /tmp then cannot have the run judge a file of theirs,
  // nor one of the user's they chose, as the hash or the signature the user meant.
  std::string resolved = path.native_;
  int descriptor = -1;
  bool plantedLink = false;
  struct stat st {};
  if (!ResolveLinks(resolved, descriptor, &plantedLink, &st)) {
    if (plantedLink && refused) *refused = Planted::kLink;
    return nullptr;
  }
  // The walk's own look at the file it ended at (one look per name: a batch of small files pays
  // for each), or the descriptor name's.
  if (descriptor < 0 && st.st_mode == 0) return nullptr;  // errno: the walk's
  if (descriptor < 0 && OtherAccountsFile(resolved, st)) {
    if (refused) *refused = Planted::kFile;
    errno = EACCES;
    return nullptr;
  }
  // Looked at before it is opened (an open of a device may act on it), then checked again on the
  // open file, which the name may have been swapped for in between; O_NONBLOCK so that a FIFO
  // put there meanwhile is not waited for. The file the walk ended at is opened, never a link put
  // there since (O_NOFOLLOW), and its owner looked at again on the open file.
  const std::string& opened = descriptor < 0 ? resolved : path.native_;
  if (descriptor >= 0 && stat(opened.c_str(), &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return nullptr;
  }
  int fd = -1;
  do fd = ::open(opened.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (descriptor < 0 ? O_NOFOLLOW : 0));
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return nullptr;
  }
  if (descriptor < 0 && OtherAccountsFile(resolved, st)) {
    ::close(fd);
    if (refused) *refused = Planted::kFile;
    errno = EACCES;
    return nullptr;
  }
  // O_NONBLOCK stays: a regular file's reads do not heed it.
  std::FILE* file = fdopen(fd, "rb");
  if (file == nullptr) {
    const int e = errno;
    ::close(fd);
    errno = e;
  }
  return file;
}

bool StatUserFile(const UserPath& path, struct stat* st) { return stat(path.native_.c_str(), st) == 0; }

bool IsUserFolder(const UserPath& path) {
  struct stat st {};
  return StatUserFile(path, &st) && S_ISDIR(st.st_mode);
}

bool MakeUserFolder(const UserPath& path, unsigned mode) { return MakeFolder(path.native_, mode); }

namespace {

// The real path of `path`, or of its nearest folder that exists with the rest appended; empty when
// none can be had.
std::string RealPathOf(const std::string& path) {
  std::string head = path.empty() ? std::string(".") : path;
  std::string rest;
  for (int depth = 0; depth < 256; ++depth) {
    char real[PATH_MAX];
    if (realpath(head.c_str(), real) != nullptr) return std::string(real) + rest;
    const size_t slash = head.find_last_of('/');
    if (slash == std::string::npos) {
      rest.insert(0, "/" + head);
      head.assign(1, '.');
    } else {
      rest.insert(0, head, slash);
      head.resize(slash == 0 ? 1 : slash);
    }
  }
  return std::string();
}

}  // namespace

bool UserFileWithin(const UserPath& path, const std::string& folder) {
  std::string target = path.native_;
  int descriptor = -1;
  ResolveLinks(target, descriptor);
  if (descriptor >= 0) return false;
  // The folder is known by its device and inode, not its name: a bind mount of it, a link to it or
  // a path through ".." reaches the same folder under another name. The file's folder and each
  // folder above it, by real path, is compared with it.
  struct stat within {};
  if (folder.empty()) return false;
  if (stat(folder.c_str(), &within) != 0 || !S_ISDIR(within.st_mode)) {
    // A folder not made yet has no identity: judged by the real paths.
    const std::string file = RealPathOf(FolderOf(target)) + "/" + NameOf(target);
    std::string named = RealPathOf(folder);
    if (named.empty()) return false;
    if (named.back() != '/') named += '/';
    return file.compare(0, named.size(), named) == 0;
  }
  std::string at = RealPathOf(FolderOf(target));
  // The file itself, when it is a folder (an output folder made there).
  struct stat st {};
  if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == within.st_dev && st.st_ino == within.st_ino)
    return true;
  while (!at.empty()) {
    // A part of the path that does not exist yet is passed over.
    if (stat(at.c_str(), &st) == 0 && st.st_dev == within.st_dev && st.st_ino == within.st_ino) return true;
    if (at == "/") break;
    const size_t slash = at.find_last_of('/');
    at.resize(slash == std::string::npos ? 0 : slash == 0 ? 1 : slash);
  }
  return false;
}

FileIdentity IdentityOfUserFile(const UserPath& path) {
  FileIdentity id;
  std::string target = path.native_;
  int descriptor = -1;
  struct stat st {};
  if (!ResolveLinks(target, descriptor)) {
    // Unresolvable (a planted link, a loop): known by its name alone; the writer refuses it.
    id.name = path.native_;
    return id;
  }
  if (descriptor >= 0 ? fstat(descriptor, &st) == 0 : stat(target.c_str(), &st) == 0) {
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
  }
  // A new file: its folder (the nearest one that exists) and the rest of its path.
  const std::string real = RealPathOf(target);
  std::string folder = real, rest;
  while (!folder.empty()) {
    const size_t slash = folder.find_last_of('/');
    if (slash == std::string::npos) break;
    rest.insert(0, folder.substr(slash));
    folder.resize(slash == 0 ? 1 : slash);
    if (stat(folder.c_str(), &st) == 0) {
      id.device = st.st_dev;
      id.inode = st.st_ino;
      // The part that does not exist yet is judged by its name, normalised ("new/../new/x" is "new/x").
      id.name = std::filesystem::path(rest).lexically_normal().string();
      return id;
    }
    if (folder == "/") break;
  }
  id.name = real.empty() ? path.native_ : real;
  return id;
}

std::string AbsoluteUserPath(const UserPath& path, std::string* error) {
  std::error_code ec;
  std::string absolute = std::filesystem::absolute(path.native_, ec).lexically_normal().string();
  if (ec) {
    if (error) *error = ec.message();
    return std::string();
  }
  return absolute;
}

}  // namespace platform
