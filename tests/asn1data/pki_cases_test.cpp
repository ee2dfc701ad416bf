// Edge cases of the CMP, CRMF, PKCS #10 and OCSP codecs on small hand-built encodings: the audit
// record's stored BOOLEAN, non-empty text lists, open types known, unknown and absent, the info-type
// and response-type sets, body alternatives outside the module, nesting through `nested` and
// through the certificate-extension objects, optional CHOICE members that start malformed, and
// re-encoding after which the record owns its bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/NXPKIXCMP.h"
#include "asn1data/PKIXCRMF.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

Bytes hex(const char* text) {
  Bytes out;
  for (const char* p = text; p[0] && p[1];) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// A decoded value with the buffer that owns its parts.
template <typename T, typename C>
struct Decode {
  explicit Decode(const Bytes& der) : bytes(der), in(bytes.data(), static_cast<uint32_t>(bytes.size())) {
    C c(in, value);
    status = c.Decode();
  }
  Bytes encode() {
    ASN1BEREncodeBuffer out;
    C c(out, value);
    int len = c.Encode();
    return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes{};
  }
  Bytes bytes;
  ASN1BERDecodeBuffer in;
  T value;
  int status;
};

// a failure whose status the case does not pin
constexpr int kFails = 1;

}  // namespace

TEST(PkiCases, DecodeTable) {
  struct {
    const char* what;
    const char* type;
    const char* der;
    int status;
  } cases[] = {
      {"free text of three", "PKIFreeText", "30 09 0c 01 61 0c 01 62 0c 01 63", 0},
      {"empty free text", "PKIFreeText", "30 00", ASN_E_CONSTRAINT},
      {"audit record of three", "PKIAudit", "30 09 0a 01 1e 02 01 05 02 01 06", 0},
      {"audit record with explicit TRUE", "PKIAudit", "30 0c 0a 01 01 02 01 05 02 01 06 01 01 ff", 0},
      {"audit record with a fifth element", "PKIAudit", "30 0e 0a 01 01 02 01 05 02 01 06 01 01 00 05 00",
       ASN_E_SEQ_OVERFLOW},
      {"audit record whose fourth is no BOOLEAN", "PKIAudit", "30 0b 0a 01 01 02 01 05 02 01 06 05 00",
       ASN_E_SEQ_OVERFLOW},
      {"audit record of two", "PKIAudit", "30 06 0a 01 01 02 01 05", ASN_E_MISSING_REQ},
      {"audit type 31", "PKIAudit", "30 09 0a 01 1f 02 01 05 02 01 06", ASN_E_INV_ENUM},
      {"empty template", "CertTemplate", "30 00", 0},
      {"template subject before issuer", "CertTemplate", "30 08 a5 02 30 00 a3 02 30 00", ASN_E_SEQ_OVERFLOW},
      {"empty controls", "Controls", "30 00", ASN_E_CONSTRAINT},
      {"raVerified", "ProofOfPossession", "80 00", 0},
      {"malformed pop after the request", "CertReqMsg", "30 13 30 05 02 01 00 30 00 a2 0a 30 08 30 06 06 01 2a 04 01 00",
       ASN_E_INV_CHOICE},
      {"indefinite request without its end", "CertReqMsg", "30 80 30 05 02 01 00 30 00", kFails},
      {"indefinite request cut inside the pop", "CertReqMsg", "30 80 30 05 02 01 00 30 00 a1 80 30", kFails},
      {"pop [1] without its signature", "CertReqMsg", "30 0f 30 05 02 01 00 30 00 a1 06 30 04 06 02 2a 03",
       ASN_E_MISSING_REQ},
      {"encrypted value without encValue", "EncryptedValue", "30 02 84 00", ASN_E_MISSING_REQ},
      {"empty request list", "CertReqMessages", "30 00", ASN_E_CONSTRAINT},
  };
  for (const auto& c : cases) {
    const eng::ControlEntry* e = findControl(c.type);
    ASSERT_NE(e, nullptr) << c.type;
    Bytes der = hex(c.der);
    ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
    std::vector<uint64_t> record((e->desc->recordSize + 7) / 8 + 1, 0);
    std::vector<uint64_t> memory((e->controlSize + 7) / 8 + 1, 0);
    ASN1CType* control = e->make(memory.data(), in, record.data());
    int status = control->Decode();
    if (c.status == kFails) {
      EXPECT_LT(status, 0) << c.what;
    } else {
      EXPECT_EQ(status, c.status) << c.what;
    }
    control->~ASN1CType();
    // the record's parts belong to the buffer's heap, which goes with it
  }
}

