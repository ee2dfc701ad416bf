#include "platform/cert/digest.h"

#include <openssl/evp.h>

#include <atomic>
#include <new>

#include "platform/crypto/digests.h"

namespace platform::cert {


const EVP_MD* Sha1Digest() {
  static std::atomic<const EVP_MD*> md{nullptr};
  return FetchDigestOnce(md, "SHA1");
}

namespace {

// A hash that could not be computed (the library could not fetch the digest or make its context:
// both digests are in every build of the library, so memory ran out) never passes as a value: a
// certificate would be stored under, found by or skipped for a name that is not its own.
void Digest(const uint8_t* p, size_t n, uint8_t* out, unsigned size, const EVP_MD* md) {
  if (md == nullptr) throw std::bad_alloc();
  unsigned len = size;
  if (EVP_Digest(p, n, out, &len, md, nullptr) != 1 || len != size) throw std::bad_alloc();
}

}  // namespace

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]) { Digest(p, n, out, 20, Sha1Digest()); }

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  static std::atomic<const EVP_MD*> md{nullptr};
  Digest(p, n, out, 16, FetchDigestOnce(md, "MD5"));
}

}  // namespace platform::cert
