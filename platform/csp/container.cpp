#include "platform/csp/container.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/base/console.h"
#include "platform/crypto/gost_engine.h"
#include "platform/base/oserror.h"
#include "platform/files/atomicfile.h"
#include "platform/state/paths.h"
#include "platform/state/statechange.h"
#include "platform/state/statefile.h"

namespace platform::csp {
namespace fs = std::filesystem;

namespace {

// Container files are read whole but bounded and without blocking (ReadStateFile): a FIFO, a device
// or an oversized file put in a container folder fails at once.
constexpr size_t kMaxPairFile = 1 << 20;
constexpr size_t kMaxInfoFile = 4096;

// A name the container's files can hold: not empty, bounded, no control characters.
bool ValidName(const std::string& name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}
// A PIN-protected key is sealed with PBKDF2-HMAC-SHA-256 at this many rounds (a guessed PIN costs
// an attacker that much each); keys sealed with fewer rounds before still open, as their own
// parameters say.
constexpr int kPbkdf2Iterations = 600000;

struct ErrMark {
  ErrMark() { ERR_set_mark(); }
  ~ErrMark() { ERR_pop_to_mark(); }
};

struct Bio {
  BIO* b;
  explicit Bio(BIO* x) : b(x) {}
  ~Bio() { BIO_free(b); }
};

void Wipe(std::vector<BYTE>& v) {
  if (!v.empty()) OPENSSL_cleanse(v.data(), v.size());
  v.clear();
}

std::string EncodeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool plain = std::isalnum(c) || c == '_' || c == '-' || (c == '.' && i > 0);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string KeysFolder(bool machine) { return StateHome(machine) + "/keys"; }

Family FamilyOfType(DWORD type) {
  switch (type) {
    case PROV_GOST_2001_DH:
      return Family::kGost2001;
    case PROV_GOST_2012_256:
      return Family::kGost2012_256;
    case PROV_GOST_2012_512:
      return Family::kGost2012_512;
    default:
      return Family::kRsa;
  }
}

// The provider's code for a failed file operation: a permission refused is the provider's "access
// denied"; the system's own reasons (no descriptor free, no space, a read-only file system, an I/O
// error) are kept as they are, so that the report can say them.
DWORD ProviderCode(DWORD win32) {
  switch (win32) {
    case ERROR_ACCESS_DENIED:
      return static_cast<DWORD>(NTE_PERM);
    case ERROR_NOT_ENOUGH_MEMORY:
      return static_cast<DWORD>(NTE_NO_MEMORY);
    case ERROR_WRITE_PROTECT:
    case ERROR_DISK_FULL:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_READ_FAULT:
    case ERROR_FILE_TOO_LARGE:
      return static_cast<DWORD>(HRESULT_FROM_WIN32(win32));
    default:
      return static_cast<DWORD>(NTE_FAIL);
  }
}
// An errno no code names is the provider's failure, its errno kept for the report (see
// TakeUntranslatedErrno).
DWORD ErrnoCode(int e) { return ProviderCode(ErrorFromErrno(e, static_cast<DWORD>(NTE_FAIL))); }

// The lines of a file's text, each passed to `line` without its end.
template <typename F>
void ForEachLine(const SecureBuffer& text, F line) {
  const char* p = reinterpret_cast<const char*>(text.data());
  const char* end = p + text.size();
  while (p < end) {
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (eol == nullptr) eol = end;
    line(std::string_view(p, static_cast<size_t>(eol - p)));
    p = eol + 1;
  }
}

// Whether a code of ReadStateFile (or ReadInfo) says that there is no such file, or that it is
// damaged, rather than that it could not be read: a listing passes such a folder over, and fails
// on any other code.
bool NotThereOrDamaged(DWORD rc) {
  return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_INVALID ||
         rc == ERROR_FILE_TOO_LARGE;
}

// Reads "container" through `view`: name and provider type. 0; ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when
// the folder holds none (no container), ERROR_FILE_INVALID when it is damaged; or the code of a
// read that failed.
DWORD ReadInfo(const StateView& view, const std::string& folder, std::string& name, DWORD& type) {
  SecureBuffer text;
  if (const DWORD rc = ReadStateFile(view, folder + "/container", StateFileOptions{kMaxInfoFile}, &text))
    return rc == ERROR_FILE_TOO_LARGE ? ERROR_FILE_INVALID : rc;
  bool haveName = false, haveType = false;
  ForEachLine(text, [&](std::string_view line) {
    if (line.substr(0, 5) == "name=") {
      name = std::string(line.substr(5));
      haveName = !name.empty();
    } else if (line.substr(0, 5) == "type=") {
      const std::string digits(line.substr(5));
      char* end = nullptr;
      unsigned long t = std::strtoul(digits.c_str(), &end, 10);
      haveType = end && *end == 0 && t > 0 && t < 1000;
      type = static_cast<DWORD>(t);
    }
  });
  return haveName && haveType ? 0 : ERROR_FILE_INVALID;
}

// The names in the keys folder that may be containers' folders (folders, or entries of a file
// system that does not say); 0 when the keys folder was listed whole (one not made yet, or a file
// in its place, holds none), else the code of what failed.
DWORD ContainerFolders(bool machine, std::vector<std::string>* names) {
  names->clear();
  const std::string keys = KeysFolder(machine);
  DIR* d = ::opendir(keys.c_str());
  if (d == nullptr) return errno == ENOENT || errno == ENOTDIR ? 0 : ErrorFromErrno(errno);
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      error = errno;
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) names->push_back(keys + "/" + e->d_name);
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return error == 0 ? 0 : ErrorFromErrno(error);
}

std::mutex g_openMutex;
std::map<std::string, std::weak_ptr<Container>> g_open;

// Asks for the PIN on the terminal without echo: 0, NTE_SILENT_CONTEXT when there is no terminal
// or no line came, SCARD_W_WRONG_CHV for a line that cannot be a PIN (too long, a zero byte in
// it), which is said on the terminal: no PIN is cut to fit.
DWORD PromptPin(const std::string& container, SecureBuffer& pin) {
  const std::string prompt = "PIN for key container " + container + ": ";
  SecureBuffer line;
  if (!ReadSecretLine(prompt.c_str(), line, kMaxPinLength)) {
    const std::string why = SecretRefusal(GetLastError(), kMaxPinLength);
    if (why.empty()) return static_cast<DWORD>(NTE_SILENT_CONTEXT);
    WriteOnTerminal("The PIN " + why + ": it is not taken.\n");
    return static_cast<DWORD>(SCARD_W_WRONG_CHV);
  }
  pin = SecureBuffer(line.data(), line.size() - 1);  // without the terminating zero
  return 0;
}

// The PIN's bytes as the key decoder takes them (an empty PIN is an empty text, not null).
const char* PinText(const SecureBuffer& pin) { return pin.empty() ? "" : reinterpret_cast<const char*>(pin.data()); }
int PinLength(const SecureBuffer& pin) { return static_cast<int>(pin.size()); }

}  // namespace

