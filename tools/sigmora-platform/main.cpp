// sigmora-platform: imports a PKCS #12 file or a key file and certificate into a key container of
// the stand-in layer (optionally with a PIN, optionally putting the certificate into a system
// store with its key provider information; the CA certificates a PKCS #12 file carries go to "CA",
// its root to "Root" as roots always do), puts a lone certificate or CRL into a system store,
// lists containers with their key pairs, and deletes a container. Everything goes through the
// layer's own functions (a certificate for the user's "Root" store is asked about there).
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/console.h"
#include "platform/crypto/cryptoerrors.h"
#include "platform/crypto/gost_engine.h"
#include "platform/base/hex.h"
#include "platform/base/locale.h"
#include "platform/base/memoryprivacy.h"
#include "platform/base/oserror.h"
#include "platform/base/pem.h"
#include "platform/base/securebuffer.h"
#include "platform/base/terminate.h"
#include "platform/base/settings.h"
#include "platform/base/systemreason.h"
#include "platform/cert/store_read.h"
#include "platform/cert/trust.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/container.h"
#include "platform/registry/wide.h"
#include "platform/state/paths.h"
#include "platform/state/refusal.h"
#include "platform/state/statechange.h"
#include "tools/sigmora-platform/keyfile.h"
#include "tools/sigmora-platform/legacy_read.h"
#include "tools/sigmora-platform/objectfile.h"
#include "tools/sigmora-platform/pfx.h"
#include "tools/sigmora-platform/secret_source.h"
#include "tools/sigmora-platform/texts.h"

namespace {

// An allocation that fails anywhere in the run (before main too, while static objects are made),
// or whose exception the run-time could not even make, ends it with a line and status 2, not by
// the run-time's abort. The line is written without allocating. One that fails within a command is
// caught once the stack is unwound (a change begun is undone then); what a change had done when the
// run ended otherwise is undone by the next run, as after a kill.
void WriteOutOfMemoryLine() {
  static const char kLine[] = "sigmora-platform: out of memory\n";
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
}

struct EarlyOutOfMemoryEnding {
  EarlyOutOfMemoryEnding() { platform::InstallOutOfMemoryEnding({nullptr, WriteOutOfMemoryLine, 2}); }
} g_earlyOutOfMemoryEnding __attribute__((init_priority(101)));

using platform::csp::ContainerSummary;
using sigmora_platform::Complain;
using sigmora_platform::ComplainText;
using sigmora_platform::ForConsole;
using sigmora_platform::Format;
using sigmora_platform::Line;
using sigmora_platform::Russian;
using sigmora_platform::Tell;
using sigmora_platform::Text;

// A usage error: the usage on standard error, each line with the tool's name as every complaint
// there has it, status 1.
int Usage() {
  std::string text = Text(Line::kUsage);
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) text.insert(at, "sigmora-platform: ");
  std::fputs(ForConsole(text).c_str(), stderr);
  return 1;
}

// Asked for: the usage on standard output, status 0.
int Help() {
  std::fputs(ForConsole(Text(Line::kUsage)).c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

// Says, with the tool's name, why the state layer did not act (a folder others may write, a
// journal of another account, a lock not had): each line it kept, once, in the run's language.
void SayStateRefusals() {
  for (const platform::StateRefusal& refusal : platform::TakeStateRefusals()) {
    // Another account's journal is finished by this very tool, run as that account.
    const std::string finish =
        platform::FinishedByItsAccount(refusal.kind) && refusal.account >= 0
            ? Format(Line::kFinishJournalAs,
                     platform::state::AccountName(static_cast<uid_t>(refusal.account)).c_str())
            : std::string();
    ComplainText(platform::StateRefusalText(refusal, Russian()) + finish);
  }
}

// The state folder this run acts on (the user's, or the machine's with --machine): what a failure of
// the file system there names.
std::string g_stateFolder;

// The system's reason a failure's code carries, in words, with the state folder where the file
// system is the cause; empty for any other code, which its number says.
std::string SystemReason(DWORD code) { return platform::SystemReasonText(code, g_stateFolder, Russian()); }

int Failed(Line what, DWORD code) {
  SayStateRefusals();
  // A write the file-size limit stopped (SIGXFSZ is ignored: the write failed with EFBIG) names it.
  if (uint64_t limit = 0; platform::FileSizeLimitOf(code, &limit)) {
    const std::string bytes = std::to_string(limit);
    ComplainText(Russian() ? "запись остановлена ограничением размера файлов этого процесса (ulimit -f): " + bytes + " байт"
                           : "a write was stopped by the file-size limit of this process (ulimit -f): " + bytes + " bytes");
  }
  const std::string reason = SystemReason(code);
  if (reason.empty()) Complain(Line::kFailedWithCode, Text(what), static_cast<unsigned>(code));
  else Complain(Line::kFailedWithReason, Text(what), reason.c_str(), static_cast<unsigned>(code));
  return 2;
}

// After a failed add: why a root for the user's "Root" was refused when there was no terminal to
// ask on. Returns the failure status.
int ExplainRootRefusal(DWORD code) {
  if (code == static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)) &&
      platform::cert::UserRootQuestionLackedTerminal()) {
    Complain(Line::kRootNeedsTerminal);
  }
  return 2;
}

