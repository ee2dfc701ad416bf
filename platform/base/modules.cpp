#include "platform/base/modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "sigmora_build_id.h"

namespace platform {

const char* BuildId() { return SIGMORA_BUILD_ID; }

std::vector<std::string> ModuleFolders() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return {};
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  const std::string folder = slash == 0 ? "/" : exe.substr(0, slash);
  // The lib/ beside the program's folder, named without "..": /usr/bin/sigmora looks in /usr/lib.
  const size_t up = folder.rfind('/');
  const std::string parent = up == 0 ? "" : folder.substr(0, up);
  return {folder, parent + "/lib"};
}

namespace {

// How a failure ranks when none of the folders serves: the most telling one is reported.
int Rank(ModuleStatus s) { return s == ModuleStatus::kForeign ? 2 : s == ModuleStatus::kUnloadable ? 1 : 0; }

ModuleLoad Try(const std::string& path, const char* entry, uint32_t version, uint32_t size) {
  ModuleLoad r;
  r.path = path;
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    r.status = ModuleStatus::kUnloadable;
    r.detail = why != nullptr ? why : "";
    return r;
  }
  auto get = reinterpret_cast<ModuleEntry>(dlsym(module, entry));
  const ModuleStamp* stamp = get != nullptr ? get(version) : nullptr;
  if (stamp == nullptr || stamp->version != version || stamp->size < size || stamp->build == nullptr ||
      std::strcmp(stamp->build, BuildId()) != 0) {
    dlclose(module);
    r.status = ModuleStatus::kForeign;
    r.detail = get == nullptr ? "no entry point" : "another build";
    return r;
  }
  r.status = ModuleStatus::kLoaded;
  r.handle = module;
  r.stamp = stamp;
  return r;
}

}  // namespace

std::vector<std::string> ModulePaths(const std::vector<std::string>& folders, const char* file) {
  std::vector<std::string> paths;
  for (const std::string& folder : folders)
    if (!folder.empty()) paths.push_back((folder.back() == '/' ? folder : folder + "/") + file);
  return paths;
}

ModuleLoad OpenModule(const std::vector<std::string>& paths, const char* entry, uint32_t version, uint32_t size) {
  ModuleLoad worst;
  for (const std::string& path : paths) {
    if (path.empty() || path[0] != '/' || access(path.c_str(), F_OK) != 0) continue;
    ++worst.opened;
    ModuleLoad r = Try(path, entry, version, size);
    r.opened = worst.opened;
    if (r.status == ModuleStatus::kLoaded) return r;
    if (Rank(r.status) > Rank(worst.status)) worst = std::move(r);
  }
  return worst;
}

}  // namespace platform