bool KeyFamily(EVP_PKEY* key, Family& family) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      family = Family::kRsa;
      return true;
    case NID_id_GostR3410_2001:
      family = Family::kGost2001;
      return true;
    case NID_id_GostR3410_2012_256:
      family = Family::kGost2012_256;
      return true;
    case NID_id_GostR3410_2012_512:
      family = Family::kGost2012_512;
      return true;
    default:
      return false;
  }
}

struct Container::PairFileData {
  std::vector<BYTE> pub;
  std::vector<BYTE> priv;
  bool encrypted = false;
  std::vector<BYTE> cert;
  ~PairFileData() { Wipe(priv); }
};

DWORD ListContainerSummariesNow(const StateView& read, bool machine, std::vector<ContainerSummary>* out);

DWORD Container::Open(bool machine, const std::string& name, DWORD provType, bool create,
                      std::shared_ptr<Container>& out) {
  if (!ValidName(name)) return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
  std::string folder = KeysFolder(machine) + "/" + EncodeName(name);
  // What the container's own file says it is (an existing one): its name and provider type.
  std::string stored;
  DWORD storedType = 0;
  if (create) {
    // The folder and its "container" file are made together or not at all, as a step of the change
    // open in this process or a change of its own.
    StateChange change(StateChange::Open());
    if (!change.Begin() || !MakeStateFolders(change, KeysFolder(machine))) return ErrnoCode(errno);
    if (!MakeStateFolder(change, folder)) {
      return errno == EEXIST ? static_cast<DWORD>(NTE_EXISTS) : ErrnoCode(errno);
    }
    std::string info = "name=" + name + "\ntype=" + std::to_string(provType) + "\n";
    const std::string infoFile = folder + "/container";
    if (!WriteStateFile(change, infoFile, info.data(), info.size(), 0600) || !change.Commit()) {
      return ErrnoCode(errno);
    }
  } else {
    // Read under a read of the state: never a container half made or half removed.
    DWORD rc = 0;
    if (!ReadState([&](const StateView& read) {
          struct stat st {};
          DWORD type = 0;
          if (stat(folder.c_str(), &st) != 0) {
            rc = errno == ENOENT || errno == ENOTDIR ? static_cast<DWORD>(NTE_BAD_KEYSET) : ErrnoCode(errno);
          } else if (!S_ISDIR(st.st_mode)) {
            rc = static_cast<DWORD>(NTE_BAD_KEYSET);
          } else if (const DWORD info = ReadInfo(read, folder, stored, type)) {
            rc = NotThereOrDamaged(info) ? static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD) : ProviderCode(info);
          } else {
            rc = SameKeyFamily(type, provType) ? 0 : static_cast<DWORD>(NTE_BAD_KEYSET);
            storedType = type;
          }
        }))
      return ErrnoCode(errno != 0 ? errno : EIO);
    if (rc != 0) return rc;
  }
  std::lock_guard<std::mutex> guard(g_openMutex);
  if (auto existing = g_open[folder].lock(); existing && !create) {
    out = existing;
    return 0;
  }
  std::shared_ptr<Container> c(new Container());
  c->folder_ = folder;
  c->name_ = name;
  c->type_ = provType;
  if (!create) {
    c->name_ = stored;
    c->type_ = storedType;
  }
  g_open[folder] = c;
  out = c;
  return 0;
}

