// Enveloped-data cryptography: content ciphers against `openssl enc` in any chunking, key
// transport to RSA and GOST recipients both ways with `openssl cms`, and refused input.
#include "platform/msg/envelope_crypto.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "asn1data/CryptographicMessageSyntax.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"
#include "tests/asn1data/fixtures.h"
#include "tests/support/temp_home.h"

using asn1test::Bytes;
using asn1test::cat;
using asn1test::readFile;
using asn1test::seq;
using asn1test::tlv;
using asn1test::writeFile;
using platform::msg::ContentCipher;
namespace fs = std::filesystem;

namespace {

// Checks content encryption and key transport for CMS enveloped data, using the openssl command
// line as the independent other side. A ContentCipher makes or takes a content key and yields an
// AlgorithmIdentifier; WrapKeyForRecipient packs its key for a certificate, and UnwrapKey recovers
// it through the recipient's provider. The suite creates its recipients once, and the tests share
// them and one working directory, where files such as plain.bin and m.der are overwritten from
// case to case. Small DER helpers build messages, take them apart and damage chosen fields. GOST
// cases run when the openssl engine is available.
const char* kAes128 = "2.16.840.1.101.3.4.1.2";
const char* kAes192 = "2.16.840.1.101.3.4.1.22";
const char* kAes256 = "2.16.840.1.101.3.4.1.42";
const char* kDes3 = "1.2.840.113549.3.7";
const char* kGost89 = "1.2.643.2.2.21";

// Complete DER elements, tag and length included, so they can go straight into seq. The arcs pack
// as usual: 2.16 becomes 2*40+16 = 0x60, and 840 = 6*128+72 becomes 0x86 0x48.
const Bytes kOidAes256 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x2A};
const Bytes kOidAes128 = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x02};
const Bytes kOidRc2 = {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x02};
const Bytes kOidGost89 = {0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15};
const Bytes kSetCryptoProA = {0x06, 0x07, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x1F, 0x01};       // 1.2.643.2.2.31.1
const Bytes kSetTc26Z = {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01};  // 1.2.643.7.1.2.5.1.1
const Bytes kSetUnknown = {0x06, 0x03, 0x2A, 0x03, 0x04};                                   // 1.2.3.4

Bytes Octets(const Bytes& b) { return tlv(0x04, b); }
// Deterministic bytes whose 256-byte stretches differ from their neighbours: index 0 gives 0 and
// index 256 gives 1, through the shifted term. A lost, repeated or swapped block therefore shows
// in a comparison, which a plain 256-byte cycle could hide.
Bytes Pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + (i >> 8));
  return b;
}
// Two digits for each byte, leading zero kept, as openssl enc wants its -K and -iv values.
std::string Hex(const Bytes& b) {
  static const char* k = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}

// The code a failed call left (0 when it succeeded).
DWORD FailureOf(const std::function<bool()>& call) {
  // Without this a stale code could pass for the call's own. A call that fails and sets no code
  // gives 0, which then misses the code a row expects.
  SetLastError(0);
  return call() ? 0 : GetLastError();
}

// Feeds `in` to the cipher in chunks of `chunk` bytes (0: one call) and finishes it.
bool Pump(ContentCipher& c, const Bytes& in, size_t chunk, Bytes* out) {
  out->clear();
  // One more than the input keeps the step above zero for empty input too. The loop then does not
  // run and Final alone produces the output.
  if (chunk == 0) chunk = in.size() + 1;
  for (size_t at = 0; at < in.size(); at += chunk) {
    if (!c.Update(in.data() + at, std::min(chunk, in.size() - at), out)) return false;
  }
  // Update and Final add to the same vector, which is why it is cleared once at the start and not
  // between chunks.
  return c.Final(out);
}

// A key-exchange key pair in a container of its own, with a self-signed certificate for it.
struct Recipient {
  std::string name;
  DWORD type = 0;
  const char* contentOid = nullptr;  // what a sender picks for this recipient
  bool gost = false;
  // Copies of a Recipient share this handle and the certificate. The entry in recipients_ stands
  // for the ownership, and TearDownTestSuite releases both once.
  HCRYPTPROV prov = 0;
  PCCERT_CONTEXT cert = nullptr;
  fs::path certPem, keyPem;
};