int Failed(const std::string& what) {
  SayStateRefusals();
  ComplainText(what);
  return 2;
}

struct Options {
  std::string command;
  bool help = false;
  std::map<std::string, std::string> values;
  bool machine = false;
  bool Has(const char* k) const { return values.count(k) != 0; }
  std::string Get(const char* k) const {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  }
};

bool Parse(int argc, char** argv, Options& o) {
  if (argc < 2) return false;
  o.command = argv[1];
  if (IsHelp(argv[1])) o.help = true;
  static const char* kWithValue[] = {"--container", "--pfx",   "--password", "--password-from",
                                     "--key",       "--cert",  "--keyspec",  "--type",
                                     "--pin",       "--pin-from", "--store", "--crl"};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--machine") {
      o.machine = true;
      continue;
    }
    if (IsHelp(argv[i])) {
      o.help = true;
      continue;
    }
    bool known = false;
    for (const char* k : kWithValue) known = known || a == k;
    if (!known || i + 1 >= argc) return false;
    o.values[a] = argv[++i];
  }
  // One source for each secret.
  return !(o.Has("--password") && o.Has("--password-from")) && !(o.Has("--pin") && o.Has("--pin-from"));
}

// A secret's source of no known form is a command line the tool does not take: said, and status 1
// as every usage error has it. Zero when the sources are of known forms.
int RefuseUnknownSources(const Options& o) {
  for (const char* from : {"--password-from", "--pin-from"}) {
    if (o.Has(from) && !sigmora_platform::IsSecretSource(o.Get(from))) {
      ComplainText(std::string(from) + ": " + Format(Line::kNotASource, o.Get(from).c_str()));
      return 1;
    }
  }
  return 0;
}

// Overwrites the values of --password and --pin in the process's own argument vector once they
// are parsed, so that the command line others see no longer shows them.
// Keys and values pair up as Parse pairs them.
void HideSecretArguments(int argc, char** argv) {
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--machine") == 0 || IsHelp(argv[i])) continue;
    const bool secret = std::strcmp(argv[i], "--password") == 0 || std::strcmp(argv[i], "--pin") == 0;
    ++i;
    if (secret) platform::SecureWipe(argv[i], std::strlen(argv[i]));
  }
}

// Moves a secret option out of the options into a wiped buffer (with a terminating zero); the
// text left in the options is wiped before it is freed.
platform::SecureBuffer TakeSecret(Options& o, const char* key) {
  auto it = o.values.find(key);
  if (it == o.values.end()) return {};
  std::string& text = it->second;
  platform::SecureBuffer secret(reinterpret_cast<const BYTE*>(text.c_str()), text.size() + 1);
  platform::SecureWipe(text.data(), text.size());
  o.values.erase(it);
  return secret;
}

constexpr size_t kMaxPasswordLength = 1024;
using platform::kMaxPinLength;  // as the containers take it, from every source

// The secret of `key` (--password, --pin) into `secret`: the option's value, or the line read from
// the source its "-from" option names (prompt, file:PATH, fd:N), or nothing when neither was
// given. False, told on standard error, when the source gave no line.
bool TakeSecretOption(Options& o, const std::string& key, const char* prompt, bool confirm, size_t maxLength,
                      platform::SecureBuffer& secret) {
  const std::string from = key + "-from";
  if (!o.Has(from.c_str())) {
    secret = TakeSecret(o, key.c_str());
    // A typed PIN is held to the length every reader of one takes: a key sealed under a longer
    // one could not be opened where the PIN is asked for.
    if (key != "--pin" || secret.size() <= maxLength + 1) return true;
    secret.clear();
    ComplainText(Format(Line::kLineTooLong, key.c_str(), std::to_string(maxLength).c_str()));
    return false;
  }
  std::string why;
  if (sigmora_platform::ReadSecretFrom(o.Get(from.c_str()), prompt, confirm, maxLength, secret, &why)) return true;
  ComplainText(from + ": " + why);
  return false;
}

