// The value types of certificate and CRL extensions on small hand-built encodings: golden
// encodings that decode and re-encode unchanged, malformed ones that fail with the status that
// names the fault, deep copies that outlive their source, XER documents that read back, and the
// time controls and XER element names of the types that have them.
#include <gtest/gtest.h>

#include <string>

#include "asn1data/CertificateExtensions.h"
#include "asn1data/PKIXOCSP.h"
#include "tests/asn1data/typed_value.h"

using namespace asn1test;
using namespace asn1data;

namespace {

struct Case {
  const char* type;
  const char* der;     // input (hex)
  int status;          // of decoding
  const char* der2 = nullptr;  // DER of the decoded value when it differs from the input
};

void runCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    if (c.status == 0 && !c.der2) {
      expectRoundTrip(c.type, Hex(c.der));
      continue;
    }
    if (c.der2) {
      TypedValue v(c.type);
      ASSERT_EQ(v.decode(Hex(c.der)), 0) << c.type << " " << c.der;
      EXPECT_EQ(v.encode(), Hex(c.der2)) << c.type << " " << c.der;
      expectRoundTrip(c.type, Hex(c.der2));
      continue;
    }
    TypedValue v(c.type);
    ASSERT_TRUE(v.known()) << c.type;
    EXPECT_EQ(v.decode(Hex(c.der)), c.status) << c.type << " " << c.der;
  }
}

}  // namespace

TEST(GeneralNames, EveryFormRoundTrips) {
  runCases({
      {"GeneralName", "A0 08 06 02 2A 03 A0 02 05 00", 0},           // otherName 1.2.3, NULL
      {"GeneralName", "81 03 61 40 62", 0},                          // rfc822Name a@b
      {"GeneralName", "82 0B 77 77 77 2E 65 78 61 6D 70 6C 65", 0},   // dNSName
      {"GeneralName", "A3 08 30 06 61 04 13 02 52 55", 0},           // x400Address, country RU
      {"GeneralName", "A4 0F 30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42", 0},  // directoryName
      {"GeneralName", "A5 0A A0 03 0C 01 61 A1 03 13 01 62", 0},     // ediPartyName
      {"GeneralName", "A5 05 A1 03 1E 01 00", -5},                   // odd BMP length
      {"GeneralName", "A5 06 A1 04 1E 02 04 1F", 0},                 // partyName alone, BMP
      {"GeneralName", "86 01 78", 0},                                // URI
      {"GeneralName", "87 04 C0 00 02 01", 0},                       // iPAddress
      {"GeneralName", "87 10 20 01 0D B8 00 00 00 00 00 00 00 00 00 00 00 01", 0},
      {"GeneralName", "88 03 2A 03 04", 0},                          // registeredID
      {"GeneralNames", "30 08 86 01 78 81 03 61 40 62", 0},
      {"CertificateIssuer", "30 05 82 03 61 2E 62", 0},
  });
}

TEST(GeneralNames, MalformedFormsFail) {
  runCases({
      {"GeneralNames", "30 00", ASN_E_CONSTRAINT},                   // SIZE (1..MAX)
      {"GeneralName", "89 01 00", ASN_E_INV_CHOICE},                 // no alternative [9]
      // an alternative is chosen by the whole tag: a constructed [1] or [6] is no IA5String, a
      // primitive [4] no directoryName
      {"GeneralName", "A1 05 16 03 61 40 62", ASN_E_INV_CHOICE},
      {"GeneralName", "A6 03 16 01 78", ASN_E_INV_CHOICE},
      {"GeneralName", "84 02 30 00", ASN_E_INV_CHOICE},
      {"GeneralName", "04 01 00", ASN_E_INV_CHOICE},                 // universal tag
      {"GeneralName", "A0 04 06 02 2A 03", ASN_E_MISSING_REQ},       // otherName without value
      {"GeneralName", "A0 0B 06 02 2A 03 A0 02 05 00 02 01 00", ASN_E_SEQ_OVERFLOW},
      // a text held NUL-terminated never loses what follows a 0 octet
      {"GeneralName", "82 0D 61 2E 65 78 61 6D 70 6C 65 00 2E 65 76", ASN_E_INV_CHAR},
      {"GeneralName", "81 05 61 00 40 62 63", ASN_E_INV_CHAR},
      {"GeneralName", "86 02 78 00", ASN_E_INV_CHAR},
      {"GeneralName", "A5 0A A0 03 0C 01 00 A1 03 13 01 62", ASN_E_INV_CHAR},
      // a nameAssigner holding no string is absent, and the partyName's decoder finds its [0]; a first
      // element that is neither [0] nor [1] is no partyName either
      {"GeneralName", "A5 07 A0 05 A1 03 0C 01 78", ASN_E_UNEXP_TAG},
      {"GeneralName", "A5 07 A0 05 02 01 05 A1 00", ASN_E_UNEXP_TAG},
      {"EDIPartyName", "30 05 A2 03 0C 01 41", ASN_E_UNEXP_TAG},
      {"EDIPartyName", "30 0A A0 03 02 01 05 A1 03 0C 01 41", ASN_E_UNEXP_TAG},
      {"EDIPartyName", "30 0A A0 03 13 01 41 A1 03 0C 01 42", 0},
      // EDI party names hold 1 to 32768 characters
      {"GeneralName", "A5 04 A1 02 13 00", ASN_E_CONSTRAINT},
      {"GeneralName", "A5 02 A0 00", ASN_E_END_OF_BUF},
      {"GeneralName", "A5 00", ASN_E_MISSING_REQ},
  });
}