// Key pairs, certificates and the directory are static, made once and reused by the tests, so a
// test must not change a recipient. What a test writes into the directory stays there for the next
// one.
class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Comes first: the engine check, the key containers and the certificate files below all use
    // this directory.
    dir_ = new testsupport::TempHome("sigmora-envelope");
    gost_ = asn1test::gostAvailable(dir_->path());
    Make("rsa", PROV_RSA_AES, kAes256, "-sha256");
    // Same kind as "rsa" but another key; it serves as the wrong private key when unwrapping.
    // "g256b" plays that part for GOST.
    Make("rsa2", PROV_RSA_AES, kAes256, "-sha256");
    if (gost_) {
      Make("g2001", PROV_GOST_2001_DH, kGost89, "-md_gost94");
      Make("g256", PROV_GOST_2012_256, kGost89, "-md_gost12_256");
      Make("g512", PROV_GOST_2012_512, kGost89, "-md_gost12_512");
      Make("g256b", PROV_GOST_2012_256, kGost89, "-md_gost12_256");
    }
  }
  static void TearDownTestSuite() {
    // Certificates and providers are released before the directory that holds the key files goes
    // away.
    for (auto& [name, r] : recipients_) {
      CertFreeCertificateContext(r.cert);
      CryptReleaseContext(r.prov, 0);
    }
    recipients_.clear();
    delete dir_;
    dir_ = nullptr;
  }

  // Generates the key through the provider, then has openssl issue a self-signed certificate from
  // that very key file. Both sides thus hold the same pair: the provider by its handle, openssl by
  // the PEM path. The entry is stored last, so a failed ASSERT leaves no half-made recipient in
  // the map.
  static void Make(const std::string& name, DWORD type, const char* contentOid, const char* md) {
    Recipient r;
    r.name = name;
    r.type = type;
    r.contentOid = contentOid;
    r.gost = type != PROV_RSA_AES;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptAcquireContextA(&r.prov, name.c_str(), nullptr, type, CRYPT_NEWKEYSET)) << name;
    ASSERT_TRUE(CryptGenKey(r.prov, AT_KEYEXCHANGE, 0, &key)) << name;
    // Only the handle goes; the pair stays in its container, where openssl reads it below.
    CryptDestroyKey(key);
    r.keyPem = dir_->user() / "keys" / name / "exchange.pem";
    r.certPem = dir_->path() / (name + ".pem");
    ASSERT_TRUE(asn1test::run(dir_->path(), "openssl req " + Engine(r) + " -new -x509 -days 2 " + md + " -subj /CN=" +
                                                 name + " -key " + r.keyPem.string() + " -out " + r.certPem.string() +
                                                 " && openssl x509 -in " + r.certPem.string() + " -outform DER -out " + name +
                                                 ".der"))
        << name;
    Bytes der = readFile(dir_->path() / (name + ".der"));
    r.cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    ASSERT_NE(r.cert, nullptr) << name;
    recipients_[name] = r;
  }
  static std::string Engine(const Recipient& r) { return r.gost ? "-engine gost" : ""; }

  // The recipients a test runs over: RSA always, GOST when the engine is there.
  static std::vector<const Recipient*> Families() {
    std::vector<const Recipient*> out{&recipients_["rsa"]};
    if (gost_) {
      for (const char* n : {"g2001", "g256", "g512"}) out.push_back(&recipients_[n]);
    }
    return out;
  }
  // Map nodes do not move, so references and pointers taken from here stay valid while the suite
  // runs. An unknown name would create an empty entry, so GOST names are to be asked for only when
  // gost_ is set.
  static const Recipient& R(const std::string& name) { return recipients_[name]; }

  // The content key of a cipher, carried through an RSA recipient and back.
  static Bytes KeyOf(const ContentCipher& c) {
    Bytes ri, key;
    // The RSA recipient serves for GOST content keys as well, as the key is just octets to this
    // transport. The tests of content ciphers that call this therefore depend on wrapping and
    // unwrapping too.
    const Recipient& r = R("rsa");
    EXPECT_TRUE(platform::msg::WrapKeyForRecipient(r.cert, c, &ri));
    const Bytes& alg = c.AlgorithmIdentifierDer();
    EXPECT_TRUE(platform::msg::UnwrapKey(ri.data(), ri.size(), alg.data(), alg.size(), r.prov, AT_KEYEXCHANGE, &key));
    return key;
  }

  static testsupport::TempHome* dir_;
  static bool gost_;
  static std::map<std::string, Recipient> recipients_;
};

testsupport::TempHome* EnvelopeTest::dir_ = nullptr;
bool EnvelopeTest::gost_ = false;
std::map<std::string, Recipient> EnvelopeTest::recipients_;

// ContentInfo { envelopedData, EnvelopedData { 0, { ri }, { data, alg, [0] ciphertext } } }
Bytes EnvelopedMessage(const Bytes& ri, const Bytes& alg, const Bytes& ciphertext) {
  const Bytes envelopedOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
  const Bytes dataOid = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  // The ciphertext is an implicitly tagged [0] OCTET STRING in primitive form, hence 0x80 and not
  // 0xA0.
  Bytes eci = seq({dataOid, alg, tlv(0x80, ciphertext)});
  // Version 0 fits recipient infos that are themselves version 0 and no optional fields. The 0x31
  // is the SET around the single recipient info.
  Bytes env = seq({tlv(0x02, {0x00}), tlv(0x31, ri), eci});
  return seq({envelopedOid, tlv(0xA0, env)});
}

// The parts of an enveloped message, taken apart with the generated types and written again.
struct Envelope {
  std::vector<Bytes> recipientInfos;
  Bytes contentAlg;
  Bytes ciphertext;
};

template <typename T, typename F>
Bytes Encoded(T* value, F encode) {
  ASN1BEREncodeBuffer out;
  // A length of zero or less means that encoding failed. The expectation records it, and the
  // caller gets empty bytes instead of a range built from a bad length.
  int len = encode(out.getContext(), value, ASN1EXPL);
  EXPECT_GT(len, 0);
  return len > 0 ? Bytes(out.getMsgPtr(), out.getMsgPtr() + len) : Bytes();
}

// Returns false when the message does not decode or its content was left undecoded. The parts are
// written to new byte vectors, so nothing in the result points into the decoded structures, which
// end with this function.
bool TakeApart(const Bytes& message, Envelope* out) {
  ASN1BERDecodeBuffer in(message.data(), static_cast<uint32_t>(message.size()));
  asn1data::ASN1T_ContentInfo ci;
  asn1data::ASN1C_ContentInfo control(in, ci);
  if (control.Decode() != 0 || !ci.content.decoded) return false;
  // The content type is not compared here, so the function is to be given enveloped data only.
  auto* env = static_cast<asn1data::ASN1T_EnvelopedData*>(ci.content.decoded);
  for (ASN1DListNode* n = env->recipientInfos.head; n; n = n->next) {
    out->recipientInfos.push_back(
        Encoded(static_cast<asn1data::ASN1T_RecipientInfo*>(n->data), asn1data::BerEncode_RecipientInfo));
  }
  out->contentAlg = Encoded(&env->encryptedContentInfo.contentEncryptionAlgorithm, asn1data::BerEncode_AlgorithmIdentifier);
  const ASN1OctStrValue& ct = env->encryptedContentInfo.encryptedContent;
  out->ciphertext.assign(ct.data, ct.data + ct.numocts);
  return true;
}