// The secret as text; null when it was not given (an empty one given is "").
const char* SecretText(const platform::SecureBuffer& secret) {
  return secret.empty() ? nullptr : reinterpret_cast<const char*>(secret.data());
}

struct Loaded {
  EVP_PKEY* key = nullptr;
  std::vector<BYTE> cert;
  std::vector<std::vector<BYTE>> chain;  // the other certificates a PKCS #12 file carries
  ~Loaded() { EVP_PKEY_free(key); }
};

// Whether the file opens for reading; when it does not, says so with the system's reason.
bool Opens(const std::string& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f) {
    std::fclose(f);
    return true;
  }
  const int e = errno;
  Complain(Line::kCannotOpen, file.c_str(), std::strerror(e));
  return false;
}

// For a GOST algorithm no provider offers: why the GOST engine is not there (turned off, or its
// file and what kept it from loading), after "; ".
std::string WhyNoGost(const std::string& algorithm) {
  if (algorithm.rfind("GOST", 0) != 0) return {};
  const platform::GostEngineAbsence why = platform::WhyNoGostEngine();
  const std::string& said = Russian() ? why.russian : why.english;
  return said.empty() ? std::string() : "; " + said;
}

// The key and certificate of a PKCS #12 file (`password` null when none was given, which reads a
// file made with the empty password or none); a failure is told on standard error, except that
// of a file that needs a password none was given for when `needsPassword` is there: that one is
// left to the caller (to ask for it), with *needsPassword set.
bool LoadPfx(const std::string& file, const char* password, Loaded& out, bool* needsPassword = nullptr) {
  sigmora_platform::PfxContent pfx;
  std::string why;
  switch (sigmora_platform::ReadPfx(file, password ? password : "", pfx)) {
    case sigmora_platform::PfxStatus::kRead:
      std::swap(out.key, pfx.key);
      out.cert = std::move(pfx.cert);
      out.chain = std::move(pfx.chain);
      if (out.cert.empty() && !out.chain.empty()) {
        Complain(Line::kKeyMatchesNoCertificate, file.c_str());
      }
      return true;
    case sigmora_platform::PfxStatus::kWrongPassword:
      if (!password && needsPassword) {
        *needsPassword = true;
        return false;
      }
      why = Text(password ? Line::kWrongPassword : Line::kPfxNeedsPassword);
      break;
    case sigmora_platform::PfxStatus::kUnknownAlgorithm:
      why = Format(Line::kUsesAlgorithm, pfx.algorithm.c_str(), WhyNoGost(pfx.algorithm).c_str());
      break;
    case sigmora_platform::PfxStatus::kUnreadable:
      why = Text(Line::kNotPfx);
      break;
    case sigmora_platform::PfxStatus::kOutOfMemory:
      why = platform::SystemReasonText(ERROR_NOT_ENOUGH_MEMORY, {}, Russian());
      break;
  }
  Complain(Line::kCannotReadPfx, file.c_str(), why.c_str());
  return false;
}

using sigmora_platform::LoadObject;
bool ComplainUnloaded(Line notOne, const std::string& file, int readError);

// A key file and, when named, its certificate file (PEM or DER); a failure is told on standard
// error, with the file and why. The certificate must be the key's. `password` is null when none
// was given; `needsPassword` as for LoadPfx.
bool LoadKeyAndCert(const std::string& keyFile, const std::string& certFile, const char* password, Loaded& out,
                    bool* needsPassword = nullptr) {
  if (!Opens(keyFile) || (!certFile.empty() && !Opens(certFile))) return false;
  std::string algorithm;
  const char* why = nullptr;
  int readError = 0;
  switch (sigmora_platform::ReadKeyFile(keyFile, password, &out.key, &algorithm, &readError)) {
    case sigmora_platform::KeyStatus::kRead:
      break;
    case sigmora_platform::KeyStatus::kNeedsPassword:
      if (needsPassword) {
        *needsPassword = true;
        return false;
      }
      why = Text(Line::kKeyNeedsPassword);
      break;
    case sigmora_platform::KeyStatus::kWrongPassword:
      why = Text(Line::kWrongPassword);
      break;
    case sigmora_platform::KeyStatus::kUnknownAlgorithm:
      Complain(Line::kCannotReadKey, keyFile.c_str(),
               Format(Line::kUsesAlgorithm, algorithm.c_str(), WhyNoGost(algorithm).c_str()).c_str());
      return false;
    case sigmora_platform::KeyStatus::kUnreadable:
      why = Text(Line::kNotAKey);
      break;
    case sigmora_platform::KeyStatus::kOutOfMemory:
      Complain(Line::kCannotReadKey, keyFile.c_str(),
               platform::SystemReasonText(ERROR_NOT_ENOUGH_MEMORY, {}, Russian()).c_str());
      return false;
    case sigmora_platform::KeyStatus::kFileUnread:
      Complain(Line::kCannotReadKey, keyFile.c_str(), std::strerror(readError));
      return false;
  }
  if (why) {
    Complain(Line::kCannotReadKey, keyFile.c_str(), why);
    return false;
  }
  if (certFile.empty()) return true;
  if (!LoadObject(certFile, false, &out.cert, &readError))
    return ComplainUnloaded(Line::kCannotReadCertificate, certFile, readError);
  const unsigned char* p = out.cert.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(out.cert.size()));
  const bool matches = x && EVP_PKEY_eq(X509_get0_pubkey(x), out.key) == 1;
  X509_free(x);
  if (!matches) {
    Complain(Line::kKeyDoesNotMatch, certFile.c_str());
    return false;
  }
  return true;
}

