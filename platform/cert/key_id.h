// Certificates named by their key identifier instead of issuer and serial number. Such a
// reference travels in a CERT_INFO as the platform lays it out: an issuer name of one RDN holding
// the key identifier (as an OCTET STRING under the key-identifier RDN type) and an empty serial
// number. The comparisons and searches of certificates recognise that form.
#pragma once

#include "platform/cert/der.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

constexpr const char* kOidKeyIdRdn = "1.3.6.1.4.1.311.10.7.1";

// The issuer name (Name DER) that carries the key identifier id..n.
Bytes KeyIdIssuerName(const uint8_t* id, size_t n);
// True when `ci` names a certificate by key identifier; *id gets the identifier.
bool KeyIdOfCertId(const CERT_INFO& ci, Bytes* id);
// The key identifier of a certificate: its subject key identifier extension, or the SHA-1 of its
// public key where the extension is absent. False for a CERT_INFO that holds neither.
bool CertificateKeyId(const CERT_INFO& ci, Bytes* id);

}  // namespace platform::cert
