/*
 * Turns the DER of a Name into lists of attributes and those lists into one line of text, and
 * converts Name records to and from DER for other converters. Decoding ends in CName::ReadRecord,
 * which keeps attribute values as encoded bytes. Printing goes down from the name to its sets and
 * their attributes, and only there is a value's string type decoded, so a name that decoded
 * without error can still throw when printed. The attribute table decides both how a type is shown
 * and whether its value is decoded.
 */
#include "pki/Names.h"

#include "asn1data/PKIX1Explicit88.h"
#include "pki/Asn1Wrap.h"

namespace Tessaviro::ASN1 {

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

// The list is built aside and swapped in last, so a throw while reading an attribute leaves the
// old name in place.
void CName::ReadRecord(const asn1data::ASN1T_Name& record) {
  std::list<CRelativeDistinguishedName> out;
  // Another alternative or a null sequence is no error here: the name becomes empty.
  if (record.t == asn1data::ASN1T_Name::T_rdnSequence && record.u.rdnSequence) {
    ReadSeqOf<asn1data::ASN1T_RelativeDistinguishedName>(
        *record.u.rdnSequence, out, [](const asn1data::ASN1T_RelativeDistinguishedName& set) {
          CRelativeDistinguishedName rdn;
          ReadSeqOf<asn1data::ASN1T_AttributeTypeAndValue>(
              set, rdn.attributes, [](const asn1data::ASN1T_AttributeTypeAndValue& r) {
                CAttributeTypeAndValue a;
                a.ReadRecord(r);
                return a;
              });
          return rdn;
        });
  }
  rdns.swap(out);
}

template <>
void DecodeValue<asn1data::ASN1T_Name, CName>(const CBlob& der, CName& name) {
  DecodeRecord<asn1data::ASN1T_Name, asn1data::ASN1C_Name>(
      der.pbData(), der.cbData(), [&](const asn1data::ASN1T_Name& record) { name.ReadRecord(record); });
}

void CName::Decode(const BYTE* der, DWORD length) { DecodeValue<asn1data::ASN1T_Name>(CBlob(der, length), *this); }

void DecodeNameToArena(ASN1RunContext* arena, const CBlob& der, asn1data::ASN1T_Name& out) {
  DecodeRecord<asn1data::ASN1T_Name, asn1data::ASN1C_Name>(
      der.pbData(), der.cbData(), [&](const asn1data::ASN1T_Name& record) {
        // The copy takes its memory from the caller's arena, so `out` does not depend on the
        // record handed to this callback.
        if (asn1data::Copy_Name(arena, &record, &out) != 0) ThrowHr(CRYPT_E_ASN1_MEMORY);
      });
}

// The copy lives in the local arena, so it must be encoded before that arena goes; only the
// finished blob leaves the function.
CBlob EncodeNameRecord(const asn1data::ASN1T_Name& record) {
  Arena arena;
  asn1data::ASN1T_Name copy;
  if (asn1data::Copy_Name(arena.get(), &record, &copy) != 0) ThrowHr(CRYPT_E_ASN1_MEMORY);
  return EncodeDer<asn1data::ASN1T_Name, asn1data::ASN1C_Name>(copy);
}

// A flag, not a test for empty text, decides on the comma, so a set without attributes keeps its
// place: an empty first set followed by CN=A gives ",CN=A".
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
  if (const auto* d = RdnAttributeRegistry::FindByOid(a.GetType())) return d->shortName;
  return NarrowToWide(a.GetType());
}

// Makes the same lookup as AttributeTypeText, so a dotted type goes with hexadecimal and a short
// name with decoded text. The value bytes 13 01 41 print as "1.2.3=#130141" under type 1.2.3, but
// as "CN=A" under 2.5.4.3.
std::u16string AttributeValueText(const CAttributeTypeAndValue& a) {
  if (!RdnAttributeRegistry::FindByOid(a.GetType())) {
    // Appended rather than concatenated: g++ 12 warns falsely (-Wrestrict) on u"#" + string.
    std::u16string text = u"#";
    text += NarrowToWide(a.GetValue().toHex());
    return text;
  }
  return DirectoryStringToText(a.GetValue());
}

