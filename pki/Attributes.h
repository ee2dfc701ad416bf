// Attribute, extension, status and signer values: a type and one encoded value, multi-valued
// attributes, extensions and lists of them (set by OID), the status of a time-stamp answer
// (PKIStatus, failure bits, free texts with their language tags), the signer information of a
// token, and the small decoders and encoders these values need (OCTET STRING contents, a
// certificate serial number, a decoded certificate back to DER).
#pragma once

#include <list>
#include <string>

#include "core/Blob.h"
#include "pki/AlgorithmIdentifier.h"

struct ASN1RunContext;

namespace asn1data {
struct ASN1T_AttributeTypeAndValue;
struct ASN1T_Certificate;
struct ASN1T_Extension;
struct ASN1T_Extensions;
struct ASN1T_PKIFreeText;
struct ASN1T_PKIStatusInfo;
struct ASN1T_SignerInfo;
}  // namespace asn1data

namespace Tessaviro::ASN1 {

// An attribute type (dotted OID) and one encoded value (tag, length and contents).
class CAttributeTypeAndValue {
 public:
  CAttributeTypeAndValue() = default;
  CAttributeTypeAndValue(std::string type, CBlob value) : m_type(std::move(type)), m_value(std::move(value)) {}

  const std::string& GetType() const { return m_type; }
  const CBlob& GetValue() const { return m_value; }
  void SetValue(const CBlob& value) { m_value = value; }

  // From a decoded record: the type as dotted text, the value as the bytes it was encoded with.
  void ReadRecord(const asn1data::ASN1T_AttributeTypeAndValue& record);

 private:
  std::string m_type;
  CBlob m_value;
};

// True when the encoded Attribute (type and SET OF values) decodes with each value of the type
// its OID is known to have; an OID not known takes any value.
bool AttributeValuesFitTypes(const BYTE* der, DWORD length);

// An attribute: its type and its encoded values, in order, each carrying the attribute's type.
class CAttribute {
 public:
  explicit CAttribute(std::string type) : m_type(std::move(type)) {}

  const std::string& GetType() const { return m_type; }
  void AddValue(const CBlob& value) { m_values.emplace_back(m_type, value); }
  const std::list<CAttributeTypeAndValue>& GetValues() const { return m_values; }
  std::list<CAttributeTypeAndValue>::const_iterator begin() const { return m_values.begin(); }
  std::list<CAttributeTypeAndValue>::const_iterator end() const { return m_values.end(); }

 private:
  std::string m_type;
  std::list<CAttributeTypeAndValue> m_values;
};

// An extension: extnID as the type, the contents of extnValue as the value, and its criticality.
class CExtension : public CAttributeTypeAndValue {
 public:
  CExtension() = default;
  CExtension(const CAttributeTypeAndValue& typeAndValue, bool critical)
      : CAttributeTypeAndValue(typeAndValue), m_critical(critical) {}

  bool GetCritical() const { return m_critical; }

  void ReadRecord(const asn1data::ASN1T_Extension& record);
  // The record on the arena: extnID from the type (a rejected text: E_INVALIDARG), critical, and
  // the value's bytes, also decoded through the extension set where the set knows the type (value
  // bytes that do not decode as that type: CRYPT_E_ASN1_INTERNAL).
  void FillRecord(ASN1RunContext* arena, asn1data::ASN1T_Extension& record) const;

 private:
  bool m_critical = false;
};

class CExtensions {
 public:
  using const_iterator = std::list<CExtension>::const_iterator;

  // The first extension whose type equals the text exactly, or end().
  const_iterator FindByOid(const std::string& oid) const;
  // Replaces the first extension of the same type in place, or appends.
  void Set(const CExtension& extension);
  const_iterator begin() const { return m_items.begin(); }
  const_iterator end() const { return m_items.end(); }
  bool HasCritical() const;

  // Read and filled in list order; reading keeps every entry, an extension type that comes twice
  // as two entries (FindByOid finds the first).
  void ReadRecord(const asn1data::ASN1T_Extensions& record);
  void FillRecord(ASN1RunContext* arena, asn1data::ASN1T_Extensions& record) const;

 private:
  std::list<CExtension> m_items;
};

class CPKIFailureInfo {
 public:
  DWORD Bits() const { return m_bits; }
  void Clear() { m_bits = 0; }
  // A bit numbered 32 or more: E_INVALIDARG.
  void SetBit(DWORD bit);

 private:
  DWORD m_bits = 0;
};

class CPKIFreeTextEntry {
 public:
  CPKIFreeTextEntry(std::u16string text, std::string language)
      : m_text(std::move(text)), m_language(std::move(language)) {}
  const std::u16string& GetText() const { return m_text; }
  // Lower case; "*" when the text carries no tag.
  const std::string& GetLanguage() const { return m_language; }

 private:
  std::u16string m_text;
  std::string m_language;
};

class CPKIStatusInfo {
 public:
  DWORD GetStatus() const { return m_status; }
  void SetStatus(DWORD status) { m_status = status; }
  const CPKIFailureInfo& GetFailInfo() const { return m_failInfo; }
  void SetFailInfo(const CPKIFailureInfo& failInfo) { m_failInfo = failInfo; }
  const std::list<CPKIFreeTextEntry>& GetStatusString() const { return m_statusString; }
  void SetStatusString(const std::list<CPKIFreeTextEntry>& texts) { m_statusString = texts; }

  // From a decoded record, member by member (status, failure bits, texts): a set failure bit
  // numbered 32 or more throws E_INVALIDARG and leaves the texts as they were.
  void ReadRecord(const asn1data::ASN1T_PKIStatusInfo& record);

 private:
  DWORD m_status = 2;
  CPKIFailureInfo m_failInfo;
  std::list<CPKIFreeTextEntry> m_statusString;
};

// The texts of a PKIFreeText in order, replacing `out`. The texts are informational: bytes that
// are not UTF-8 become U+FFFD, and a language tag that does not end properly leaves language "*";
// neither fails the answer.
void ReadFreeText(const asn1data::ASN1T_PKIFreeText& record, std::list<CPKIFreeTextEntry>& out);

// The language tag of a status text: a leading U+0E01, then tag characters U+0E00..U+0EFF up to
// U+0E7E contribute their low bytes. Anything else gives "*".
std::string FreeTextLanguage(const std::u16string& text);

class CSignerInfo {
 public:
  DWORD version = 0;
  CBlob issuer;        // DER of the issuer's Name, written again from the decoded record
  CBlob serialNumber;  // INTEGER content bytes
  CAlgorithmIdentifier digestAlgorithm;
  CAlgorithmIdentifier signatureAlgorithm;
  CBlob signature;
};

// A decoded SignerInfo into `out`. A subjectKeyIdentifier signer: CRYPT_E_ASN1_INTERNAL, after
// version, algorithms and signature were stored.
void ReadSignerInfo(const asn1data::ASN1T_SignerInfo& record, CSignerInfo& out);

// The contents of a DER OCTET STRING; anything else: CRYPT_E_ASN1_INTERNAL.
CBlob DecodeOctetString(const CBlob& der);

// The DER of a certificate decoded elsewhere (the record is copied, never changed).
CBlob EncodeCertificate(const asn1data::ASN1T_Certificate& record);

}  // namespace Tessaviro::ASN1
