// Provider and algorithm lookup: owning holders of provider, key and hash handles, the search for a
// provider that supports an algorithm, and the choice of a hash or encryption algorithm for a
// certificate from the registered provider types.
#pragma once

#include "core/Msgs.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"

// A provider handle, released when the holder goes (the handle is cleared only when the release
// succeeds); a copy takes a reference of its own.
class CCryptProvHolder {
 public:
  CCryptProvHolder() = default;
  explicit CCryptProvHolder(HCRYPTPROV handle) : handle_(handle) {}
  CCryptProvHolder(const CCryptProvHolder& other);
  CCryptProvHolder& operator=(const CCryptProvHolder& other);
  ~CCryptProvHolder() { Release(); }
  bool Release();
  HCRYPTPROV* operator&() { return &handle_; }
  HCRYPTPROV get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

 private:
  HCRYPTPROV handle_ = 0;
};

class CCryptKeyHolder {
 public:
  CCryptKeyHolder() = default;
  CCryptKeyHolder(const CCryptKeyHolder&) = delete;
  CCryptKeyHolder& operator=(const CCryptKeyHolder&) = delete;
  ~CCryptKeyHolder() { Destroy(); }
  void Destroy() {
    if (handle_) CryptDestroyKey(handle_);
    handle_ = 0;
  }
  HCRYPTKEY* operator&() { return &handle_; }
  HCRYPTKEY get() const { return handle_; }

 private:
  HCRYPTKEY handle_ = 0;
};

class CCryptHashHolder {
 public:
  CCryptHashHolder() = default;
  CCryptHashHolder(const CCryptHashHolder&) = delete;
  CCryptHashHolder& operator=(const CCryptHashHolder&) = delete;
  ~CCryptHashHolder() { Destroy(); }
  // The result of CryptDestroyHash; the handle is cleared either way.
  bool Destroy() {
    bool ok = handle_ == 0 || CryptDestroyHash(handle_) != FALSE;
    handle_ = 0;
    return ok;
  }
  HCRYPTHASH* operator&() { return &handle_; }
  HCRYPTHASH get() const { return handle_; }

 private:
  HCRYPTHASH handle_ = 0;
};

// A verify-context provider that supports `algorithm` (the default provider of every type first,
// then every installed provider), holding one reference the caller releases; 0 when none does or
// the algorithm is 0. Providers that cannot be acquired or listed are skipped.
HCRYPTPROV FindProviderForAlgId(ALG_ID algorithm);

// The index-th provider type registered under the machine's provider types key (Defaults, Provider
// Types); FALSE with the reason in the last error (ERROR_NO_MORE_ITEMS at the end).
BOOL GetRegisteredProviderType(DWORD index, DWORD* type);

// The first algorithm of the OID group (1 hash, 2 encryption) offered by the default provider of
// the first registered type that handles the certificate's public key: its OID (not owned) and no
// parameters. 0, 0x20000134 (unreported) or a reported registry failure.
ErrorCode FindAlgorithmForCertificate(PCCERT_CONTEXT cert, DWORD group, CRYPT_ALGORITHM_IDENTIFIER& result);
