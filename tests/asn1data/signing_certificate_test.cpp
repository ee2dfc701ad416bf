// Signing-certificate references (ESS versions 1 and 2, and the CAdES form with any hash): small
// hand-built encodings with their statuses, the hash algorithm of version 2 that is present only
// when it was given, copies that outlive their source, and the attributes that openssl writes into
// CAdES signatures and time-stamp tokens, decoded through the attribute set.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

#include "asn1data/PKIX1Explicit88.h"
#include "tests/asn1data/fixtures.h"
#include "tests/asn1data/typed_value.h"

using namespace asn1test;
using namespace asn1data;

namespace {

const Bytes kSha256 = seq({Hex("06 09 60 86 48 01 65 03 04 02 01")});
const Bytes kSha512 = seq({Hex("06 09 60 86 48 01 65 03 04 02 03")});
const Bytes kHash20 = tlv(0x04, Bytes(20, 0x11));
const Bytes kHash32 = tlv(0x04, Bytes(32, 0x22));
const Bytes kHash64 = tlv(0x04, Bytes(64, 0x33));
// issuer CN=CA as a directory name, serial number 5
const Bytes kIssuer = seq({tlv(0xA4, seq({set({seq({Hex("06 03 55 04 03"), text(0x0C, "CA")})})}))});
const Bytes kIssuerSerial = seq({kIssuer, Hex("02 01 05")});

// Holds the OID 1.2.3.lastArc alone; 0x2A packs the first two arcs as 40*1+2. The content length
// is fixed at 3, so lastArc must stay below 128.
Bytes policy(uint8_t lastArc) { return seq({Bytes{0x06, 0x03, 0x2A, 0x03, lastArc}}); }

struct Case {
  const char* what;
  const char* type;
  Bytes der;
  int status;
};

// A case that decodes must also encode to the same bytes, copy into a context of its own and read
// back from its XER document; one that fails must fail with its status.
void runCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.status == 0) {
      expectRoundTrip(c.type, c.der);
      continue;
    }
    // A fresh value per failing case keeps an earlier error out of the next one. ASSERT leaves
    // only runCases: an unknown type name ends this table, while the calling test goes on.
    TypedValue v(c.type);
    ASSERT_TRUE(v.known());
    EXPECT_EQ(v.decode(c.der), c.status);
  }
}

// The first SEQUENCE anywhere in der whose first element is the given OID (an attribute).
Bytes findAttribute(const Bytes& der, size_t begin, size_t end, const Bytes& oid) {
  // Walks the sibling elements in [begin, end) depth first, reading single-byte tags and definite
  // lengths of at most three length bytes, so der is expected to be DER. The result includes the
  // element's own tag and length and can be decoded as an Attribute directly; an empty result
  // means not found.
  size_t i = begin;
  while (i + 2 <= end) {
    uint8_t id = der[i];
    size_t at = i + 1, len = der[at++];
    if (len & 0x80) {
      size_t k = len & 0x7F;
      // 82 01 2C gives k = 2 and len = (1 << 8) | 0x2C = 300. Both bounds are tested before the
      // length bytes are read.
      if (k > 3 || at + k > end) return {};
      for (len = 0; k--;) len = (len << 8) | der[at++];
    }
    // An element that overruns its parent ends this level with nothing found, and the walk goes on
    // one level up, after the parent. Without the test, the comparison and the copy below could
    // read past the buffer.
    if (at + len > end) return {};
    // oid carries its own tag and length, so it is compared with the very start of the contents;
    // the size test keeps std::equal inside the element.
    if (id == 0x30 && len >= oid.size() && std::equal(oid.begin(), oid.end(), der.begin() + at)) {
      return Bytes(der.begin() + i, der.begin() + at + len);
    }
    // Bit 0x20 marks a constructed element. Primitive contents, such as an OCTET STRING that wraps
    // further DER, are not searched.
    if (id & 0x20) {
      Bytes inner = findAttribute(der, at, at + len, oid);
      if (!inner.empty()) return inner;
    }
    i = at + len;
  }
  return {};
}

// 1.2.840.113549.1.9.16.2.arc with tag and length in front, the form findAttribute compares. Ten
// fixed content bytes and the arc make the length 0B, so arc must be below 128, as 12 and 47 are.
Bytes essOid(uint8_t arc) { return Bytes{0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, arc}; }

// The attribute's single value, decoded through the attribute set.
template <typename T>
T* attributeValue(TypedValue& attribute) {
  // T is not checked against the attribute's OID: the caller has to name the type that belongs to
  // it. The result points into the decoded value, so attribute must stay alive while it is used.
  // Null means a value count other than one, or a value without a decoded form.
  auto& a = attribute.as<ASN1T_Attribute>();
  if (a.values.count != 1) return nullptr;
  return static_cast<T*>(static_cast<ASN1OpenTypeField*>(a.values.head->data)->decoded);
}

