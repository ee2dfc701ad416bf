// Hash ALG_IDs and their digests, GOST ones through the engine.
#include <openssl/evp.h>

#include "platform/base/digests.h"
#include "platform/base/gost_engine.h"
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
      static const EVP_MD* const md = FetchDigest("SHA1");
      return md;
    }
    case CALG_SHA_256: {
      static const EVP_MD* const md = FetchDigest("SHA256");
      return md;
    }
    case CALG_SHA_384: {
      static const EVP_MD* const md = FetchDigest("SHA384");
      return md;
    }
    case CALG_SHA_512: {
      static const EVP_MD* const md = FetchDigest("SHA512");
      return md;
    }
    default:
      break;
  }
  if (!IsGostAlg(alg) || !EnsureGostEngine()) return nullptr;
  // The engine's digests are found by name only; looked up once.
  static const EVP_MD* gost94 = EVP_get_digestbyname("md_gost94");
  static const EVP_MD* gost256 = EVP_get_digestbyname("md_gost12_256");
  static const EVP_MD* gost512 = EVP_get_digestbyname("md_gost12_512");
  switch (alg) {
    case CALG_GR3411:
      return gost94;
    case CALG_GR3411_2012_256:
      return gost256;
    case CALG_GR3411_2012_512:
      return gost512;
    default:
      return nullptr;
  }
}

}  // namespace platform::csp
