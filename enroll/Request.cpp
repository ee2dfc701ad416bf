// Request and installation settings from the command line, request building and answer
// installation through the enrollment object, and the commands -creatrqst and -instcert.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/CertSearch.h"
#include "core/Msgs.h"
#include "core/Options.h"
#include "core/SecureBuffer.h"
#include "core/encodings.h"
#include "enroll/Enroll.h"
#include "enroll/NXEnroll.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/oserror.h"
#include "platform/base/shown.h"
#include "platform/enroll/engine.h"
#include "platform/files/userfiles.h"
#include "platform/state/statechange.h"

namespace {

char* CopyText(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

void WipeText(char*& text) {
  if (text == nullptr) return;
  SecureWipe(text, std::strlen(text));
  delete[] text;
  text = nullptr;
}

// A decimal number as the C library reads it: leading blanks and a sign, then digits up to the
// first other character; 0 without digits.
DWORD DecimalValue(const char* text) {
  if (text == nullptr) return 0;
  const long long v = std::strtoll(text, nullptr, 10);
  return static_cast<DWORD>(static_cast<int32_t>(v));
}



// The enrollment object for one step, or null after reporting why it could not be made.
std::unique_ptr<NXEnroll> MakeEnroll() {
  std::unique_ptr<NXEnroll> e(CreateEnroll());
  if (!e) {
    if (GetLastError() == 0) SetLastError(static_cast<DWORD>(REGDB_E_CLASSNOTREG));
    ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
  }
  return e;
}

ErrorCode ReportHresult(int line, HRESULT hr) {
  SetLastError(static_cast<DWORD>(hr));
  return ReportError(kModuleEnroll, line, REPORT_LAST_ERROR);
}

// The key spec of the record's choice: "sg" a signature key, otherwise an exchange key, limited to
// encipherment with "ex".
void PutKeySpec(NXEnroll& e, unsigned char choice) {
  if (choice == 1) {
    e.put_KeySpec(AT_SIGNATURE);
  } else {
    e.put_KeySpec(AT_KEYEXCHANGE);
    e.put_LimitExchangeKeyToEncipherment(choice == 2 ? TRUE : FALSE);
  }
}

struct ProvRelease {
  HCRYPTPROV h = 0;
  ~ProvRelease() {
    if (h) CryptReleaseContext(h, 0);
  }
};

}  // namespace

// Each "ext" option names a file with one DER Extension; the extensions go to the enrollment
// object in command-line order and the options leave the list. Nothing is reported here: own codes
// of the file reading (already reported) come back as they are, other failures as their codes.
ErrorCode AddRequestExtensions(NXEnroll* e) {
  if (!HasOption("ext")) return 0;
  if (e == nullptr) return static_cast<ErrorCode>(E_NOINTERFACE);
  const char* file = nullptr;
  while (const OptionPair* p = FindOption("ext")) {
    file = p->value;
    std::unique_ptr<BYTE[]> bytes;
    DWORD length = 0, isBinary = 0;
    if (ErrorCode rc = ReadInputFile(file, bytes, length, &isBinary)) return rc;
    CRYPT_DER_BLOB element{length, bytes.get()};
    CRYPT_SEQUENCE_OF_ANY one{1, &element};
    DWORD n = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_SEQUENCE_OF_ANY, &one, nullptr, &n))
      return GetLastError();
    std::vector<BYTE> list(n);
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_SEQUENCE_OF_ANY, &one, list.data(), &n))
      return GetLastError();
    DWORD m = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_EXTENSIONS, list.data(), n, 0, nullptr, &m))
      return GetLastError();
    std::vector<BYTE> decoded(m);
    if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, X509_EXTENSIONS, list.data(), n, 0, decoded.data(), &m))
      return GetLastError();
    const auto* extensions = reinterpret_cast<const CERT_EXTENSIONS*>(decoded.data());
    if (extensions->cExtension == 0) return static_cast<ErrorCode>(CRYPT_E_ASN1_EOD);
    const CERT_EXTENSION& x = extensions->rgExtension[0];
    BstrHolder oid(SysAllocStringUtf8(x.pszObjId));
    BstrHolder value(SysAllocStringUtf8(platform::enroll::Base64Lines76(x.Value.pbData, x.Value.cbData).c_str()));
    const HRESULT hr = e->addExtensionToRequest(x.fCritical ? 1 : 0, oid.b, value.b);
    if (hr != S_OK) return static_cast<ErrorCode>(hr);
    TakeOption("ext");
  }
  return 0;
}

