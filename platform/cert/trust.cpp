// The trust anchors as PEM text for other layers (TLS in the HTTP layer), and the question asked
// before a certificate becomes a trust anchor of the user's.
#include "platform/cert/trust.h"

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/base/console.h"
#include "platform/base/lasterror.h"
#include "platform/base/locale.h"
#include "platform/base/shown.h"
#include "platform/cert/binary_text.h"
#include "platform/cert/element.h"
#include "platform/cert/guard.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

namespace {

// The PEM text of the "Root" stores' certificates. A store that exists but could not be read whole
// (the state refused, no descriptor or memory) makes it false, the last error set, at once when
// `whole`; else it is passed over and the rest is read.
bool RootsPem(std::string* pem, bool whole) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  pem->clear();
  bool all = true;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                 location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, "Root");
    DWORD error = h ? static_cast<DWORD>(CRYPT_E_NOT_FOUND) : GetLastError();
    if (!h && (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)) continue;  // no such store
    if (h) {
      PCCERT_CONTEXT c = nullptr;
      while ((c = CertEnumCertificatesInStore(h, c)) != nullptr) {
        *pem += "-----BEGIN CERTIFICATE-----\n";
        *pem += Base64Encode(c->pbCertEncoded, c->cbCertEncoded, "\n", 64);
        *pem += "-----END CERTIFICATE-----\n";
      }
      error = GetLastError();  // "not found" once the store is read to its end
      CertCloseStore(h, 0);
    }
    if (error == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) continue;
    all = false;
    if (whole) {
      pem->clear();
      SetLastError(error);
      return false;
    }
  }
  return all;
}

}  // namespace

bool ReadTrustedRootsPem(std::string* pem) { return RootsPem(pem, true); }

std::string TrustedRootsPem() {
  KeepLastError keep(true);
  std::string pem;
  RootsPem(&pem, false);
  return pem;
}

namespace {

// The store refuses with the HRESULT form of the cancel, as a user's "no" to this question does.
constexpr HRESULT kCancelled = HRESULT_FROM_WIN32(ERROR_CANCELLED);

// Set when the question found no terminal; the question may be asked on any thread, the report
// is made on another.
std::atomic<bool> questionLackedTerminal{false};

// Answers given ahead (ConsentToUserRootAhead), by thumbprint.
struct Answer {
  std::array<uint8_t, 20> sha1;
  bool yes;
  bool lackedTerminal;
};
std::mutex answersMutex;
std::vector<Answer> answers;

bool InRoot(Element* cert, DWORD location) {
  KeepLastError keep(true);
  HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                               location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, "Root");
  if (!h) return false;
  CRYPT_HASH_BLOB hash{20, const_cast<BYTE*>(cert->Sha1Hash())};
  PCCERT_CONTEXT found = CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
  if (found) CertFreeCertificateContext(found);
  CertCloseStore(h, 0);
  return found != nullptr;
}

std::string NameText(CERT_NAME_BLOB* name) {
  KeepLastError keep(true);
  DWORD n = CertNameToStrA(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, nullptr, 0);
  std::string text(n, '\0');
  if (n) CertNameToStrA(X509_ASN_ENCODING, name, CERT_X500_NAME_STR, text.data(), n);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

std::string TimeText(const FILETIME& ft) {
  time_t t = static_cast<time_t>(FileTimeToUnix(ft));
  struct tm tm {};
  char buf[32] = "?";
  if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}


}  // namespace

bool UserRootQuestionLackedTerminal() { return questionLackedTerminal.load(); }

bool ConsentToUserRoot(Element* cert) {
  questionLackedTerminal = false;
  {
    std::lock_guard<std::mutex> g(answersMutex);
    for (const Answer& a : answers) {
      if (std::memcmp(a.sha1.data(), cert->Sha1Hash(), a.sha1.size()) != 0) continue;
      if (a.yes) return true;
      questionLackedTerminal = a.lackedTerminal;
      return Fail(kCancelled);
    }
  }
  if (InRoot(cert, CERT_SYSTEM_STORE_LOCAL_MACHINE)) return true;
  CERT_INFO* info = cert->ctx.cert.pCertInfo;
  std::string thumb;
  const uint8_t* h = cert->Sha1Hash();
  for (int i = 0; i < 20; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", h[i]);
    thumb += b;
  }
  // In the language of the run's other lines and the console's codeset; the answer is y or yes in
  // either language, as the question says.
  const bool russian = ProcessLocale().russian;
  std::string text = russian ? "\nСертификат станет вашим доверенным корневым сертификатом:\n"
                             : "\nA certificate is about to become a trusted root of yours:\n";
  text += (russian ? "  Субъект:          " : "  Subject:    ") + ShownAsData(NameText(&info->Subject)) + "\n";
  text += (russian ? "  Издатель:         " : "  Issuer:     ") + ShownAsData(NameText(&info->Issuer)) + "\n";
  text += (russian ? "  Действителен с:   " : "  Valid from: ") + TimeText(info->NotBefore) + "\n";
  text += (russian ? "  Действителен по:  " : "  Valid to:   ") + TimeText(info->NotAfter) + "\n";
  text += (russian ? "  Отпечаток SHA-1:  " : "  SHA-1 thumbprint: ") + thumb + "\n";
  text += russian ? "Всему, за что он ручается, будут доверять. Установить? [y/N] "
                  : "Everything it vouches for will be trusted. Install? [y/N] ";
  // The names come from the certificate, which may come from anywhere: they are shown as data, so
  // that they cannot move the cursor or rewrite the question.
  std::string answer;
  if (!AskOnTerminal(ToConsoleText(text), &answer)) {
    questionLackedTerminal = GetLastError() == ERROR_INVALID_HANDLE;  // no /dev/tty to open
    return Fail(kCancelled);
  }
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!answer.empty() && answer.back() == ' ') answer.pop_back();
  while (!answer.empty() && answer.front() == ' ') answer.erase(answer.begin());
  if (answer == "y" || answer == "yes") return true;
  return Fail(kCancelled);
}

bool ConsentToUserRootAhead(PCCERT_CONTEXT context) {
  Element* cert = ElemOf(context);
  if (InRoot(cert, CERT_SYSTEM_STORE_CURRENT_USER)) return true;
  const bool yes = ConsentToUserRoot(cert);
  Answer a{{}, yes, questionLackedTerminal.load()};
  std::memcpy(a.sha1.data(), cert->Sha1Hash(), a.sha1.size());
  std::lock_guard<std::mutex> g(answersMutex);
  answers.push_back(a);
  return yes;
}

}  // namespace platform::cert
