// CHOICE values: the certificate hash of an identifier and general names, their record
// converters through the DER of one general name, equality and the one-line text; and the
// algorithm identifiers they carry.
#include <gtest/gtest.h>

#include <string>

#include "pki/AlgorithmIdentifier.h"
#include "pki/Asn1Wrap.h"
#include "pki/GeneralNames.h"
#include "platform/base/codepage.h"
#include "tests/pki/tsp_fixture.h"

using namespace Tessaviro;
using namespace Tessaviro::ASN1;
using asn1data::ASN1T_GeneralName;
using tsptest::Code;
using tsptest::Hex;

namespace {

// Checks that general names, certificate hashes and algorithm identifiers keep their content
// through DER and compare by kind as well as by bytes. Round trips start as hex text, which Hex
// turns into bytes and Decode into a value; the value is then queried, printed and encoded again,
// and must give back the starting bytes. Refused input runs inside Code, which hands the failure
// back as an HRESULT to compare. Setters here accept malformed content, so those failures are
// expected later, from encoding, printing or filling a record.
std::string Narrow(const std::u16string& s) { return platform::Utf16ToUtf8(s); }

CGeneralName Decode(const CBlob& der) {
  CGeneralName n;
  DecodeValue<ASN1T_GeneralName>(der, n);
  return n;
}

}  // namespace

// The tag byte of each sample picks the kind. For 88032a0304, 88 is context tag 8, 03 the length,
// and 2a is 42 = 1*40 + 2, so the bytes 2a 03 04 read as 1.2.3.4.
TEST(TspGeneralNames, EveryKindRoundTripsAndPrints) {
  struct Case {
    const char* der;
    CGeneralName::Type type;
    const char* text;
  } cases[] = {
      {"8103612e62", CGeneralName::kRfc822Name, "rfc822Name: a.b"},
      {"820e7473612e6578616d706c652e7275", CGeneralName::kDnsName, "dNSName: tsa.example.ru"},
      {"a40f300d310b3009060355040613025255", CGeneralName::kDirectoryName, "directoryName: C=RU"},
      {"8605687474703a", CGeneralName::kUri, "uniformResourceIdentifier: http:"},
      {"87047f000001", CGeneralName::kIpAddress, "iPAddress: (to string is not implemented)"},
      {"88032a0304", CGeneralName::kRegisteredId, "registeredID: 1.2.3.4"},
  };
  for (const auto& c : cases) {
    CBlob der = Hex(c.der);
    CGeneralName n = Decode(der);
    EXPECT_EQ(n.GetType(), c.type) << c.der;
    EXPECT_EQ(Narrow(GeneralNameToString(n)), c.text);
    EXPECT_EQ(EncodeValue<ASN1T_GeneralName>(n), der) << c.der;
    // exactly one getter answers, the one of the name's kind
    int answered = (n.GetRfc822Name() != nullptr) + (n.GetDnsName() != nullptr) + (n.GetUri() != nullptr) +
                   (n.GetRegisteredId() != nullptr) + (n.GetDirectoryName() != nullptr) +
                   (n.GetIpAddress() != nullptr);
    EXPECT_EQ(answered, 1) << c.der;
    CGeneralName copy = n;
    EXPECT_EQ(copy, n);
  }
  // The samples are picked by position in the table, so reordering the rows breaks these three
  // checks.
  CGeneralName dns = Decode(Hex(cases[1].der));
  EXPECT_EQ(std::u16string(dns.GetDnsName()), u"tsa.example.ru");
  EXPECT_EQ(*Decode(Hex(cases[4].der)).GetIpAddress(), Hex("7f000001"));
  // The getter returns the inner Name element alone: the a40f header is gone and the 15 bytes from
  // 300d on remain.
  EXPECT_EQ(*Decode(Hex(cases[2].der)).GetDirectoryName(), Hex("300d310b3009060355040613025255"));
}