namespace {

// Only for runtime calls that return 0 on success. The UTF-8 conversions below signal failure by a
// negative result and are tested separately.
void Check(int status) {
  if (status != 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
}

}  // namespace

std::u16string DirectoryStringToText(const CBlob& encoded) {
  Arena arena;
  ASN1RunContext* ctxt = arena.get();
  ASN1Tag tag = 0;
  int32_t length = 0;
  Check(xd_setBuffer(ctxt, encoded.pbData(), static_cast<int32_t>(encoded.cbData()), &tag, nullptr));
  // Moves past the tag and length, which is why the decoders below are called with ASN1IMPL and
  // are given this length.
  Check(xd_tag_len(ctxt, &tag, &length));
  // Without this test a context-specific tag [12] would pass for UTF8String, whose universal
  // number is also 12.
  if ((tag & TM_CLASS_MASK) != TM_UNIV) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  switch (tag & TM_IDCODE_MASK) {
    case ASN_ID_UTF8String: {
      // Converted piece by piece between NULs, so a NUL inside the value cannot hide what follows.
      const char* text = nullptr;
      uint32_t n = 0;
      Check(xd_charstrn(ctxt, &text, &n, ASN1IMPL, ASN_ID_UTF8String, length));
      std::u16string out;
      // Relies on a NUL at text[n]. For "A", NUL, "B" (n = 3) the pieces start at 0 and 2, and the
      // next start, 4, ends the loop. With <= an empty value runs once and adds nothing, and a
      // trailing NUL is kept.
      for (const char* piece = text; piece <= text + n; piece += std::char_traits<char>::length(piece) + 1) {
        if (piece != text) out += u'\0';
        int units = rtUtf8ToUtf16Length(piece);
        if (units < 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
        // One unit more than the text needs, for the terminator; only `units` of them are
        // appended.
        std::u16string part(static_cast<size_t>(units) + 1, u'\0');
        if (rtUtf8ToUtf16(ctxt, piece, part.data(), static_cast<uint32_t>(part.size())) < 0)
          ThrowHr(CRYPT_E_ASN1_INTERNAL);
        out.append(part.data(), static_cast<size_t>(units));
      }
      return out;
    }
    case ASN_ID_PrintableString:
    case ASN_ID_T61String:
    case ASN_ID_IA5String: {
      // The narrow text as it stands, in the process code page; a NUL inside is kept.
      const char* text = nullptr;
      uint32_t n = 0;
      Check(xd_charstrn(ctxt, &text, &n, ASN1IMPL, tag & TM_IDCODE_MASK, length));
      return NarrowToWide(std::string(text, n));
    }
    case ASN_ID_UniversalString: {
      // Characters beyond 16 bits are dropped.
      ASN1UnivStrValue chars{};
      Check(xd_32BitCharStr(ctxt, &chars, ASN1IMPL, ASN_ID_UniversalString, length));
      std::u16string out(static_cast<size_t>(chars.nchars) + 1, u'\0');
      rtUnivStrToBMPText(&chars, out.data(), static_cast<uint32_t>(out.size()));
      // Dropped characters leave the text shorter than nchars, so it is cut at the first zero of
      // the zero-filled buffer.
      out.resize(std::char_traits<char16_t>::length(out.c_str()));
      return out;
    }
    case ASN_ID_BMPString: {
      ASN1BMPStrValue chars{};
      Check(xd_16BitCharStr(ctxt, &chars, ASN1IMPL, ASN_ID_BMPString, length));
      // Built from the counted range, so no terminator is needed and a NUL inside is kept.
      return std::u16string(chars.data, chars.data + chars.nchars);
    }
    default:
      ThrowHr(CRYPT_E_ASN1_INTERNAL);
  }
}

}  // namespace Tessaviro::ASN1