const char* FamilyName(platform::csp::Family f) {
  switch (f) {
    case platform::csp::Family::kRsa:
      return Text(Line::kFamilyRsa);
    case platform::csp::Family::kGost2001:
      return Text(Line::kFamilyGost2001);
    case platform::csp::Family::kGost2012_256:
      return Text(Line::kFamilyGost2012_256);
    case platform::csp::Family::kGost2012_512:
      return Text(Line::kFamilyGost2012_512);
  }
  return "";
}

DWORD TypeForKey(EVP_PKEY* key) {
  platform::csp::Family f;
  if (!platform::csp::KeyFamily(key, f)) return 0;
  switch (f) {
    case platform::csp::Family::kRsa:
      return PROV_RSA_AES;
    case platform::csp::Family::kGost2001:
      return PROV_GOST_2001_DH;
    case platform::csp::Family::kGost2012_256:
      return PROV_GOST_2012_256;
    case platform::csp::Family::kGost2012_512:
      return PROV_GOST_2012_512;
  }
  return 0;
}

// The container a certificate of the store is bound to (its key provider information), or empty.
std::string BoundContainer(HCERTSTORE h, PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT there = CertFindCertificateInStore(h, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr);
  std::string name;
  DWORD cb = 0;
  if (there && CertGetCertificateContextProperty(there, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) && cb) {
    std::vector<BYTE> buf(cb);
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
    if (CertGetCertificateContextProperty(there, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb) &&
        info->pwszContainerName) {
      name = platform::Utf16ToUtf8(platform::registry::WideFromPtr(info->pwszContainerName));
    }
  }
  if (there) CertFreeCertificateContext(there);
  return name;
}

// Whether a provider of the type given with --type takes the key; when it does not, says so.
bool TypeTakesKey(DWORD type, EVP_PKEY* key) {
  platform::csp::Family family;
  if (!platform::csp::KeyFamily(key, family)) return true;  // refused later, as before
  for (size_t i = 0; i < platform::csp::ProviderCount(); ++i) {
    const platform::csp::ProviderInfo& p = platform::csp::ProviderAt(i);
    if (p.type != type) continue;
    if (p.family == family) return true;
    Complain(Line::kKeyTypeMismatch, FamilyName(family), static_cast<unsigned>(type),
             static_cast<unsigned>(TypeForKey(key)));
    return false;
  }
  return true;  // no provider of the type: its acquisition says so
}

// Puts the certificate into a system store with the key provider information of the container;
// `movedFrom` gets the other container the store had bound it to (empty when none).
DWORD AddToStore(const std::string& storeName, bool machine, const std::string& container, HCRYPTPROV prov,
                 DWORD type, DWORD spec, const std::vector<BYTE>& cert, std::string* movedFrom) {
  char provName[128];
  DWORD cb = sizeof provName;
  if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(provName), &cb, 0)) return GetLastError();
  std::u16string store = platform::Utf8ToUtf16(storeName);
  // Under the change open in this process, which the store calls below join: only the entry acted
  // on is read.
  platform::cert::StoresRead storesRead;
  HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
  if (!h) return GetLastError();
  DWORD rc = 0;
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, cert.data(),
                                                    static_cast<DWORD>(cert.size()));
  if (!ctx) {
    rc = GetLastError();
  } else {
    std::u16string wContainer = platform::Utf8ToUtf16(container);
    std::u16string wProvider = platform::Utf8ToUtf16(provName);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = wContainer.data();
    info.pwszProvName = wProvider.data();
    info.dwProvType = type;
    info.dwFlags = machine ? CRYPT_MACHINE_KEYSET : 0;
    info.dwKeySpec = spec;
    *movedFrom = BoundContainer(h, ctx);
    if (*movedFrom == container) movedFrom->clear();
    if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) ||
        !CertAddCertificateContextToStore(h, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      rc = GetLastError();
    }
    CertFreeCertificateContext(ctx);
  }
  CertCloseStore(h, 0);
  return rc;
}

