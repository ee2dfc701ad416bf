// Handles and the steps both HTTP client interfaces share (see client.h).
#include "platform/http/client.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <map>

#include "platform/base/codepage.h"

#include "platform/cert/trust.h"
#include "platform/http/loader.h"
#include "platform/http/winhttp.h"

namespace platform::http {

namespace {

// The two interfaces number their header queries, modifiers and header errors alike; the
// values are taken from one of them.
constexpr DWORD kQueryStatusCode = WINHTTP_QUERY_STATUS_CODE;
constexpr DWORD kQueryStatusText = WINHTTP_QUERY_STATUS_TEXT;
constexpr DWORD kQueryVersion = WINHTTP_QUERY_VERSION;
constexpr DWORD kQueryRawHeaders = WINHTTP_QUERY_RAW_HEADERS;
constexpr DWORD kQueryRawHeadersCrlf = WINHTTP_QUERY_RAW_HEADERS_CRLF;
constexpr DWORD kQueryCustom = WINHTTP_QUERY_CUSTOM;
constexpr DWORD kAdd = WINHTTP_ADDREQ_FLAG_ADD;
constexpr DWORD kHeaderNotFound = ERROR_WINHTTP_HEADER_NOT_FOUND;

// Handle values and the objects they stand for; `lock` guards both the map and `next`. The map is
// one owner of each object, and callers of FindHandle are others for as long as they keep the
// result.
struct Table {
  std::mutex lock;
  std::map<uintptr_t, std::shared_ptr<Object>> objects;
  // Handles run 0x1000, 0x1004, 0x1008 and so on, so a null handle is not in the table, and a
  // closed value is not given out again by the next NewHandle.
  uintptr_t next = 0x1000;
};

Table& Handles() {
  static auto* t = new Table;  // lives as long as the process: handles may be closed at exit
  return *t;
}

// Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61), so one range covers both cases. A colon is
// not accepted, which BuildUrl relies on.
bool IsHostChar(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '%';
}

bool IsIpv6(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

}  // namespace

// Gives the easy handle back to the connection for its next request. One spare is kept; `easy` is
// declared before the guard, so a handle that finds the place taken is destroyed after the lock is
// released.
RequestObject::~RequestObject() {
  if (transfer && connection) {
    EasyHandle easy = transfer->Release();
    std::lock_guard<std::mutex> g(connection->lock);
    if (!connection->spare) connection->spare = std::move(easy);
  }
}

HINTERNET NewHandle(std::shared_ptr<Object> object) {
  Table& t = Handles();
  std::lock_guard<std::mutex> g(t.lock);
  uintptr_t h = t.next;
  t.next += 4;
  t.objects.emplace(h, std::move(object));
  return reinterpret_cast<HINTERNET>(h);
}

// A handle of the other interface is treated like an unknown one. The returned pointer keeps the
// object alive even when another thread closes the handle meanwhile.
std::shared_ptr<Object> FindHandle(HINTERNET handle, Api api) {
  Table& t = Handles();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end() || it->second->api != api) return nullptr;
  return it->second;
}

bool CloseHandle(HINTERNET handle, Api api) {
  std::shared_ptr<Object> gone;  // released outside the table's lock
  Table& t = Handles();
  std::lock_guard<std::mutex> g(t.lock);
  auto it = t.objects.find(reinterpret_cast<uintptr_t>(handle));
  if (it == t.objects.end() || it->second->api != api) return false;
  gone = std::move(it->second);
  t.objects.erase(it);
  return true;
}

bool BuildUrl(bool secure, const std::string& host, INTERNET_PORT port, const std::string& object, std::string* url) {
  std::string name = host;
  unsigned p = port;
  // Only with these ports may one written in the host take over. With any other port the colon
  // stays in the name and IsHostChar refuses it.
  bool defaultPort = port == 0 || port == 80 || port == 443;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    if (!IsIpv6(name.substr(1, name.size() - 2))) return false;
  } else if (IsIpv6(name)) {
    // "::1" becomes "[::1]"; without the brackets its colons could not be told from the one before
    // a port.
    name.insert(name.begin(), '[');
    name.push_back(']');
  } else {
    size_t colon = name.find(':');
    if (colon != std::string::npos && defaultPort) {
      // "host:port" given as the server name: the port written there is honoured.
      std::string digits = name.substr(colon + 1);
      // Five digits at most keep stoul within its range (99999 is the largest it can see), and the
      // check below then refuses 0 and anything above 65535.
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
      p = static_cast<unsigned>(std::stoul(digits));
      if (p == 0 || p > 65535) return false;
      name.erase(colon);
    }
    if (name.empty()) return false;
    for (unsigned char c : name)
      if (!IsHostChar(c)) return false;
  }
  if (p == 0) p = secure ? 443 : 80;
  std::string u = secure ? "https://" : "http://";
  u += name;
  // The port is written unless it is the scheme's own: a secure request to port 80 keeps ":80",
  // while port 0 has become 443 by now and is left out.
  if (p != (secure ? 443u : 80u)) {
    u += ':';
    u += std::to_string(p);
  }
  u += NormalizeObject(object);
  *url = std::move(u);
  return true;
}