DWORD Container::Delete(bool machine, const std::string& name, DWORD provType) {
  if (!ValidName(name)) return static_cast<DWORD>(NTE_BAD_KEYSET_PARAM);
  std::string folder = KeysFolder(machine) + "/" + EncodeName(name);
  std::string stored;
  DWORD type = 0;
  struct stat st {};
  // The container is read and removed as a step of the change open in this process, or a change of
  // its own, whose exclusive locks are taken first: what is checked is what is removed.
  StateChange change(StateChange::Open());
  if (!change.Begin() || !LockForStateChange(&change, folder)) return ErrnoCode(errno);
  if (stat(folder.c_str(), &st) != 0)
    return errno == ENOENT || errno == ENOTDIR ? static_cast<DWORD>(NTE_BAD_KEYSET) : ErrnoCode(errno);
  if (!S_ISDIR(st.st_mode)) return static_cast<DWORD>(NTE_BAD_KEYSET);
  // A damaged container may go; one whose file could not be read is not removed unseen.
  const DWORD info = ReadInfo(change, folder, stored, type);
  if (info != 0 && !NotThereOrDamaged(info)) return ProviderCode(info);
  if (info == 0 && !SameKeyFamily(type, provType)) return static_cast<DWORD>(NTE_BAD_KEYSET);
  if (!RemoveStateFolder(change, folder) || !change.Commit()) return ErrnoCode(errno);
  std::lock_guard<std::mutex> guard(g_openMutex);
  g_open.erase(folder);
  return 0;
}

