// Attribute, extension, status and signer values: extensions and lists of them (set by OID), the
// status of a time-stamp answer (PKIStatus, failure bits, free texts with their language tags),
// the signer information of a token, and the decoder of a DER OCTET STRING.
#pragma once

#include <list>
#include <string>

#include "core/Blob.h"
#include "pki/AlgorithmIdentifier.h"

namespace asn1data {
struct ASN1T_PKIStatusInfo;
}

namespace Tessaviro::ASN1 {

// An attribute: its type and the encodings of its values, in order.
struct CAttribute {
  std::string oid;
  std::list<CBlob> values;
};

struct CExtension {
  std::string oid;
  bool critical = false;
  CBlob value;  // extnValue contents
};

class CExtensions {
 public:
  // Replaces the extension of the same OID in place, or appends.
  void Set(const CExtension& extension);
  const std::list<CExtension>& Items() const { return m_items; }
  void Clear() { m_items.clear(); }
  bool HasCritical() const;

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

struct CPKIFreeTextEntry {
  std::u16string text;
  std::string language;  // lower case; "*" when the text carries no tag
};

class CPKIStatusInfo {
 public:
  DWORD status = 2;
  CPKIFailureInfo failInfo;
  std::list<CPKIFreeTextEntry> statusString;

  // From a decoded record. The texts are informational: one that cannot be converted is kept with
  // U+FFFD in place of what could not be read, and a language tag that does not end properly
  // leaves language "*"; neither fails the answer.
  void ReadRecord(const asn1data::ASN1T_PKIStatusInfo& record);
};

// The language tag of a status text: a leading U+0E01, then tag characters U+0E00..U+0EFF up to
// U+0E7E contribute their low bytes. Anything else gives "*".
std::string FreeTextLanguage(const std::u16string& text);

class CSignerInfo {
 public:
  DWORD version = 0;
  CBlob issuer;        // DER of the issuer's Name, as encoded
  CBlob serialNumber;  // INTEGER content bytes
  CAlgorithmIdentifier digestAlgorithm;
  CAlgorithmIdentifier signatureAlgorithm;
  CBlob signature;

  // The DER of a SignerInfo. A subjectKeyIdentifier signer: CRYPT_E_ASN1_INTERNAL (after the
  // algorithms were read); malformed bytes: CRYPT_E_ASN1_INTERNAL.
  void Decode(const BYTE* der, DWORD length);
};

// The contents of a DER OCTET STRING; anything else: CRYPT_E_ASN1_INTERNAL.
CBlob DecodeOctetString(const CBlob& der);

}  // namespace Tessaviro::ASN1