// The line for a certificate or CRL file LoadObject did not take: the system's reason for a file
// that could not be opened or read, else `notOne` (not a certificate, not a CRL). False.
bool ComplainUnloaded(Line notOne, const std::string& file, int readError) {
  if (readError == EFBIG)
    Complain(Line::kCannotReadFile, file.c_str(), Text(Line::kLargerThanAnyObject));
  else if (readError == ENOMEM)  // a file that could not be read or decoded for want of memory
    Complain(Line::kCannotReadFile, file.c_str(), platform::SystemReasonText(ERROR_NOT_ENOUGH_MEMORY, {}, Russian()).c_str());
  else if (readError != 0)
    Complain(Line::kCannotReadFile, file.c_str(), std::strerror(readError));
  else
    Complain(notOne, file.c_str());
  return false;
}

HCERTSTORE OpenSystemStore(const std::string& name, bool machine) {
  std::u16string store = platform::Utf8ToUtf16(name);
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                       machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
}

// "the user's "NAME" store", "the machine's ...", in the run's language.
std::string StoreName(bool machine, const std::string& name) {
  return Format(machine ? Line::kMachineStore : Line::kUserStore, name.c_str());
}

enum class Added { kAdded, kPresent, kFailed };

// Adds a certificate (DER) to an open store unless it is there already (then the store is left
// as it is, and a root is not asked about again); kFailed leaves its code as the last error.
Added AddCertificate(HCERTSTORE h, const std::vector<BYTE>& der) {
  if (CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                       CERT_STORE_ADD_NEW, nullptr)) {
    return Added::kAdded;
  }
  return GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS) ? Added::kPresent : Added::kFailed;
}

// Asks whether the certificate (DER) may become a trusted root of the user's before a change of
// the state begins, so that no lock is held while a person answers; the store takes the answer
// when the certificate is added.
void AskAboutUserRoot(const std::vector<BYTE>& der) {
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!ctx) return;  // the add reports it
  platform::cert::ConsentToUserRootAhead(ctx);
  CertFreeCertificateContext(ctx);
}

// A lone certificate (--cert, into --store) or CRL (--crl, into --store or "CA") for a system
// store; one that is there already is left as it is.
int ImportObject(const Options& o) {
  const bool crl = o.Has("--crl");
  if (crl == o.Has("--cert") || (!crl && !o.Has("--store"))) return Usage();
  platform::EnsureGostEngine();
  const std::string file = o.Get(crl ? "--crl" : "--cert");
  if (!Opens(file)) return 2;
  std::vector<BYTE> der;
  int readError = 0;
  if (!LoadObject(file, crl, &der, &readError)) {
    ComplainUnloaded(crl ? Line::kCannotReadCrl : Line::kCannotReadCertificate, file, readError);
    return 2;
  }
  const std::string name = o.Has("--store") ? o.Get("--store") : "CA";
  if (!crl && !o.machine && strcasecmp(name.c_str(), "Root") == 0) AskAboutUserRoot(der);
  // A new store's folder and the entry are made together: the store calls below are handed no
  // change, and join this one, the change open in this process.
  platform::StateChange change;
  if (!change.Begin()) return Failed(crl ? Line::kAddingTheCrl : Line::kAddingTheCertificate, platform::ErrorFromErrno(errno));
  platform::cert::StoresRead storesRead(change);  // the add reads only the entry it adds
  HCERTSTORE h = OpenSystemStore(name, o.machine);
  if (!h) return Failed(Line::kOpeningTheStore, GetLastError());
  Added added = Added::kAdded;
  if (crl) {
    if (!CertAddEncodedCRLToStore(h, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                  CERT_STORE_ADD_NEW, nullptr)) {
      added = GetLastError() == static_cast<DWORD>(CRYPT_E_EXISTS) ? Added::kPresent : Added::kFailed;
    }
  } else {
    added = AddCertificate(h, der);
  }
  const DWORD rc = added == Added::kFailed ? GetLastError() : 0;
  CertCloseStore(h, 0);
  if (added == Added::kFailed) {
    Failed(crl ? Line::kAddingTheCrl : Line::kAddingTheCertificate, rc);
    return ExplainRootRefusal(rc);
  }
  if (!change.Commit())
    return Failed(crl ? Line::kAddingTheCrl : Line::kAddingTheCertificate, platform::ErrorFromErrno(errno));
  const std::string store = StoreName(o.machine, name);
  if (added == Added::kPresent) {
    Tell(crl ? Line::kCrlPresent : Line::kCertificatePresent, store.c_str());
    return 0;
  }
  Tell(crl ? Line::kCrlAdded : Line::kCertificateAdded, store.c_str());
  return 0;
}

