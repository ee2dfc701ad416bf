// Edge cases of the CMP, CRMF, PKCS #10 and OCSP codecs on small hand-built encodings: the audit
// record's stored BOOLEAN, non-empty text lists (in XER, items under any element name), open
// types known, unknown and absent, the info-type and response-type sets, body alternatives
// outside the module, nesting through `nested` and through the certificate-extension objects,
// optional CHOICE members that start malformed, and re-encoding after which the record owns its
// bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/NXPKIXCMP.h"
#include "asn1data/PKIXCMP.h"
#include "asn1data/PKIXCRMF.h"
#include "asn1data/PKIXOCSP.h"
#include "asn1data/PKIXTSP.h"
#include "asn1data/CryptographicMessageSyntax.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/pki_decode.h"
#include "tests/asn1data/typed_value.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// a failure whose status the case does not pin
constexpr int kFails = 1;

// pvno 2, sender and recipient empty directory names, body pkiconf
const char kHeader[] = "30 0b 02 01 02 a4 02 30 00 a4 02 30 00";
Bytes confMessage() { return tlv(0x30, cat({hex(kHeader), hex("b3 02 05 00")})); }
Bytes nest(const Bytes& inner) { return tlv(0x30, cat({hex(kHeader), tlv(0xB4, inner)})); }

}  // namespace