TEST(GeneralNames, EdiPartyNameSizeLimitCountsCharacters) {
  for (size_t n : {size_t{32768}, size_t{32769}}) {
    std::string utf8;
    for (size_t i = 0; i < n; ++i) utf8 += i % 2 ? "\xD0\xAF" : "a";   // 1- and 2-byte characters
    Bytes inner = {0x0C, 0x83, static_cast<uint8_t>(utf8.size() >> 16), static_cast<uint8_t>(utf8.size() >> 8),
                   static_cast<uint8_t>(utf8.size())};
    inner.insert(inner.end(), utf8.begin(), utf8.end());
    auto wrap = [](uint8_t tag, const Bytes& b) {
      Bytes out = {tag, 0x83, static_cast<uint8_t>(b.size() >> 16), static_cast<uint8_t>(b.size() >> 8),
                   static_cast<uint8_t>(b.size())};
      out.insert(out.end(), b.begin(), b.end());
      return out;
    };
    Bytes der = wrap(0xA5, wrap(0xA1, inner));
    TypedValue v("GeneralName");
    EXPECT_EQ(v.decode(der), n == 32768 ? 0 : ASN_E_CONSTRAINT) << n;
  }
}

TEST(GeneralNames, EncodingChecksTheValue) {
  ASN1BEREncodeBuffer out;
  ASN1T_GeneralNames empty;
  ASN1C_GeneralNames c(out, empty);
  EXPECT_EQ(c.Encode(), ASN_E_CONSTRAINT);
  ASN1T_GeneralName bad;
  bad.t = 10;
  ASN1C_GeneralName g(out, bad);
  EXPECT_EQ(g.Encode(), ASN_E_INV_CHOICE);
  ASN1T_EDIPartyName edi;
  edi.partyName.t = ASN1T_EDIPartyName_partyName::T_printableString;
  edi.partyName.u.printableString = "";
  ASN1C_EDIPartyName e(out, edi);
  EXPECT_EQ(e.Encode(), ASN_E_CONSTRAINT);
}

TEST(GeneralNames, XerListOfChoiceReadsBack) {
  Bytes der = Hex("30 1D 86 01 78 81 03 61 40 62 87 04 C0 00 02 01 A0 08 06 02 2A 03 A0 02 05 00 88 03 2A 03 04");
  TypedValue v("GeneralNames");
  ASSERT_EQ(v.decode(der), 0);
  std::string xml = v.xer();
  EXPECT_NE(xml.find("<uniformResourceIdentifier>x</uniformResourceIdentifier>"), std::string::npos) << xml;
  TypedValue back("GeneralNames");
  ASSERT_EQ(back.decodeXer(xml), 0) << xml;
  EXPECT_EQ(back.as<ASN1T_GeneralNames>().count, 5u);
  EXPECT_EQ(back.encode(), der);
}

