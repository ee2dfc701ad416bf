// The HTTP module's entry point: the table of engine_api.h over the engine of core.cpp. The
// module exports this one symbol; everything else in it is its own.
#include <new>

#include "platform/http/engine.h"
#include "platform/http/engine_api.h"
#include "sigmora_build_id.h"

namespace platform::http {
namespace {

// Exposes the HTTP engine as a table of plain function pointers, so the loading program needs only
// one exported symbol. S, T and E turn the table's opaque handles back into the engine's own
// session, transfer and libcurl types, and each table entry forwards to the matching engine call.
engine::Session* S(EngineSession* s) { return reinterpret_cast<engine::Session*>(s); }
engine::Transfer* T(EngineTransfer* t) { return reinterpret_cast<engine::Transfer*>(t); }
const engine::Transfer* T(const EngineTransfer* t) { return reinterpret_cast<const engine::Transfer*>(t); }
CURL* E(EngineEasy* e) { return reinterpret_cast<CURL*>(e); }

// A session without its libcurl multi handle is deleted and reported as null, so the caller sees
// one kind of failure whether the object or the multi handle was missing.
EngineSession* NewSession() {
  auto* s = new (std::nothrow) engine::Session;
  if (s && !s->multi()) {
    delete s;
    s = nullptr;
  }
  return reinterpret_cast<EngineSession*>(s);
}

// The entries are matched to EngineApi by position, so both must change together. The stamp comes
// first because the loader casts the stamp's address back to the whole table.
const EngineApi kApi = {
    {kEngineVersion, sizeof(EngineApi), SIGMORA_BUILD_ID},
    NewSession,
    [](EngineSession* s) { delete S(s); },
    [](EngineEasy* e) { engine::EasyDeleter()(E(e)); },
    [](EngineSession* s, EngineEasy* e) {
      return reinterpret_cast<EngineTransfer*>(new (std::nothrow) engine::Transfer(S(s), engine::EasyHandle(E(e))));
    },
    [](EngineTransfer* t) { delete T(t); },
    [](EngineTransfer* t, const Request* r, Failure* why) { return T(t)->Start(*r, why); },
    [](EngineTransfer* t, Failure* why) { return T(t)->WaitHead(why); },
    [](const EngineTransfer* t) { return &T(t)->head(); },
    [](EngineTransfer* t, size_t* count, Failure* why) { return T(t)->Available(count, why); },
    [](EngineTransfer* t, uint8_t* out, size_t size, size_t* got, Failure* why) {
      return T(t)->Read(out, size, got, why);
    },
    [](EngineTransfer* t) { return reinterpret_cast<EngineEasy*>(T(t)->Release().release()); },
    [](const EngineTransfer* t) { return T(t)->Reason(); },
    engine::SetOutOfMemoryEnding,
};

}  // namespace
}  // namespace platform::http

// A caller with a different table version gets null and never sees a layout it would misread.
extern "C" __attribute__((visibility("default"))) const platform::ModuleStamp* sigmora_http_engine(uint32_t version) {
  return version == platform::http::kEngineVersion ? &platform::http::kApi.stamp : nullptr;
}