DWORD Container::List(bool machine, DWORD provType, std::vector<std::string>* names) {
  DWORD rc = 0;
  const bool read = ReadState([&](const StateView& view) {
    names->clear();
    std::vector<std::string> folders;
    rc = ContainerFolders(machine, &folders);
    for (size_t i = 0; rc == 0 && i < folders.size(); ++i) {
      std::string name;
      DWORD type = 0;
      const DWORD info = ReadInfo(view, folders[i], name, type);
      if (info != 0 && !NotThereOrDamaged(info)) rc = info;
      else if (info == 0 && SameKeyFamily(type, provType) && fs::path(folders[i]).filename().string() == EncodeName(name))
        names->push_back(name);
    }
  });
  if (!read) rc = ErrorFromErrno(errno != 0 ? errno : EIO);
  // A list that could not be read whole is no list: what was found is not handed out in part.
  if (rc != 0) {
    names->clear();
    return ProviderCode(rc);
  }
  std::sort(names->begin(), names->end());
  return 0;
}

std::string Container::PairFile(DWORD spec) const {
  return folder_ + (spec == AT_SIGNATURE ? "/signature.pem" : "/exchange.pem");
}

DWORD Container::ReadPairFile(DWORD spec, PairFileData& data) {
  if (IsGostFamily(FamilyOfType(type_))) platform::EnsureGostEngine();  // GOST keys decode through the engine
  SecureBuffer text;
  DWORD read = 0;
  if (!ReadState([&](const StateView& view) {
        read = ReadStateFile(view, PairFile(spec), StateFileOptions{kMaxPairFile}, &text);
      }))
    return ErrnoCode(errno != 0 ? errno : EIO);
  switch (DWORD rc = read) {
    case 0: break;
    case ERROR_FILE_NOT_FOUND: return static_cast<DWORD>(NTE_NO_KEY);
    case ERROR_FILE_INVALID:
    case ERROR_FILE_TOO_LARGE: return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    default: return ProviderCode(rc);
  }
  if (text.empty()) return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
  ErrMark mark;
  Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio.b) return static_cast<DWORD>(NTE_NO_MEMORY);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* body = nullptr;
    long len = 0;
    // The reader stops at the end, and at a damaged block, which leaves a key missing.
    if (!PEM_read_bio(bio.b, &name, &header, &body, &len)) break;
    std::string n = name;
    std::vector<BYTE> bytes(body, body + len);
    OPENSSL_cleanse(body, static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(body);
    if (n == "PUBLIC KEY") {
      data.pub = std::move(bytes);
    } else if (n == "PRIVATE KEY" || n == "ENCRYPTED PRIVATE KEY") {
      data.priv = std::move(bytes);
      data.encrypted = n == "ENCRYPTED PRIVATE KEY";
    } else if (n == "CERTIFICATE") {
      data.cert = std::move(bytes);
    } else {
      Wipe(bytes);
      return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
    }
  }
  if (data.pub.empty() || data.priv.empty()) return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
  return 0;
}

DWORD Container::WritePairFile(StateChange& change, DWORD spec, const PairFileData& data) {
  ErrMark mark;
  Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio.b) return static_cast<DWORD>(NTE_NO_MEMORY);
  bool ok = PEM_write_bio(bio.b, "PUBLIC KEY", "", data.pub.data(), static_cast<long>(data.pub.size())) > 0 &&
            PEM_write_bio(bio.b, data.encrypted ? "ENCRYPTED PRIVATE KEY" : "PRIVATE KEY", "", data.priv.data(),
                          static_cast<long>(data.priv.size())) > 0;
  if (ok && !data.cert.empty()) {
    ok = PEM_write_bio(bio.b, "CERTIFICATE", "", data.cert.data(), static_cast<long>(data.cert.size())) > 0;
  }
  if (!ok) return static_cast<DWORD>(NTE_FAIL);
  char* text = nullptr;
  long len = BIO_get_mem_data(bio.b, &text);
  const std::string file = PairFile(spec);
  if (!WriteStateFile(change, file, text, static_cast<size_t>(len), 0600)) return ErrnoCode(errno);
  return 0;
}

