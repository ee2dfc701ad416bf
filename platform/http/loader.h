// Loading the HTTP module on demand. The process does not link libcurl: the module that holds
// the engine is opened on the first transfer (or by LoadEngine, before a command contacts a
// server) and stays loaded. It is looked for only in the running program's folder, then in the
// install's module folder (platform::ModuleFolders); the environment variable
// SIGMORA_HTTP_MODULE_DIR, when set, names the only folder looked in (the tests' stand-ins).
#pragma once

#include <string>

#include "platform/crypto/modules.h"
#include "platform/base/types.h"
#include "platform/http/engine_api.h"

namespace platform::http {

// Loads the module unless it is loaded: 0, or the loader's code: ERROR_DLL_NOT_FOUND (1157) when
// the module is in none of the folders or cannot be loaded (cut short, not ELF, a library it needs
// is missing),
// ERROR_PROC_NOT_FOUND (127) when it lacks the entry point or comes from another build.
// A failure is tried again on the next call.
DWORD LoadEngine();

// The module's table, loading it on first use; null when it cannot be loaded.
const EngineApi* Engine();

// The code of the last failed load (0 when none failed).
DWORD EngineLoadError();

// The last failed load: its status, the file refused (when none was found, the last place it was
// looked for) and why; status kLoaded when the last load did not fail.
platform::ModuleLoad EngineRefusal();

}  // namespace platform::http
