// The value classes against the generated records: extensions filled and read back, the status of
// an answer with its failure bits and texts, the signer information, serial numbers, certificates
// and directory strings read with the run-time's readers.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "asn1data/PKIX1Explicit88.h"
#include "asn1data/PKIXCMP.h"
#include "pki/Asn1Wrap.h"
#include "pki/Attributes.h"
#include "pki/Names.h"
#include "pki/TimeStampToken.h"
#include "platform/base/codepage.h"
#include "tests/pki/tsp_fixture.h"
#include "tests/support/tsa_test_server.h"

using namespace Tessaviro;
using namespace Tessaviro::ASN1;
using tsptest::Code;
using tsptest::Hex;

namespace {

CBlob EncodeExtensions(const CExtensions& list) {
  return EncodeRecord<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>(
      [&](ASN1RunContext* arena, asn1data::ASN1T_Extensions& record) { list.FillRecord(arena, record); });
}

CPKIStatusInfo ReadStatus(const CBlob& der, CPKIStatusInfo status = CPKIStatusInfo()) {
  DecodeRecord<asn1data::ASN1T_PKIStatusInfo, asn1data::ASN1C_PKIStatusInfo>(
      der.pbData(), der.cbData(), [&](const asn1data::ASN1T_PKIStatusInfo& record) { status.ReadRecord(record); });
  return status;
}

}  // namespace

TEST(TspRecords, ExtensionsSetByTypeAndWrittenInOrder) {
  CExtensions list;
  list.Set(CExtension({"1.2.3.4", Hex("0500")}, false));
  list.Set(CExtension({"2.5.29.15", Hex("03020780")}, true));
  list.Set(CExtension({"1.2.3.4", Hex("020101")}, false));  // replaces the first in its place
  ASSERT_EQ(std::distance(list.begin(), list.end()), 2);
  EXPECT_EQ(list.begin()->GetValue(), Hex("020101"));
  EXPECT_EQ(list.FindByOid("1.2.3.5"), list.end());
  EXPECT_TRUE(list.HasCritical());

  // critical FALSE is the default and is left out; the known type's value is checked against it
  CBlob der = EncodeExtensions(list);
  EXPECT_EQ(der.toHex(), "301C300A06032A0304040302010130" "0E0603551D0F0101FF040403020780");
  CExtensions back;
  back.Set(CExtension({"9.9", Hex("0500")}, true));
  DecodeRecord<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>(
      der.pbData(), der.cbData(), [&](const asn1data::ASN1T_Extensions& record) { back.ReadRecord(record); });
  ASSERT_EQ(std::distance(back.begin(), back.end()), 2);
  EXPECT_EQ(back.begin()->GetType(), "1.2.3.4");
  EXPECT_FALSE(back.begin()->GetCritical());
  EXPECT_TRUE(back.FindByOid("2.5.29.15")->GetCritical());

  CExtensions badOid;
  badOid.Set(CExtension({"1..2", Hex("0500")}, false));
  EXPECT_EQ(Code([&] { EncodeExtensions(badOid); }), E_INVALIDARG);
  CExtensions badValue;  // a keyUsage that is not a BIT STRING
  badValue.Set(CExtension({"2.5.29.15", Hex("0500")}, false));
  EXPECT_EQ(Code([&] { EncodeExtensions(badValue); }), CRYPT_E_ASN1_INTERNAL);
}

// A received list with one type twice is read as it came: both entries, in order, each with its
// own value and criticality.
TEST(TspRecords, ExtensionsReadKeepEveryEntry) {
  CBlob der = Hex("301a300a06032a03040403020101300c06032a03040101ff04020500");
  CExtensions back;
  DecodeRecord<asn1data::ASN1T_Extensions, asn1data::ASN1C_Extensions>(
      der.pbData(), der.cbData(), [&](const asn1data::ASN1T_Extensions& record) { back.ReadRecord(record); });
  ASSERT_EQ(std::distance(back.begin(), back.end()), 2);
  auto second = std::next(back.begin());
  EXPECT_EQ(back.begin()->GetType(), "1.2.3.4");
  EXPECT_EQ(back.begin()->GetValue(), Hex("020101"));
  EXPECT_FALSE(back.begin()->GetCritical());
  EXPECT_EQ(second->GetType(), "1.2.3.4");
  EXPECT_EQ(second->GetValue(), Hex("0500"));
  EXPECT_TRUE(second->GetCritical());
  EXPECT_EQ(back.FindByOid("1.2.3.4"), back.begin());
  EXPECT_EQ(EncodeExtensions(back).toHex(), der.toHex());   // written back unchanged
}