Bytes octets(const ASN1OctStrValue& v) { return Bytes(v.data, v.data + v.numocts); }

}  // namespace

TEST(SigningCertificateTypes, VersionOneAndOtherCertificateIdentifiers) {
  const Bytes essCertId = seq({kHash20, kIssuerSerial});
  // The hash here is a CHOICE: a SEQUENCE of algorithm and hash, or a bare OCTET STRING as in
  // kHash20. The tag, 30 or 04, tells which.
  const Bytes otherCertId = seq({seq({kSha512, kHash64}), kIssuerSerial});
  // The statuses follow from where decoding stops. A required member that is absent gives
  // ASN_E_MISSING_REQ, one with another tag ASN_E_UNEXP_TAG. An optional member with another tag
  // counts as absent, so its element is left over and gives ASN_E_SEQ_OVERFLOW, like the INTEGER
  // 02 01 00 after the serial number. A BOOLEAN matches no alternative of the hash CHOICE, and the
  // issuer 30 00 lacks the one name it needs at least.
  runCases({
      {"no certificate", "SigningCertificate", Hex("30 02 30 00"), 0},
      {"a hash alone", "ESSCertID", seq({kHash20}), 0},
      {"a hash with issuer and serial", "ESSCertID", essCertId, 0},
      {"a unique identifier", "IssuerSerial", seq({kIssuer, Hex("02 01 05"), Hex("03 02 00 AB")}), 0},
      // policies keep the order they were given in
      {"certificates and policies", "SigningCertificate",
       seq({seq({essCertId, seq({kHash20})}), seq({policy(5), policy(4)})}), 0},
      {"a bare SHA-1 hash", "OtherCertID", seq({kHash20}), 0},
      {"a hash with its algorithm", "OtherCertID", otherCertId, 0},
      {"both hash forms", "OtherSigningCertificate",
       seq({seq({otherCertId, seq({kHash20})}), seq({policy(4)})}), 0},
      {"a third member that is no BIT STRING", "IssuerSerial", seq({kIssuer, Hex("02 01 05 02 01 00")}),
       ASN_E_SEQ_OVERFLOW},
      {"an empty issuer", "IssuerSerial", seq({Hex("30 00 02 01 05")}), ASN_E_CONSTRAINT},
      {"no serial number", "IssuerSerial", seq({kIssuer}), ASN_E_MISSING_REQ},
      {"no hash", "ESSCertID", Hex("30 00"), ASN_E_MISSING_REQ},
      {"a hash that is no OCTET STRING", "SigningCertificate", seq({seq({seq({Hex("02 01 00")})})}),
       ASN_E_UNEXP_TAG},
      {"a BOOLEAN for the hash", "OtherCertID", seq({Hex("01 01 FF")}), ASN_E_INV_CHOICE},
      {"policies that are no list", "OtherSigningCertificate", seq({Hex("30 00 02 01 00")}),
       ASN_E_SEQ_OVERFLOW},
  });
}

TEST(SigningCertificateTypes, VersionTwoIdentifiers) {
  // The algorithm is told from the hash by its tag, 30 against 04. After one algorithm the hash is
  // due, so a second SEQUENCE is an unexpected tag and not an overflow. SHA-256 written out has to
  // come back written out, although it is the default.
  runCases({
      {"a hash alone (SHA-256)", "ESSCertIDv2", seq({kHash32}), 0},
      {"SHA-256 written out", "ESSCertIDv2", seq({kSha256, kHash32, kIssuerSerial}), 0},
      {"SHA-512", "ESSCertIDv2", seq({kSha512, kHash64}), 0},
      {"no certificate", "SigningCertificateV2", Hex("30 02 30 00"), 0},
      {"certificates and policies", "SigningCertificateV2",
       seq({seq({seq({kHash32}), seq({kSha512, kHash64, kIssuerSerial})}), seq({policy(7), policy(6)})}), 0},
      {"an algorithm without its OID", "ESSCertIDv2", seq({seq({Hex("02 01 00")}), kHash32}), ASN_E_UNEXP_TAG},
      {"two algorithms", "ESSCertIDv2", seq({kSha256, kSha256, kHash32}), ASN_E_UNEXP_TAG},
      {"a fourth member", "ESSCertIDv2", seq({kHash32, kIssuerSerial, Hex("05 00")}), ASN_E_SEQ_OVERFLOW},
      {"no hash", "ESSCertIDv2", seq({kSha256}), ASN_E_MISSING_REQ},
      {"policies that are no list", "SigningCertificateV2", seq({Hex("30 00 02 01 00")}), ASN_E_SEQ_OVERFLOW},
      {"no certificate list", "SigningCertificateV2", Hex("30 00"), ASN_E_MISSING_REQ},
  });

  // indefinite lengths read back to the same value
  const Bytes der = seq({seq({seq({kSha512, kHash64, kIssuerSerial})}), seq({policy(7)})});
  Bytes ber;
  // Only the form of the lengths changes. encode writes definite ones, so it must give der again
  // and not ber.
  toIndefinite(der.data(), der.size(), ber);
  TypedValue v("SigningCertificateV2");
  ASSERT_EQ(v.decode(ber), 0);
  EXPECT_EQ(v.encode(), der);
}

