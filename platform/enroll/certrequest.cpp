// CCertRequest over a Windows CA's web enrollment pages: Submit posts certfnsh.asp with
// Mode=newreq, RetrievePending with Mode=chkpnd; the answer page says issued, pending, denied,
// issued then revoked, or failed; an issued page carries the PKCS #7 with the chain, and the
// request ID comes in the Set-Cookie header. The configuration is "https://[user:password@]host
// [:port]/path"; the server's certificate must chain to our "Root" store. User and password go
// by HTTP authentication. A "\\host\CA" configuration needs DCOM and is not supported.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/enroll/certcli.h"
#include "platform/enroll/webanswer.h"
#include "platform/http/wininet.h"

const CLSID CLSID_CCertRequest = {0x98AFF3F0, 0x5524, 0x11D0, {0x88, 0x12, 0x00, 0xA0, 0xC9, 0x03, 0xB8, 0x3C}};
const IID IID_ICertRequest = {0x014E4840, 0x5523, 0x11D0, {0x88, 0x12, 0x00, 0xA0, 0xC9, 0x03, 0xB8, 0x3C}};
const IID IID_ICertRequest2 = {0xA4772988, 0x4A85, 0x4FA9, {0x82, 0x4E, 0xB5, 0xCF, 0x5C, 0x16, 0x40, 0x5A}};
const IID IID_ICertRequest3 = {0xAFC8F92B, 0x33A2, 0x4861, {0xBF, 0x36, 0x29, 0x19, 0xD9, 0x2F, 0x4A, 0x4C}};

namespace {

constexpr HRESULT kBadAnswer = HRESULT_FROM_WIN32(ERROR_HTTP_INVALID_SERVER_RESPONSE);

// Closes its handle at scope end. A copy would close the same handle twice, so pass it by
// reference.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h) InternetCloseHandle(h);
  }
};