TEST(TspRecords, StatusBitsAndTexts) {
  // status 2, failInfo bits 0 and 25, a text with a language tag and one that is not UTF-8
  CPKIStatusInfo s = ReadStatus(Hex("302302010230170c10e0b881e0b985e0b98ee0b9be746578740c036162ff03050680000040"));
  EXPECT_EQ(s.GetStatus(), 2u);
  EXPECT_EQ(s.GetFailInfo().Bits(), 0x02000001u);
  ASSERT_EQ(s.GetStatusString().size(), 2u);
  EXPECT_EQ(s.GetStatusString().front().GetLanguage(), "en");
  EXPECT_EQ(s.GetStatusString().front().GetText(), std::u16string(u"\u0E01\u0E45\u0E4E\u0E7Etext"));
  EXPECT_EQ(s.GetStatusString().back().GetText(), std::u16string(u"ab\uFFFD"));
  EXPECT_EQ(s.GetStatusString().back().GetLanguage(), "*");

  // a bit count of 41 (the decoder refuses more than 32 bits; a record filled here has them): the
  // status is taken, the bits and texts read before stay
  asn1data::ASN1T_PKIStatusInfo record;
  record.status = 3;
  record.m = asn1data::ASN1T_PKIStatusInfo::failInfoPresent;
  record.failInfo = {};
  record.failInfo.numbits = 41;
  CPKIStatusInfo kept = s;
  EXPECT_EQ(Code([&] { kept.ReadRecord(record); }), E_INVALIDARG);
  EXPECT_EQ(kept.GetStatus(), 3u);
  EXPECT_EQ(kept.GetFailInfo().Bits(), 0x02000001u);
  EXPECT_EQ(kept.GetStatusString().size(), 2u);
  EXPECT_EQ(Code([] { ReadStatus(Hex("300b020103030607000000000080")); }), CRYPT_E_ASN1_INTERNAL);
}

TEST(TspRecords, SignerInformation) {
  CSignerInfo s = PKI::DecodeSignerInfo(
      Hex("30390201013014300e310c300a06035504030c0354534102020080300b0609608648016503040201300d06092a864886f70d0101"
          "01050004020102"));
  EXPECT_EQ(s.version, 1u);
  EXPECT_EQ(s.issuer.toHex(), "300E310C300A06035504030C03545341");
  EXPECT_EQ(s.serialNumber.toHex(), "0080");
  EXPECT_EQ(s.digestAlgorithm.GetAlgorithm(), "2.16.840.1.101.3.4.2.1");
  EXPECT_TRUE(s.digestAlgorithm.GetParameters().cbData() == 0);
  EXPECT_EQ(s.signatureAlgorithm.GetParameters().toHex(), "0500");
  EXPECT_EQ(s.signature.toHex(), "0102");
  // identified by subject key identifier
  EXPECT_EQ(Code([] {
              PKI::DecodeSignerInfo(
                  Hex("302702010380020a0b300b0609608648016503040201300d06092a864886f70d010101050004020102"));
            }),
            CRYPT_E_ASN1_INTERNAL);
}

TEST(TspRecords, SerialNumbersCertificatesAndStrings) {
  CBlob serial;
  DecodeValue<asn1data::ASN1T_CertificateSerialNumber>(Hex("02020080"), serial);
  EXPECT_EQ(serial, Hex("0080"));
  EXPECT_EQ(Code([&] { DecodeValue<asn1data::ASN1T_CertificateSerialNumber>(Hex("0400"), serial); }),
            CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(DecodeOctetString(Hex("0403616263")), Hex("616263"));
  for (const char* bad : {"0500", "04036162", "040361626300", ""})
    EXPECT_EQ(Code([&] { DecodeOctetString(Hex(bad)); }), CRYPT_E_ASN1_INTERNAL) << bad;

  // a NUL inside a value does not hide what follows it
  EXPECT_EQ(DirectoryStringToText(Hex("0c03610062")), std::u16string(u"a\0b", 3));
  EXPECT_EQ(DirectoryStringToText(Hex("1c080001f60000000041")), u"A");  // beyond 16 bits: dropped
  EXPECT_EQ(Code([] { DirectoryStringToText(Hex("0c02c328")); }), CRYPT_E_ASN1_INTERNAL);
  EXPECT_EQ(Code([] { DirectoryStringToText(Hex("1e03004100")); }), CRYPT_E_ASN1_INTERNAL);

  // a certificate decoded here and written back: the same bytes
  ASSERT_TRUE(testsupport::TsaAuthorities::Get().ok());
  testsupport::TempDir dir("sigmora-records");
  std::string pem = (testsupport::TsaAuthorities::Get() / "rsa" / "tsa.pem").string();
  ASSERT_EQ(testsupport::RunProgram({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir.str() + "/c.der"}),
            0);
  std::ifstream in(dir.str() + "/c.der", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CBlob cert(reinterpret_cast<const BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()));
  CBlob again;
  DecodeRecord<asn1data::ASN1T_Certificate, asn1data::ASN1C_Certificate>(
      cert.pbData(), cert.cbData(), [&](const asn1data::ASN1T_Certificate& record) { again = EncodeCertificate(record); });
  EXPECT_EQ(again, cert);
}
