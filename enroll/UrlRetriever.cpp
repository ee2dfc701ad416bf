/*
 * Fetches one page over WinHTTP and keeps its status, body and error for the caller. Timeout,
 * certificate settings and postData must be set before Retrieve, which runs Exchange and decides
 * whether a failure is printed and stored. Exchange splits the address, opens session, connection
 * and request in turn, sends, and reads the body only for an accepted status. The thread's last
 * error carries the reason from Exchange to Retrieve, and a zero there marks an answer refused for
 * its status alone. GetError then combines the stored error, the status and the body.
 */
#include "enroll/UrlRetriever.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/CertSearch.h"
#include "core/Msgs.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/http/winhttp.h"

namespace {

// Closes its handle on every return path. Locals are destroyed in reverse order, so Exchange
// closes the request first, then the connection, then the session.
struct HttpHandle {
  HINTERNET h = nullptr;
  HttpHandle() = default;
  HttpHandle(const HttpHandle&) = delete;
  HttpHandle& operator=(const HttpHandle&) = delete;
  ~HttpHandle() {
    if (h) WinHttpCloseHandle(h);
  }
};

bool Wide(const std::string& text, std::u16string* out) {
  out->clear();
  // MultiByteToWideChar fails on a length of zero, so an empty path is answered here as a success.
  if (text.empty()) return true;
  // The first call only measures; the second must fill exactly that many units.
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) return false;
  out->resize(static_cast<size_t>(n));
  return MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out->data(), n) == n;
}

// Only the text is lowered, so the prefix must be given in lower case. A text shorter than the
// prefix stops at its terminating zero, which matches no prefix character.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix; ++text, ++prefix) {
    const char a = (*text >= 'A' && *text <= 'Z') ? static_cast<char>(*text + 32) : *text;
    if (a != *prefix) return false;
  }
  return true;
}

// The client certificate by its thumbprint: the user's "MY" store, then the machine's.
PCCERT_CONTEXT FindByThumbprint(const BYTE* hash, DWORD size) {
  CRYPT_HASH_BLOB blob{size, const_cast<BYTE*>(hash)};
  if (HCERTSTORE store = CertOpenSystemStoreA(0, "MY")) {
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &blob, nullptr);
    CertCloseStore(store, 0);
    if (found) return found;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"MY");
  if (!store) return nullptr;
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_SHA1_HASH, &blob, nullptr);
  // Taken before CertCloseStore, which may change the last error.
  const DWORD err = GetLastError();
  CertCloseStore(store, 0);
  if (!found) SetLastError(err ? err : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return found;
}

}  // namespace

void UrlRetriever::SetClientCertificate(const char* thumbprint) {
  // Null leaves the old text in place, but the flag alone decides whether Exchange uses it. The
  // text's form is not checked until then.
  useClientCertificate_ = thumbprint != nullptr;
  if (thumbprint) thumbprint_ = thumbprint;
}

void UrlRetriever::SplitUrl(const std::string& address, std::string* host, std::string* path) {
  *host = address;
  path->clear();
  if (host->compare(0, 7, "http://") == 0) host->erase(0, 7);
  if (host->compare(0, 8, "https://") == 0) host->erase(0, 8);
  const size_t slash = host->find('/');
  if (slash != std::string::npos && slash != 0) {
    *path = host->substr(slash);
    host->resize(slash);
  }
}

DWORD UrlRetriever::GetError() const {
  // After a 404 Retrieve stores no error, so the status decides and the last line answers.
  if (lastError_) return lastError_;
  if (httpStatus == 200 || httpStatus == 301) return body_.empty() ? ERROR_WINHTTP_INVALID_SERVER_RESPONSE : 0;
  return ERROR_WINHTTP_CONNECTION_ERROR;
}

bool UrlRetriever::Retrieve(const char* address) {
  // Clears what earlier calls left, so that a nonzero value afterwards comes from this exchange.
  SetLastError(0);
  bool early = false;
  bool ok = Exchange(address);
  // The server answered with another status, such as 404, and no system call failed: Retrieve then
  // returns without printing, and the caller judges by httpStatus.
  if (!ok && httpStatus != 0 && httpStatus != 200 && httpStatus != 301 && GetLastError() == 0) early = true;
  // A 200 with an empty body is not a success: it goes on to the report below.
  if (ok && !body_.empty()) return true;
  if (early) return false;
  // The answer shown is bounded and shown as data: a failed exchange may have brought anything.
  const std::string text = "Retrieve url error.\nAddress:" + platform::ShownAsData(address ? address : "") +
                           "\nHttpStatus:" + std::to_string(httpStatus) + "\nData:" +
                           platform::ShownAsData(Body().substr(0, 4096));
  PrintTextLine(text.c_str());
  lastError_ = GetLastError();
  return false;
}

