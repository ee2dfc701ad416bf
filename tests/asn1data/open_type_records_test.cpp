// What a record's open types hold after the record was encoded: a value decoded through an object
// set is written afresh, and its fresh bytes become the record's own when the record names the
// context that owns it (never bytes of the encode buffer, which may be gone before the record);
// and what a present open type with neither a value nor bytes writes.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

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

// The live blocks and reserved bytes of a heap.
std::pair<uint32_t, uint64_t> figures(ASN1Heap** slot) {
  ASN1HeapStats s{};
  EXPECT_TRUE(rtHeapGetStats(slot, &s));
  return {s.liveBlocks, s.bytesReserved};
}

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

TEST(OpenTypeRecords, RepeatedEncodesKeepTheHeapsFlat) {
  // each encode of an owned record replaces the fresh bytes of the one before: the owner's heap
  // (and the encode buffer's) hold as much after 10,000 encodes as after 10
  const Bytes params = seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {0x02})});
  OwnedRecord<ASN1T_MessageImprint, ASN1C_MessageImprint> imprint(seq({seq({kDsa, params}), tlv(0x04, {1})}), true);
  OwnedRecord<ASN1T_AlgorithmIdentifier, ASN1C_AlgorithmIdentifier> dsa(seq({kDsa, params}), true);
  OwnedRecord<ASN1T_Attribute, ASN1C_Attribute> attr(seq({kCountryName, set({text(0x13, "RU"), text(0x13, "DE")})}),
                                                    true);
  OwnedRecord<ASN1T_Extension, ASN1C_Extension> ext(
      seq({kBasicConstraints, tlv(0x04, seq({Bytes{0x01, 0x01, 0xFF}}))}), true);
  ASSERT_EQ(imprint.status | dsa.status | attr.status | ext.status, 0);
  static_cast<ASN1T_Dss_Parms*>(imprint.value.hashAlgorithm.parameters.decoded)->g = "0x04";
  static_cast<ASN1T_Dss_Parms*>(dsa.value.parameters.decoded)->g = "0x05";
  *static_cast<ASN1T__countryName_Type*>(static_cast<ASN1OpenTypeField*>(attr.value.values.head->data)->decoded) = "US";
  static_cast<ASN1T_BasicConstraintsSyntax*>(ext.value.openType.decoded)->cA = 0;
  ASN1BEREncodeBuffer out;
  ASN1RunContext* ctxt = out.getContext();
  const struct {
    const char* what;
    ASN1ContextHolder* owner;
    std::function<int()> encode;
  } cases[] = {
      {"an algorithm inside an imprint", imprint.value.pContext,
       [&] { return BerEncode_MessageImprint(ctxt, &imprint.value, ASN1EXPL); }},
      {"an algorithm's open type alone", dsa.value.pContext,
       [&] { return BerEncodeOpenType_AlgorithmIdentifier(ctxt, &dsa.value); }},
      {"the values of an attribute", attr.value.pContext, [&] { return BerEncode_Attribute(ctxt, &attr.value, ASN1EXPL); }},
      {"an extension's value and its view", ext.value.pContext,
       [&] { return BerEncode_Extension(ctxt, &ext.value, ASN1EXPL); }},
  };
  for (const auto& c : cases) {
    auto run = [&](int times) {
      for (int i = 0; i < times; ++i) {
        out.init();
        ASSERT_GT(c.encode(), 0) << c.what;
      }
    };
    run(10);
    const auto owner10 = figures(&c.owner->ctxt.dataHeap);
    const auto buffer10 = figures(&ctxt->msgHeap);
    run(9990);
    EXPECT_EQ(figures(&c.owner->ctxt.dataHeap), owner10) << c.what;
    EXPECT_EQ(figures(&ctxt->msgHeap), buffer10) << c.what;
  }
  const ASN1OpenTypeField& stored = dsa.value.parameters;
  EXPECT_EQ(bytesOf(stored.data, stored.numocts), seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {0x05})}));
}

