// The value types of certificate and CRL extensions on small hand-built encodings: golden
// encodings that decode and re-encode unchanged, malformed ones that fail with the status that
// names the fault, deep copies that outlive their source, and XER documents that read back.
#include <gtest/gtest.h>

#include <string>

#include "asn1data/CertificateExtensions.h"
#include "tests/asn1data/typed_value.h"

using namespace asn1test;
using namespace asn1data;

namespace {

struct Case {
  const char* type;
  const char* der;     // input (hex)
  int status;          // of decoding
};

// Decodes, re-encodes (must give the input back), copies into another context, re-encodes the
// copy, and reads back the XER of the copy.
void expectRoundTrip(const char* type, const Bytes& der) {
  SCOPED_TRACE(std::string(type) + " " + ::testing::PrintToString(der));
  TypedValue v(type);
  ASSERT_TRUE(v.known());
  ASSERT_EQ(v.decode(der), 0);
  EXPECT_EQ(v.encode(), der);
  TypedValue copy(type);
  ASSERT_EQ(copy.copyFromAndRelease(v), 0);
  EXPECT_EQ(copy.encode(), der);
  std::string xml = copy.xer();
  ASSERT_FALSE(xml.empty());
  TypedValue back(type);
  EXPECT_EQ(back.decodeXer(xml), 0) << xml;
  EXPECT_EQ(back.encode(), der) << xml;
}

void runCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    if (c.status == 0) {
      expectRoundTrip(c.type, Hex(c.der));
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
      {"GeneralName", "04 01 00", ASN_E_INV_CHOICE},                 // universal tag
      {"GeneralName", "A0 04 06 02 2A 03", ASN_E_MISSING_REQ},       // otherName without value
      {"GeneralName", "A0 0B 06 02 2A 03 A0 02 05 00 02 01 00", ASN_E_SEQ_OVERFLOW},
      // a text held NUL-terminated never loses what follows a 0 octet
      {"GeneralName", "82 0D 61 2E 65 78 61 6D 70 6C 65 00 2E 65 76", ASN_E_INV_CHAR},
      {"GeneralName", "81 05 61 00 40 62 63", ASN_E_INV_CHAR},
      {"GeneralName", "86 02 78 00", ASN_E_INV_CHAR},
      {"GeneralName", "A5 0A A0 03 0C 01 00 A1 03 13 01 62", ASN_E_INV_CHAR},
      // a nameAssigner that is no string fails; it is not read again as the partyName
      {"GeneralName", "A5 07 A0 05 A1 03 0C 01 78", ASN_E_INV_CHOICE},
      {"GeneralName", "A5 07 A0 05 02 01 05 A1 00", ASN_E_INV_CHOICE},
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
