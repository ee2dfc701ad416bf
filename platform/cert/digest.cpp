#include "platform/cert/digest.h"

#include <openssl/evp.h>

#include "platform/base/digests.h"

namespace platform::cert {

const EVP_MD* Sha1Digest() {
  static const EVP_MD* const md = FetchDigest("SHA1");
  return md;
}

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  unsigned len = 20;
  EVP_Digest(p, n, out, &len, Sha1Digest(), nullptr);
}

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  static const EVP_MD* const md = FetchDigest("MD5");
  unsigned len = 16;
  EVP_Digest(p, n, out, &len, md, nullptr);
}

}  // namespace platform::cert
