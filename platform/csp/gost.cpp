// Hash ALG_IDs and their digests, GOST ones through the engine.
#include <openssl/evp.h>

#include <atomic>

#include "platform/crypto/digests.h"
#include "platform/crypto/gost_engine.h"
#include "platform/csp/internal.h"

namespace platform::csp {

bool IsGostAlg(ALG_ID alg) {
  switch (alg) {
    case CALG_GR3411:
    case CALG_GR3411_2012_256:
    case CALG_GR3411_2012_512:
    case CALG_G28147:
    case CALG_GR3410EL:
    case CALG_GR3410_12_256:
    case CALG_GR3410_12_512:
    case CALG_DH_EL_SF:
    case CALG_DH_GR3410_12_256_SF:
    case CALG_DH_GR3410_12_512_SF:
      return true;
    default:
      return false;
  }
}

const EVP_MD* DigestFor(ALG_ID alg) {
  // Each fetched once, when first asked for: an explicit fetch spares every hash the implicit
  // lookup, and a run that hashes with one algorithm builds no other.
  switch (alg) {
    case CALG_SHA1: {
      static std::atomic<const EVP_MD*> md{nullptr};
      return FetchDigestOnce(md, "SHA1");
    }
    case CALG_SHA_256: {
      static std::atomic<const EVP_MD*> md{nullptr};
      return FetchDigestOnce(md, "SHA256");
    }
    case CALG_SHA_384: {
      static std::atomic<const EVP_MD*> md{nullptr};
      return FetchDigestOnce(md, "SHA384");
    }
    case CALG_SHA_512: {
      static std::atomic<const EVP_MD*> md{nullptr};
      return FetchDigestOnce(md, "SHA512");
    }
    default:
      break;
  }
  if (!IsGostAlg(alg) || !EnsureGostEngine()) return nullptr;
  // The engine's digests are found by name only.
  static std::atomic<const EVP_MD*> gost94{nullptr}, gost256{nullptr}, gost512{nullptr};
  switch (alg) {
    case CALG_GR3411:
      return DigestByNameOnce(gost94, "md_gost94");
    case CALG_GR3411_2012_256:
      return DigestByNameOnce(gost256, "md_gost12_256");
    case CALG_GR3411_2012_512:
      return DigestByNameOnce(gost512, "md_gost12_512");
    default:
      return nullptr;
  }
}

}  // namespace platform::csp