TEST(PkiCases, DecodeTable) {
  const DecodeCase cases[] = {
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
      {"status only", "PKIStatusInfo", "30 03 02 01 00", 0},
      {"failure bits of 5 octets", "PKIStatusInfo", "30 0b 02 01 02 03 06 00 01 02 03 04 05", ASN_E_STR_OVERFLOW},
      {"failure bits of 4 whole octets", "PKIStatusInfo", "30 0a 02 01 02 03 05 00 01 02 03 04", 0},
      {"status 9", "PKIStatusInfo", "30 03 02 01 09", 0},
      {"info value without value", "InfoTypeAndValue", "30 0a 06 08 2b 06 01 05 05 07 04 02", 0},
      {"info pair with a third element", "InfoTypeAndValue", "30 0e 06 08 2b 06 01 05 05 07 04 04 30 00 05 00",
       ASN_E_SEQ_OVERFLOW},
      {"known info type with a bad value", "InfoTypeAndValue", "30 0c 06 08 2b 06 01 05 05 07 04 04 04 00",
       ASN_E_UNEXP_TAG},
      {"header options out of order", "PKIHeader", "30 13 02 01 02 a4 02 30 00 a4 02 30 00 a5 02 04 00 a4 02 04 00",
       ASN_E_SEQ_OVERFLOW},
      {"empty general info", "PKIHeader", "30 0f 02 01 02 a4 02 30 00 a4 02 30 00 a8 02 30 00", ASN_E_CONSTRAINT},
      {"empty key pair type list", "_itSignKeyPairTypes_Type", "30 00", 0},
      {"certConf body", "PKIBody", "b8 02 30 00", ASN_E_INV_CHOICE},
      {"primitive body tag", "PKIBody", "84 00", kFails},
      {"confirmation without NULL", "PKIBody", "b3 00", kFails},
      {"empty extra certificates", "PKIMessage",
       "30 15 30 0b 02 01 02 a4 02 30 00 a4 02 30 00 b3 02 05 00 a1 02 30 00", ASN_E_CONSTRAINT},
      {"[2] in the protection place", "PKIMessage",
       "30 15 30 0b 02 01 02 a4 02 30 00 a4 02 30 00 b3 02 05 00 a2 02 03 00", ASN_E_SEQ_OVERFLOW},
      {"empty response list", "CertRepMessage", "30 02 30 00", 0},
      {"empty CA certificates", "CertRepMessage", "30 06 a1 02 30 00 30 00", ASN_E_CONSTRAINT},
      {"certificate choice [2]", "CertOrEncCert", "a2 00", ASN_E_INV_CHOICE},
      {"empty decryption responses", "POPODecKeyRespContent", "30 00", 0},
      {"two decryption responses", "POPODecKeyRespContent", "30 06 02 01 ff 02 01 07", 0},
      {"three CA key certificates missing one", "CAKeyUpdAnnContent", "30 00", ASN_E_MISSING_REQ},
      {"error with status only", "ErrorMsgContent", "30 05 30 03 02 01 02", 0},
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
      {"status-only OCSP response", "OCSPResponse", "30 03 0a 01 01", 0},
      {"OCSP status 9", "OCSPResponse", "30 03 0a 01 09", ASN_E_INV_ENUM},
      {"responder [3]", "ResponderID", "a3 02 30 00", ASN_E_INV_CHOICE},
      {"good", "CertStatus", "80 00", 0},
      {"unknown", "CertStatus", "82 00", 0},
      {"good as [1]", "CertStatus", "83 00", ASN_E_INV_CHOICE},
      {"request [2]", "ReqCert", "a2 00", ASN_E_INV_CHOICE},
      {"empty certificate list", "Certificates", "30 00", ASN_E_CONSTRAINT},
      {"CRL id number only", "CrlID", "30 05 a1 03 02 01 05", 0},
      {"CRL id time before URL", "CrlID", "30 0a a2 02 18 00 a0 04 16 02 61 62", ASN_E_SEQ_OVERFLOW},
      {"one acceptable response", "AcceptableResponses", "30 0b 06 09 2b 06 01 05 05 07 30 01 01", 0},
      {"PKCS #10 without attributes", "CertificationRequest_certificationRequestInfo",
       "30 0f 02 01 00 30 00 30 08 30 03 06 01 2a 03 01 00", ASN_E_MISSING_REQ},
      {"PKCS #10 with empty attributes", "CertificationRequest_certificationRequestInfo",
       "30 11 02 01 00 30 00 30 08 30 03 06 01 2a 03 01 00 a0 00", 0},
      {"PKCS #10 with another tag in the attributes place", "CertificationRequest_certificationRequestInfo",
       "30 11 02 01 00 30 00 30 08 30 03 06 01 2a 03 01 00 a1 00", ASN_E_SEQ_OVERFLOW},
      // types written inline under a tag carry it as their own, used on their own too
      {"other name on its own", "GeneralName_otherName", "a0 08 06 02 2a 03 a0 02 05 00", 0},
      {"other name as a SEQUENCE", "GeneralName_otherName", "30 08 06 02 2a 03 a0 02 05 00", ASN_E_UNEXP_TAG},
      {"EDI name assigner on its own", "EDIPartyName_nameAssigner", "a0 03 13 01 41", 0},
      {"EDI party name on its own", "EDIPartyName_partyName", "a1 03 0c 01 41", 0},
      {"EDI party name without its [1]", "EDIPartyName_partyName", "13 01 41", ASN_E_UNEXP_TAG},
      {"other name forms on their own", "NameForms_otherNameForms", "a1 03 06 01 2a", 0},
      // a required member with a context tag is absent when its tag is not there
      {"key agreement without its [0] originator", "KeyAgreeRecipientInfo", "30 0a 02 01 03 30 03 06 01 2a 30 00",
       ASN_E_MISSING_REQ},
      {"extension attribute without its [0]", "ExtensionAttribute", "30 04 a1 02 05 00", ASN_E_MISSING_REQ},
      {"personal name with a primitive [0]", "PersonalName", "31 05 80 03 44 6f 65", ASN_E_NOT_IN_SET},
      {"PKCS #10 with [1] after the attributes", "CertificationRequest_certificationRequestInfo",
       "30 13 02 01 00 30 00 30 08 30 03 06 01 2a 03 01 00 a0 00 a1 00", ASN_E_SEQ_OVERFLOW},
  };
  for (const auto& c : cases) {
    int status = decodeByName(c.type, hex(c.der));
    if (c.status == kFails) {
      EXPECT_LT(status, 0) << c.what;
    } else {
      EXPECT_EQ(status, c.status) << c.what;
    }
  }
}