namespace {

// ---- RSA keys read directly ----
//
// The library reads a DER key through a decoder context, and building one looks up every decoder
// and key manager of every provider: a third of a small signing run went into the two the
// container's key pair took. An RSA key in the usual form (SubjectPublicKeyInfo, PKCS #8 with a
// two-prime RSAPrivateKey) is read here instead and handed to the RSA key manager as numbers;
// anything else still goes through the library's decoders.

// One DER element: `tag` and its content; false when the input does not start with one.
struct DerReader {
  const BYTE* p;
  size_t left;
  bool Read(BYTE tag, const BYTE** content, size_t* length) {
    if (left < 2 || p[0] != tag) return false;
    size_t n = p[1], header = 2;
    if (n & 0x80) {
      const size_t bytes = n & 0x7F;
      if (bytes == 0 || bytes > 4 || left < 2 + bytes) return false;
      n = 0;
      for (size_t i = 0; i < bytes; ++i) n = (n << 8) | p[2 + i];
      header += bytes;
    }
    if (n > left - header) return false;
    *content = p + header;
    *length = n;
    p += header + n;
    left -= header + n;
    return true;
  }
  bool Skip(BYTE tag) {
    const BYTE* c;
    size_t n;
    return Read(tag, &c, &n);
  }
};

// The rsaEncryption AlgorithmIdentifier, with its NULL parameters.
constexpr BYTE kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};

bool ReadRsaAlgorithm(DerReader& in) {
  if (in.left < sizeof kRsaAlgorithm || std::memcmp(in.p, kRsaAlgorithm, sizeof kRsaAlgorithm) != 0) return false;
  in.p += sizeof kRsaAlgorithm;
  in.left -= sizeof kRsaAlgorithm;
  return true;
}

// An RSA key from the INTEGERs of `in` named by `names` (n, e, and for a private key d, the two
// primes, their exponents and the coefficient); null when they are not all positive integers.
EVP_PKEY* RsaFromIntegers(DerReader in, const std::vector<const char*>& names, int selection) {
  const bool secret = selection == EVP_PKEY_KEYPAIR;
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  std::vector<BIGNUM*> numbers;
  bool ok = build != nullptr;
  for (size_t i = 0; ok && i < names.size(); ++i) {
    const BYTE* c = nullptr;
    size_t n = 0;
    ok = in.Read(0x02, &c, &n) && n > 0 && (c[0] & 0x80) == 0;
    // The private numbers in the library's clearing memory; the public ones need none.
    BIGNUM* b = ok ? (secret && i >= 2 ? BN_secure_new() : BN_new()) : nullptr;
    ok = b != nullptr && BN_bin2bn(c, static_cast<int>(n), b) != nullptr;
    if (b != nullptr) numbers.push_back(b);
    ok = ok && OSSL_PARAM_BLD_push_BN(build, names[i], b) == 1;
  }
  OSSL_PARAM* params = ok ? OSSL_PARAM_BLD_to_param(build) : nullptr;
  EVP_PKEY* key = nullptr;
  if (params != nullptr) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, selection, params) != 1)
      key = nullptr;
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
  }
  for (BIGNUM* b : numbers) BN_clear_free(b);
  OSSL_PARAM_BLD_free(build);
  return key;
}

}  // namespace

EVP_PKEY* ReadRsaPublicKey(const BYTE* der, size_t size) {
  DerReader in{der, size}, spki{nullptr, 0};
  const BYTE* c = nullptr;
  size_t n = 0;
  if (!in.Read(0x30, &c, &n) || in.left != 0) return nullptr;
  spki = {c, n};
  if (!ReadRsaAlgorithm(spki) || !spki.Read(0x03, &c, &n) || spki.left != 0 || n < 1 || c[0] != 0) return nullptr;
  DerReader bits{c + 1, n - 1};
  if (!bits.Read(0x30, &c, &n) || bits.left != 0) return nullptr;
  return RsaFromIntegers({c, n}, {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E}, EVP_PKEY_PUBLIC_KEY);
}