TEST(TspGeneralNames, KindsNotConvertedAndBadValues) {
  CGeneralName empty;
  EXPECT_EQ(empty.GetType(), CGeneralName::kNone);
  EXPECT_EQ(empty.GetRfc822Name(), nullptr);
  EXPECT_EQ(empty.GetDirectoryName(), nullptr);
  // A name of no kind has no encoding, while printing it succeeds with empty text.
  EXPECT_EQ(Code([&] { EncodeValue<ASN1T_GeneralName>(empty); }), E_INVALIDARG);
  EXPECT_EQ(GeneralNameToString(empty), u"");

  // otherName, x400Address (empty ORAddress) and ediPartyName are not read
  for (const char* der : {"a00a06032a0304a003020101", "a3083006300461020600", "a5058103612e62"}) {
    CGeneralName n;
    // The value set beforehand makes a partial write by the failed read visible.
    n.SetDnsName(u"kept");
    HRESULT hr = Code([&] { DecodeValue<ASN1T_GeneralName>(Hex(der), n); });
    EXPECT_TRUE(hr == E_INVALIDARG || hr == CRYPT_E_ASN1_INTERNAL) << der;
    EXPECT_EQ(std::u16string(n.GetDnsName()), u"kept") << der;  // a failed read changes nothing
  }
  // otherName is well formed here, so the refusal is the converter's E_INVALIDARG and not a
  // decoding error.
  EXPECT_EQ(Code([] { Decode(Hex("a00a06032a0304a003020101")); }), E_INVALIDARG);
  EXPECT_EQ(Code([] { Decode(Hex("8103612e62" "00")); }), CRYPT_E_ASN1_INTERNAL);  // trailing byte
  EXPECT_EQ(Code([] { Decode(Hex("0403612e62")); }), CRYPT_E_ASN1_INTERNAL);       // not a name

  CGeneralName id;
  // The setter takes the text unchecked; the empty arc between the two dots is noticed when the
  // OID is encoded.
  id.SetRegisteredId(u"1..2");
  EXPECT_EQ(Code([&] { EncodeValue<ASN1T_GeneralName>(id); }), E_INVALIDARG);
  CGeneralName dir;
  // These bytes are a valid element, an OCTET STRING holding abc, but not a Name. Both encoding
  // and printing have to parse them, so both fail.
  dir.SetDirectoryName(Hex("0403616263"));
  EXPECT_EQ(Code([&] { EncodeValue<ASN1T_GeneralName>(dir); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(Code([&] { GeneralNameToString(dir); }), CRYPT_E_ASN1_INTERNAL);
}

TEST(TspGeneralNames, Equality) {
  CGeneralName a, b, c, d;
  a.SetRfc822Name(u"ab@x");
  b.SetRfc822Name(u"ax@x");  // differs after the first character
  c.SetDnsName(u"ab@x");     // the same text, another kind
  d.SetRfc822Name(u"ab@x");
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a, d);
  CGeneralName ip1, ip2;
  ip1.SetIpAddress(Hex("7f000001"));
  // Differs from ip1 in the last byte only, so the whole address has to be compared.
  ip2.SetIpAddress(Hex("7f000002"));
  EXPECT_NE(ip1, ip2);
  EXPECT_EQ(CGeneralName(), CGeneralName());

  CGeneralNames list1{a, ip1}, list2{a, ip1}, list3{ip1, a};
  EXPECT_EQ(list1, list2);
  EXPECT_NE(list1, list3);  // order counts
}

// Both members are 13 bytes long and agree up to 300b06035504; the next byte is 06 for C and 03
// for CN, so CN sorts first. Only the order changes, and the outer lengths 1c and 1a stay.
TEST(TspGeneralNames, NameDerAsWrittenSortsASetOfTwo) {
  // C=RURU + CN=bbbb in one RDN, listed out of DER order; our writer sorts the SET OF
  CBlob unsorted = Hex("301c311a300b0603550406130452555255300b06035504030c0462626262");
  CBlob written = NameDerAsWritten(unsorted);
  EXPECT_EQ(written, Hex("301c311a300b06035504030c0462626262300b0603550406130452555255"));
  // Writing an already sorted name changes nothing, so the result can serve as a form to compare
  // by.
  EXPECT_EQ(NameDerAsWritten(written), written);
  EXPECT_EQ(Code([] { NameDerAsWritten(Hex("0500")); }), CRYPT_E_ASN1_INTERNAL);
}

TEST(TspOtherHash, CopiesAreIndependentAndCompareByKind) {
  COtherHashAlgAndValue pair(Hex("0102"), CAlgorithmIdentifier("2.16.840.1.101.3.4.2.1"));
  COtherHash h(pair);
  EXPECT_EQ(h.Index(), COtherHash::kOtherHash);
  EXPECT_EQ(h.Sha1Hash(), nullptr);
  ASSERT_NE(h.OtherHash(), nullptr);

  COtherHash copy = h;
  // The same two bytes as in the pair, now in the other form: the inequality below rests on the
  // kind, not on the content.
  copy.SetSha1Hash(Hex("0102"));
  EXPECT_EQ(h.Index(), COtherHash::kOtherHash);  // the source kept its value
  EXPECT_EQ(*h.OtherHash(), pair);
  EXPECT_NE(copy, h);

  // The reference makes the next line a self-assignment; an operator that dropped the old value
  // before copying would lose the pair.
  COtherHash& self = h;
  h = self;
  EXPECT_EQ(*h.OtherHash(), pair);

  COtherHash sha1a, sha1b;
  sha1a.SetSha1Hash(Hex("01"));
  sha1b.SetSha1Hash(Hex("02"));
  EXPECT_NE(sha1a, sha1b);
  sha1b.SetSha1Hash(Hex("01"));
  EXPECT_EQ(sha1a, sha1b);
  EXPECT_EQ(COtherHash(), COtherHash());
  EXPECT_NE(COtherHash(), sha1a);
}

TEST(TspAlgorithmIdentifier, EqualityCacheAndRecords) {
  EXPECT_EQ(CAlgorithmIdentifier(), CAlgorithmIdentifier());
  // Absent parameters and an explicit NULL (0500) are different values.
  EXPECT_NE(CAlgorithmIdentifier("1.3.14.3.2.26"), CAlgorithmIdentifier("1.3.14.3.2.26", Hex("0500")));

  CAlgorithmIdentifierEx ex;
  ex.SetAlgorithm("1.3.14.3.2.26");
  ex.SetCache(0x8004);
  // Setting the OID it already has keeps the cached number; only a changed OID resets it to 0.
  ex.SetAlgorithm("1.3.14.3.2.26");
  EXPECT_EQ(ex.GetCache(), 0x8004u);
  CAlgorithmIdentifier& base = ex;
  base.SetAlgorithm("2.16.840.1.101.3.4.2.1");  // through the base: still the override
  EXPECT_EQ(ex.GetCache(), 0u);

  // filled on an arena and read back: the same text and parameter bytes
  for (const CAlgorithmIdentifier& alg :
       {CAlgorithmIdentifier("1.2.643.2.2.9", Hex("0500")), CAlgorithmIdentifier("1.2.840.113549.1.1.10",
                                                                                  Hex("3000")),
        CAlgorithmIdentifier("2.16.840.1.101.3.4.2.1")}) {
    // The arena owns the filled record, so it has to live until the record has been read back.
    Arena arena;
    asn1data::ASN1T_AlgorithmIdentifier* record = FillAlgorithmIdentifier(arena.get(), alg);
    CAlgorithmIdentifierEx back;
    // A nonzero start value shows that ReadRecord itself clears the cache.
    back.SetCache(7);
    ReadRecord(*record, back);
    // The cast selects the comparison of the base class, which leaves the cache out.
    EXPECT_EQ(static_cast<const CAlgorithmIdentifier&>(back), alg) << alg.GetAlgorithm();
    EXPECT_EQ(back.GetCache(), 0u);
  }

  // a text the OID reader refuses, and parameters that are not one element
  Arena arena;
  asn1data::ASN1T_AlgorithmIdentifier record;
  EXPECT_EQ(Code([&] { CAlgorithmIdentifier("1..2").FillRecord(arena.get(), record); }), CRYPT_E_ASN1_INTERNAL);
  // Two NULL elements in a row: the first parses, but the bytes after it make the parameters
  // invalid.
  EXPECT_EQ(Code([&] { CAlgorithmIdentifier("1.2.3", Hex("05000500")).FillRecord(arena.get(), record); }),
            CRYPT_E_ASN1_INTERNAL);
  // The header announces two content bytes and none follow.
  EXPECT_EQ(Code([&] { CAlgorithmIdentifier("1.2.3", Hex("0502")).FillRecord(arena.get(), record); }),
            CRYPT_E_ASN1_INTERNAL);
}
