// The value layer of the time-stamp classes: OID and INTEGER texts, names as text, status texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pki/Asn1Wrap.h"
#include "pki/Attributes.h"
#include "pki/Names.h"
#include "platform/base/codepage.h"

using namespace Tessaviro;
using namespace Tessaviro::ASN1;

namespace {

CBlob Hex(const char* text) {
  CBlob b;
  b.fromHex(text);
  return b;
}

HRESULT Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const ATL::CAtlException& e) {
    return e.m_hr;
  }
  return S_OK;
}

std::string Narrow(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

}  // namespace

// White space may stand before and after each arc (a dot, the start and the end of the text);
// nothing else than an arc may: an empty arc, a sign, an arc past 32 bits are refused.
TEST(TspValues, OidTextIsStrict) {
  struct Case {
    const char* text;
    bool ok;
    const char* back;
  } cases[] = {
      {"1.2.840.113549.1.9.16.1.4", true, "1.2.840.113549.1.9.16.1.4"},
      {"2.999.4294967295", true, "2.999.4294967295"},
      {"1.0x10.010", true, "1.16.8"},  // hexadecimal and octal arcs, as the platform's reader
      {" 1. 2", true, "1.2"},
      {"1 .2.3", true, "1.2.3"},
      {"1.2.3 ", true, "1.2.3"},
      {"1.2 .3", true, "1.2.3"},
      {"\t1 \n. 2\r.\v3\f ", true, "1.2.3"},
      {"1.0x10 .3", true, "1.16.3"},
      {"1..2", false, nullptr},
      {"1. .2", false, nullptr},
      {"1.2.", false, nullptr},
      {"1.2. ", false, nullptr},
      {".1.2", false, nullptr},
      {"1 2.3", false, nullptr},
      {"1.2 3", false, nullptr},
      {"", false, nullptr},
      {"  ", false, nullptr},
      {"1", false, nullptr},
      {"1.-2", false, nullptr},
      {"1.+2", false, nullptr},
      {"1.2.4294967296", false, nullptr},
      {"1.2.99999999999", false, nullptr},
      {"3.1", false, nullptr},
      {"1.40", false, nullptr},
  };
  for (const auto& c : cases) {
    ASN1ObjIdValue oid{};
    EXPECT_EQ(OidFromText(c.text, &oid), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(OidToText(oid), c.back) << c.text;
    }
  }
  std::string many = "1.2";
  for (int i = 0; i < 127; ++i) many += ".1";
  ASN1ObjIdValue oid{};
  EXPECT_FALSE(OidFromText(many.c_str(), &oid));
}

TEST(TspValues, IntegerTextsAndEquality) {
  EXPECT_EQ(IntegerTextToBlob("0x0"), Hex("00"));
  EXPECT_EQ(IntegerTextToBlob("0x080"), Hex("0080"));
  EXPECT_EQ(IntegerTextToBlob("0x1234"), Hex("1234"));
  EXPECT_EQ(IntegerTextToBlob("0x123"), Hex("0123"));  // an odd digit count keeps every digit
  for (const char* bad : {"", "0x", "1234", "0xzz"})
    EXPECT_EQ(Code([&] { IntegerTextToBlob(bad); }), CRYPT_E_ASN1_INTERNAL) << bad;
  EXPECT_EQ(IntegerTextFromUInt32(1), "0x00000001");
  // the bytes as they stand, big-endian and unsigned; at most four of them
  struct Number {
    const char* text;
    HRESULT code;
    DWORD value;
  } numbers[] = {
      {"0x01", S_OK, 1},
      {"0x0100", S_OK, 256},
      {"0x00000001", S_OK, 1},
      {"0xff", S_OK, 255},
      {"0xffff", S_OK, 65535},
      {"0xff80", S_OK, 65408},
      {"0xffffffff", S_OK, 4294967295u},
      {"0x080", S_OK, 128},
      {"0x0", S_OK, 0},
      {"0x0000000001", E_INVALIDARG, 0},
      {"0x0001020304", E_INVALIDARG, 0},
      {"0x0100000000", E_INVALIDARG, 0},
      {"0x080000000", E_INVALIDARG, 0},   // 2^31 as the decoder writes it: 00 80 00 00 00
      {"0x", CRYPT_E_ASN1_INTERNAL, 0},
  };
  for (const Number& n : numbers) {
    DWORD value = 0;
    EXPECT_EQ(Code([&] { value = IntegerTextToUInt32(n.text); }), n.code) << n.text;
    EXPECT_EQ(value, n.value) << n.text;
  }
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {{"0080", "80", false}, {"007F", "7F", true}, {"FF80", "80", true}, {"", "", true}, {"0001", "01", true},
               {"", "00", false}};
  for (const auto& c : cases) EXPECT_EQ(IntegerBlobsEqual(Hex(c.a), Hex(c.b)), c.equal) << c.a << " " << c.b;
}

TEST(TspValues, NamesAsText) {
  // C=RU, O=Org, CN=Name+SN=AB (in encoded order, not DER's), serialNumber 1234 (not registered)
  CName name;
  CBlob der = Hex("3044310b3009060355040613025255310c300a060355040a0c034f72673118300b06035504030c044e616d6530"
                  "09060355040413024142310d300b0603550405130431323334");
  name.Decode(der.pbData(), der.cbData());
  EXPECT_EQ(Narrow(name.ToString()), "C=RU,O=Org,CN=Name+SN=AB,2.5.4.5=#130431323334");
  // an RDN with no attribute is not a Name
  EXPECT_EQ(Code([&] { name.Decode(Hex("30043100").pbData(), 4); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(Narrow(name.ToString()), "C=RU,O=Org,CN=Name+SN=AB,2.5.4.5=#130431323334");

  // the same letters as UTF8String, BMPString and UniversalString; "," and "+" kept as they are
  for (const char* value : {"0c04d0af2c2b", "1e06042f002c002b", "1c0c0000042f0000002c0000002b"}) {
    CAttributeTypeAndValue a{"2.5.4.3", Hex(value)};
    EXPECT_EQ(Narrow(AttributeToText(a)), "CN=\xD0\xAF,+") << value;
  }
  EXPECT_EQ(Narrow(AttributeToText({"1.2.840.113549.1.9.1", Hex("1603612e62")})), "E=a.b");
  EXPECT_EQ(Code([&] { AttributeToText({"2.5.4.3", Hex("0403616263")}); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(Code([&] { AttributeToText({"2.5.4.3", Hex("1a03616263")}); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(RdnAttributeRegistry::Entries().size(), 13u);
}

TEST(TspValues, StatusTextsNeverFailTheAnswer) {
  EXPECT_EQ(FreeTextLanguage(u"plain"), "*");
  EXPECT_EQ(FreeTextLanguage(std::u16string(u"\u0E01\u0E45\u0E4E\u0E7Etext")), "en");
  // Thai text that happens to begin with KO KAI is text, not a broken tag
  EXPECT_EQ(FreeTextLanguage(std::u16string(u"\u0E01\u0E32\u0E23 ok")), "*");
  EXPECT_EQ(FreeTextLanguage(std::u16string(u"\u0E01")), "*");
  CPKIFailureInfo f;
  f.SetBit(0);
  f.SetBit(25);
  EXPECT_EQ(f.Bits(), 0x02000001u);
  EXPECT_EQ(Code([&] { f.SetBit(40); }), E_INVALIDARG);
  EXPECT_EQ(DecodeOctetString(Hex("0403616263")), Hex("616263"));
  EXPECT_EQ(Code([] { DecodeOctetString(Hex("0500")); }), CRYPT_E_ASN1_INTERNAL);
}
