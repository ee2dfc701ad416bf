// The crypto library's set-up and its allocations: one rule for the steps whose failure leaves the
// library half made (its set-up, the loading of the GOST engine or a provider), where an allocation
// that fails ends the run at once, and a watch for every other call, whose failure is blamed on
// memory only when that very call saw one of the library's allocations fail.
#pragma once

#include <cstdint>

namespace platform {

// Sets the crypto library up with `options` (OPENSSL_INIT_*): its allocations watched from its
// first (a call that fails for want of memory is then known even when the library says it
// otherwise: an algorithm not there, a key that is bad, an error of no kind), its default context
// made, and its tables of algorithm names filled, which it would otherwise fill at the first lookup
// that needs them and never again (names it could not add would then be missing for the whole run,
// and a certificate, key or message of such an algorithm judged unknown or bad). To be called first
// thing in main. An allocation that fails meanwhile ends the run out of memory
// (EndRunOutOfMemoryWithoutAllocating); so does a set-up that fails for any other reason.
void SetUpCryptoLibrary(uint64_t options);

// While one lives on this thread, an allocation of the crypto library that fails on this thread
// ends the run at once with the program's out-of-memory line, written without allocating, and its
// status: for the steps that do not survive every allocation failing within them (the library's
// tables half filled, an engine or provider half registered), after which nothing may run on in
// the library.
class AllocationFailureEndsRun {
 public:
  AllocationFailureEndsRun();
  ~AllocationFailureEndsRun();
  AllocationFailureEndsRun(const AllocationFailureEndsRun&) = delete;
  AllocationFailureEndsRun& operator=(const AllocationFailureEndsRun&) = delete;
};

// Watches the calls of the crypto library made on this thread from its making on: whether one of
// the library's allocations failed among them. Made just before the calls whose failure it
// explains; it empties the thread's error queue, whose older entries tell nothing of those calls.
class CryptoCallWatch {
 public:
  CryptoCallWatch();
  // One of the library's allocations failed on this thread since the watch was made.
  bool AllocationFailed() const;
  // Empties the library's error queue of this thread; true when an allocation failed since the
  // watch was made, or the queue says one did (the library's own word, or a system call of it
  // that failed with ENOMEM). A call that failed so is no key, algorithm, signature or data at
  // fault, and its caller says out of memory instead.
  bool TakeErrorsNoMemory() const;
  // The code a failure of the watched calls is reported with, the error queue emptied: out of
  // memory as above (NTE_NO_MEMORY); for a random generator that could not be seeded (the
  // system's source of randomness failed), the system's reason (the Win32 code of the errno the
  // source fails with when asked again, ERROR_GEN_FAILURE when it answers by then); else
  // `otherwise`.
  uint32_t TakeFailure(uint32_t otherwise) const;

 private:
  unsigned long before_;
};

}  // namespace platform
