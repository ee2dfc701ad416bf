// Signing-certificate values: the certificate identifiers (ESSCertID, ESSCertIDv2, OtherCertID,
// each with an optional issuer and serial number), the signingCertificate,
// signingCertificateV2 and otherSigningCertificate attribute values, the typed attributes that
// keep an attribute's encoded value with its decoded form, the contentType attribute, and the
// certificates of a certValues attribute, each kept as the bytes it was received as.
#pragma once

#include <list>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "asn1data/CryptographicMessageSyntax.h"
#include "asn1data/PKIX1Explicit88.h"
#include "core/Blob.h"
#include "pki/Asn1Wrap.h"
#include "pki/Attributes.h"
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

// A copy of *value into `to`, or none for null.
inline void AssignIssuerSerial(std::optional<CIssuerSerial>& to, const CIssuerSerial* value) {
  if (value)
    to = *value;
  else
    to.reset();
}

// The identifier of a signingCertificate attribute: the SHA-1 hash of the whole certificate.
class CESSCertID {
 public:
  CBlob certHash;
  std::optional<CIssuerSerial> issuerSerial;

  void SetCertHash(const CBlob& hash) { certHash = hash; }
  // A copy of *value, or none for null.
  void SetIssuerSerial(const CIssuerSerial* value) { AssignIssuerSerial(issuerSerial, value); }
};

// The identifier of a signingCertificateV2 attribute. The hash algorithm is SHA-256 unless the
// encoding names another; SHA-256 is never written, whatever its parameters, as it is the default.
class CESSCertIDv2 {
 public:
  CAlgorithmIdentifier hashAlgorithm{szOID_SHA256};
  CBlob certHash;
  std::optional<CIssuerSerial> issuerSerial;

  const CAlgorithmIdentifier& GetHashAlgorithm() const { return hashAlgorithm; }
  const CBlob& GetCertHash() const { return certHash; }
  const CIssuerSerial* GetIssuerSerial() const { return issuerSerial ? &*issuerSerial : nullptr; }
  void SetHashAlgorithm(const CAlgorithmIdentifier& algorithm) { hashAlgorithm = algorithm; }
  void SetCertHash(const CBlob& hash) { certHash = hash; }
  void SetIssuerSerial(const CIssuerSerial* value) { AssignIssuerSerial(issuerSerial, value); }
};

class COtherCertID {
 public:
  COtherCertID() = default;
  // The otherHash form with the value and its algorithm.
  COtherCertID(const CBlob& hashValue, const CAlgorithmIdentifier& hashAlgorithm)
      : otherCertHash(COtherHashAlgAndValue(hashValue, hashAlgorithm)) {}

  COtherHash otherCertHash;
  std::optional<CIssuerSerial> issuerSerial;

  void SetOtherCertHash(const COtherHash& hash) { otherCertHash = hash; }
  void SetIssuerSerial(const CIssuerSerial* value) { AssignIssuerSerial(issuerSerial, value); }
  // Hashes equal and issuerSerial values equal or both absent.
  bool operator==(const COtherCertID& o) const {
    return otherCertHash == o.otherCertHash && issuerSerial == o.issuerSerial;
  }
  bool operator!=(const COtherCertID& o) const { return !(*this == o); }
};

// A signing-certificate attribute value: its identifiers in order and, when the value lists
// policies, their policy identifiers as dotted text (qualifiers are dropped).
template <typename Id>
class CSigningCertificateT {
 public:
  std::list<Id> certs;
  std::optional<std::list<std::string>> policies;
};

using CSigningCertificate = CSigningCertificateT<CESSCertID>;
using CSigningCertificateV2 = CSigningCertificateT<CESSCertIDv2>;
using COtherSigningCertificate = CSigningCertificateT<COtherCertID>;

// Record converters. Filling copies onto the arena; a policy text that is not an OID, an
// identifier without a hash or an issuerSerial without a serial number: E_INVALIDARG. Reading
// replaces the whole value.
void FillRecord(ASN1RunContext* arena, const CIssuerSerial& value, asn1data::ASN1T_IssuerSerial& record);
void ReadRecord(const asn1data::ASN1T_IssuerSerial& record, CIssuerSerial& value);
void FillRecord(ASN1RunContext* arena, const CESSCertID& value, asn1data::ASN1T_ESSCertID& record);
void ReadRecord(const asn1data::ASN1T_ESSCertID& record, CESSCertID& value);
void FillRecord(ASN1RunContext* arena, const CESSCertIDv2& value, asn1data::ASN1T_ESSCertIDv2& record);
void ReadRecord(const asn1data::ASN1T_ESSCertIDv2& record, CESSCertIDv2& value);
void FillRecord(ASN1RunContext* arena, const COtherCertID& value, asn1data::ASN1T_OtherCertID& record);
void ReadRecord(const asn1data::ASN1T_OtherCertID& record, COtherCertID& value);
void FillRecord(ASN1RunContext* arena, const CSigningCertificate& value, asn1data::ASN1T_SigningCertificate& record);
void ReadRecord(const asn1data::ASN1T_SigningCertificate& record, CSigningCertificate& value);
void FillRecord(ASN1RunContext* arena, const CSigningCertificateV2& value,
                asn1data::ASN1T_SigningCertificateV2& record);