// A certificate (DER) as the program names it: its subject as X.500 text, its SHA-1 thumbprint.
struct CertLabel {
  std::string subject = "?";
  std::string sha1;
};

CertLabel LabelOf(const std::vector<BYTE>& der) {
  CertLabel label;
  PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!ctx) return label;
  const DWORD n = CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, CERT_X500_NAME_STR, nullptr, 0);
  if (n > 1) {
    label.subject.resize(n);
    CertNameToStrA(X509_ASN_ENCODING, &ctx->pCertInfo->Subject, CERT_X500_NAME_STR, label.subject.data(), n);
    label.subject.resize(n - 1);
  }
  BYTE hash[20];
  DWORD cb = sizeof hash;
  if (CertGetCertificateContextProperty(ctx, CERT_SHA1_HASH_PROP_ID, hash, &cb)) label.sha1 = platform::HexUpper(hash, cb);
  CertFreeCertificateContext(ctx);
  return label;
}

bool SelfSigned(const std::vector<BYTE>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool self = x && X509_self_signed(x, 1) == 1;
  X509_free(x);
  ERR_clear_error();
  return self;
}

// Whether the certificate may issue others (basic constraints with cA, or the older marks of a CA).
bool IsCaCertificate(const std::vector<BYTE>& der) {
  const unsigned char* p = der.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  const bool ca = x && X509_check_ca(x) != 0;
  X509_free(x);
  ERR_clear_error();
  return ca;
}

// The other certificates of a PKCS #12 file, once its key is in: the CA certificates to "CA", a
// self-signed root to "Root" (of the user's, after the question every root is asked about, or of
// the machine's with --machine); a root not taken is named with how to trust it. A certificate
// that is neither (another end entity's) is named and left out. Returns the exit status.
int StoreChain(const std::vector<std::vector<BYTE>>& chain, bool machine, const std::string& pfxFile) {
  int status = 0;
  for (const std::vector<BYTE>& der : chain) {
    const bool root = SelfSigned(der);
    const char* name = root ? "Root" : "CA";
    const CertLabel label = LabelOf(der);
    const char* subject = label.subject.c_str();
    const std::string store = StoreName(machine, name);
    if (!root && !IsCaCertificate(der)) {
      Tell(Line::kNotCaCertificate, subject, store.c_str());
      continue;
    }
    HCERTSTORE h = OpenSystemStore(name, machine);
    const Added added = h ? AddCertificate(h, der) : Added::kFailed;
    const DWORD rc = added == Added::kFailed ? GetLastError() : 0;
    if (h) CertCloseStore(h, 0);
    if (added == Added::kAdded) {
      Tell(Line::kChainCertificateAdded, subject, store.c_str());
    } else if (added == Added::kPresent) {
      Tell(Line::kChainCertificatePresent, subject, store.c_str());
    } else if (root && rc == static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED))) {
      // The key is in; only the trust is left to the user.
      Complain(Line::kRootNotTrusted, subject, label.sha1.c_str(), pfxFile.c_str());
      ExplainRootRefusal(rc);
    } else {
      Complain(Line::kChainCertificateFailed, subject, store.c_str(), static_cast<unsigned>(rc));
      // The system's reason, where the code carries one (an I/O error in the state folder).
      if (const std::string reason = SystemReason(rc); !reason.empty()) ComplainText(reason);
      status = 2;
    }
  }
  return status;
}

