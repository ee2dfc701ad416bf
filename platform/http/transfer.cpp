// The callers' side of the engine (core.h): sessions and transfers that forward to the engine's
// objects in the HTTP module, loading it on the first transfer.
#include <utility>

#include "platform/base/lasterror.h"
#include "platform/http/core.h"
#include "platform/http/loader.h"

namespace platform::http {

Session::Session() = default;

Session::~Session() {
  if (engine_) Engine()->freeSession(engine_);
}

EngineSession* Session::engine(Failure* why) {
  std::lock_guard<std::mutex> g(lock_);
  if (engine_) return engine_;
  const EngineApi* api = Engine();
  if (!api) {
    // The download fails here, with the loader's code for whoever reads the last error (the
    // HTTP interfaces set their own from `why` again).
    *why = Failure::kNoEngine;
    SetLastError(EngineLoadError());
    return nullptr;
  }
  engine_ = api->newSession();
  if (!engine_) *why = Failure::kOutOfMemory;
  return engine_;
}

// A handle exists only once the module is loaded: it came from the engine.
void EasyDeleter::operator()(EngineEasy* h) const { Engine()->freeEasy(h); }

Transfer::Transfer(Session* session, EasyHandle easy) : session_(session), easy_(std::move(easy)) {}

Transfer::~Transfer() {
  if (transfer_) Engine()->freeTransfer(transfer_);
}

bool Transfer::Start(const Request& request, Failure* why) {
  *why = Failure::kNone;
  if (!transfer_) {
    EngineSession* s = session_->engine(why);
    if (!s) return false;
    transfer_ = Engine()->newTransfer(s, easy_.release());
    if (!transfer_) {
      *why = Failure::kOutOfMemory;
      return false;
    }
  }
  return Engine()->start(transfer_, &request, why);
}

bool Transfer::WaitHead(Failure* why) {
  if (!transfer_) {
    *why = Failure::kInternal;
    return false;
  }
  return Engine()->waitHead(transfer_, why);
}

const ResponseHead& Transfer::head() const { return transfer_ ? *Engine()->head(transfer_) : none_; }

bool Transfer::Available(size_t* count, Failure* why) {
  *count = 0;
  if (!transfer_) {
    *why = Failure::kInternal;
    return false;
  }
  return Engine()->available(transfer_, count, why);
}

bool Transfer::Read(uint8_t* out, size_t size, size_t* got, Failure* why) {
  *got = 0;
  if (!transfer_) {
    *why = Failure::kInternal;
    return false;
  }
  return Engine()->read(transfer_, out, size, got, why);
}

std::string Transfer::Reason() const { return transfer_ ? Engine()->reason(transfer_) : std::string(); }

EasyHandle Transfer::Release() {
  if (!transfer_) return std::move(easy_);
  return EasyHandle(Engine()->release(transfer_));
}

}  // namespace platform::http
