#include "platform/crypto/cryptoerrors.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <setjmp.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>

#include "platform/base/errors.h"

namespace platform {

namespace {

// The allocations of the crypto library that failed in the run, and how many of them this
// thread has been told of.
std::atomic<unsigned long> g_failed{0};
thread_local unsigned long t_told = 0;

void* WatchedMalloc(size_t size, const char*, int) {
  if (size == 0) return nullptr;  // as the library's own allocator answers a request of nothing
  void* p = std::malloc(size);
  if (p == nullptr) g_failed.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void* WatchedRealloc(void* old, size_t size, const char* file, int line) {
  if (old == nullptr) return WatchedMalloc(size, file, line);
  if (size == 0) {
    std::free(old);
    return nullptr;
  }
  void* p = std::realloc(old, size);
  if (p == nullptr) g_failed.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void WatchedFree(void* p, const char*, int) { std::free(p); }

sigjmp_buf g_stepJump;
std::atomic<unsigned long> g_failedBeforeStep{0};
struct sigaction g_oldSegv, g_oldBus;

extern "C" void OnCrashInStep(int sig) {
  if (g_failed.load() != g_failedBeforeStep.load()) siglongjmp(g_stepJump, 1);
  // Not a crash of memory that ran out: the faulting instruction runs again under the old disposition.
  sigaction(sig, sig == SIGSEGV ? &g_oldSegv : &g_oldBus, nullptr);
}

}  // namespace

bool WatchCryptoAllocations() { return CRYPTO_set_mem_functions(WatchedMalloc, WatchedRealloc, WatchedFree) == 1; }

int RunWhereFailedAllocationsCrash(int (*step)(void*), void* arg) {
  struct sigaction guard {};
  guard.sa_handler = OnCrashInStep;
  sigemptyset(&guard.sa_mask);
  g_failedBeforeStep.store(g_failed.load());
  sigaction(SIGSEGV, &guard, &g_oldSegv);
  sigaction(SIGBUS, &guard, &g_oldBus);
  if (sigsetjmp(g_stepJump, 1) != 0) {
    sigaction(SIGSEGV, &g_oldSegv, nullptr);
    sigaction(SIGBUS, &g_oldBus, nullptr);
    return -1;
  }
  const int result = step(arg);
  sigaction(SIGSEGV, &g_oldSegv, nullptr);
  sigaction(SIGBUS, &g_oldBus, nullptr);
  return result;
}

bool FillCryptoNameTables() {
  const unsigned long before = CryptoAllocationFailures();
  if (OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, nullptr) != 1) return false;
  // The first fetch fills the library context's map of names from the tables just made.
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  ERR_clear_error();
  return CryptoAllocationFailures() == before;
}

bool TakeCryptoErrorsNoMemory() {
  bool noMemory = false;
  while (const unsigned long e = ERR_get_error())
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) noMemory = true;
  const unsigned long failed = g_failed.load(std::memory_order_relaxed);
  if (failed != t_told) noMemory = true;
  t_told = failed;
  return noMemory;
}

bool CryptoAllocationFailed() { return CryptoAllocationFailures() != 0; }

unsigned long CryptoAllocationFailures() { return g_failed.load(std::memory_order_relaxed); }

DWORD CryptoFailureCode(DWORD code) {
  switch (static_cast<HRESULT>(code)) {
    case NTE_BAD_HASH:
    case NTE_BAD_KEY:
    case NTE_BAD_LEN:
    case NTE_BAD_DATA:
    case NTE_BAD_SIGNATURE:
    case NTE_BAD_ALGID:
    case NTE_BAD_KEY_STATE:
    case NTE_BAD_PUBLIC_KEY:
    case NTE_KEYSET_ENTRY_BAD:
    case NTE_PROVIDER_DLL_FAIL:
    case NTE_FAIL:
    case NTE_NOT_SUPPORTED:
    case NTE_DECRYPTION_FAILURE:
    case NTE_INTERNAL_ERROR:
    case NTE_ENCRYPTION_FAILURE:
    case CRYPT_E_HASH_VALUE:
    case CRYPT_E_BAD_ENCODE:
    case CRYPT_E_BAD_MSG:
    case CRYPT_E_UNKNOWN_ALGO:
      break;
    default:
      if ((code & 0xFFFFFF00u) != 0x80093100u) return code;  // the ASN.1 codes
  }
  return CryptoAllocationFailed() ? static_cast<DWORD>(NTE_NO_MEMORY) : code;
}

}  // namespace platform
