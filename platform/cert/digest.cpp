#include "platform/cert/digest.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace platform::cert {
namespace {

const EVP_MD* Fetch(const char* name) {
  ERR_set_mark();
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  ERR_pop_to_mark();
  return md;
}

}  // namespace

const EVP_MD* Sha1Digest() {
  static const EVP_MD* const md = Fetch("SHA1");
  return md;
}

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  unsigned len = 20;
  EVP_Digest(p, n, out, &len, Sha1Digest(), nullptr);
}

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  static const EVP_MD* const md = Fetch("MD5");
  unsigned len = 16;
  EVP_Digest(p, n, out, &len, md, nullptr);
}

}  // namespace platform::cert