TEST(KeyAndPolicyTypes, GoldenEncodings) {
  runCases({
      {"KeyUsage", "03 02 02 84", 0},                                // bits 0 and 5, 6 bits
      {"KeyUsage", "03 03 07 FF 80", 0},                             // all nine
      {"KeyUsage", "03 03 00 FF FF", ASN_E_STR_OVERFLOW},            // 16 bits
      {"SubjectKeyIdentifier", "04 02 01 02", 0},
      {"AuthorityKeyIdentifier", "30 04 80 02 01 02", 0},
      {"AuthorityKeyIdentifier", "30 03 82 01 05", 0},               // serial without issuer
      {"AuthorityKeyIdentifier", "30 0C 80 02 01 02 A1 03 86 01 78 82 01 05", 0},
      {"AuthorityKeyIdentifier", "30 07 A1 03 86 01 78 80 00", ASN_E_SEQ_OVERFLOW},
      {"_extKeyUsage_ExtnType", "30 14 06 08 2B 06 01 05 05 07 03 01 06 08 2B 06 01 05 05 07 03 04", 0},
      {"_extKeyUsage_ExtnType", "30 00", ASN_E_CONSTRAINT},
      {"PrivateKeyUsagePeriod", "30 00", 0},
      {"PrivateKeyUsagePeriod",
       "30 22 80 0F 32 30 32 35 30 31 30 31 30 30 30 30 30 30 5A 81 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A", 0},
      {"PrivateKeyUsagePeriod",
       "30 22 81 0F 32 30 32 35 30 31 30 31 30 30 30 30 30 30 5A 80 0F 32 30 32 36 30 31 30 31 30 30 30 30 30 30 5A",
       ASN_E_SEQ_OVERFLOW},
      // a CPS qualifier stays bytes and is written back unchanged
      {"CertificatePoliciesSyntax",
       "30 1B 30 19 06 04 55 1D 20 00 30 11 30 0F 06 08 2B 06 01 05 05 07 02 01 16 03 61 62 63", 0},
      {"CertificatePoliciesSyntax", "30 08 30 06 06 04 55 1D 20 00", 0},
      {"CertificatePoliciesSyntax", "30 0A 30 08 06 04 55 1D 20 00 30 00", ASN_E_CONSTRAINT},
      {"CertificatePoliciesSyntax", "30 00", ASN_E_CONSTRAINT},
      {"PolicyMappingsSyntax", "30 0E 30 0C 06 04 55 1D 20 00 06 04 2A 03 04 05", 0},
      {"PolicyMappingsSyntax", "30 08 30 06 06 04 55 1D 20 00", ASN_E_MISSING_REQ},
  });
}

TEST(PathConstraintTypes, GoldenEncodings) {
  runCases({
      {"BasicConstraintsSyntax", "30 03 01 01 FF", 0},
      {"BasicConstraintsSyntax", "30 00", 0},
      {"BasicConstraintsSyntax", "30 03 01 01 00", 0, "30 00"},     // explicit FALSE accepted
      {"BasicConstraintsSyntax", "30 06 01 01 FF 02 01 03", 0},
      {"BasicConstraintsSyntax", "30 03 02 01 FF", ASN_E_TOO_BIG},  // negative path length
      {"BasicConstraintsSyntax", "30 06 02 01 03 01 01 FF", ASN_E_SEQ_OVERFLOW},
      {"NameConstraintsSyntax", "30 0E A0 0C 30 0A 82 08 2E 65 78 61 6D 70 6C 65", 0},
      {"NameConstraintsSyntax", "30 11 A0 0F 30 0D 82 08 2E 65 78 61 6D 70 6C 65 80 01 00", 0,
       "30 0E A0 0C 30 0A 82 08 2E 65 78 61 6D 70 6C 65"},           // minimum 0 written out
      {"NameConstraintsSyntax", "30 14 A1 12 30 10 87 08 0A 00 00 00 FF 00 00 00 80 01 01 81 01 05", 0},
      {"NameConstraintsSyntax", "30 0C A1 05 30 03 86 01 78 A0 03 30 01 86", ASN_E_SEQ_OVERFLOW},
      {"NameConstraintsSyntax", "30 04 A0 02 30 00", ASN_E_MISSING_REQ},   // subtree without base
      {"NameConstraintsSyntax", "30 02 A2 00", 0},                         // empty NameForms
      {"NameConstraintsSyntax", "30 0D A2 0B 80 02 07 80 A1 05 06 03 2A 03 04", 0},
      {"NameConstraintsSyntax", "30 05 A2 03 80 01 00", ASN_E_CONSTRAINT},  // no name form bit
      {"NameConstraintsSyntax", "30 04 A2 02 A1 00", ASN_E_CONSTRAINT},     // no other name form
      {"PolicyConstraintsSyntax", "30 06 80 01 01 81 01 02", 0},
      {"PolicyConstraintsSyntax", "30 06 81 01 01 80 01 02", ASN_E_SEQ_OVERFLOW},
      {"AttributesSyntax", "30 0F 30 0D 06 03 55 04 03 31 06 0C 04 4E 61 6D 65", 0},
      {"AttributesSyntax", "30 00", ASN_E_CONSTRAINT},
  });
}