// XER of named numbers: written by their identifiers, read back from them; a type that takes
// names only (every ENUMERATED type among them) refuses any other text with -6 (the header's pvno
// also takes a number).
TEST(PkiCases, XerNamedNumbersTable) {
  const char kTimeStampReq[] = "30 0c 02 01 01 30 07 30 03 06 01 2a 04 00";
  const char kHeader1[] = "30 0b 02 01 01 a4 02 30 00 a4 02 30 00";   // pvno 1, ietf-version2
  const char kMalformed[] = "30 03 0a 01 01";                          // OCSP status malformedRequest
  // revoked at 2025-01-01 for keyCompromise
  const char kRevoked[] = "30 16 18 0f 32 30 32 35 30 31 30 31 30 30 30 30 30 30 5a a0 03 0a 01 01";
  struct {
    const char* what;
    const char* type;
    const char* der;
    const char* written;   // in the document written from the BER value
    const char* to;        // replaces `written` before the document is read (null: read as written)
    int status;
  } cases[] = {
      {"pvno by its identifier", "PKIHeader", kHeader1, "<ietf_version2/>", nullptr, 0},
      {"pvno by the module text's name", "PKIHeader", kHeader1, "<ietf_version2/>", "<ietf-version2/>", ASN_E_INV_ENUM},
      {"pvno as a number", "PKIHeader", kHeader1, "<ietf_version2/>", "1", 0},
      {"pvno identifier as text", "PKIHeader", kHeader1, "<ietf_version2/>", "ietf_version2", 0},
      {"request version v1", "TimeStampReq", kTimeStampReq, "<v1/>", nullptr, 0},
      {"request version as a number", "TimeStampReq", kTimeStampReq, "<v1/>", "1", ASN_E_INV_ENUM},
      {"request version v2", "TimeStampReq", kTimeStampReq, "<v1/>", "<v2/>", ASN_E_INV_ENUM},
      {"request version name as text", "TimeStampReq", kTimeStampReq, "<v1/>", "v1", 0},
      {"certificate version v3", "CertTemplate", "30 03 80 01 02", "<v3/>", nullptr, 0},
      {"certificate version as a number", "CertTemplate", "30 03 80 01 02", "<v3/>", "3", ASN_E_INV_ENUM},
      {"certificate version v4", "CertTemplate", "30 03 80 01 02", "<v3/>", "v4", ASN_E_INV_ENUM},
      {"certificate version name as text", "CertTemplate", "30 03 80 01 02", "<v3/>", "v2", 0},
      {"OCSP status by name", "OCSPResponse", kMalformed, "<malformedRequest/>", "<tryLater/>", 0},
      {"OCSP status name as text", "OCSPResponse", kMalformed, "<malformedRequest/>", "internalError", 0},
      {"OCSP status 9", "OCSPResponse", kMalformed, "<malformedRequest/>", "9", ASN_E_INV_ENUM},
      {"OCSP status 4 (no name)", "OCSPResponse", kMalformed, "<malformedRequest/>", "4", ASN_E_INV_ENUM},
      {"OCSP status 7 (no name)", "OCSPResponse", kMalformed, "<malformedRequest/>", "7", ASN_E_INV_ENUM},
      {"OCSP status 1 as a number", "OCSPResponse", kMalformed, "<malformedRequest/>", "1", ASN_E_INV_ENUM},
      {"revocation reason by name", "RevokedInfo", kRevoked, "<keyCompromise/>", nullptr, 0},
      {"revocation reason 12", "RevokedInfo", kRevoked, "<keyCompromise/>", "12", ASN_E_INV_ENUM},
      {"revocation reason 4", "RevokedInfo", kRevoked, "<keyCompromise/>", "4", ASN_E_INV_ENUM},
      {"revocation reason 7 (no name)", "RevokedInfo", kRevoked, "<keyCompromise/>", "7", ASN_E_INV_ENUM},
  };
  for (const auto& c : cases) {
    std::string xml;
    ASSERT_EQ(decodeByName(c.type, hex(c.der), &xml), 0) << c.what;
    const size_t at = xml.find(c.written);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << xml;
    if (c.to) xml.replace(at, std::strlen(c.written), c.to);
    EXPECT_EQ(xerDecodeByName(c.type, xml), c.status) << c.what << "\n" << xml;
  }
  // the request's version read from its name is the number 1 again
  ASN1T_TimeStampReq_version version = "1";
  ASN1XEREncodeBuffer named;
  ASSERT_EQ(XerEncode_TimeStampReq_version(named.getContext(), &version), 0);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(named.getMsgPtr()), named.getMsgLen()).find("<v1/>"),
            std::string::npos);
}

