// The crypto library's errors, read for what the callers' own codes must tell.
#pragma once

namespace platform {

// Empties the crypto library's error queue of this thread; true when one of its errors was an
// allocation that failed. A call of the library that failed for want of memory is then no key,
// algorithm, signature or data at fault, and its caller says out of memory instead.
bool TakeCryptoErrorsNoMemory();

}  // namespace platform
