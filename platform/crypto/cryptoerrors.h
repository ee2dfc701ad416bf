// The crypto library's errors, read for what the callers' own codes must tell.
#pragma once

#include "platform/base/types.h"

namespace platform {

// Puts the crypto library's allocations under watch, so that one that failed is known even when
// the library does not say so: many of its calls that could not allocate fail as an algorithm
// that is not there, a key that is bad or an error of no kind. To be called before the library
// allocates anything (first thing in main); false when it was too late and only the library's
// own word is then taken.
bool WatchCryptoAllocations();

// Fills the crypto library's tables of algorithm names, which it otherwise fills at the first
// lookup that needs them and never again: names it could not add for want of memory would then be
// missing for the whole run, and every certificate, key or message of such an algorithm judged
// unknown or bad. To be called once the library is set up; false when one of its allocations
// failed while they were filled (the run cannot go on).
bool FillCryptoNameTables();

// Empties the crypto library's error queue of this thread; true when one of its errors was an
// allocation that failed, or when an allocation of the library failed since this thread last
// asked. A call of the library that failed for want of memory is then no key, algorithm,
// signature or data at fault, and its caller says out of memory instead.
bool TakeCryptoErrorsNoMemory();

// True when an allocation of the crypto library failed at any time in this run.
bool CryptoAllocationFailed();
// How many allocations of the crypto library failed in this run so far: a step of the library
// whose failure leaves its shared tables damaged (set-up, the loading of a module) compares the
// figure before and after.
unsigned long CryptoAllocationFailures();

// Runs `step` (a call of the crypto library that loads a module: an engine, a provider), whose
// code does not survive every allocation that fails within it: `step`'s result, or -1 when it
// crashed (SIGSEGV, SIGBUS) after one of the library's allocations failed; the library is then in
// no state to be called again, and the caller ends the run as short of memory. Any other crash
// happens as it would. Only C frames may lie within `step`; one such step at a time.
int RunWhereFailedAllocationsCrash(int (*step)(void*), void* arg);

// The code a failure is reported with: a code that blames a key, an algorithm, a signature, the
// data or the provider's inner workings becomes NTE_NO_MEMORY when an allocation of the crypto
// library failed in the run (the library's calls then fail with such codes); any other code, and
// every code in a run whose allocations all succeeded, stays as it is.
DWORD CryptoFailureCode(DWORD code);

}  // namespace platform
