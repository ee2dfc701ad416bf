/*
 * Swaps a private OpenSSL context in as the thread's default, and carries a key out of it as plain
 * PKCS #8 bytes. KeyDer runs while the LegacyContext lives; KeyFromDer runs after its destructor,
 * so the new key binds to the restored context.
 */
#include "tools/sigmora-platform/legacy_read.h"

#include <openssl/err.h>
#include <openssl/x509.h>


namespace sigmora_platform {

LegacyContext::LegacyContext() : ctx_(OSSL_LIB_CTX_new()) {
  if (!ctx_) return;
  // Absent: the file may still need none of it.
  legacy_ = OSSL_PROVIDER_load(ctx_, "legacy");
  // Loading any provider explicitly turns off OpenSSL's automatic loading of "default", so it must
  // be named too.
  default_ = OSSL_PROVIDER_load(ctx_, "default");
  previous_ = OSSL_LIB_CTX_set0_default(ctx_);
}

LegacyContext::~LegacyContext() {
  if (!ctx_) return;
  // The thread must stop using this context before its providers and memory go.
  OSSL_LIB_CTX_set0_default(previous_);
  if (legacy_) OSSL_PROVIDER_unload(legacy_);
  if (default_) OSSL_PROVIDER_unload(default_);
  OSSL_LIB_CTX_free(ctx_);
}

platform::SecureBuffer KeyDer(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = key ? EVP_PKEY2PKCS8(key) : nullptr;
  unsigned char* der = nullptr;
  const int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
  PKCS8_PRIV_KEY_INFO_free(p8);
  platform::SecureBuffer out;
  if (n > 0) out = platform::SecureBuffer(der, static_cast<uint64_t>(n));
  // These bytes are the unencrypted key, so they are wiped before being freed.
  if (der) OPENSSL_clear_free(der, n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

EVP_PKEY* KeyFromDer(const platform::SecureBuffer& der) {
  if (der.empty()) return nullptr;
  // The decoder advances the pointer it is given, hence a copy.
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

std::vector<unsigned char> CertDer(X509* x) {
  unsigned char* der = nullptr;
  const int n = x ? i2d_X509(x, &der) : 0;
  std::vector<unsigned char> out;
  if (n > 0) out.assign(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace sigmora_platform
