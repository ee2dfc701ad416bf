#include "pki/TspHttp.h"

#include <list>
#include <mutex>
#include <vector>

#include "pki/TspErrors.h"
#include "platform/base/lasterror.h"
#include "platform/base/securebuffer.h"

namespace Tessaviro::PKI {

namespace {

class HandleHolder {
 public:
  HandleHolder() = default;
  explicit HandleHolder(HINTERNET h) : m_h(h) {}
  ~HandleHolder() { Close(); }
  HandleHolder(const HandleHolder&) = delete;
  HandleHolder& operator=(const HandleHolder&) = delete;
  HINTERNET Get() const { return m_h; }
  void Close() {
    if (m_h) WinHttpCloseHandle(m_h);
    m_h = nullptr;
  }

 private:
  HINTERNET m_h = nullptr;
};

struct Cracked {
  INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
  std::u16string host;
  INTERNET_PORT port = 0;
  std::u16string user;
  std::u16string password;
  std::u16string path;   // path and query
  std::u16string extra;
  std::u16string fromHost;  // the text from the host name to the end of the port
};

Cracked Crack(const std::u16string& url) {
  URL_COMPONENTS c{};
  c.dwStructSize = sizeof c;
  c.dwSchemeLength = c.dwHostNameLength = c.dwUserNameLength = c.dwPasswordLength = c.dwUrlPathLength =
      c.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(reinterpret_cast<LPCWSTR>(url.c_str()), static_cast<DWORD>(url.size()), 0, &c)) ThrowLastError();
  auto part = [](LPWSTR p, DWORD n) { return p && n ? std::u16string(reinterpret_cast<const char16_t*>(p), n) : std::u16string(); };
  Cracked r;
  r.scheme = c.nScheme;
  r.host = part(c.lpszHostName, c.dwHostNameLength);
  r.port = c.nPort;
  r.user = part(c.lpszUserName, c.dwUserNameLength);
  r.password = part(c.lpszPassword, c.dwPasswordLength);
  r.path = part(c.lpszUrlPath, c.dwUrlPathLength);
  r.extra = part(c.lpszExtraInfo, c.dwExtraInfoLength);
  if (c.lpszHostName) {
    const char16_t* start = reinterpret_cast<const char16_t*>(c.lpszHostName);
    const char16_t* end = start + c.dwHostNameLength;
    const char16_t* urlEnd = url.c_str() + url.size();
    // host, then an optional ":port"
    const char16_t* p = end;
    if (p < urlEnd && *p == u':') {
      ++p;
      while (p < urlEnd && *p >= u'0' && *p <= u'9') ++p;
    }
    r.fromHost.assign(start, p);
  }
  return r;
}

void GetIeProxyForUrl(const std::u16string& url, HINTERNET session, std::u16string& proxy, std::u16string& bypass) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) {
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return;
    ThrowLastError();
  }
  auto take = [](LPWSTR p) {
    std::u16string s = p ? std::u16string(reinterpret_cast<const char16_t*>(p)) : std::u16string();
    if (p) GlobalFree(p);
    return s;
  };
  bypass = take(config.lpszProxyBypass);
  proxy = take(config.lpszProxy);
  std::u16string script = take(config.lpszAutoConfigUrl);
  if (!proxy.empty()) return;
  if (script.empty() && !config.fAutoDetect) return;
  WINHTTP_AUTOPROXY_OPTIONS options{};
  if (config.fAutoDetect) {
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
  } else {
    options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
    options.lpszAutoConfigUrl = reinterpret_cast<LPCWSTR>(script.c_str());
  }
  options.dwFlags |= WINHTTP_AUTOPROXY_RUN_INPROCESS;
  options.fAutoLogonIfChallenged = TRUE;
  Cracked c = Crack(url);
  std::u16string target = (c.scheme == INTERNET_SCHEME_HTTPS ? u"https://" : u"http://") + c.host;
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, reinterpret_cast<LPCWSTR>(target.c_str()), &options, &info)) {
    DWORD e = GetLastError();
    if (e == ERROR_WINHTTP_AUTODETECTION_FAILED || e == ERROR_NOT_FOUND) return;
    ThrowLastError();
  }
  proxy = take(info.lpszProxy);
  bypass = take(info.lpszProxyBypass);
}

LPCWSTR W(const std::u16string& s) { return reinterpret_cast<LPCWSTR>(s.c_str()); }

void SetCredentials(HINTERNET request, DWORD target, DWORD scheme, const std::u16string& user,
                    const std::u16string& password) {
  if (!WinHttpSetCredentials(request, target, scheme, W(user), W(password), nullptr)) ThrowLastError();
}