void ReadRecord(const asn1data::ASN1T_SigningCertificateV2& record, CSigningCertificateV2& value);
void FillRecord(ASN1RunContext* arena, const COtherSigningCertificate& value,
                asn1data::ASN1T_OtherSigningCertificate& record);
void ReadRecord(const asn1data::ASN1T_OtherSigningCertificate& record, COtherSigningCertificate& value);

// DER of the three values, and their decoders: bytes that are not exactly one value of the type
// give CRYPT_E_ASN1_INTERNAL and leave the output as it was.
template <>
CBlob EncodeValue<asn1data::ASN1T_SigningCertificate, CSigningCertificate>(const CSigningCertificate& value);
template <>
void DecodeValue<asn1data::ASN1T_SigningCertificate, CSigningCertificate>(const CBlob& der,
                                                                          CSigningCertificate& value);
template <>
CBlob EncodeValue<asn1data::ASN1T_SigningCertificateV2, CSigningCertificateV2>(const CSigningCertificateV2& value);
template <>
void DecodeValue<asn1data::ASN1T_SigningCertificateV2, CSigningCertificateV2>(const CBlob& der,
                                                                              CSigningCertificateV2& value);
template <>
CBlob EncodeValue<asn1data::ASN1T_OtherSigningCertificate, COtherSigningCertificate>(
    const COtherSigningCertificate& value);
template <>
void DecodeValue<asn1data::ASN1T_OtherSigningCertificate, COtherSigningCertificate>(const CBlob& der,
                                                                                    COtherSigningCertificate& value);
// The dotted text of an encoded OBJECT IDENTIFIER (the contentType attribute value).
template <>
void DecodeValue<asn1data::ASN1T_ContentType, std::string>(const CBlob& der, std::string& value);

// The typed value of a contentType attribute: the content type as dotted text.
class CContentType {
 public:
  std::string oid;
};

// What each typed attribute is: its fixed type, its ASN.1 type, and whether the stored bytes are
// the canonical re-encoding of what was read (the signing-certificate values) or the bytes as
// given (contentType, which is only read).
template <typename T>
struct TypedAttributeTraits;
template <>
struct TypedAttributeTraits<CSigningCertificate> {
  static constexpr const char* type = szOID_SIGNING_CERTIFICATE;
  using Record = asn1data::ASN1T_SigningCertificate;
};
template <>
struct TypedAttributeTraits<CSigningCertificateV2> {
  static constexpr const char* type = szOID_SIGNING_CERTIFICATE_V2;
  using Record = asn1data::ASN1T_SigningCertificateV2;
};
template <>
struct TypedAttributeTraits<COtherSigningCertificate> {
  static constexpr const char* type = szOID_OTHER_SIGNING_CERTIFICATE;
  using Record = asn1data::ASN1T_OtherSigningCertificate;
};
template <>
struct TypedAttributeTraits<CContentType> {
  static constexpr const char* type = szOID_CONTENT_TYPE;
};

// An attribute of a known type: its type, its encoded value and the decoded form of that value.
// A signing-certificate attribute stores the DER re-encoding of what it read, so two attributes
// that say the same thing store the same bytes; the identifiers a verifier compares are the
// decoded ones (see NameDerAsWritten for the names inside them).
template <typename T>
class CTypedAttribute : public CAttributeTypeAndValue {
 public:
  // Bytes that do not decode as the type: CRYPT_E_ASN1_INTERNAL, and no attribute is made.
  explicit CTypedAttribute(const CBlob& encoded) : CAttributeTypeAndValue(TypedAttributeTraits<T>::type, CBlob()) {
    SetValue(encoded);
  }

  // Replaces the value; bytes that do not decode: CRYPT_E_ASN1_INTERNAL, the attribute unchanged.
  void SetValue(const CBlob& encoded) {
    T typed;
    CBlob stored;
    if constexpr (std::is_same_v<T, CContentType>) {
      DecodeValue<asn1data::ASN1T_ContentType>(encoded, typed.oid);
      stored = encoded;
    } else {
      using Record = typename TypedAttributeTraits<T>::Record;
      DecodeValue<Record>(encoded, typed);
      stored = EncodeValue<Record>(typed);
    }
    m_typed = std::move(typed);
    CAttributeTypeAndValue::SetValue(stored);
  }
  const T& Typed() const { return m_typed; }

 private:
  T m_typed;
};

// The certificates of a certValues attribute value, each exactly as encoded there (a re-encoding
// would break the signature of a certificate that was not strict DER). On failure
// (CRYPT_E_ASN1_INTERNAL) `out` is unchanged.
void DecodeCertificateValues(const CBlob& value, std::vector<CBlob>& out);

}  // namespace Tessaviro::ASN1
