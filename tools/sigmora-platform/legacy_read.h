// Reading keys other tools wrote: a library context with OpenSSL's "legacy" provider for the time
// of one read (older PKCS #12 files and encrypted keys use RC2, RC4, DES, which OpenSSL 3 keeps
// there), and the move of a key read in it into the program's own context.
#pragma once

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <vector>

#include "platform/base/securebuffer.h"

namespace sigmora_platform {

// A library context of its own, with the "legacy" provider beside the "default" one, made the
// thread's default for as long as it lives. Only the reading of a file runs in it; the program's
// own context keeps the providers it has. GOST algorithms come from the engine, which serves
// every context. Keys read in it must be moved out (KeyDer, KeyFromDer) before it goes.
class LegacyContext {
 public:
  LegacyContext();
  ~LegacyContext();
  LegacyContext(const LegacyContext&) = delete;
  LegacyContext& operator=(const LegacyContext&) = delete;

  // Whether the context lacks what is built into the library (the context itself, the "default"
  // provider): only a failed allocation keeps those out, and a reading without them that fails
  // (no decoder, no cipher offered) says nothing about the file.
  bool ShortOfMemory() const { return ctx_ == nullptr || default_ == nullptr; }

 private:
  OSSL_LIB_CTX* ctx_;
  OSSL_LIB_CTX* previous_ = nullptr;
  OSSL_PROVIDER* legacy_ = nullptr;
  OSSL_PROVIDER* default_ = nullptr;
};

// The key as an unencrypted PKCS #8 structure (DER) in wiped memory; empty on failure.
platform::SecureBuffer KeyDer(EVP_PKEY* key);

// The key of KeyDer decoded in the current default context; nullptr on failure.
EVP_PKEY* KeyFromDer(const platform::SecureBuffer& der);

// The certificate's DER; empty on failure.
std::vector<unsigned char> CertDer(X509* x);

}  // namespace sigmora_platform