namespace {

// An unencrypted PKCS #8 key holding a two-prime RSAPrivateKey; null when `der` is not one.
EVP_PKEY* ReadRsaPrivate(const BYTE* der, size_t size) {
  DerReader in{der, size}, info{nullptr, 0};
  const BYTE* c = nullptr;
  size_t n = 0;
  if (!in.Read(0x30, &c, &n) || in.left != 0) return nullptr;
  info = {c, n};
  if (!info.Read(0x02, &c, &n) || n != 1 || c[0] != 0 || !ReadRsaAlgorithm(info) || !info.Read(0x04, &c, &n))
    return nullptr;
  DerReader octets{c, n};
  if (!octets.Read(0x30, &c, &n) || octets.left != 0) return nullptr;
  DerReader rsa{c, n};
  if (!rsa.Read(0x02, &c, &n) || n != 1 || c[0] != 0) return nullptr;  // two primes only
  return RsaFromIntegers(rsa,
                         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
                          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
                          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
                         EVP_PKEY_KEYPAIR);
}

}  // namespace

DWORD Container::GetPair(DWORD spec, std::shared_ptr<KeyPair>& out) {
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return static_cast<DWORD>(NTE_BAD_KEY);
  std::lock_guard<std::mutex> guard(mutex_);
  if (pairs_[spec - 1]) {
    out = pairs_[spec - 1];
    return 0;
  }
  Family family = FamilyOfType(type_);
  if (IsGostFamily(family) && !platform::EnsureGostEngine()) return static_cast<DWORD>(NTE_BAD_ALGID);
  PairFileData data;
  if (DWORD rc = ReadPairFile(spec, data)) return rc;
  ErrMark mark;
  const unsigned char* p = data.pub.data();
  EVP_PKEY* pub = ReadRsaPublicKey(data.pub.data(), data.pub.size());
  if (pub == nullptr) pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(data.pub.size()));
  Family keyFamily;
  if (!pub || !KeyFamily(pub, keyFamily) || keyFamily != family) {
    EVP_PKEY_free(pub);
    return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
  }
  auto pair = std::make_shared<KeyPair>();
  pair->pub = WrapPkey(pub);
  pair->alg = spec == AT_SIGNATURE ? SignAlgFor(family) : ExchangeAlgFor(family);
  pair->spki = std::move(data.pub);
  pairs_[spec - 1] = pair;
  out = pair;
  return 0;
}

namespace {

// Decodes a PKCS #8 private key (decrypting it with `pin` when encrypted); null on failure.
EVP_PKEY* DecodePrivate(const std::vector<BYTE>& der, bool encrypted, const SecureBuffer& pin, bool& wrongPin) {
  wrongPin = false;
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = nullptr;
  if (encrypted) {
    X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
    if (!sig) return nullptr;
    p8 = PKCS8_decrypt(sig, PinText(pin), PinLength(pin));
    X509_SIG_free(sig);
    if (!p8) {
      wrongPin = true;
      return nullptr;
    }
  } else {
    if (EVP_PKEY* rsa = ReadRsaPrivate(der.data(), der.size())) return rsa;
    p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    if (!p8) return nullptr;
  }
  EVP_PKEY* key = nullptr;
  if (encrypted) {
    // The decrypted key, read directly when it is an RSA one.
    unsigned char* plain = nullptr;
    const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &plain);
    if (len > 0) key = ReadRsaPrivate(plain, static_cast<size_t>(len));
    if (plain != nullptr) OPENSSL_clear_free(plain, static_cast<size_t>(len > 0 ? len : 0));
  }
  if (key == nullptr) key = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

}  // namespace

