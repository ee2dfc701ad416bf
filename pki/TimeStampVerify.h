// The certificate identifiers of a time stamp's signed attributes and the identifiers computed
// from a candidate certificate, as the verifier compares them.
#pragma once

#include <optional>
#include <string>

#include "core/Blob.h"
#include "pki/SigningCertificate.h"
#include "platform/csp/wincrypt_csp.h"

namespace Tessaviro::PKI {

// The first identifier of each signing-certificate attribute, or none when the attribute is
// absent. An attribute twice or with other than one value, or with no identifier:
// ERROR_BAD_FORMAT as an HRESULT; a value that does not decode: CRYPT_E_ASN1_INTERNAL. The
// signingCertificate and signingCertificateV2 identifiers come in the otherHash form (SHA-1, and
// the identifier's algorithm, SHA-256 when the encoding omits it).
std::optional<ASN1::COtherCertID> ReadSigningCertificateRef(const CRYPT_ATTRIBUTES* attributes);
std::optional<ASN1::COtherCertID> ReadSigningCertificateV2Ref(const CRYPT_ATTRIBUTES* attributes);
std::optional<ASN1::COtherCertID> ReadOtherSigningCertificateRef(const CRYPT_ATTRIBUTES* attributes);

// The identifier the authority's certificate is searched by: signingCertificateV2 when present,
// else signingCertificate. None of the three: CRYPT_E_NOT_FOUND; otherSigningCertificate alone or
// beside signingCertificate: ERROR_BAD_FORMAT as an HRESULT.
ASN1::COtherCertID SelectSigningCertificateRef(const CRYPT_ATTRIBUTES* attributes);

// The identifier of an encoded certificate: the hash of the whole certificate with the
// algorithm (otherHash form) and, when asked, the issuer and serial number. The issuer is the
// Name as this library writes it (see NameDerAsWritten), as the identifiers read from
// attributes hold it, so an issuer that is valid BER but not DER still compares equal.
ASN1::COtherCertID CertIdForCertificate(const CBlob& certificate, const ASN1::CAlgorithmIdentifier& hashAlgorithm,
                                        bool withIssuerSerial);
CBlob HashCertificateWithOid(const CBlob& certificate, const std::string& oid);
ASN1::CIssuerSerial IssuerSerialOfCertificate(const CBlob& certificate);

// Whether the encoded certificate is the one the identifier names (hash, and issuer and serial
// when the identifier has them; issuers compared as this library writes a Name, on both sides).
bool MatchesCertId(const ASN1::COtherCertID& id, const CBlob& certificate);
// Every identifier present among the signed attributes names the certificate; false when none is.
bool CheckSigningCertificateRefs(const CRYPT_ATTRIBUTES* attributes, const CBlob& certificate);

// Whether the contentType attribute of the message's signer names its eContentType, which must
// be id-ct-TSTInfo.
bool CheckContentTypeAttribute(HCRYPTMSG message);

}  // namespace Tessaviro::PKI
