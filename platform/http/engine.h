// The engine's side of core.h, inside the HTTP module: libcurl transfers on a multi handle per
// session, driven by the caller's own thread. Only the module's own code (core.cpp, module.cpp)
// includes this header; everything else holds the classes of core.h.
#pragma once

#include <curl/curl.h>

#include "platform/http/core.h"

namespace platform::http::engine {

// A pool of connections (and resolved names) shared by the transfers of one session. All work
// on the session's transfers runs under its lock.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::mutex& lock() { return lock_; }
  CURLM* multi() const { return multi_; }

 private:
  std::mutex lock_;
  CURLM* multi_;
};

// Makes `end` what an allocation of the transport that fails calls (it does not return): given
// once, before the first session or easy handle.
void SetOutOfMemoryEnding(void (*end)());

// An easy handle with its own connection state; kept by a caller across transfers so that
// a connection stays open between requests.
struct EasyDeleter {
  void operator()(CURL* h) const;
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
EasyHandle NewEasyHandle();

// What the Transfer of core.h forwards to; each call does what that one says.
class Transfer {
 public:
  Transfer(Session* session, EasyHandle easy = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool Start(const Request& request, Failure* why);
  bool WaitHead(Failure* why);
  const ResponseHead& head() const { return head_; }
  const char* Reason() const;
  bool Available(size_t* count, Failure* why);
  bool Read(uint8_t* out, size_t size, size_t* got, Failure* why);
  EasyHandle Release();

  struct State;  // the engine's per-transfer state, reached by its libcurl callbacks

 private:
  bool Drive(bool (*until)(const State&), Failure* why);
  bool Settle(Failure* why);
  void Detach();

  Session* session_;
  EasyHandle easy_;
  std::unique_ptr<State> st_;
  ResponseHead head_;
};

}  // namespace platform::http::engine
