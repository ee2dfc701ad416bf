// The parameters of a size or range violation (-23): the field text names the value as the
// record's C code does (*pvalue, pvalue->n, pvalue->u.printable, pvalue->name.nchars,
// pvalue->extension_attribute_type), and the value found follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/CertificateExtensions.h"
#include "asn1data/Gost28147-89-EncryptionSyntax.h"
#include "asn1data/PKIX1Explicit88.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/typed_value.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1test;
using namespace asn1data;
using asn1rt_test::Hex;

namespace {

Bytes Repeat(size_t n, const Bytes& unit) {
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), unit.begin(), unit.end());
  return out;
}

struct ParamCase {
  const char* type;
  Bytes der;
  const char* field;
  const char* value;
};

void ExpectParams(const std::vector<ParamCase>& cases) {
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.field);
    TypedValue v(c.type);
    ASSERT_TRUE(v.known());
    ASSERT_EQ(v.decode(c.der), ASN_E_CONSTRAINT);
    const ASN1ErrorInfo& e = v.context()->errInfo;
    ASSERT_GE(e.paramCount, 2);
    EXPECT_STREQ(e.params[0], c.field);
    EXPECT_STREQ(e.params[1], c.value);
  }
}

}  // namespace

TEST(ErrorParameters, ListsCountedAsTheirRecordsHoldThem) {
  // linked lists count in `count`, arrays in `n`, bit strings in `numbits`
  ExpectParams({
      {"RelativeDistinguishedName", Hex("31 00"), "pvalue->count", "0"},
      {"CRLDistPointsSyntax", Hex("30 00"), "pvalue->count", "0"},
      {"CertificatePoliciesSyntax", Hex("30 00"), "pvalue->count", "0"},
      {"PolicyInformation_policyQualifiers", Hex("30 00"), "pvalue->count", "0"},
      {"PolicyMappingsSyntax", Hex("30 00"), "pvalue->count", "0"},
      {"AttributesSyntax", Hex("30 00"), "pvalue->count", "0"},
      {"GeneralSubtrees", Hex("30 00"), "pvalue->count", "0"},
      {"GeneralNames", Hex("30 00"), "pvalue->count", "0"},
      {"AuthorityInfoAccessSyntax", Hex("30 00"), "pvalue->count", "0"},
      {"Extensions", Hex("30 00"), "pvalue->count", "0"},
      {"BuiltInDomainDefinedAttributes", Hex("30 00"), "pvalue->count", "0"},
      {"ExtensionAttributes", Hex("31 00"), "pvalue->count", "0"},
      {"SignedAttributes", Hex("31 00"), "pvalue->count", "0"},
      {"UnauthAttributes", Hex("31 00"), "pvalue->count", "0"},
      {"Controls", Hex("30 00"), "pvalue->count", "0"},
      {"_extKeyUsage_ExtnType", Hex("30 00"), "pvalue->n", "0"},
      {"NameForms_otherNameForms", Hex("a1 00"), "pvalue->n", "0"},
      {"OrganizationalUnitNames", Hex("30 00"), "pvalue->n", "0"},
      {"PKIFreeText", Hex("30 00"), "pvalue->n", "0"},
  });
}

