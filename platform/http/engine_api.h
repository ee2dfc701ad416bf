// The boundary between the process and the HTTP module (libsigmora_http.so): one entry point that
// hands out a table of functions over the engine's objects. Both sides are built from the same
// sources in one build; the version and the sizes in the table make a module of another build
// refuse to serve instead of misreading the caller's objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/http/core.h"

namespace platform::http {

// Raised whenever the table or the objects it passes change.
constexpr uint32_t kEngineVersion = 1;

constexpr char kEngineModuleFile[] = "libsigmora_http.so";
constexpr char kEngineEntryName[] = "sigmora_http_engine";

struct EngineApi {
  uint32_t version;      // kEngineVersion
  uint32_t size;         // sizeof(EngineApi)
  uint32_t requestSize;  // sizeof(Request)
  uint32_t headSize;     // sizeof(ResponseHead)
  EngineSession* (*newSession)();  // null when out of memory
  void (*freeSession)(EngineSession* session);
  void (*freeEasy)(EngineEasy* easy);
  // A transfer on `session`; it owns `easy` (null: a fresh one on the first start).
  EngineTransfer* (*newTransfer)(EngineSession* session, EngineEasy* easy);
  void (*freeTransfer)(EngineTransfer* transfer);
  bool (*start)(EngineTransfer* transfer, const Request* request, Failure* why);
  bool (*waitHead)(EngineTransfer* transfer, Failure* why);
  const ResponseHead* (*head)(const EngineTransfer* transfer);
  bool (*available)(EngineTransfer* transfer, size_t* count, Failure* why);
  bool (*read)(EngineTransfer* transfer, uint8_t* out, size_t size, size_t* got, Failure* why);
  EngineEasy* (*release)(EngineTransfer* transfer);  // the easy handle, taken from the transfer
};

// The module's entry point: its table when `version` is the one it was built with, else null.
using EngineEntry = const EngineApi* (*)(uint32_t version);

}  // namespace platform::http
