// CMS structures from hand-made encodings: statuses of malformed messages, unknown and id-data
// content, the content-type sets, DER ordering of sets, and records filled by hand (a null
// reference, a reused copy destination).
#include <gtest/gtest.h>

#include <string>

#include "asn1data/CryptographicMessageSyntax.h"
#include "asn1data/PKIXTSP.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1test;
using namespace asn1data;
using asn1rt_test::Hex;

namespace {


template <typename T, typename C>
int decodeStatus(const Bytes& der) {
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  T value;
  C c(in, value);
  return c.Decode();
}

ASN1ObjIdValue oid(std::initializer_list<uint32_t> arcs) {
  ASN1ObjIdValue v{};
  for (uint32_t a : arcs) v.subid[v.numids++] = a;
  return v;
}

}  // namespace

TEST(CmsCases, ContentInfoStatusesAndContent) {
  struct Case {
    const char* name;
    const char* der;
    int status;
  };
  const Case cases[] = {
      {"type only", "30 0b 06 09 2a 86 48 86 f7 0d 01 07 01", ASN_E_MISSING_REQ},
      {"third element", "30 11 06 09 2a 86 48 86 f7 0d 01 07 01 a0 02 04 00 05 00", ASN_E_SEQ_OVERFLOW},
      {"content not [0]", "30 0f 06 09 2a 86 48 86 f7 0d 01 07 01 a1 02 04 00", ASN_E_SEQ_OVERFLOW},
      {"id-data not an OCTET STRING", "30 10 06 09 2a 86 48 86 f7 0d 01 07 01 a0 03 02 01 05", ASN_E_UNEXP_TAG},
      {"signed-and-enveloped stays bytes", "30 10 06 09 2a 86 48 86 f7 0d 01 07 04 a0 03 02 01 05", 0},
      {"indefinite without end-of-contents", "30 80 06 09 2a 86 48 86 f7 0d 01 07 01 a0 02 04 00", ASN_E_INV_LEN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ((decodeStatus<ASN1T_ContentInfo, ASN1C_ContentInfo>(Hex(c.der))), c.status) << c.name;
  }

  // id-data: the content decodes to its octets and re-encodes the same; an unknown type keeps
  // its bytes through decode, copy and encode
  for (const char* text : {"30 12 06 09 2a 86 48 86 f7 0d 01 07 01 a0 05 04 03 61 62 63",
                           "30 0c 06 03 2a 03 04 a0 05 30 03 02 01 07"}) {
    Bytes der = Hex(text);
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    ASN1T_ContentInfo v;
    ASN1C_ContentInfo c(in, v);
    ASSERT_EQ(c.Decode(), 0) << text;
    const bool known = v.contentType.numids == 7;
    if (known) {
      ASSERT_NE(v.content.decoded, nullptr);
      const auto* octets = static_cast<ASN1T__simpleData_Type*>(v.content.decoded);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(octets->data), octets->numocts), "abc");
    } else {
      EXPECT_EQ(v.content.decoded, nullptr);
    }
    ASN1BEREncodeBuffer out;
    ASN1T_ContentInfo copy;
    ASSERT_EQ(Copy_ContentInfo(out.getContext(), &v, &copy), 0);
    EXPECT_EQ(copy.content.decoded != nullptr, known);
    ASN1C_ContentInfo e(out, copy);
    int len = e.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der) << text;
  }
}

TEST(CmsCases, ContentTypeSets) {
  const ASN1ObjIdValue data = oid({1, 2, 840, 113549, 1, 7, 1});
  const ASN1ObjIdValue authOid = oid({1, 2, 840, 113549, 1, 9, 16, 1, 2});
  const ASN1ObjIdValue signedAndEnveloped = oid({1, 2, 840, 113549, 1, 7, 4});
  auto* types = ContentTypeObjectSet::instance();
  auto* encapsulated = EncapsulatedContentTypeObjectSet::instance();
  EXPECT_EQ(types, ContentTypeObjectSet::instance());
  EXPECT_EQ(types->count(), 6u);
  EXPECT_NE(dynamic_cast<const simpleData*>(types->lookup(&data)), nullptr);
  EXPECT_EQ(encapsulated->lookup(&data), nullptr);   // encapsulated data stays octets
  EXPECT_NE(dynamic_cast<const authData*>(types->lookup(&authOid)), nullptr);
  EXPECT_NE(dynamic_cast<const e_authData*>(encapsulated->lookup(&authOid)), nullptr);
  EXPECT_EQ(types->lookup(&signedAndEnveloped), nullptr);
  const ASN1ObjIdValue tstInfo = oid({1, 2, 840, 113549, 1, 9, 16, 1, 4});
  EXPECT_NE(dynamic_cast<const e_tstInfo*>(encapsulated->lookup(&tstInfo)), nullptr);
  EXPECT_EQ(types->lookup(&tstInfo), nullptr);   // a ContentInfo of that type keeps its bytes
  EXPECT_EQ(encapsulated->count(), 8u);
  const ASN1ObjIdValue dvcsResponse = oid({1, 2, 840, 113549, 1, 9, 16, 1, 8});
  EXPECT_EQ(encapsulated->lookup(&dvcsResponse), EncapsulatedContentTypeObjectSet::instance()->lookup(&dvcsResponse));
  EXPECT_NE(encapsulated->lookup(&dvcsResponse), nullptr);
  EXPECT_EQ(encapsulated->lookup(&signedAndEnveloped), nullptr);
}

