// Signing-certificate values: the certificate identifiers of the signingCertificate,
// signingCertificateV2 and otherSigningCertificate attributes, read from the attribute value's
// encoding into one shape (a hash, in the sha1Hash or otherHash form, and an optional issuer and
// serial); the contentType attribute; and the certificates of a certValues attribute, each kept
// as the bytes it was received as.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "pki/GeneralNames.h"

namespace Tessaviro::ASN1 {

constexpr const char* szOID_SHA1 = "1.3.14.3.2.26";
constexpr const char* szOID_SHA256 = "2.16.840.1.101.3.4.2.1";
constexpr const char* szOID_SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.12";
constexpr const char* szOID_SIGNING_CERTIFICATE_V2 = "1.2.840.113549.1.9.16.2.47";
constexpr const char* szOID_OTHER_SIGNING_CERTIFICATE = "1.2.840.113549.1.9.16.2.19";
constexpr const char* szOID_CONTENT_TYPE = "1.2.840.113549.1.9.3";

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
  // Hashes equal and issuerSerial values equal or both absent.
  bool operator==(const COtherCertID& o) const { return hash == o.hash && issuerSerial == o.issuerSerial; }
};

// The identifier of a signingCertificate attribute: the SHA-1 hash of the whole certificate.
class CESSCertID {
 public:
  CBlob certHash;
  std::optional<CIssuerSerial> issuerSerial;
};

// The identifier of a signingCertificateV2 attribute. The hash algorithm is SHA-256 unless the
// encoding names another; SHA-256 is never written, whatever its parameters, as it is the default.
class CESSCertIDv2 {
 public:
  CAlgorithmIdentifier hashAlgorithm{szOID_SHA256};
  CBlob certHash;
  std::optional<CIssuerSerial> issuerSerial;
};

// A signing-certificate attribute value: its identifiers in order and, when the value lists
// policies, their policy identifiers as dotted text (qualifiers are dropped).
template <typename Id>
class CSigningCertificateT {
 public:
  std::list<Id> certs;
  std::optional<std::list<std::string>> policies;

  // From the DER of the attribute value; malformed bytes: CRYPT_E_ASN1_INTERNAL, and the value is
  // left as it was.
  void Decode(const CBlob& der);
  // The DER of the value. A present but empty policies list is not written. A policy text that is
  // not an OID, an identifier of no hash or an empty serial number: E_INVALIDARG.
  CBlob Encode() const;
};

using CSigningCertificate = CSigningCertificateT<CESSCertID>;
using CSigningCertificateV2 = CSigningCertificateT<CESSCertIDv2>;
using COtherSigningCertificate = CSigningCertificateT<COtherCertID>;

// Each reader takes the encoding of one attribute value and gives every identifier it lists, in
// order. Malformed values: CRYPT_E_ASN1_INTERNAL; a list without identifiers: ERROR_BAD_FORMAT as
// an HRESULT. An ESSCertIDv2 without hashAlgorithm names SHA-256.
std::vector<COtherCertID> ReadSigningCertificate(const CBlob& value);
std::vector<COtherCertID> ReadSigningCertificateV2(const CBlob& value);
std::vector<COtherCertID> ReadOtherSigningCertificate(const CBlob& value);

// The OID text of a contentType attribute value; CRYPT_E_ASN1_INTERNAL when it is not an OID.
std::string DecodeContentType(const CBlob& value);

// A contentType attribute value: the content type as dotted text.
class CContentType {
 public:
  std::string oid;
  // From the DER of an OBJECT IDENTIFIER; anything else: CRYPT_E_ASN1_INTERNAL, value unchanged.
  void Decode(const CBlob& der) { oid = DecodeContentType(der); }
  // A text that is not an OID: E_INVALIDARG.
  CBlob Encode() const;
};

// The fixed attribute type of each typed value.
template <typename T>
struct AttributeTypeOf;
template <>
struct AttributeTypeOf<CSigningCertificate> {
  static constexpr const char* value = szOID_SIGNING_CERTIFICATE;
};
template <>
struct AttributeTypeOf<CSigningCertificateV2> {
  static constexpr const char* value = szOID_SIGNING_CERTIFICATE_V2;
};
template <>
struct AttributeTypeOf<COtherSigningCertificate> {
  static constexpr const char* value = szOID_OTHER_SIGNING_CERTIFICATE;
};
template <>
struct AttributeTypeOf<CContentType> {
  static constexpr const char* value = szOID_CONTENT_TYPE;
};

// An attribute value of a known type with its decoded form. The stored bytes are the DER
// re-encoding of what was read, so two attributes that say the same thing store the same bytes.
template <typename T>
class CTypedAttribute {
 public:
  // Bytes that do not decode as the type: CRYPT_E_ASN1_INTERNAL, and no attribute is made.
  explicit CTypedAttribute(const CBlob& encoded) {
    m_typed.Decode(encoded);
    m_value = m_typed.Encode();
  }
  const char* GetType() const { return AttributeTypeOf<T>::value; }
  const CBlob& GetValue() const { return m_value; }
  const T& Typed() const { return m_typed; }

 private:
  T m_typed;
  CBlob m_value;
};

// The certificates of a certValues attribute value, each exactly as encoded there. On failure
// (CRYPT_E_ASN1_INTERNAL) `out` is unchanged.
void DecodeCertificateValues(const CBlob& value, std::vector<CBlob>& out);

}  // namespace Tessaviro::ASN1