int Import(Options& o) {
  if (!o.Has("--container") && !o.Has("--pfx") && !o.Has("--key")) return ImportObject(o);
  if (o.Has("--crl")) return Usage();
  std::string container = o.Get("--container");
  if (container.empty() || o.Has("--pfx") == o.Has("--key")) return Usage();
  std::string spec = o.Get("--keyspec");
  if (!spec.empty() && spec != "exchange" && spec != "signature") return Usage();
  DWORD keySpec = spec == "signature" ? AT_SIGNATURE : AT_KEYEXCHANGE;
  platform::EnsureGostEngine();  // GOST keys and files need the engine before they are read

  const std::string file = o.Has("--pfx") ? o.Get("--pfx") : o.Get("--key");
  platform::SecureBuffer password;
  if (!TakeSecretOption(o, "--password", Format(Line::kPasswordPrompt, file.c_str()).c_str(), false,
                        kMaxPasswordLength, password))
    return 2;
  Loaded loaded;
  const auto load = [&](bool* needsPassword) {
    return o.Has("--pfx") ? Opens(file) && LoadPfx(file, SecretText(password), loaded, needsPassword)
                          : LoadKeyAndCert(file, o.Get("--cert"), SecretText(password), loaded, needsPassword);
  };
  // A file that needs a password none was given for: asked on the terminal when there is one. A
  // key file tells by its form; a PKCS #12 file by a first reading with no password.
  const bool ask = password.empty() && sigmora_platform::HaveTerminal();
  const auto prompt = [&] {
    std::string why;
    if (sigmora_platform::ReadSecretFrom("prompt", Format(Line::kPasswordPrompt, file.c_str()).c_str(), false,
                                         kMaxPasswordLength, password, &why))
      return true;
    Failed(Format(Line::kNoPasswordFor, file.c_str(), why.c_str()));
    return false;
  };
  if (ask && !o.Has("--pfx") && sigmora_platform::KeyFileIsEncrypted(file) && !prompt()) return 2;
  bool needsPassword = false;
  if (!load(ask && o.Has("--pfx") ? &needsPassword : nullptr)) {
    if (!needsPassword) return 2;
    if (!prompt() || !load(nullptr)) return 2;
  }
  DWORD type = o.Has("--type") ? static_cast<DWORD>(std::strtoul(o.Get("--type").c_str(), nullptr, 10))
                               : TypeForKey(loaded.key);
  if (type == 0) return Failed(Text(Line::kNoProviderTakesKey));
  if (!TypeTakesKey(type, loaded.key)) return 2;
  if (o.Has("--store") && loaded.cert.empty()) return Failed(Text(Line::kStoreNeedsCertificate));

  // The new container's PIN, asked for (twice) before the change holds the state folders.
  platform::SecureBuffer pin;
  if (!TakeSecretOption(o, "--pin", Format(Line::kPinPrompt, container.c_str()).c_str(), true, kMaxPinLength, pin))
    return 2;
  if (!o.machine)
    for (const std::vector<BYTE>& der : loaded.chain)
      if (SelfSigned(der)) AskAboutUserRoot(der);
  // The container, its keys and the store entry are made together; a failure leaves none of them.
  // The provider and store calls below are handed no change: each joins this one, the change open
  // in this process (AddToStore and StoreChain included).
  platform::StateChange change;
  if (!change.Begin()) return Failed(Line::kImportingTheKeyPair, platform::ErrorFromErrno(errno));
  DWORD flags = CRYPT_NEWKEYSET | CRYPT_SILENT | (o.machine ? CRYPT_MACHINE_KEYSET : 0);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container.c_str(), nullptr, type, flags)) {
    const DWORD rc = GetLastError();
    if (rc != static_cast<DWORD>(NTE_EXISTS)) return Failed(Line::kCreatingTheContainer, rc);
    Complain(o.machine ? Line::kMachineContainerExists : Line::kUserContainerExists, container.c_str(),
             container.c_str());
    return 2;
  }
  DWORD rc = 0;
  if (pin.size() > 1) {  // an empty PIN sets none
    if (!CryptSetProvParam(prov, keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN, pin.data(), 0)) {
      rc = GetLastError();
    }
  }
  if (rc == 0 && !platform::csp::ImportKeyPair(prov, keySpec, loaded.key, loaded.cert.data(),
                                               static_cast<DWORD>(loaded.cert.size()))) {
    rc = GetLastError();
  }
  std::string movedFrom;
  if (rc == 0 && o.Has("--store")) {
    rc = AddToStore(o.Get("--store"), o.machine, container, prov, type, keySpec, loaded.cert, &movedFrom);
  }
  CryptReleaseContext(prov, 0);
  if (rc != 0) {
    Failed(Line::kImportingTheKeyPair, rc);
    return ExplainRootRefusal(rc);
  }
  // The chain's certificates belong to the same change: one that cannot be added undoes the key too.
  if (StoreChain(loaded.chain, o.machine, o.Get("--pfx")) != 0) return 2;
  if (!change.Commit()) return Failed(Line::kImportingTheKeyPair, platform::ErrorFromErrno(errno));
  Tell(o.machine ? Line::kImportedMachine : Line::kImportedUser, container.c_str(), static_cast<unsigned>(type),
       Text(keySpec == AT_SIGNATURE ? Line::kSignatureKey : Line::kExchangeKey),
       loaded.cert.empty() ? "" : Text(Line::kWithCertificate));
  if (!movedFrom.empty()) {
    Tell(Line::kRebound, StoreName(o.machine, o.Get("--store")).c_str(), movedFrom.c_str(), container.c_str());
  }
  return 0;
}

