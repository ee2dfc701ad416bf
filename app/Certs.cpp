// The store commands (-copycert, -CSPcert, -delcert) and PIN handling.
#include "app/Certs.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>

#include "app/Commands.h"
#include "app/sigmora.h"
#include "core/GetchWin.h"
#include "core/Providers.h"
#include "core/encodings.h"
#include "enroll/Enroll.h"
#include "platform/base/codepage.h"
#include "platform/base/console.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/cert/store_read.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Prints a text of the run (a name, a number) in the console's codeset, shown as data.
void PrintText(const std::string& text, int lineFeeds = 0) {
  const std::string shown = platform::ShownAsData(text);
  PrintTextPair(shown.c_str(), shown.c_str(), lineFeeds);
}

}  // namespace

// ---- Store commands ----

namespace {

struct Destination {
  bool toFile = false;
  bool currentUser = true;
  bool der = false;
  std::string name = "My";
};

// "dm", "du" or "df" (with "der"); the first one present wins. Returns which one was found.
char TakeDestination(Destination& d) {
  const char* value = nullptr;
  if (TakeOption("dm", &value)) {
    d.currentUser = false;
    d.name = value && *value ? value : "My";
    return 'm';
  }
  if (TakeOption("du", &value)) {
    d.name = value && *value ? value : "My";
    return 'u';
  }
  if (HasOption("df")) {
    TakeOption("df", &value);
    d.toFile = true;
    d.name = value ? value : "";
    if (TakeOption("der")) d.der = true;
    return 'f';
  }
  return 0;
}

// The certificates of FoundCertList as one PKCS #7 signed message without signers or content, in
// list order.
ErrorCode EncodeCertificateBundle(std::vector<BYTE>& data) {
  HCERTSTORE memory = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (memory == nullptr) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  std::unique_ptr<void, void (*)(void*)> hold(memory, [](void* h) { CertCloseStore(h, 0); });
  for (PCCERT_CONTEXT c : FoundCertList)
    if (!CertAddEncodedCertificateToStore(memory, kEncoding, c->pbCertEncoded, c->cbCertEncoded, CERT_STORE_ADD_ALWAYS,
                                          nullptr))
      return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  CRYPT_DATA_BLOB blob{0, nullptr};
  if (!CertSaveStore(memory, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  try {
    data.resize(blob.cbData);
  } catch (const std::bad_alloc&) {
    return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
  }
  blob.pbData = data.data();
  if (!CertSaveStore(memory, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  data.resize(blob.cbData);
  return 0;
}

}  // namespace

namespace {

// Binds the store's copy of `cert` to its key container: the store already held the certificate,
// and a copy without the binding cannot sign. The property is written as a step of the change open
// in this process, which the store call joins by itself (the caller's `change`).
bool BindStoredCopy(HCERTSTORE store, PCCERT_CONTEXT cert, const CRYPT_KEY_PROV_INFO& binding) {
  PCCERT_CONTEXT stored = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_EXISTING, cert, nullptr);
  if (stored == nullptr) return false;
  const BOOL ok = CertSetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, 0, &binding);
  const DWORD error = GetLastError();
  CertFreeCertificateContext(stored);
  SetLastError(error);
  return ok != FALSE;
}

}  // namespace

ErrorCode AddCertificatesToStore(bool der, bool toFile, bool currentUser, const char* name,
                                 const CRYPT_KEY_PROV_INFO* binding) {
  if (!toFile) {
    std::unique_ptr<WCHAR[]> wide;
    if (!MakeWideBuffer(wide, name)) return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
    // The store (a new one's folder included) takes every certificate found with its binding, or
    // nothing changes.
    // A failure of the state folder's file system names the folder.
    const StateFolderOfFailures folder(!currentUser);
    platform::StateChange change;
    if (ErrorCode rc = BeginStateChange(change, kModuleCerts, __LINE__)) return rc;
    // The store is read as the adds use it (each looks for its own certificate), under the change.
    // The store calls below are handed no change: each joins `change`, the one open in this
    // process (a new store's folder, each add and each binding are its steps).
    platform::cert::StoresRead storesRead(change);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, kEncoding, 0,
                      currentUser ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE, wide.get());
    if (store == nullptr) return ReportError(kModuleCerts, __LINE__, ERR_CANT_OPEN_STORE, name);
    for (PCCERT_CONTEXT c : FoundCertList) {
      if (CertAddCertificateContextToStore(store, c, CERT_STORE_ADD_NEW, nullptr)) continue;
      if (static_cast<HRESULT>(GetLastError()) == CRYPT_E_EXISTS) {
        PrintMessage(109, 1);
        if (binding == nullptr || BindStoredCopy(store, c, *binding)) continue;
      }
      ErrorCode rc = ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
      CertCloseStore(store, 0);
      return rc;
    }
    CertCloseStore(store, 0);
    if (ErrorCode rc = CommitStateChange(change, kModuleCerts, __LINE__)) return rc;
    PrintMessage(108, 1);
    return 0;
  }
  std::vector<BYTE> data;
  if (FoundCertList.size() == 1) {
    data.assign(FoundCertList[0]->pbCertEncoded, FoundCertList[0]->pbCertEncoded + FoundCertList[0]->cbCertEncoded);
  } else if (ErrorCode rc = EncodeCertificateBundle(data)) {
    return rc;
  }
  const DWORD length = static_cast<DWORD>(data.size());
  if (ErrorCode rc = der ? WriteRawFile(name, data.data(), length) : WriteOutputFile(name, data.data(), length))
    return rc;
  PrintMessage(108, 1);
  return 0;
}

ErrorCode CmdCopyCert() {
  if (!FileArgList.all.empty()) return ReportError(kModuleCerts, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  Destination d;
  TakeDestination(d);
  if (ErrorCode rc = BuildSearchCriteria(true)) return rc;
  if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
  OpenedStoreList opened;
  if (ErrorCode rc = FindCertificates(opened, false)) return rc;
  return AddCertificatesToStore(d.der, d.toFile, d.currentUser, d.name.c_str());
}

ErrorCode CmdDelCert() {
  bool all = TakeOption("yes");
  if (ErrorCode rc = BuildSearchCriteria(true)) return rc;
  if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;
  OpenedStoreList opened;
  if (ErrorCode rc = FindCertificates(opened, false)) return rc;
  // A certificate matched by two "dn" entries is listed twice; once deleted, it is not asked for
  // again (its second entry may come from another handle of the same store).
  std::set<std::array<BYTE, 20>> deleted;
  // The deletions made without a question between them are one change: a failure puts back
  // those already made. No change is open while a person answers (it would keep every other
  // run of the state waiting): what was deleted before a question is committed first, so those
  // the user confirmed before cancelling stay done.
  std::optional<platform::StateChange> change;
  for (PCCERT_CONTEXT& cert : FoundCertList) {
    std::array<BYTE, 20> id{};
    DWORD idSize = id.size();
    const bool haveId = CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, id.data(), &idSize) != FALSE;
    if (haveId && deleted.count(id)) continue;
    PrintMessage(111, 1);
    PrintValidity(cert);
    std::string subject;
    if (!SimpleSubjectText(cert, subject)) return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
    PrintMessage(105, 0);
    PrintText(subject, 5);
    char answer = 'D';
    if (!all) {
      if (change) {
        ErrorCode rc = CommitStateChange(*change, kModuleCerts, __LINE__);
        change.reset();
        if (rc) return rc;
      }
      PrintMessage(112, 1);
      answer = ReadAnswerKey("DASC");
    }
    if (answer == 'C') return ReportError(kModuleCerts, __LINE__, ERR_CANCELED);
    if (answer == 'S') {
      PrintMessage(114, 1);
      continue;
    }
    if (answer == 'A') all = true;
    if (!change) {
      change.emplace();
      if (ErrorCode rc = BeginStateChange(*change, kModuleCerts, __LINE__)) return rc;
    }
    // The call frees the context passed, whatever its result: the list forgets it first. The
    // delete joins `change`, the change open in this process.
    PCCERT_CONTEXT gone = cert;
    cert = nullptr;
    if (!CertDeleteCertificateFromStore(gone)) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    if (haveId) deleted.insert(id);
    PrintMessage(113, 1);
  }
  if (!change) return 0;
  return CommitStateChange(*change, kModuleCerts, __LINE__);
}

namespace {

// A provider parameter that is a text (size, then the text).
bool ProviderText(HCRYPTPROV prov, DWORD param, std::string& text) {
  DWORD size = 0;
  if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) return false;
  text.assign(size + 1, '\0');
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(text.data()), &size, 0)) return false;
  text.resize(std::strlen(text.c_str()));
  return true;
}

