// What a record's open types hold after the record was encoded: a value decoded through an object
// set is written afresh, and its fresh bytes become the record's own when the record names the
// context that owns it (never bytes of the encode buffer, which may be gone before the record);
// and what a present open type with neither a value nor bytes writes.
#include <gtest/gtest.h>

#include <cstring>

#include "asn1data/CertificateExtensions.h"
#include "asn1data/CryptographicMessageSyntax.h"
#include "asn1data/PKIXCMP.h"
#include "asn1data/PKIXTSP.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

const Bytes kDsa = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x01};
const Bytes kDsaSha1 = {0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x38, 0x04, 0x03};
const Bytes kGostSign01 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x03};
const Bytes kBasicConstraints = {0x06, 0x03, 0x55, 0x1D, 0x13};
const Bytes kSignedData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
const Bytes kData = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
const Bytes kCountryName = {0x06, 0x03, 0x55, 0x04, 0x06};

Bytes bytesOf(const uint8_t* data, uint32_t n) { return data ? Bytes(data, data + n) : Bytes{}; }

// A record decoded through its control; with owned, the decoding context becomes the record's
// owner (its destructor frees through it and drops the reference).
template <class T, class C>
struct OwnedRecord {
  OwnedRecord(const Bytes& der, bool owned) : bytes(der), in(bytes.data(), static_cast<uint32_t>(bytes.size())) {
    C control(in, value);
    status = control.Decode();
    if (owned) value.pContext = in.getContextHolder().release();
  }
  // BER of the record in an encode buffer that is gone when this returns; its memory is then
  // taken and overwritten by another context, so bytes left pointing into it read 'a'.
  Bytes encodeInPassingBuffer(int (*encode)(ASN1RunContext*, T*, ASN1Tagging)) {
    Bytes written;
    {
      ASN1BEREncodeBuffer out;
      int len = encode(out.getContext(), &value, ASN1EXPL);
      if (len > 0) written.assign(out.getMsgPtr(), out.getMsgPtr() + len);
    }
    ASN1BEREncodeBuffer other;
    for (int i = 0; i < 512; ++i) {
      if (void* p = rtxMemAlloc(other.getContext(), 64)) std::memset(p, 'a', 64);
    }
    return written;
  }
  Bytes bytes;
  ASN1BERDecodeBuffer in;
  T value;
  int status = -1;
};

Bytes signedDataOf(uint8_t version) { return seq({tlv(0x02, {version}), set({}), seq({kData}), set({})}); }

}  // namespace

TEST(OpenTypeRecords, RefreshedBytesLiveAsLongAsTheirRecord) {
  // a MessageImprint whose DSA parameters were changed: the AlgorithmIdentifier inside has no
  // context of its own, so the imprint's owner (when it names one) owns its fresh bytes
  const Bytes params = seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {0x02})});
  const Bytes fresh = seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {0x04})});
  const Bytes hashed = tlv(0x04, {0x01, 0x02});
  const struct {
    const char* what;
    bool owned;
    Bytes stored;   // the record's parameter bytes after the encoding
  } cases[] = {
      {"owner named: the fresh encoding in the owner's heap", true, fresh},
      {"no owner: the bytes it had", false, params},
  };
  for (const auto& c : cases) {
    OwnedRecord<ASN1T_MessageImprint, ASN1C_MessageImprint> imprint(seq({seq({kDsa, params}), hashed}), c.owned);
    ASSERT_EQ(imprint.status, 0) << c.what;
    auto* dss = static_cast<ASN1T_Dss_Parms*>(imprint.value.hashAlgorithm.parameters.decoded);
    ASSERT_NE(dss, nullptr) << c.what;
    dss->g = "0x04";
    EXPECT_EQ(imprint.encodeInPassingBuffer(BerEncode_MessageImprint), seq({seq({kDsa, fresh}), hashed})) << c.what;
    const ASN1OpenTypeField& stored = imprint.value.hashAlgorithm.parameters;
    EXPECT_EQ(bytesOf(stored.data, stored.numocts), c.stored) << c.what;
  }
}

