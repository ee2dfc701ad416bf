#include "tools/sigmora-platform/keyfile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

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

// PEM of any private key form (encrypted traditional, PKCS #8 plain or encrypted), then DER:
// encrypted PKCS #8, then plain PKCS #8 or traditional.
EVP_PKEY* ReadAnyForm(BIO* bio, Passphrase* pass) {
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, GivePassphrase, pass);
  if (key || BIO_reset(bio) != 0) return key;
  key = d2i_PKCS8PrivateKey_bio(bio, nullptr, GivePassphrase, pass);
  if (key || BIO_reset(bio) != 0) return key;
  return d2i_PrivateKey_bio(bio, nullptr);
}

// The PKCS #8 structure of the file, PEM or DER, decrypted with the password when it is
// encrypted; null when the file holds none (or it stays encrypted). `encrypted` tells whether an
// encrypted one was found, `unoffered` names its encryption's algorithm when no provider offers it.
PKCS8_PRIV_KEY_INFO* ReadPkcs8(BIO* bio, const char* password, bool* encrypted, std::string* unoffered) {
  PKCS8_PRIV_KEY_INFO* p8 = PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio, nullptr, nullptr, nullptr);
  if (p8 || BIO_reset(bio) != 0) return p8;
  X509_SIG* sig = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
  if (!sig && BIO_reset(bio) == 0) sig = d2i_PKCS8_bio(bio, nullptr);
  if (!sig) {
    if (BIO_reset(bio) == 0) p8 = d2i_PKCS8_PRIV_KEY_INFO_bio(bio, nullptr);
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
  PKCS8_PRIV_KEY_INFO* p8 = BIO_reset(bio) == 0 ? ReadPkcs8(bio, pass.text, &encrypted, algorithm) : nullptr;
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

KeyStatus ReadKeyFile(const std::string& file, const char* password, EVP_PKEY** key, std::string* algorithm) {
  *key = nullptr;
  Passphrase pass{password};
  platform::SecureBuffer der;
  KeyStatus status = KeyStatus::kUnreadable;
  {
    LegacyContext legacy;
    BIO* bio = BIO_new_file(file.c_str(), "rb");
    EVP_PKEY* read = bio ? ReadAnyForm(bio, &pass) : nullptr;
    // Every attempt that failed for want of memory (the library's allocations, or a provider the
    // dynamic loader could not map, which leaves the context without its decoders and fails the
    // next allocations) is out of memory, never a file that holds no key.
    bool noMemory = false;
    if (read) {
      der = KeyDer(read);
      noMemory = der.empty() && TakeOutOfMemory();
    } else if (bio) {
      noMemory = TakeOutOfMemory();
      if (!noMemory) status = WhyUnread(bio, pass, algorithm);
      noMemory = noMemory || TakeOutOfMemory();
    } else {
      noMemory = TakeOutOfMemory();
    }
    if (noMemory || (!read && legacy.ShortOfMemory())) status = KeyStatus::kOutOfMemory;
    BIO_free(bio);
    EVP_PKEY_free(read);  // before its context goes
  }
  ERR_clear_error();
  if (der.empty()) return status;
  // The key is decoded again in the program's own context.
  *key = KeyFromDer(der);
  if (*key) return KeyStatus::kRead;
  return TakeOutOfMemory() ? KeyStatus::kOutOfMemory : KeyStatus::kUnreadable;
}

}  // namespace sigmora_platform