// Reads "provtype" the way atoi does: blanks, a sign, then digits up to the first other character.
DWORD AtoiValue(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t v = 0;
  while (*p >= '0' && *p <= '9' && v < 0x100000000LL) v = v * 10 + (*p++ - '0');
  return static_cast<DWORD>(negative ? -v : v);
}

}  // namespace

ErrorCode CmdCspCert() {
  if (!FileArgList.all.empty()) return ReportError(kModuleCerts, __LINE__, ERR_FILE_ARG_NOT_NEEDED);
  Destination d;
  DWORD containerFlags = 0;
  switch (TakeDestination(d)) {
    case 'm':
      containerFlags = CRYPT_MACHINE_KEYSET;
      TakeOption("km");
      break;
    case 'u':
      TakeOption("ku");
      break;
    case 'f':
      if (TakeOption("km"))
        containerFlags = CRYPT_MACHINE_KEYSET;
      else
        TakeOption("ku");
      break;
    default:
      break;
  }
  DWORD provType = 75;
  std::string provName;
  bool haveProvName = false;
  const char* value = nullptr;
  if (TakeOption("provtype", &value)) provType = AtoiValue(value);
  if (TakeOption("provname", &value) && value) {
    provName = value;
    haveProvName = true;
  }
  DWORD keySpec = AT_KEYEXCHANGE;
  if (!TakeOption("ex") && TakeOption("sg")) keySpec = AT_SIGNATURE;
  std::string container;
  if (TakeOption("cont", &value) && value) {
    container = value;
  } else {
    char* chosen = nullptr;
    if (ErrorCode rc = ChooseKeyContainer(provType, haveProvName ? provName.c_str() : nullptr, containerFlags, &chosen))
      return rc;
    container = chosen;
    delete[] chosen;
  }
  if (ErrorCode rc = CheckNoLeftoverKeys()) return rc;

  PrintMessage(110, 1);
  CCryptProvHolder prov;
  if (!CryptAcquireContextA(&prov, container.c_str(), haveProvName ? provName.c_str() : nullptr, provType,
                            containerFlags))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  CCryptKeyHolder key;
  if (!CryptGetUserKey(prov.get(), keySpec, &key)) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  DWORD size = 0;
  if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, nullptr, &size, 0))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  std::vector<BYTE> encoded(size);
  if (!CryptGetKeyParam(key.get(), KP_CERTIFICATE, encoded.data(), &size, 0))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, encoded.data(), size);
  if (cert == nullptr) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  std::unique_ptr<const CERT_CONTEXT, BOOL (*)(PCCERT_CONTEXT)> certHold(cert, CertFreeCertificateContext);

  std::string unique, name;
  DWORD type = 0, typeSize = sizeof type;
  ALG_ID algid = 0;
  DWORD algSize = sizeof algid;
  if (!ProviderText(prov.get(), PP_UNIQUE_CONTAINER, unique) || !ProviderText(prov.get(), PP_NAME, name) ||
      !CryptGetProvParam(prov.get(), PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &typeSize, 0) ||
      !CryptGetKeyParam(key.get(), KP_ALGID, reinterpret_cast<BYTE*>(&algid), &algSize, 0))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  std::unique_ptr<WCHAR[]> wideContainer, wideName;
  if (!MakeWideBuffer(wideContainer, unique.c_str()) || !MakeWideBuffer(wideName, name.c_str()))
    return ReportError(kModuleCerts, __LINE__, ERR_NO_MEMORY);
  CRYPT_KEY_PROV_INFO info{};
  info.pwszContainerName = wideContainer.get();
  info.pwszProvName = wideName.get();
  info.dwProvType = type;
  info.dwFlags = containerFlags;
  info.dwKeySpec = (algid & 0xE000) == 0x2000 ? AT_SIGNATURE : AT_KEYEXCHANGE;
  if (!CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);

  ReleaseFoundCertificates();
  FoundCertList.push_back(certHold.release());
  ErrorCode rc = AddCertificatesToStore(d.der, d.toFile, d.currentUser, d.name.c_str(), &info);
  ReleaseFoundCertificates();
  return rc;
}

