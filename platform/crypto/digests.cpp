/*
 * Finds digests by name, either as a fresh reference for the caller or through an atomic the
 * caller supplies, which later calls read first.
 */
#include "platform/crypto/digests.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace platform {

const EVP_MD* FetchDigest(const char* name) {
  ERR_set_mark();
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  ERR_pop_to_mark();
  return md;
}

const EVP_MD* FetchDigestOnce(std::atomic<const EVP_MD*>& kept, const char* name) {
  const EVP_MD* md = kept.load(std::memory_order_acquire);
  if (md != nullptr) return md;
  md = FetchDigest(name);
  if (md == nullptr) return nullptr;
  const EVP_MD* expected = nullptr;
  // When two threads fetch together, the loser frees its own reference and returns the winner's,
  // which the failed exchange put in expected.
  if (!kept.compare_exchange_strong(expected, md, std::memory_order_acq_rel)) {
    EVP_MD_free(const_cast<EVP_MD*>(md));
    return expected;
  }
  return md;
}

const EVP_MD* DigestByNameOnce(std::atomic<const EVP_MD*>& kept, const char* name) {
  const EVP_MD* md = kept.load(std::memory_order_acquire);
  if (md != nullptr) return md;
  md = EVP_get_digestbyname(name);
  // A plain store is enough: this lookup hands out no reference to free.
  if (md != nullptr) kept.store(md, std::memory_order_release);
  return md;
}

}  // namespace platform