TEST(PkiCases, StoredBooleanAndTextLists) {
  Decode<ASN1T_PKIAudit, ASN1C_PKIAudit> plain(hex("30 09 0a 01 1e 02 01 05 02 01 06"));
  ASSERT_EQ(plain.status, 0);
  EXPECT_EQ(plain.value.type, 30u);
  EXPECT_EQ(plain.value.success, 1);
  EXPECT_EQ(plain.encode(), plain.bytes);
  Decode<ASN1T_PKIAudit, ASN1C_PKIAudit> explicitTrue(hex("30 0c 0a 01 01 02 01 05 02 01 06 01 01 ff"));
  ASSERT_EQ(explicitTrue.status, 0);
  EXPECT_EQ(explicitTrue.value.success, 0xFF);
  EXPECT_EQ(explicitTrue.encode(), explicitTrue.bytes);   // written again as received
  explicitTrue.value.success = 0;
  EXPECT_EQ(explicitTrue.encode(), hex("30 0c 0a 01 01 02 01 05 02 01 06 01 01 00"));

  Decode<ASN1T_PKIFreeText, ASN1C_PKIFreeText> texts(hex("30 09 0c 01 61 0c 01 62 0c 01 63"));
  ASSERT_EQ(texts.status, 0);
  ASSERT_EQ(texts.value.n, 3u);
  EXPECT_STREQ(texts.value.elem[2], "c");
  EXPECT_EQ(texts.encode(), texts.bytes);

  ASN1BEREncodeBuffer out;
  ASN1T_PKIFreeText none;
  EXPECT_EQ(BerEncode_PKIFreeText(out.getContext(), &none), ASN_E_CONSTRAINT);
  ASN1XEREncodeBuffer xml;
  EXPECT_LT(XerEncode_PKIFreeText(xml.getContext(), &none), 0);

  // audit types without a name are no value of the type in either encoding
  ASN1T_PKIAuditType type = 19;
  EXPECT_EQ(BerEncode_PKIAuditType(out.getContext(), &type), ASN_E_INV_ENUM);
  EXPECT_EQ(XerEncode_PKIAuditType(xml.getContext(), &type), ASN_E_INV_ENUM);
  type = 30;
  ASN1XEREncodeBuffer named;
  ASSERT_GE(XerEncode_PKIAuditType(named.getContext(), &type), 0);
  std::string text(reinterpret_cast<const char*>(named.getMsgPtr()), named.getMsgLen());
  EXPECT_NE(text.find("<deleteCertificate/>"), std::string::npos) << text;

  // a name change with key phrase and additional information but no alternative name
  Decode<ASN1T_ChangeNameReq, ASN1C_ChangeNameReq> change(
      hex("30 0e 30 00 30 00 a1 03 0c 01 6b a2 03 0c 01 69"));
  ASSERT_EQ(change.status, 0);
  EXPECT_EQ(change.value.m, ASN1T_ChangeNameReq::keyPhrasePresent | ASN1T_ChangeNameReq::additionalInfoPresent);
  EXPECT_EQ(change.encode(), change.bytes);
}

TEST(PkiCases, OptionalChoiceMembersArePeekedNotGuessed) {
  // request and registration information without a proof of possession
  Decode<ASN1T_CertReqMsg, ASN1C_CertReqMsg> noPop(hex("30 13 30 05 02 01 00 30 00 30 0a 30 08 06 01 2a 0c 03 61 62 63"));
  ASSERT_EQ(noPop.status, 0);
  EXPECT_EQ(noPop.value.m, ASN1T_CertReqMsg::regInfoPresent);
  EXPECT_EQ(noPop.encode(), noPop.bytes);
  // a publication location that is no GeneralName is an element too many, not an absent one
  EXPECT_EQ((Decode<ASN1T_SinglePubInfo, ASN1C_SinglePubInfo>(hex("30 05 02 01 02 30 00")).status),
            ASN_E_SEQ_OVERFLOW);
  Decode<ASN1T_SinglePubInfo, ASN1C_SinglePubInfo> web(hex("30 03 02 01 02"));
  ASSERT_EQ(web.status, 0);
  EXPECT_EQ(web.value.pubMethod, 2u);
  EXPECT_EQ(web.value.m, 0u);
}