// A failed call may leave the last error at 0, and HRESULT_FROM_WIN32(0) is S_OK; E_FAIL keeps
// such a failure a failure.
HRESULT LastFailure() {
  const DWORD e = GetLastError();
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// The parts of a configuration; false for anything but an https:// address.
struct Config {
  std::string user, password, host, folder;
  INTERNET_PORT port = 443;
};

// Splits the address by hand. After the scheme, "user:pw@host:8443/certsrv" gives user "user",
// password "pw", host "host", port 8443 and folder "/certsrv/". The final slash matters because
// Exchange appends the page name directly to the folder.
bool ParseConfig(const std::string& text, Config& c) {
  if (text.compare(0, 8, "https://") != 0) return false;
  std::string rest = text.substr(8);
  const size_t slash = rest.find('/');
  // Without a slash the position is npos, and substr then takes the whole rest as the authority.
  std::string authority = rest.substr(0, slash);
  c.folder = slash == std::string::npos ? "/" : rest.substr(slash);
  if (c.folder.back() != '/') c.folder += '/';
  // The last '@' ends the user information and the first ':' inside it ends the user name, so a
  // password may contain both characters while a user name may not contain a colon.
  if (const size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    const size_t colon = userinfo.find(':');
    c.user = userinfo.substr(0, colon);
    if (colon != std::string::npos) c.password = userinfo.substr(colon + 1);
  }
  // A colon with ']' after it lies inside a bracketed IPv6 address and starts no port: "[::1]"
  // keeps port 443, while "[::1]:8443" is split at its last colon.
  if (const size_t colon = authority.rfind(':'); colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    char* end = nullptr;
    const unsigned long p = std::strtoul(authority.c_str() + colon + 1, &end, 10);
    // Trailing characters as in "443x" stop the parse early and are refused; an empty port as in
    // "host:" parses as 0 and is refused too.
    if (*end != '\0' || p == 0 || p > 65535) return false;
    c.port = static_cast<INTERNET_PORT>(p);
    authority.resize(colon);
  }
  c.host = authority;
  return !c.host.empty();
}

struct Page {
  DWORD status = 0;
  std::string body;
  std::string cookie;
};

// One exchange with a page of the CA: a POST of `form`, or a GET when it is empty.
HRESULT Exchange(const Config& c, const std::string& page, const std::string& form, Page& out) {
  // Members of one declaration are destroyed in reverse order, so the request closes before the
  // connection and the connection before the session.
  Handle session, connection, request;
  session.h = InternetOpenA("CertRequest", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!session.h) return LastFailure();
  connection.h = InternetConnectA(session.h, c.host.c_str(), c.port, c.user.empty() ? nullptr : c.user.c_str(),
                                  c.user.empty() ? nullptr : c.password.c_str(), INTERNET_SERVICE_HTTP, 0, 0);
  if (!connection.h) return LastFailure();
  LPCSTR accept[] = {"*/*", nullptr};
  const std::string object = c.folder + page;
  request.h = HttpOpenRequestA(connection.h, form.empty() ? "GET" : "POST", object.c_str(), nullptr, nullptr, accept,
                               INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_UI, 0);
  if (!request.h) return LastFailure();
  if (!form.empty()) {
    static const char kType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
    // The length -1 tells WinINet to measure the null-terminated header itself.
    if (!HttpAddRequestHeadersA(request.h, kType, static_cast<DWORD>(-1), HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
      return LastFailure();
  }
  if (!HttpSendRequestA(request.h, nullptr, 0, form.empty() ? nullptr : const_cast<char*>(form.data()),
                        static_cast<DWORD>(form.size())))
    return LastFailure();
  DWORD size = sizeof out.status;
  // With the NUMBER flag the status arrives as a DWORD instead of text, which is why the buffer is
  // out.status itself.
  if (!HttpQueryInfoA(request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &out.status, &size, nullptr))
    return LastFailure();
  std::vector<char> cookie(16384);
  size = static_cast<DWORD>(cookie.size());
  // A page without this header is no error; the cookie just stays empty. On success size holds the
  // length without the terminator.
  if (HttpQueryInfoA(request.h, HTTP_QUERY_SET_COOKIE, cookie.data(), &size, nullptr)) out.cookie.assign(cookie.data(), size);
  char chunk[8192];
  for (;;) {  // a page cut short (size or time bound passed, connection broken) is a failure
    DWORD got = 0;
    if (!InternetReadFile(request.h, chunk, sizeof chunk, &got)) return LastFailure();
    // A successful read of zero bytes marks the end of the body.
    if (got == 0) return S_OK;
    out.body.append(chunk, got);
  }
}

// Percent-encodes what is not a letter, digit, '.', '-' or '_', and drops CR and LF, so Base64
// broken into lines travels as one. "a+b" becomes "a%2Bb"; a bare '+' would be read as a space in
// a form.
std::string FormEncode(const std::string& text) {
  std::string out;
  char hex[4];
  // The unsigned type matters: a negative char would reach %02X sign-extended and print as eight
  // digits, which hex cannot hold. Two digits, the percent sign and the terminator fill its four
  // bytes.
  for (unsigned char ch : text) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
        ch == '_') {
      out += static_cast<char>(ch);
    } else if (ch != '\r' && ch != '\n') {
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      out += hex;
    }
  }
  return out;
}

// Holds the outcome of the latest exchange for the getters: Submit and RetrievePending go through
// Configure and Decide, which store certificate, message and request ID. The caller then reads
// them from the same object, so a second call on it replaces the first one's results.
class CertRequest final : public ICertRequest3 {
 public:
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // One pointer serves all these IDs because the interfaces form a single inheritance line, and
    // it keeps the IUnknown identity the same for each query.
    if (riid == IID_IUnknown || riid == IID_ICertRequest || riid == IID_ICertRequest2 || riid == IID_ICertRequest3) {
      *object = static_cast<ICertRequest3*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    // The count is copied first because refs_ no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  // S_OK means that the answer page was read, not that a certificate was issued; the verdict is in
  // the disposition.
  HRESULT Submit(LONG, BSTR request, BSTR attributes, BSTR config, LONG* disposition) override {
    if (!disposition) return E_POINTER;
    Config c;
    if (HRESULT hr = Configure(config, c)) return hr;
    std::string friendly = "CertRequest:";
    for (int i = 0; i < 20; ++i) friendly += static_cast<char>('A' + std::rand() % 25);
    const std::string form = "CertRequest=" + FormEncode(BstrUtf8(request)) + "&CertAttrib=" + FormEncode(BstrUtf8(attributes)) +
                             "&Mode=newreq&TargetStoreFlags=0&SaveCert=no&FriendlyType=" + FormEncode(friendly);
    return Decide(c, form, disposition);
  }

  HRESULT RetrievePending(LONG id, BSTR config, LONG* disposition) override {
    if (!disposition) return E_POINTER;
    Config c;
    if (HRESULT hr = Configure(config, c)) return hr;
    // Set before the exchange, so GetRequestId names the request asked about even when the
    // exchange fails or the page gives no ID.
    requestId_ = id;
    return Decide(c, "Mode=chkpnd&TargetStoreFlags=0&SaveCert=no&ReqID=" + std::to_string(id), disposition);
  }

  HRESULT GetLastStatus(LONG* status) override {
    if (!status) return E_POINTER;
    *status = lastStatus_;
    return S_OK;
  }
  HRESULT GetRequestId(LONG* id) override {
    if (!id) return E_POINTER;
    *id = requestId_;
    return S_OK;
  }
  HRESULT GetDispositionMessage(BSTR* text) override {
    if (!text) return E_POINTER;
    *text = SysAllocStringUtf8(message_);
    return *text ? S_OK : E_OUTOFMEMORY;
  }
  // Usable only after an issued answer; until then it returns E_UNEXPECTED. The low byte of flags
  // picks the output form: binary is refused, the header form gets PEM lines around the stored
  // text, and other values get the text alone.
  HRESULT GetCertificate(LONG flags, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (certificate_.empty()) return E_UNEXPECTED;
    if ((flags & 0xFF) == CR_OUT_BINARY) return E_INVALIDARG;
    std::string text = certificate_;
    if ((flags & 0xFF) == CR_OUT_BASE64HEADER) text = "-----BEGIN PKCS7-----\r\n" + text + "\r\n-----END PKCS7-----\r\n";
    *out = SysAllocStringUtf8(text);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  // Fetches with GET, since the form is empty, and leaves the stored results of the last request
  // untouched. The chain flag chooses the PKCS #7 page over the single certificate.
  HRESULT GetCACertificate(LONG, BSTR config, LONG flags, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    Config c;
    if (HRESULT hr = Configure(config, c)) return hr;
    Page page;
    const bool chain = (flags & CR_OUT_CHAIN) != 0;
    if (HRESULT hr = Exchange(c, chain ? "certnew.p7b?ReqID=CACert&Renewal=0&Enc=b64" : "certnew.cer?ReqID=CACert&Renewal=0&Enc=b64",
                              std::string(), page))
      return hr;
    // An error page can also arrive with status 200, so the body must hold a PEM block as well; it
    // is then returned whole.
    if (page.status != 200 || page.body.find("-----BEGIN") == std::string::npos) return kBadAnswer;
    *out = SysAllocStringUtf8(page.body);
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT GetCAProperty(BSTR, LONG, LONG, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
  // Type 1 forgets the stored credentials and type 4 stores new ones. They take effect in
  // Configure, at the next call.
  HRESULT SetCredential(LONG, LONG authType, BSTR credential, BSTR password) override {
    if (authType == 1) {
      user_.clear();
      password_.clear();
      return S_OK;
    }
    if (authType != 4 || !credential) return E_INVALIDARG;
    user_ = BstrUtf8(credential);
    password_ = BstrUtf8(password);
    return S_OK;
  }

 private:
  HRESULT Configure(BSTR config, Config& c) {
    const std::string text = BstrUtf8(config);
    if (text.compare(0, 2, "\\\\") == 0) return REGDB_E_CLASSNOTREG;  // DCOM to the CA's server
    if (!ParseConfig(text, c)) return E_INVALIDARG;
    // A user named in the configuration wins, together with its password even when that is empty;
    // the stored pair is used only as a whole.
    if (!user_.empty() && c.user.empty()) {
      c.user = user_;
      c.password = password_;
    }
    return S_OK;
  }

  // Posts the form and reads the page's verdict.
  HRESULT Decide(const Config& c, const std::string& form, LONG* disposition) {
    // Cleared before the exchange, so a failed or pending answer cannot leave an earlier
    // certificate for GetCertificate.
    certificate_.clear();
    Page page;
    if (HRESULT hr = Exchange(c, "certfnsh.asp", form, page)) return hr;
    platform::enroll::WebAnswer answer;
    const HRESULT hr = platform::enroll::ReadWebAnswer(page.status, page.cookie, page.body, &answer);
    // Taken before the failure check, so an ID that came with a failed answer is kept; without a
    // positive ID the earlier value stays.
    if (answer.requestId > 0) requestId_ = answer.requestId;
    if (FAILED(hr)) return hr;
    certificate_ = std::move(answer.certificate);
    return Set(disposition, answer.disposition, answer.message);
  }

  HRESULT Set(LONG* disposition, LONG value, const char* text) {
    *disposition = value;
    // Copies the text, because the answer it came from is local to Decide.
    message_ = text;
    lastStatus_ = 0;
    return S_OK;
  }

  ULONG refs_ = 1;
  LONG requestId_ = 0;
  LONG lastStatus_ = 0;
  std::string message_, certificate_, user_, password_;
};

// The object starts with a count of 1, which belongs to whoever receives this pointer.
IUnknown* MakeCertRequest() { return static_cast<ICertRequest3*>(new CertRequest()); }

const ComClassRegistration registerCertRequest(CLSID_CCertRequest, MakeCertRequest);

}  // namespace