// ---- DER surgery on a received structure ----
struct Node {
  // Bit 0x20 decides which member is in use: 0x30 is constructed and fills kids, while 0x04 and
  // 0x80 are primitive and fill content. Lengths are not stored, so an edit cannot leave a stale
  // one behind.
  uint8_t tag = 0;
  Bytes content;             // primitive
  std::vector<Node> kids;    // constructed
  bool constructed() const { return tag & 0x20; }
};

// Reads sibling elements until the range is used up and recurses into constructed ones, so a
// nested element must fill its parent exactly. Tags are taken as one byte. On failure the output
// may already hold earlier siblings.
bool Parse(const uint8_t* p, size_t n, std::vector<Node>* out) {
  while (n) {
    if (n < 2) return false;
    Node node;
    node.tag = p[0];
    size_t len = p[1], hdr = 2;
    if (len & 0x80) {
      size_t k = len & 0x7F;
      // A count of 0 is the indefinite form, which is refused here; more than three length bytes
      // are refused too. For 82 01 2C the count is 2, the length 0x012C = 300 and the header 4
      // bytes.
      if (k == 0 || k > 3 || n < 2 + k) return false;
      len = 0;
      for (size_t i = 0; i < k; ++i) len = (len << 8) | p[2 + i];
      hdr += k;
    }
    // Compared by subtraction, which cannot wrap because the checks above keep hdr within n.
    if (len > n - hdr) return false;
    if (node.constructed()) {
      if (!Parse(p + hdr, len, &node.kids)) return false;
    } else {
      node.content.assign(p + hdr, p + hdr + len);
    }
    out->push_back(std::move(node));
    p += hdr + len;
    n -= hdr + len;
  }
  return true;
}

// The reverse of Parse. Lengths are worked out anew from the innermost element outwards, so a
// child may grow, shrink or vanish and its parents still come out well formed.
Bytes Write(const Node& node) {
  if (!node.constructed()) return tlv(node.tag, node.content);
  Bytes c;
  for (const Node& k : node.kids) {
    Bytes b = Write(k);
    c.insert(c.end(), b.begin(), b.end());
  }
  return tlv(node.tag, c);
}

// Expects exactly one element with nothing after it. Otherwise the expectations fail the test,
// though it goes on with the first element or an empty node.
Node Tree(const Bytes& der) {
  std::vector<Node> top;
  EXPECT_TRUE(Parse(der.data(), der.size(), &top));
  EXPECT_EQ(top.size(), 1u);
  return top.empty() ? Node() : top[0];
}

// ---- Content ciphers ----

TEST_F(EnvelopeTest, DecryptsOpensslEncOutputInAnyChunking) {
  struct Row {
    const char* what;
    Bytes oid;
    const char* enc;     // openssl enc's cipher option
    size_t keyLen, ivLen;
    Bytes paramSet;      // GOST only
    const char* env;     // the engine's parameter set for openssl enc
  } rows[] = {
      {"AES-128", kOidAes128, "-aes-128-cbc", 16, 16, {}, ""},
      {"AES-192", {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x01, 0x16}, "-aes-192-cbc", 24, 16, {}, ""},
      {"AES-256", kOidAes256, "-aes-256-cbc", 32, 16, {}, ""},
      {"3DES", {0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07}, "-des-ede3-cbc", 24, 8, {}, ""},
      {"GOST 28147-89, TC26-Z", kOidGost89, "-engine gost -gost89", 32, 8, kSetTc26Z, "CRYPT_PARAMS=1.2.643.7.1.2.5.1.1"},
      {"GOST 28147-89, CryptoPro-A", kOidGost89, "-engine gost -gost89", 32, 8, kSetCryptoProA,
       "CRYPT_PARAMS=1.2.643.2.2.31.1"},
  };
  const fs::path& d = dir_->path();
  // Sizes around the block and the GOST key-meshing interval (1024 bytes).
  for (size_t size : {size_t{0}, size_t{1}, size_t{16}, size_t{1025}, size_t{40000}}) {
    Bytes plain = Pattern(size);
    writeFile(d / "plain.bin", plain);
    for (const Row& row : rows) {
      if (!row.paramSet.empty() && !gost_) continue;
      // Dropping the first bytes starts the key at pattern index 3 (0x89) and the IV at index 5
      // (0x8F), so key, IV and plaintext all begin differently and a mix-up between them shows.
      Bytes key = Pattern(row.keyLen + 3), iv = Pattern(row.ivLen + 5);
      key.erase(key.begin(), key.begin() + 3);
      iv.erase(iv.begin(), iv.begin() + 5);
      // For rows with no setting, env just runs the command. The GOST engine takes its parameter
      // set from CRYPT_PARAMS, as the enc command line here names none.
      ASSERT_TRUE(asn1test::run(d, std::string("env ") + row.env + " openssl enc " + row.enc + " -e -K " + Hex(key) +
                                       " -iv " + Hex(iv) + " -in plain.bin -out cipher.bin"))
          << row.what;
      Bytes ciphertext = readFile(d / "cipher.bin");
      // For the CBC ciphers the parameters are the bare IV; GOST has a SEQUENCE of the IV and the
      // parameter set OID.
      Bytes alg = row.paramSet.empty() ? seq({row.oid, Octets(iv)}) : seq({row.oid, seq({Octets(iv), row.paramSet})});
      // Chunks of 1 and 7 split blocks, 16 keeps to AES block borders and 0 passes everything at
      // once. Each run needs a new cipher, since Final ends the old one.
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{16}, size_t{4096}, size_t{0}}) {
        auto c = ContentCipher::NewForDecrypt(alg.data(), alg.size(), key.data(), key.size());
        ASSERT_NE(c, nullptr) << row.what;
        Bytes out;
        ASSERT_TRUE(Pump(*c, ciphertext, chunk, &out)) << row.what << " chunk " << chunk;
        EXPECT_EQ(out, plain) << row.what << " size " << size << " chunk " << chunk;
      }
    }
  }
}