// Reason 7 has no name: BER carries it both ways (a CRL using it still decodes and re-encodes as
// received), XER cannot write it.
TEST(CrlEntryAndDistributionPointTypes, UnnamedReasonSevenInBerOnly) {
  TypedValue v("CRLReason");
  ASSERT_EQ(v.decode(Hex("0A 01 07")), 0);
  EXPECT_EQ(v.encode(), Hex("0A 01 07"));
  EXPECT_TRUE(v.xer().empty());
  EXPECT_EQ(v.lastStatus, ASN_E_INV_ENUM);
}

TEST(CrlEntryAndDistributionPointTypes, GoldenEncodings) {
  runCases({
      {"CRLNumber", "02 01 05", 0},
      {"CRLNumber", "02 01 FF", 0},                                  // negative kept as is
      {"CRLNumber", "02 09 01 00 00 00 00 00 00 00 00", 0},
      {"BaseCRLNumber", "02 02 00 80", 0},
      {"CRLReason", "0A 01 01", 0},
      {"CRLReason", "0A 01 0A", 0},
      {"CRLReason", "0A 01 0B", ASN_E_INV_ENUM},
      {"HoldInstruction", "06 07 2A 86 48 CE 38 02 01", 0},
      {"InvalidityDate", "18 0F 32 30 32 35 30 31 30 31 30 30 30 30 30 30 5A", 0},
      {"CRLDistPointsSyntax", "30 09 30 07 A0 05 A0 03 86 01 78", 0},
      {"CRLDistPointsSyntax", "30 02 30 00", 0},
      {"CRLDistPointsSyntax", "30 00", ASN_E_CONSTRAINT},
      {"CRLDistPointsSyntax", "30 10 30 0E A0 0C A1 0A 30 08 06 03 55 04 03 0C 01 78", 0},
      {"CRLDistPointsSyntax", "30 11 30 0F 81 02 05 60 A2 09 A4 07 30 05 31 03 30 01 06", ASN_E_END_OF_BUF},
      {"CRLDistPointsSyntax", "30 0B 30 09 81 02 05 60 A2 03 86 01 78", 0},
      {"CRLDistPointsSyntax", "30 0B 30 09 A2 03 86 01 78 81 02 05 60", ASN_E_SEQ_OVERFLOW},
      {"CRLDistPointsSyntax", "30 09 30 07 A0 05 80 03 86 01 78", ASN_E_INV_CHOICE},   // primitive [0]
      {"CRLDistPointsSyntax", "30 09 30 07 A0 05 A2 03 86 01 78", ASN_E_INV_CHOICE},
      {"CRLDistPointsSyntax", "30 08 30 06 81 04 03 00 FF FF", ASN_E_STR_OVERFLOW},
      {"FreshestCRL", "30 09 30 07 A0 05 A0 03 86 01 78", 0},
  });
}

TEST(CrlScopeAndAccessTypes, GoldenEncodings) {
  runCases({
      {"IssuingDistPointSyntax", "30 00", 0},
      {"IssuingDistPointSyntax", "30 03 84 01 FF", 0},
      {"IssuingDistPointSyntax", "30 11 A0 05 A0 03 86 01 78 81 01 FF 83 02 05 60 84 01 FF", 0},
      {"IssuingDistPointSyntax", "30 06 82 01 FF 83 01 00", 0},
      {"IssuingDistPointSyntax", "30 03 81 01 00", 0, "30 00"},      // explicit FALSE accepted
      {"IssuingDistPointSyntax", "30 06 84 01 FF 81 01 FF", ASN_E_SEQ_OVERFLOW},
      {"IssuingDistPointSyntax", "30 03 85 01 FF", ASN_E_SEQ_OVERFLOW},   // attribute certificates
      {"AuthorityInfoAccessSyntax", "30 14 30 12 06 08 2B 06 01 05 05 07 30 01 86 06 68 74 74 70 3A 2F", 0},
      {"SubjectInfoAccessSyntax", "30 14 30 12 06 08 2B 06 01 05 05 07 30 05 86 06 68 74 74 70 3A 2F", 0},
      {"AuthorityInfoAccessSyntax", "30 00", ASN_E_CONSTRAINT},
      {"AuthorityInfoAccessSyntax", "30 0C 30 0A 06 08 2B 06 01 05 05 07 30 01", ASN_E_MISSING_REQ},
  });
}

