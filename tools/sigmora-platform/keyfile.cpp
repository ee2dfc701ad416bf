#include "tools/sigmora-platform/keyfile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "tools/sigmora-platform/legacy_read.h"
#include "tools/sigmora-platform/pfx.h"

namespace sigmora_platform {
namespace {

// What the pass phrase callback was given and whether a reader asked for it.
struct Passphrase {
  const char* text;  // null: none was given
  bool asked = false;
};

// Hands the password to the reader (the empty one too); without one the reading fails instead of
// prompting.
int GivePassphrase(char* buf, int size, int, void* arg) {
  Passphrase* p = static_cast<Passphrase*>(arg);
  p->asked = true;
  if (!p->text) return -1;
  const size_t n = std::strlen(p->text);
  if (size <= 0 || n > static_cast<size_t>(size)) return -1;
  std::memcpy(buf, p->text, n);
  return static_cast<int>(n);
}

// Back to the start of the key's bytes (a memory BIO, whose reset gives 1).
bool Rewind(BIO* bio) { return BIO_reset(bio) > 0; }

// PEM of any private key form (encrypted traditional, PKCS #8 plain or encrypted), then DER:
// encrypted PKCS #8, then plain PKCS #8 or traditional.
EVP_PKEY* ReadAnyForm(BIO* bio, Passphrase* pass) {
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, GivePassphrase, pass);
  if (key || !Rewind(bio)) return key;
  key = d2i_PKCS8PrivateKey_bio(bio, nullptr, GivePassphrase, pass);
  if (key || !Rewind(bio)) return key;
  return d2i_PrivateKey_bio(bio, nullptr);
}

// The PKCS #8 structure of the file, PEM or DER, decrypted with the password when it is
// encrypted; null when the file holds none (or it stays encrypted). `encrypted` tells whether an
// encrypted one was found, `unoffered` names its encryption's algorithm when no provider offers it.
PKCS8_PRIV_KEY_INFO* ReadPkcs8(BIO* bio, const char* password, bool* encrypted, std::string* unoffered) {
  PKCS8_PRIV_KEY_INFO* p8 = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio, nullptr, nullptr, nullptr);
  if (p8 || !Rewind(bio)) return p8;
  X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  if (!sig && Rewind(bio)) sig = d2i_PKCS8_bio(bio, nullptr);
  if (!sig) {
    if (Rewind(bio)) p8 = d2i_PKCS8_PRIV_KEY_INFO_bio(bio, nullptr);
    return p8;
  }
  *encrypted = true;
  const X509_ALGOR* alg = nullptr;
  X509_SIG_get0(sig, &alg, nullptr);
  *unoffered = alg ? UnofferedPbe(alg) : std::string();
  if (unoffered->empty() && password)
    p8 = PKCS8_decrypt(sig, password, static_cast<int>(std::strlen(password)));
  X509_SIG_free(sig);
  return p8;
}

// Why a file that gave no key was refused: an algorithm no provider offers, a password missing
// or not opening it, or no key at all.
KeyStatus WhyUnread(BIO* bio, const Passphrase& pass, std::string* algorithm) {
  bool encrypted = false;
  PKCS8_PRIV_KEY_INFO* p8 = Rewind(bio) ? ReadPkcs8(bio, pass.text, &encrypted, algorithm) : nullptr;
  KeyStatus status = KeyStatus::kUnreadable;
  if (!algorithm->empty()) {
    status = KeyStatus::kUnknownAlgorithm;
  } else if (p8) {
    const ASN1_OBJECT* obj = nullptr;
    PKCS8_pkey_get0(&obj, nullptr, nullptr, nullptr, p8);
    EVP_PKEY* key = EVP_PKCS82PKEY(p8);
    if (!key && obj) {
      *algorithm = DescribeObject(obj);
      status = KeyStatus::kUnknownAlgorithm;
    }
    EVP_PKEY_free(key);
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (status == KeyStatus::kUnreadable && (encrypted || pass.asked))
    status = pass.text ? KeyStatus::kWrongPassword : KeyStatus::kNeedsPassword;
  return status;
}

}  // namespace