// Text beside a name's empty element (before or after it) is text of the value like any other:
// refused with -6 and the text as parameter (-18 beside <true/>); blanks around it are layout.
TEST(PkiCases, XerTextBesideANameIsRefused) {
  const struct {
    const char* what;
    const char* value;   // replaces the audit type <rejectCert/>, or its <true/> with a BOOLEAN
    int status;
    const char* param;
  } cases[] = {
      {"the name alone", "<rejectCert/>", 0, nullptr},
      {"blanks around it", "\n  <rejectCert/>\t ", 0, nullptr},
      {"a name before it", "deleteKey<rejectCert/>", ASN_E_INV_ENUM, "deleteKey"},
      {"text after it", "<rejectCert/>x", ASN_E_INV_ENUM, "x"},
      {"text on both sides", " a <rejectCert/>b", ASN_E_INV_ENUM, "a"},
      {"a number after it", "<rejectCert/> 3 ", ASN_E_INV_ENUM, "3"},
      {"text beside <true/>", "<true/>yes", ASN_E_INV_VALUE, nullptr},
  };
  for (const auto& c : cases) {
    const bool flag = std::strncmp(c.value, "<true/>", 7) == 0;
    std::string xml = std::string("<PKIAudit><type>") + (flag ? "<rejectCert/>" : c.value) +
                      "</type><session>5</session><counter>6</counter>" +
                      (flag ? std::string("<success>") + c.value + "</success>" : "") + "</PKIAudit>";
    ASN1XERDecodeBuffer in(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
    ASN1T_PKIAudit audit;
    ASN1C_PKIAudit control(in, audit);
    EXPECT_EQ(control.Decode(), c.status) << c.what;
    if (c.status == 0) {
      EXPECT_EQ(audit.type, 3u) << c.what;
    }
    if (!c.param) continue;
    const ASN1ErrorInfo& err = in.getErrorInfo();
    ASSERT_GE(err.paramCount, 1) << c.what;
    EXPECT_STREQ(err.params[0], c.param) << c.what;
  }
}

// A CHOICE whose number is outside its alternatives is copied as that number alone.
TEST(PkiCases, CopiesOfChoicesOutOfRangeKeepTheNumber) {
  ASN1BEREncodeBuffer holder;
  ASN1RunContext* ctxt = holder.getContext();
  auto check = [&](auto& src, uint32_t number, auto copy) {
    src.t = number;
    decltype(src.t) got = 0;
    EXPECT_EQ(copy(ctxt, &src, &got), 0) << number;
    EXPECT_EQ(got, number);
  };
  ASN1T_SignerIdentifier sid;
  check(sid, 5, [](ASN1RunContext* c, ASN1T_SignerIdentifier* s, uint32_t* t) {
    ASN1T_SignerIdentifier d;
    int r = Copy_SignerIdentifier(c, s, &d);
    *t = d.t;
    return r;
  });
  ASN1T_RecipientInfo ri;
  check(ri, 7, [](ASN1RunContext* c, ASN1T_RecipientInfo* s, uint32_t* t) {
    ASN1T_RecipientInfo d;
    int r = Copy_RecipientInfo(c, s, &d);
    *t = d.t;
    return r;
  });
  ASN1T_CertOrEncCert coe;
  check(coe, 5, [](ASN1RunContext* c, ASN1T_CertOrEncCert* s, uint32_t* t) {
    ASN1T_CertOrEncCert d;
    int r = Copy_CertOrEncCert(c, s, &d);
    *t = d.t;
    return r;
  });
  ASN1T_PKIBody body;
  check(body, 30, [](ASN1RunContext* c, ASN1T_PKIBody* s, uint32_t* t) {
    ASN1T_PKIBody d;
    int r = Copy_PKIBody(c, s, &d);
    *t = d.t;
    return r;
  });
  ASN1T_GeneralName name;
  check(name, 12, [](ASN1RunContext* c, ASN1T_GeneralName* s, uint32_t* t) {
    ASN1T_GeneralName d;
    int r = Copy_GeneralName(c, s, &d);
    *t = d.t;
    return r;
  });
}

// The header's version number is a type of its own with the four codecs; the info pair's record
// has no destructor (the lists holding it free it); 32 failure bits fill the room.
TEST(PkiCases, VersionTypeInfoPairAndFailureBits) {
  static_assert(std::is_same_v<ASN1T_PKIHeader_pvno, uint32_t>);
  static_assert(std::is_same_v<decltype(&XerDecode_PKIHeader_pvno), int (*)(ASN1RunContext*, ASN1T_PKIHeader_pvno*)>);
  static_assert(std::is_trivially_destructible_v<ASN1T_InfoTypeAndValue>);
  ASN1T_PKIHeader_pvno version = 1;
  ASN1BEREncodeBuffer out;
  const int len = BerEncode_PKIHeader_pvno(out.getContext(), &version);
  ASSERT_EQ(len, 3);
  const std::vector<uint8_t> der(out.getMsgPtr(), out.getMsgPtr() + len);
  EXPECT_EQ(der, hex("02 01 01"));
  ASN1BERDecodeBuffer in(der.data(), static_cast<uint32_t>(der.size()));
  ASSERT_EQ(in.init(), 0);
  ASN1T_PKIHeader_pvno back = 0;
  ASSERT_EQ(BerDecode_PKIHeader_pvno(in.getContext(), &back), 0);
  EXPECT_EQ(back, 1u);
  ASN1XEREncodeBuffer xml;
  ASSERT_GE(XerEncode_PKIHeader_pvno(xml.getContext(), &version), 0);
  const std::string text(reinterpret_cast<const char*>(xml.getMsgPtr()), xml.getMsgLen());
  EXPECT_NE(text.find("<INTEGER>"), std::string::npos) << text;

  Decode<ASN1T_PKIStatusInfo, ASN1C_PKIStatusInfo> whole(hex("30 0a 02 01 02 03 05 00 01 02 03 04"));
  ASSERT_EQ(whole.status, 0);
  EXPECT_EQ(whole.value.failInfo.numbits, 32u);
  EXPECT_EQ(whole.encode(), whole.bytes);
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

  // XER writes each text as a UTF8String element and reads one under any element name
  ASN1XEREncodeBuffer written;
  ASN1C_PKIFreeText writer(written, texts.value);
  ASSERT_GE(writer.Encode(written), 0);
  const std::string doc(reinterpret_cast<const char*>(written.getMsgPtr()), written.getMsgLen());
  EXPECT_NE(doc.find("<UTF8String>a</UTF8String>"), std::string::npos) << doc;
  TypedValue anyNames("PKIFreeText");
  ASSERT_EQ(anyNames.decodeXer("<PKIFreeText><text>a</text><UTF8String>b</UTF8String><x-y>c</x-y></PKIFreeText>"), 0);
  EXPECT_EQ(anyNames.encode(), texts.bytes);
  TypedValue nested("PKIFreeText");
  EXPECT_LT(nested.decodeXer("<PKIFreeText><text><b>a</b></text></PKIFreeText>"), 0);

  // responses to a decryption challenge: an array of 32-bit integers (certReqId -1 is 02 01 ff)
  Decode<ASN1T_POPODecKeyRespContent, ASN1C_POPODecKeyRespContent> ints(hex("30 06 02 01 ff 02 01 07"));
  ASSERT_EQ(ints.status, 0);
  ASSERT_EQ(ints.value.n, 2u);
  EXPECT_EQ(ints.value.elem[0], -1);
  EXPECT_EQ(ints.value.elem[1], 7);
  EXPECT_EQ(ints.encode(), ints.bytes);

  ASN1BEREncodeBuffer out;
  ASN1T_PKIFreeText none;
  EXPECT_EQ(BerEncode_PKIFreeText(out.getContext(), &none), ASN_E_CONSTRAINT);
  ASN1XEREncodeBuffer xml;
  EXPECT_LT(XerEncode_PKIFreeText(xml.getContext(), &none), 0);

  // audit types without a name travel in BER up to 30, never in XER
  ASN1T_PKIAuditType type = 19;
  EXPECT_GT(BerEncode_PKIAuditType(out.getContext(), &type), 0);
  EXPECT_EQ(XerEncode_PKIAuditType(xml.getContext(), &type), ASN_E_INV_ENUM);
  type = 31;
  EXPECT_EQ(BerEncode_PKIAuditType(out.getContext(), &type), ASN_E_INV_ENUM);
  {
    const std::vector<uint8_t> unnamed = hex("0a 01 13");
    ASN1BERDecodeBuffer in(unnamed.data(), static_cast<uint32_t>(unnamed.size()));
    ASSERT_EQ(in.init(), 0);
    ASN1T_PKIAuditType got = 0;
    EXPECT_EQ(BerDecode_PKIAuditType(in.getContext(), &got), 0);
    EXPECT_EQ(got, 19u);
  }
  // OCSP response statuses likewise up to 8 (4 and 7 have no name)
  for (const char* status : {"0a 01 04", "0a 01 07", "0a 01 08", "0a 01 09"}) {
    const std::vector<uint8_t> bytes = hex(status);
    ASN1BERDecodeBuffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(in.init(), 0);
    ASN1T_OCSPResponseStatus got = 0;
    const int expected = bytes[2] <= 8 ? 0 : ASN_E_INV_ENUM;
    EXPECT_EQ(BerDecode_OCSPResponseStatus(in.getContext(), &got), expected) << status;
    if (expected == 0) {
      ASN1XEREncodeBuffer text;
      EXPECT_EQ(XerEncode_OCSPResponseStatus(text.getContext(), &got) < 0, bytes[2] != 8) << status;
    }
  }
  type = 19;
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

  // failure information without a status text
  Decode<ASN1T_PKIStatusInfo, ASN1C_PKIStatusInfo> failed(hex("30 07 02 01 02 03 02 07 80"));
  ASSERT_EQ(failed.status, 0);
  EXPECT_EQ(failed.value.m, ASN1T_PKIStatusInfo::failInfoPresent);
  EXPECT_EQ(failed.value.failInfo.numbits, 1u);
}

TEST(PkiCases, InfoTypesKnownUnknownAndOwnedAfterEncoding) {
  // unknown type: the bytes are kept and written again
  Decode<ASN1T_InfoTypeAndValue, ASN1C_InfoTypeAndValue> unknown(hex("30 0a 06 03 2a 03 04 02 03 01 00 01"));
  ASSERT_EQ(unknown.status, 0);
  EXPECT_TRUE(unknown.value.m & ASN1T_InfoTypeAndValue::infoValuePresent);
  EXPECT_EQ(unknown.value.infoValue.decoded, nullptr);
  EXPECT_EQ(unknown.encode(), unknown.bytes);

  // a known type is decoded; encoding writes the value afresh into bytes the record owns, so
  // encoding, freeing and encoding again are all sound
  Bytes audit = hex("30 09 0a 01 01 02 01 05 02 01 06");
  Bytes der = tlv(0x30, cat({hex("06 07 2a 85 03 02 02 29 01"), audit}));
  Decode<ASN1T_InfoTypeAndValue, ASN1C_InfoTypeAndValue> known(der);
  ASSERT_EQ(known.status, 0);
  auto* value = static_cast<ASN1T_PKIAudit*>(known.value.infoValue.decoded);
  ASSERT_NE(value, nullptr);
  value->counter = 7;
  Bytes expect = tlv(0x30, cat({hex("06 07 2a 85 03 02 02 29 01"), hex("30 09 0a 01 01 02 01 05 02 01 07")}));
  ASN1BEREncodeBuffer out;
  int len = BerEncode_InfoTypeAndValue(out.getContext(), &known.value);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), expect);
  // without an owner the record keeps the bytes it had; the length is that of the fresh encoding
  ASSERT_EQ(BerEncodeOpenType_InfoTypeAndValue(known.in.getContext(), &known.value), 11);
  EXPECT_EQ(Bytes(known.value.infoValue.data, known.value.infoValue.data + known.value.infoValue.numocts), audit);
  Free_InfoTypeAndValue(known.in.getContext(), &known.value);
  EXPECT_EQ(known.value.infoValue.decoded, nullptr);

  // a known type whose record carries bytes but no decoded value is written from its bytes
  ASN1T_InfoTypeAndValue built;
  built.infoType = ASN1ObjIdValue{9, {1, 3, 6, 1, 5, 5, 7, 4, 4}};
  built.m = ASN1T_InfoTypeAndValue::infoValuePresent;
  const Bytes alg = hex("30 03 06 01 2a");
  built.infoValue.numocts = static_cast<uint32_t>(alg.size());
  built.infoValue.data = alg.data();
  out.init();
  len = BerEncode_InfoTypeAndValue(out.getContext(), &built);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), hex("30 0f 06 08 2b 06 01 05 05 07 04 04 30 03 06 01 2a"));
  built.infoValue.data = nullptr;
  built.m = 0;

  // the set: table order, exact OID match
  const InfoTypeObjectSet* set = InfoTypeObjectSet::instance();
  EXPECT_EQ(set, InfoTypeObjectSet::instance());
  EXPECT_EQ(set->count(), 17u);
  ASN1ObjIdValue policy{9, {1, 2, 643, 2, 2, 41, 10}};
  policy.numids = 7;
  const INFOTYPEANDVALUE* found = set->lookup(&policy);
  ASSERT_NE(found, nullptr);
  EXPECT_NE(dynamic_cast<const itTessaviroPolicy*>(found), nullptr);
  ASN1ObjIdValue absent{9, {1, 3, 6, 1, 5, 5, 7, 4, 7}};
  EXPECT_EQ(set->lookup(&absent), nullptr);
  ASN1ObjIdValue longer{10, {1, 3, 6, 1, 5, 5, 7, 4, 1, 1}};
  EXPECT_EQ(set->lookup(&longer), nullptr);

  // the NULL info types: a NULL of length 0 only
  struct {
    const char* bytes;
    int status;
  } nulls[] = {{"05 00", 0}, {"05 01 00", ASN_E_INV_LEN}, {"04 00", ASN_E_UNEXP_TAG}};
  itGetMessage getMessage;
  for (const auto& n : nulls) {
    Bytes b = hex(n.bytes);
    ASN1BERDecodeBuffer in(b.data(), static_cast<uint32_t>(b.size()));
    ASN1OpenTypeField field{};
    EXPECT_EQ(decodeWith(getMessage, in, b, field), n.status) << n.bytes;
  }
}

