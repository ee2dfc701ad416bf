// The value layer of the time-stamp classes: OID and INTEGER texts, names and general names as
// text, status texts, signing-certificate identifiers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "pki/Asn1Wrap.h"
#include "pki/Attributes.h"
#include "pki/GeneralNames.h"
#include "pki/Names.h"
#include "pki/SigningCertificate.h"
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
      {"1..2", false, nullptr},
      {"1.2.", false, nullptr},
      {"", false, nullptr},
      {"1", false, nullptr},
      {"1.-2", false, nullptr},
      {"1.+2", false, nullptr},
      {"1.2.4294967296", false, nullptr},
      {"1.2.99999999999", false, nullptr},
      {"1.2 ", false, nullptr},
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
  EXPECT_EQ(IntegerTextToUInt32("0x0000000001"), 1u);
  EXPECT_EQ(Code([] { IntegerTextToUInt32("0x0100000000"); }), E_INVALIDARG);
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

TEST(TspValues, GeneralNamesRoundTripAndPrint) {
  struct Case {
    const char* der;
    const char* text;
  } cases[] = {
      {"8103612e62", "rfc822Name: a.b"},
      {"820474732e78", "dNSName: ts.x"},
      {"a40f300d310b3009060355040613025255", "directoryName: C=RU"},
      {"8605687474703a", "uniformResourceIdentifier: http:"},
      {"87047f000001", "iPAddress: (to string is not implemented)"},
      {"88032a0304", "registeredID: 1.2.3.4"},
  };
  for (const auto& c : cases) {
    CBlob der = Hex(c.der);
    CGeneralName n;
    n.Decode(der.pbData(), der.cbData());
    EXPECT_EQ(Narrow(GeneralNameToString(n)), c.text);
    EXPECT_EQ(n.Encode(), der) << c.der;
  }
  CBlob other = Hex("a00a06032a0304a003020101");
  CGeneralName n;
  EXPECT_EQ(Code([&] { n.Decode(other.pbData(), other.cbData()); }), E_INVALIDARG);
  EXPECT_EQ(Code([&] { GeneralNameToString(CGeneralName()); }), E_INVALIDARG);
  EXPECT_NE(CGeneralName(CGeneralName::kDnsName, Hex("61")), CGeneralName(CGeneralName::kRfc822Name, Hex("61")));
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

TEST(TspValues, SigningCertificateIdentifiers) {
  // v2 without hashAlgorithm (SHA-256), with an issuerSerial (directoryName C=RU, serial 01)
  CBlob v2 = Hex("303e303c303a04201111111111111111111111111111111111111111111111111111111111111111"
                 "30163011a40f300d310b3009060355040613025255020101");
  auto ids = ReadSigningCertificateV2(v2);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].hash.GetValue().algorithm.GetAlgorithm(), szOID_SHA256);
  ASSERT_TRUE(ids[0].issuerSerial);
  CIssuerSerial other = *ids[0].issuerSerial;
  other.serialNumber = Hex("0001");
  EXPECT_EQ(other, *ids[0].issuerSerial);  // serials compare as integers
  other.serialNumber = Hex("02");
  EXPECT_NE(other, *ids[0].issuerSerial);

  // otherSigningCertificate in the sha1Hash form
  auto sha1 = ReadOtherSigningCertificate(Hex("301a3018301604142222222222222222222222222222222222222222"));
  EXPECT_EQ(sha1[0].hash.GetKind(), COtherHash::kSha1Hash);
  // an empty identifier list is refused, a malformed value too
  EXPECT_EQ(Code([] { ReadSigningCertificate(Hex("30023000")); }), HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  EXPECT_EQ(Code([] { ReadSigningCertificate(Hex("3003020101")); }), CRYPT_E_ASN1_INTERNAL);

  // certValues: each certificate kept as encoded (here not even DER: a long-form length)
  std::vector<CBlob> certs{Hex("01")};
  DecodeCertificateValues(Hex("300a" "3081020500" "3003020101"), certs);
  ASSERT_EQ(certs.size(), 2u);
  EXPECT_EQ(certs[0], Hex("3081020500"));
  std::vector<CBlob> kept{Hex("01")};
  EXPECT_EQ(Code([&] { DecodeCertificateValues(Hex("3003040100"), kept); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(kept.size(), 1u);
}
