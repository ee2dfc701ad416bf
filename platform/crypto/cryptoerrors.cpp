#include "platform/crypto/cryptoerrors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/proverr.h>
#include <openssl/randerr.h>

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/base/oserror.h"
#include "platform/base/terminate.h"

namespace platform {

namespace {

// The library's allocator: one that fails ends the run, written without allocating. A request of
// nothing is answered with nothing, as the library's own allocator answers it, and is no failure.
void* MallocOrEnd(size_t size, const char*, int) {
  if (size == 0) return nullptr;
  void* p = std::malloc(size);
  if (p == nullptr) EndRunOutOfMemoryWithoutAllocating();
  return p;
}

// The library hands its own realloc's every case to the hook: growing nothing is an allocation,
// and shrinking to nothing frees.
void* ReallocOrEnd(void* old, size_t size, const char* file, int line) {
  if (old == nullptr) return MallocOrEnd(size, file, line);
  if (size == 0) {
    std::free(old);
    return nullptr;
  }
  void* p = std::realloc(old, size);
  if (p == nullptr) EndRunOutOfMemoryWithoutAllocating();
  return p;
}

void Free(void* p, const char*, int) { std::free(p); }

// The library takes hooks only until its first allocation, and some of the program's static
// objects (or a library's) may be the first to call it: the hooks go in with the program's first
// static objects, and SetUpCryptoLibrary checks that they did.
struct Hooks {
  bool installed = CRYPTO_set_mem_functions(MallocOrEnd, ReallocOrEnd, Free) == 1;
} g_hooks __attribute__((init_priority(101)));

}  // namespace

void SetUpCryptoLibrary(uint64_t options) {
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
  CRYPTO_get_mem_functions(&m, &r, &f);
  if (!g_hooks.installed || m != MallocOrEnd) {
    // Something allocated through the library before the program's first static objects: its
    // allocations would fail quietly, which no run may do. A fault of the build, not of the run.
    static const char kLine[] = "the crypto library allocated before its allocation hooks were installed\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    std::abort();
  }
  // A library that could not make its default context is left without its locks: every later
  // call into it would crash instead of failing.
  const bool ok =
      OPENSSL_init_crypto(options, nullptr) == 1 && OSSL_LIB_CTX_get0_global_default() != nullptr &&
      OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) == 1;
  // The first fetch fills the library context's map of names from the tables just made.
  if (ok) EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  ERR_clear_error();
  if (!ok) EndRunOutOfMemory();
}

uint32_t TakeCryptoFailure(uint32_t otherwise) {
  bool noEntropy = false;
  int systemErrno = 0;
  while (const unsigned long e = ERR_get_error()) {
    const int lib = ERR_GET_LIB(e), reason = ERR_GET_REASON(e);
    if (ERR_SYSTEM_ERROR(e)) {
      if (systemErrno == 0) systemErrno = reason;
    } else if ((lib == ERR_LIB_RAND && (reason == RAND_R_ERROR_RETRIEVING_ENTROPY ||
                                        reason == RAND_R_ERROR_RETRIEVING_NONCE)) ||
               (lib == ERR_LIB_PROV && (reason == PROV_R_ERROR_RETRIEVING_ENTROPY ||
                                        reason == PROV_R_ENTROPY_SOURCE_STRENGTH_TOO_WEAK ||
                                        reason == PROV_R_PARENT_CANNOT_SUPPLY_ENTROPY_SEED))) {
      noEntropy = true;
    }
  }
  if (!noEntropy) return otherwise;
  // The library keeps no errno of its source, and what it tried after the source failed has
  // changed errno since: the source is asked once more, and its errno said.
  unsigned char probe;
  if (systemErrno == 0 && getrandom(&probe, 1, GRND_NONBLOCK) < 0) systemErrno = errno;
  return ErrorFromErrno(systemErrno);  // ERROR_GEN_FAILURE when the source answers now
}

}  // namespace platform
