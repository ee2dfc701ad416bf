// The boundary between the process and the HTTP module (libsigmora_http.so): one entry point that
// hands out a table of functions over the engine's objects. Both sides are built from the same
// sources in one build; the stamp at the head of the table (its version and size, and the identity
// of the build) lets the loader refuse a module of another build instead of misreading the
// caller's objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/crypto/modules.h"
#include "platform/http/core.h"

namespace platform::http {

// Raised whenever the table or the objects it passes change.
constexpr uint32_t kEngineVersion = 4;

constexpr char kEngineModuleFile[] = "libsigmora_http.so";
constexpr char kEngineEntryName[] = "sigmora_http_engine";

struct EngineApi {
  platform::ModuleStamp stamp;  // kEngineVersion, sizeof(EngineApi), the module's build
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
  // The transport's words for the transfer's failure ("" when none), valid until its next call.
  const char* (*reason)(const EngineTransfer* transfer);
  // Makes `end` (the process's ending for want of memory, which does not return) what an
  // allocation of the transport that fails calls; called by the loader before anything else.
  void (*setOutOfMemoryEnding)(void (*end)());
};

// The module's entry point (a platform::ModuleEntry): the stamp that heads its table when
// `version` is the one it was built with, else null.

}  // namespace platform::http
