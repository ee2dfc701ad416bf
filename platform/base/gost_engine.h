// The GOST engine of OpenSSL, loaded by the layer itself rather than through the user's OpenSSL
// configuration, once per process.
#pragma once

namespace platform {

// Loads the engine on the first call and makes it the default for all its methods; true when its
// digests are usable. SIGMORA_NO_GOST (set, non-empty and not "0") turns GOST off; SIGMORA_GOST_ENGINE
// names the engine's shared object instead of gost.so in OpenSSL's engine folder. Errors raised
// while probing are taken off OpenSSL's error queue.
bool EnsureGostEngine();

}  // namespace platform
