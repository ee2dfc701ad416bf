// The UTF-16 HTTP client interface (see winhttp.h) over the shared handle objects of client.h.
#include "platform/http/winhttp.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "platform/base/codepage.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/http/client.h"

using namespace platform::http;

namespace {

// Implements the UTF-16 HTTP calls as thin wrappers: each one looks up the object behind a handle,
// checks the arguments, converts text to UTF-8 and passes the work to the shared client code.
// Handles are built in the order session, connection, request; a request is then sent, its answer
// received, and its headers and body read. Calls that change or read a request hold its lock, and
// its sent and answered flags enforce that order. Failures come back as FALSE or a null handle.
size_t WideLength(LPCWSTR s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

// The default length means the text is null-terminated and gets measured here. With an explicit
// length no terminator is needed, and a null pointer gives an empty string.
std::string Narrow(LPCWSTR s, size_t len = static_cast<size_t>(-1)) {
  if (!s) return {};
  if (len == static_cast<size_t>(-1)) len = WideLength(s);
  return platform::Utf16ToUtf8(std::u16string_view(s, len));
}

// The object of a handle of this interface as type T; null with the last error set otherwise.
template <class T>
std::shared_ptr<T> Get(HINTERNET h) {
  return FindHandleAs<T>(h, Api::kWinHttp);
}

// Zero and negative values both become 0, while 30000 stays 30000.
uint32_t TimeoutMs(int v) { return v <= 0 ? 0 : static_cast<uint32_t>(v); }

// Reads the proxy settings of a WINHTTP_PROXY_INFO; false when they make no sense.
bool ReadProxyInfo(const WINHTTP_PROXY_INFO* info, ProxyMode* mode, std::string* proxy, std::string* bypass) {
  // The outputs are written only on the way to a true result, so a refused setting leaves the
  // caller's values alone. Proxy and bypass text is ignored and emptied unless the type is a named
  // proxy.
  switch (info->dwAccessType) {
    case WINHTTP_ACCESS_TYPE_DEFAULT_PROXY:
      *mode = ProxyMode::kEnvironment;
      break;
    case WINHTTP_ACCESS_TYPE_NO_PROXY:
      *mode = ProxyMode::kNone;
      break;
    case WINHTTP_ACCESS_TYPE_NAMED_PROXY:
      // A named proxy without a name is refused rather than treated as a direct connection.
      if (!info->lpszProxy || !info->lpszProxy[0]) return false;
      *mode = ProxyMode::kNamed;
      break;
    default:
      return false;
  }
  *proxy = *mode == ProxyMode::kNamed ? Narrow(info->lpszProxy) : std::string();
  *bypass = *mode == ProxyMode::kNamed ? Narrow(info->lpszProxyBypass) : std::string();
  return true;
}

// One part of a cracked URL: a pointer into the text, or a copy into the caller's buffer.
bool SetPart(LPCWSTR url, size_t start, size_t count, LPWSTR* ptr, DWORD* len) {
  // The caller's pointer and length choose the mode. A buffer receives a terminated copy; a null
  // pointer with a nonzero length receives a pointer into the URL, which is not terminated; a null
  // pointer with length 0 skips the part.
  if (*ptr) {
    if (*len == 0) return true;
    // The terminator needs room too: an 11-character host needs a length of 12. On failure the
    // length reports that 12, on success it reports 11 without the terminator.
    if (count + 1 > *len) {
      *len = static_cast<DWORD>(count + 1);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    std::memcpy(*ptr, url + start, count * sizeof(WCHAR));
    (*ptr)[count] = 0;
    *len = static_cast<DWORD>(count);
  } else if (*len != 0) {
    *ptr = const_cast<LPWSTR>(url + start);
    *len = static_cast<DWORD>(count);
  }
  return true;
}

// Only `a` is lowered, so `b` must already be lower case.
bool SameAscii(std::u16string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char16_t>(c + 32);
    if (c != static_cast<unsigned char>(b[i])) return false;
  }
  return true;
}

}  // namespace

// Works out every boundary as an offset into the text before writing anything, so a malformed URL
// leaves the caller's structure untouched.
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, URL_COMPONENTS* uc) {
  // No flags are supported, so the parts are returned exactly as written, with no escaping or
  // decoding.
  if (!url || !uc || uc->dwStructSize != sizeof(URL_COMPONENTS) || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
  // A length of 0 means the URL is null-terminated.
  std::u16string_view u(url, urlLength ? urlLength : WideLength(url));
  if (u.empty()) return Fail(ERROR_WINHTTP_INVALID_URL);
  size_t sep = u.find(u"://");
  if (sep == std::u16string_view::npos || sep == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
  std::u16string_view scheme = u.substr(0, sep);
  INTERNET_SCHEME nScheme;
  if (SameAscii(scheme, "http"))
    nScheme = INTERNET_SCHEME_HTTP;
  else if (SameAscii(scheme, "https"))
    nScheme = INTERNET_SCHEME_HTTPS;
  else
    return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);

  size_t auth = sep + 3;
  size_t authEnd = u.find_first_of(u"/?#", auth);
  if (authEnd == std::u16string_view::npos) authEnd = u.size();
  size_t pathEnd = u.find_first_of(u"?#", authEnd);
  if (pathEnd == std::u16string_view::npos) pathEnd = u.size();

  // [user[:password]@]host[:port]
  size_t at = u.substr(auth, authEnd - auth).rfind(u'@');
  // Without an '@' the user and password keep length 0, and the host starts where the authority
  // does.
  size_t userStart = auth, userLen = 0, passStart = auth, passLen = 0, hostStart = auth;
  if (at != std::u16string_view::npos) {
    at += auth;
    // The first colon ends the user name, so a password may hold colons: "a:b:c@h" gives user "a"
    // and password "b:c". The position found is relative to the authority, hence the additions of
    // `auth`.
    size_t colon = u.substr(auth, at - auth).find(u':');
    userLen = colon == std::u16string_view::npos ? at - auth : colon;
    if (colon != std::u16string_view::npos) {
      passStart = auth + colon + 1;
      passLen = at - passStart;
    }
    hostStart = at + 1;
  }
  size_t hostEnd = authEnd;
  size_t portStart = authEnd;
  bool hasPort = false;
  // A bracketed IPv6 address has colons of its own, so the port is looked for only after the ']'.
  // The brackets stay in the host: "[::1]:8080" gives "[::1]" and 8080.
  if (hostStart < authEnd && u[hostStart] == u'[') {
    size_t close = u.substr(hostStart, authEnd - hostStart).find(u']');
    if (close == std::u16string_view::npos) return Fail(ERROR_WINHTTP_INVALID_URL);
    hostEnd = hostStart + close + 1;
    if (hostEnd < authEnd) {
      if (u[hostEnd] != u':') return Fail(ERROR_WINHTTP_INVALID_URL);
      portStart = hostEnd + 1;
      hasPort = true;
    }
  } else {
    size_t colon = u.substr(hostStart, authEnd - hostStart).rfind(u':');
    if (colon != std::u16string_view::npos) {
      hostEnd = hostStart + colon;
      portStart = hostEnd + 1;
      hasPort = true;
    }
  }
  if (hostEnd == hostStart) return Fail(ERROR_WINHTTP_INVALID_URL);
  unsigned port = nScheme == INTERNET_SCHEME_HTTPS ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
  if (hasPort) {
    std::u16string_view digits = u.substr(portStart, authEnd - portStart);
    // Five digits at most keep the sum at or below 99999, so it cannot overflow before the range
    // check. A colon with no digits after it is an error, not the default port.
    if (digits.empty() || digits.size() > 5) return Fail(ERROR_WINHTTP_INVALID_URL);
    port = 0;
    for (char16_t c : digits) {
      if (c < u'0' || c > u'9') return Fail(ERROR_WINHTTP_INVALID_URL);
      port = port * 10 + static_cast<unsigned>(c - u'0');
    }
    if (port > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
  }

  // Scheme and port are set before the text parts, so they are valid even when a buffer turns out
  // too small.
  uc->nScheme = nScheme;
  uc->nPort = static_cast<INTERNET_PORT>(port);
  // The chain stops at the first buffer that is too small. Parts before it are already filled in,
  // and only that part's length reports the size needed.
  return SetPart(url, 0, sep, &uc->lpszScheme, &uc->dwSchemeLength) &&
                 SetPart(url, hostStart, hostEnd - hostStart, &uc->lpszHostName, &uc->dwHostNameLength) &&
                 SetPart(url, userStart, userLen, &uc->lpszUserName, &uc->dwUserNameLength) &&
                 SetPart(url, passStart, passLen, &uc->lpszPassword, &uc->dwPasswordLength) &&
                 SetPart(url, authEnd, pathEnd - authEnd, &uc->lpszUrlPath, &uc->dwUrlPathLength) &&
                 SetPart(url, pathEnd, u.size() - pathEnd, &uc->lpszExtraInfo, &uc->dwExtraInfoLength)
             ? TRUE
             : FALSE;
}

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags) {
  if (flags & WINHTTP_FLAG_ASYNC) return FailHandle(ERROR_INVALID_PARAMETER);  // synchronous only
  auto s = std::make_shared<SessionObject>(Api::kWinHttp);
  // The arguments are packed into the structure so that opening a session and setting the proxy
  // option later share one set of checks. The casts only drop const; ReadProxyInfo does not write
  // through these pointers.
  WINHTTP_PROXY_INFO info{accessType, const_cast<LPWSTR>(proxy), const_cast<LPWSTR>(proxyBypass)};
  if (!ReadProxyInfo(&info, &s->proxyMode, &s->proxy, &s->bypass)) return FailHandle(ERROR_INVALID_PARAMETER);
  s->agent = Narrow(agent);
  return NewHandle(s);
}

HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD) {
  auto s = Get<SessionObject>(session);
  if (!s) return nullptr;
  if (!serverName || !serverName[0]) return FailHandle(ERROR_INVALID_PARAMETER);
  auto c = std::make_shared<ConnectionObject>(Api::kWinHttp);
  c->session = s;
  c->host = Narrow(serverName);
  // The port is stored as given, including 0, which is INTERNET_DEFAULT_PORT.
  c->port = port;
  return NewHandle(c);
}

HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR, LPCWSTR referrer,
                             LPCWSTR* acceptTypes, DWORD flags) {
  auto c = Get<ConnectionObject>(connect);
  if (!c) return nullptr;
  std::vector<std::string> accept;
  // The accept types are an array that ends with a null pointer; a null array means there are
  // none.
  for (LPCWSTR* t = acceptTypes; t && *t; ++t) accept.push_back(Narrow(*t));
  DWORD error = 0;
  auto r = NewRequest(Api::kWinHttp, c, Narrow(verb), Narrow(objectName), Narrow(referrer), accept, &error);
  if (!r) return FailHandle(error);
  // Set before the handle exists, while no other thread can reach the request, so no lock is
  // needed.
  r->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  return NewHandle(r);
}

BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (!headers) return Fail(ERROR_INVALID_PARAMETER);
  // A length of -1 means null-terminated text and is widened to Narrow's own marker. Passed on as
  // a DWORD it would be taken for a real length of 4294967295.
  std::string text = Narrow(headers, headersLength == static_cast<DWORD>(-1) ? static_cast<size_t>(-1) : headersLength);
  std::lock_guard<std::mutex> g(r->lock);
  if (DWORD e = AddHeaders(&r->headers, text, modifiers)) return Fail(e);
  return TRUE;
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
  // The lookup takes any kind of object because the options differ in what they apply to. A
  // connection matches neither cast below, so each known option refuses it as the wrong handle
  // type.
  std::shared_ptr<Object> o = FindHandle(handle, Api::kWinHttp);
  if (!o) return Fail(ERROR_INVALID_HANDLE);
  auto session = std::dynamic_pointer_cast<SessionObject>(o);
  auto request = std::dynamic_pointer_cast<RequestObject>(o);
  switch (option) {
    case WINHTTP_OPTION_PROXY: {
      if (!buffer || bufferLength < sizeof(WINHTTP_PROXY_INFO)) return Fail(ERROR_INVALID_PARAMETER);
      ProxyMode mode;
      std::string proxy, bypass;
      // Parsed into locals first, so a bad structure leaves the handle's present proxy settings as
      // they were.
      if (!ReadProxyInfo(static_cast<WINHTTP_PROXY_INFO*>(buffer), &mode, &proxy, &bypass))
        return Fail(ERROR_INVALID_PARAMETER);
      // A session and a request each hold their own proxy settings, so setting one here does not
      // touch the other object.
      if (session) {
        std::lock_guard<std::mutex> g(session->lock);
        session->proxyMode = mode;
        session->proxy = proxy;
        session->bypass = bypass;
      } else if (request) {
        std::lock_guard<std::mutex> g(request->lock);
        request->proxyMode = mode;
        request->proxy = proxy;
        request->bypass = bypass;
      } else {
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
      }
      return TRUE;
    }
    case WINHTTP_OPTION_AUTOLOGON_POLICY:
    case WINHTTP_OPTION_SECURITY_FLAGS: {
      if (!request) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
      if (!buffer || bufferLength != sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
      DWORD v;
      // Copied bytewise because the caller's buffer need not be aligned for a DWORD.
      std::memcpy(&v, buffer, sizeof v);
      std::lock_guard<std::mutex> g(request->lock);
      if (option == WINHTTP_OPTION_AUTOLOGON_POLICY) {
        if (v > WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH) return Fail(ERROR_INVALID_PARAMETER);
        request->autologon = v;
        return TRUE;
      }
      constexpr DWORD kKnown = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE |
                               SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
      // One unknown bit refuses the whole value, so a caller is not told that a flag it asked for
      // took effect when it did not.
      if (v & ~kKnown) return Fail(ERROR_INVALID_PARAMETER);
      // The value replaces the earlier flags instead of adding to them: passing 0 turns every
      // check back on. The host name check is kept apart in verifyHost, with the opposite sense.
      request->ignoreCertErrors = ((v & SECURITY_FLAG_IGNORE_UNKNOWN_CA) ? kIgnoreUnknownCa : 0) |
                                  ((v & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) ? kIgnoreDate : 0) |
                                  ((v & SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE) ? kIgnoreUsage : 0);
      request->verifyHost = (v & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) == 0;
      return TRUE;
    }
    case WINHTTP_OPTION_CLIENT_CERT_CONTEXT: {
      if (!request) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
      std::lock_guard<std::mutex> g(request->lock);
      // A null buffer removes the certificate and key, whatever the length says.
      if (!buffer) {
        request->clientCertificate.clear();
        request->clientKey.reset();
        return TRUE;
      }
      if (bufferLength < sizeof(CERT_CONTEXT)) return Fail(ERROR_INVALID_PARAMETER);
      auto* ctx = static_cast<const CERT_CONTEXT*>(buffer);
      if (!ctx->pbCertEncoded || ctx->cbCertEncoded == 0) return Fail(ERROR_INVALID_PARAMETER);
      // The caller frees the context right after: keep the certificate itself and its private key.
      // A certificate whose key cannot be had is kept all the same; a server that demands it then
      // ends the exchange with ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED.
      request->clientCertificate.assign(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
      // The key lookup may change the last error, but a missing key is no failure of this call, so
      // the caller's value is put back.
      const DWORD saved = GetLastError();
      request->clientKey.reset(platform::csp::CertificatePrivateKey(ctx), EVP_PKEY_free);
      SetLastError(saved);
      return TRUE;
    }
    default:
      return Fail(ERROR_WINHTTP_INVALID_OPTION);
  }
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
  std::shared_ptr<Object> o = FindHandle(handle, Api::kWinHttp);
  if (!o) return Fail(ERROR_INVALID_HANDLE);
  // -1 is the lowest value accepted; TimeoutMs then stores it as 0, the same as an explicit 0.
  if (resolveTimeout < -1 || connectTimeout < -1 || sendTimeout < -1 || receiveTimeout < -1)
    return Fail(ERROR_INVALID_PARAMETER);
  Timeouts t{TimeoutMs(resolveTimeout), TimeoutMs(connectTimeout), TimeoutMs(sendTimeout), TimeoutMs(receiveTimeout)};
  // Session and request hold separate timeouts, and all four are replaced together under the
  // object's lock.
  if (auto s = std::dynamic_pointer_cast<SessionObject>(o)) {
    std::lock_guard<std::mutex> g(s->lock);
    s->timeouts = t;
  } else if (auto r = std::dynamic_pointer_cast<RequestObject>(o)) {
    std::lock_guard<std::mutex> g(r->lock);
    r->timeouts = t;
  } else {
    return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  }
  return TRUE;
}

BOOL WinHttpSetCredentials(HINTERNET request, DWORD authTargets, DWORD authScheme, LPCWSTR userName,
                           LPCWSTR password, LPVOID) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (authTargets > WINHTTP_AUTH_TARGET_PROXY) return Fail(ERROR_INVALID_PARAMETER);
  // Exactly one scheme must be named. A combination of bits, such as the mask
  // WinHttpQueryAuthSchemes returns, is refused, so the caller has to pick one first.
  if (authScheme != WINHTTP_AUTH_SCHEME_BASIC && authScheme != WINHTTP_AUTH_SCHEME_NTLM &&
      authScheme != WINHTTP_AUTH_SCHEME_DIGEST && authScheme != WINHTTP_AUTH_SCHEME_NEGOTIATE)
    return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  // Server and proxy credentials are stored apart, so setting one leaves the other in place.
  Credentials& c = authTargets == WINHTTP_AUTH_TARGET_SERVER ? r->server : r->proxyCredentials;
  c.scheme = authScheme;
  c.user = Narrow(userName);
  c.password = Narrow(password);
  c.useDefault = false;
  return TRUE;
}

BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  // The whole body must come with this call: with 10 optional bytes a total of 0 or 10 is
  // accepted, and 20 is refused.
  if ((optionalLength && !optional) || (totalLength && totalLength != optionalLength))
    return Fail(ERROR_INVALID_PARAMETER);  // data written after the send is not offered
  std::string text;
  if (headers && headersLength != 0)
    text = Narrow(headers, headersLength == static_cast<DWORD>(-1) ? static_cast<size_t>(-1) : headersLength);
  // Default credentials are decided afresh on each send. They apply only while no server scheme
  // was set through WinHttpSetCredentials and the autologon policy is at its low level.
  std::lock_guard<std::mutex> g(r->lock);
  // The logged-on user's own credentials exist here only as a Kerberos ticket, for Negotiate.
  r->server.useDefault = r->server.scheme == 0 && r->autologon == WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  if (DWORD e = Send(r.get(), text, optional, optionalLength, false)) return Fail(e);
  return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (reserved) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  // There must be a send whose answer is still to be waited for.
  if (!r->sent || !r->transfer) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  Failure why;
  if (!r->transfer->WaitHead(&why)) {
    // Clearing the flag makes a repeated receive fail with the state error instead of waiting on
    // the failed transfer again.
    r->sent = false;
    return Fail(RequestFailureCode(*r, why));
  }
  // Opens the header, scheme and data-available queries, which refuse to run until a head has
  // arrived.
  r->answered = true;
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                         LPDWORD index) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  if (!r->answered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // The low 16 bits say which header is wanted and the high 16 bits how to return it. The number
  // flag is the only modifier accepted.
  DWORD level = infoLevel & 0xFFFF;
  DWORD modifiers = infoLevel & 0xFFFF0000u;
  if (modifiers & ~WINHTTP_QUERY_FLAG_NUMBER) return Fail(ERROR_WINHTTP_INVALID_QUERY_REQUEST);
  if (level == WINHTTP_QUERY_CUSTOM && (!name || !name[0])) return Fail(ERROR_INVALID_PARAMETER);
  std::string text;
  // Without an index the first occurrence is read.
  if (DWORD e = QueryHead(r->transfer->head(), level, level == WINHTTP_QUERY_CUSTOM ? Narrow(name) : std::string(),
                          index ? *index : 0, &text))
    return Fail(e);
  if (DWORD e = CopyQueryResult(text, (modifiers & WINHTTP_QUERY_FLAG_NUMBER) != 0, true, buffer, bufferLength)) return Fail(e);
  // The index moves on only after the copy succeeded, so a call that failed for lack of space can
  // be repeated for the same header. With two headers of one name, calls starting at index 0 read
  // both and leave it at 2.
  if (index) ++*index;
  return TRUE;
}