// Makes the object start with a slash and percent-encodes spaces, control characters and bytes
// from 0x7F up: the UTF-8 bytes C3 A9 become "%C3%A9". A '%' passes unchanged, so text that is
// already escaped is not escaped twice; '?' passes too and still begins the query.
std::string NormalizeObject(const std::string& object) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = object.empty() || object.front() != '/' ? "/" : "";
  for (unsigned char c : object) {
    if (c <= 0x20 || c >= 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Applies the lines one by one to *headers and returns 0 or an error code. Text that does not
// parse changes nothing, but when a later line is refused by its modifier, the lines before it
// stay applied.
DWORD AddHeaders(std::vector<HeaderLine>* headers, std::string_view text, DWORD modifiers) {
  std::vector<HeaderLine> lines;
  if (!ParseHeaderLines(text, &lines)) return ERROR_WINHTTP_INVALID_HEADER;
  for (HeaderLine& l : lines) {
    // Looked up anew for each line: push_back and erase below invalidate iterators, and an earlier
    // line of the same text may have added this name. With repeated headers the first one is the
    // match.
    auto existing = headers->end();
    for (auto it = headers->begin(); it != headers->end(); ++it)
      if (SameName(it->name, l.name)) {
        existing = it;
        break;
      }
    // The modifiers are tried in a fixed order: add-if-new wins over coalescing, coalescing over
    // replacing, and a plain add is what remains.
    if (modifiers & WINHTTP_ADDREQ_FLAG_ADD_IF_NEW) {
      if (existing != headers->end()) return ERROR_WINHTTP_HEADER_ALREADY_EXISTS;
      headers->push_back(std::move(l));
    } else if (modifiers & (WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA | WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON)) {
      if (existing == headers->end()) {
        headers->push_back(std::move(l));
      } else {
        // "gzip" joined with "br" becomes "gzip, br", or "gzip; br" with the semicolon flag; the
        // comma wins when both flags are set.
        existing->value += (modifiers & WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA) ? ", " : "; ";
        existing->value += l.value;
      }
    } else if (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) {
      if (existing == headers->end()) {
        // Replacing a missing header is an error unless the add flag is given too. With it the
        // line is appended, except that an empty value has nothing to remove and succeeds without
        // a change.
        if (!(modifiers & kAdd)) return kHeaderNotFound;
        if (!l.value.empty()) headers->push_back(std::move(l));
      } else if (l.value.empty()) {
        headers->erase(existing);  // replacing with nothing removes the header
      } else {
        existing->value = std::move(l.value);
      }
    } else {
      // Appends even when the name is already there, so repeated headers stay separate lines.
      headers->push_back(std::move(l));
    }
  }
  return 0;
}

// Builds a request without sending it. On failure the result is nullptr with *error set; on
// success *error is 0, left by AddHeaders.
std::shared_ptr<RequestObject> NewRequest(Api api, const std::shared_ptr<ConnectionObject>& connection,
                                          std::string method, std::string object, const std::string& referrer,
                                          const std::vector<std::string>& acceptTypes, DWORD* error) {
  auto r = std::make_shared<RequestObject>(api);
  r->connection = connection;
  r->method = method.empty() ? "GET" : std::move(method);
  // Spaces, control characters and bytes from 0x7F up would break the request line. Where char is
  // signed, the high bytes are negative and the first comparison catches them.
  for (char ch : r->method)
    if (ch <= ' ' || ch >= 0x7F) {
      *error = ERROR_INVALID_PARAMETER;
      return nullptr;
    }
  r->object = std::move(object);
  SessionObject& s = *connection->session;
  {
    // The settings are copied under the session's lock, so a later change to the session does not
    // reach this request.
    std::lock_guard<std::mutex> g(s.lock);
    r->proxyMode = s.proxyMode;
    r->proxy = s.proxy;
    r->bypass = s.bypass;
    r->timeouts = s.timeouts;
  }
  std::string extra;
  if (!referrer.empty()) extra += "Referer: " + referrer + "\r\n";
  std::string accept;
  // "text/html" and "image/png" give "text/html, image/png"; an empty list adds no Accept header.
  for (const std::string& t : acceptTypes) accept += (accept.empty() ? "" : ", ") + t;
  if (!accept.empty()) extra += "Accept: " + accept + "\r\n";
  if ((*error = AddHeaders(&r->headers, extra, kAdd))) return nullptr;
  return r;
}

// *ms is written whether or not the setting is taken; *refusal is filled only when the result is
// false.
bool ExchangeDeadlineSetting(uint32_t* ms, SettingRefusal* refusal) {
  const char* text = std::getenv("SIGMORA_HTTP_DEADLINE");
  uint32_t seconds = 60;
  // The upper limit also keeps the milliseconds within 32 bits: 86400 * 1000 is 86,400,000.
  const bool taken = ReadNumberSetting(text, 1, 86400, &seconds);
  if (!taken) {
    *refusal = RefuseSetting("SIGMORA_HTTP_DEADLINE", text, "целое число секунд от 1 до 86400",
                             "a whole number of seconds from 1 to 86400");
  }
  *ms = seconds * 1000;
  return taken;
}

// Reads the environment again at each call and drops the refusal; a caller that has to report a
// bad value uses ExchangeDeadlineSetting.
uint32_t ExchangeDeadlineMs() {
  uint32_t ms = 0;
  SettingRefusal unused;
  ExchangeDeadlineSetting(&ms, &unused);
  return ms;
}

namespace {

// Gathers the request's, connection's and session's settings into one Request and starts the
// transfer with it. False with *why set when the URL cannot be built; otherwise the result is the
// transfer's.
bool SendRequest(RequestObject* r, const std::vector<uint8_t>& body, bool hasBody, bool waitForHead, Failure* why) {
  ConnectionObject& c = *r->connection;
  SessionObject& s = *c.session;
  Request q;
  if (!BuildUrl(r->secure, c.host, c.port, r->object, &q.url)) {
    *why = Failure::kNameNotResolved;  // no server can have that name
    return false;
  }
  q.method = r->method;
  q.headers = r->headers;
  q.body = body;
  q.hasBody = hasBody;
  q.userAgent = s.agent;
  q.proxyMode = r->proxyMode;
  q.proxy = r->proxy;
  q.bypass = r->bypass;
  q.timeouts = r->timeouts;
  q.totalMs = ExchangeDeadlineMs();
  q.maxBody = kMaxAnswerBody;
  q.redirects = r->noRedirect ? Redirects::kNever : Redirects::kNoDowngrade;
  q.ignoreCertErrors = r->ignoreCertErrors;
  q.verifyHost = r->verifyHost;
  q.clientCertificate = r->clientCertificate;
  q.clientKey = r->clientKey;
  q.anchorsPem = platform::cert::TrustedRootsPem();  // a redirect may lead to https
  q.systemAnchors = true;
  // The credentials are taken whole from one place: a scheme or the default-login flag on the
  // request puts the connection's aside, and fields of the two are never mixed.
  q.server = r->server.scheme || r->server.useDefault ? r->server : c.server;
  q.proxyCredentials = r->proxyCredentials;

  // Made at the first send and kept for the repeats of this request. The connection's spare handle
  // is moved out under its lock, so two requests cannot take the same one; without a spare, the
  // transfer gets an empty handle.
  if (!r->transfer) {
    EasyHandle easy;
    {
      std::lock_guard<std::mutex> g(c.lock);
      easy = std::move(c.spare);
    }
    r->transfer = std::make_unique<Transfer>(&s.engine, std::move(easy));
  }
  return r->transfer->Start(q, why) && (!waitForHead || r->transfer->WaitHead(why));
}

}  // namespace

// Sends the request, or sends it again, and returns 0 or an error code. The headers given here
// replace those of the same name in r->headers and stay for later sends.
DWORD Send(RequestObject* r, std::string_view headers, const void* body, DWORD size, bool waitForHead) {
  if (r->sends >= kMaxSendsPerRequest) return 12015;  // the login was refused, however often asked
  if (!headers.empty()) {
    if (DWORD e = AddHeaders(&r->headers, headers, kAdd | WINHTTP_ADDREQ_FLAG_REPLACE)) return e;
  }
  // Counted before the attempt, so failed sends use up the allowance too; a call refused for its
  // headers does not.
  ++r->sends;
  // Cleared first, so that after a failed repeat ReadBody refuses instead of reading on from the
  // earlier exchange.
  r->sent = r->answered = false;
  const auto* p = static_cast<const uint8_t*>(body);
  // A null body with size 0 is an empty range here, and is then sent as having no body at all.
  std::vector<uint8_t> data(p, p + size);
  Failure why;
  if (!SendRequest(r, data, size != 0, waitForHead, &why)) return RequestFailureCode(*r, why);
  r->sent = true;
  // Without waiting for the head the request is sent but not yet answered, and ReadBody refuses
  // until `answered` is set.
  r->answered = waitForHead;
  return 0;
}

// `level` must be the bare query number, since the switch compares it whole. `index` counts
// repeated headers from 0; the status code, status text and version exist only at 0, and the raw
// forms ignore it. *text is left alone when nothing is found.
DWORD QueryHead(const ResponseHead& head, DWORD level, std::string_view custom, DWORD index, std::string* text) {
  static const struct {
    DWORD level;
    const char* name;
  } kNamed[] = {{0, "MIME-Version"},      {1, "Content-Type"},       {2, "Content-Transfer-Encoding"},
                {5, "Content-Length"},    {9, "Date"},               {23, "Connection"},
                {29, "Content-Encoding"}, {33, "Location"},          {37, "Server"},
                {40, "WWW-Authenticate"}, {41, "Proxy-Authenticate"}, {43, "Set-Cookie"},
                {63, "Transfer-Encoding"}};
  switch (level) {
    case kQueryStatusCode:
      if (index) return kHeaderNotFound;
      *text = std::to_string(head.status());
      return 0;
    case kQueryStatusText:
      if (index) return kHeaderNotFound;
      *text = head.reason();
      return 0;
    case kQueryVersion:
      if (index) return kHeaderNotFound;
      *text = head.version();
      return 0;
    case kQueryRawHeadersCrlf:
      *text = head.RawText("\r\n");
      return 0;
    // Every line, the status line included, ends in a NUL, and CopyQueryResult adds its own
    // terminator, so the list closes with two. The NUL is added as a one-character string because
    // a "\0" literal would append nothing.
    case kQueryRawHeaders: {
      *text = head.statusLine() + std::string(1, '\0');
      for (const HeaderLine& l : head.lines()) *text += l.name + ": " + l.value + std::string(1, '\0');
      return 0;
    }
    case kQueryCustom:
      if (const std::string* v = head.Find(custom, index)) {
        *text = *v;
        return 0;
      }
      return kHeaderNotFound;
    default:
      // Standard headers asked for by number are looked up by name; a number outside the table is
      // reported as not found.
      for (const auto& n : kNamed)
        if (n.level == level) {
          if (const std::string* v = head.Find(n.name, index)) {
            *text = *v;
            return 0;
          }
          return kHeaderNotFound;
        }
      return kHeaderNotFound;
  }
}

// *length counts bytes both ways: the room on entry, the size needed with its terminator when the
// buffer is too small, and the size without the terminator on success. For "200" as narrow text
// that is 4 needed and 3 returned.
DWORD CopyQueryResult(const std::string& text, bool number, bool wide, void* buffer, DWORD* length) {
  if (number) {
    // Ten digits at most keep stoull from overflowing, and the comparison then settles the edge:
    // 4294967295 passes, 4294967296 does not.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(text) > 0xFFFFFFFFull)
      return 12154;  // not a number
    if (!buffer || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      return ERROR_INSUFFICIENT_BUFFER;
    }
    DWORD v = static_cast<DWORD>(std::stoul(text));
    // Copied bytewise, as the caller's buffer need not be aligned for a DWORD.
    std::memcpy(buffer, &v, sizeof v);
    *length = sizeof(DWORD);
    return 0;
  }
  std::u16string w = wide ? platform::Utf8ToUtf16(text) : std::u16string();
  size_t unit = wide ? sizeof(WCHAR) : 1;
  const void* data = wide ? static_cast<const void*>(w.c_str()) : static_cast<const void*>(text.c_str());
  size_t need = ((wide ? w.size() : text.size()) + 1) * unit;
  // A larger size could not be reported through the 32-bit *length.
  if (need > 0xFFFFFFFFu) return ERROR_NOT_ENOUGH_MEMORY;
  if (!buffer || *length < need) {
    *length = static_cast<DWORD>(need);
    return ERROR_INSUFFICIENT_BUFFER;
  }
  // The size comes from the string and not from a search for its end, so the NULs inside a raw
  // header list are copied too, along with the terminator.
  std::memcpy(buffer, data, need);
  *length = static_cast<DWORD>(need - unit);
  return 0;
}

DWORD ReadBody(RequestObject* r, void* buffer, DWORD size, DWORD* read) {
  *read = 0;
  // Checked before the size, so even an empty read fails while there is no answer.
  if (!r->answered) return 12019;  // no answer to read from
  if (size == 0) return 0;
  size_t got = 0;
  Failure why;
  if (!r->transfer->Read(static_cast<uint8_t*>(buffer), size, &got, &why)) return RequestFailureCode(*r, why);
  *read = static_cast<DWORD>(got);
  return 0;
}

namespace {
// Held through a pointer made at the first use and never freed: a thread-local object with a
// destructor is registered with the C library at its first use (the report of any failure takes
// it), and a registration that finds no memory ends the process at once, with no report.
thread_local UnreachedServer* t_unreached = nullptr;
}  // namespace

namespace {

// What a refused TLS connection says of the server's certificate, in both languages; false for a
// failure that is not one of TLS. A server asking for a client certificate is no refusal: the
// caller may answer it with one and send again.
bool TlsRefusal(Failure f, std::string* russian, std::string* english) {
  switch (f) {
    case Failure::kSecureUntrustedRoot:
      *russian = "сертификат сервера не ведёт к доверенному корневому сертификату";
      *english = "the server's certificate does not lead to a trusted root";
      return true;
    case Failure::kSecureNameMismatch:
      *russian = "сертификат сервера выдан другому имени";
      *english = "the server's certificate names another host";
      return true;
    case Failure::kSecureDateInvalid:
      *russian = "срок действия сертификата сервера истёк или ещё не наступил";
      *english = "the server's certificate has expired or is not yet valid";
      return true;
    case Failure::kSecureOther:
      *russian = "согласование TLS не удалось";
      *english = "the TLS handshake failed";
      return true;
    default:
      return false;
  }
}

}  // namespace

// Translates the failure and, for a server that was not reached or whose TLS was refused, leaves a
// record for TakeUnreachedServer on the same thread. A newer record overwrites one not yet taken;
// other failures leave it as it is. When BuildUrl refuses the host there is no record, but the
// code is still returned.
DWORD RequestFailureCode(const RequestObject& r, Failure f) {
  const DWORD code = FailureCode(f, r.api);
  UnreachedServer server;
  const bool tls = TlsRefusal(f, &server.russian, &server.english);
  if (tls || f == Failure::kNameNotResolved || f == Failure::kCannotConnect || f == Failure::kTimeout) {
    // Only the part before '?' is used: "/a?x=1" is recorded as "/a", and an object without a
    // query is taken whole.
    std::string url;
    // The address without its query, which may carry what is not for the screen; the server's
    // credentials are never part of it.
    if (r.connection &&
        BuildUrl(r.secure, r.connection->host, r.connection->port, r.object.substr(0, r.object.find('?')), &url)) {
      server.code = code;
      server.url = std::move(url);
      // The TLS library's own reason, as the transport gives it, follows ours.
      if (tls && r.transfer) server.reason = r.transfer->Reason();
      if (t_unreached == nullptr) t_unreached = new UnreachedServer;
      *t_unreached = std::move(server);
    }
  }
  return code;
}

UnreachedServer TakeUnreachedServer() {
  UnreachedServer taken;
  // The swap leaves a blank record behind, so a second call returns an empty one until another
  // failure is recorded.
  if (t_unreached != nullptr) std::swap(taken, *t_unreached);
  return taken;
}

// Gives the number each interface reports for a failure. WinINet has a code for each kind of TLS
// refusal, while the other interface gets 12175 for all four, so there only the record made by
// RequestFailureCode tells them apart.
DWORD FailureCode(Failure f, Api api) {
  bool inet = api == Api::kWinInet;
  switch (f) {
    case Failure::kNone:
      return 0;
    case Failure::kNoEngine:
      return EngineLoadError();  // the loader's own code, as a missing library is reported
    case Failure::kInvalidUrl:
      return 12005;
    case Failure::kUnsupportedScheme:
      return 12006;
    case Failure::kNameNotResolved:
      return 12007;
    case Failure::kCannotConnect:
      return 12029;
    case Failure::kTimeout:
      return 12002;
    case Failure::kConnectionError:
      return 12030;
    case Failure::kSecureUntrustedRoot:
      return inet ? 12045 : 12175;
    case Failure::kSecureNameMismatch:
      return inet ? 12038 : 12175;
    case Failure::kSecureDateInvalid:
      return inet ? 12037 : 12175;
    case Failure::kSecureOther:
      return inet ? 12157 : 12175;
    case Failure::kClientCertNeeded:
      return 12044;
    case Failure::kRedirectFailed:
      return 12156;
    case Failure::kRedirectInsecure:
      // Only WinINet callers can tell a refused downgrade from another failed redirect; the others
      // get 12156 for both.
      return inet ? 12040 : 12156;
    case Failure::kTooLarge:
      return 12152;  // no answer of this size is one the caller can use
    case Failure::kOutOfMemory:
      return ERROR_NOT_ENOUGH_MEMORY;
    case Failure::kTooManyFiles:
      return ERROR_TOO_MANY_OPEN_FILES;
    case Failure::kHeadTooLarge:
      return inet ? 12152 : 12182;
    case Failure::kInvalidResponse:
      return 12152;
    case Failure::kLoginFailure:
      return 12015;
    case Failure::kInternal:
      return 12004;
  }
  // Reached only by a value that matches no case above, and reported like kInternal.
  return 12004;
}

}  // namespace platform::http