TEST_F(EnvelopeTest, EncryptsTheSameContentInAnyChunking) {
  std::vector<const char*> oids = {kAes128, kAes192, kAes256, kDes3};
  if (gost_) oids.push_back(kGost89);
  for (const char* oid : oids) {
    for (size_t size : {size_t{0}, size_t{15}, size_t{40000}}) {
      Bytes plain = Pattern(size);
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{1024}, size_t{65536}}) {
        auto enc = ContentCipher::NewForEncrypt(oid, nullptr);
        ASSERT_NE(enc, nullptr) << oid;
        EXPECT_STREQ(enc->AlgorithmOid(), oid);
        Bytes ciphertext, back;
        ASSERT_TRUE(Pump(*enc, plain, chunk, &ciphertext)) << oid;
        // CBC pads to a whole block (an empty content is one block); GOST CFB does not pad.
        size_t block = std::strcmp(oid, kGost89) == 0 ? 1 : std::strcmp(oid, kDes3) == 0 ? 8 : 16;
        // For 15 bytes AES gives (15/16+1)*16 = 16. For 40000 bytes, already whole blocks, it
        // gives 2501*16 = 40016, and 3DES gives 5001*8 = 40008.
        EXPECT_EQ(ciphertext.size(), block == 1 ? size : (size / block + 1) * block) << oid;
        Bytes key = KeyOf(*enc);
        const Bytes& alg = enc->AlgorithmIdentifierDer();
        auto dec = ContentCipher::NewForDecrypt(alg.data(), alg.size(), key.data(), key.size());
        ASSERT_NE(dec, nullptr) << oid;
        // Decrypted in one call whatever the encrypting chunk was, so state wrongly carried
        // between Update calls would show here.
        ASSERT_TRUE(Pump(*dec, ciphertext, 0, &back)) << oid;
        EXPECT_EQ(back, plain) << oid << " size " << size << " chunk " << chunk;
      }
    }
  }
}

TEST_F(EnvelopeTest, FreshKeyAndIvEveryTimeAndGostParameterSetAsAsked) {
  auto a = ContentCipher::NewForEncrypt(kAes256, nullptr), b = ContentCipher::NewForEncrypt(kAes256, nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->AlgorithmIdentifierDer(), b->AlgorithmIdentifierDer());  // the IV
  EXPECT_NE(KeyOf(*a), KeyOf(*b));
  // The skip leaves the test body, so it stands after the AES checks, which need no engine.
  if (!gost_) GTEST_SKIP() << "no GOST engine";

  auto contains = [](const Bytes& hay, const Bytes& needle) {
    return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
  };
  auto def = ContentCipher::NewForEncrypt(kGost89, nullptr);
  ASSERT_NE(def, nullptr);
  // With no hint the TC26-Z set is chosen. The search includes the OID's tag and length, so part
  // of a longer OID does not match.
  EXPECT_TRUE(contains(def->AlgorithmIdentifierDer(), kSetTc26Z));
  // A parameter set asked for as an OID, or as whole parameters (whose IV is not reused).
  Bytes givenIv(8, 0x42);
  Bytes wholeParams = seq({Octets(givenIv), kSetCryptoProA});
  for (const Bytes& params : {kSetCryptoProA, wholeParams}) {
    // The hint points into params without copying it, so it must not outlive this turn of the
    // loop. The casts are there because the structure has non-const pointers.
    CRYPT_ALGORITHM_IDENTIFIER hint{const_cast<char*>(kGost89), {static_cast<DWORD>(params.size()), const_cast<BYTE*>(params.data())}};
    auto c = ContentCipher::NewForEncrypt(kGost89, &hint);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(contains(c->AlgorithmIdentifierDer(), kSetCryptoProA));
    EXPECT_FALSE(contains(c->AlgorithmIdentifierDer(), givenIv));
    // The set is used, not only written: a decryptor under the other set gives other bytes.
    Bytes plain = Pattern(100), ciphertext, back;
    ASSERT_TRUE(Pump(*c, plain, 0, &ciphertext));
    Bytes key = KeyOf(*c);
    Bytes alg = c->AlgorithmIdentifierDer();
    auto right = ContentCipher::NewForDecrypt(alg.data(), alg.size(), key.data(), key.size());
    ASSERT_TRUE(right && Pump(*right, ciphertext, 0, &back));
    EXPECT_EQ(back, plain);
    Node tree = Tree(alg);
    // Child 1 is the parameters and its child 1 the set OID. A node holds content without a
    // header, hence the skip of two bytes; Write adjusts the lengths for the longer OID.
    tree.kids[1].kids[1].content = Bytes(kSetTc26Z.begin() + 2, kSetTc26Z.end());
    Bytes otherAlg = Write(tree);
    auto wrong = ContentCipher::NewForDecrypt(otherAlg.data(), otherAlg.size(), key.data(), key.size());
    // This mode has no padding to check, so decrypting under the wrong set still succeeds and only
    // the bytes tell the difference.
    ASSERT_TRUE(wrong && Pump(*wrong, ciphertext, 0, &back));
    EXPECT_NE(back, plain);
  }
}

