#include "platform/files/keptattributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

namespace platform {
namespace {

constexpr char kAccessAcl[] = "system.posix_acl_access";

// Reads a list or a value through `call` (size 0 asks for the size), growing the buffer while
// the value grows under it. False with errno set; ENODATA for a value gone.
bool ReadWhole(const std::function<ssize_t(char*, size_t)>& call, std::vector<char>& out) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    out.resize(static_cast<size_t>(size));
    const ssize_t n = size == 0 ? 0 : call(out.data(), out.size());
    if (n >= 0) {
      out.resize(static_cast<size_t>(n));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  errno = ERANGE;
  return false;
}

bool MeasureOfContent(const char* name) {
  return std::strcmp(name, "security.ima") == 0 || std::strcmp(name, "security.evm") == 0;
}

bool Keep(const std::function<ssize_t(char*, size_t)>& list,
          const std::function<ssize_t(const char*, char*, size_t)>& get, int to, std::string* failed) {
  std::vector<char> names;
  if (!ReadWhole(list, names)) {
    // No extended attributes on that file system, or no file any more (what then takes the name
    // is the caller's to decide): none to keep.
    return errno == ENOTSUP || errno == ENOENT;
  }
  bool acl = false;
  std::vector<char> value, held;
  for (size_t at = 0; at < names.size();) {
    const char* name = names.data() + at;
    at += std::strlen(name) + 1;
    if (MeasureOfContent(name)) continue;
    acl = acl || std::strcmp(name, kAccessAcl) == 0;
    if (!ReadWhole([&](char* buf, size_t size) { return get(name, buf, size); }, value)) {
      if (errno == ENODATA) continue;  // removed meanwhile
      *failed = name;
      return false;
    }
    if (::fsetxattr(to, name, value.data(), value.size(), 0) == 0) continue;
    const int error = errno;
    if (ReadWhole([&](char* buf, size_t size) { return ::fgetxattr(to, name, buf, size); }, held) && held == value)
      continue;
    *failed = name;
    errno = error;
    return false;
  }
  if (!acl && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA && errno != ENOTSUP) {
    *failed = kAccessAcl;
    return false;
  }
  return true;
}

}  // namespace

bool KeepAttributes(const std::string& from, int to, std::string* failed) {
  const char* path = from.c_str();
  return Keep([path](char* buf, size_t size) { return ::llistxattr(path, buf, size); },
              [path](const char* name, char* buf, size_t size) { return ::lgetxattr(path, name, buf, size); }, to,
              failed);
}

bool KeepAttributesOf(int from, int to, std::string* failed) {
  return Keep([from](char* buf, size_t size) { return ::flistxattr(from, buf, size); },
              [from](const char* name, char* buf, size_t size) { return ::fgetxattr(from, name, buf, size); }, to,
              failed);
}

}  // namespace platform
