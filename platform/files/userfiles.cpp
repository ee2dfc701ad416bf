#include "platform/files/userfiles.h"

#include <limits.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/base/nativetext.h"
#include "platform/files/foldercache.h"

namespace platform {

UserPath::UserPath(std::string_view name) : name_(name), native_(FileSystemName(name)) {}

std::FILE* OpenUserFile(const UserPath& path) { return std::fopen(path.native_.c_str(), "rb"); }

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
  const std::string file = RealPathOf(FolderOf(target)) + "/" + NameOf(target);
  std::string within = RealPathOf(folder);
  if (within.empty()) return false;
  if (within.back() != '/') within += '/';
  return file.compare(0, within.size(), within) == 0;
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