TEST(ErrorParameters, TextsOfTheirOwnTypeAndOfMembers) {
  const Bytes tooLong = Repeat(32769, {'a'});
  ExpectParams({
      // a type of its own names the value
      {"CaseIgnoreIA5StringSyntaxNonStrict", tlv(0x16, tooLong), "*pvalue", "32769"},
      {"PHGStringNonStrict", tlv(0x16, tooLong), "*pvalue", "32769"},
      {"_msOsVersion_Type", Hex("16 00"), "*pvalue", "0"},
      {"ASN1PrintableString", Hex("13 03 41 42 43"), "*pvalue", "3"},
      // members by their record fields, hyphens as underscores
      {"EnrollmentCSPInfo", Hex("30 07 02 01 01 1e 00 03 00"), "pvalue->name.nchars", "0"},
      {"PersonalName", Hex("31 04 a0 02 13 00"), "pvalue->surname", "0"},
      {"PersonalName", Hex("31 0b a0 05 13 03 44 6f 65 a1 02 13 00"), "pvalue->given_name", "0"},
      {"PersonalName", Hex("31 0b a0 05 13 03 44 6f 65 a2 02 13 00"), "pvalue->initials", "0"},
      {"PersonalName", Hex("31 0b a0 05 13 03 44 6f 65 a3 02 13 00"), "pvalue->generation_qualifier", "0"},
      {"BuiltInDomainDefinedAttribute", Hex("30 05 13 00 13 01 76"), "pvalue->type", "0"},
      {"BuiltInDomainDefinedAttribute", Hex("30 05 13 01 6b 13 00"), "pvalue->value", "0"},
      {"ExtensionAttribute", Hex("30 09 a0 04 02 02 01 01 a1 01 00"), "pvalue->extension_attribute_type", "257"},
      {"Accuracy", Hex("30 04 80 02 03 e8"), "pvalue->millis", "1000"},
      {"Accuracy", Hex("30 07 80 01 01 81 02 04 00"), "pvalue->micros", "1024"},
  });
}

TEST(ErrorParameters, ChoiceAlternativesByTheirUnionFields) {
  const Bytes tooLong = Repeat(32769, {'a'});
  const Bytes cyrillic = Repeat(32769, {0xD0, 0x96});  // two octets a character
  const Bytes bmp = Repeat(32769, {0x04, 0x16}), universal = Repeat(32769, {0, 0, 0x04, 0x16});
  ExpectParams({
      {"PrivateDomainName", Hex("13 00"), "pvalue->u.printable", "0"},
      {"PrivateDomainName", Hex("12 00"), "pvalue->u.numeric", "0"},
      {"AdministrationDomainName", tlv(0x62, tlv(0x13, tooLong)), "pvalue->u.printable", "32769"},
      {"AdministrationDomainName", tlv(0x62, tlv(0x12, Repeat(32769, {'1'}))), "pvalue->u.numeric", "32769"},
      {"CountryName", tlv(0x61, text(0x13, "RUS")), "pvalue->u.iso_3166_alpha2_code", "3"},
      {"CountryName", tlv(0x61, text(0x12, "64")), "pvalue->u.x121_dcc_code", "2"},
      {"_commonName_Type", tlv(0x13, tooLong), "pvalue->u.printableString", "32769"},
      {"_commonName_Type", tlv(0x0C, cyrillic), "pvalue->u.utf8String", "32769"},
      {"_commonName_Type", tlv(0x12, Repeat(32769, {'1'})), "pvalue->u.numericString", "32769"},
      {"_commonName_Type", tlv(0x14, tooLong), "pvalue->u.teletexString", "32769"},
      {"_commonName_Type", tlv(0x16, tooLong), "pvalue->u.ia5String", "32769"},
      {"_commonName_Type", tlv(0x1C, universal), "pvalue->u.universalString.nchars", "32769"},
      {"_commonName_Type", tlv(0x1E, bmp), "pvalue->u.bmpString.nchars", "32769"},
      {"OGRN", tlv(0x13, tooLong), "pvalue->u.printableString", "32769"},
      {"OGRN", tlv(0x1E, bmp), "pvalue->u.bmpString.nchars", "32769"},
  });
}

