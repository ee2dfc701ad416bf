#include "platform/cert/digest.h"

#include <openssl/evp.h>

namespace platform::cert {

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  unsigned len = 20;
  EVP_Digest(p, n, out, &len, EVP_sha1(), nullptr);
}

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  unsigned len = 16;
  EVP_Digest(p, n, out, &len, EVP_md5(), nullptr);
}

}  // namespace platform::cert