// Sessions between clients. A session is lent to one client at a time, so two clients never
// share a connection; what a session's connections mean (the proxy and its credentials, the
// server's credentials, the user agent) is its key, and a client only takes a session of its own
// key. TLS needs no place in the key: the exchange sets no security flags and presents no client
// certificate, so every session validates servers alike.
class SessionPool {
 public:
  // An idle session of that key, or a new one; null with the last error set.
  HINTERNET Take(const std::u16string& key, const char16_t* userAgent) {
    {
      std::lock_guard<std::mutex> g(m_lock);
      for (auto it = m_idle.begin(); it != m_idle.end(); ++it) {
        if (it->key != key) continue;
        HINTERNET s = it->session;
        Forget(it);
        return s;
      }
    }
    return WinHttpOpen(reinterpret_cast<LPCWSTR>(userAgent), WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                       WINHTTP_NO_PROXY_BYPASS, 0);
  }

  // Keeps the session for the next client of its key; the longest unused ones past the bound
  // are closed with their connections.
  void Give(const std::u16string& key, HINTERNET session) {
    std::vector<HINTERNET> closing;
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_idle.push_front(Idle{key, session});
      while (m_idle.size() > kTspIdleSessions) {
        closing.push_back(m_idle.back().session);
        Forget(std::prev(m_idle.end()));
      }
    }
    for (HINTERNET s : closing) WinHttpCloseHandle(s);
  }

 private:
  struct Idle {
    std::u16string key;  // holds credentials: wiped when the entry goes
    HINTERNET session;
  };
  void Forget(std::list<Idle>::iterator it) {
    platform::SecureWipe(it->key.data(), it->key.size() * sizeof(char16_t));
    m_idle.erase(it);
  }

  std::mutex m_lock;
  std::list<Idle> m_idle;  // most recently given first
};

SessionPool& Pool() {
  static auto* pool = new SessionPool();  // lives as long as the process, like its sessions
  return *pool;
}

// What a session's connections mean for this exchange.
std::u16string SessionKey(const char16_t* userAgent, const std::u16string& proxy, const std::u16string& user,
                          const std::u16string& password) {
  std::u16string key = userAgent;
  for (const std::u16string* part : {&proxy, &user, &password}) {
    key += u'\n';
    for (char c : std::to_string(part->size())) key += static_cast<char16_t>(c);  // lengths keep the parts apart
    key += u':';
    key += *part;
  }
  return key;
}

// Hands the settings' pooled session back; the settings hold none afterwards.
void GiveBack(TspHttpSettings& settings) {
  Pool().Give(settings.sessionKey, settings.session);
  platform::SecureWipe(settings.sessionKey.data(), settings.sessionKey.size() * sizeof(char16_t));
  settings.sessionKey.clear();
  settings.session = nullptr;
}

}  // namespace

TspHttpSettings::~TspHttpSettings() {
  if (!session) return;
  if (sessionKey.empty()) {
    WinHttpCloseHandle(session);
  } else {
    GiveBack(*this);
  }
}

