// DVCS requests and responses: values written by an independent encoder (`openssl asn1parse
// -genconf`) decode into their types and re-encode byte for byte; the versions are DEFAULT 1 by
// value; untagged optional CHOICE members are recognised by their first identifier; the content
// type objects decode, copy and free their values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "asn1data/PKIXDVCS.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/pki_decode.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// A request with every optional member of its information but the extensions, a certification
// response with status, a certificate chain (status token, OCSP "good" token, path input with all
// three flags set) and extensions, and an error notice.
const char kConfigs[] = R"(cat > req.cnf <<'X'
asn1 = SEQUENCE:request
[request]
info = SEQUENCE:info
data = SEQUENCE:imprint
tid = IMPLICIT:2,IA5STRING:tx.example
[info]
service = ENUMERATED:1
nonce = INTEGER:0x0123456789ABCDEF0123
time = GENTIME:20240102030405Z
requester = IMPLICIT:0,SEQUENCE:names
policy = IMPLICIT:1,SEQUENCE:policy
dvcs = IMPLICIT:2,SEQUENCE:names
[names]
dns = IMPLICIT:2,IA5STRING:client.example
[policy]
oid = OID:1.2.3.4.5
[imprint]
alg = SEQUENCE:sha256
digest = FORMAT:HEX,OCTETSTRING:000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f
[sha256]
oid = OID:sha256
X
cat > rsp.cnf <<'X'
asn1 = SEQUENCE:certinfo
[certinfo]
version = INTEGER:2
reqinfo = SEQUENCE:info
imprint = SEQUENCE:imprint
serial = INTEGER:0x1234
time = GENTIME:20240102030405Z
status = IMPLICIT:0,SEQUENCE:status
certs = IMPLICIT:3,SEQUENCE:certs
exts = SEQUENCE:exts
[info]
service = ENUMERATED:2
[imprint]
alg = SEQUENCE:sha256
digest = FORMAT:HEX,OCTETSTRING:00010203
[sha256]
oid = OID:sha256
[status]
s = INTEGER:0
[certs]
c1 = SEQUENCE:chain1
[chain1]
target = IMPLICIT:2,SEQUENCE:status
chain = SEQUENCE:chainlist
ppi = IMPLICIT:0,SEQUENCE:ppi
[chainlist]
good = IMPLICIT:5,SEQUENCE:goodwrap
[goodwrap]
g = IMPLICIT:0,NULL
[ppi]
set = SEQUENCE:pols
ipm = BOOLEAN:TRUE
epr = IMPLICIT:0,BOOLEAN:TRUE
iap = IMPLICIT:1,BOOLEAN:TRUE
[pols]
p = SEQUENCE:policy
[policy]
oid = OID:1.2.3.4.5
[exts]
e = SEQUENCE:ext
[ext]
oid = OID:1.2.3.99
v = FORMAT:HEX,OCTETSTRING:0500
X
cat > err.cnf <<'X'
asn1 = IMPLICIT:0,SEQUENCE:err
[err]
st = SEQUENCE:status
tid = IMPLICIT:2,IA5STRING:tx.example
[status]
s = INTEGER:2
t = SEQUENCE:texts
[texts]
t1 = UTF8:bad request
X
for n in req rsp err; do openssl asn1parse -genconf $n.cnf -out $n.der -noout; done
)";

using Dvcs = ScriptFixture<kConfigs>;

}  // namespace

TEST_F(Dvcs, RequestFromAnIndependentEncoder) {
  // The constructor decodes at once, so status must be checked before the value is read. The
  // Decode object has to stay alive while the value is used, because it holds the bytes and the
  // buffer that owns the decoded parts.
  Decode<ASN1T_DVCSRequest, ASN1C_DVCSRequest> req(file("req.der"));
  ASSERT_EQ(req.status, 0);
  const ASN1T_DVCSRequestInformation& info = req.value.requestInformation;
  EXPECT_STREQ(info.version, "1");                       // absent: the default
  EXPECT_EQ(info.service, 1u);
  // Integers of this type are held as text, here ten octets that would not fit in 64 bits. The
  // text keeps the leading zero of the first octet.
  EXPECT_STREQ(info.nonce, "0x0123456789abcdef0123");
  // The whole mask is compared, not single bits, so a member wrongly marked present, such as the
  // extensions, fails the test as well.
  EXPECT_EQ(info.m, ASN1T_DVCSRequestInformation::noncePresent | ASN1T_DVCSRequestInformation::requestTimePresent |
                        ASN1T_DVCSRequestInformation::requesterPresent |
                        ASN1T_DVCSRequestInformation::requestPolicyPresent |
                        ASN1T_DVCSRequestInformation::dvcsPresent);
  EXPECT_EQ(info.requestTime.t, ASN1T_DVCSTime::T_genTime);
  EXPECT_STREQ(info.requestTime.u.genTime, "20240102030405Z");
  EXPECT_EQ(req.value.data.t, ASN1T_Data::T_messageImprint);
  // The digest in the configuration is 64 hexadecimal digits, which makes 32 octets.
  EXPECT_EQ(req.value.data.u.messageImprint->digest.numocts, 32u);
  EXPECT_TRUE(req.value.m & ASN1T_DVCSRequest::transactionIdentifierPresent);
  EXPECT_EQ(req.encode(), req.bytes);

  // the version is written only when it differs from 1 by value
  struct {
    // The version is a text pointer. A null pointer is one of the cases and has to encode like the
    // default, with nothing written.
    const char* version;
    bool written;
  } versions[] = {{"1", false}, {"0x1", false}, {nullptr, false}, {"2", true}};
  // The rows reuse one decoded request and change nothing but its version, so any difference in
  // size comes from that member.
  for (const auto& v : versions) {
    req.value.requestInformation.version = v.version;
    Bytes out = req.encode();
    ASSERT_FALSE(out.empty());
    // A written version 2 is 02 01 02, three octets. The request information grows from 76 to 79
    // content octets and the request from 139 to 142, so neither length field gets longer and the
    // total grows by exactly 3.
    EXPECT_EQ(out.size(), req.bytes.size() + (v.written ? 3 : 0)) << (v.version ? v.version : "null");
  }
}

