// CMS messages made by openssl (signed attached, detached, streamed BER, by several signers, with
// CAdES attributes, with RSA, EC and GOST keys; enveloped for key transport, key agreement and KEK
// recipients; digested, encrypted and id-data) decode through the content-type sets and re-encode
// byte for byte; streamed BER re-encodes as DER that openssl still verifies and decrypts; every
// encoding of ours is read back by openssl; copies outlive the message they were copied from.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "asn1data/CryptographicMessageSyntax.h"
#include "tests/asn1data/fixtures.h"

using namespace asn1test;
using namespace asn1data;

namespace {

// The signers and recipients of the messages: self-signed RSA and EC certificates.
class CmsPeers {
 public:
  explicit CmsPeers(const TempDir& dir) {
    std::ofstream(dir / "data.txt") << "Content of the message\n";
    ok_ = run(dir.path(), "openssl req -x509 -newkey rsa:2048 -nodes -keyout rsa.key -subj /CN=rsa -days 3 -out rsa.pem") &&
          run(dir.path(), "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ec.key "
                          "-subj /CN=ec -days 3 -out ec.pem") &&
          run(dir.path(), "openssl x509 -in rsa.pem -outform DER -out rsa.der");
    gost_ = gostAvailable(dir.path()) &&
            run(dir.path(), "openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes "
                            "-keyout gost.key -subj /CN=gost -days 3 -out gost.pem");
  }
  bool ok() const { return ok_; }
  bool gost() const { return gost_; }

