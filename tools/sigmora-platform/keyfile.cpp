#include "tools/sigmora-platform/keyfile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

#include "tools/sigmora-platform/legacy_read.h"

namespace sigmora_platform {
namespace {

// What the pass phrase callback was given and whether a reader asked for it.
struct Passphrase {
  const char* text;
  bool asked = false;
};

// Hands the password to the reader; without one the reading fails instead of prompting.
int GivePassphrase(char* buf, int size, int, void* arg) {
  Passphrase* p = static_cast<Passphrase*>(arg);
  p->asked = true;
  const size_t n = std::strlen(p->text);
  if (n == 0 || size <= 0 || n > static_cast<size_t>(size)) return -1;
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

}  // namespace

KeyStatus ReadKeyFile(const std::string& file, const char* password, EVP_PKEY** key) {
  *key = nullptr;
  Passphrase pass{password};
  platform::SecureBuffer der;
  {
    LegacyContext legacy;
    BIO* bio = BIO_new_file(file.c_str(), "rb");
    EVP_PKEY* read = bio ? ReadAnyForm(bio, &pass) : nullptr;
    BIO_free(bio);
    der = KeyDer(read);
    EVP_PKEY_free(read);  // before its context goes
  }
  ERR_clear_error();
  // The key is decoded again in the program's own context.
  *key = KeyFromDer(der);
  if (*key) return KeyStatus::kRead;
  return pass.asked && *password == 0 ? KeyStatus::kNeedsPassword : KeyStatus::kUnreadable;
}

}  // namespace sigmora_platform
