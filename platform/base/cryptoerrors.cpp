/*
 * Pops each queued OpenSSL error until none is left, so a failed allocation counts wherever it
 * stands.
 */
#include "platform/base/cryptoerrors.h"

#include <openssl/err.h>

namespace platform {

bool TakeCryptoErrorsNoMemory() {
  bool noMemory = false;
  while (const unsigned long e = ERR_get_error())
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) noMemory = true;
  return noMemory;
}

}  // namespace platform