TEST(CmsCases, SetsAreWrittenInDerOrder) {
  // digest algorithms: the identifier without parameters sorts before the one with NULL
  const Bytes withNull = Hex("30 0d 06 09 60 86 48 01 65 03 04 02 01 05 00");
  const Bytes without = Hex("30 0b 06 09 60 86 48 01 65 03 04 02 01");
  Bytes set = Hex("31 1c");
  set.insert(set.end(), withNull.begin(), withNull.end());
  set.insert(set.end(), without.begin(), without.end());
  ASN1BERDecodeBuffer in(set.data(), static_cast<uint32_t>(set.size()));
  ASN1T_DigestAlgorithmIdentifiers algs;
  ASN1C_DigestAlgorithmIdentifiers c(in, algs);
  ASSERT_EQ(c.Decode(), 0);
  ASSERT_EQ(algs.count, 2u);
  EXPECT_EQ(static_cast<ASN1T_AlgorithmIdentifier*>(algs.head->data)->m, 1u);   // message order kept
  ASN1BEREncodeBuffer out;
  ASN1C_DigestAlgorithmIdentifiers e(out, algs);
  int len = e.Encode();
  ASSERT_EQ(len, static_cast<int>(set.size()));
  Bytes sorted = Hex("31 1c");
  sorted.insert(sorted.end(), without.begin(), without.end());
  sorted.insert(sorted.end(), withNull.begin(), withNull.end());
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), sorted);

  // an empty attribute set is refused both ways; an empty SignerInfos is fine
  EXPECT_EQ((decodeStatus<ASN1T_SignedAttributes, ASN1C_SignedAttributes>(Hex("31 00"))), ASN_E_CONSTRAINT);
  ASN1T_UnauthAttributes none;
  ASN1C_UnauthAttributes ne(out, none);
  EXPECT_EQ(ne.Encode(), ASN_E_CONSTRAINT);
  EXPECT_EQ((decodeStatus<ASN1T_SignerInfos, ASN1C_SignerInfos>(Hex("31 00"))), 0);

  // OriginatorInfo: both members optional, each once
  EXPECT_EQ((decodeStatus<ASN1T_OriginatorInfo, ASN1C_OriginatorInfo>(Hex("30 04 a0 00 a1 00"))), 0);
  EXPECT_EQ((decodeStatus<ASN1T_OriginatorInfo, ASN1C_OriginatorInfo>(Hex("30 04 a1 00 a1 00"))),
            ASN_E_SEQ_OVERFLOW);
  // a later certificate alternative ([2]) and a later recipient kind ([3]) are not known
  EXPECT_EQ((decodeStatus<ASN1T_CertificateChoices, ASN1C_CertificateChoices>(Hex("a2 00"))), ASN_E_INV_CHOICE);
  EXPECT_EQ((decodeStatus<ASN1T_RecipientInfo, ASN1C_RecipientInfo>(Hex("a3 00"))), ASN_E_INV_CHOICE);
}

TEST(CmsCases, RecordsFilledByHand) {
  ASN1BEREncodeBuffer out;
  // a DigestedData without its encapsulated content is a status, not a crash
  ASN1T_DigestedData dd;
  dd.digestAlgorithm.algorithm = oid({2, 16, 840, 1, 101, 3, 4, 2, 1});
  ASN1C_DigestedData c(out, dd);
  EXPECT_EQ(c.Encode(), ASN_E_INV_VALUE);
  Free_DigestedData(out.getContext(), &dd);   // a null reference is fine to free

  // copying into a destination that held a decoded eContent leaves no stale view behind
  const Bytes der = Hex("30 12 06 09 2a 86 48 86 f7 0d 01 07 01 a0 05 04 03 61 62 63");
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASN1T_EncapsulatedContentInfo src;
  ASN1C_EncapsulatedContentInfo sc(in, src);
  ASSERT_EQ(sc.Decode(), 0);
  ASN1T_EncapsulatedContentInfo dst;
  int stale = 0;
  dst.eContentView.decoded = &stale;
  ASSERT_EQ(Copy_EncapsulatedContentInfo(out.getContext(), &src, &dst), 0);
  EXPECT_EQ(dst.eContentView.decoded, nullptr);
  EXPECT_EQ(dst.eContentView.data, dst.eContent.data);
  EXPECT_EQ(dst.eContentView.numocts, 3u);
  ASN1C_EncapsulatedContentInfo dc(out, dst);
  int len = dc.Encode();
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), der);

  // an AttributeCertificate without its to-be-signed part is not written
  ASN1T_AttributeCertificate ac;
  ac.algorithmIdentifier.algorithm = oid({1, 2, 3});
  ASN1C_AttributeCertificate ae(out, ac);
  EXPECT_EQ(ae.Encode(), ASN_E_MISSING_REQ);
}
