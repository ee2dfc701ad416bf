// Reading a PKCS #12 (PFX) file: its private key, the certificate that goes with it and the other
// certificates it carries (the chain), whichever algorithms protect it, the current ones (PBES2
// with AES, the MAC with SHA-256) or the legacy ones older tools still write (RC2-40/128, RC4,
// 3DES with SHA-1, the MAC with SHA-1), with a MAC or without one.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace sigmora_platform {

enum class PfxStatus {
  kRead,
  kUnreadable,       // no such file, or not a PKCS #12 file, or no key in it
  kWrongPassword,    // every algorithm is offered, and the password opens none of it
  kUnknownAlgorithm,  // an algorithm of the file is one no provider offers (named in `algorithm`)
  kOutOfMemory        // the reading found no memory: nothing is known of the file
};

struct PfxContent {
  EVP_PKEY* key = nullptr;          // owned; the program's own library context holds it
  std::vector<unsigned char> cert;  // DER, empty when the file has none for the key
  std::vector<std::vector<unsigned char>> chain;  // DER, the file's other certificates in its order
  std::string algorithm;            // for kUnknownAlgorithm: "name (dotted OID)"
  PfxContent() = default;
  PfxContent(const PfxContent&) = delete;
  PfxContent& operator=(const PfxContent&) = delete;
  ~PfxContent() { EVP_PKEY_free(key); }
};

PfxStatus ReadPfx(const std::string& file, const char* password, PfxContent& out);

// An algorithm as the messages name it: "name (dotted OID)", or the OID alone when unnamed.
std::string DescribeObject(const ASN1_OBJECT* obj);

// The part of a password-based encryption algorithm no provider offers, or empty. For PBES2 that
// is the key derivation, its PRF or the cipher; for the PKCS #12 schemes the scheme itself.
std::string UnofferedPbe(const X509_ALGOR* alg);

}  // namespace sigmora_platform