TEST(OpenTypeRecords, OpenTypeEntryPointRefreshesIntoTheOwnerOnly) {
  // BerEncodeOpenType_<T> given an encode buffer's context: the fresh bytes go to the record's
  // owner; a record without one keeps the bytes it had, never bytes of that buffer
  const Bytes params = seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {0x02})});
  const Bytes fresh = seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {0x04})});
  const struct {
    const char* what;
    bool owned;
    Bytes stored;
  } cases[] = {
      {"owner named: the fresh encoding", true, fresh},
      {"no owner: the bytes it had", false, params},
  };
  for (const auto& c : cases) {
    OwnedRecord<ASN1T_AlgorithmIdentifier, ASN1C_AlgorithmIdentifier> dsa(seq({kDsa, params}), c.owned);
    ASSERT_EQ(dsa.status, 0) << c.what;
    static_cast<ASN1T_Dss_Parms*>(dsa.value.parameters.decoded)->g = "0x04";
    {
      ASN1BEREncodeBuffer out;
      EXPECT_EQ(BerEncodeOpenType_AlgorithmIdentifier(out.getContext(), &dsa.value), static_cast<int>(fresh.size()))
          << c.what;
    }
    ASN1BEREncodeBuffer other;   // takes and overwrites memory the first buffer let go
    for (int i = 0; i < 512; ++i) {
      if (void* p = rtxMemAlloc(other.getContext(), 64)) std::memset(p, 'a', 64);
    }
    const ASN1OpenTypeField& stored = dsa.value.parameters;
    EXPECT_EQ(bytesOf(stored.data, stored.numocts), c.stored) << c.what;
  }
}

TEST(OpenTypeRecords, ReboundControlKeepsTheHeapOfItsRecord) {
  // a control decodes through other buffers, which are gone before it encodes into yet others:
  // the record's values stay readable as long as the control lives
  auto imprintOf = [](uint8_t g) {
    return seq({seq({kDsa, seq({tlv(0x02, {0x17}), tlv(0x02, {0x0B}), tlv(0x02, {g})})}), tlv(0x04, {g})});
  };
  const Bytes first = imprintOf(1), second = imprintOf(2), third = imprintOf(3);
  ASN1BERDecodeBuffer in(first.data(), static_cast<uint32_t>(first.size()));
  ASN1T_MessageImprint value;
  ASN1C_MessageImprint control(in, value);
  ASN1CType& base = control;
  ASSERT_EQ(base.Decode(), 0);
  auto decodeThrough = [&](const Bytes& message) {
    ASN1BERDecodeBuffer passing(message.data(), static_cast<uint32_t>(message.size()));
    return base.Decode(passing);
  };
  auto encodeInto = [&] {
    ASN1BEREncodeBuffer out;
    int len = base.Encode(out);
    return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes{};
  };
  ASSERT_EQ(decodeThrough(second), 0);
  EXPECT_EQ(encodeInto(), second);
  EXPECT_EQ(encodeInto(), second);   // two rebinds after the decode
  ASSERT_EQ(decodeThrough(third), 0);
  EXPECT_EQ(encodeInto(), third);
  ASSERT_EQ(decodeThrough(second), 0);
  ASSERT_EQ(decodeThrough(third), 0);   // two decodes in a row
  EXPECT_EQ(encodeInto(), third);
}

TEST(OpenTypeRecords, DifferencesKeptOnPurpose) {
  // dsaSHA-1 received with NULL parameters is written back with them (stored signatures cover
  // them); a required untagged open type with neither a value nor bytes is -8, not the
  // identifier alone
  const Bytes kNull = {0x05, 0x00};
  const struct {
    const char* what;
    Bytes der;   // of an AlgorithmIdentifier
  } received[] = {
      {"dsaSHA-1 with NULL", seq({kDsaSha1, kNull})},
      {"dsaSHA-1 without parameters", seq({kDsaSha1})},
  };
  for (const auto& c : received) {
    OwnedRecord<ASN1T_AlgorithmIdentifier, ASN1C_AlgorithmIdentifier> alg(c.der, false);
    ASSERT_EQ(alg.status, 0) << c.what;
    EXPECT_EQ(alg.encodeInPassingBuffer(BerEncode_AlgorithmIdentifier), c.der) << c.what;
  }
  ASN1BEREncodeBuffer out;
  const struct {
    const char* what;
    bool withBytes;
    int status;
  } built[] = {
      {"attribute value with bytes", true, 0},
      {"attribute value with neither value nor bytes", false, ASN_E_MISSING_REQ},
  };
  for (const auto& c : built) {
    const Bytes us = text(0x13, "US");
    ASN1T_AttributeTypeAndValue atv;
    atv.type = ASN1ObjIdValue{4, {2, 5, 4, 6}};
    if (c.withBytes) atv.value = {static_cast<uint32_t>(us.size()), us.data(), nullptr};
    out.init();
    int len = BerEncode_AttributeTypeAndValue(out.getContext(), &atv, ASN1EXPL);
    if (c.status < 0) {
      EXPECT_EQ(len, c.status) << c.what;
      continue;
    }
    ASSERT_GT(len, 0) << c.what;
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), seq({kCountryName, us})) << c.what;
  }
}
