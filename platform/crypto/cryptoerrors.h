// The crypto library's set-up and its allocations: every allocation it makes (its engines' and
// providers' too, which allocate through it) that fails ends the run at once, out of memory. No
// caller of the library ever sees a failure that an allocation caused: what a call reports is the
// key, algorithm, signature or data at fault, or the system's reason for its random source.
#pragma once

#include <cstdint>

namespace platform {

// Sets the crypto library up with `options` (OPENSSL_INIT_*): its default context made, and its
// tables of algorithm names filled, which it would otherwise fill at the first lookup that needs
// them and never again. To be called first thing in main. Its allocation hooks are in place
// before that, from the program's first static objects on (a program that links this glue has
// them without asking); a set-up that fails ends the run out of memory.
void SetUpCryptoLibrary(uint64_t options);

// The code a failure of the crypto library's calls since its error queue was last emptied is
// reported with, the queue emptied: for a random generator that could not be seeded (the system's
// source of randomness failed), the system's reason (the Win32 code of the errno the source fails
// with when asked again, ERROR_GEN_FAILURE when it answers by then); else `otherwise`. Its caller
// empties the queue (ERR_clear_error) before the calls whose failure this explains.
uint32_t TakeCryptoFailure(uint32_t otherwise);

}  // namespace platform