 private:
  bool ok_ = false, gost_ = false;
};

struct Message {
  std::string name;
  std::string make;    // openssl arguments that write <name>.der
  std::string check;   // openssl arguments that accept our encoding in ours.der
  bool ber = false;    // indefinite lengths: our encoding is DER, not the same bytes
};

std::vector<Message> messages(bool gost) {
  const std::string sign = "openssl cms -sign -binary -in data.txt -outform DER ";
  const std::string verify = "openssl cms -verify -binary -inform DER -in ours.der -noverify -out /dev/null ";
  const std::string key = "000102030405060708090a0b0c0d0e0f";
  std::vector<Message> m = {
      {"attached", sign + "-nodetach -signer rsa.pem -inkey rsa.key", verify, false},
      {"detached", sign + "-signer rsa.pem -inkey rsa.key", verify + "-content data.txt", false},
      {"stream", sign + "-nodetach -stream -signer rsa.pem -inkey rsa.key", verify, true},
      {"signers", sign + "-nodetach -signer rsa.pem -inkey rsa.key -signer ec.pem -inkey ec.key", verify, false},
      {"cades", sign + "-nodetach -cades -md sha256 -signer ec.pem -inkey ec.key", verify, false},
      {"keytrans", "openssl cms -encrypt -binary -in data.txt -outform DER -aes128 -recip rsa.pem",
       "openssl cms -decrypt -inform DER -in ours.der -recip rsa.pem -inkey rsa.key | cmp - data.txt", false},
      {"keyid", "openssl cms -encrypt -binary -in data.txt -outform DER -keyid -aes256 -recip rsa.pem",
       "openssl cms -decrypt -inform DER -in ours.der -recip rsa.pem -inkey rsa.key | cmp - data.txt", false},
      {"keyagree", "openssl cms -encrypt -binary -in data.txt -outform DER -aes128 -recip ec.pem",
       "openssl cms -decrypt -inform DER -in ours.der -recip ec.pem -inkey ec.key | cmp - data.txt", false},
      {"kek", "openssl cms -encrypt -binary -in data.txt -outform DER -aes128 -secretkey " + key + " -secretkeyid 0102",
       "openssl cms -decrypt -inform DER -in ours.der -secretkey " + key + " -secretkeyid 0102 | cmp - data.txt",
       false},
      {"envstream", "openssl cms -encrypt -binary -in data.txt -outform DER -stream -aes128 -recip rsa.pem",
       "openssl cms -decrypt -inform DER -in ours.der -recip rsa.pem -inkey rsa.key | cmp - data.txt", true},
      {"digested", "openssl cms -digest_create -binary -in data.txt -outform DER -md sha256",
       "openssl cms -digest_verify -inform DER -in ours.der -out /dev/null", false},
      {"encrypted", "openssl cms -EncryptedData_encrypt -binary -in data.txt -outform DER -aes128 -secretkey " + key,
       "openssl cms -EncryptedData_decrypt -inform DER -in ours.der -secretkey " + key + " | cmp - data.txt",
       false},
      {"data", "openssl cms -data_create -binary -in data.txt -outform DER",
       "openssl cms -data_out -inform DER -in ours.der | cmp - data.txt", false},
  };
  if (gost) {
    m.push_back({"gost", "openssl cms -engine gost -sign -binary -in data.txt -outform DER -nodetach -signer gost.pem "
                         "-inkey gost.key",
                 "openssl cms -engine gost -verify -inform DER -in ours.der -noverify -out /dev/null", false});
  }
  return m;
}

// A decoded ContentInfo with the buffer that owns its parts.
struct DecodedMessage {
  std::unique_ptr<ASN1BERDecodeBuffer> buffer;
  ASN1T_ContentInfo value;
  int status = 0;
};

// inMessage: the message outlives the value, so open types are referenced in it, not copied.
void decode(const Bytes& bytes, DecodedMessage& d, bool inMessage = false) {
  d.buffer = std::make_unique<ASN1BERDecodeBuffer>(bytes.data(), static_cast<uint32_t>(bytes.size()));
  if (inMessage) rtContextSetFlag(d.buffer->getContext(), ASN1OPENTYPEINMSG);
  ASN1C_ContentInfo c(*d.buffer, d.value);
  d.status = c.Decode();
}

Bytes encode(ASN1T_ContentInfo& value) {
  ASN1BEREncodeBuffer out;
  ASN1C_ContentInfo c(out, value);
  int len = c.Encode();
  EXPECT_GT(len, 0);
  return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes();
}

Bytes bytesOf(const ASN1OpenTypeValue& v) { return Bytes(v.data, v.data + v.numocts); }

bool contains(const Bytes& hay, const Bytes& needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Certificates and signed attributes of a SignedData are kept as they were received.
void expectSignedMaterialKept(const ASN1T_SignedData& sd, const Bytes& input, const std::string& what) {
  ASSERT_TRUE(sd.m & ASN1T_SignedData::certificatesPresent) << what;
  for (ASN1DListNode* n = sd.certificates.head; n; n = n->next) {
    const auto* cert = static_cast<const ASN1T_CertificateChoices*>(n->data);
    EXPECT_EQ(cert->t, ASN1T_CertificateChoices::T_certificate) << what;
    EXPECT_TRUE(contains(input, bytesOf(cert->encoded))) << what;
  }
  for (ASN1DListNode* n = sd.signerInfos.head; n; n = n->next) {
    const auto* si = static_cast<const ASN1T_SignerInfo*>(n->data);
    if (!(si->m & ASN1T_SignerInfo::signedAttrsPresent)) continue;
    ASSERT_GT(si->signedAttrsEncoded.numocts, 2u) << what;
    EXPECT_EQ(si->signedAttrsEncoded.data[0], 0xA0) << what;
    EXPECT_TRUE(contains(input, bytesOf(si->signedAttrsEncoded))) << what;
  }
}

}  // namespace

TEST(CmsRoundTrip, OpenSslMessagesReencodeAndAreReadBack) {
  TempDir dir;
  CmsPeers peers(dir);
  ASSERT_TRUE(peers.ok());
  for (const auto& m : messages(peers.gost())) {
    ASSERT_TRUE(run(dir.path(), m.make + " -out " + m.name + ".der")) << m.name;
    Bytes input = readFile(dir / (m.name + ".der"));
    DecodedMessage d;
    decode(input, d);
    ASSERT_EQ(d.status, 0) << m.name;
    ASSERT_NE(d.value.content.decoded, nullptr) << m.name;
    Bytes ours = encode(d.value);
    if (m.ber) {
      EXPECT_NE(ours, input) << m.name;
      EXPECT_EQ(input[1], 0x80) << m.name;   // the peer really wrote indefinite lengths
    } else {
      EXPECT_EQ(ours, input) << m.name;
    }
    writeFile(dir / "ours.der", ours);
    EXPECT_TRUE(run(dir.path(), m.check)) << m.name;
    EXPECT_TRUE(run(dir.path(), "openssl cms -cmsout -print -inform DER -in ours.der")) << m.name;
    if (d.value.contentType.numids == 7 && d.value.contentType.subid[6] == 2) {
      expectSignedMaterialKept(*static_cast<ASN1T_SignedData*>(d.value.content.decoded), input, m.name);
    }

    // a deep copy outlives the message it was copied from and encodes the same
    ASN1BEREncodeBuffer holder;
    ASN1T_ContentInfo copy;
    ASSERT_EQ(Copy_ContentInfo(holder.getContext(), &d.value, &copy), 0) << m.name;
    d.buffer.reset();   // the decoded parts go with the message's context
    Bytes again;
    {
      ASN1BEREncodeBuffer out;
      ASN1C_ContentInfo c(out, copy);
      int len = c.Encode();
      ASSERT_GT(len, 0) << m.name;
      again.assign(out.getMsgPtr(), out.getMsgPtr() + len);
    }
    EXPECT_EQ(again, ours) << m.name;
  }
}

TEST(CmsRoundTrip, SignedCertificateIsTheIssuedBytes) {
  TempDir dir;
  CmsPeers peers(dir);
  ASSERT_TRUE(peers.ok());
  ASSERT_TRUE(run(dir.path(), "openssl cms -sign -binary -in data.txt -outform DER -nodetach -stream -signer rsa.pem "
                              "-inkey rsa.key -out s.der"));
  Bytes input = readFile(dir / "s.der");
  DecodedMessage d;
  decode(input, d, true);
  ASSERT_EQ(d.status, 0);
  const auto* sd = static_cast<ASN1T_SignedData*>(d.value.content.decoded);
  ASSERT_EQ(sd->certificates.count, 1u);
  const auto* cert = static_cast<const ASN1T_CertificateChoices*>(sd->certificates.head->data);
  EXPECT_EQ(bytesOf(cert->encoded), readFile(dir / "rsa.der"));
  // the streamed content arrives in segments: they are referenced in the message, not gathered
  const ASN1T_EncapsulatedContentInfo& eci = sd->encapContentInfo;
  ASSERT_TRUE(eci.m & ASN1T_EncapsulatedContentInfo::eContentPresent);
  EXPECT_EQ(eci.eContent.numocts, 0u);
  EXPECT_GE(eci.eContentSegments.data, input.data());
  EXPECT_LT(eci.eContentSegments.data, input.data() + input.size());
  std::string content;
  ASSERT_EQ(eng::octetSegments(&eci.eContentSegments, [](void* arg, const uint8_t* p, uint32_t n) {
              static_cast<std::string*>(arg)->append(reinterpret_cast<const char*>(p), n);
              return 0;
            }, &content), 0);
  EXPECT_EQ(content, "Content of the message\n");
}

int appendSegment(void* arg, const uint8_t*, uint32_t n) {
  auto* total = static_cast<std::pair<uint64_t, uint32_t>*>(arg);
  total->first += n;
  ++total->second;
  return 0;
}

// A large streamed message decodes with memory that does not grow with its content: the
// content's segments are walked in the message, never gathered.
TEST(CmsRoundTrip, LargeStreamedContentIsNotGathered) {
  TempDir dir;
  CmsPeers peers(dir);
  ASSERT_TRUE(peers.ok());
  const uint64_t size = 8u << 20;
  ASSERT_TRUE(run(dir.path(), "openssl rand -out big.bin " + std::to_string(size)));
  ASSERT_TRUE(run(dir.path(), "openssl cms -sign -binary -in big.bin -outform DER -nodetach -stream "
                              "-signer rsa.pem -inkey rsa.key -out big.der"));
  Bytes input = readFile(dir / "big.der");
  DecodedMessage d;
  decode(input, d, true);
  ASSERT_EQ(d.status, 0);
  ASN1HeapStats stats{};
  ASSERT_TRUE(rtHeapGetStats(&d.buffer->getContext()->dataHeap, &stats));
  EXPECT_LT(stats.bytesReserved, 1u << 20);
  const auto* sd = static_cast<ASN1T_SignedData*>(d.value.content.decoded);
  std::pair<uint64_t, uint32_t> total{0, 0};
  ASSERT_EQ(eng::octetSegments(&sd->encapContentInfo.eContentSegments, &appendSegment, &total), 0);
  EXPECT_EQ(total.first, size);
  EXPECT_GT(total.second, 1u);
  // written back with its content as received, the message still verifies
  writeFile(dir / "ours.der", encode(d.value));
  EXPECT_TRUE(run(dir.path(), "openssl cms -verify -binary -inform DER -in ours.der -noverify -out out.bin && "
                              "cmp out.bin big.bin"));
}

TEST(CmsRoundTrip, PasswordRecipientsAreAnUnknownAlternative) {
  TempDir dir;
  CmsPeers peers(dir);
  ASSERT_TRUE(peers.ok());
  ASSERT_TRUE(run(dir.path(), "openssl cms -encrypt -binary -in data.txt -outform DER -aes128 -pwri_password secret -out p.der"));
  DecodedMessage d;
  Bytes input = readFile(dir / "p.der");
  decode(input, d);
  EXPECT_EQ(d.status, ASN_E_INV_CHOICE);
}

// A streamed message's content (a constructed eContent) is joined into one octet run in XER: the
// document carries it in hexadecimal, reads back to the same content, and the message re-encoded
// from the document still verifies.
TEST(CmsRoundTrip, StreamedContentKeepsItsOctetsThroughXer) {
  TempDir dir;
  CmsPeers peers(dir);
  ASSERT_TRUE(peers.ok());
  ASSERT_TRUE(run(dir.path(), "openssl cms -sign -binary -in data.txt -outform DER -nodetach -stream -signer rsa.pem "
                              "-inkey rsa.key -out s.der"));
  Bytes input = readFile(dir / "s.der");
  DecodedMessage d;
  decode(input, d, true);
  ASSERT_EQ(d.status, 0);
  ASSERT_GT(static_cast<ASN1T_SignedData*>(d.value.content.decoded)->encapContentInfo.eContentSegments.numocts, 0u);
  std::string xml;
  {
    ASN1XEREncodeBuffer out;
    ASN1C_ContentInfo c(out, d.value);
    ASSERT_EQ(c.Encode(), 0);
    xml.assign(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
  }
  const Bytes content = readFile(dir / "data.txt");
  std::string hexContent;
  for (uint8_t b : content) {
    static const char kHex[] = "0123456789ABCDEF";
    hexContent += kHex[b >> 4];
    hexContent += kHex[b & 15];
  }
  EXPECT_NE(xml.find("<eContent>" + hexContent + "</eContent>"), std::string::npos) << xml;

  ASN1XERDecodeBuffer xin(reinterpret_cast<const uint8_t*>(xml.data()), static_cast<uint32_t>(xml.size()));
  ASN1T_ContentInfo back;
  ASN1C_ContentInfo c(xin, back);
  ASSERT_EQ(c.Decode(), 0) << xml;
  ASSERT_NE(back.content.decoded, nullptr);
  const auto& eci = static_cast<ASN1T_SignedData*>(back.content.decoded)->encapContentInfo;
  EXPECT_EQ(Bytes(eci.eContent.data, eci.eContent.data + eci.eContent.numocts), content);
  writeFile(dir / "ours.der", encode(back));
  EXPECT_TRUE(run(dir.path(), "openssl cms -verify -binary -inform DER -in ours.der -noverify -out out.bin && "
                              "cmp out.bin data.txt"));
}