// ---- PIN handling ----

bool HasPinOption() { return HasOption("askpin") || HasOption("pin"); }

bool ReadPin(const char* containerName, CSecureBuffer& pin) {
  pin.clear();
  if (TakeOption("askpin")) {
    if (!SecretInputIsTerminal(containerName)) return false;
    PrintMessage(179, 0);
    const std::string prompt = platform::ShownAsData(containerName ? containerName : "") + ": ";
    CSecureBuffer buffer(platform::kMaxPinLength + 1);
    char* text = ReadConsoleSecret(prompt.c_str(), reinterpret_cast<char*>(buffer.writable()),
                                   static_cast<DWORD>(buffer.size()));
    if (text == nullptr) {
      // A PIN is what was typed or nothing: one cut to fit, or cut at a zero byte, would open (or
      // seal) the key with a PIN nobody typed.
      const DWORD why = GetLastError();
      const std::string longest = std::to_string(platform::kMaxPinLength);
      if (why == ERROR_BAD_LENGTH)
        PrintTextPair(("ПИН длиннее " + longest + " байт и не принят.").c_str(),
                      ("The PIN is longer than " + longest + " bytes and is not taken.").c_str(), 1);
      else if (why == ERROR_INVALID_DATA)
        PrintTextPair("ПИН содержит нулевой байт и не принят.", "The PIN holds a zero byte and is not taken.", 1);
      return false;
    }
    pin = CSecureBuffer(buffer.data(), std::strlen(text) + 1);
    return true;
  }
  if (TakeSecretOption("pin", pin) && pin.empty()) pin = CSecureBuffer(1);  // "" without a value
  return true;
}

