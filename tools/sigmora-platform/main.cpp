// sigmora-platform: imports a PKCS #12 file or a PEM key and certificate into a key container of
// the stand-in layer (optionally with a PIN, optionally putting the certificate into a system
// store with its key provider information), puts a lone certificate or CRL into a system store,
// lists containers with their key pairs, and deletes a container. Everything goes through the
// layer's own functions (a certificate for the user's "Root" store is asked about there).
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/gost_engine.h"
#include "platform/base/oserror.h"
#include "platform/base/securebuffer.h"
#include "platform/base/statechange.h"
#include "platform/cert/trust.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/container.h"
#include "platform/registry/wide.h"
#include "tools/sigmora-platform/pfx.h"

namespace {

using platform::csp::ContainerSummary;

const char kUsage[] =
    "usage:\n"
    "  sigmora-platform import --container NAME (--pfx FILE [--password PASS] | --key FILE [--cert FILE]\n"
    "                          [--password PASS]) [--keyspec exchange|signature] [--type N] [--pin PIN]\n"
    "                          [--machine] [--store NAME]\n"
    "  sigmora-platform import --cert FILE --store NAME [--machine]\n"
    "  sigmora-platform import --crl FILE [--store NAME] [--machine]      (the store is \"CA\" by default)\n"
    "  sigmora-platform list [--machine]\n"
    "  sigmora-platform delete --container NAME [--type N] [--machine]\n"
    "  sigmora-platform --help\n";

// A usage error: the usage on standard error, status 1.
int Usage() {
  std::fputs(kUsage, stderr);
  return 1;
}

// Asked for: the usage on standard output, status 0.
int Help() {
  std::fputs(kUsage, stdout);
  return std::fflush(stdout) == 0 ? 0 : 2;
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0; }

int Failed(const char* what, DWORD code) {
  std::fprintf(stderr, "sigmora-platform: %s failed: error 0x%08X\n", what, static_cast<unsigned>(code));
  return 2;
}

// After a failed add: why a root for the user's "Root" was refused when there was no terminal to
// ask on. Returns the failure status.
int ExplainRootRefusal(DWORD code) {
  if (code == static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_CANCELLED)) &&
      platform::cert::UserRootQuestionLackedTerminal()) {
    std::fprintf(stderr,
                 "sigmora-platform: a certificate becomes a trusted root of the user's only after a question, and "
                 "the question needs a terminal; the machine's \"Root\" store (--machine) trusts without one\n");
  }
  return 2;
}

int Failed(const char* what) {
  std::fprintf(stderr, "sigmora-platform: %s\n", what);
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
  static const char* kWithValue[] = {"--container", "--pfx", "--password", "--key", "--cert",
                                     "--keyspec",   "--type", "--pin",     "--store", "--crl"};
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
  return true;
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

const char* SecretText(const platform::SecureBuffer& secret) {
  return secret.empty() ? "" : reinterpret_cast<const char*>(secret.data());
}

struct Loaded {
  EVP_PKEY* key = nullptr;
  std::vector<BYTE> cert;
  ~Loaded() { EVP_PKEY_free(key); }
};

std::vector<BYTE> CertDer(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  std::vector<BYTE> out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The key and certificate of a PKCS #12 file; a failure is told on standard error.
bool LoadPfx(const std::string& file, const char* password, Loaded& out) {
  sigmora_platform::PfxContent pfx;
  switch (sigmora_platform::ReadPfx(file, password, pfx)) {
    case sigmora_platform::PfxStatus::kRead:
      std::swap(out.key, pfx.key);
      out.cert = std::move(pfx.cert);
      return true;
    case sigmora_platform::PfxStatus::kWrongPassword:
      Failed("cannot read the PKCS #12 file: wrong password");
      return false;
    case sigmora_platform::PfxStatus::kUnknownAlgorithm:
      std::fprintf(stderr,
                   "sigmora-platform: cannot read the PKCS #12 file: it uses %s, which no provider here offers\n",
                   pfx.algorithm.c_str());
      return false;
    case sigmora_platform::PfxStatus::kUnreadable:
      break;
  }
  Failed("cannot read the key or certificate (not a PKCS #12 file with a key)");
  return false;
}

bool LoadPem(const std::string& keyFile, const std::string& certFile, const char* password, Loaded& out) {
  BIO* bio = BIO_new_file(keyFile.c_str(), "rb");
  if (!bio) return false;
  out.key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, *password == 0 ? nullptr : const_cast<char*>(password));
  if (!out.key) {
    (void)BIO_reset(bio);
    out.key = d2i_PrivateKey_bio(bio, nullptr);
  }
  BIO_free(bio);
  if (!out.key) return false;
  if (certFile.empty()) return true;
  bio = BIO_new_file(certFile.c_str(), "rb");
  if (!bio) return false;
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  if (!x) {
    (void)BIO_reset(bio);
    x = d2i_X509_bio(bio, nullptr);
  }
  BIO_free(bio);
  if (!x) return false;
  out.cert = CertDer(x);
  X509_free(x);
  return true;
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

// Puts the certificate into a system store with the key provider information of the container.
DWORD AddToStore(const std::string& storeName, bool machine, const std::string& container, HCRYPTPROV prov,
                 DWORD type, DWORD spec, const std::vector<BYTE>& cert) {
  char provName[128];
  DWORD cb = sizeof provName;
  if (!CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(provName), &cb, 0)) return GetLastError();
  std::u16string store = platform::Utf8ToUtf16(storeName);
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
    if (!CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) ||
        !CertAddCertificateContextToStore(h, ctx, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      rc = GetLastError();
    }
    CertFreeCertificateContext(ctx);
  }
  CertCloseStore(h, 0);
  return rc;
}