BOOL WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supportedSchemes, LPDWORD firstScheme, LPDWORD authTarget) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  if (!supportedSchemes || !firstScheme || !authTarget) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  if (!r->answered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  const ResponseHead& head = r->transfer->head();
  DWORD target;
  const char* header;
  // The status decides both who is asking and which header carries the challenge: 401 is the
  // server, 407 the proxy.
  if (head.status() == 401) {
    target = WINHTTP_AUTH_TARGET_SERVER;
    header = "WWW-Authenticate";
  } else if (head.status() == 407) {
    target = WINHTTP_AUTH_TARGET_PROXY;
    header = "Proxy-Authenticate";
  } else {
    return Fail(ERROR_INVALID_OPERATION);  // no challenge in this answer
  }
  std::vector<std::string> values;
  // A server may offer its schemes in several headers of the same name, so occurrences are
  // collected until Find returns null.
  for (size_t i = 0; const std::string* v = head.Find(header, i); ++i) values.push_back(*v);
  unsigned first = 0;
  unsigned all = ChallengeSchemes(values, &first);
  // A challenge with no recognised scheme fails like a missing one. The three outputs are written
  // only after this point, so they stay unchanged on failure.
  if (all == 0) return Fail(ERROR_INVALID_OPERATION);
  *supportedSchemes = all;
  *firstScheme = first;
  *authTarget = target;
  return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD numberOfBytesAvailable) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  std::lock_guard<std::mutex> g(r->lock);
  if (!r->answered) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  size_t n = 0;
  Failure why;
  if (!r->transfer->Available(&n, &why)) return Fail(RequestFailureCode(*r, why));
  // A count too large for a DWORD is reported as the largest DWORD, so it never wraps to a small
  // number. The caller may pass null when it does not need the count.
  if (numberOfBytesAvailable) *numberOfBytesAvailable = n > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(n);
  return TRUE;
}

BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead) {
  auto r = Get<RequestObject>(request);
  if (!r) return FALSE;
  // A null buffer is accepted only for a read of zero bytes, while the count pointer is always
  // required.
  if (!numberOfBytesRead || (!buffer && numberOfBytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> g(r->lock);
  if (DWORD e = ReadBody(r.get(), buffer, numberOfBytesToRead, numberOfBytesRead)) return Fail(e);
  return TRUE;
}

BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig) {
  if (!proxyConfig) return Fail(ERROR_INVALID_PARAMETER);
  // There is no desktop browser whose settings could be read: nothing is configured.
  *proxyConfig = WINHTTP_CURRENT_USER_IE_PROXY_CONFIG{FALSE, nullptr, nullptr, nullptr};
  // Succeeds with no proxy set, so callers can tell "nothing configured" from an error.
  return TRUE;
}

BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                           WINHTTP_PROXY_INFO* proxyInfo) {
  if (!Get<SessionObject>(session)) return FALSE;
  if (!url || !url[0] || !autoProxyOptions || !proxyInfo) return Fail(ERROR_INVALID_PARAMETER);
  // Neither discovery nor proxy scripts exist here: discovery finds nothing, a script cannot run.
  if (autoProxyOptions->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) return Fail(ERROR_WINHTTP_AUTODETECTION_FAILED);
  // Detection is tested first, so a caller that sets both flags gets the detection error.
  if (autoProxyOptions->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) return Fail(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  // With neither flag there is nothing to look up. No path through this function succeeds or
  // writes to proxyInfo, so callers need a fallback of their own.
  return Fail(ERROR_INVALID_PARAMETER);
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
  if (!CloseHandle(handle, Api::kWinHttp)) return Fail(ERROR_INVALID_HANDLE);
  return TRUE;
}

// The memory must come from malloc or its relatives, since it goes to free; null is allowed. The
// null result is this call's sign of success.
HGLOBAL GlobalFree(HGLOBAL memory) {
  std::free(memory);
  return nullptr;
}
