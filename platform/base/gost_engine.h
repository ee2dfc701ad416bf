// The GOST engine of OpenSSL, loaded by the layer itself rather than through the user's OpenSSL
// configuration, once per process.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Loads the engine on the first call and makes it the default for all its methods; true when its
// digests are usable. SIGMORA_NO_GOST (set, non-empty and not "0") turns GOST off; SIGMORA_GOST_ENGINE
// names the engine's shared object instead of gost.so in OpenSSL's engine folder. Errors raised
// while probing are taken off OpenSSL's error queue.
bool EnsureGostEngine();

// Loads the engine (as EnsureGostEngine) when the DER bytes hold an object identifier under the
// Russian arc 1.2.643, the arc of every GOST algorithm; a certificate, CRL or response that names
// none (an RSA or ECDSA one) is decoded without it, and the run does not load it at all. Random
// bytes that happen to look like such an identifier only load the engine needlessly.
void EnsureGostEngineFor(const unsigned char* der, size_t size);

// Why the engine is not there, after EnsureGostEngine returned false: turned off by
// SIGMORA_NO_GOST, or the engine's file (named, and whether SIGMORA_GOST_ENGINE named it) and what
// kept it from loading ("no such file", "not readable", the dynamic loader's words, "not the GOST
// engine"). Both empty while the engine is loaded or was never asked for.
struct GostEngineAbsence {
  std::string russian;
  std::string english;
};
GostEngineAbsence WhyNoGostEngine();

}  // namespace platform