DWORD Container::Unlock(DWORD spec, KeyPair& pair, bool silent, PkeyPtr& priv) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (pair.priv) {
    priv = pair.priv;
    return 0;
  }
  PairFileData data;
  if (DWORD rc = ReadPairFile(spec, data)) return rc;
  SecureBuffer prompted;
  const bool prompt = data.encrypted && !hasPin_;
  if (prompt) {
    if (silent) return static_cast<DWORD>(NTE_SILENT_CONTEXT);
    if (const DWORD rc = PromptPin(name_, prompted)) return rc;
  }
  ErrMark mark;
  bool wrongPin = false;
  EVP_PKEY* key = DecodePrivate(data.priv, data.encrypted, prompt ? prompted : pin_, wrongPin);
  if (!key) return static_cast<DWORD>(wrongPin ? SCARD_W_WRONG_CHV : NTE_KEYSET_ENTRY_BAD);
  if (EVP_PKEY_eq(key, pair.pub.get()) != 1) {
    EVP_PKEY_free(key);
    return static_cast<DWORD>(NTE_KEYSET_ENTRY_BAD);
  }
  if (prompt) {
    pin_ = std::move(prompted);
    hasPin_ = true;
  }
  pair.priv = WrapPkey(key);
  priv = pair.priv;
  ForgetSpentPin(spec);
  return 0;
}

void Container::ForgetSpentPin(DWORD opened) {
  if (!hasPin_ || pin_.empty()) return;
  const DWORD other = opened == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE;
  if (!(pairs_[other - 1] && pairs_[other - 1]->priv)) {
    PairFileData data;
    if (ReadPairFile(other, data) == 0 && data.encrypted) return;  // still to be opened with it
  }
  pin_.clear();
  pinSpent_ = true;
}

DWORD Container::StorePair(DWORD spec, EVP_PKEY* key) {
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return static_cast<DWORD>(NTE_BAD_KEY);
  Family family;
  if (!KeyFamily(key, family) || family != FamilyOfType(type_)) return static_cast<DWORD>(NTE_BAD_KEY);
  std::lock_guard<std::mutex> guard(mutex_);
  if (pinSpent_) return static_cast<DWORD>(NTE_BAD_KEY_STATE);  // the PIN is gone: it must be set again
  ErrMark mark;
  PairFileData data;
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return static_cast<DWORD>(NTE_BAD_KEY);
  data.pub.assign(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return static_cast<DWORD>(NTE_BAD_KEY);
  der = nullptr;
  if (hasPin_) {
    X509_ALGOR* pbe = PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), kPbkdf2Iterations, nullptr, 0, nullptr, NID_hmacWithSHA256);
    X509_SIG* sig = pbe ? PKCS8_set0_pbe(PinText(pin_), PinLength(pin_), p8, pbe) : nullptr;
    if (pbe && !sig) X509_ALGOR_free(pbe);  // taken over only on success
    len = sig ? i2d_X509_SIG(sig, &der) : -1;
    X509_SIG_free(sig);
    data.encrypted = true;
  } else {
    len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return static_cast<DWORD>(NTE_FAIL);
  data.priv.assign(der, der + len);
  OPENSSL_clear_free(der, static_cast<size_t>(len));
  // A step of the change open in this process, or a change of its own: written under the state
  // folders' exclusive locks either way.
  StateChange change(StateChange::Open());
  if (!change.Begin()) return ErrnoCode(errno);
  if (DWORD rc = WritePairFile(change, spec, data)) return rc;
  if (!change.Commit()) return ErrnoCode(errno);
  auto pair = std::make_shared<KeyPair>();
  EVP_PKEY_up_ref(key);
  pair->priv = WrapPkey(key);
  EVP_PKEY_up_ref(key);
  pair->pub = WrapPkey(key);
  pair->alg = spec == AT_SIGNATURE ? SignAlgFor(family) : ExchangeAlgFor(family);
  pair->spki = std::move(data.pub);
  pairs_[spec - 1] = pair;
  return 0;
}

