// The commands -creatcert and -pendcert: a request sent to a certification authority and its
// answer installed, or a pending request's ID handed out and polled later. Two roads: a Windows
// CA's web enrollment pages over plain HTTP, driven here page by page, and the CA client object
// (a Windows CA's pages over HTTPS, or the NXCA web application).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/CertSearch.h"
#include "core/GetchWin.h"
#include "core/Msgs.h"
#include "core/Options.h"
#include "core/SecureBuffer.h"
#include "core/encodings.h"
#include "enroll/Enroll.h"
#include "enroll/NXCA15Request.h"
#include "enroll/NXEnroll.h"
#include "enroll/UnixRequest.h"
#include "enroll/WebCaAnswer.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/files/userfiles.h"
#include "platform/http/wininet.h"
#include "platform/state/statechange.h"

namespace {

// The web CA asked when the command names none.
constexpr char kDefaultCaAddress[] = "http://localhost/certsrv";
// The first line the program prints at start, which opens the agent name too.
constexpr char kAgent[] = "sigmora, version 3.40. {Mozilla MSIE 6 Win 2000}";

struct ParamsOwner {
  EnrollRequestParams r;
  ~ParamsOwner() { FreeEnrollRequestParams(r); }
};

struct InternetHandle {
  HINTERNET h = nullptr;
  ~InternetHandle() {
    if (h) InternetCloseHandle(h);
  }
};

ErrorCode ReportLast(int line) { return ReportError(kModuleEnroll, line, REPORT_LAST_ERROR); }

ErrorCode Rejected(int line) { return ReportError(kModuleEnroll, line, ERR_CA_REJECTED); }

ErrorCode ReportHresult(int line, HRESULT hr) {
  SetLastError(static_cast<DWORD>(hr));
  return ReportError(kModuleEnroll, line, REPORT_LAST_ERROR);
}

bool StartsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

void PrintRequestId(LONG id) {
  PrintMessage(157, 0);
  std::printf("%d\n", static_cast<int>(id));
  std::fflush(stdout);
}

// The pending request's ID: into the 4-byte file (least significant byte first), or printed. An ID
// file that cannot be written still leaves the ID with the user, printed after the failure's
// report (the request and its key are already committed): -pendcert can fetch the certificate.
ErrorCode HandOutRequestId(LONG id, const char* idFile) {
  if (idFile) {
    const auto v = static_cast<uint32_t>(id);
    const BYTE bytes[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                           static_cast<BYTE>(v >> 24)};
    // Written as part of a change of the state, so that a run ended on the way leaves no temporary
    // file beside it: the next run's recovery removes it. A file that cannot be part of a change
    // (a device, a descriptor) is written once the change holds.
    ErrorCode rc = 0;
    if (platform::StateChange change; (rc = BeginStateChange(change, kModuleEnroll, __LINE__)) == 0) {
      const platform::OutsideFile written =
          platform::WriteUserFileWithStateChange(change, platform::UserPath(idFile), bytes, 4);
      if (written == platform::OutsideFile::kCannotOpen) {
        rc = ReportUnopenedOutput(kModuleFiles, __LINE__, platform::Planted::kNone, errno, idFile);
      } else if (written == platform::OutsideFile::kFailed) {
        SetWriteFailure(errno, idFile);
        rc = ReportError(kModuleFiles, __LINE__, REPORT_LAST_ERROR);
      } else {
        rc = CommitStateChange(change, kModuleEnroll, __LINE__);
        if (rc == 0 && written == platform::OutsideFile::kLater) rc = WriteRawFile(idFile, bytes, 4);
      }
    }
    if (rc != 0) {
      PrintRequestId(id);
      return rc;
    }
    PrintMessage(156, 1);
    return 0;
  }
  PrintRequestId(id);
  return 0;
}

// ---- The Windows web road ----

// One POST of a form to the CA's certfnsh.asp page; the status and the whole body come back. The
// request handle stays open for the cookie.
struct WebExchange {
  InternetHandle session, connection, request;
  DWORD status = 0;
  std::string body;
};

// `announce`: the new request's road says it is getting the answer; polling says nothing there.
ErrorCode PostCertfnsh(const std::string& address, const std::string& form, WebExchange& x, bool announce) {
  // Server and page: the host part up to the first '/', whose ":port" is honoured; the page is
  // certfnsh.asp in the address's folder.
  const std::string rest = address.substr(std::strlen("http://"));
  const size_t slash = rest.find('/');
  std::string server = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
  if (path.empty() || path.back() != '/') path += '/';
  path += "certfnsh.asp";
  if (path.front() != '/') path.insert(path.begin(), '/');
  INTERNET_PORT port = 80;
  if (const size_t colon = server.rfind(':'); colon != std::string::npos && server.find(']', colon) == std::string::npos) {
    const std::string digits = server.substr(colon + 1);
    char* end = nullptr;
    const unsigned long p = std::strtoul(digits.c_str(), &end, 10);
    if (!digits.empty() && *end == '\0' && p > 0 && p < 65536) {
      port = static_cast<INTERNET_PORT>(p);
      server.resize(colon);
    }
  }

  x.session.h = InternetOpenA(kAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (!x.session.h) return ReportLast(__LINE__);
  x.connection.h = InternetConnectA(x.session.h, server.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
  if (!x.connection.h) return ReportLast(__LINE__);
  LPCSTR accept[] = {"*/*", nullptr};
  x.request.h = HttpOpenRequestA(x.connection.h, "POST", path.c_str(), nullptr, nullptr, accept, 0, 0);
  if (!x.request.h) return ReportLast(__LINE__);
  static const char kContentType[] = "Content-Type: application/x-www-form-urlencoded\r\n";
  if (!HttpAddRequestHeadersA(x.request.h, kContentType, static_cast<DWORD>(-1),
                              HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE))
    return ReportLast(__LINE__);
  SetLastError(0);
  if (!HttpSendRequestA(x.request.h, nullptr, 0, const_cast<char*>(form.data()), static_cast<DWORD>(form.size()))) {
    if (GetLastError() == 0) return ReportError(kModuleEnroll, __LINE__, ERR_BAD_SERVER_RESPONSE);
    return ReportLast(__LINE__);
  }
  if (announce) PrintMessage(177, 1);
  DWORD size = sizeof x.status;
  if (!HttpQueryInfoA(x.request.h, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &x.status, &size, nullptr))
    return ReportLast(__LINE__);
  // The body in steps of 5000 bytes until the server has no more. A read that fails (the answer
  // passed the size or time bounds, or the connection broke) is reported: a page cut short is
  // never scanned as if it were whole.
  char chunk[5000];
  for (;;) {
    DWORD got = 0;
    if (!InternetReadFile(x.request.h, chunk, sizeof chunk, &got)) return ReportLast(__LINE__);
    if (got == 0) return 0;
    x.body.append(chunk, got);
  }
}

ErrorCode CloseRequest(WebExchange& x) {
  HINTERNET h = x.request.h;
  x.request.h = nullptr;
  if (h && !InternetCloseHandle(h)) return ReportLast(__LINE__);
  return 0;
}

// The refusals both pages share: 0 when none of their markers is in the body.
// The refusal is reported here, where it is found.
ErrorCode Refusal(const std::string& body, bool* refused) {
  const WebCaRefusal refusal = WebCaRefusalIn(body);
  *refused = refusal != WebCaRefusal::kNone;
  if (!*refused) return 0;
  PrintMessage(refusal == WebCaRefusal::kDenied ? 158 : refusal == WebCaRefusal::kRevoked ? 159 : 160, 1);
  return Rejected(__LINE__);
}

ErrorCode NoCertificate(int line) { return ReportError(kModuleEnroll, line, ERR_NO_CERT_IN_RESPONSE); }

// The request ID in the cookie (WebCaRequestId), or the report of a cookie that names none.
ErrorCode RequestIdFromCookie(const std::string& cookie, const std::string& friendly, LONG* id) {
  *id = WebCaRequestId(cookie, friendly);
  return *id != 0 ? 0 : ReportError(kModuleEnroll, __LINE__, ERR_BAD_COOKIE);
}

ErrorCode WebRoadSubmit(const std::string& address, const EnrollRequestParams& r, const std::string& request,
                        const char* idFile) {
  std::string friendly = "SigMora%3A";
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (int i = 0; i < 20; ++i) friendly += static_cast<char>('A' + std::rand() % 25);
  std::string form = "CertRequest=";
  form.reserve(request.size() * 3 + 200);
  char hex[4];
  for (unsigned char c : request) {
    if (c == '\r' || c == '\n') continue;
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    form += hex;
  }
  form += "&Mode=newreq&TargetStoreFlags=0&SaveCert=no&FriendlyType=" + friendly;

  WebExchange x;
  if (ErrorCode rc = PostCertfnsh(address, form, x, true)) return rc;
  if (x.status != 200) {
    if (ErrorCode rc = CloseRequest(x)) return rc;
    return ReportError(kModuleEnroll, __LINE__, ERR_BAD_SERVER_RESPONSE);
  }
  const std::string& body = x.body;
  if (body.find("locTimeoutWarning") != std::string::npos) {
    PrintMessage(154, 1);
    std::vector<char> cookie(102400);
    DWORD size = static_cast<DWORD>(cookie.size());
    const BOOL got = HttpQueryInfoA(x.request.h, HTTP_QUERY_SET_COOKIE, cookie.data(), &size, nullptr);
    const DWORD err = GetLastError();
    if (ErrorCode rc = CloseRequest(x)) return rc;
    if (!got) {
      SetLastError(err);
      return ReportLast(__LINE__);
    }
    LONG id = 0;
    if (ErrorCode rc = RequestIdFromCookie(std::string(cookie.data(), std::min<size_t>(size, cookie.size())), friendly, &id))
      return rc;
    return HandOutRequestId(id, idFile);
  }
  bool refused = false;
  const ErrorCode refusal = Refusal(body, &refused);
  if (ErrorCode rc = CloseRequest(x)) return rc;
  if (refused) return refusal;
  if (body.find("sPKCS7=\"\"") == std::string::npos) return NoCertificate(__LINE__);
  PrintMessage(123, 1);
  std::string text;
  if (!WebCaIssuedText(body, &text)) return NoCertificate(__LINE__);
  return AcceptCertificateResponse(r, text.c_str());
}

ErrorCode WebRoadPending(const std::string& address, const EnrollRequestParams& r, LONG id) {
  WebExchange x;
  if (ErrorCode rc =
          PostCertfnsh(address, "Mode=chkpnd&TargetStoreFlags=0&SaveCert=no&ReqID=" + std::to_string(id), x, false))
    return rc;
  if (ErrorCode rc = CloseRequest(x)) return rc;
  if (x.status != 200) return ReportError(kModuleEnroll, __LINE__, ERR_BAD_SERVER_RESPONSE);
  const std::string& body = x.body;
  if (body.find("locTimeoutWarning") != std::string::npos) {
    PrintMessage(154, 1);
    return 0;
  }
  bool refused = false;
  if (ErrorCode rc = Refusal(body, &refused); refused) return rc;
  if (body.find("-BEGIN ") == std::string::npos) return NoCertificate(__LINE__);
  PrintMessage(123, 1);
  std::string text;
  if (!WebCaPendingText(body, &text)) return NoCertificate(__LINE__);
  return AcceptCertificateResponse(r, text.c_str());
}

// ---- The object road ----

std::unique_ptr<UnixRequest> MakeCaObject(const char* kind) {
  std::unique_ptr<UnixRequest> object(CreateRequestByKind(kind));
  if (!object) {
    if (GetLastError() == 0) SetLastError(static_cast<DWORD>(REGDB_E_CLASSNOTREG));
    ReportLast(__LINE__);
  }
  return object;
}

// The outcome of a request the CA has decided: install, hand out the ID, or refuse.
ErrorCode ObjectRoadOutcome(UnixRequest& ca, LONG disposition, const EnrollRequestParams& r, const char* idFile,
                            bool polling) {
  BstrHolder message;
  if (HRESULT hr = ca.GetDispositionMessage(&message.b); FAILED(hr)) return ReportHresult(__LINE__, hr);
  switch (disposition) {
    case kDispDenied:
      if (!polling) {
        PrintMessage(158, 1);
        return Rejected(__LINE__);
      }
      break;
    case kDispIssued: {
      BstrHolder certificate;
      if (HRESULT hr = ca.GetCertificate(0x100, &certificate.b); FAILED(hr)) return ReportHresult(__LINE__, hr);
      PrintMessage(123, 1);
      return AcceptCertificateResponse(r, BstrUtf8(certificate.b).c_str());
    }
    case kDispUnderSubmission: {
      PrintMessage(154, 1);
      if (polling) return 0;
      LONG id = 0;
      if (HRESULT hr = ca.GetRequestId(&id); FAILED(hr)) return ReportHresult(__LINE__, hr);
      return HandOutRequestId(id, idFile);
    }
    default:
      break;
  }
  // Denied when polled, failed, revoked, issued out of band, unknown: the CA's text, and the
  // command does not claim success.
  PrintTextLine(platform::ShownAsData(BstrUtf8(message.b)).c_str());
  return Rejected(__LINE__);
}

ErrorCode ObjectRoadSubmit(std::unique_ptr<UnixRequest>& ca, const std::string& address, EnrollRequestParams& r,
                           BSTR request, const char* idFile) {
  BstrHolder config;
  config.b = SysAllocStringUtf8(address);
  if (!ca) {
    ca = MakeCaObject("MSCAstd");
    if (!ca) return GetLastError();
  }
  if (r.signerThumbprint) {
    if (HRESULT hr = ca->SetCredentialEx(nullptr, 8, 1, r.signerThumbprint, nullptr); hr != S_OK)
      return ReportHresult(__LINE__, hr);
  } else if (r.token) {
    // The password buffer is as long as the password, so nothing of it is cut.
    const size_t n = r.tokenPassword ? std::strlen(r.tokenPassword) : 0;
    CSecureBuffer password(n + 1);
    if (n) std::memcpy(password.writable(), r.tokenPassword, n);
    if (HRESULT hr = ca->SetCredentialEx(nullptr, 4, 1, r.token, &password); hr != S_OK) return ReportHresult(__LINE__, hr);
  }
  LONG disposition = 0;
  BstrHolder attributes;
  attributes.b = SysAllocStringUtf8("CertificateTemplate:User");
  if (HRESULT hr = ca->Submit(0xFF, request, attributes.b, config.b, &disposition); hr != S_OK)
    return ReportHresult(__LINE__, hr);
  return ObjectRoadOutcome(*ca, disposition, r, idFile, false);
}

// "CA" (the CA client object) or "NXCA" (the NXCA web client); the address stays the default one
// without either.
ErrorCode TakeCaOptions(std::string& address, std::unique_ptr<UnixRequest>& ca, bool& windowsCa) {
  const char* value = nullptr;
  windowsCa = true;
  if (TakeOption("CA", &value)) {
    address = value ? value : "";
    // Only the object road needs the object; an address of no road is refused later.
    if (StartsWith(address, "https://") || StartsWith(address, "\\\\")) {
      ca = MakeCaObject("MSCAstd");
      if (!ca) return GetLastError();
    }
  } else if (TakeOption("NXCA", &value)) {
    address = value ? value : "";
    windowsCa = false;
    ca = MakeCaObject("NXCA15");
    if (!ca) return GetLastError();
  }
  return 0;
}

// "clientcert": the one certificate the search options name; its thumbprint signs the request and
// authenticates on the object road. The search's stores stay open until the command ends.
ErrorCode FindClientCertificate(OpenedStoreList& stores, BstrHolder& thumbprint) {
  if (!TakeOption("clientcert")) return 0;
  ErrorCode rc = BuildSearchCriteria(false);
  if (rc == 0) rc = FindCertificates(stores, true);
  if (rc == 0 && !FoundCertList.empty()) thumbprint.b = GetCertThumbprintBstr(FoundCertList.front());
  if (!thumbprint.b) return ReportError(kModuleEnroll, __LINE__, ERR_NO_CERT_FOUND);
  return 0;
}

bool ObjectRoadAddress(const std::string& address) {
  return StartsWith(address, "\\\\") || StartsWith(address, "https://") || StartsWith(address, "http://");
}

}  // namespace

ErrorCode CmdCreateCert() {
  std::string address = kDefaultCaAddress;
  if (FileArgList.first != nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  std::unique_ptr<UnixRequest> ca;
  bool windowsCa = true;
  if (ErrorCode rc = TakeCaOptions(address, ca, windowsCa)) return rc;
  OpenedStoreList stores;
  BstrHolder thumbprint;
  if (ErrorCode rc = FindClientCertificate(stores, thumbprint)) return rc;
  const char* idFile = nullptr;
  TakeOption("FileID", &idFile);
  ParamsOwner params;
  if (ErrorCode rc = ParseEnrollOptions(params.r, true, true)) return rc;
  params.r.signerThumbprint = thumbprint.b;
  thumbprint.b = nullptr;
  PrintMessage(121, 1);
  BstrHolder request;
  {
    // The new container, its key and the request's entry in "Request" are one change, final
    // before the request leaves.
    platform::StateChange change;
    if (ErrorCode rc = BeginStateChange(change, kModuleEnroll, __LINE__)) return rc;
    if (ErrorCode rc = BuildCertificateRequest(params.r.signerThumbprint ? 2 : 1, params.r, &request.b)) return rc;
    if (ErrorCode rc = CommitStateChange(change, kModuleEnroll, __LINE__)) return rc;
  }
  PrintMessage(122, 1);
  if (StartsWith(address, "http://") && windowsCa)
    return WebRoadSubmit(address, params.r, BstrUtf8(request.b), idFile);
  if (!ObjectRoadAddress(address)) return ReportError(kModuleEnroll, __LINE__, ERR_BAD_CA_ADDRESS, address.c_str());
  if (!windowsCa) {
    BstrHolder config(SysAllocStringUtf8(address));
    if (HRESULT hr = NxcaInstallChain(*ca, config.b)) return ReportHresult(__LINE__, hr);
  }
  return ObjectRoadSubmit(ca, address, params.r, request.b, idFile);
}

ErrorCode CmdPendingCert() {
  std::string address = kDefaultCaAddress;
  if (FileArgList.first != nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  std::unique_ptr<UnixRequest> ca;
  bool windowsCa = true;
  if (ErrorCode rc = TakeCaOptions(address, ca, windowsCa)) return rc;
  OpenedStoreList stores;
  BstrHolder thumbprint;
  if (ErrorCode rc = FindClientCertificate(stores, thumbprint)) return rc;
  LONG id = 0;
  const char* idFile = nullptr;
  if (TakeOption("FileID", &idFile)) {
    // The file -creatcert wrote holds the four bytes as they are: it is read raw, not decoded.
    std::unique_ptr<BYTE[]> bytes;
    DWORD length = 0;
    if (ErrorCode rc = ReadInputFile(idFile, bytes, length)) return rc;
    if (length != 4) return ReportError(kModuleEnroll, __LINE__, ERR_NO_REQUEST_ID, idFile);
    id = static_cast<LONG>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24));
  } else {
    PrintMessage(155, 0);
    int typed = 0;
    if (ErrorCode rc = ReadChoiceNumber(2147483647, typed)) return rc;
    id = typed;
  }
  ParamsOwner params;
  if (ErrorCode rc = ParseEnrollOptions(params.r, false, true)) return rc;
  params.r.signerThumbprint = thumbprint.b;
  thumbprint.b = nullptr;
  PrintMessage(122, 1);
  if (StartsWith(address, "http://") && windowsCa) return WebRoadPending(address, params.r, id);
  if (!ObjectRoadAddress(address)) return ReportError(kModuleEnroll, __LINE__, ERR_BAD_CA_ADDRESS, address.c_str());
  if (!ca) {
    ca = MakeCaObject("MSCAstd");
    if (!ca) return GetLastError();
  }
  BstrHolder config;
  config.b = SysAllocStringUtf8(address);
  if (params.r.signerThumbprint) {
    if (HRESULT hr = ca->SetCredentialEx(nullptr, 8, 1, params.r.signerThumbprint, nullptr); hr != S_OK)
      return ReportHresult(__LINE__, hr);
  }
  LONG disposition = 0;
  if (HRESULT hr = ca->RetrievePending(id, config.b, &disposition); FAILED(hr)) return ReportHresult(__LINE__, hr);
  return ObjectRoadOutcome(*ca, disposition, params.r, nullptr, true);
}
