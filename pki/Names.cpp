#include "pki/Names.h"

#include "pki/Asn1Wrap.h"
#include "platform/base/codepage.h"
#include "platform/cert/der.h"

namespace Tessaviro::ASN1 {

using platform::cert::Der;

const std::vector<RdnAttributeDescriptor>& RdnAttributeRegistry::Entries() {
  // A function-local table: filled once, in table order, whatever the order of static
  // initialisation across sources.
  static const std::vector<RdnAttributeDescriptor> entries = {
      {"2.5.4.3", u"CN", 1, 32768},
      {"2.5.4.6", u"C", 2, 32768},
      {"2.5.4.7", u"L", 1, 32768},
      {"2.5.4.8", u"ST", 1, 32768},
      {"1.2.840.113549.1.9.1", u"E", 5, 32768},
      {"2.5.4.10", u"O", 1, 32768},
      {"2.5.4.11", u"OU", 1, 32768},
      {"2.5.4.12", u"T", 1, 32768},
      {"2.5.4.42", u"GN", 1, 32768},
      {"2.5.4.43", u"I", 1, 32768},
      {"2.5.4.4", u"SN", 1, 32768},
      {"2.5.4.65", u"PS", 1, 32768},
      {"0.9.2342.19200300.100.1.25", u"DC", 5, 32768},
  };
  return entries;
}

const RdnAttributeDescriptor* RdnAttributeRegistry::FindByOid(const std::string& oid) {
  for (const auto& e : Entries())
    if (e.oid == oid) return &e;
  return nullptr;
}

void CName::Decode(const BYTE* der, DWORD length) {
  Der in(der, length), seq;
  if (!in.Read(platform::cert::tag::kSequence, &seq) || !in.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  std::list<CRelativeDistinguishedName> out;
  while (!seq.empty()) {
    Der set;
    if (!seq.Read(platform::cert::tag::kSet, &set)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
    CRelativeDistinguishedName rdn;
    while (!set.empty()) {
      Der atv, oid, value;
      uint8_t valueTag;
      if (!set.Read(platform::cert::tag::kSequence, &atv) || !atv.Read(platform::cert::tag::kOid, &oid))
        ThrowHr(CRYPT_E_ASN1_INTERNAL);
      Der valueContent;
      if (!atv.ReadAny(&valueTag, &valueContent, &value) || !atv.empty()) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      CAttributeTypeAndValue a;
      if (!platform::cert::OidToText(oid, &a.type)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      a.value.assign(value.data(), static_cast<DWORD>(value.size()));
      rdn.attributes.push_back(std::move(a));
    }
    out.push_back(std::move(rdn));
  }
  rdns.swap(out);
}

std::u16string CName::ToString() const {
  std::u16string s;
  bool first = true;
  for (const auto& r : rdns) {
    if (!first) s += u',';
    first = false;
    s += r.ToString();
  }
  return s;
}

std::u16string CRelativeDistinguishedName::ToString() const {
  std::u16string s;
  bool first = true;
  for (const auto& a : attributes) {
    if (!first) s += u'+';
    first = false;
    s += AttributeToText(a);
  }
  return s;
}

std::u16string AttributeToText(const CAttributeTypeAndValue& a) {
  return AttributeTypeText(a) + u"=" + AttributeValueText(a);
}

std::u16string AttributeTypeText(const CAttributeTypeAndValue& a) {
  if (const auto* d = RdnAttributeRegistry::FindByOid(a.type)) return d->shortName;
  return platform::Utf8ToUtf16(a.type);
}

std::u16string AttributeValueText(const CAttributeTypeAndValue& a) {
  if (!RdnAttributeRegistry::FindByOid(a.type)) {
    // Appended rather than concatenated: g++ 12 warns falsely (-Wrestrict) on u"#" + string.
    std::u16string text = u"#";
    text += platform::Utf8ToUtf16(a.value.toHex());
    return text;
  }
  return DirectoryStringToText(a.value);
}

std::u16string DirectoryStringToText(const CBlob& encoded) {
  Der in(encoded.pbData(), encoded.cbData()), c;
  uint8_t t = 0;
  if (!in.ReadAny(&t, &c)) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  const uint8_t* p = c.data();
  size_t n = c.size();
  std::u16string out;
  switch (t) {
    case 0x0C: {  // UTF8String
      if (!platform::Utf8ToUtf16Strict(std::string_view(reinterpret_cast<const char*>(p), n), &out))
        ThrowHr(CRYPT_E_ASN1_INTERNAL);
      return out;
    }
    case 0x13:  // PrintableString, T61String, IA5String: the narrow text as it stands
    case 0x14:
    case 0x16:
      return platform::Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(p), n));
    case 0x1C:  // UniversalString: characters beyond 16 bits are dropped
      if (n % 4) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      for (size_t i = 0; i < n; i += 4) {
        uint32_t ch = (uint32_t(p[i]) << 24) | (uint32_t(p[i + 1]) << 16) | (uint32_t(p[i + 2]) << 8) | p[i + 3];
        if (ch <= 0xFFFF) out += static_cast<char16_t>(ch);
      }
      return out;
    case 0x1E:  // BMPString
      if (n % 2) ThrowHr(CRYPT_E_ASN1_INTERNAL);
      for (size_t i = 0; i < n; i += 2) out += static_cast<char16_t>((p[i] << 8) | p[i + 1]);
      return out;
    default:
      ThrowHr(CRYPT_E_ASN1_INTERNAL);
  }
}

}  // namespace Tessaviro::ASN1