// Encoders name the same fields: BER, and XER for a member's text (a text of its own type is
// "value" there).
TEST(ErrorParameters, EncodersNameTheSameFields) {
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  ASN1T_PrivateDomainName prmd;
  prmd.t = ASN1T_PrivateDomainName::T_printable;
  prmd.u.printable = "";
  EXPECT_EQ(BerEncode_PrivateDomainName(ctxt, &prmd), ASN_E_CONSTRAINT);
  EXPECT_STREQ(ctxt->errInfo.params[0], "pvalue->u.printable");
  ASN1XEREncodeBuffer xer;
  EXPECT_EQ(XerEncode_PrivateDomainName(xer.getContext(), &prmd), ASN_E_CONSTRAINT);
  EXPECT_STREQ(xer.getContext()->errInfo.params[0], "pvalue->u.printable");
  prmd.u.printable = nullptr;
  prmd.t = 0;

  rtErrReset(&ctxt->errInfo);
  ASN1T_ExtensionAttribute ext;
  ext.extension_attribute_type = 257;
  EXPECT_EQ(BerEncode_ExtensionAttribute(ctxt, &ext), ASN_E_CONSTRAINT);
  EXPECT_STREQ(ctxt->errInfo.params[0], "pvalue->extension_attribute_type");
  EXPECT_STREQ(ctxt->errInfo.params[1], "257");

  // a bit string of a type of its own counts in numbits
  const Bytes noBits = Hex("03 01 00");
  ASN1BERDecodeBuffer in(noBits.data(), static_cast<uint32_t>(noBits.size()));
  ASSERT_EQ(in.init(), 0);
  ASN1T_BasicNameForms forms{};
  EXPECT_EQ(BerDecode_BasicNameForms(in.getContext(), &forms), ASN_E_CONSTRAINT);
  EXPECT_STREQ(in.getContext()->errInfo.params[0], "pvalue->numbits");
  EXPECT_STREQ(in.getContext()->errInfo.params[1], "0");

  // an OCTET STRING (SIZE (8)) counts in numocts, when written and when read
  const Bytes sevenOctets = Hex("04 07 01 02 03 04 05 06 07");
  ASN1BERDecodeBuffer ivIn(sevenOctets.data(), static_cast<uint32_t>(sevenOctets.size()));
  ASSERT_EQ(ivIn.init(), 0);
  ASN1T_Gost28147_89_IV iv{};
  EXPECT_EQ(BerDecode_Gost28147_89_IV(ivIn.getContext(), &iv), ASN_E_CONSTRAINT);
  EXPECT_STREQ(ivIn.getContext()->errInfo.params[0], "pvalue->numocts");
  EXPECT_STREQ(ivIn.getContext()->errInfo.params[1], "7");
  rtErrReset(&ctxt->errInfo);
  EXPECT_EQ(BerEncode_Gost28147_89_IV(ctxt, &iv), ASN_E_CONSTRAINT);
  EXPECT_STREQ(ctxt->errInfo.params[0], "pvalue->numocts");

  ASN1XEREncodeBuffer xer2;
  const char* empty = "";
  EXPECT_EQ(XerEncode__msOsVersion_Type(xer2.getContext(), &empty), ASN_E_CONSTRAINT);
  EXPECT_STREQ(xer2.getContext()->errInfo.params[0], "value");
}