ErrorCode BuildCertificateRequest(DWORD type, EnrollRequestParams& r, BSTR* request) {
  *request = nullptr;
  std::unique_ptr<NXEnroll> e = MakeEnroll();
  if (!e) return GetLastError();
  e->put_EnableSMIMECapabilities(r.smimeCapabilities == 1);
  e->put_UseExistingKeySet(r.useExistingKey == 1);
  // A name the object could not keep (no memory) would make a key in a container of another name.
  if (HRESULT hr = r.container ? e->put_ContainerName(r.container) : S_OK; FAILED(hr)) return ReportHresult(__LINE__, hr);
  e->put_ProviderType(r.providerType);
  if (HRESULT hr = r.providerName ? e->put_ProviderName(r.providerName) : S_OK; FAILED(hr)) return ReportHresult(__LINE__, hr);
  e->put_GenKeyFlags(r.exportable ? CRYPT_EXPORTABLE : (r.keySize << 16));
  // A machine key's request certificate belongs to the machine's "Request" store.
  e->put_RequestStoreFlags(r.currentUser ? 0x10000u : 0x20000u);
  e->put_ProviderFlags(r.providerFlags);
  PutKeySpec(*e, r.keySpecChoice);
  if (!r.usage && !(r.usage = SysAllocStringUtf8("1.3.6.1.5.5.7.3.4"))) return ReportError(kModuleEnroll, __LINE__, ERR_NO_MEMORY);
  if (ErrorCode rc = AddRequestExtensions(e.get())) {
    if ((rc & 0xF0000000u) == 0x20000000u) return rc;  // the program's own code: reported already
    SetLastError(rc);
    return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
  }
  if (ErrorCode rc = AcquireProviderWithPin(r)) return rc;
  if (r.signerThumbprint) {
    CSecureBuffer hash(20);
    DWORD count = 20;
    const std::string text = BstrUtf8(r.signerThumbprint);
    if (text.size() != 40 || !HexToBytes(text.c_str(), 40, hash.writable(), &count) || count != 20) {
      if (GetLastError() == 0) SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
    }
    if (FoundCertList.empty() || !FoundCertList.front()) return ReportError(kModuleEnroll, __LINE__, ERR_NO_CERT_FOUND);
    e->SetSignerCertificate(FoundCertList.front());
  }
  const HRESULT hr = e->createRequest(type, r.subject, r.usage, request);
  if (!r.container) {
    BSTR name = nullptr;
    if (SUCCEEDED(e->get_ContainerName(&name))) r.container = name;
  }
  if (FAILED(hr)) {
    SysFreeString(*request);
    *request = nullptr;
    return ReportHresult(__LINE__, hr);
  }
  if (*request == nullptr || SysStringLen(*request) == 0) return ReportHresult(__LINE__, NTE_BAD_KEYSET);
  return 0;
}

ErrorCode AcceptCertificateResponse(const EnrollRequestParams& r, const char* response) {
  std::unique_ptr<NXEnroll> e = MakeEnroll();
  if (!e) return GetLastError();
  const DWORD location = r.currentUser ? 0x10000u : 0x20000u;
  e->put_CAStoreFlags(location);
  e->put_MyStoreFlags(location);
  e->put_RootStoreFlags(location);
  e->put_RequestStoreFlags(location);
  e->put_ProviderFlags(r.providerFlags);
  if (r.storeName) e->put_MyStoreName(r.storeName);
  // A name the object could not keep (no memory) would make a key in a container of another name.
  if (HRESULT hr = r.container ? e->put_ContainerName(r.container) : S_OK; FAILED(hr)) return ReportHresult(__LINE__, hr);
  e->put_ProviderType(r.providerType);
  if (HRESULT hr = r.providerName ? e->put_ProviderName(r.providerName) : S_OK; FAILED(hr)) return ReportHresult(__LINE__, hr);
  e->put_GenKeyFlags(r.exportable ? 1 : 0);
  e->put_DeleteRequestCert(true);
  e->put_WriteCertToCSP(r.noCsp == 0);
  BstrHolder text(SysAllocStringUtf8(response ? response : ""));
  if (!text.b) return ReportError(kModuleEnroll, __LINE__, ERR_NO_MEMORY);
  PutKeySpec(*e, r.keySpecChoice);
  // An existing key opened with a PIN is still open (the record holds its container).
  // Every store and the container take the answer together, or none does.
  platform::StateChange change;
  if (ErrorCode rc = BeginStateChange(change, kModuleEnroll, __LINE__)) return rc;
  const HRESULT hr = e->acceptPKCS7(text.b);
  if (hr != S_OK) return ReportHresult(__LINE__, hr);
  if (ErrorCode rc = CommitStateChange(change, kModuleEnroll, __LINE__)) return rc;
  PrintMessage(120, 1);
  return 0;
}