int List(const Options& o) {
  // Every container is read under one read of the state (again whole when a change ran meanwhile):
  // a list that could not be read so is not printed in part.
  std::vector<ContainerSummary> summaries;
  if (const DWORD rc = platform::csp::ListContainerSummaries(o.machine, &summaries)) {
    // Another account's containers (the machine's, read by an ordinary account) are not listed as
    // none: the list says whose they are.
    if (rc == ERROR_ACCESS_DENIED) {
      SayStateRefusals();
      const std::string why = Format(Line::kContainersNotThisAccounts, g_stateFolder.c_str());
      Complain(Line::kFailedWithReason, Text(Line::kListingTheContainers), why.c_str(), static_cast<unsigned>(rc));
      return 2;
    }
    return Failed(Line::kListingTheContainers, rc);
  }
  for (const ContainerSummary& s : summaries) {
    std::string pairs;
    const Line names[2] = {Line::kListExchange, Line::kListSignature};
    for (int i = 0; i < 2; ++i) {
      if (!s.hasKey[i]) continue;
      if (!pairs.empty()) pairs += ", ";
      pairs += Text(names[i]);
      if (s.hasCert[i]) pairs += Text(Line::kListCertificate);
      if (s.encrypted[i]) pairs += Text(Line::kListPin);
    }
    Tell(Line::kListType, s.name.c_str(), static_cast<unsigned>(s.provType),
         pairs.empty() ? Text(Line::kListNoKeys) : pairs.c_str());
  }
  return 0;
}

int Delete(const Options& o) {
  std::string container = o.Get("--container");
  if (container.empty()) return Usage();
  DWORD type = static_cast<DWORD>(std::strtoul(o.Get("--type").c_str(), nullptr, 10));
  if (type == 0) {
    // Its type is what its own file says; a list that could not be read says nothing of it.
    std::vector<ContainerSummary> summaries;
    if (const DWORD rc = platform::csp::ListContainerSummaries(o.machine, &summaries))
      return Failed(Line::kDeletingTheContainer, rc);
    for (const ContainerSummary& s : summaries) {
      if (s.name == container) type = s.provType;
    }
  }
  auto missing = [&] {
    Complain(o.machine ? Line::kNoMachineContainer : Line::kNoUserContainer, container.c_str());
    return 2;
  };
  if (type == 0) return missing();
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container.c_str(), nullptr, type, CRYPT_DELETEKEYSET | (o.machine ? CRYPT_MACHINE_KEYSET : 0))) {
    const DWORD rc = GetLastError();
    return rc == static_cast<DWORD>(NTE_BAD_KEYSET) ? missing() : Failed(Line::kDeletingTheContainer, rc);
  }
  Tell(Line::kDeleted, container.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A PIN, a password and a private key pass through this process: their pages stay out of core
  // files, and no other process of the user reads its memory (its own debugger may). A write past
  // the user's file-size limit fails with EFBIG, reported, instead of ending the process.
  platform::KeepMemoryPrivate();
  std::signal(SIGXFSZ, SIG_IGN);
  // The crypto library set up, its tables of algorithm names with it, before anything of it is used.
  platform::SetUpCryptoLibrary(0);
  // The language and the console's codeset of the user's locale, as sigmora takes them.
  platform::InitProcessLocale();
  Options o;
  const bool parsed = Parse(argc, argv, o);
  HideSecretArguments(argc, argv);
  if (!parsed) return Usage();
  if (o.help) return Help();
  if (const int refused = RefuseUnknownSources(o)) return refused;
  g_stateFolder = platform::StateHome(o.machine);
  // Folders that would move with the current folder are refused before any state is read.
  platform::SettingRefusal refusal;
  uint32_t lockWait = 0;
  if (!platform::StateHomeSettings(&refusal) || !platform::StateLockWaitSetting(&lockWait, &refusal)) {
    ComplainText(Russian() ? refusal.russian : refusal.english);
    return 2;
  }
  // A change running is waited for, and what a change cut short by a crash left half done is
  // undone, before anything is read; state that cannot be put right is not read (the line
  // naming the folder says why).
  // An allocation that fails within a command is caught here, once the stack is unwound: a change
  // begun is undone by its own ending, and leaves no journal for the next run.
  int status;
  try {
    if (!platform::RecoverStateJournals()) status = 2;
    else if (o.command == "import") status = Import(o);
    else if (o.command == "list") status = List(o);
    else if (o.command == "delete") status = Delete(o);
    else status = Usage();
  } catch (const std::bad_alloc&) {
    platform::EndRunOutOfMemory();
  }
  // Whatever the state layer kept and no complaint said yet.
  SayStateRefusals();
  return status;
}