TEST(PkiCases, NestedMessagesAreBoundedByTheDepthLimit) {
  Bytes three = nest(nest(nest(confMessage())));
  Decode<ASN1T_PKIMessage, ASN1C_PKIMessage> m(three);
  ASSERT_EQ(m.status, 0);
  ASSERT_EQ(m.value.body.t, ASN1T_PKIBody::T_nested);
  EXPECT_EQ(m.value.body.u.nested->body.u.nested->body.u.nested->body.t, ASN1T_PKIBody::T_conf);
  EXPECT_EQ(m.encode(), three);
  ASN1BEREncodeBuffer out;
  ASN1T_PKIMessage copy;
  ASSERT_EQ(Copy_PKIMessage(out.getContext(), &m.value, &copy), 0);
  int len = BerEncode_PKIMessage(out.getContext(), &copy);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), three);

  // an inner failure carries its status out; a message nested past the limit fails cleanly
  Bytes bad = nest(nest(tlv(0x30, cat({hex(kHeader), hex("b8 02 30 00")}))));
  EXPECT_EQ((Decode<ASN1T_PKIMessage, ASN1C_PKIMessage>(bad).status), ASN_E_INV_CHOICE);
  Bytes deep = confMessage();
  for (int i = 0; i < 1000; ++i) deep = nest(deep);
  EXPECT_EQ((Decode<ASN1T_PKIMessage, ASN1C_PKIMessage>(deep).status), ASN_E_TOO_DEEP);

  // the same through a certificate extension whose value is a message
  ocspInstantRevocationIndicator indicator;
  ASN1BERDecodeBuffer in(deep.data(), static_cast<uint32_t>(deep.size()));
  ASN1OpenTypeField field{};
  EXPECT_EQ(decodeWith(indicator, in, deep, field), ASN_E_TOO_DEEP);
  Bytes invalid = tlv(0x30, cat({hex(kHeader), hex("b8 02 30 00")}));
  ASN1BERDecodeBuffer in2(invalid.data(), static_cast<uint32_t>(invalid.size()));
  ASN1OpenTypeField field2{};
  EXPECT_EQ(decodeWith(indicator, in2, invalid, field2), ASN_E_INV_CHOICE);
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