// A certificate or CRL file, PEM or DER, as DER.
bool LoadObject(const std::string& file, bool crl, std::vector<BYTE>* der) {
  BIO* bio = BIO_new_file(file.c_str(), "rb");
  if (!bio) return false;
  if (crl) {
    X509_CRL* c = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
    if (!c) {
      (void)BIO_reset(bio);
      c = d2i_X509_CRL_bio(bio, nullptr);
    }
    unsigned char* p = nullptr;
    const int n = c ? i2d_X509_CRL(c, &p) : 0;
    if (n > 0) der->assign(p, p + n);
    OPENSSL_free(p);
    X509_CRL_free(c);
  } else {
    X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!x) {
      (void)BIO_reset(bio);
      x = d2i_X509_bio(bio, nullptr);
    }
    if (x) *der = CertDer(x);
    X509_free(x);
  }
  BIO_free(bio);
  ERR_clear_error();
  return !der->empty();
}

// A lone certificate (--cert, into --store) or CRL (--crl, into --store or "CA") for a system
// store; one that is there already is left as it is.
int ImportObject(const Options& o) {
  const bool crl = o.Has("--crl");
  if (crl == o.Has("--cert") || (!crl && !o.Has("--store"))) return Usage();
  platform::EnsureGostEngine();
  std::vector<BYTE> der;
  if (!LoadObject(o.Get(crl ? "--crl" : "--cert"), crl, &der))
    return Failed(crl ? "cannot read the CRL" : "cannot read the certificate");
  const std::string name = o.Has("--store") ? o.Get("--store") : "CA";
  std::u16string store = platform::Utf8ToUtf16(name);
  HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                               o.machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, store.c_str());
  if (!h) return Failed("opening the store", GetLastError());
  const DWORD size = static_cast<DWORD>(der.size());
  const BOOL added = crl ? CertAddEncodedCRLToStore(h, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING, nullptr)
                         : CertAddEncodedCertificateToStore(h, X509_ASN_ENCODING, der.data(), size,
                                                            CERT_STORE_ADD_USE_EXISTING, nullptr);
  const DWORD rc = added ? 0 : GetLastError();
  CertCloseStore(h, 0);
  if (!added) {
    Failed(crl ? "adding the CRL" : "adding the certificate", rc);
    return ExplainRootRefusal(rc);
  }
  std::printf("%s added to the %s \"%s\" store\n", crl ? "CRL" : "certificate", o.machine ? "machine's" : "user's",
              name.c_str());
  return 0;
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

  const platform::SecureBuffer password = TakeSecret(o, "--password");
  Loaded loaded;
  if (o.Has("--pfx")) {
    if (!LoadPfx(o.Get("--pfx"), SecretText(password), loaded)) return 2;
  } else {
    const bool read = LoadPem(o.Get("--key"), o.Get("--cert"), SecretText(password), loaded);
    ERR_clear_error();
    if (!read) return Failed("cannot read the key or certificate (wrong file or password)");
  }
  DWORD type = o.Has("--type") ? static_cast<DWORD>(std::strtoul(o.Get("--type").c_str(), nullptr, 10))
                               : TypeForKey(loaded.key);
  if (type == 0) return Failed("the key is of a kind no provider takes");
  if (o.Has("--store") && loaded.cert.empty()) return Failed("--store needs a certificate");

  // The container, its keys and the store entry are made together; a failure leaves none of them.
  platform::StateChange change;
  DWORD flags = CRYPT_NEWKEYSET | CRYPT_SILENT | (o.machine ? CRYPT_MACHINE_KEYSET : 0);
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container.c_str(), nullptr, type, flags)) return Failed("creating the container", GetLastError());
  DWORD rc = 0;
  const platform::SecureBuffer pin = TakeSecret(o, "--pin");
  if (pin.size() > 1) {  // an empty PIN sets none
    if (!CryptSetProvParam(prov, keySpec == AT_SIGNATURE ? PP_SIGNATURE_PIN : PP_KEYEXCHANGE_PIN, pin.data(), 0)) {
      rc = GetLastError();
    }
  }
  if (rc == 0 && !platform::csp::ImportKeyPair(prov, keySpec, loaded.key, loaded.cert.data(),
                                               static_cast<DWORD>(loaded.cert.size()))) {
    rc = GetLastError();
  }
  if (rc == 0 && o.Has("--store")) rc = AddToStore(o.Get("--store"), o.machine, container, prov, type, keySpec, loaded.cert);
  CryptReleaseContext(prov, 0);
  if (rc == 0 && !change.Commit()) rc = platform::ErrorFromErrno(errno);
  if (rc != 0) {
    Failed("importing the key pair", rc);
    return ExplainRootRefusal(rc);
  }
  std::printf("imported into %s container \"%s\" (provider type %u, %s key%s)\n", o.machine ? "machine" : "user",
              container.c_str(), static_cast<unsigned>(type), keySpec == AT_SIGNATURE ? "signature" : "exchange",
              loaded.cert.empty() ? "" : " with certificate");
  return 0;
}