DWORD Container::StoreCertificate(DWORD spec, const std::vector<BYTE>& der) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A step of the change open in this process, or a change of its own, whose exclusive locks are
  // taken first: the file read is the file replaced.
  StateChange change(StateChange::Open());
  if (!change.Begin() || !LockForStateChange(&change, PairFile(spec))) return ErrnoCode(errno);
  PairFileData data;
  if (DWORD rc = ReadPairFile(spec, data)) return rc;
  data.cert = der;
  if (DWORD rc = WritePairFile(change, spec, data)) return rc;
  return change.Commit() ? 0 : ErrnoCode(errno);
}

DWORD Container::GetCertificate(DWORD spec, std::vector<BYTE>& der) {
  std::lock_guard<std::mutex> guard(mutex_);
  PairFileData data;
  if (DWORD rc = ReadPairFile(spec, data)) return rc;
  if (data.cert.empty()) return static_cast<DWORD>(NTE_NOT_FOUND);
  der = std::move(data.cert);
  return 0;
}

DWORD Container::SetPin(DWORD spec, const char* pin) {
  std::lock_guard<std::mutex> guard(mutex_);
  SecureBuffer candidate(reinterpret_cast<const BYTE*>(pin), pin ? std::strlen(pin) : 0);
  // Check it against an encrypted key of this spec, else of the other one.
  for (DWORD s : {spec, spec == AT_SIGNATURE ? AT_KEYEXCHANGE : AT_SIGNATURE}) {
    PairFileData data;
    if (ReadPairFile(s, data) != 0 || !data.encrypted) continue;
    ErrMark mark;
    bool wrongPin = false;
    EVP_PKEY* key = DecodePrivate(data.priv, true, candidate, wrongPin);
    if (!key) return static_cast<DWORD>(wrongPin ? SCARD_W_WRONG_CHV : NTE_KEYSET_ENTRY_BAD);
    EVP_PKEY_free(key);
    break;
  }
  pin_ = std::move(candidate);
  hasPin_ = true;
  pinSpent_ = false;
  return 0;
}

DWORD ListContainerSummaries(bool machine, std::vector<ContainerSummary>* out) {
  DWORD rc = 0;
  const bool ok = ReadState([&](const StateView& view) { rc = ListContainerSummariesNow(view, machine, out); });
  if (!ok) rc = ErrorFromErrno(errno != 0 ? errno : EIO);
  if (rc != 0) out->clear();  // what a read that failed found is no state that was
  return rc;
}

DWORD ListContainerSummariesNow(const StateView& read, bool machine, std::vector<ContainerSummary>* out) {
  out->clear();
  std::vector<std::string> folders;
  if (const DWORD rc = ContainerFolders(machine, &folders)) return rc;
  for (const std::string& f : folders) {
    // A container's folder is named after it; a container being deleted is set aside under another
    // name. A folder without a readable "container" file is none; one that could not be read fails
    // the list.
    ContainerSummary s;
    if (const DWORD info = ReadInfo(read, f, s.name, s.provType)) {
      if (NotThereOrDamaged(info)) continue;
      return info;
    }
    if (fs::path(f).filename().string() != EncodeName(s.name)) continue;
    for (int i = 0; i < 2; ++i) {
      SecureBuffer text;
      const std::string file = f + (i == 0 ? "/exchange.pem" : "/signature.pem");
      if (const DWORD rc = ReadStateFile(read, file, StateFileOptions{kMaxPairFile}, &text)) {
        if (NotThereOrDamaged(rc)) continue;
        return rc;
      }
      ForEachLine(text, [&](std::string_view line) {
        if (line.substr(0, 11) != "-----BEGIN ") return;
        if (line.find("PRIVATE KEY") != std::string_view::npos) s.hasKey[i] = true;
        if (line.find("ENCRYPTED") != std::string_view::npos) s.encrypted[i] = true;
        if (line.find("CERTIFICATE") != std::string_view::npos) s.hasCert[i] = true;
      });
    }
    out->push_back(std::move(s));
  }
  return 0;
}

}  // namespace platform::csp