TEST_F(EnvelopeTest, RefusesBadAlgorithmsKeysAndPadding) {
  const Bytes iv16(16, 1), key32(32, 2);
  struct Row {
    const char* what;
    Bytes alg;
    size_t keyLen;
    // Codes are pinned for each row because similar damage is reported differently: an AES IV of
    // 15 octets is NTE_BAD_DATA, but a GOST IV of 7 octets is CRYPT_E_ASN1_CORRUPT.
    HRESULT code;
    bool gost;
  } rows[] = {
      {"unknown algorithm", seq({kOidRc2, Octets(Bytes(8, 1))}), 16, NTE_BAD_ALGID, false},
      {"IV of 15 octets", seq({kOidAes256, Octets(Bytes(15, 1))}), 32, NTE_BAD_DATA, false},
      {"IV of 17 octets", seq({kOidAes256, Octets(Bytes(17, 1))}), 32, NTE_BAD_DATA, false},
      {"NULL parameters", seq({kOidAes256, {0x05, 0x00}}), 32, NTE_BAD_DATA, false},
      {"no parameters", seq({kOidAes256}), 32, NTE_BAD_DATA, false},
      {"IV with a bad length", seq({kOidAes256, {0x04, 0x20, 0x01}}), 32, CRYPT_E_ASN1_CORRUPT, false},
      {"key of 16 octets for AES-256", seq({kOidAes256, Octets(iv16)}), 16, NTE_BAD_KEY, false},
      {"no key", seq({kOidAes256, Octets(iv16)}), 0, NTE_BAD_KEY, false},
      {"not a SEQUENCE", Octets(iv16), 32, CRYPT_E_ASN1_BADTAG, false},
      {"cut short", Bytes{0x30, 0x20, 0x06}, 32, CRYPT_E_ASN1_CORRUPT, false},
      {"bytes after it", cat({seq({kOidAes256, Octets(iv16)}), {0x00}}), 32, CRYPT_E_ASN1_CORRUPT, false},
      {"empty", {}, 32, CRYPT_E_ASN1_EOD, false},
      {"GOST, unknown parameter set", seq({kOidGost89, seq({Octets(Bytes(8, 1)), kSetUnknown})}), 32, NTE_BAD_ALGID, true},
      {"GOST, IV of 7 octets", seq({kOidGost89, seq({Octets(Bytes(7, 1)), kSetTc26Z})}), 32, CRYPT_E_ASN1_CORRUPT, true},
      {"GOST, IV alone", seq({kOidGost89, Octets(Bytes(8, 1))}), 32, CRYPT_E_ASN1_BADTAG, true},
      {"GOST, key of 24 octets", seq({kOidGost89, seq({Octets(Bytes(8, 1)), kSetTc26Z})}), 24, NTE_BAD_KEY, true},
  };
  for (const Row& r : rows) {
    if (r.gost && !gost_) continue;
    EXPECT_EQ(FailureOf([&] {
                // A key length of 0 goes with a null pointer; otherwise the first keyLen octets of
                // the 32-octet key are used.
                return ContentCipher::NewForDecrypt(r.alg.data(), r.alg.size(), r.keyLen ? key32.data() : nullptr,
                                                    r.keyLen) != nullptr;
              }),
              static_cast<DWORD>(r.code))
        << r.what;
  }
  // RC2-CBC and AES-256-GCM are real algorithms that are not offered, while the last two strings
  // are no OIDs; the answer is the same for the four.
  for (const char* oid : {"1.2.840.113549.3.2", "2.16.840.1.101.3.4.1.46", "", "x"}) {
    EXPECT_EQ(FailureOf([&] { return ContentCipher::NewForEncrypt(oid, nullptr) != nullptr; }),
              static_cast<DWORD>(NTE_BAD_ALGID))
        << oid;
  }
  EXPECT_EQ(FailureOf([&] { return ContentCipher::NewForEncrypt(nullptr, nullptr) != nullptr; }),
            static_cast<DWORD>(NTE_BAD_ALGID));
  if (gost_) {
    CRYPT_ALGORITHM_IDENTIFIER hint{const_cast<char*>(kGost89),
                                    {static_cast<DWORD>(kSetUnknown.size()), const_cast<BYTE*>(kSetUnknown.data())}};
    EXPECT_EQ(FailureOf([&] { return ContentCipher::NewForEncrypt(kGost89, &hint) != nullptr; }),
              static_cast<DWORD>(NTE_BAD_ALGID));
  }

  // Padding: a whole block of it, with its last byte turned from 16 into 17; a ciphertext that
  // is not whole blocks. Neither decrypts, and a finished cipher takes no more.
  auto enc = ContentCipher::NewForEncrypt(kAes128, nullptr);
  Bytes plain(16, 'p'), ciphertext, out;
  ASSERT_TRUE(enc && Pump(*enc, plain, 0, &ciphertext));
  ASSERT_EQ(ciphertext.size(), 32u);
  Bytes key = KeyOf(*enc);
  const Bytes& alg = enc->AlgorithmIdentifierDer();
  Bytes badPadding = ciphertext;
  // In CBC a bit changed in one ciphertext block changes the same bit of the next plaintext block.
  // The second block is sixteen bytes of 0x10, so its last byte becomes 0x11, or 17, more than a
  // block can hold.
  badPadding[15] ^= 0x01;
  // 31 bytes, one short of two blocks.
  Bytes cut(ciphertext.begin(), ciphertext.end() - 1);
  for (const Bytes& bad : {badPadding, cut}) {
    auto dec = ContentCipher::NewForDecrypt(alg.data(), alg.size(), key.data(), key.size());
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(FailureOf([&] { return Pump(*dec, bad, 0, &out); }), static_cast<DWORD>(NTE_BAD_DATA));
    // The failed run has used the cipher up: even well-formed input gets a key state error, not a
    // data error.
    EXPECT_EQ(FailureOf([&] { return dec->Update(plain.data(), plain.size(), &out); }),
              static_cast<DWORD>(NTE_BAD_KEY_STATE));
  }
}

// ---- Key transport ----

