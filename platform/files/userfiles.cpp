#include "platform/files/userfiles.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "platform/base/nativetext.h"

namespace platform {

UserPath::UserPath(std::string_view name) : name_(name), native_(FileSystemName(name)) {}

std::FILE* OpenUserFile(const UserPath& path) { return std::fopen(path.native_.c_str(), "rb"); }

bool StatUserFile(const UserPath& path, struct stat* st) { return stat(path.native_.c_str(), st) == 0; }

bool IsUserFolder(const UserPath& path) {
  struct stat st {};
  return StatUserFile(path, &st) && S_ISDIR(st.st_mode);
}

bool MakeUserFolder(const UserPath& path, unsigned mode) { return MakeFolder(path.native_, mode); }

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