TEST(PkiCases, ResponseBytesKnownAndUnknown) {
  // an unknown response type keeps its octets
  Bytes other = hex("30 12 0a 01 00 a0 0d 30 0b 06 03 2a 03 04 04 04 30 02 05 00");
  Decode<ASN1T_OCSPResponse, ASN1C_OCSPResponse> unknown(other);
  ASSERT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.value.responseBytes.openType.decoded, nullptr);
  EXPECT_EQ(unknown.encode(), other);

  // the basic response type with empty octets has nothing to decode
  Bytes empty = hex("30 16 0a 01 00 a0 11 30 0f 06 09 2b 06 01 05 05 07 30 01 01 04 02 30 00");
  Decode<ASN1T_OCSPResponse, ASN1C_OCSPResponse> bad(empty);
  EXPECT_EQ(bad.status, ASN_E_MISSING_REQ);

  ASN1ObjIdValue nonce{10, {1, 3, 6, 1, 5, 5, 7, 48, 1, 2}};
  EXPECT_EQ(ResponseTypeObjectSet::instance()->lookup(&nonce), nullptr);
  ASN1ObjIdValue basic{10, {1, 3, 6, 1, 5, 5, 7, 48, 1, 1}};
  EXPECT_NE(ResponseTypeObjectSet::instance()->lookup(&basic), nullptr);
  EXPECT_EQ(ResponseTypeObjectSet::instance(), ResponseTypeObjectSet::instance());

  // the response version is written whenever its bit is set, even as v1
  ASN1T_ResponseData data;
  data.m = ASN1T_ResponseData::versionPresent;
  data.version = 0;
  data.responderID.t = ASN1T_ResponderID::T_byKey;
  ASN1OctStrValue key{1, reinterpret_cast<const uint8_t*>("k")};
  data.responderID.u.byKey = &key;
  data.producedAt = "20240101000000Z";
  ASN1BEREncodeBuffer out;
  int len = BerEncode_ResponseData(out.getContext(), &data);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len),
            hex("30 1d a0 03 02 01 00 a2 03 04 01 6b 18 0f 32 30 32 34 30 31 30 31 30 30 30 30 30 30 5a 30 00"));
  data.responderID.u.byKey = nullptr;
  data.responderID.t = 0;
}

