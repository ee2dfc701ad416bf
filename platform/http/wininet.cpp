// The narrow HTTP client interface (see wininet.h) over the shared handle objects of client.h.
#include "platform/http/wininet.h"

#include <cstdlib>
#include <cstring>

#include "platform/base/lasterror.h"
#include "platform/http/client.h"

using namespace platform::http;

namespace {

// Building a std::string from a null pointer is undefined, so null becomes empty here; from then
// on an omitted argument and an empty one look the same.
std::string Text(LPCSTR s) { return s ? std::string(s) : std::string(); }

// Looks the handle up for this interface only. The shared pointer keeps the object alive for the
// rest of the call even if another thread closes the handle meanwhile. Callers return at once on
// null and set no error of their own.
template <class T>
std::shared_ptr<T> Get(HINTERNET h) {
  return FindHandleAs<T>(h, Api::kWinInet);
}

}  // namespace

HINTERNET InternetOpenA(LPCSTR agent, DWORD accessType, LPCSTR proxy, LPCSTR proxyBypass, DWORD flags) {
  if (flags & INTERNET_FLAG_ASYNC) return FailHandle(ERROR_INVALID_PARAMETER);  // synchronous only
  auto s = std::make_shared<SessionObject>(Api::kWinInet);
  switch (accessType) {
    case INTERNET_OPEN_TYPE_PRECONFIG:
      s->proxyMode = ProxyMode::kEnvironment;  // the system's configuration is the environment's
      break;
    case INTERNET_OPEN_TYPE_DIRECT:
      s->proxyMode = ProxyMode::kNone;
      break;
    case INTERNET_OPEN_TYPE_PROXY:
      // A named proxy needs a name. Returning here leaks nothing: no handle exists yet, and the
      // shared pointer frees the session object.
      if (!proxy || !proxy[0]) return FailHandle(ERROR_INVALID_PARAMETER);
      s->proxyMode = ProxyMode::kNamed;
      s->proxy = proxy;
      s->bypass = Text(proxyBypass);
      break;
    default:
      return FailHandle(ERROR_INVALID_PARAMETER);
  }
  s->agent = Text(agent);
  return NewHandle(s);
}

HINTERNET InternetConnectA(HINTERNET internet, LPCSTR serverName, INTERNET_PORT serverPort, LPCSTR userName,
                           LPCSTR password, DWORD service, DWORD, DWORD_PTR) {
  auto s = Get<SessionObject>(internet);
  if (!s) return nullptr;
  if (!serverName || !serverName[0]) return FailHandle(ERROR_INTERNET_INVALID_URL);
  if (service != INTERNET_SERVICE_HTTP) return FailHandle(ERROR_INVALID_PARAMETER);  // HTTP is all there is
  auto c = std::make_shared<ConnectionObject>(Api::kWinInet);
  c->session = s;
  c->host = serverName;
  c->port = serverPort;
  // Without a user name a password given alone is ignored, and the connection's server credentials
  // stay as constructed.
  if (userName && userName[0]) {
    // Credentials given with the connection answer whichever scheme the server offers.
    c->server.scheme = kSchemeBasic | kSchemeNtlm | kSchemeDigest | kSchemeNegotiate;
    c->server.user = userName;
    c->server.password = Text(password);
  }
  return NewHandle(c);
}

HINTERNET HttpOpenRequestA(HINTERNET connect, LPCSTR verb, LPCSTR objectName, LPCSTR, LPCSTR referrer,
                           LPCSTR* acceptTypes, DWORD flags, DWORD_PTR) {
  auto c = Get<ConnectionObject>(connect);
  if (!c) return nullptr;
  std::vector<std::string> accept;
  // The list ends with a null pointer: {"text/html", nullptr} gives one entry. A null array gives
  // none.
  for (LPCSTR* t = acceptTypes; t && *t; ++t) accept.push_back(*t);
  DWORD error = 0;
  auto r = NewRequest(Api::kWinInet, c, Text(verb), Text(objectName), Text(referrer), accept, &error);
  if (!r) return FailHandle(error);
  // The flags are applied before NewHandle makes the request reachable, so no other thread can see
  // it half set up and no lock is needed.
  r->secure = (flags & INTERNET_FLAG_SECURE) != 0;
  r->noRedirect = (flags & INTERNET_FLAG_NO_AUTO_REDIRECT) != 0;
  // The sense is inverted: without the flag the host name is verified.
  r->verifyHost = (flags & INTERNET_FLAG_IGNORE_CERT_CN_INVALID) == 0;
  r->ignoreCertErrors = (flags & INTERNET_FLAG_IGNORE_CERT_DATE_INVALID) ? kIgnoreDate : 0;
  return NewHandle(r);
}