BSTR GetCertThumbprintBstr(PCCERT_CONTEXT cert) {
  BYTE hash[20];
  DWORD n = sizeof hash;
  if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n) || n != sizeof hash) return nullptr;
  char text[41];
  for (int i = 0; i < 20; ++i) std::snprintf(text + 2 * i, 3, "%02x", hash[i]);
  return SysAllocStringUtf8(text);
}

namespace {

struct ParamsOwner {
  EnrollRequestParams r;
  ~ParamsOwner() { FreeEnrollRequestParams(r); }
};

}  // namespace

ErrorCode CmdCreateRequest() {
  if (FileArgList.first == nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_NO_OUTPUT_FILE);
  if (FileArgList.second != nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_TOO_MANY_FILES, FileArgList.second);
  const bool der = TakeOption("der");
  ParamsOwner params;
  if (ErrorCode rc = ParseEnrollOptions(params.r, true, false)) return rc;
  // The new container, its entry in "Request" and the request file are made together or not at
  // all, so that no request leaves for a key that is not kept, and no key is kept for a request
  // that was not written. A file that cannot be part of the change (a device, a descriptor, a file
  // on another file system) is written while the change is still open, so that a write that fails
  // undoes the new container; only a pipe, a FIFO or a socket, whose reader may keep the run
  // waiting, is written once the change holds, and a failure there names the container kept.
  // A failure of the state folder's file system names the folder (the request file's own is named
  // with the file).
  const StateFolderOfFailures folder(!params.r.currentUser);
  platform::StateChange change;
  if (ErrorCode rc = BeginStateChange(change, kModuleEnroll, __LINE__)) return rc;
  BSTR raw = nullptr;
  if (ErrorCode rc = BuildCertificateRequest(1, params.r, &raw)) return rc;
  BstrHolder request(raw);
  std::string text = BstrUtf8(request.b);
  if (der) {
    DWORD size = static_cast<DWORD>(text.size());
    std::vector<BYTE> bytes(size);
    if (FAILED(DecodeTextContent(reinterpret_cast<const BYTE*>(text.data()), size, bytes.data(), &size)))
      return ReportError(kModuleEnroll, __LINE__, ERR_BASE64);
    text.assign(reinterpret_cast<const char*>(bytes.data()), size);
  }
  const platform::OutsideFile written =
      platform::WriteUserFileWithStateChange(change, platform::UserPath(FileArgList.first), text.data(), text.size());
  if (written == platform::OutsideFile::kCannotOpen)
    return ReportUnopenedOutput(kModuleFiles, __LINE__, platform::Planted::kNone, errno, FileArgList.first);
  if (written == platform::OutsideFile::kFailed) {
    SetWriteFailure(errno, FileArgList.first);
    return ReportError(kModuleFiles, __LINE__, REPORT_LAST_ERROR);
  }
  const auto writeLater = [&] {
    return WriteRawFile(FileArgList.first, reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()));
  };
  struct stat st {};
  const bool stream = written == platform::OutsideFile::kLater &&
                      platform::StatUserFile(platform::UserPath(FileArgList.first), &st) &&
                      (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  if (written == platform::OutsideFile::kLater && !stream) {
    if (ErrorCode rc = writeLater()) return rc;  // the change is undone as it ends
  }
  if (ErrorCode rc = CommitStateChange(change, kModuleEnroll, __LINE__)) return rc;
  if (stream) {
    if (ErrorCode rc = writeLater()) {
      std::string named = platform::ShownAsData(params.r.container ? BstrUtf8(params.r.container) : std::string());
      named.insert(0, 1, '\'');
      named += "'.";
      PrintTextPair(("Запрос не записан; его ключевой контейнер остаётся: " + named).c_str(),
                    ("The request was not written; its key container stays: " + named).c_str(), 1);
      return rc;
    }
  }
  PrintMessage(119, 1);
  return 0;
}

ErrorCode CmdInstallCert() {
  if (FileArgList.first == nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_NO_INPUT_FILE);
  if (FileArgList.second != nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_TOO_MANY_FILES, FileArgList.second);
  ParamsOwner params;
  if (ErrorCode rc = ParseEnrollOptions(params.r, false, true)) return rc;
  std::unique_ptr<BYTE[]> bytes;
  DWORD length = 0, isBinary = 0;
  if (ErrorCode rc = ReadInputFile(FileArgList.first, bytes, length, &isBinary)) return rc;
  const std::string text = platform::enroll::Base64Lines76(bytes.get(), length);
  return AcceptCertificateResponse(params.r, text.c_str());
}

