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

// Why the engine is not there (it is asked for when it was not yet): turned off by
// SIGMORA_NO_GOST, or the engine's file (named, and whether SIGMORA_GOST_ENGINE named it) and what
// kept it from loading ("the file does not exist", "the file cannot be read", the dynamic loader's
// words, "it does not provide the GOST algorithms"). Both empty while the engine is loaded.
struct GostEngineAbsence {
  std::string russian;
  std::string english;
};
GostEngineAbsence WhyNoGostEngine();
// The same once per process, and only when something asked for the engine and did not get it
// (never loading it itself): for a report of a failure that may come from its absence.
GostEngineAbsence TakeGostEngineAbsence();

}  // namespace platform