ErrorCode ReportNoPrivateKey(const char* module, uint32_t line, PCCERT_CONTEXT cert) {
  const DWORD e = GetLastError();
  // The container is the machine's when the certificate's key information says so; the user's
  // when it says otherwise or cannot be read.
  bool machine = false;
  DWORD cb = 0;
  if (cert != nullptr && CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
    try {
      std::vector<BYTE> info(cb);
      if (CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &cb))
        machine = (reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info.data())->dwFlags & CRYPT_MACHINE_KEYSET) != 0;
    } catch (const std::bad_alloc&) {
    }
  }
  const StateFolderOfFailures folder(machine);
  SetLastError(e);
  return ReportError(module, line, ERR_NO_PRIVATE_KEY);
}

ErrorCode SetProviderPin(HCRYPTPROV provider, DWORD keySpec) {
  std::string container;
  if (!ProviderText(provider, PP_CONTAINER, container)) return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
  CSecureBuffer pin;
  if (!ReadPin(container.c_str(), pin)) return ReportError(kModuleCerts, __LINE__, ERR_GETTING_PIN);
  if (!pin.empty()) {
    const DWORD param = keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN;
    if (!CryptSetProvParam(provider, param, pin.data(), 0)) {
      pin.clear();
      return ReportError(kModuleCerts, __LINE__, REPORT_LAST_ERROR);
    }
  }
  return 0;
}
