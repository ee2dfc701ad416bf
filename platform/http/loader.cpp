// The HTTP module's loader: one search, one dlopen, one table, kept for the life of the process.
#include "platform/http/loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"

#ifndef SIGMORA_INSTALL_LIBDIR
#define SIGMORA_INSTALL_LIBDIR "/usr/local/lib"
#endif

namespace platform::http {

namespace {

std::mutex LoadLock;
const EngineApi* Loaded = nullptr;  // set once, under LoadLock
std::atomic<const EngineApi*> Ready{nullptr};
std::atomic<DWORD> LastError{0};

// The folder of the shared object (or program) that holds this code: the program's folder, or
// libsigmora's in the tests and tools that link it.
std::string OwnFolder() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&LoadEngine), &info) == 0 || info.dli_fname == nullptr) return {};
  std::string path = info.dli_fname;
  if (path.empty() || path[0] != '/') {
    // The main program may be named as it was started; its link in /proc names it fully.
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return {};
    path.assign(exe, static_cast<size_t>(n));
  }
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Absolute paths only: a bare name would be searched along LD_LIBRARY_PATH and the current folder.
std::vector<std::string> Candidates() {
  std::vector<std::string> folders;
  if (const char* only = std::getenv("SIGMORA_HTTP_MODULE_DIR"); only != nullptr) {
    folders.push_back(only);
  } else {
    const std::string own = OwnFolder();
    folders.push_back(own);
    // An installed program sits in bin/, its modules in the lib/ beside it.
    if (!own.empty()) folders.push_back(own + "/../lib");
    folders.push_back(SIGMORA_INSTALL_LIBDIR);
  }
  std::vector<std::string> paths;
  for (const std::string& f : folders)
    if (!f.empty() && f[0] == '/') paths.push_back(f + "/" + kEngineModuleFile);
  return paths;
}

DWORD Load() {
  void* module = nullptr;
  bool found = false;
  for (const std::string& path : Candidates()) {
    if (access(path.c_str(), F_OK) != 0) continue;
    found = true;
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
  }
  if (!found || module == nullptr) return ERROR_DLL_NOT_FOUND;
  auto entry = reinterpret_cast<EngineEntry>(dlsym(module, kEngineEntryName));
  const EngineApi* api = entry ? entry(kEngineVersion) : nullptr;
  if (api == nullptr || api->version != kEngineVersion || api->size != sizeof(EngineApi) ||
      api->requestSize != sizeof(Request) || api->headSize != sizeof(ResponseHead)) {
    dlclose(module);
    return ERROR_PROC_NOT_FOUND;
  }
  Loaded = api;  // the module stays loaded
  return 0;
}

}  // namespace

DWORD LoadEngine() {
  if (Ready.load(std::memory_order_acquire) != nullptr) return 0;
  std::lock_guard<std::mutex> g(LoadLock);
  if (Loaded == nullptr) {
    if (const DWORD rc = Load()) {
      LastError.store(rc);
      return rc;
    }
    Ready.store(Loaded, std::memory_order_release);
  }
  return 0;
}

const EngineApi* Engine() {
  if (const EngineApi* api = Ready.load(std::memory_order_acquire)) return api;
  return LoadEngine() == 0 ? Ready.load(std::memory_order_acquire) : nullptr;
}

DWORD EngineLoadError() { return LastError.load(); }

}  // namespace platform::http
