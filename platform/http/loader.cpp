// The HTTP module's loader: one search, one dlopen, one table, kept for the life of the process.
#include "platform/http/loader.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/modules.h"

namespace platform::http {

namespace {

std::mutex LoadLock;
const EngineApi* Loaded = nullptr;  // set once, under LoadLock
std::atomic<const EngineApi*> Ready{nullptr};
std::atomic<DWORD> LastError{0};
// What the last failed load refused; status kLoaded while none failed.
platform::ModuleLoad NoRefusal() {
  platform::ModuleLoad none;
  none.status = platform::ModuleStatus::kLoaded;
  return none;
}
platform::ModuleLoad Refused = NoRefusal();  // under LoadLock

DWORD Load() {
  // A folder named by the tests holds their stand-ins, which no build recorded: there only the
  // stamp is checked.
  const char* only = std::getenv("SIGMORA_HTTP_MODULE_DIR");
  const std::vector<std::string> folders = only != nullptr ? std::vector<std::string>{only} : platform::ModuleFolders();
  const platform::ModuleLoad m =
      platform::OpenModule(platform::ModulePaths(folders, kEngineModuleFile), kEngineEntryName, kEngineVersion,
                           sizeof(EngineApi), only != nullptr ? nullptr : platform::ModuleDigest(kEngineModuleFile));
  if (m.status == platform::ModuleStatus::kLoaded) {
    Loaded = reinterpret_cast<const EngineApi*>(m.stamp);  // the stamp heads the table; the module stays loaded
    Refused = NoRefusal();
    return 0;
  }
  Refused = m;
  if (m.path.empty()) Refused.path = kEngineModuleFile;  // no folder to look in: the file by its name
  return m.status == platform::ModuleStatus::kForeign ? ERROR_PROC_NOT_FOUND : ERROR_DLL_NOT_FOUND;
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

platform::ModuleLoad EngineRefusal() {
  std::lock_guard<std::mutex> g(LoadLock);
  return Refused;
}

}  // namespace platform::http
