#include "platform/cert/digest.h"

#include <openssl/evp.h>

#include <atomic>
#include <new>

#include "platform/base/digests.h"

namespace platform::cert {

namespace {

// A digest fetched once per run; a fetch that failed (the library out of memory) is not kept, so
// the next use tries again rather than finding none for the rest of the run.
const EVP_MD* Fetched(std::atomic<const EVP_MD*>& kept, const char* name) {
  const EVP_MD* md = kept.load(std::memory_order_acquire);
  if (md != nullptr) return md;
  md = FetchDigest(name);
  if (md == nullptr) return nullptr;
  const EVP_MD* expected = nullptr;
  if (!kept.compare_exchange_strong(expected, md, std::memory_order_acq_rel)) {
    EVP_MD_free(const_cast<EVP_MD*>(md));
    return expected;
  }
  return md;
}

}  // namespace

const EVP_MD* Sha1Digest() {
  static std::atomic<const EVP_MD*> md{nullptr};
  return Fetched(md, "SHA1");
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
  Digest(p, n, out, 16, Fetched(md, "MD5"));
}

}  // namespace platform::cert