TEST_F(EnvelopeTest, OpensslDecryptsMessagesAroundOurRecipientInfos) {
  Bytes plain = Pattern(40000);
  writeFile(dir_->path() / "plain.bin", plain);
  struct Case {
    const Recipient* r;
    const char* oid;
  };
  std::vector<Case> cases = {{&R("rsa"), kAes256}, {&R("rsa"), kAes128}, {&R("rsa"), kDes3}};
  if (gost_) {
    for (const char* n : {"g2001", "g256", "g512"}) cases.push_back({&R(n), kGost89});
  }
  for (const Case& c : cases) {
    auto enc = ContentCipher::NewForEncrypt(c.oid, nullptr);
    ASSERT_NE(enc, nullptr);
    Bytes ciphertext, ri;
    ASSERT_TRUE(Pump(*enc, plain, 65536, &ciphertext));
    ASSERT_TRUE(platform::msg::WrapKeyForRecipient(c.r->cert, *enc, &ri)) << c.r->name;
    // Just the recipient info, the algorithm and the ciphertext come from the code under test; the
    // frame around them is built here.
    writeFile(dir_->path() / "m.der", EnvelopedMessage(ri, enc->AlgorithmIdentifierDer(), ciphertext));
    // Without this the output of an earlier case could stand in for a decryption that wrote
    // nothing.
    std::remove((dir_->path() / "out.bin").c_str());
    EXPECT_TRUE(asn1test::run(dir_->path(), "openssl cms " + Engine(*c.r) + " -decrypt -inform DER -in m.der -recip " +
                                                c.r->certPem.string() + " -inkey " + c.r->keyPem.string() +
                                                " -binary -out out.bin"))
        << c.r->name << " " << c.oid;
    EXPECT_EQ(readFile(dir_->path() / "out.bin"), plain) << c.r->name << " " << c.oid;
  }
}

TEST_F(EnvelopeTest, UnwrapsOpensslRecipientInfosAndDecryptsTheirContent) {
  Bytes plain = Pattern(5000);
  writeFile(dir_->path() / "plain.bin", plain);
  struct Case {
    const Recipient* r;
    const char* cipher;
  };
  std::vector<Case> cases = {{&R("rsa"), "-aes256"}, {&R("rsa"), "-aes192"}, {&R("rsa"), "-aes128"}, {&R("rsa"), "-des3"}};
  if (gost_) {
    for (const char* n : {"g2001", "g256", "g512"}) cases.push_back({&R(n), "-gost89"});
  }
  for (const Case& c : cases) {
    ASSERT_TRUE(asn1test::run(dir_->path(), "openssl cms " + Engine(*c.r) + " -encrypt -binary -outform DER " + c.cipher +
                                                " -in plain.bin -out m.der " + c.r->certPem.string()))
        << c.r->name << c.cipher;
    Envelope e;
    ASSERT_TRUE(TakeApart(readFile(dir_->path() / "m.der"), &e)) << c.r->name << c.cipher;
    ASSERT_EQ(e.recipientInfos.size(), 1u);
    Bytes key, out;
    const Bytes& ri = e.recipientInfos[0];
    // The content algorithm goes in along with the recipient info, because the recovered key is
    // checked against the length that algorithm needs.
    ASSERT_TRUE(platform::msg::UnwrapKey(ri.data(), ri.size(), e.contentAlg.data(), e.contentAlg.size(), c.r->prov,
                                         AT_KEYEXCHANGE, &key))
        << c.r->name << c.cipher << " " << std::hex << GetLastError();
    auto dec = ContentCipher::NewForDecrypt(e.contentAlg.data(), e.contentAlg.size(), key.data(), key.size());
    ASSERT_NE(dec, nullptr) << c.r->name << c.cipher;
    // 1000 is no multiple of the 16-byte AES block, so the chunk borders fall inside blocks.
    ASSERT_TRUE(Pump(*dec, e.ciphertext, 1000, &out)) << c.r->name << c.cipher;
    EXPECT_EQ(out, plain) << c.r->name << c.cipher;
  }
}