TEST_F(Dvcs, ResponsesFromAnIndependentEncoder) {
  Decode<ASN1T_DVCSResponse, ASN1C_DVCSResponse> rsp(file("rsp.der"));
  ASSERT_EQ(rsp.status, 0);
  // The certification response is an untagged SEQUENCE and the error notice is tagged [0], so the
  // first identifier alone selects the alternative. It is asserted because the next line follows
  // the matching union pointer.
  ASSERT_EQ(rsp.value.t, ASN1T_DVCSResponse::T_dvCertInfo);
  const ASN1T_DVCSCertInfo& ci = *rsp.value.u.dvCertInfo;
  // A version read from the input appears as hexadecimal text with two digits per octet, unlike
  // the plain "1" filled in for an absent one.
  EXPECT_STREQ(ci.version, "0x02");
  EXPECT_EQ(ci.dvReqInfo.service, 2u);
  EXPECT_STREQ(ci.serialNumber, "0x1234");
  EXPECT_EQ(ci.m, ASN1T_DVCSCertInfo::dvStatusPresent | ASN1T_DVCSCertInfo::certsPresent |
                      ASN1T_DVCSCertInfo::extensionsPresent);
  ASSERT_EQ(ci.certs.count, 1u);
  // List nodes carry untyped data, so the cast must name the element type of this list. The count
  // is asserted first because head is followed without a check.
  const auto* chain = static_cast<const ASN1T_TargetEtcChain*>(ci.certs.head->data);
  EXPECT_EQ(chain->target.t, ASN1T_CertEtcToken::T_pkistatus);
  ASSERT_EQ(chain->chain.count, 1u);
  const auto* good = static_cast<const ASN1T_CertEtcToken*>(chain->chain.head->data);
  // The token is [5] around the OCSP status, and the status is itself a CHOICE, so the alternative
  // is checked at both levels: a5 02 80 00 gives T_ocspcertstatus, then T_good.
  ASSERT_EQ(good->t, ASN1T_CertEtcToken::T_ocspcertstatus);
  EXPECT_EQ(good->u.ocspcertstatus->t, ASN1T_CertStatus::T_good);
  // The flags are compared with zero and not with 1, so the test does not depend on which non-zero
  // number stands for TRUE.
  EXPECT_NE(chain->pathProcInput.inhibitPolicyMapping, 0);
  EXPECT_NE(chain->pathProcInput.explicitPolicyReqd, 0);
  EXPECT_NE(chain->pathProcInput.inhibitAnyPolicy, 0);
  EXPECT_EQ(rsp.encode(), rsp.bytes);

  Decode<ASN1T_DVCSResponse, ASN1C_DVCSResponse> err(file("err.der"));
  ASSERT_EQ(err.status, 0);
  // The file starts with the [0] tag in place of the SEQUENCE tag, which leads to the error
  // notice.
  ASSERT_EQ(err.value.t, ASN1T_DVCSResponse::T_dvErrorNote);
  EXPECT_EQ(err.value.u.dvErrorNote->transactionStatus.status, 2u);
  EXPECT_TRUE(err.value.u.dvErrorNote->m & ASN1T_DVCSErrorNotice::transactionIdentifierPresent);
  EXPECT_EQ(err.encode(), err.bytes);

  // the content-type objects decode, copy and free the message values
  e_dvcsResponse object;
  Bytes bytes = file("rsp.der");
  // This buffer's context holds the decoded value, while the copy below is made in the context of
  // the encode buffer. The two can therefore be released separately.
  ASN1BERDecodeBuffer in(bytes.data(), static_cast<uint32_t>(bytes.size()));
  ASN1OpenTypeField field{};
  ASSERT_EQ(decodeWith(object, in, bytes, field), 0);
  ASN1BEREncodeBuffer out;
  ASN1OpenTypeField copy{};
  ASSERT_EQ(object.copyValue(out.getContext(), &field, &copy), 0);
  // The source is freed before the copy is encoded. A copy that still shared parts with it would
  // not reliably give the original bytes below.
  object.freeValue(in.getContext(), &field);
  EXPECT_EQ(field.decoded, nullptr);
  // The copy lives in the same context that encodes it, so out has to outlast both uses. A failure
  // gives no positive length, and the assertion keeps it out of the pointer arithmetic below.
  int len = object.encodeValue(out.getContext(), &copy);
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), bytes);   // the copy outlived its source
}