// The GeneralizedTime types InvalidityDate and ArchiveCutoff have time controls: the fields of
// the value's text read and set through the control, comparison as instants, and BER as before.
TEST(CrlEntryAndDistributionPointTypes, TimeTypesHaveTimeControls) {
  ASN1BEREncodeBuffer buf;
  ASN1T_InvalidityDate date = "20250101000000Z";
  ASN1C_InvalidityDate c(buf, date);
  EXPECT_EQ(c.getYear(), 2025);
  EXPECT_EQ(c.getUTC(), 1);
  ASSERT_EQ(c.setHour(13), 0);
  EXPECT_STREQ(date, "2025010113Z");
  EXPECT_EQ(c.setMonth(2), 0);
  EXPECT_EQ(c.setDay(30), ASN_E_INV_TIME);
  EXPECT_STREQ(date, "2025020113Z");
  ASSERT_GT(c.Encode(buf), 0);
  EXPECT_EQ(Bytes(buf.getMsgPtr(), buf.getMsgPtr() + buf.getMsgLen()), Hex("18 0B 32 30 32 35 30 32 30 31 31 33 5A"));

  ASN1T_ArchiveCutoff cutoff = "20250201140000+01";
  ASN1C_ArchiveCutoff a(buf, cutoff);
  EXPECT_EQ(a.compare(c), 0);   // 14:00 at +01 is 13:00 UTC
  ASSERT_EQ(a.setMinute(1), 0);
  EXPECT_TRUE(a > c);
  ASN1CGeneralizedTime& asTime = a;   // usable wherever a time control is taken
  EXPECT_EQ(asTime.getDiffHour(), 1);
}

// Value types written inline in an information object's definition (a leading underscore) are
// elements of their ASN.1 form; a document naming the root by the type's own name reads too.
TEST(CrlEntryAndDistributionPointTypes, XerNamesOfObjectValueTypes) {
  struct Row {
    const char* type;
    const char* der;
    const char* element;
    bool readsXer;
  } rows[] = {
      {"_extKeyUsage_ExtnType", "30 05 06 03 2A 03 04", "SEQUENCE_OF", true},
      {"_itSignKeyPairTypes_Type", "30 0D 30 0B 06 09 2A 86 48 86 F7 0D 01 01 01", "SEQUENCE_OF", true},
      {"_itEncKeyPairTypes_Type", "30 00", "SEQUENCE_OF", true},
      {"_gost94PubKey_Type", "05 00", "CHOICE", true},
      {"_commonName_Type", "0C 01 78", "CHOICE", true},
      {"_countryName_Type", "13 02 52 55", "PrintableString", false},
      {"_msOsVersion_Type", "16 01 35", "IA5String", false},
      {"_messageDigest_Type", "04 01 AA", "OCTET_STRING", false},
      {"_simpleData_Type", "04 01 AA", "OCTET_STRING", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    TypedValue v(r.type);
    ASSERT_TRUE(v.known());
    ASSERT_EQ(v.decode(Hex(r.der)), 0);
    const std::string xml = v.xer();
    const std::string open = std::string("<") + r.element + ">", close = std::string("</") + r.element + ">";
    const size_t at = xml.find('<', xml.find("?>"));
    ASSERT_NE(at, std::string::npos) << xml;
    EXPECT_EQ(xml.compare(at, open.size(), open), 0) << xml;
    if (!r.readsXer) continue;
    std::string own = xml;
    own.replace(own.rfind(close), close.size(), std::string("</") + r.type + ">");
    own.replace(at, open.size(), std::string("<") + r.type + ">");
    for (const std::string& doc : {xml, own}) {
      TypedValue back(r.type);
      ASSERT_EQ(back.decodeXer(doc), 0) << doc;
      EXPECT_EQ(back.encode(), Hex(r.der)) << doc;
    }
    TypedValue other(r.type);
    std::string wrong = xml;
    wrong.replace(at, open.size(), "<Other>");
    wrong.replace(wrong.rfind(close), close.size(), "</Other>");
    EXPECT_EQ(other.decodeXer(wrong), ASN_E_XML_STATE);
  }
}