TEST_F(EnvelopeTest, UnwrapRefusesWrongKeysAndDamagedRecipientInfos) {
  auto aes256 = ContentCipher::NewForEncrypt(kAes256, nullptr), aes128 = ContentCipher::NewForEncrypt(kAes128, nullptr);
  ASSERT_TRUE(aes256 && aes128);
  const Bytes alg256 = aes256->AlgorithmIdentifierDer();
  Bytes rsaRi, rsa128Ri, key;
  ASSERT_TRUE(platform::msg::WrapKeyForRecipient(R("rsa").cert, *aes256, &rsaRi));
  ASSERT_TRUE(platform::msg::WrapKeyForRecipient(R("rsa").cert, *aes128, &rsa128Ri));
  // Gives the failure code, or 0 for success, and leaves any recovered key in the shared variable,
  // which later checks read.
  auto unwrap = [&](const Bytes& ri, const Bytes& alg, HCRYPTPROV prov) {
    return FailureOf([&] {
      return platform::msg::UnwrapKey(ri.data(), ri.size(), alg.data(), alg.size(), prov, AT_KEYEXCHANGE, &key);
    });
  };

  // RSAES-OAEP as openssl writes it unwraps; a label, a hash not taken for OAEP, and parameters
  // that are no RSAES-OAEP-params are refused. Key agreement is another way of carrying a key.
  writeFile(dir_->path() / "plain.bin", Bytes{1, 2, 3});
  // Has openssl make a message and keeps its recipient info. Any failure comes back as empty
  // bytes, which the ASSERT after the three calls catches before they are used.
  auto oaep = [&](const std::string& options) {
    Envelope e;
    if (!asn1test::run(dir_->path(), "openssl cms -encrypt -binary -outform DER -aes256 -in plain.bin -out m.der -recip " +
                                         R("rsa").certPem.string() + " -keyopt rsa_padding_mode:oaep" + options) ||
        !TakeApart(readFile(dir_->path() / "m.der"), &e)) {
      return Bytes();
    }
    return e.recipientInfos.at(0);
  };
  const Bytes oaepRi = oaep(""), oaepLabelRi = oaep(" -keyopt rsa_oaep_label:0102"),
              oaepMd5Ri = oaep(" -keyopt rsa_oaep_md:md5");
  ASSERT_FALSE(oaepRi.empty() || oaepLabelRi.empty() || oaepMd5Ri.empty());
  Node oaepBadParams = Tree(oaepRi);
  // Child 2 of a key transport recipient info is the key encryption algorithm; cutting it to one
  // child keeps the OID and drops the parameters.
  oaepBadParams.kids.at(2).kids.resize(1);  // the OID, then an INTEGER as parameters
  oaepBadParams.kids.at(2).kids.push_back(Node{0x02, {0x00}, {}});
  Node kari = Tree(rsaRi);
  // Only the outer tag changes: [1] is the key agreement choice of RecipientInfo, so the tag alone
  // must lead to the refusal.
  kari.tag = 0xA1;

  struct Row {
    const char* what;
    Bytes ri;
    Bytes alg;
    HCRYPTPROV prov;
    HRESULT code;
  } rows[] = {
      {"another RSA key", rsaRi, alg256, R("rsa2").prov, NTE_BAD_DATA},
      {"a key of the wrong length for the content", rsa128Ri, alg256, R("rsa").prov, NTE_BAD_DATA},
      {"RSA-OAEP", oaepRi, alg256, R("rsa").prov, 0},
      {"RSA-OAEP with a label", oaepLabelRi, alg256, R("rsa").prov, CRYPT_E_UNKNOWN_ALGO},
      {"RSA-OAEP with MD5", oaepMd5Ri, alg256, R("rsa").prov, CRYPT_E_UNKNOWN_ALGO},
      {"RSA-OAEP, parameters not RSAES-OAEP-params", Write(oaepBadParams), alg256, R("rsa").prov, CRYPT_E_ASN1_CORRUPT},
      {"key agreement", Write(kari), alg256, R("rsa").prov, CRYPT_E_UNKNOWN_ALGO},
      {"garbage", Bytes(40, 0x5A), alg256, R("rsa").prov, CRYPT_E_ASN1_CORRUPT},
      {"empty", Bytes(), alg256, R("rsa").prov, CRYPT_E_ASN1_EOD},
      {"unknown content algorithm", rsaRi, seq({kOidRc2, Octets(Bytes(8, 1))}), R("rsa").prov, NTE_BAD_ALGID},
      {"no provider", rsaRi, alg256, 0, NTE_BAD_UID},
  };
  for (const Row& r : rows) EXPECT_EQ(unwrap(r.ri, r.alg, r.prov), static_cast<DWORD>(r.code)) << r.what;
  // Every truncation fails cleanly.
  for (size_t n = 0; n < rsaRi.size(); ++n) {
    // The code depends on where the cut falls, so the check asks for any failure rather than a
    // particular one.
    Bytes cut(rsaRi.begin(), rsaRi.begin() + static_cast<long>(n));
    EXPECT_NE(unwrap(cut, alg256, R("rsa").prov), 0u) << n;
  }
  // The refusals above say nothing about what is left in key, so a good unwrap sets the value that
  // the BER form is compared with.
  ASSERT_TRUE(platform::msg::UnwrapKey(rsaRi.data(), rsaRi.size(), alg256.data(), alg256.size(), R("rsa").prov,
                                       AT_KEYEXCHANGE, &key));
  EXPECT_EQ(key.size(), 32u);
  // BER: the same recipient info with an indefinite outer length.
  Bytes indefinite = {0x30, 0x80};
  Node whole = Tree(rsaRi);
  for (const Node& k : whole.kids) {
    Bytes b = Write(k);
    indefinite.insert(indefinite.end(), b.begin(), b.end());
  }
  indefinite.insert(indefinite.end(), {0x00, 0x00});
  Bytes first = key;
  EXPECT_EQ(unwrap(indefinite, alg256, R("rsa").prov), 0u);
  EXPECT_EQ(key, first);

  if (!gost_) GTEST_SKIP() << "no GOST engine";
  auto gost = ContentCipher::NewForEncrypt(kGost89, nullptr);
  ASSERT_NE(gost, nullptr);
  const Bytes algGost = gost->AlgorithmIdentifierDer();
  Bytes gostRi;
  ASSERT_TRUE(platform::msg::WrapKeyForRecipient(R("g256").cert, *gost, &gostRi));
  // The GostR3410-KeyTransport inside encryptedKey, edited part by part.
  auto edit = [&](const std::function<void(Node&)>& change) {
    // Child 3, encryptedKey, is an OCTET STRING whose content is DER itself. It is parsed as a
    // second tree and written back inside out, so each edit leaves valid DER and the refusal comes
    // from the changed field, not from a broken length.
    Node ri = Tree(gostRi);
    Node kt = Tree(ri.kids[3].content);
    change(kt);
    ri.kids[3].content = Write(kt);
    return Write(ri);
  };
  // Child 0 holds the wrapped key first and its MAC last. One flipped bit in either must be
  // noticed, since the MAC covers the key.
  Bytes macFlipped = edit([](Node& kt) { kt.kids[0].kids.back().content[0] ^= 1; });
  Bytes keyFlipped = edit([](Node& kt) { kt.kids[0].kids[0].content[5] ^= 1; });
  // Child 1 holds the parameter set, the ephemeral key and, last, the UKM, which drops from 8
  // octets to 7 here.
  Bytes shortUkm = edit([](Node& kt) { kt.kids[1].kids.back().content.pop_back(); });
  Bytes noEphemeralKey = edit([](Node& kt) { kt.kids[1].kids.erase(kt.kids[1].kids.begin() + 1); });
  Bytes noTransport = edit([](Node& kt) { kt.kids.pop_back(); });
  Bytes shortKey = edit([](Node& kt) { kt.kids[0].kids[0].content.pop_back(); });
  Bytes wrongCurve = edit([&](Node& kt) {
    // The ephemeral key of a message to a 512-bit recipient.
    Bytes other;
    // ASSERT needs a function returning void, which this lambda is; a failure leaves the lambda,
    // not the whole test.
    ASSERT_TRUE(platform::msg::WrapKeyForRecipient(R("g512").cert, *gost, &other));
    Node o = Tree(other);
    kt.kids[1].kids[1] = Tree(o.kids[3].content).kids[1].kids[1];
  });
  // An empty edit gives the recipient info rewritten unchanged, as the base for swapping its
  // algorithm for rsaEncryption with NULL parameters.
  Bytes gostRsaAlg = edit([](Node&) {});
  {
    Node ri = Tree(gostRsaAlg);
    ri.kids[2] = Tree(seq({{0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}, {0x05, 0x00}}));
    gostRsaAlg = Write(ri);
  }
  // NTE_BAD_KEY marks a transport that does not suit the kind of private key. When the kinds agree
  // but the contents do not work out, as with the relabelled blob, the code is NTE_BAD_DATA.
  Row gostRows[] = {
      {"another GOST key", gostRi, algGost, R("g256b").prov, NTE_BAD_DATA},
      {"a GOST key transport for an RSA key", gostRi, algGost, R("rsa").prov, NTE_BAD_KEY},
      {"an RSA key transport for a GOST key", rsaRi, alg256, R("g256").prov, NTE_BAD_KEY},
      {"a 2012-256 key transport for a 512-bit key", gostRi, algGost, R("g512").prov, NTE_BAD_KEY},
      {"GOST blob said to be RSA", gostRsaAlg, algGost, R("rsa").prov, NTE_BAD_DATA},
      {"MAC damaged", macFlipped, algGost, R("g256").prov, NTE_BAD_DATA},
      {"wrapped key damaged", keyFlipped, algGost, R("g256").prov, NTE_BAD_DATA},
      {"UKM of 7 octets", shortUkm, algGost, R("g256").prov, NTE_BAD_DATA},
      {"no ephemeral key", noEphemeralKey, algGost, R("g256").prov, NTE_BAD_DATA},
      {"no transport parameters", noTransport, algGost, R("g256").prov, NTE_BAD_DATA},
      {"wrapped key of 31 octets", shortKey, algGost, R("g256").prov, NTE_BAD_DATA},
      {"ephemeral key on another curve", wrongCurve, algGost, R("g256").prov, NTE_BAD_DATA},
      {"a GOST key for AES-128 content", gostRi, aes128->AlgorithmIdentifierDer(), R("g256").prov, NTE_BAD_DATA},
  };
  for (const Row& r : gostRows) EXPECT_EQ(unwrap(r.ri, r.alg, r.prov), static_cast<DWORD>(r.code)) << r.what;
  for (size_t n = 0; n < gostRi.size(); ++n) {
    Bytes cut(gostRi.begin(), gostRi.begin() + static_cast<long>(n));
    EXPECT_NE(unwrap(cut, algGost, R("g256").prov), 0u) << n;
  }
  // The untouched message still unwraps after the failures, so they came from the edits and left
  // the provider usable.
  EXPECT_EQ(unwrap(gostRi, algGost, R("g256").prov), 0u);
  EXPECT_EQ(key.size(), 32u);
}