// Values read from XER are checked as BER reads them, and named by the field of the record that
// holds them.
TEST(ErrorParameters, XerReadingNamesTheHoldingField) {
  struct Case {
    const char* type;
    Bytes valid;              // BER of a value of the type, written as XER for the document
    std::string from, to;     // the document's text changed so that a bound is broken
    const char* field;
    const char* value;
  } cases[] = {
      {"PrivateDomainName", Hex("13 01 41"), ">A<", "><", "msgData.u.printable", "0"},
      {"PersonalName", Hex("31 0c a0 05 13 03 44 6f 65 a2 03 13 01 4a"), ">J<", "><", "msgData.initials", "0"},
      {"Accuracy", Hex("30 03 80 01 05"), ">5<", ">1000<", "msgData.millis", "1000"},
      {"NameForms", Hex("30 04 80 02 07 80"), ">1<", "><", "msgData.basicNameForms.numbits", "0"},
      {"EnrollmentCSPInfo", Hex("30 09 02 01 01 1e 02 00 43 03 00"), ">C<", "><", "msgData.name.nchars", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TypedValue v(c.type);
    ASSERT_EQ(v.decode(c.valid), 0);
    std::string xml = v.xer();
    const size_t at = xml.find(c.from);
    ASSERT_NE(at, std::string::npos) << xml;
    xml.replace(at, c.from.size(), c.to);
    TypedValue back(c.type);
    ASSERT_EQ(back.decodeXer(xml), ASN_E_CONSTRAINT) << xml;
    const ASN1ErrorInfo& e = back.context()->errInfo;
    ASSERT_GE(e.paramCount, 2);
    EXPECT_STREQ(e.params[0], c.field);
    EXPECT_STREQ(e.params[1], c.value);
  }
}

namespace {

using asn1data::eng::Form;
using asn1data::eng::TypeDesc;

// A value of a bounded type written as XER text that breaks the bound: the text, the count it
// reads as and the counted part of the record (null for a number or an 8-bit text). False when
// the type has no bound that text can break.
bool BreakingText(const TypeDesc* t, std::string* text, int64_t* n, const char** part) {
  const bool lowBreakable = t->hasLo && t->lo > 0;
  // an empty text under a lower bound, else one unit more than the upper bound allows
  auto fromLow = [&](const std::string& unit, int64_t hiRepeat) {
    const int64_t count = lowBreakable ? 0 : hiRepeat;
    if (count > 100000) return false;
    text->clear();
    for (int64_t i = 0; i < count; ++i) *text += unit;
    *n = count;
    return true;
  };
  switch (t->form) {
    case Form::kOctStrFixed:   // one octet short
      if (t->capacity == 0) return false;
      *part = "numocts";
      *n = t->capacity - 1;
      *text = std::string(2 * (t->capacity - 1), '0');
      return true;
    case Form::kOctStr:
      *part = "numocts";
      return (lowBreakable || t->hasHi) && fromLow("00", t->hi + 1);
    case Form::kBitStr:
    case Form::kBitStrFixed:
      *part = "numbits";
      if (t->form == Form::kBitStrFixed && !lowBreakable) return false;   // more is -17
      return (lowBreakable || t->hasHi) && fromLow("0", t->hi + 1);
    case Form::kCharStr:
    case Form::kBMPStr:
    case Form::kUnivStr:
      *part = t->form == Form::kCharStr ? nullptr : "nchars";
      return (lowBreakable || t->hasHi) && fromLow("1", t->hi + 1);
    case Form::kUInt32:
    case Form::kUInt16:
    case Form::kInt32: {
      if (t->nNamed && t->xerNamesOnly) return false;
      *part = nullptr;
      const int64_t min = t->form == Form::kInt32 ? INT32_MIN : 0;
      const int64_t max = t->form == Form::kUInt16 ? 0xFFFF : t->form == Form::kInt32 ? INT32_MAX : 0xFFFFFFFF;
      if (t->hasLo && t->lo > min) *n = t->lo - 1;
      else if (t->hasHi && t->hi < max) *n = t->hi + 1;
      else return false;
      *text = std::to_string(*n);
      return true;
    }
    default:
      return false;
  }
}

bool IsOpenMember(const TypeDesc* d, uint16_t i) {
  for (uint16_t k = 0; k < d->nOpen; ++k) {
    if (d->open[k].value == i) return true;
  }
  return false;
}

// Every type whose control reads XER, with the document element it starts with.
template <class F>
void ForEachXerType(F&& f) {
  for (const asn1data::eng::ControlEntry* const* e = asn1data::controlTable(); *e; ++e) {
    const TypeDesc* d = (*e)->desc;
    if (asn1data::eng::isConstructed(d->form) && d->controlReadsXer) f((*e)->name, d);
  }
}

std::string Underscored(std::string name) {
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

}  // namespace

// Every member and alternative of every generated type whose size or range a text can break,
// written alone in its type's document: -23 names the field of the record that holds it
// (msgData.salt.numocts, msgData.u.printableString) and the count found; a list names its count,
// held by a member or standing alone.
TEST(ErrorParameters, XerReadingNamesTheHoldingFieldOfEveryMember) {
  std::set<std::string> seen;
  int checked = 0;
  ForEachXerType([&](const char* type, const TypeDesc* d) {
    const std::string root = d->xerName.get();
    auto expect = [&](const std::string& doc, const std::string& field, const std::string& value) {
      SCOPED_TRACE(std::string(type) + ": " + doc.substr(0, 200));
      TypedValue v(type);
      ASSERT_EQ(v.decodeXer(doc), ASN_E_CONSTRAINT);
      const ASN1ErrorInfo& e = v.context()->errInfo;
      ASSERT_GE(e.paramCount, 2);
      EXPECT_EQ(std::string(e.params[0]), field);
      EXPECT_EQ(std::string(e.params[1]), value);
      seen.insert(std::string(type) + " " + field + " " + value);
      ++checked;
    };
    if ((d->form == Form::kSeqOf || d->form == Form::kSetOf || d->form == Form::kArray) && d->hasLo && d->lo > 0) {
      expect("<" + root + "></" + root + ">", d->form == Form::kArray ? "msgData.n" : "msgData.count", "0");
    }
    if (d->form != Form::kSequence && d->form != Form::kSet && d->form != Form::kChoice) return;
    for (uint16_t i = 0; i < d->nMembers; ++i) {
      const auto& m = d->members[i];
      const TypeDesc* t = m.type;
      if (IsOpenMember(d, i)) continue;
      const std::string name = m.name.get();
      const std::string field = "msgData." + std::string(d->form == Form::kChoice ? "u." : "") + Underscored(name);
      if ((t->form == Form::kSeqOf || t->form == Form::kSetOf || t->form == Form::kArray) && t->hasLo && t->lo > 0) {
        const std::string doc = "<" + root + "><" + name + "></" + name + "></" + root + ">";
        expect(doc, field + (t->form == Form::kArray ? ".n" : ".count"), "0");
        continue;
      }
      std::string text;
      int64_t n = 0;
      const char* part = nullptr;
      if (!BreakingText(t, &text, &n, &part)) continue;
      const std::string doc = "<" + root + "><" + name + ">" + text + "</" + name + "></" + root + ">";
      expect(doc, part ? field + "." + part : field, std::to_string(n));
    }
  });
  EXPECT_GT(checked, 50);
  for (const char* row : {"PBETessaviroGostParameters msgData.salt.numocts 15",
                          "PBETessaviroGostParameters msgData.iv.numocts 7",
                          "Gost28147_89_Parameters msgData.iv.numocts 7",
                          "NameForms msgData.basicNameForms.numbits 0",
                          "EnrollmentCSPInfo msgData.name.nchars 0",
                          "Accuracy msgData.millis 0",
                          "GeneralNames msgData.count 0"}) {
    EXPECT_TRUE(seen.count(row)) << row;
  }
}

// An element that names no member of a SEQUENCE or SET, no alternative of a CHOICE and no entry
// of a list is -3 with "?" and the element's name, in every generated type (but a list that
// reads its entries under any element name, PKIFreeText).
TEST(ErrorParameters, XerElementThatNamesNothingIsUnexpected) {
  int checked = 0;
  std::set<std::string> seen;
  ForEachXerType([&](const char* type, const TypeDesc* d) {
    if (d->xerAnyItem) return;
    const std::string root = d->xerName.get();
    const std::string doc = "<" + root + "><bogusName>x</bogusName></" + root + ">";
    SCOPED_TRACE(std::string(type) + ": " + doc);
    TypedValue v(type);
    ASSERT_EQ(v.decodeXer(doc), ASN_E_UNEXP_TAG);
    const ASN1ErrorInfo& e = v.context()->errInfo;
    ASSERT_EQ(e.paramCount, 2);
    EXPECT_STREQ(e.params[0], "?");
    EXPECT_STREQ(e.params[1], "bogusName");
    seen.insert(type);
    ++checked;
  });
  EXPECT_GT(checked, 100);
  for (const char* type : {"Time", "GeneralName", "GeneralNames", "Certificate", "_commonName_Type"}) {
    EXPECT_TRUE(seen.count(type)) << type;
  }
  // the run-time's text of the status, as a program reports it
  TypedValue time("Time");
  ASSERT_EQ(time.decodeXer("<Time><bogus>x</bogus></Time>"), ASN_E_UNEXP_TAG);
  char report[512];
  rtErrFormat(&time.context()->errInfo, report, sizeof report);
  EXPECT_NE(std::string(report).find("expected = ?, parsed = bogus"), std::string::npos) << report;
}

namespace {

std::string TagText(uint8_t id) {
  char buf[32];
  return rtTagToText(rtIdOctetToTag(id), buf);
}

}  // namespace

// A tag mismatch in BER reading (-3) names the tag expected and the tag found, in that order, for
// every form a generated type holds, primitive types and strings included.
TEST(ErrorParameters, BerTagMismatchNamesBothTags) {
  const std::set<const TypeDesc*> all = everyType();
  std::set<std::pair<Form, uint8_t>> checked;
  for (const TypeDesc* d : all) {
    if (d->form == Form::kChoice || d->form == Form::kOpenType || d->form == Form::kOpenField || d->id == 0) continue;
    if (!checked.insert({d->form, d->id}).second) continue;
    const uint8_t other = (d->id & ~0x20) == 0x02 ? 0x06 : 0x02;
    const Bytes der = {other, 0x01, 0x01};
    SCOPED_TRACE(std::string(d->name.get()) + " read from " + TagText(other));
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    ASSERT_EQ(in.init(), 0);
    void* rec = rtxMemAllocZ(in.getContext(), d->recordSize ? d->recordSize : 1);
    ASSERT_EQ(asn1data::eng::berDecode(in.getContext(), d, rec, ASN1EXPL, 0), ASN_E_UNEXP_TAG);
    const ASN1ErrorInfo& e = in.getContext()->errInfo;
    ASSERT_EQ(e.paramCount, 2);
    EXPECT_EQ(std::string(e.params[0]), TagText(d->id));
    EXPECT_EQ(std::string(e.params[1]), TagText(other));
  }
  for (Form f : {Form::kBoolean, Form::kUInt32, Form::kBigInt, Form::kEnum, Form::kNull, Form::kObjId,
                 Form::kOctStr, Form::kBitStr, Form::kCharStr, Form::kBMPStr, Form::kOctStrFixed,
                 Form::kBitStrFixed, Form::kSequence, Form::kSeqOf}) {
    EXPECT_TRUE(std::any_of(checked.begin(), checked.end(), [&](const auto& c) { return c.first == f; }))
        << static_cast<int>(f);
  }

  // as a program reports them: a type of its own, a member, a segment of a constructed string
  struct Case {
    const char* type;
    Bytes der;
    const char* text;
  } cases[] = {
      {"ContentTypeIdentifier", Hex("02 01 01"), "expected = [UNIVERSAL 6], parsed = [UNIVERSAL 2]"},
      {"OCSPResponse", Hex("30 03 02 01 00"), "expected = [UNIVERSAL 10], parsed = [UNIVERSAL 2]"},
      {"KeyIdentifier", Hex("02 01 01"), "expected = [UNIVERSAL 4], parsed = [UNIVERSAL 2]"},
      {"KeyIdentifier", Hex("24 03 02 01 01"), "expected = [UNIVERSAL 4], parsed = [UNIVERSAL 2]"},
      {"PBETessaviroGostParameters", Hex("30 05 24 03 13 01 41"), "expected = [UNIVERSAL 4], parsed = [UNIVERSAL 19]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TypedValue v(c.type);
    ASSERT_TRUE(v.known());
    ASSERT_EQ(v.decode(c.der), ASN_E_UNEXP_TAG);
    char report[512];
    rtErrFormat(&v.context()->errInfo, report, sizeof report);
    EXPECT_NE(std::string(report).find(c.text), std::string::npos) << report;
  }
}