TEST(SigningCertificateTypes, HashAlgorithmIsWrittenExactlyWhenPresent) {
  // decoding: the presence bit says whether the algorithm was there, SHA-256 or not
  const struct {
    Bytes der;
    uint32_t bits;
  } decoded[] = {
      {seq({kHash32}), 0},
      {seq({kSha256, kHash32}), ASN1T_ESSCertIDv2::hashAlgorithmPresent},
      {seq({kHash32, kIssuerSerial}), ASN1T_ESSCertIDv2::issuerSerialPresent},
  };
  for (const auto& d : decoded) {
    TypedValue v("ESSCertIDv2");
    ASSERT_EQ(v.decode(d.der), 0);
    // The whole mask is compared, so a bit set for a member that was not there fails as well.
    EXPECT_EQ(v.as<ASN1T_ESSCertIDv2>().m, d.bits);
  }

  // encoding a record filled by hand: the bit alone decides
  uint8_t hash[32];
  std::fill(std::begin(hash), std::end(hash), 0x22);
  ASN1T_ESSCertIDv2 id;
  id.certHash.numocts = sizeof(hash);
  id.certHash.data = hash;
  // Filled in for both passes: with the bit clear, even a complete algorithm must stay out of the
  // encoding. The leading 9 is the number of arcs.
  id.hashAlgorithm.algorithm = {9, {2, 16, 840, 1, 101, 3, 4, 2, 1}};
  for (bool present : {false, true}) {
    id.m = present ? ASN1T_ESSCertIDv2::hashAlgorithmPresent : 0;
    ASN1BEREncodeBuffer out;
    ASN1C_ESSCertIDv2 c(out, id);
    int len = c.Encode();
    ASSERT_GT(len, 0);
    EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), present ? seq({kSha256, kHash32}) : seq({kHash32}));
  }
}

TEST(SigningCertificateTypes, ListBuiltFromCopiesOutlivesItsSources) {
  const Bytes ids[] = {seq({kHash32, kIssuerSerial}), seq({kSha512, kHash64})};
  ASN1BEREncodeBuffer out;
  // Copies and list nodes are allocated in the context of out, which lives to the end of the test,
  // so Encode can still read them when the sources are destroyed.
  ASN1RunContext* ctxt = out.getContext();
  ASN1T_SigningCertificateV2 value;
  for (const Bytes& der : ids) {
    TypedValue source("ESSCertIDv2");
    ASSERT_EQ(source.decode(der), 0);
    auto* copy = static_cast<ASN1T_ESSCertIDv2*>(rtxMemAllocZ(ctxt, sizeof(ASN1T_ESSCertIDv2)));
    ASSERT_NE(copy, nullptr);
    // The copy has to be deep: source is destroyed at the end of each pass, and a copy sharing its
    // hash or issuer name would leave Encode reading freed memory.
    ASSERT_EQ(Copy_ESSCertIDv2(ctxt, &source.as<ASN1T_ESSCertIDv2>(), copy), 0);
    ASSERT_NE(rtDListAppend(ctxt, &value.certs, copy), nullptr);
  }   // the sources and their buffers are gone here
  ASN1C_SigningCertificateV2 c(out, value);
  int len = c.Encode();
  ASSERT_GT(len, 0);
  EXPECT_EQ(Bytes(out.getMsgPtr(), out.getMsgPtr() + len), seq({seq({ids[0], ids[1]})}));
}