BOOL HttpAddRequestHeadersA(HINTERNET request, LPCSTR headers, DWORD headersLength, DWORD modifiers) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (!headers) return Fail(ERROR_INVALID_PARAMETER);
  // With an explicit length the text needs no terminating zero. The view points into the caller's
  // memory, which must stay valid until the call returns.
  std::string_view text(headers, headersLength == static_cast<DWORD>(-1) ? std::strlen(headers) : headersLength);
  std::lock_guard<std::mutex> g(r->lock);
  if (DWORD e = AddHeaders(&r->headers, text, modifiers)) return Fail(e);
  return TRUE;
}

BOOL HttpSendRequestA(HINTERNET request, LPCSTR headers, DWORD headersLength, LPVOID optional,
                      DWORD optionalLength) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  // A null body is accepted only with length 0.
  if (optionalLength && !optional) return Fail(ERROR_INVALID_PARAMETER);
  std::string_view text;
  if (headers && headersLength != 0)
    text = std::string_view(headers, headersLength == static_cast<DWORD>(-1) ? std::strlen(headers) : headersLength);
  // Held until Send returns, so a header change, query or read on the same request from another
  // thread waits for the whole exchange.
  std::lock_guard<std::mutex> g(r->lock);
  if (DWORD e = Send(r.get(), text, optional, optionalLength, true)) return Fail(e);
  return TRUE;
}

BOOL HttpQueryInfoA(HINTERNET request, DWORD infoLevel, LPVOID buffer, LPDWORD bufferLength, LPDWORD index) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  // The query below goes through r->transfer, so it must not be reached before a response has
  // arrived.
  if (!r->answered) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_STATE);
  // For example 0x20000013 splits into level 19, the status code, and the number modifier. Any
  // other modifier is refused.
  DWORD level = infoLevel & 0xFFFF;
  DWORD modifiers = infoLevel & 0xFFFF0000u;
  if (modifiers & ~HTTP_QUERY_FLAG_NUMBER) return Fail(ERROR_HTTP_INVALID_QUERY_REQUEST);
  std::string custom;
  if (level == HTTP_QUERY_CUSTOM) {
    // The header's name comes in the buffer.
    if (!buffer || *bufferLength == 0) return Fail(ERROR_INVALID_PARAMETER);
    const char* b = static_cast<const char*>(buffer);
    // The name may fill the buffer without a terminating zero, hence the bounded length. It is
    // copied because the same buffer receives the result later.
    custom.assign(b, strnlen(b, *bufferLength));
    if (custom.empty()) return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string text;
  if (DWORD e = QueryHead(r->transfer->head(), level, custom, index ? *index : 0, &text)) return Fail(e);
  if (DWORD e = CopyQueryResult(text, (modifiers & HTTP_QUERY_FLAG_NUMBER) != 0, false, buffer, bufferLength)) return Fail(e);
  // Advanced only after success, so a retry with a larger buffer asks for the same header again.
  // Starting from 0, the next successful call returns the second header of that name.
  if (index) ++*index;
  return TRUE;
}

BOOL InternetReadFile(HINTERNET file, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead) {
  auto r = Get<RequestObject>(file);
  if (!r) return FALSE;
  // A null buffer is accepted only for a read of 0 bytes, while the count is always required.
  if (!numberOfBytesRead || (!buffer && numberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  if (DWORD e = ReadBody(r.get(), buffer, numberOfBytesToRead, numberOfBytesRead)) return Fail(e);
  return TRUE;
}

BOOL InternetCloseHandle(HINTERNET internet) {
  if (!CloseHandle(internet, Api::kWinInet)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}