// No key file is larger: what lies beyond is not read (and what was read is then no key).
constexpr size_t kMaxKeyFile = 16u << 20;

bool ReadWholeFile(const std::string& file, platform::SecureBuffer* out, int* readError) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (f == nullptr) {
    *readError = errno;
    return false;
  }
  platform::SecureBuffer bytes(4096);
  size_t length = 0;
  for (;;) {
    if (length == bytes.size()) {
      if (length >= kMaxKeyFile) break;
      platform::SecureBuffer bigger(bytes.size() * 2);
      std::memcpy(bigger.writable(), bytes.data(), length);
      bytes.swap(bigger);
    }
    const size_t got = std::fread(bytes.writable() + length, 1, bytes.size() - length, f);
    length += got;
    if (length == bytes.size()) continue;
    // A short read is the file's end or a failure.
    if (std::ferror(f)) {
      *readError = errno != 0 ? errno : EIO;
      std::fclose(f);
      return false;
    }
    break;
  }
  std::fclose(f);
  *out = platform::SecureBuffer(bytes.data(), length);
  return true;
}

bool KeyFileIsEncrypted(const std::string& file) {
  BIO* bio = BIO_new_file(file.c_str(), "rb");
  if (!bio) {
    ERR_clear_error();
    return false;
  }
  bool encrypted = false;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // The first PEM block that holds a private key, by its label and headers.
  while (!encrypted && PEM_read_bio(bio, &name, &header, &data, &length) == 1) {
    const std::string label = name;
    encrypted = label == "ENCRYPTED PRIVATE KEY" ||
                (label.size() > 11 && label.compare(label.size() - 11, 11, "PRIVATE KEY") == 0 &&
                 std::strstr(header, "ENCRYPTED") != nullptr);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<size_t>(length));
    name = header = nullptr;
    data = nullptr;
  }
  if (!encrypted && BIO_reset(bio) == 0) {
    X509_SIG* sig = d2i_PKCS8_bio(bio, nullptr);
    encrypted = sig != nullptr;
    X509_SIG_free(sig);
  }
  BIO_free(bio);
  ERR_clear_error();
  return encrypted;
}

KeyStatus ReadKeyFile(const std::string& file, const char* password, EVP_PKEY** key, std::string* algorithm,
                      int* readError) {
  *key = nullptr;
  *readError = 0;
  Passphrase pass{password};
  platform::SecureBuffer bytes;
  try {
    if (!ReadWholeFile(file, &bytes, readError)) return KeyStatus::kFileUnread;
  } catch (const std::bad_alloc&) {
    return KeyStatus::kOutOfMemory;
  }
  platform::SecureBuffer der;
  KeyStatus status = KeyStatus::kUnreadable;
  {
    LegacyContext legacy;
    // Read from the bytes read: every form is tried from their start (Rewind).
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    // Its end is an end, as a file's is, not a "try again later".
    if (bio) BIO_set_mem_eof_return(bio, 0);
    EVP_PKEY* read = bio ? ReadAnyForm(bio, &pass) : nullptr;
    if (read) der = KeyDer(read);
    else if (bio) status = WhyUnread(bio, pass, algorithm);
    // A context left without its decoders (a provider the dynamic loader could not map) is out of
    // memory, never a file that holds no key.
    if (!read && legacy.ShortOfMemory()) status = KeyStatus::kOutOfMemory;
    BIO_free(bio);
    EVP_PKEY_free(read);  // before its context goes
  }
  ERR_clear_error();
  if (der.empty()) return status;
  // The key is decoded again in the program's own context.
  *key = KeyFromDer(der);
  return *key ? KeyStatus::kRead : KeyStatus::kUnreadable;
}

}  // namespace sigmora_platform