ErrorCode ParseEnrollOptions(EnrollRequestParams& r, bool requestOptions, bool installOptions) {
  r = EnrollRequestParams{};
  const char* value = nullptr;
  // A value whose copy found no memory fails the run: taken as absent, it would make a request of
  // another subject, or a key in a container of another name.
  bool shortOfMemory = false;
  auto Copy = [&shortOfMemory](const char* text) {
    BSTR copy = SysAllocStringUtf8(text);
    if (text != nullptr && copy == nullptr) shortOfMemory = true;
    return copy;
  };
  if (requestOptions) {
    if (TakeOption("CertUsage", &value)) r.usage = Copy(value);
    if (TakeOption("token", &value)) r.token = Copy(value);
    if (CSecureBuffer secret; TakeSecretOption("tpassword", secret) && !secret.empty())
      r.tokenPassword = CopyText(reinterpret_cast<const char*>(secret.data()));
    if (TakeOption("rdn", &value) || TakeOption("dn", &value)) r.subject = Copy(value);
    else return ReportError(kModuleEnroll, __LINE__, ERR_NO_REQUIRED_KEY, "-rdn");
    if (TakeOption("nokeygen")) r.useExistingKey = 1;
    else if (TakeOption("exprt")) r.exportable = 1;
    if (TakeOption("smime")) r.smimeCapabilities = 1;
    if (TakeOption("silent")) r.providerFlags = CRYPT_SILENT;
    if (TakeOption("ex")) r.keySpecChoice = 2;
    else if (TakeOption("sg")) r.keySpecChoice = 1;
    else TakeOption("both");
    if (TakeOption("keysize", &value)) r.keySize = DecimalValue(value);
  }
  if (installOptions && TakeOption("noCSP")) r.noCsp = 1;
  if (TakeOption("dm", &value)) {
    r.currentUser = 0;
    r.providerFlags |= CRYPT_MACHINE_KEYSET;
    if (value) r.storeName = Copy(value);
    TakeOption("km");
  } else if (TakeOption("du", &value)) {
    if (value) r.storeName = Copy(value);
    TakeOption("ku");
  } else if (TakeOption("km")) {
    r.currentUser = 0;
    r.providerFlags |= CRYPT_MACHINE_KEYSET;
  } else {
    TakeOption("ku");
  }
  if (TakeOption("provtype", &value)) r.providerType = DecimalValue(value);
  if (TakeOption("provname", &value)) r.providerName = Copy(value);
  if (TakeOption("cont", &value)) {
    r.container = Copy(value);
  } else if (!((installOptions && r.noCsp) || (requestOptions && !r.useExistingKey))) {
    const std::string provName = BstrUtf8(r.providerName);
    char* chosen = nullptr;
    if (ErrorCode rc = ChooseKeyContainer(r.providerType, r.providerName ? provName.c_str() : nullptr, r.providerFlags, &chosen))
      return rc;
    r.container = Copy(chosen);
    delete[] chosen;
  }
  if (CSecureBuffer secret; TakeSecretOption("pin", secret)) {
    if (!secret.empty()) r.pin = CopyText(reinterpret_cast<const char*>(secret.data()));
    if (r.useExistingKey != 1) return ReportError(kModuleEnroll, __LINE__, ERR_WRONG_KEY, "pin");
  }
  for (const OptionPair& p : OptionList)
    if (!EqualNoCase(p.key, "ext")) return ReportError(kModuleEnroll, __LINE__, ERR_WRONG_KEY, p.key.c_str());
  if (shortOfMemory) return ReportError(kModuleEnroll, __LINE__, ERR_NO_MEMORY);
  return 0;
}

void FreeEnrollRequestParams(EnrollRequestParams& r) {
  for (BSTR* b : {&r.subject, &r.signerThumbprint, &r.token, &r.providerName, &r.container, &r.storeName, &r.usage}) {
    SysFreeString(*b);
    *b = nullptr;
  }
  WipeText(r.tokenPassword);
  WipeText(r.pin);
  if (r.unlockedKey) CryptReleaseContext(r.unlockedKey, 0);
  r.unlockedKey = 0;
}

ErrorCode AcquireProviderWithPin(EnrollRequestParams& r) {
  if (r.useExistingKey != 1 || r.pin == nullptr || r.unlockedKey) return 0;
  const std::string container = BstrUtf8(r.container), provName = BstrUtf8(r.providerName);
  ProvRelease opened;
  const bool ok =
      CryptAcquireContextA(&opened.h, r.container ? container.c_str() : nullptr,
                           r.providerName ? provName.c_str() : nullptr, r.providerType,
                           (r.providerFlags & CRYPT_MACHINE_KEYSET) | CRYPT_SILENT) &&
      CryptSetProvParam(opened.h, PP_KEYEXCHANGE_PIN, reinterpret_cast<const BYTE*>(r.pin), 0);
  // The container holds what it needs of the PIN now (until its key is opened for the request's
  // signature, which happens before the request leaves): the record forgets it either way.
  WipeText(r.pin);
  if (!ok) return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
  r.unlockedKey = opened.h;
  opened.h = 0;
  return 0;
}
