// The objects behind the handles of both HTTP client interfaces: sessions, connections and
// requests, the table that turns a handle into its object (so that a stale or foreign handle
// fails instead of being followed), and the steps both interfaces take alike: building the URL,
// adding headers, sending, and answering header queries.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/lasterror.h"
#include "platform/base/settings.h"
#include "platform/http/core.h"
#include "platform/http/internet.h"

namespace platform::http {

enum class Api { kWinHttp, kWinInet };

struct Object {
  explicit Object(Api a) : api(a) {}
  virtual ~Object() = default;
  Api api;
};

struct SessionObject : Object {
  using Object::Object;
  std::mutex lock;  // over the settings below, which requests copy when they open
  std::string agent;
  ProxyMode proxyMode = ProxyMode::kEnvironment;
  std::string proxy;
  std::string bypass;
  Timeouts timeouts;
  Session engine;
};

struct ConnectionObject : Object {
  using Object::Object;
  std::shared_ptr<SessionObject> session;
  std::string host;
  INTERNET_PORT port = 0;
  Credentials server;  // given with the connection (the second interface only)
  std::mutex lock;
  EasyHandle spare;  // kept between requests so that the server connection stays open
};

struct RequestObject : Object {
  using Object::Object;
  ~RequestObject() override;
  std::shared_ptr<ConnectionObject> connection;
  std::mutex lock;
  std::string method;
  std::string object;  // path and query, starting with '/'
  bool secure = false;
  bool noRedirect = false;
  std::vector<HeaderLine> headers;
  ProxyMode proxyMode = ProxyMode::kEnvironment;
  std::string proxy;
  std::string bypass;
  Timeouts timeouts;
  Credentials server;
  Credentials proxyCredentials;
  DWORD autologon = 0;
  unsigned ignoreCertErrors = 0;
  bool verifyHost = true;
  std::vector<uint8_t> clientCertificate;  // DER of the certificate the caller chose
  std::shared_ptr<evp_pkey_st> clientKey;  // its private key; null when it has none we can use
  unsigned sends = 0;
  bool sent = false;      // a send started; the head may not be there yet
  bool answered = false;  // the head of the answer is there
  std::unique_ptr<Transfer> transfer;
};

// Every answer body the two interfaces hand out, whoever asks: a larger one fails the read with
// the interface's invalid-answer code instead of growing the caller's memory without end.
constexpr uint64_t kMaxAnswerBody = uint64_t{16} << 20;

// The whole of one exchange of the two interfaces, from connecting to the last byte of the body,
// in milliseconds: 60 s, or the whole seconds (1 to 86400) in SIGMORA_HTTP_DEADLINE. The
// per-read time-outs still apply within it; when it passes the exchange fails with the time-out
// code, however steadily the server keeps dripping bytes. A value the setting does not take
// gives the 60 s here: the program refuses it before its command runs (ExchangeDeadlineSetting).
uint32_t ExchangeDeadlineMs();
// SIGMORA_HTTP_DEADLINE read: true with *ms its deadline (60 s when unset), or false with
// *ms the 60 s and *refusal the line naming the variable and its range.
bool ExchangeDeadlineSetting(uint32_t* ms, SettingRefusal* refusal);

// Sends on one request handle: beyond this many, a send fails, so that no challenge loop can
// keep a caller going for ever.
constexpr unsigned kMaxSendsPerRequest = 10;

// Handles: values of our own, never reused, that map to their objects.
HINTERNET NewHandle(std::shared_ptr<Object> object);
// The object of `handle` if it is open and belongs to `api`; null otherwise.
std::shared_ptr<Object> FindHandle(HINTERNET handle, Api api);
// Removes `handle`; false when it is not an open handle of `api`.
bool CloseHandle(HINTERNET handle, Api api);

// The URL for a request: scheme by `secure`, the host (an IPv6 address in brackets; "host:port"
// in the name honoured when the port is the default), the port unless it is the scheme's, and
// the object. False when the host name cannot be a host.
bool BuildUrl(bool secure, const std::string& host, INTERNET_PORT port, const std::string& object, std::string* url);

// The object name as sent: a leading '/' added when missing; blanks, controls and bytes beyond
// ASCII percent-encoded.
std::string NormalizeObject(const std::string& object);

// Adds header lines with the interfaces' modifiers (ADD, ADD_IF_NEW, REPLACE, COALESCE); 0 or the
// error code shared by both interfaces (12150, 12153, 12155).
DWORD AddHeaders(std::vector<HeaderLine>* headers, std::string_view text, DWORD modifiers);

// A new request on `connection`: the method (GET when empty), the object, the session's proxy
// settings and time-outs, and the Referer and Accept headers the caller named. Null with the
// error code in `error`.
std::shared_ptr<RequestObject> NewRequest(Api api, const std::shared_ptr<ConnectionObject>& connection,
                                          std::string method, std::string object, const std::string& referrer,
                                          const std::vector<std::string>& acceptTypes, DWORD* error);

// A send of either interface, under the request's lock: the caller's extra headers (replacing
// their copies from an earlier send), the limit of sends, then the request; with `waitForHead`
// the head of the answer too. 0 or the error code.
DWORD Send(RequestObject* r, std::string_view headers, const void* body, DWORD size, bool waitForHead);

// The text of an info level of the answer's head: for the status code, status text, version,
// raw heads and named headers (`custom` for the custom level), the `index`-th occurrence. 0 or
// the error code shared by both interfaces.
DWORD QueryHead(const ResponseHead& head, DWORD level, std::string_view custom, DWORD index, std::string* text);

// Hands the text of a header query out by the HTTP interfaces' own size protocol, which is not
// the crypto interfaces' (platform/base/sizeprotocol.h): as a DWORD when `number` (the text must
// be a decimal that fits), else as UTF-16 (`wide`) or narrow text with its terminator. A null or
// short buffer fails with ERROR_INSUFFICIENT_BUFFER and the size needed, terminator included, in
// `length`; on success `length` is the size written, without the terminator. 0 or the error code.
DWORD CopyQueryResult(const std::string& text, bool number, bool wide, void* buffer, DWORD* length);

// Reads up to `size` bytes of the answer's body; 0 bytes at its end. 0 or the error code.
DWORD ReadBody(RequestObject* r, void* buffer, DWORD size, DWORD* read);

// Failures of the interfaces' functions: the last error set, then FALSE or a null handle.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
inline HINTERNET FailHandle(DWORD code) {
  SetLastError(code);
  return nullptr;
}

// The object of a handle of `api` as type T; null with the last error set otherwise
// (ERROR_INVALID_HANDLE, or the wrong-type code both interfaces share).
template <class T>
std::shared_ptr<T> FindHandleAs(HINTERNET handle, Api api) {
  std::shared_ptr<Object> o = FindHandle(handle, api);
  if (!o) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto t = std::dynamic_pointer_cast<T>(o);
  if (!t) SetLastError(12018);
  return t;
}

// The error code an interface raises for a failure of the engine.
DWORD FailureCode(Failure f, Api api);
// The same for a failure of the request `r`; when the failure is one of reaching its server (the
// name not found, no connection, no answer in time, a TLS connection refused) the server's address
// is kept, with the code and why TLS refused it, for the program's report (TakeUnreachedServer).
DWORD RequestFailureCode(const RequestObject& r, Failure f);

// The server the last request of this thread could not reach: the address asked (scheme, host and
// port, and the object), and the code its interface raised; taken once, then empty. For a TLS
// connection that was refused, what was wrong in both languages and the TLS library's own words
// ("SSL certificate problem: unable to get local issuer certificate"); all empty otherwise.
struct UnreachedServer {
  DWORD code = 0;
  std::string url;
  std::string russian, english;
  std::string reason;
};
UnreachedServer TakeUnreachedServer();

}  // namespace platform::http
