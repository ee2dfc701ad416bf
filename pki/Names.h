// Distinguished names as values and their one-line text: "type=value" per attribute, "+" within a
// relative distinguished name, "," between them, in encoded order, nothing escaped. Types with a
// short name come from RdnAttributeRegistry; other types print as dotted OID, "#" and the value's
// encoding in hexadecimal.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "core/Blob.h"

namespace Tessaviro::ASN1 {

// An attribute type (dotted OID) and the complete encoding of its value.
struct CAttributeTypeAndValue {
  std::string type;
  CBlob value;
};

class CRelativeDistinguishedName {
 public:
  std::list<CAttributeTypeAndValue> attributes;
  std::u16string ToString() const;
};

class CName {
 public:
  std::list<CRelativeDistinguishedName> rdns;
  // The DER of a Name; CRYPT_E_ASN1_INTERNAL for anything else. Values stay encoded.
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

}  // namespace Tessaviro::ASN1