TEST_F(EnvelopeTest, WrapRefusesRecipientsItCannotServe) {
  auto c = ContentCipher::NewForEncrypt(kAes256, nullptr);
  ASSERT_NE(c, nullptr);
  Bytes ri;
  EXPECT_EQ(FailureOf([&] { return platform::msg::WrapKeyForRecipient(nullptr, *c, &ri); }),
            static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  // An EC key: no key transport for it here.
  ASSERT_TRUE(asn1test::run(dir_->path(), "openssl req -new -x509 -days 2 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                                          "-nodes -keyout ec.key -subj /CN=ec -outform DER -out ec.der"));
  Bytes der = readFile(dir_->path() / "ec.der");
  PCCERT_CONTEXT ec =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(ec, nullptr);
  // The certificate itself is accepted above; it is the wrapping that turns down its key type.
  EXPECT_EQ(FailureOf([&] { return platform::msg::WrapKeyForRecipient(ec, *c, &ri); }), static_cast<DWORD>(NTE_BAD_ALGID));
  CertFreeCertificateContext(ec);
  // The recipient is named by the certificate's issuer and serial number, exactly.
  ASSERT_TRUE(platform::msg::WrapKeyForRecipient(R("rsa").cert, *c, &ri));
  Node tree = Tree(ri);
  const CERT_INFO& ci = *R("rsa").cert->pCertInfo;
  EXPECT_EQ(tree.kids[0].content, Bytes{0x00});
  // The issuer is compared as encoded bytes, not as a parsed name, so even another encoding of the
  // same name would fail.
  EXPECT_EQ(Write(tree.kids[1].kids[0]), Bytes(ci.Issuer.pbData, ci.Issuer.pbData + ci.Issuer.cbData));
  Bytes serial(ci.SerialNumber.pbData, ci.SerialNumber.pbData + ci.SerialNumber.cbData);
  // CERT_INFO keeps the serial number with its lowest byte first and DER with its highest, so a
  // DER content of 01 02 03 is held as 03 02 01.
  std::reverse(serial.begin(), serial.end());
  EXPECT_EQ(tree.kids[1].kids[1].content, serial);
}

}  // namespace