int List(const Options& o) {
  for (const ContainerSummary& s : platform::csp::ListContainerSummaries(o.machine)) {
    std::string pairs;
    const char* names[2] = {"exchange", "signature"};
    for (int i = 0; i < 2; ++i) {
      if (!s.hasKey[i]) continue;
      if (!pairs.empty()) pairs += ", ";
      pairs += names[i];
      if (s.hasCert[i]) pairs += "+certificate";
      if (s.encrypted[i]) pairs += " (PIN)";
    }
    std::printf("%s\ttype %u\t%s\n", s.name.c_str(), static_cast<unsigned>(s.provType), pairs.empty() ? "no keys" : pairs.c_str());
  }
  return 0;
}

int Delete(const Options& o) {
  std::string container = o.Get("--container");
  if (container.empty()) return Usage();
  DWORD type = static_cast<DWORD>(std::strtoul(o.Get("--type").c_str(), nullptr, 10));
  if (type == 0) {
    for (const ContainerSummary& s : platform::csp::ListContainerSummaries(o.machine)) {
      if (s.name == container) type = s.provType;
    }
  }
  if (type == 0) return Failed("no such container", static_cast<DWORD>(NTE_BAD_KEYSET));
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, container.c_str(), nullptr, type, CRYPT_DELETEKEYSET | (o.machine ? CRYPT_MACHINE_KEYSET : 0))) {
    return Failed("deleting the container", GetLastError());
  }
  std::printf("deleted \"%s\"\n", container.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A PIN, a password and a private key pass through this process: no core dump of it, no other
  // process of the user reading its memory.
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  Options o;
  const bool parsed = Parse(argc, argv, o);
  HideSecretArguments(argc, argv);
  if (!parsed) return Usage();
  if (o.help) return Help();
  // What a change cut short by a crash left half done is undone before anything is read.
  platform::RecoverStateJournals();
  if (o.command == "import") return Import(o);
  if (o.command == "list") return List(o);
  if (o.command == "delete") return Delete(o);
  return Usage();
}