TEST(PkiCases, OcspExtensionObjects) {
  Bytes crlId = hex("30 05 a1 03 02 01 05");
  for (const ASN1InformationObject* object :
       std::initializer_list<const ASN1InformationObject*>{new ocspCrl(), new ocspHistoricalRequest()}) {
    ASN1BERDecodeBuffer in(crlId.data(), static_cast<uint32_t>(crlId.size()));
    ASN1OpenTypeField field{};
    ASSERT_EQ(decodeWith(*object, in, crlId, field), 0);
    auto* id = static_cast<ASN1T_CrlID*>(field.decoded);
    EXPECT_EQ(id->m, ASN1T_CrlID::crlNumPresent);
    EXPECT_EQ(id->crlNum, 5);
    object->freeValue(in.getContext(), &field);
    EXPECT_EQ(field.decoded, nullptr);
    delete object;
  }
  Bytes null = hex("05 00");
  ocspTreatsExpKeyOrExpCertRev treats;
  ASN1BERDecodeBuffer in(null.data(), static_cast<uint32_t>(null.size()));
  ASN1OpenTypeField field{};
  EXPECT_EQ(decodeWith(treats, in, null, field), 0);
  ASN1BEREncodeBuffer out;
  EXPECT_EQ(treats.encodeValue(out.getContext(), &field), 2);
  ASN1OpenTypeField none{};
  treats.freeValue(in.getContext(), &none);   // nothing decoded: nothing to do
}