bool UrlRetriever::Exchange(const char* address) {
  if (!address) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  HttpHandle session, connection, request;
  session.h = WinHttpOpen(u"UrlRetriever {Mozilla MSIE 6 Win 2000}", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session.h) return false;
  // Zero keeps WinHTTP's own timeouts; otherwise one value serves for resolving, connecting,
  // sending and receiving alike.
  if (timeout_) {
    const int t = static_cast<int>(timeout_);
    if (!WinHttpSetTimeouts(session.h, t, t, t, t)) return false;
  }
  std::string host, path;
  SplitUrl(address, &host, &path);
  std::u16string wideHost, widePath;
  if (!Wide(host, &wideHost) || !Wide(path, &widePath)) return false;
  connection.h = WinHttpConnect(session.h, wideHost.c_str(), 0, 0);
  if (!connection.h) return false;
  DWORD n = static_cast<DWORD>(postData.size());
  // Drops one closing zero byte: "a=1" stored with its zero is 4 bytes, of which 3 are sent.
  if (n && postData.back() == 0) --n;
  // Chosen by the vector, not by n: a postData of a single zero byte is still a POST, with no
  // body.
  const char16_t* method = postData.empty() ? u"GET" : u"POST";
  // The scheme the address begins with decides; a "http://" further on (in a query value) does not.
  const bool secure = !StartsWithNoCase(address, "http://");
  request.h = WinHttpOpenRequest(connection.h, method, widePath.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!request.h) return false;
  if (!serverCertCheck_ || !hostNameCheck_) {
    // With the server check off, the host name setting is not consulted; with only the host name
    // check off, just a name mismatch is tolerated.
    DWORD flags = !serverCertCheck_ ? 0x3300 : SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    if (!WinHttpSetOption(request.h, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags)) return false;
  }
  if (n) {
    static const char16_t kType[] = u"Content-Type: application/x-www-form-urlencoded";
    // 47 is the header's length in characters without the terminating zero, and must change with
    // the text.
    WinHttpAddRequestHeaders(request.h, kType, 47, WINHTTP_ADDREQ_FLAG_ADD);
  }
  if (useClientCertificate_) {
    // A SHA-1 hash is 20 bytes, hence 40 hex digits; a thumbprint with spaces or colons is refused
    // as not found.
    if (thumbprint_.size() != 40) {
      SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
      return false;
    }
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!HexToBytes(thumbprint_.c_str(), 40, hash, &size)) {
      // Retrieve would take a failure with last error zero for something else, so a reason is
      // supplied when the conversion left none.
      if (GetLastError() == 0) SetLastError(static_cast<DWORD>(NTE_BAD_DATA));
      return false;
    }
    PCCERT_CONTEXT cert = FindByThumbprint(hash, size);
    if (!cert) return false;
    const BOOL set = WinHttpSetOption(request.h, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, const_cast<CERT_CONTEXT*>(cert),
                                      sizeof(CERT_CONTEXT));
    // Kept across the release of the certificate, which may overwrite it.
    const DWORD err = GetLastError();
    CertFreeCertificateContext(cert);
    if (!set) {
      SetLastError(err);
      return false;
    }
  }
  if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, n ? postData.data() : nullptr, n, n, 0) ||
      !WinHttpReceiveResponse(request.h, nullptr))
    return false;
  DWORD status = 0, statusSize = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &statusSize, WINHTTP_NO_HEADER_INDEX))
    return false;
  // Set only once headers have arrived, so zero in httpStatus tells callers that no answer came.
  httpStatus = status;
  if (status != 0 && status != 200 && status != 301) {
    // Tells Retrieve that the status, not a failed call, ended the exchange.
    SetLastError(0);
    return false;
  }
  for (;;) {
    DWORD count = 0;
    if (!WinHttpQueryDataAvailable(request.h, &count)) return false;
    if (count == 0) break;
    // Each block is appended at the old end. A read may bring less than was announced: with 100
    // bytes held, 50 announced and 30 read, the body grows to 150 and is cut to 130.
    const size_t at = body_.size();
    body_.resize(at + count);
    DWORD read = 0;
    if (!WinHttpReadData(request.h, body_.data() + at, count, &read)) {
      // Removes the unfilled space but keeps earlier blocks, which Retrieve can then show in its
      // report.
      body_.resize(at);
      return false;
    }
    body_.resize(at + read);
  }
  return true;
}
