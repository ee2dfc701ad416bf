#include "platform/crypto/cryptoerrors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <openssl/randerr.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/errors.h"
#include "platform/base/oserror.h"
#include "platform/base/terminate.h"

namespace platform {

namespace {

// The allocations of the crypto library that failed on this thread, and whether such a failure
// ends the run now (the depth of AllocationFailureEndsRun scopes).
thread_local unsigned long t_failed = 0;
thread_local unsigned t_failureEndsRun = 0;

void Failed() {
  if (t_failureEndsRun != 0) EndRunOutOfMemoryWithoutAllocating();
  ++t_failed;
}

void* WatchedMalloc(size_t size, const char*, int) {
  if (size == 0) return nullptr;  // as the library's own allocator answers a request of nothing
  void* p = std::malloc(size);
  if (p == nullptr) Failed();
  return p;
}

void* WatchedRealloc(void* old, size_t size, const char* file, int line) {
  if (old == nullptr) return WatchedMalloc(size, file, line);
  if (size == 0) {
    std::free(old);
    return nullptr;
  }
  void* p = std::realloc(old, size);
  if (p == nullptr) Failed();
  return p;
}

void WatchedFree(void* p, const char*, int) { std::free(p); }

}  // namespace

AllocationFailureEndsRun::AllocationFailureEndsRun() { ++t_failureEndsRun; }
AllocationFailureEndsRun::~AllocationFailureEndsRun() { --t_failureEndsRun; }

void SetUpCryptoLibrary(uint64_t options) {
  // Refused only once the library has allocated: its allocations are then not watched, and only
  // its own word is taken for a failure's cause.
  CRYPTO_set_mem_functions(WatchedMalloc, WatchedRealloc, WatchedFree);
  bool ok;
  {
    const AllocationFailureEndsRun fatal;
    // A library that could not make its default context is left without its locks: every later
    // call into it would crash instead of failing.
    ok = OPENSSL_init_crypto(options, nullptr) == 1 && OSSL_LIB_CTX_get0_global_default() != nullptr &&
         OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
    // The first fetch fills the library context's map of names from the tables just made.
    if (ok) EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  }
  ERR_clear_error();
  if (!ok) EndRunOutOfMemory();
}

CryptoCallWatch::CryptoCallWatch() {
  ERR_clear_error();
  before_ = t_failed;
}

bool CryptoCallWatch::AllocationFailed() const { return t_failed != before_; }

bool CryptoCallWatch::TakeErrorsNoMemory() const {
  bool noMemory = AllocationFailed();
  while (const unsigned long e = ERR_get_error()) {
    const bool system = ERR_SYSTEM_ERROR(e);
    if ((!system && ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) || (system && ERR_GET_REASON(e) == ENOMEM))
      noMemory = true;
  }
  return noMemory;
}

uint32_t CryptoCallWatch::TakeFailure(uint32_t otherwise) const {
  bool noMemory = AllocationFailed(), noEntropy = false;
  int systemErrno = 0;
  while (const unsigned long e = ERR_get_error()) {
    const int lib = ERR_GET_LIB(e), reason = ERR_GET_REASON(e);
    if (ERR_SYSTEM_ERROR(e)) {
      if (reason == ENOMEM) noMemory = true;
      else if (systemErrno == 0) systemErrno = reason;
    } else if (reason == ERR_R_MALLOC_FAILURE) {
      noMemory = true;
    } else if ((lib == ERR_LIB_RAND && (reason == RAND_R_ERROR_RETRIEVING_ENTROPY ||
                                        reason == RAND_R_ERROR_RETRIEVING_NONCE)) ||
               (lib == ERR_LIB_PROV && (reason == PROV_R_ERROR_RETRIEVING_ENTROPY ||
                                        reason == PROV_R_ENTROPY_SOURCE_STRENGTH_TOO_WEAK ||
                                        reason == PROV_R_PARENT_CANNOT_SUPPLY_ENTROPY_SEED))) {
      noEntropy = true;
    }
  }
  if (noMemory) return static_cast<uint32_t>(NTE_NO_MEMORY);
  if (noEntropy) {
    // The library keeps no errno of its source, and what it tried after the source failed has
    // changed errno since: the source is asked once more, and its errno said.
    unsigned char probe;
    if (systemErrno == 0 && getrandom(&probe, 1, GRND_NONBLOCK) < 0) systemErrno = errno;
    return ErrorFromErrno(systemErrno);  // ERROR_GEN_FAILURE when the source answers now
  }
  return otherwise;
}

}  // namespace platform