CBlob TspHttpPost(TspHttpSettings& settings, const char16_t* userAgent, const char16_t* header, const CBlob& body) {
  settings.status = 0;
  Cracked server = Crack(settings.url);
  std::u16string objectName = server.path + server.extra;
  if (!objectName.empty() && objectName[0] == u'/') objectName.erase(0, 1);
  std::u16string serverUser, serverPassword;
  if (!server.user.empty()) {
    serverUser = server.user;
    serverPassword = server.password;
  }

  // A session whose key no longer fits (the address now names other credentials) goes back for
  // a client it fits; a session the caller opened itself is used as it is.
  std::u16string key = SessionKey(userAgent, settings.proxy, serverUser, serverPassword);
  if (settings.session && !settings.sessionKey.empty() && settings.sessionKey != key) GiveBack(settings);
  if (!settings.session) {
    HINTERNET s = Pool().Take(key, userAgent);
    if (!s) ThrowLastError();
    settings.session = s;
    settings.sessionKey = key;
  }
  platform::SecureWipe(key.data(), key.size() * sizeof(char16_t));

  std::u16string proxy, bypass, proxyUser, proxyPassword;
  if (settings.proxy.empty()) {
    GetIeProxyForUrl(settings.url, settings.session, proxy, bypass);
  } else {
    Cracked p = Crack(settings.proxy);
    if (!p.path.empty() || !p.extra.empty()) ThrowWin32Error(ERROR_WINHTTP_INVALID_URL);
    if (!p.user.empty()) {
      proxyUser = p.user;
      proxyPassword = p.password;
    }
    proxy = (p.scheme == INTERNET_SCHEME_HTTPS ? u"https://" : u"http://") + p.fromHost;
  }
  if (!proxy.empty()) {
    WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, const_cast<LPWSTR>(W(proxy)),
                            const_cast<LPWSTR>(W(bypass))};
    if (!WinHttpSetOption(settings.session, WINHTTP_OPTION_PROXY, &info, sizeof info)) ThrowLastError();
  }

  HandleHolder connect(WinHttpConnect(settings.session, W(server.host), server.port, 0));
  if (!connect.Get()) ThrowLastError();
  const bool secure = server.scheme == INTERNET_SCHEME_HTTPS;
  HandleHolder request(WinHttpOpenRequest(connect.Get(), reinterpret_cast<LPCWSTR>(u"POST"), W(objectName), nullptr,
                                          WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          secure ? WINHTTP_FLAG_SECURE : 0));
  if (!request.Get()) ThrowLastError();
  DWORD logon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  if (!WinHttpSetOption(request.Get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &logon, sizeof logon)) ThrowLastError();
  if (secure) WinHttpSetOption(request.Get(), WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0);

  DWORD lastStatus = 0;
  DWORD lastError = 0;
  // Resends and challenges share one budget, so no server can keep the exchange going for ever.
  for (int sends = 0;; ++sends) {
    if (sends == kTspMaxSends) {
      if (lastError) ThrowWin32Error(lastError);
      break;
    }
    if (!proxyUser.empty() && lastStatus != 0)
      SetCredentials(request.Get(), WINHTTP_AUTH_TARGET_PROXY, settings.proxyAuthScheme, proxyUser, proxyPassword);
    if (!WinHttpSendRequest(request.Get(), reinterpret_cast<LPCWSTR>(header), static_cast<DWORD>(-1),
                            const_cast<BYTE*>(body.pbData()), body.cbData(), body.cbData(), 0) ||
        !WinHttpReceiveResponse(request.Get(), nullptr)) {
      DWORD e = GetLastError();
      if (e == ERROR_WINHTTP_RESEND_REQUEST) {
        lastError = e;
        continue;
      }
      // A server that asks for a client certificate: the status is read like any other answer.
      if (e != ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED) ThrowLastError();
    }
    lastError = 0;
    DWORD status = 0, cb = sizeof status;
    if (!WinHttpQueryHeaders(request.Get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &cb, WINHTTP_NO_HEADER_INDEX))
      ThrowLastError();
    settings.status = status;
    DWORD supported = 0, first = 0, target = 0;
    if (!WinHttpQueryAuthSchemes(request.Get(), &supported, &first, &target) &&
        GetLastError() != ERROR_INVALID_OPERATION)
      ThrowLastError();
    if (status != 401 && status != 407) break;
    if (!WinHttpQueryAuthSchemes(request.Get(), &supported, &first, &target)) return CBlob();
    const bool toServer = target == WINHTTP_AUTH_TARGET_SERVER;
    DWORD scheme = toServer ? settings.serverAuthScheme : settings.proxyAuthScheme;
    const std::u16string& user = toServer ? serverUser : proxyUser;
    const std::u16string& password = toServer ? serverPassword : proxyPassword;
    if (!(scheme & supported)) break;
    if (user.empty() && (scheme == WINHTTP_AUTH_SCHEME_NTLM || scheme == WINHTTP_AUTH_SCHEME_NEGOTIATE)) {
      DWORD low = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
      if (!WinHttpSetOption(request.Get(), WINHTTP_OPTION_AUTOLOGON_POLICY, &low, sizeof low)) ThrowLastError();
    } else {
      SetCredentials(request.Get(), toServer ? WINHTTP_AUTH_TARGET_SERVER : WINHTTP_AUTH_TARGET_PROXY, scheme, user,
                     password);
    }
    if (status == lastStatus) break;
    lastStatus = status;
  }

  // Gathered in a buffer that grows geometrically: a long answer in many small reads costs
  // linear time, not a copy of everything read so far per read.
  std::vector<BYTE> received;
  if (settings.status >= 200 && settings.status <= 299) {
    std::vector<BYTE> chunk(0x10000);
    for (;;) {
      DWORD read = 0;
      if (!WinHttpReadData(request.Get(), chunk.data(), static_cast<DWORD>(chunk.size()), &read)) ThrowLastError();
      if (read == 0) break;
      received.insert(received.end(), chunk.data(), chunk.data() + read);
    }
  }
  return CBlob(received.data(), static_cast<DWORD>(received.size()));
}

}  // namespace Tessaviro::PKI
