// Distinguished names as values and their one-line text: "type=value" per attribute, "+" within a
// relative distinguished name, "," between them, in encoded order, nothing escaped. Types with a
// short name come from RdnAttributeRegistry; other types print as dotted OID, "#" and the value's
// encoding in hexadecimal.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "pki/Attributes.h"

namespace asn1data {
struct ASN1T_Name;
}

namespace Tessaviro::ASN1 {

class CRelativeDistinguishedName {
 public:
  std::list<CAttributeTypeAndValue> attributes;
  std::u16string ToString() const;
};

class CName {
 public:
  std::list<CRelativeDistinguishedName> rdns;
  // Replaces the name by the decoded record; the attribute values stay encoded.
  void ReadRecord(const asn1data::ASN1T_Name& record);
  // The DER of a Name (DecodeValue of Name); CRYPT_E_ASN1_INTERNAL for anything else.
  void Decode(const BYTE* der, DWORD length);
  std::u16string ToString() const;
};

struct RdnAttributeDescriptor {
  std::string oid;
  std::u16string shortName;
  DWORD valueType;
  uint64_t maxLength;
};

// The 13 attribute types with short names, in a fixed order; built on first use, never changed.
class RdnAttributeRegistry {
 public:
  static const std::vector<RdnAttributeDescriptor>& Entries();
  // The first entry whose OID equals the text exactly, or null.
  static const RdnAttributeDescriptor* FindByOid(const std::string& oid);
};

std::u16string AttributeToText(const CAttributeTypeAndValue& attribute);
std::u16string AttributeTypeText(const CAttributeTypeAndValue& attribute);
std::u16string AttributeValueText(const CAttributeTypeAndValue& attribute);
// UTF8String, PrintableString, T61String, IA5String, UniversalString or BMPString to text; any
// other type or a malformed encoding: CRYPT_E_ASN1_INTERNAL.
std::u16string DirectoryStringToText(const CBlob& encoded);

// Name records for the converters of other values: the DER of a Name decoded and copied onto the
// arena (CRYPT_E_ASN1_INTERNAL for bytes that are not a Name), and a Name record encoded to DER
// (the record is copied first, never changed).
void DecodeNameToArena(ASN1RunContext* arena, const CBlob& der, asn1data::ASN1T_Name& out);
CBlob EncodeNameRecord(const asn1data::ASN1T_Name& record);

}  // namespace Tessaviro::ASN1