TEST(SigningCertificateTypes, CadesSignatureOfOpenssl) {
  TempDir dir;
  // openssl computes the digest file over the DER form of the certificate, which is what certHash
  // covers, so the expected hash does not come from our own code.
  ASSERT_TRUE(run(dir.path(),
                  "openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem"
                  " -out c.pem -days 2 -subj /CN=signer && printf data > d.txt &&"
                  " openssl cms -sign -cades -in d.txt -signer c.pem -inkey k.pem -md sha256 -outform DER -out m.der"
                  " && openssl x509 -in c.pem -outform DER | openssl dgst -sha256 -binary > c.sha256"));
  const Bytes message = readFile(dir / "m.der");
  const Bytes der = findAttribute(message, 0, message.size(), essOid(47));
  ASSERT_FALSE(der.empty());
  expectRoundTrip("Attribute", der);

  TypedValue attribute("Attribute");
  ASSERT_EQ(attribute.decode(der), 0);
  auto* value = attributeValue<ASN1T_SigningCertificateV2>(attribute);
  ASSERT_NE(value, nullptr);
  ASSERT_EQ(value->certs.count, 1u);
  auto* id = static_cast<ASN1T_ESSCertIDv2*>(value->certs.head->data);
  EXPECT_EQ(id->m & ASN1T_ESSCertIDv2::hashAlgorithmPresent, 0u);   // SHA-256, left out
  EXPECT_EQ(octets(id->certHash), readFile(dir / "c.sha256"));
  EXPECT_NE(id->m & ASN1T_ESSCertIDv2::issuerSerialPresent, 0u);
  EXPECT_EQ(id->issuerSerial.issuer.count, 1u);
  EXPECT_EQ(value->m & ASN1T_SigningCertificateV2::policiesPresent, 0u);
}

TEST(SigningCertificateTypes, TimeStampTokensOfOpenssl) {
  TempDir dir;
  // openssl ts accepts a signer only with a critical timeStamping purpose, hence the extension.
  // One query and one certificate serve all three server settings.
  ASSERT_TRUE(run(dir.path(),
                  "openssl req -new -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout tsa.key"
                  " -out tsa.pem -days 2 -subj /CN=tsa -addext extendedKeyUsage=critical,timeStamping &&"
                  " echo 01 > serial && printf data > d.txt && openssl ts -query -data d.txt -sha256 -cert -out q.tsq"
                  " && openssl x509 -in tsa.pem -outform DER -out tsa.der"));
  const struct {
    const char* alg;   // ess_cert_id_alg of the server
    uint8_t arc;       // signingCertificate (12) or signingCertificateV2 (47)
    size_t hashSize;
    bool algorithmWritten;
  } servers[] = {{"sha1", 12, 20, false}, {"sha256", 47, 32, false}, {"sha512", 47, 64, true}};
  for (const auto& s : servers) {
    SCOPED_TRACE(s.alg);
    // ess_cert_id_chain = no limits the reference to the signer's own certificate, which is why
    // exactly one entry is expected below.
    const std::string config = std::string(
        "[ tsa ]\ndefault_tsa = server\n[ server ]\nserial = ./serial\nsigner_cert = ./tsa.pem\n"
        "signer_key = ./tsa.key\nsigner_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\n"
        "tsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = ") + s.alg + "\n";
    writeFile(dir / "tsa.cnf", Bytes(config.begin(), config.end()));
    std::string dgst = std::string("openssl dgst -") + s.alg + " -binary tsa.der > tsa.hash";
    ASSERT_TRUE(run(dir.path(), "openssl ts -reply -config tsa.cnf -queryfile q.tsq -token_out -out t.der && " + dgst));
    const Bytes token = readFile(dir / "t.der");
    EXPECT_TRUE(findAttribute(token, 0, token.size(), essOid(s.arc == 12 ? 47 : 12)).empty());
    const Bytes der = findAttribute(token, 0, token.size(), essOid(s.arc));
    ASSERT_FALSE(der.empty());
    expectRoundTrip("Attribute", der);

    TypedValue attribute("Attribute");
    ASSERT_EQ(attribute.decode(der), 0);
    const Bytes hash = readFile(dir / "tsa.hash");
    ASSERT_EQ(hash.size(), s.hashSize);
    if (s.arc == 12) {
      auto* value = attributeValue<ASN1T_SigningCertificate>(attribute);
      ASSERT_NE(value, nullptr);
      ASSERT_EQ(value->certs.count, 1u);
      EXPECT_EQ(octets(static_cast<ASN1T_ESSCertID*>(value->certs.head->data)->certHash), hash);
    } else {
      auto* value = attributeValue<ASN1T_SigningCertificateV2>(attribute);
      ASSERT_NE(value, nullptr);
      ASSERT_EQ(value->certs.count, 1u);
      auto* id = static_cast<ASN1T_ESSCertIDv2*>(value->certs.head->data);
      EXPECT_EQ(octets(id->certHash), hash);
      EXPECT_EQ((id->m & ASN1T_ESSCertIDv2::hashAlgorithmPresent) != 0, s.algorithmWritten);
    }
  }
}