TEST(DvcsCases, DecodeTable) {
  // Some statuses depend on where decoding stops. In 30 05 30 03 0a 01 01 the request ends after
  // its information, so the data is missing. In 30 09 30 03 0a 01 01 04 00 05 00 the data is an
  // empty OCTET STRING, and the NULL after it cannot start a GeneralName, so it counts as one
  // element too many.
  const DecodeCase cases[] = {
      {"service only", "DVCSRequestInformation", "30 03 0a 01 04", 0},
      {"service 0", "DVCSRequestInformation", "30 03 0a 01 00", ASN_E_INV_ENUM},
      {"service 5", "DVCSRequestInformation", "30 03 0a 01 05", ASN_E_INV_ENUM},
      {"a time first", "DVCSRequestInformation", "30 03 18 01 30", ASN_E_UNEXP_TAG},
      {"service then a time", "DVCSRequestInformation", "30 08 0a 01 01 18 03 32 30 32", 0},
      {"service then [2] and [4]", "DVCSRequestInformation",
       "30 1c 0a 01 01 a2 04 82 02 61 62 a4 11 30 0f 06 03 55 1d 13 04 08 30 06 01 01 ff 02 01 00", 0},
      {"certificate list empty", "Data", "a0 00", ASN_E_CONSTRAINT},
      {"request information only", "DVCSRequest", "30 05 30 03 0a 01 01", ASN_E_MISSING_REQ},
      {"a fourth element", "DVCSRequest", "30 0d 30 03 0a 01 01 04 00 82 02 61 62 05 00", ASN_E_SEQ_OVERFLOW},
      {"no GeneralName third", "DVCSRequest", "30 09 30 03 0a 01 01 04 00 05 00", ASN_E_SEQ_OVERFLOW},
      {"OCSP good token", "CertEtcToken", "a5 02 80 00", 0},
      {"primitive [2] token", "CertEtcToken", "82 00", ASN_E_INV_CHOICE},
      {"token [9]", "CertEtcToken", "a9 00", ASN_E_INV_CHOICE},
      {"chain with path input only", "TargetEtcChain", "30 10 a2 03 02 01 00 a0 09 30 07 30 05 06 03 2a 03 04", 0},
      {"empty policy set", "PathProcInput", "30 02 30 00", ASN_E_CONSTRAINT},
      {"explicit FALSE", "PathProcInput", "30 0c 30 07 30 05 06 03 2a 03 04 01 01 00", 0},
      {"error notice with no GeneralName", "DVCSErrorNotice", "30 07 30 03 02 01 02 05 00", ASN_E_SEQ_OVERFLOW},
      {"response [1]", "DVCSResponse", "a1 00", ASN_E_INV_CHOICE},
      {"certification info ending after the imprint", "DVCSCertInfo",
       "30 12 30 03 0a 01 01 30 0b 30 05 06 03 2a 03 04 04 02 00 01", ASN_E_MISSING_REQ},
      {"certification info without serial number", "DVCSCertInfo",
       "30 23 30 03 0a 01 01 30 0b 30 05 06 03 2a 03 04 04 02 00 01 18 0f 32 30 32 34 30 31 30 31 30 30 30 30 "
       "30 30 5a",
       ASN_E_UNEXP_TAG},
  };
  // EXPECT lets the remaining rows run after a mismatch. A type name that is not found gives 1, so
  // a misspelt name cannot pass as a successful decode.
  for (const auto& c : cases) EXPECT_EQ(decodeByName(c.type, hex(c.der)), c.status) << c.what;

  // all three flags TRUE are written after the policy set; FALSE is not written
  Decode<ASN1T_PathProcInput, ASN1C_PathProcInput> ppi(hex("30 0c 30 07 30 05 06 03 2a 03 04 01 01 00"));
  ASSERT_EQ(ppi.status, 0);
  EXPECT_EQ(ppi.value.inhibitPolicyMapping, 0);
  // The three octets 01 01 00 are dropped and the outer length falls from 0c to 09. An input that
  // spells out a default is thus accepted but not reproduced.
  EXPECT_EQ(ppi.encode(), hex("30 09 30 07 30 05 06 03 2a 03 04"));
  ppi.value.inhibitPolicyMapping = ppi.value.explicitPolicyReqd = ppi.value.inhibitAnyPolicy = 1;
  // Each flag adds three octets, so the outer length is 9 + 3 * 3 = 18, or 12 in hexadecimal. The
  // first flag has the BOOLEAN tag 01, the others have [0] and [1] as 80 and 81, and the stored 1
  // is written as ff.
  EXPECT_EQ(ppi.encode(), hex("30 12 30 07 30 05 06 03 2a 03 04 01 01 ff 80 01 ff 81 01 ff"));
}