TEST(OpenTypeRecords, ReencodedOpenTypesHoldWhatWasWritten) {
  // an extension: basicConstraints cA TRUE set to FALSE; extnValue and its view hold 30 00
  OwnedRecord<ASN1T_Extension, ASN1C_Extension> ext(seq({kBasicConstraints, tlv(0x04, seq({Bytes{0x01, 0x01, 0xFF}}))}),
                                                true);
  ASSERT_EQ(ext.status, 0);
  auto* bc = static_cast<ASN1T_BasicConstraintsSyntax*>(ext.value.openType.decoded);
  ASSERT_NE(bc, nullptr);
  bc->cA = 0;
  const Bytes empty = {0x30, 0x00};
  EXPECT_EQ(ext.encodeInPassingBuffer(BerEncode_Extension), seq({kBasicConstraints, tlv(0x04, empty)}));
  EXPECT_EQ(bytesOf(ext.value.extnValue.data, ext.value.extnValue.numocts), empty);
  EXPECT_EQ(bytesOf(ext.value.openType.data, ext.value.openType.numocts), empty);

  // a content info: SignedData version 1 set to 3; the content holds the new SignedData
  OwnedRecord<ASN1T_ContentInfo, ASN1C_ContentInfo> info(seq({kSignedData, tlv(0xA0, signedDataOf(1))}), true);
  ASSERT_EQ(info.status, 0);
  auto* sd = static_cast<ASN1T_SignedData*>(info.value.content.decoded);
  ASSERT_NE(sd, nullptr);
  sd->version = 3;
  EXPECT_EQ(info.encodeInPassingBuffer(BerEncode_ContentInfo), seq({kSignedData, tlv(0xA0, signedDataOf(3))}));
  EXPECT_EQ(bytesOf(info.value.content.data, info.value.content.numocts), signedDataOf(3));

  // an attribute: each value of its SET OF holds its own fresh encoding
  OwnedRecord<ASN1T_Attribute, ASN1C_Attribute> attr(seq({kCountryName, set({text(0x13, "RU")})}), true);
  ASSERT_EQ(attr.status, 0);
  auto* value = static_cast<ASN1OpenTypeField*>(attr.value.values.head->data);
  ASSERT_NE(value->decoded, nullptr);
  *static_cast<ASN1T__countryName_Type*>(value->decoded) = "US";
  EXPECT_EQ(attr.encodeInPassingBuffer(BerEncode_Attribute), seq({kCountryName, set({text(0x13, "US")})}));
  EXPECT_EQ(bytesOf(value->data, value->numocts), text(0x13, "US"));
}

TEST(OpenTypeRecords, PresentWithNeitherValueNorBytesWritesTheIdentifierAlone) {
  ASN1BEREncodeBuffer out;
  auto written = [&](auto& record, auto encode) {
    out.init();
    int len = encode(out.getContext(), &record, ASN1EXPL);
    EXPECT_GT(len, 0) << out.getErrorInfo().firstStatus;
    return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes{};
  };
  const struct {
    const char* what;
    ASN1ObjIdValue id;
    Bytes oid;
  } algorithms[] = {
      {"an object without a parameter type (dsaSHA-1)", {6, {1, 2, 840, 10040, 4, 3}}, kDsaSha1},
      {"an object with a parameter type but no value", {6, {1, 2, 643, 2, 2, 3}}, kGostSign01},
      {"an identifier no object carries", {3, {1, 2, 3}}, {0x06, 0x02, 0x2A, 0x03}},
  };
  for (const auto& c : algorithms) {
    ASN1T_AlgorithmIdentifier a;
    a.algorithm = c.id;
    a.m = ASN1T_AlgorithmIdentifier::parametersPresent;
    EXPECT_EQ(written(a, BerEncode_AlgorithmIdentifier), seq({c.oid})) << c.what;
  }
  ASN1T_PolicyQualifierInfo qualifier;
  qualifier.policyQualifierId = ASN1ObjIdValue{9, {1, 3, 6, 1, 5, 5, 7, 2, 1}};
  qualifier.m = ASN1T_PolicyQualifierInfo::qualifierPresent;
  EXPECT_EQ(written(qualifier, BerEncode_PolicyQualifierInfo),
            seq({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x02, 0x01}}));
  ASN1T_InfoTypeAndValue info;
  info.infoType = ASN1ObjIdValue{9, {1, 3, 6, 1, 5, 5, 7, 4, 4}};
  info.m = ASN1T_InfoTypeAndValue::infoValuePresent;
  EXPECT_EQ(written(info, BerEncode_InfoTypeAndValue),
            seq({Bytes{0x06, 0x08, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x04, 0x04}}));
}
