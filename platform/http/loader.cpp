// The HTTP module's loader: one search, one dlopen, one table, kept for the life of the process.
#include "platform/http/loader.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/terminate.h"
#include "platform/crypto/modules.h"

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
  // Only an absolute folder: a relative one would move with the current folder, and an empty one
  // names none. Refused with the variable and the folder named.
  if (only != nullptr && only[0] != '/') {
    Refused = platform::ModuleLoad();
    Refused.status = platform::ModuleStatus::kUnloadable;
    Refused.path = only[0] == '\0' ? std::string(kEngineModuleFile) : std::string(only) + "/" + kEngineModuleFile;
    Refused.detail = only[0] == '\0' ? "SIGMORA_HTTP_MODULE_DIR is set but empty: it names no folder"
                                     : "SIGMORA_HTTP_MODULE_DIR names the folder '" + std::string(only) +
                                           "', which is not an absolute path";
    return ERROR_DLL_NOT_FOUND;
  }
  const std::vector<std::string> folders = only != nullptr ? std::vector<std::string>{only} : platform::ModuleFolders();
  const platform::ModuleLoad m =
      platform::OpenModule(platform::ModulePaths(folders, kEngineModuleFile), kEngineEntryName, kEngineVersion,
                           sizeof(EngineApi), only != nullptr ? nullptr : platform::ModuleDigest(kEngineModuleFile));
  if (m.status == platform::ModuleStatus::kLoaded) {
    Loaded = reinterpret_cast<const EngineApi*>(m.stamp);  // the stamp heads the table; the module stays loaded
    // An allocation of the transport that fails ends the run as every other one does.
    Loaded->setOutOfMemoryEnding(platform::EndRunOutOfMemoryWithoutAllocating);
    Refused = NoRefusal();
    return 0;
  }
  Refused = m;
  if (m.path.empty()) Refused.path = kEngineModuleFile;  // no folder to look in: the file by its name
  if (m.outOfMemory) return ERROR_NOT_ENOUGH_MEMORY;  // not a library missing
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
