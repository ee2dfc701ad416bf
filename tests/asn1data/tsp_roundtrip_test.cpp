// Time-stamp requests and tokens made by openssl ts (with and without nonce, policy, certificate
// request; tokens with accuracy, ordering and a TSA name, ESS identifiers of both versions) decode
// into typed values, the token's TSTInfo through the encapsulated content-type set, and re-encode
// byte for byte; openssl verifies the token we write back. Hand-made encodings for the statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "asn1data/PKIXTSP.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1test;
using namespace asn1data;
using asn1rt_test::Hex;

namespace {

// A time-stamp authority: a CA, a TSA certificate for time stamping, and its configuration.
class OpenSslTsa {
 public:
  // Each temporary stream is closed at the end of its statement, so the files are complete before
  // openssl reads them. tsa2 differs from tsa1 by leaving out accuracy, ordering and the TSA name,
  // and by a SHA-1 certificate reference.
  explicit OpenSslTsa(const TempDir& dir) {
    std::ofstream(dir / "data.txt") << "Data to be stamped\n";
    std::ofstream(dir / "tsa.cnf")
        << "[tsa]\ndefault_tsa = tsa1\n"
           "[tsa1]\nserial = ./serial\nsigner_cert = ./tsa.pem\nsigner_key = ./tsa.key\ncerts = ./ca.pem\n"
           "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\nother_policies = 1.2.3.4.5\n"
           "digests = sha1, sha256\naccuracy = secs:1, millisecs:500, microsecs:100\nordering = yes\n"
           "tsa_name = yes\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n"
           "[tsa2]\nserial = ./serial\nsigner_cert = ./tsa.pem\nsigner_key = ./tsa.key\n"
           "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha1, sha256\ness_cert_id_alg = sha1\n"
           "[ext]\nextendedKeyUsage = critical,timeStamping\nbasicConstraints = CA:FALSE\n";
    std::ofstream(dir / "serial") << "01\n";
    // The order matters: the CA must exist before it signs the TSA request, and the ext section
    // gives the TSA certificate the critical purpose openssl ts insists on. The chain stops at the
    // first failure. A gtest ASSERT cannot be used in a constructor, so the tests check ok()
    // first.
    ok_ = run(dir.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -subj /CN=TS-CA -days 3 -out ca.pem") &&
          run(dir.path(), "openssl req -new -newkey rsa:2048 -nodes -keyout tsa.key -subj /CN=TSA -out tsa.csr") &&
          run(dir.path(), "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3 "
                          "-extfile tsa.cnf -extensions ext -out tsa.pem");
  }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

// Decodes der and, if that succeeds, encodes the value at once, while der still exists: several
// callers pass a temporary. T is the value type and C its control class, used in both directions.
template <typename T, typename C>
struct DecodedValue {
  // Kept because the error details are read from it after a failed decode. Being declared before
  // value, it is destroyed after it, so value may point into memory of its context.
  std::unique_ptr<ASN1BERDecodeBuffer> buffer;
  T value;
  int status = 0;
  Bytes reencoded;

  explicit DecodedValue(const Bytes& der) {
    buffer = std::make_unique<ASN1BERDecodeBuffer>(der.data(), static_cast<uint32_t>(der.size()));
    C c(*buffer, value);
    status = c.Decode();
    if (status < 0) return;
    ASN1BEREncodeBuffer out;
    C e(out, value);
    int len = e.Encode();
    // A failed encoding leaves reencoded empty and has no status of its own; it shows as a
    // mismatch where the caller compares the bytes.
    if (len > 0) reencoded.assign(out.getMsgPtr(), out.getMsgPtr() + len);
  }
};


}  // namespace

TEST(TspRoundTrip, RequestsAndTokensOfOpenSsl) {
  TempDir dir;
  OpenSslTsa tsa(dir);
  ASSERT_TRUE(tsa.ok());
  struct Case {
    std::string name, query, section;
    bool nonce, certReq, policy;
  };
  // tsa1 lists 1.2.3.4.5 under other_policies, so it grants the first request. openssl adds a
  // nonce unless given -no_nonce, hence the true in that row.
  const Case cases[] = {
      {"full", "-sha256 -cert -tspolicy 1.2.3.4.5", "tsa1", true, true, true},
      {"bare", "-sha1 -no_nonce", "tsa2", false, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(dir.path(), "openssl ts -query -data data.txt " + c.query + " -out " + c.name + ".tsq")) << c.name;
    Bytes query = readFile(dir / (c.name + ".tsq"));
    DecodedValue<ASN1T_TimeStampReq, ASN1C_TimeStampReq> req(query);
    ASSERT_EQ(req.status, 0) << c.name;
    EXPECT_EQ(req.reencoded, query) << c.name;
    EXPECT_STREQ(req.value.version, "0x01") << c.name;
    EXPECT_EQ((req.value.m & ASN1T_TimeStampReq::noncePresent) != 0, c.nonce) << c.name;
    EXPECT_EQ((req.value.m & ASN1T_TimeStampReq::reqPolicyPresent) != 0, c.policy) << c.name;
    // certReq is judged by its value and not by a bit in m: FALSE is the default, so a request
    // without it reads as 0.
    EXPECT_EQ(req.value.certReq != 0, c.certReq) << c.name;

    ASSERT_TRUE(run(dir.path(), "openssl ts -reply -config tsa.cnf -section " + c.section + " -queryfile " +
                                    c.name + ".tsq -token_out -out " + c.name + ".tst")) << c.name;
    Bytes token = readFile(dir / (c.name + ".tst"));
    DecodedValue<ASN1T_TimeStampToken, ASN1C_TimeStampToken> tok(token);
    ASSERT_EQ(tok.status, 0) << c.name;
    // sd and info below both point into tok. The content type of the token selects SignedData, and
    // the type of its encapsulated content selects TSTInfo; null would mean that a level stayed
    // undecoded.
    const auto* sd = static_cast<ASN1T_SignedData*>(tok.value.content.decoded);
    ASSERT_NE(sd, nullptr) << c.name;
    // the peer writes its certificates in the order of the chain; ours are a DER set
    if (sd->certificates.count < 2) {
      EXPECT_EQ(tok.reencoded, token) << c.name;
    } else {
      // Sorting the set moves whole certificates but changes no length, so the size still has to
      // agree.
      EXPECT_EQ(tok.reencoded.size(), token.size()) << c.name;
    }
    const auto* info = static_cast<ASN1T_TSTInfo*>(sd->encapContentInfo.eContentView.decoded);
    ASSERT_NE(info, nullptr) << c.name;
    EXPECT_STREQ(info->version, "0x01");
    EXPECT_EQ(info->messageImprint.hashedMessage.numocts, c.name == "full" ? 32u : 20u);
    EXPECT_EQ(info->genTime[std::strlen(info->genTime) - 1], 'Z');
    EXPECT_EQ((info->m & ASN1T_TSTInfo::noncePresent) != 0, c.nonce) << c.name;
    if (c.nonce) {
      EXPECT_STREQ(info->nonce, req.value.nonce);
    }
    if (c.name == "full") {
      ASSERT_TRUE(info->m & ASN1T_TSTInfo::accuracyPresent);
      EXPECT_EQ(info->accuracy.seconds, 1);
      EXPECT_EQ(info->accuracy.millis, 500);
      EXPECT_EQ(info->accuracy.micros, 100);
      EXPECT_NE(info->ordering, 0);
      EXPECT_TRUE(info->m & ASN1T_TSTInfo::tsaPresent);
      // 1.2.3.4.5 has five arcs, and the last one separates the requested policy from the default
      // 1.2.3.4.1.
      EXPECT_EQ(info->policy.numids, 5u);
      EXPECT_EQ(info->policy.subid[4], 5u);
    }
    writeFile(dir / "ours.tst", tok.reencoded);
    // The signature covers the signed attributes and not the set of certificates, so a token with
    // sorted certificates still verifies. The bare token was requested without certificates, so
    // -untrusted has to supply the one of the TSA.
    EXPECT_TRUE(run(dir.path(), "openssl ts -verify -token_in -in ours.tst -queryfile " + c.name +
                                    ".tsq -CAfile ca.pem -untrusted tsa.pem")) << c.name;
  }
}

// Responses, granted and rejected: the token is handed on as the authority sent it, and our
// encoding of a response is read back by openssl.
TEST(TspRoundTrip, ResponsesKeepTheTokenAsReceived) {
  TempDir dir;
  OpenSslTsa tsa(dir);
  ASSERT_TRUE(tsa.ok());
  // The default tsa1 accepts sha1 and sha256 only, so the sha512 query yields the rejection.
  // granted.tst is the token as openssl itself cuts it out, the reference for the bytes we keep.
  ASSERT_TRUE(run(dir.path(), "openssl ts -query -data data.txt -sha256 -cert -out q.tsq && "
                              "openssl ts -reply -config tsa.cnf -queryfile q.tsq -out granted.tsr && "
                              "openssl ts -reply -in granted.tsr -token_out -out granted.tst && "
                              "openssl ts -query -data data.txt -sha512 -out r.tsq && "
                              "openssl ts -reply -config tsa.cnf -queryfile r.tsq -out rejected.tsr"));
  for (const char* name : {"granted", "rejected"}) {
    const bool granted = std::string(name) == "granted";
    Bytes der = readFile(dir / (std::string(name) + ".tsr"));
    // as sent, and as BER with indefinite lengths, which a re-encoding would not reproduce
    Bytes ber;
    toIndefinite(der.data(), der.size(), ber);
    // Pointers are used so that the address tells, further down, which of the two forms was
    // decoded.
    for (const Bytes* input : {&der, &ber}) {
      DecodedValue<ASN1T_TimeStampResp, ASN1C_TimeStampResp> resp(*input);
      ASSERT_EQ(resp.status, 0) << name;
      EXPECT_EQ(resp.value.status.status, granted ? 0u : 2u) << name;
      EXPECT_EQ((resp.value.m & ASN1T_TimeStampResp::timeStampTokenPresent) != 0, granted) << name;
      if (!granted) {
        EXPECT_TRUE(resp.value.status.m & ASN1T_PKIStatusInfo::failInfoPresent) << name;
        // A rejection has no token and so no certificates to reorder: both inputs must encode to
        // der, the indefinite one with its lengths made definite.
        EXPECT_EQ(resp.reencoded, der) << name;
        continue;
      }
      const ASN1OpenTypeValue& kept = resp.value.timeStampTokenEncoded;
      Bytes token(kept.data, kept.data + kept.numocts);
      if (input == &der) {
        EXPECT_EQ(token, readFile(dir / "granted.tst"));
        EXPECT_EQ(resp.reencoded.size(), der.size());   // certificates in DER order
      } else {
        // The byte after the tag is the length; 0x80 there marks the indefinite form, which DER
        // does not allow and a rebuilt token would therefore have lost.
        EXPECT_EQ(token[1], 0x80);   // the token as received, not rebuilt
        EXPECT_NE(resp.reencoded, *input);
      }
    }
    DecodedValue<ASN1T_TimeStampResp, ASN1C_TimeStampResp> resp(der);
    writeFile(dir / "ours.tsr", resp.reencoded);
    EXPECT_TRUE(run(dir.path(), "openssl ts -reply -in ours.tsr -text")) << name;
    if (granted) {
      const ASN1OpenTypeValue& kept = resp.value.timeStampTokenEncoded;
      writeFile(dir / "kept.tst", Bytes(kept.data, kept.data + kept.numocts));
      EXPECT_TRUE(run(dir.path(), "openssl ts -verify -token_in -in kept.tst -queryfile q.tsq -CAfile ca.pem "
                                  "-untrusted tsa.pem"));
      EXPECT_TRUE(run(dir.path(), "openssl ts -verify -in ours.tsr -queryfile q.tsq -CAfile ca.pem -untrusted tsa.pem"));
    }
  }
  // a bare ContentInfo is not a response
  EXPECT_LT((DecodedValue<ASN1T_TimeStampResp, ASN1C_TimeStampResp>(readFile(dir / "granted.tst")).status), 0);
}

TEST(TspCases, StatusesAndConstraints) {
  struct Case {
    const char* name;
    const char* der;
    int status;
  };
  // millis has tag 80 and micros 81, each limited to 1..999: 01 f4 is 500, 03 e7 is 999 and 03 e8
  // is 1000. Every member is optional, so an empty SEQUENCE is valid, while the NULL matches none
  // and is left over.
  const Case accuracy[] = {
      {"empty", "30 00", 0},
      {"all", "30 0a 02 01 01 80 02 01 f4 81 01 64", 0},
      {"micros 999", "30 04 81 02 03 e7", 0},
      {"millis 1000", "30 04 80 02 03 e8", ASN_E_CONSTRAINT},
      {"millis 0", "30 03 80 01 00", ASN_E_CONSTRAINT},
      {"fourth element", "30 05 02 01 01 05 00", ASN_E_SEQ_OVERFLOW},
  };
  for (const auto& c : accuracy) {
    DecodedValue<ASN1T_Accuracy, ASN1C_Accuracy> d(Hex(c.der));
    EXPECT_EQ(d.status, c.status) << c.name;
    if (c.status == 0) {
      EXPECT_EQ(d.reencoded, Hex(c.der)) << c.name;
    }
  }
  // a millis or micros out of 1..999 names its member and the value, decoding and encoding alike
  const struct {
    const char* der;
    const char* field;
    const char* value;
  } ranges[] = {
      {"30 04 80 02 03 e8", "pvalue->millis", "1000"},
      {"30 03 80 01 00", "pvalue->millis", "0"},
      {"30 03 81 01 00", "pvalue->micros", "0"},
      {"30 07 80 01 01 81 02 04 00", "pvalue->micros", "1024"},
  };
  for (const auto& r : ranges) {
    DecodedValue<ASN1T_Accuracy, ASN1C_Accuracy> d(Hex(r.der));
    ASSERT_EQ(d.status, ASN_E_CONSTRAINT) << r.der;
    // Reachable because DecodedValue keeps its decode buffer. The count is asserted before params
    // is indexed: first the member, then its value as decimal text.
    const ASN1ErrorInfo& e = d.buffer->getErrorInfo();
    ASSERT_EQ(e.paramCount, 2) << r.der;
    EXPECT_STREQ(e.params[0], r.field) << r.der;
    EXPECT_STREQ(e.params[1], r.value) << r.der;
  }
  for (const bool micros : {false, true}) {
    ASN1BEREncodeBuffer out;
    ASN1T_Accuracy acc;
    // Only the member under test gets its bit, so the error cannot come from the other one. 1000
    // is one above the limit.
    acc.m = micros ? ASN1T_Accuracy::microsPresent : ASN1T_Accuracy::millisPresent;
    (micros ? acc.micros : acc.millis) = 1000;
    ASN1C_Accuracy ac(out, acc);
    EXPECT_EQ(ac.Encode(), ASN_E_CONSTRAINT);
    const ASN1ErrorInfo& e = out.getErrorInfo();
    ASSERT_EQ(e.paramCount, 2);
    EXPECT_STREQ(e.params[0], micros ? "pvalue->micros" : "pvalue->millis");
    EXPECT_STREQ(e.params[1], "1000");
  }

  // TSTInfo: the required members, then optional ones; a tsa under a primitive [0] is read too
  const Bytes head = cat({Hex("02 01 01 06 03 2a 03 04"),
                          seq({Hex("30 09 06 05 2b 0e 03 02 1a 05 00"), tlv(0x04, Bytes(20, 0))}),
                          Hex("02 01 05")});
  const Bytes genTime = text(0x18, "20260101000000Z");
  // Context tag 2 makes the name a DNS name. The [0] around it is an explicit wrapper, which DER
  // would write as A0, constructed, instead of 80.
  const Bytes tsaName = tlv(0x80, text(0x82, "tsa.example"));
  struct Info {
    const char* name;
    Bytes der;
    int status;
  };
  // genTime is the fifth required member: ending before it is a missing member, an INTEGER in its
  // place an unexpected tag. Optional members can be skipped, so the tsa may follow genTime
  // directly. Only extensions, tag a1, may come after it, and that list needs at least one entry.
  const Info infos[] = {
      {"required only", seq({head, genTime}), 0},
      {"ends after serialNumber", seq({head}), ASN_E_MISSING_REQ},
      {"fifth not a time", seq({head, Hex("02 01 01")}), ASN_E_UNEXP_TAG},
      {"tsa primitive [0]", seq({head, genTime, tsaName}), 0},
      {"element after the tsa", seq({head, genTime, tsaName, Hex("05 00")}), ASN_E_SEQ_OVERFLOW},
      {"empty extensions", seq({head, genTime, Hex("a1 00")}), ASN_E_CONSTRAINT},
  };
  for (const auto& i : infos) {
    DecodedValue<ASN1T_TSTInfo, ASN1C_TSTInfo> d(i.der);
    EXPECT_EQ(d.status, i.status) << i.name;
  }
  // an explicit ordering FALSE reads as absent, and is not written again
  DecodedValue<ASN1T_TSTInfo, ASN1C_TSTInfo> ordered(seq({head, genTime, Hex("01 01 00")}));
  ASSERT_EQ(ordered.status, 0);
  EXPECT_EQ(ordered.value.ordering, 0);
  EXPECT_EQ(ordered.reencoded, seq({head, genTime}));

  ASN1BEREncodeBuffer out;
  // a request: certReq FALSE is not written, TRUE is 01 01 ff after the nonce; the version text
  // with leading zeros is the INTEGER 1
  ASN1T_TimeStampReq req;
  req.version = "0x0001";
  req.messageImprint.hashAlgorithm.algorithm = ASN1ObjIdValue{5, {1, 3, 14, 3, 2, 26}};
  static const uint8_t digest[20] = {};
  req.messageImprint.hashedMessage.numocts = 20;
  req.messageImprint.hashedMessage.data = digest;
  // rc stays bound to req and out for both encodings, so the changes made to req further down
  // reach the second Encode without a new object.
  ASN1C_TimeStampReq rc(out, req);
  int len = rc.Encode();
  ASSERT_GT(len, 0);
  // Copied out before the second Encode writes to the same buffer.
  const Bytes plain(out.getMsgPtr(), out.getMsgPtr() + len);
  // The message is shorter than 128 bytes, so its header takes two bytes and the version starts at
  // offset 2. The text 0x0001 must shrink to the minimal contents, a single 01.
  EXPECT_EQ(Bytes(plain.begin() + 2, plain.begin() + 5), Hex("02 01 01"));
  req.certReq = 1;
  // The nonce is written only with its bit set, whereas certReq needs just a nonzero value.
  req.m = ASN1T_TimeStampReq::noncePresent;
  req.nonce = "0x2a";
  len = rc.Encode();
  ASSERT_GT(len, 0);
  const Bytes full(out.getMsgPtr(), out.getMsgPtr() + len);
  // The nonce and certReq end the message with three bytes each: 2a is the nonce's value 42, and
  // ff is the one form DER allows for TRUE.
  EXPECT_EQ(Bytes(full.end() - 6, full.end()), Hex("02 01 2a 01 01 ff"));
}
