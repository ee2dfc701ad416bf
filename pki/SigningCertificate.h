// Signing-certificate values: the certificate identifiers of the signingCertificate,
// signingCertificateV2 and otherSigningCertificate attributes, read from the attribute value's
// encoding into one shape (a hash, in the sha1Hash or otherHash form, and an optional issuer and
// serial); the contentType attribute; and the certificates of a certValues attribute, each kept
// as the bytes it was received as.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "pki/GeneralNames.h"

namespace Tessaviro::ASN1 {

constexpr const char* szOID_SHA1 = "1.3.14.3.2.26";
constexpr const char* szOID_SHA256 = "2.16.840.1.101.3.4.2.1";

class CIssuerSerial {
 public:
  CGeneralNames issuer;
  CBlob serialNumber;  // INTEGER content bytes, most significant first
  // General names equal in order, serial numbers equal as integers.
  bool operator==(const CIssuerSerial& o) const;
  bool operator!=(const CIssuerSerial& o) const { return !(*this == o); }
};

class COtherCertID {
 public:
  COtherHash hash;
  std::optional<CIssuerSerial> issuerSerial;
};

// Each reader takes the encoding of one attribute value and gives every identifier it lists, in
// order. Malformed values: CRYPT_E_ASN1_INTERNAL; a list without identifiers: ERROR_BAD_FORMAT as
// an HRESULT. An ESSCertIDv2 without hashAlgorithm names SHA-256.
std::vector<COtherCertID> ReadSigningCertificate(const CBlob& value);
std::vector<COtherCertID> ReadSigningCertificateV2(const CBlob& value);
std::vector<COtherCertID> ReadOtherSigningCertificate(const CBlob& value);

// The OID text of a contentType attribute value; CRYPT_E_ASN1_INTERNAL when it is not an OID.
std::string DecodeContentType(const CBlob& value);

// The certificates of a certValues attribute value, each exactly as encoded there. On failure
// (CRYPT_E_ASN1_INTERNAL) `out` is unchanged.
void DecodeCertificateValues(const CBlob& value, std::vector<CBlob>& out);

}  // namespace Tessaviro::ASN1
