// Certificates and CRLs as the layer holds them: a CERT_CONTEXT or CRL_CONTEXT followed by our
// bookkeeping (references, store membership, properties, the parsed OpenSSL object), created
// from DER and destroyed when the last reference goes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "platform/cert/der.h"
#include "platform/cert/wincrypt_cert.h"

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;

namespace platform::cert {

struct Store;

constexpr uint32_t kCertMagic = 0x43455254;   // "CERT"
constexpr uint32_t kCrlMagic = 0x43524C43;    // "CRLC"

// Properties that live in memory only (handles), never persisted nor enumerated.
inline bool IsHandleProperty(DWORD id) { return id == CERT_KEY_PROV_HANDLE_PROP_ID || id == CERT_KEY_CONTEXT_PROP_ID; }

// One certificate or CRL with its properties. The platform context comes first, so a context
// pointer is the element's address.
struct Element {
  union {
    CERT_CONTEXT cert;
    CRL_CONTEXT crl;
  } ctx{};
  uint32_t magic = 0;
  int refs = 0;                 // callers' references plus one while the store lists it
  Store* store = nullptr;       // the store it belongs to, if any
  size_t index = 0;             // position in the store's list
  bool listed = false;          // still listed in the store
  Bytes encoded;  // the blobs of `info` point into it
  std::unique_ptr<uint8_t[]> info;  // flat CERT_INFO / CRL_INFO
  uint8_t sha1[20]{};
  bool haveSha1 = false;
  std::map<DWORD, Bytes> props;     // persistent properties (CERT_KEY_PROV_INFO in our serial form)
  HCRYPTPROV keyProv = 0;           // handle-valued properties
  DWORD keyContextSpec = 0;
  bool haveKeyContext = false;
  bool haveKeyProvHandle = false;
  X509* x509 = nullptr;             // parsed lazily for chains
  X509_CRL* x509crl = nullptr;

  bool IsCert() const { return magic == kCertMagic; }
  DWORD Size() const { return IsCert() ? ctx.cert.cbCertEncoded : ctx.crl.cbCrlEncoded; }
  const uint8_t* Sha1Hash();
};

inline Element* ElemOf(PCCERT_CONTEXT c) {
  return const_cast<Element*>(reinterpret_cast<const Element*>(c));
}
inline Element* ElemOf(PCCRL_CONTEXT c) {
  return const_cast<Element*>(reinterpret_cast<const Element*>(c));
}

// A new element with one reference, parsed from a private copy of the bytes; null with the last
// error set on malformed input.
Element* NewElement(const uint8_t* p, size_t n, bool crl);
// The same over bytes the element takes over (a downloaded CRL is not copied again).
Element* NewElement(Bytes bytes, bool crl);
// Frees the element now, whatever its references (its key handle property is released).
void DestroyElement(Element* e);
// Releases the provider handle an element holds as its key handle or key context property.
void ReleaseHandleProperties(Element* e);

// X509 object of an element (parsed once).
X509* ElementX509(Element* e);
X509_CRL* ElementX509Crl(Element* e);

// Key identifier of a certificate: its subject key identifier, else SHA-1 of the key bits.
Bytes KeyIdentifier(const CERT_INFO* info);

}  // namespace platform::cert
