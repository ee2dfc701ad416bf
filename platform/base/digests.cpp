/*
 * Fetches a digest by name, dropping only errors queued since the mark, not earlier ones.
 */
#include "platform/base/digests.h"

#include <openssl/err.h>
#include <openssl/evp.h>

namespace platform {

const EVP_MD* FetchDigest(const char* name) {
  ERR_set_mark();
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  ERR_pop_to_mark();
  return md;
}

}  // namespace platform
