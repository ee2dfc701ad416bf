// The message engine against OpenSSL's cms command both ways: messages OpenSSL signs decode and
// verify whatever the chunking; messages we sign OpenSSL verifies; parameters with the size
// protocol, edits that keep what they do not touch, bad input with the platform's codes.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cstring>
#include <deque>
#include <functional>

#include "platform/cert/der.h"
#include "platform/msg/wincrypt_msg.h"
#include "tests/platform_csp/csp_fixture.h"

namespace {

// Tests here obtain a signed or enveloped message from Sign, from an encode handle opened in the
// test, or from the openssl command. They feed it in chunks to Decode or DecryptInChunks, then
// read parameters, verify signers or edit through the handle. MsgTest owns the keys and
// certificates and shares files under root_ with openssl, so a later step may overwrite a file an
// earlier one wrote. Sink collects streamed output and counts final calls, which tells a finished
// stream from an aborted one. Tlv, Indefinite, Split and SignedMessage take DER apart and rebuild
// it for encodings made by hand.
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Receives streamed output through Out. The message handle keeps the address of this object, so a
// Sink must stay where it is until the handle has had its last update or control call.
struct Sink {
  std::string data;
  int finals = 0;
  int calls = 0;
  // Compared with the number of calls made before the current one, so it counts from zero: 2 lets
  // two calls through and refuses the third. The default of -1 matches no call.
  int failAt = -1;  // the call that returns FALSE
  // The default makes the encoder write indefinite lengths. A test that wants definite lengths
  // sets this before Info() runs, because Info() copies the value.
  DWORD cbContent = CMSG_INDEFINITE_LENGTH;  // the content length announced to the encoder
  // Matches the stream callback signature, whose argument is a const pointer; the cast gets back
  // the writable Sink that Info() put there. A refused call is counted in calls but leaves data
  // and finals as they were.
  static BOOL Out(const void* arg, BYTE* p, DWORD n, BOOL final) {
    auto* s = static_cast<Sink*>(const_cast<void*>(arg));
    if (s->calls++ == s->failAt) {
      // Tests look for exactly this code after a refused call, to show that the callback's own
      // error reaches the caller and is not replaced by one from the message engine.
      SetLastError(0x20000065);
      return FALSE;
    }
    s->data.append(reinterpret_cast<const char*>(p), n);
    // A count rather than a flag, so that a second final call shows up as 2 and fails the checks
    // for exactly 1.
    if (final) ++s->finals;
    return TRUE;
  }
  CMSG_STREAM_INFO Info() { return {cbContent, &Sink::Out, this}; }
};

// Builds signers, wraps the message calls and compares with openssl by way of files. The deque
// owns the handles of the signers made here; tests hold references or pointers into it and free
// nothing themselves.
class MsgTest : public CspTest {
 protected:
  // Copies are shallow: prov and ctx are plain handles, released once from the deque in TearDown.
  // prov stays 0 for a signer from MakeEcSigner, so such a signer has no provider key for Sign to
  // use.
  struct Signer {
    std::string cert;     // DER
    std::string certPem;  // path
    std::string keyPem;   // path
    HCRYPTPROV prov = 0;
    PCCERT_CONTEXT ctx = nullptr;
  };
  // Contexts and providers go first and the base fixture last, so the handles are released while
  // what the base class set up is still in place. The null checks cover EC signers, which have no
  // provider.
  void TearDown() override {
    for (auto& s : signers_) {
      if (s.ctx) CertFreeCertificateContext(s.ctx);
      if (s.prov) CryptReleaseContext(s.prov, 0);
    }
    CspTest::TearDown();
  }
  // A container with a signature key of `type` and a self-signed certificate for it.
  Signer& MakeSigner(const std::string& name, DWORD type, const char* engine, const char* md,
                     DWORD spec = AT_SIGNATURE) {
    Signer s;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptAcquireContextA(&s.prov, name.c_str(), nullptr, type, CRYPT_NEWKEYSET));
    EXPECT_TRUE(CryptGenKey(s.prov, spec, 0, &key));
    // This drops the key handle alone. The key itself stays in the container, where the provider
    // finds it again by its key spec.
    CryptDestroyKey(key);
    // The provider's key file is handed to openssl directly, so both sides use one key. For name
    // "rsax" and AT_KEYEXCHANGE the path is user_/keys/rsax/exchange.pem.
    s.keyPem = user_ + "/keys/" + name + (spec == AT_SIGNATURE ? "/signature.pem" : "/exchange.pem");
    s.certPem = root_ + "/" + name + ".pem";
    EXPECT_EQ(Run(std::string("openssl req ") + engine + " -new -x509 -days 2 " + md + " -subj /CN=" + name +
                  " -key " + s.keyPem + " -out " + s.certPem),
              0);
    EXPECT_EQ(Run("openssl x509 -in " + s.certPem + " -outform DER -out " + s.certPem + ".der"), 0);
    // The certificate is kept in two forms: PEM on disk for openssl arguments, and DER in memory
    // for the context and for byte comparison with what a message hands back.
    s.cert = Read(s.certPem + ".der");
    s.ctx = CertCreateCertificateContext(kEnc, reinterpret_cast<const BYTE*>(s.cert.data()),
                                         static_cast<DWORD>(s.cert.size()));
    EXPECT_NE(s.ctx, nullptr);
    // The handles pass to the deque with this copy; the local s must not release them.
    signers_.push_back(s);
    return signers_.back();
  }
  // An EC key and certificate made by OpenSSL alone (verification only).
  Signer& MakeEcSigner(const std::string& name) {
    Signer s;
    s.keyPem = root_ + "/" + name + ".key";
    s.certPem = root_ + "/" + name + ".pem";
    EXPECT_EQ(Run("openssl req -new -x509 -days 2 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" +
                  name + " -keyout " + s.keyPem + " -out " + s.certPem),
              0);
    EXPECT_EQ(Run("openssl x509 -in " + s.certPem + " -outform DER -out " + s.certPem + ".der"), 0);
    s.cert = Read(s.certPem + ".der");
    s.ctx = CertCreateCertificateContext(kEnc, reinterpret_cast<const BYTE*>(s.cert.data()),
                                         static_cast<DWORD>(s.cert.size()));
    signers_.push_back(s);
    return signers_.back();
  }
  // Feeds b in pieces of chunk bytes and stops at the first failed update, leaving its last error
  // for the caller. Ten bytes with a chunk of 4 go as 4, 4 and 2, and the third call carries the
  // final flag. With final false, no call is marked last and the message stays open for more.
  static BOOL Update(HCRYPTMSG h, const std::string& b, size_t chunk, bool final = true) {
    // The loop below would not run for empty input, so the final flag would not be sent and the
    // message would stay unfinished.
    if (b.empty()) return CryptMsgUpdate(h, nullptr, 0, final);
    for (size_t off = 0; off < b.size(); off += chunk) {
      size_t k = std::min(chunk, b.size() - off);
      bool last = off + k == b.size();
      if (!CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(b.data() + off), static_cast<DWORD>(k), last && final)) {
        return FALSE;
      }
    }
    return TRUE;
  }
  // Gives 0 when signer number index verifies with the public key of cert, otherwise the last
  // error. CMSG_VERIFY_SIGNER_CERT tells the call that the pointer is a certificate context.
  static DWORD VerifyEx(HCRYPTMSG h, DWORD index, PCCERT_CONTEXT cert) {
    CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA p{sizeof(p), 0, index, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT*>(cert)};
    return FailureOf([&] { return CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &p); });
  }
  // Asks for the size, then for the data. An empty string stands for failure as well as for an
  // empty value, so tests that need the difference ask CryptMsgGetParam themselves. Where the
  // value is a structure, its pointers lead into this same buffer, so the string has to outlive
  // their use.
  static std::string Param(HCRYPTMSG h, DWORD param, DWORD index = 0) {
    DWORD cb = 0;
    if (!CryptMsgGetParam(h, param, index, nullptr, &cb)) return {};
    std::string out(cb, '\0');
    if (!CryptMsgGetParam(h, param, index, out.data(), &cb)) return {};
    // The second call may report fewer bytes than the first; without the cut, comparisons would
    // see trailing zeros.
    out.resize(cb);
    return out;
  }
  // For parameters that are a single DWORD. A failed call records a test failure and, as v starts
  // at zero, normally yields 0.
  static DWORD Count(HCRYPTMSG h, DWORD param) {
    DWORD v = 0, cb = sizeof v;
    EXPECT_TRUE(CryptMsgGetParam(h, param, 0, &v, &cb));
    return v;
  }
  // One signer with its signature key and a hash, no attributes.
  static CMSG_SIGNER_ENCODE_INFO EncodeInfo(const Signer& s, const char* hashOid) {
    // The result borrows the certificate info, the provider and the OID text, so the Signer and
    // the string must outlive its use. Zeroing the rest leaves the signer without attributes;
    // callers that want some set cAuthAttr and rgAuthAttr afterwards.
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = CMSG_SIGNER_ENCODE_INFO_BASE_SIZE;
    si.pCertInfo = s.ctx->pCertInfo;
    si.hCryptProv = s.prov;
    // Fixed to the signature key, so signers made with AT_KEYEXCHANGE are for the enveloped tests
    // and not for Sign.
    si.dwKeySpec = AT_SIGNATURE;
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>(hashOid);
    return si;
  }
  // Signs `content` with our engine; returns the message (streamed when `stream`).
  std::string Sign(const std::vector<const Signer*>& who, const std::string& content, bool detached, bool attrs,
                   bool stream, const char* hashOid, size_t chunk = 65536, Sink* sinkOut = nullptr) {
    std::vector<CMSG_SIGNER_ENCODE_INFO> infos;
    std::vector<CERT_BLOB> certs;
    // A DER UTCTime: tag 0x17, length 0x0d, then thirteen characters. A fixed value instead of the
    // clock lets two encodings of the same content be compared byte for byte.
    BYTE timeValue[] = {0x17, 0x0d, '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
    CRYPT_ATTR_BLOB tv{sizeof timeValue, timeValue};
    CRYPT_ATTRIBUTE signingTime{const_cast<LPSTR>("1.2.840.113549.1.9.5"), 1, &tv};
    for (const Signer* s : who) {
      CMSG_SIGNER_ENCODE_INFO si = EncodeInfo(*s, hashOid);
      if (attrs) {
        si.cAuthAttr = 1;
        si.rgAuthAttr = &signingTime;
      }
      infos.push_back(si);
      certs.push_back({s->ctx->cbCertEncoded, s->ctx->pbCertEncoded});
    }
    // The array pointers are taken after the loop has finished, since an earlier push_back could
    // have moved the elements.
    CMSG_SIGNED_ENCODE_INFO info{sizeof(info), static_cast<DWORD>(infos.size()), infos.data(),
                                 static_cast<DWORD>(certs.size()), certs.data(), 0, nullptr};
    Sink local;
    // A caller that passes its own sink can announce a length, refuse a call, and look at the
    // pieces and the final count even when signing fails and the returned string is empty.
    Sink& sink = sinkOut ? *sinkOut : local;
    CMSG_STREAM_INFO si = sink.Info();
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, nullptr,
                                       stream ? &si : nullptr);
    EXPECT_NE(h, nullptr);
    if (!h) return {};
    BOOL ok = Update(h, content, chunk);
    std::string out = stream ? sink.data : Param(h, CMSG_CONTENT_PARAM);
    // The final call is required after success alone; tests of refused or mismatched content check
    // for themselves that it did not come.
    if (stream && ok) {
      EXPECT_EQ(sink.finals, 1);
    }
    // Callers read GetLastError after a failed streamed Sign. This works because nothing between
    // the failed update and this point sets it in that mode, and CryptMsgClose leaves it as it
    // was.
    CryptMsgClose(h);
    return ok ? out : std::string();
  }

  // An attached CAdES-BES message of `content` signed by OpenSSL.
  std::string CadesByOpenSsl(const Signer& s, const std::string& content) {
    // Also leaves the content in root_/content. The -binary option matters: without it openssl
    // would treat the content as text and convert line endings before signing.
    Write(root_ + "/content", content);
    EXPECT_EQ(Run("openssl cms -sign -nodetach -cades -binary -in " + root_ + "/content -outform DER -out " + root_ +
                  "/m -signer " + s.certPem + " -inkey " + s.keyPem),
              0);
    return Read(root_ + "/m");
  }

  std::deque<Signer> signers_;  // references stay valid as signers are added
};

// Ties a decode handle to the sink it writes to. Decode hands it out by unique_ptr so that the
// sink keeps the address stored in the handle, and the handle is closed in the destructor while
// the sink still exists.
struct Decoded {
  HCRYPTMSG h = nullptr;
  Sink sink;
  ~Decoded() { CryptMsgClose(h); }
};

// Decodes `message` in chunks; detached content follows in the second phase.
std::unique_ptr<Decoded> Decode(const std::string& message, size_t chunk, const std::string* detached, bool stream) {
  auto d = std::make_unique<Decoded>();
  // Info() is taken from the sink inside the heap object and not from a local one, because the
  // handle goes on using that address after this function returns.
  CMSG_STREAM_INFO si = d->sink.Info();
  d->h = CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr, stream ? &si : nullptr);
  if (!d->h) return nullptr;
  for (size_t off = 0; off < message.size(); off += chunk) {
    size_t k = std::min(chunk, message.size() - off);
    if (!CryptMsgUpdate(d->h, reinterpret_cast<const BYTE*>(message.data() + off), static_cast<DWORD>(k),
                        off + k == message.size())) {
      // A failed update still returns the object, so a non-null result does not mean the message
      // decoded. Callers find out from the parameters, from the verification or from the last
      // error.
      return d;
    }
  }
  if (detached) {
    // The message ended with its own final flag, and the content now gets a second one. The test
    // on off == 0 lets empty content through once: k is 0, last is true, and the loop ends after
    // one final update.
    for (size_t off = 0; off < detached->size() || off == 0; off += chunk) {
      size_t k = std::min(chunk, detached->size() - off);
      bool last = off + k >= detached->size();
      if (!CryptMsgUpdate(d->h, reinterpret_cast<const BYTE*>(detached->data() + off), static_cast<DWORD>(k), last)) {
        return d;
      }
      if (last) break;
    }
  }
  return d;
}

// Repeatable letters, so that a failure can be reproduced. The i / 13 term shifts the sequence
// every 13 letters: index 13 gives (91 + 1) % 26 = 14, the letter 'o', where 7 * i alone would
// give 'n'. The whole pattern repeats every 169 bytes, so a short piece of a long content is found
// in many places.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return s;
}

// Each row has openssl sign the same content in another form. The result is decoded at several
// chunk sizes and its signers verified, then decoded once more with one content byte changed.
TEST_F(MsgTest, OpenSslSignedMessagesDecodeAndVerifyInAnyChunks) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  Signer& rsa2 = MakeSigner("rsa2", PROV_RSA_AES, "", "-sha256");
  Signer& gost = MakeSigner("gost", PROV_GOST_2012_256, "-engine gost", "-md_gost12_256");
  Signer& ec = MakeEcSigner("ec");
  const std::string content = Content(150000);
  Write(root_ + "/content", content);
  struct Row {
    const char* name;
    std::string args;
    bool detached;
    // In the order in which the signer infos are expected in the message, as the position in this
    // list is used as the signer index.
    std::vector<const Signer*> who;
  };
  const std::string in = " -binary -in " + root_ + "/content -outform DER -out " + root_ + "/m";
  const Row rows[] = {
      {"attached", "-nodetach -signer " + rsa.certPem + " -inkey " + rsa.keyPem, false, {&rsa}},
      {"attached streamed (indefinite)", "-nodetach -stream -signer " + rsa.certPem + " -inkey " + rsa.keyPem, false,
       {&rsa}},
      {"detached", "-signer " + rsa.certPem + " -inkey " + rsa.keyPem, true, {&rsa}},
      {"no attributes", "-nodetach -noattr -signer " + rsa.certPem + " -inkey " + rsa.keyPem, false, {&rsa}},
      {"two signers", "-nodetach -signer " + rsa.certPem + " -inkey " + rsa.keyPem + " -signer " + rsa2.certPem +
                          " -inkey " + rsa2.keyPem, false, {&rsa, &rsa2}},
      {"CAdES", "-nodetach -cades -signer " + rsa.certPem + " -inkey " + rsa.keyPem, false, {&rsa}},
      {"RSA-PSS", "-nodetach -signer " + rsa.certPem + " -inkey " + rsa.keyPem +
                      " -keyopt rsa_padding_mode:pss -keyopt rsa_pss_saltlen:32", false, {&rsa}},
      {"key identifier", "-nodetach -keyid -signer " + rsa.certPem + " -inkey " + rsa.keyPem, false, {&rsa}},
      {"ECDSA", "-nodetach -signer " + ec.certPem + " -inkey " + ec.keyPem, false, {&ec}},
      {"GOST 2012", "-engine gost -nodetach -md md_gost12_256 -signer " + gost.certPem + " -inkey " + gost.keyPem,
       false, {&gost}},
  };
  for (const Row& r : rows) {
    ASSERT_EQ(Run("openssl cms -sign " + r.args + in), 0) << r.name;
    const std::string message = Read(root_ + "/m");
    // One byte at a time splits every tag and length between updates, 7 lets them fall across
    // boundaries at odd places, and 65536 passes an attached message in about three updates.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}}) {
      SCOPED_TRACE(std::string(r.name) + " chunk " + std::to_string(chunk));
      auto d = Decode(message, chunk, r.detached ? &content : nullptr, true);
      ASSERT_TRUE(d && d->h);
      // Compared inside EXPECT_TRUE so that a mismatch does not print 150000 characters. For the
      // detached row as well, the sink must receive the content, which came in through the second
      // phase.
      EXPECT_TRUE(d->sink.data == content);
      EXPECT_EQ(d->sink.finals, 1);
      ASSERT_EQ(Count(d->h, CMSG_SIGNER_COUNT_PARAM), r.who.size());
      for (size_t i = 0; i < r.who.size(); ++i) EXPECT_EQ(VerifyEx(d->h, static_cast<DWORD>(i), r.who[i]->ctx), 0u);
      if (r.who.size() == 2) {
        // Signer 0 checked with the other signer's certificate must fail, which shows that the
        // result depends on the certificate passed in and not just on those in the message.
        EXPECT_EQ(VerifyEx(d->h, 0, r.who[1]->ctx), static_cast<DWORD>(NTE_BAD_SIGNATURE));
      }
    }
    // Content that differs in one byte never verifies.
    std::string changed = content;
    // The detached row decodes an untouched message with this changed content; the attached rows
    // change the message itself below.
    changed[77777] ^= 1;
    std::string tampered = message;
    if (!r.detached) {
      // Content repeats every 169 letters and 70000 is 414 * 169 + 34, so the first match lies 34
      // bytes into the content. Any byte of the content serves, as long as it is not part of a tag
      // or a length, because the message must still decode.
      size_t at = tampered.find(content.substr(70000, 16));
      ASSERT_NE(at, std::string::npos);
      tampered[at + 5] ^= 1;
    }
    auto d = Decode(tampered, 4096, r.detached ? &changed : nullptr, false);
    ASSERT_TRUE(d && d->h);
    DWORD rc = VerifyEx(d->h, 0, r.who[0]->ctx);
    // Two codes are accepted. With signed attributes the digest attribute no longer matches the
    // content; without them the content digest goes straight into the signature check, and it is
    // the signature that fails.
    EXPECT_TRUE(rc == static_cast<DWORD>(CRYPT_E_HASH_VALUE) || rc == static_cast<DWORD>(NTE_BAD_SIGNATURE)) << r.name;
  }
}

// The reverse direction: Sign makes the message, openssl verifies it and extracts the content,
// then Decode reads the same bytes back. The rows vary key type, digest, attributes, detachment
// and streaming.
TEST_F(MsgTest, SignedHereVerifiesWithOpenSsl) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  Signer& rsa2 = MakeSigner("rsa2", PROV_RSA_AES, "", "-sha256");
  Signer& gost = MakeSigner("gost", PROV_GOST_2012_256, "-engine gost", "-md_gost12_256");
  Signer& gost512 = MakeSigner("gost512", PROV_GOST_2012_512, "-engine gost", "-md_gost12_512");
  Signer& gost2001 = MakeSigner("gost2001", PROV_GOST_2001_DH, "-engine gost", "-md_gost94");
  const std::string content = Content(200001);
  Write(root_ + "/content", content);
  struct Row {
    const char* name;
    std::vector<const Signer*> who;
    const char* hash;
    bool detached, attrs, stream;
    const char* engine;
  };
  const Row rows[] = {
      {"RSA streamed attached with attributes", {&rsa}, "2.16.840.1.101.3.4.2.1", false, true, true, ""},
      {"RSA streamed detached", {&rsa}, "2.16.840.1.101.3.4.2.1", true, true, true, ""},
      {"RSA in memory without attributes", {&rsa}, "2.16.840.1.101.3.4.2.1", false, false, false, ""},
      {"two signers", {&rsa, &rsa2}, "1.3.14.3.2.26", false, true, true, ""},
      {"GOST 2012-256", {&gost}, "1.2.643.7.1.1.2.2", false, true, true, "-engine gost "},
      {"GOST 2012-512 detached", {&gost512}, "1.2.643.7.1.1.2.3", true, true, true, "-engine gost "},
      {"GOST 2001 without attributes", {&gost2001}, "1.2.643.2.2.9", false, false, false, "-engine gost "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Pieces of 7777 bytes do not line up with the 200001 bytes of content: there are 25 full
    // updates and a last one of 5576 bytes.
    std::string message = Sign(r.who, content, r.detached, r.attrs, r.stream, r.hash, 7777);
    ASSERT_FALSE(message.empty());
    Write(root_ + "/ours", message);
    // The -noverify option skips the certificate chain, which could not be built for self-signed
    // test certificates. The signature and the content digest are still checked.
    std::string cmd = std::string("openssl cms ") + r.engine + "-verify -noverify -binary -inform DER -in " + root_ +
                      "/ours -out " + root_ + "/got";
    // A detached message carries no content, so openssl has to be given the file that was signed.
    if (r.detached) cmd += " -content " + root_ + "/content";
    EXPECT_EQ(Run(cmd), 0);
    if (!r.detached) {
      EXPECT_TRUE(Read(root_ + "/got") == content);
    }
    // And it reads back here.
    auto d = Decode(message, 65536, r.detached ? &content : nullptr, r.stream);
    ASSERT_TRUE(d && d->h);
    for (size_t i = 0; i < r.who.size(); ++i) EXPECT_EQ(VerifyEx(d->h, static_cast<DWORD>(i), r.who[i]->ctx), 0u);
    if (!r.stream && !r.detached) {
      EXPECT_TRUE(Param(d->h, CMSG_CONTENT_PARAM) == content);
    }
  }
  // A key that does not take the hash fails instead of signing.
  EXPECT_TRUE(Sign({&gost}, content, false, false, false, "2.16.840.1.101.3.4.2.1").empty());
}

TEST_F(MsgTest, StreamedEncodingCallsBackInBoundedPiecesAndStopsWhenRefused) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string content = Content(1 << 20);
  Sink sink;
  // The chunk is as large as the content, so the encoder gets one update of 1 MiB. More than ten
  // callbacks can then come only from the encoder splitting its output, not from the way the input
  // was cut.
  ASSERT_FALSE(Sign({&rsa}, content, false, true, true, "2.16.840.1.101.3.4.2.1", 1 << 20, &sink).empty());
  EXPECT_EQ(sink.finals, 1);
  EXPECT_GT(sink.calls, 10);  // not one piece for the whole content
  Sink refusing;
  // The first two pieces are accepted and the third refused, so the refusal comes when part of the
  // message has already been written out.
  refusing.failAt = 2;
  SetLastError(0);
  EXPECT_TRUE(Sign({&rsa}, content, false, true, true, "2.16.840.1.101.3.4.2.1", 65536, &refusing).empty());
  EXPECT_EQ(GetLastError(), 0x20000065u);
  // An aborted stream must not look complete to a receiver that waits for the final call.
  EXPECT_EQ(refusing.finals, 0);

  // The length ahead of an in-memory encoding is at least what it makes.
  CMSG_SIGNER_ENCODE_INFO si = EncodeInfo(rsa, "2.16.840.1.101.3.4.2.1");
  CERT_BLOB cert{rsa.ctx->cbCertEncoded, rsa.ctx->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{sizeof(info), 1, &si, 1, &cert, 0, nullptr};
  // The length is asked for with the same info that is then encoded, and for the 1000 bytes that
  // are then passed. The comparison below is for equality, so an estimate with spare room would
  // fail.
  DWORD expected = CryptMsgCalculateEncodedLength(kEnc, 0, CMSG_SIGNED, &info, nullptr, 1000);
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
  ASSERT_TRUE(Update(h, content.substr(0, 1000), 1000));
  EXPECT_EQ(Param(h, CMSG_CONTENT_PARAM).size(), expected);
  CryptMsgClose(h);
}

// With the content length announced, the stream is definite-length DER: OpenSSL verifies it, no
// element is of indefinite length, it has the length computed ahead, and for RSA (deterministic
// signatures) it is byte for byte the in-memory encoding.
TEST_F(MsgTest, AnnouncedContentLengthStreamsDefiniteLengths) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  Signer& gost = MakeSigner("gost", PROV_GOST_2012_256, "-engine gost", "-md_gost12_256");
  Signer& gost512 = MakeSigner("gost512", PROV_GOST_2012_512, "-engine gost", "-md_gost12_512");
  struct Row {
    const char* name;
    std::vector<const Signer*> who;
    const char* hash;
    // The sizes include 0, where the single update carries no bytes, and 65536, the edge where the
    // content fills one piece and leaves nothing over.
    size_t size;
    bool detached, attrs;
  };
  const Row rows[] = {
      {"RSA with attributes", {&rsa}, "2.16.840.1.101.3.4.2.1", 300001, false, true},
      {"RSA detached", {&rsa}, "2.16.840.1.101.3.4.2.1", 70000, true, true},
      {"RSA, empty content", {&rsa}, "2.16.840.1.101.3.4.2.1", 0, false, false},
      {"RSA, content of one piece exactly", {&rsa}, "2.16.840.1.101.3.4.2.1", 65536, false, true},
      {"GOST 2012-256", {&gost}, "1.2.643.7.1.1.2.2", 100000, false, true},
      {"GOST 2012-512 without attributes", {&gost512}, "1.2.643.7.1.1.2.3", 5000, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string content = Content(r.size);
    Write(root_ + "/content", content);
    Sink sink;
    // Set before Sign, which copies it into the stream info when it opens the message.
    sink.cbContent = static_cast<DWORD>(content.size());
    const std::string message = Sign(r.who, content, r.detached, r.attrs, true, r.hash, 7777, &sink);
    ASSERT_FALSE(message.empty());
    EXPECT_EQ(sink.finals, 1);
    Write(root_ + "/ours", message);
    // Picks the engine from the digest OID: in "1.2.643.7.1.1.2.2" the characters at 0 and 2 are
    // '1' and '2', while the SHA-256 OID starts with '2' and gets no engine. An empty string also
    // marks the RSA rows for the byte comparison further down.
    const std::string engine = r.hash[0] == '1' && r.hash[2] == '2' ? "-engine gost " : "";
    std::string cmd = "openssl cms " + engine + "-verify -noverify -binary -inform DER -in " + root_ + "/ours -out " +
                      root_ + "/got";
    if (r.detached) cmd += " -content " + root_ + "/content";
    EXPECT_EQ(Run(cmd), 0);
    if (!r.detached) {
      EXPECT_TRUE(Read(root_ + "/got") == content);
    }
    ASSERT_EQ(Run("openssl asn1parse -inform DER -in " + root_ + "/ours > " + root_ + "/parsed"), 0);
    // openssl asn1parse prints "inf" in place of a number for an element of indefinite length, so
    // its absence shows that each length was written out.
    EXPECT_EQ(Read(root_ + "/parsed").find("inf"), std::string::npos);
    // The length computed ahead is exact.
    std::vector<CMSG_SIGNER_ENCODE_INFO> infos;
    // The signer list, the attribute and the certificates repeat what Sign builds. They must stay
    // in step with it, since a different attribute or certificate would change the computed
    // length.
    std::vector<CERT_BLOB> certs;
    BYTE timeValue[] = {0x17, 0x0d, '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
    CRYPT_ATTR_BLOB tv{sizeof timeValue, timeValue};
    CRYPT_ATTRIBUTE signingTime{const_cast<LPSTR>("1.2.840.113549.1.9.5"), 1, &tv};
    for (const Signer* s : r.who) {
      infos.push_back(EncodeInfo(*s, r.hash));
      if (r.attrs) {
        infos.back().cAuthAttr = 1;
        infos.back().rgAuthAttr = &signingTime;
      }
      certs.push_back({s->ctx->cbCertEncoded, s->ctx->pbCertEncoded});
    }
    CMSG_SIGNED_ENCODE_INFO info{sizeof(info), static_cast<DWORD>(infos.size()), infos.data(),
                                 static_cast<DWORD>(certs.size()), certs.data(), 0, nullptr};
    // With definite lengths the outer headers go out before the signatures exist, so the size of
    // everything that follows has to be known exactly and not just bounded.
    EXPECT_EQ(CryptMsgCalculateEncodedLength(kEnc, r.detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED, &info, nullptr,
                                             static_cast<DWORD>(content.size())),
              message.size());
    if (engine.empty()) {
      // The in-memory call uses the default chunk of 65536 and the streamed one used 7777, so
      // equality also shows that the way the input is cut leaves no trace in the output.
      EXPECT_TRUE(Sign(r.who, content, r.detached, r.attrs, false, r.hash) == message);
    }
    auto d = Decode(message, 4096, r.detached ? &content : nullptr, true);
    ASSERT_TRUE(d && d->h);
    EXPECT_EQ(VerifyEx(d->h, 0, r.who[0]->ctx), 0u);
  }

  // Content that does not match the announced length fails instead of contradicting the lengths
  // already written; a FALSE from the callback stops the encoding with its error.
  const std::string content = Content(100000);
  struct Bad {
    const char* name;
    // Set against 100000 bytes of content sent as 65536 and 34464. With 99999 announced the second
    // update goes one byte over; with 100001 the shortage of one byte shows only when the final
    // flag arrives.
    DWORD announced;
    int failAt;
    DWORD error;
  };
  const Bad bad[] = {
      {"more than announced", 99999, -1, static_cast<DWORD>(CRYPT_E_MSG_ERROR)},
      {"less than announced", 100001, -1, static_cast<DWORD>(CRYPT_E_MSG_ERROR)},
      {"refused by the callback", 100000, 1, 0x20000065u},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    Sink sink;
    sink.cbContent = b.announced;
    sink.failAt = b.failAt;
    SetLastError(0);
    EXPECT_TRUE(Sign({&rsa}, content, false, true, true, "2.16.840.1.101.3.4.2.1", 65536, &sink).empty());
    EXPECT_EQ(GetLastError(), b.error);
    // Bytes may have gone out before the mismatch was noticed, but the stream must not be closed
    // as if it were complete.
    EXPECT_EQ(sink.finals, 0);
  }
}

// Reads one small message through many parameters. The checks cover the size query, a buffer that
// is too small, pointers that stay inside the buffer, the codes for what is absent, and a streamed
// decode queried before it has enough data.
TEST_F(MsgTest, ParametersFollowTheSizeProtocol) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string content = Content(1000);
  std::string message = Sign({&rsa}, content, false, true, false, "2.16.840.1.101.3.4.2.1");
  auto d = Decode(message, 100, nullptr, false);
  ASSERT_TRUE(d && d->h);
  DWORD cb = 0;
  ASSERT_TRUE(CryptMsgGetParam(d->h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &cb));
  // The buffer holds a structure with pointers, so it is made of 8-byte words for alignment.
  // Adding one rounds up: 100 bytes need 100 / 8 + 1 = 13 words, which is 104 bytes.
  std::vector<uint64_t> buf(cb / 8 + 1);
  DWORD shortCb = cb - 1;
  EXPECT_EQ(FailureOf([&] { return CryptMsgGetParam(d->h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, buf.data(), &shortCb); }),
            static_cast<DWORD>(ERROR_MORE_DATA));
  // The failed call has to replace the size that was one too small by the size needed, so that a
  // caller can allocate and try again.
  EXPECT_EQ(shortCb, cb);
  ASSERT_TRUE(CryptMsgGetParam(d->h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, buf.data(), &cb));
  auto* attrs = reinterpret_cast<CRYPT_ATTRIBUTES*>(buf.data());
  const BYTE* lo = reinterpret_cast<const BYTE*>(buf.data());
  ASSERT_EQ(attrs->cAttr, 3u);  // content type, message digest, signing time
  for (DWORD i = 0; i < attrs->cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs->rgAttr[i];
    ASSERT_EQ(a.cValue, 1u);
    // The attribute values and OID strings must lie within the cb bytes that were returned. A
    // pointer to memory of the message would dangle once the message is closed or edited.
    EXPECT_TRUE(a.rgValue[0].pbData >= lo && a.rgValue[0].pbData + a.rgValue[0].cbData <= lo + cb);
    EXPECT_TRUE(reinterpret_cast<const BYTE*>(a.pszObjId) >= lo && reinterpret_cast<const BYTE*>(a.pszObjId) < lo + cb);
  }
  EXPECT_EQ(FailureOf([&] { DWORD n = 0; return CryptMsgGetParam(d->h, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0, nullptr, &n); }),
            static_cast<DWORD>(CRYPT_E_ATTRIBUTES_MISSING));
  EXPECT_EQ(Param(d->h, CMSG_CERT_PARAM), rsa.cert);
  // The OID text has 20 characters; the 21st byte is the terminating zero, which counts in the
  // size of a string parameter.
  EXPECT_EQ(Param(d->h, CMSG_INNER_CONTENT_TYPE_PARAM), std::string("1.2.840.113549.1.7.1", 21));
  std::string certInfo = Param(d->h, CMSG_SIGNER_CERT_INFO_PARAM);
  ASSERT_GE(certInfo.size(), sizeof(CERT_INFO));
  auto* ci = reinterpret_cast<const CERT_INFO*>(certInfo.data());
  // Compares issuer and serial number, which is what a signer info gives to find its certificate.
  EXPECT_TRUE(CertCompareCertificate(kEnc, const_cast<CERT_INFO*>(ci), rsa.ctx->pCertInfo));
  // This control takes a CERT_INFO instead of a certificate context: issuer and serial number
  // select the signer, and the public key in it checks the signature. The copy is shallow and
  // borrows from rsa.ctx.
  CERT_INFO withKey = *rsa.ctx->pCertInfo;
  EXPECT_TRUE(CryptMsgControl(d->h, 0, CMSG_CTRL_VERIFY_SIGNATURE, &withKey));
  EXPECT_EQ(Param(d->h, CMSG_ENCODED_MESSAGE), message);  // DER in, DER out, unchanged
  EXPECT_EQ(FailureOf([&] { DWORD n = 0; return CryptMsgGetParam(d->h, CMSG_CERT_PARAM, 5, nullptr, &n); }),
            static_cast<DWORD>(CRYPT_E_INVALID_INDEX));
  // What only an enveloped message has is asked of a signed one: the wrong type, not an index.
  for (DWORD param : {CMSG_ENVELOPE_ALGORITHM_PARAM, CMSG_RECIPIENT_COUNT_PARAM, CMSG_RECIPIENT_INFO_PARAM}) {
    EXPECT_EQ(FailureOf([&] { DWORD n = 0; return CryptMsgGetParam(d->h, param, 0, nullptr, &n); }),
              static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE))
        << param;
  }

  // A callback that refuses content fails the update with its own error.
  Sink refusing;
  // Refuses the first callback, so that no content at all is accepted.
  refusing.failAt = 0;
  CMSG_STREAM_INFO refusingInfo = refusing.Info();
  HCRYPTMSG r = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &refusingInfo);
  EXPECT_EQ(FailureOf([&] { return Update(r, message, 65536); }), 0x20000065u);
  EXPECT_EQ(refusing.finals, 0);
  CryptMsgClose(r);

  // Before the header, a streamed decode is not ready; reference counting keeps it alive.
  Sink sink;
  CMSG_STREAM_INFO si = sink.Info();
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &si);
  EXPECT_EQ(FailureOf([&] { DWORD n = 0; return CryptMsgGetParam(h, CMSG_TYPE_PARAM, 0, nullptr, &n); }),
            static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
  // Forty bytes are enough for the type and too few for the signers. The outer header takes 4
  // bytes and the content type OID 11, so the type is known after 15, while the signer infos come
  // at the end of the message.
  ASSERT_TRUE(CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(message.data()), 40, FALSE));
  EXPECT_EQ(Count(h, CMSG_TYPE_PARAM), CMSG_SIGNED);
  EXPECT_EQ(FailureOf([&] { DWORD n = 0; return CryptMsgGetParam(h, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &n); }),
            static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY));
  HCRYPTMSG dup = CryptMsgDuplicate(h);
  // A marker value: cleanup code often closes a message before the caller reads the error, so a
  // successful close must leave the last error alone.
  SetLastError(1234);
  EXPECT_TRUE(CryptMsgClose(h));
  EXPECT_EQ(GetLastError(), 1234u);
  // Goes on through the duplicate after h was closed. The decoding state, including the 40 bytes
  // already taken in, must have survived because one reference remained.
  ASSERT_TRUE(CryptMsgUpdate(dup, reinterpret_cast<const BYTE*>(message.data() + 40),
                             static_cast<DWORD>(message.size() - 40), TRUE));
  EXPECT_EQ(sink.data, content);
  EXPECT_EQ(Count(dup, CMSG_SIGNER_COUNT_PARAM), 1u);
  CryptMsgClose(dup);
}

// A message changed while its content streams by comes out byte for byte as the same change made
// on the message held whole: the head and the tail around the content that passed. The added
// signer's digest is one the message did not announce, so it is asked for before the content.
TEST_F(MsgTest, StreamedEditMatchesTheEditHeldWhole) {
  // The message is edited twice: first held whole, to get the expected bytes, then while its
  // content streams past. The streamed edit runs without and with the early request for the new
  // digest, and the first of these has to fail.
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string content = Content(200000);
  Write(root_ + "/content", content);
  ASSERT_EQ(Run("openssl cms -sign -nodetach -binary -stream -signer " + rsa.certPem + " -inkey " + rsa.keyPem +
                " -in " + root_ + "/content -outform DER -out " + root_ + "/m"),
            0);
  const std::string message = Read(root_ + "/m");
  const char* sha384 = "2.16.840.1.101.3.4.2.2";
  // The same RSA key signs again with SHA-384, which openssl did not list in the message, so a
  // streaming decoder has no reason of its own to compute that digest.
  CMSG_SIGNER_ENCODE_INFO si = EncodeInfo(rsa, sha384);
  CERT_BLOB cert{rsa.ctx->cbCertEncoded, rsa.ctx->pbCertEncoded};

  auto whole = Decode(message, 4096, nullptr, false);
  ASSERT_TRUE(whole && whole->h);
  ASSERT_TRUE(CryptMsgControl(whole->h, 0, CMSG_CTRL_ADD_SIGNER, &si));
  ASSERT_TRUE(CryptMsgControl(whole->h, 0, CMSG_CTRL_ADD_CERT, &cert));
  // The reference bytes. RSA signatures of this kind are deterministic and no signing time is
  // added, so the streamed edit can be expected to produce the very same message.
  const std::string expected = Param(whole->h, CMSG_ENCODED_MESSAGE);
  ASSERT_FALSE(expected.empty());

  for (bool announced : {false, true}) {
    SCOPED_TRACE(announced);
    Sink sink;
    CMSG_STREAM_INFO info = sink.Info();
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, &info);
    ASSERT_NE(h, nullptr);
    if (announced) {
      // This has to come before the first update: the content is not kept while streaming, so a
      // digest must run from its first byte.
      ASSERT_TRUE(MsgAddContentDigest(h, sha384));
    }
    for (size_t off = 0; off < message.size(); off += 4096) {
      const size_t k = std::min<size_t>(4096, message.size() - off);
      ASSERT_TRUE(CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(message.data() + off), static_cast<DWORD>(k),
                                 off + k == message.size()));
      // Once the content has begun, a digest comes too late.
      if (off > 100000) {
        // By offset 100000 a good part of the 200000 content bytes has been passed on, so a digest
        // started here would miss it and has to be refused.
        EXPECT_FALSE(MsgAddContentDigest(h, sha384));
      }
    }
    ASSERT_EQ(sink.data, content);
    if (!announced) {
      // The content went by without this digest: no signer can be made for it.
      EXPECT_FALSE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER, &si));
      CryptMsgClose(h);
      continue;
    }
    ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER, &si));
    ASSERT_TRUE(CryptMsgControl(h, 0, CMSG_CTRL_ADD_CERT, &cert));
    std::vector<BYTE> head, tail;
    // The content size is passed in because the head contains lengths that cover the content,
    // although the content itself is in neither part. The caller puts it between the two.
    ASSERT_TRUE(MsgEncodeAroundContent(h, content.size(), &head, &tail));
    const std::string rebuilt = std::string(head.begin(), head.end()) + content + std::string(tail.begin(), tail.end());
    EXPECT_TRUE(rebuilt == expected);
    CryptMsgClose(h);
  }
}

// Adds a signer, a certificate and an unsigned attribute to a message from openssl, removes signer
// and attribute again, and compares the first signer byte for byte with how it arrived.
TEST_F(MsgTest, EditsKeepWhatTheyDoNotTouch) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  Signer& gost = MakeSigner("gost", PROV_GOST_2012_256, "-engine gost", "-md_gost12_256");
  const std::string content = Content(5000);
  Write(root_ + "/content", content);
  ASSERT_EQ(Run("openssl cms -sign -nodetach -binary -stream -signer " + rsa.certPem + " -inkey " + rsa.keyPem +
                " -in " + root_ + "/content -outform DER -out " + root_ + "/m"),
            0);
  auto d = Decode(Read(root_ + "/m"), 65536, nullptr, false);
  ASSERT_TRUE(d && d->h);
  // Taken before any edit, as the reference for the comparison after the deletions.
  const std::string firstSigner = Param(d->h, CMSG_ENCODED_SIGNER, 0);
  // A second signer with another algorithm, a certificate, an unsigned attribute on the first.
  CMSG_SIGNER_ENCODE_INFO si = EncodeInfo(gost, "1.2.643.7.1.1.2.2");
  ASSERT_TRUE(CryptMsgControl(d->h, 0, CMSG_CTRL_ADD_SIGNER, &si));
  CERT_BLOB cert{gost.ctx->cbCertEncoded, gost.ctx->pbCertEncoded};
  ASSERT_TRUE(CryptMsgControl(d->h, 0, CMSG_CTRL_ADD_CERT, &cert));
  // A complete attribute in DER: the SEQUENCE length 0x0d is 13, made up of an OID of 8 bytes and
  // a SET of 5, headers included.
  BYTE attr[] = {0x30, 0x0d, 0x06, 0x06, 0x2a, 0x03, 0x04, 0x05, 0x06, 0x07, 0x31, 0x03, 0x02, 0x01, 0x05};
  // The zero after the size is the signer index. Unsigned attributes lie outside what the
  // signature covers, so the first signer still verifies with this one added.
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA ua{sizeof(ua), 0, {sizeof attr, attr}};
  ASSERT_TRUE(CryptMsgControl(d->h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &ua));
  std::string edited = Param(d->h, CMSG_ENCODED_MESSAGE);
  ASSERT_FALSE(edited.empty());
  Write(root_ + "/edited", edited);
  EXPECT_EQ(Run("openssl cms -engine gost -verify -noverify -binary -inform DER -in " + root_ + "/edited -out " +
                root_ + "/got"),
            0);
  EXPECT_TRUE(Read(root_ + "/got") == content);
  // Decodes the edited bytes afresh, so the counts and signatures below are those of the written
  // message and not of state left in d.
  auto again = Decode(edited, 333, nullptr, false);
  ASSERT_TRUE(again && again->h);
  EXPECT_EQ(Count(again->h, CMSG_SIGNER_COUNT_PARAM), 2u);
  EXPECT_EQ(Count(again->h, CMSG_CERT_COUNT_PARAM), 2u);
  std::string unauth = Param(again->h, CMSG_SIGNER_UNAUTH_ATTR_PARAM, 0);
  ASSERT_FALSE(unauth.empty());
  EXPECT_EQ(reinterpret_cast<const CRYPT_ATTRIBUTES*>(unauth.data())->cAttr, 1u);
  EXPECT_EQ(VerifyEx(again->h, 0, rsa.ctx), 0u);
  EXPECT_EQ(VerifyEx(again->h, 1, gost.ctx), 0u);
  // Deleting the signer we added gives back the first signer as it was received, plus the attribute.
  DWORD index = 1;
  ASSERT_TRUE(CryptMsgControl(again->h, 0, CMSG_CTRL_DEL_SIGNER, &index));
  EXPECT_EQ(Count(again->h, CMSG_SIGNER_COUNT_PARAM), 1u);
  CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof(del), 0, 0};
  ASSERT_TRUE(CryptMsgControl(again->h, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del));
  // Equal bytes mean that the signer was carried through both edits as received. A signer encoded
  // anew could differ in form and still verify.
  EXPECT_EQ(Param(again->h, CMSG_ENCODED_SIGNER, 0), firstSigner);

  // A detached message takes a signer whose digest it did not announce.
  ASSERT_EQ(Run("openssl cms -sign -binary -signer " + rsa.certPem + " -inkey " + rsa.keyPem + " -in " + root_ +
                "/content -outform DER -out " + root_ + "/d"),
            0);
  auto detached = Decode(Read(root_ + "/d"), 100, &content, true);
  ASSERT_TRUE(detached && detached->h);
  ASSERT_TRUE(CryptMsgControl(detached->h, 0, CMSG_CTRL_ADD_SIGNER, &si));
  ASSERT_TRUE(CryptMsgControl(detached->h, 0, CMSG_CTRL_ADD_CERT, &cert));
  EXPECT_EQ(VerifyEx(detached->h, 1, gost.ctx), 0u);
  Write(root_ + "/d2", Param(detached->h, CMSG_ENCODED_MESSAGE));
  EXPECT_EQ(Run("openssl cms -engine gost -verify -noverify -binary -inform DER -in " + root_ + "/d2 -content " +
                root_ + "/content -out /dev/null"),
            0);

  // The certificates of a message as a store.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, again->h);
  ASSERT_NE(store, nullptr);
  int n = 0;
  // CertEnumCertificatesInStore frees the context passed to it, so the loop has nothing left to
  // free when it ends with null.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;) ++n;
  EXPECT_EQ(n, 2);
  CertCloseStore(store, 0);
}

// Each row is malformed in one way and must fail with its own code. The pieces of 3 bytes make the
// decoder meet the fault while tags and lengths are still arriving.
TEST_F(MsgTest, BadMessagesFailWithThePlatformCodes) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  std::string good = Sign({&rsa}, Content(100), false, true, false, "2.16.840.1.101.3.4.2.1");
  // Two hundred indefinite-length SEQUENCE headers without an end. Alone they put a SEQUENCE where
  // the content type OID belongs; placed after a valid header, as in nested below, they test the
  // limit on depth.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "\x30\x80";
  // The explicit count of 17 is needed because the bytes end in a zero, which would cut a plain
  // literal short. The lengths agree: 11 for the OID and 4 for the tagged empty OCTET STRING make
  // 0x0f.
  const std::string data("\x30\x0f\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01\xa0\x02\x04\x00", 17);
  // A PKCS #7 content of another type nested beyond the bound.
  std::string nested = std::string("\x30\x80\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02\xa0\x80\x30\x80\x02\x01\x01"
                                   "\x31\x00\x30\x80\x06\x03\x2a\x03\x04\xa0\x80", 31) + deep;
  std::string overlong = good;
  // The byte was 0x82, two length bytes. As 0x84 it also takes in the 06 09 of the content type
  // OID, which gives a length far beyond the message.
  overlong[1] = static_cast<char>(0x84);  // a length beyond the input
  struct Row {
    const char* name;
    std::string bytes;
    DWORD code;
  };
  const Row rows[] = {
      {"empty", "", static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
      {"a certificate", rsa.cert, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"not a SEQUENCE", "\x04\x01\x00", static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"data", data, static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)},
      {"truncated", good.substr(0, good.size() - 10), static_cast<DWORD>(CRYPT_E_ASN1_EOD)},
      {"nested in place of the content type", deep, static_cast<DWORD>(CRYPT_E_ASN1_BADTAG)},
      {"content nested too deep", nested, static_cast<DWORD>(CRYPT_E_ASN1_LARGE)},
      {"trailing garbage", good + "x", static_cast<DWORD>(CRYPT_E_BAD_MSG)},
  };
  for (const Row& r : rows) {
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
    EXPECT_EQ(FailureOf([&] { return Update(h, r.bytes, 3); }), r.code) << r.name;
    CryptMsgClose(h);
  }
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, 0, nullptr, nullptr);
  // Checked for failure without naming a code, unlike the rows above.
  EXPECT_NE(FailureOf([&] { return Update(h, overlong, 64); }), 0u);
  CryptMsgClose(h);
}

// Decrypts as the program does: after each update, once the envelope algorithm is readable, the
// recipient is found by issuer and serial number and the decrypt control is given.
struct Decrypted {
  // Filled through the stream callback while the handle is open. The handle is closed before the
  // result is returned, so no callback can reach the address of the old object.
  Sink sink;
  DWORD failure = 0;
  bool decrypting = false;
};
// Runs one message through a streamed decode and reports the last error in failure, 0 if no call
// failed. That alone does not prove decryption, so callers expecting success compare the content
// as well.
Decrypted DecryptInChunks(const std::string& message, size_t chunk, PCCERT_CONTEXT cert, HCRYPTPROV prov) {
  Decrypted out;
  CMSG_STREAM_INFO si = out.sink.Info();
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, 0, prov, nullptr, &si);
  // The error is read before the handle is closed, and the result is returned by value with
  // whatever the sink had received by then.
  auto fail = [&] {
    out.failure = GetLastError();
    CryptMsgClose(h);
    return out;
  };
  for (size_t off = 0; off < message.size() || off == 0; off += chunk) {
    size_t k = std::min(chunk, message.size() - off);
    bool last = off + k >= message.size();
    if (!CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(message.data() + off), static_cast<DWORD>(k), last)) {
      return fail();
    }
    if (!out.decrypting) {
      DWORD cb = 0;
      if (!CryptMsgGetParam(h, CMSG_ENVELOPE_ALGORITHM_PARAM, 0, nullptr, &cb)) {
        // Not ready means that the header has not fully arrived, so the loop goes on with the next
        // piece. Any other code is a real failure.
        if (GetLastError() != static_cast<DWORD>(CRYPT_E_STREAM_MSG_NOT_READY)) return fail();
      } else {
        DWORD count = 0, n = sizeof count;
        if (!CryptMsgGetParam(h, CMSG_RECIPIENT_COUNT_PARAM, 0, &count, &n)) return fail();
        // The value count means that no recipient was found, as valid indexes end at count - 1.
        // The loop condition also uses it to stop at the first match.
        DWORD index = count;
        for (DWORD i = 0; i < count && index == count; ++i) {
          std::vector<uint64_t> buf(64);
          DWORD size = 0;
          if (!CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, i, nullptr, &size)) return fail();
          // The info starts with a structure holding pointers, hence the 8-byte words again,
          // rounded up by one.
          buf.resize(size / 8 + 1);
          if (!CryptMsgGetParam(h, CMSG_RECIPIENT_INFO_PARAM, i, buf.data(), &size)) return fail();
          auto* ci = reinterpret_cast<CERT_INFO*>(buf.data());
          // Both parts are needed: a serial number is unique only within one issuer.
          if (CertCompareCertificateName(kEnc, &cert->pCertInfo->Issuer, &ci->Issuer) &&
              CertCompareIntegerBlob(&cert->pCertInfo->SerialNumber, &ci->SerialNumber)) {
            index = i;
          }
        }
        if (index == count) {
          // A code set by this helper itself, so that a caller can tell an absent recipient from
          // an error of the message calls.
          SetLastError(0x2000025A);
          return fail();
        }
        CMSG_CTRL_DECRYPT_PARA p{sizeof(p), prov, AT_KEYEXCHANGE, index};
        // Given once, when the recipients are known. With a chunk as large as the message this
        // comes after the final update, so the control itself must then deliver the content held
        // back until now.
        if (!CryptMsgControl(h, 0, CMSG_CTRL_DECRYPT, &p)) return fail();
        out.decrypting = true;
      }
    }
    if (last) break;
  }
  CryptMsgClose(h);
  return out;
}

TEST_F(MsgTest, EnvelopedBothWaysWithOpenSsl) {
  // Key transport uses the exchange key, so these signers are made with AT_KEYEXCHANGE, and the
  // decrypt control in DecryptInChunks names the same key spec.
  Signer& rsa = MakeSigner("rsax", PROV_RSA_AES, "", "-sha256", AT_KEYEXCHANGE);
  Signer& other = MakeSigner("otherx", PROV_RSA_AES, "", "-sha256", AT_KEYEXCHANGE);
  Signer& gost = MakeSigner("gostx", PROV_GOST_2012_256, "-engine gost", "-md_gost12_256", AT_KEYEXCHANGE);
  const std::string content = Content(100003);
  Write(root_ + "/content", content);
  struct Row {
    const char* name;
    std::string args;
    const Signer* me;
  };
  const Row rows[] = {
      {"AES-256", "-aes256 " + rsa.certPem, &rsa},
      {"3DES streamed, second recipient", "-des3 -stream " + other.certPem + " " + rsa.certPem, &rsa},
      {"GOST 28147-89", "-engine gost -gost89 " + gost.certPem, &gost},
  };
  // Each pass overwrites root_/e. The check after the loop uses the file the last row leaves, so
  // that row has to stay one whose recipients do not include the RSA signer.
  for (const Row& r : rows) {
    ASSERT_EQ(Run("openssl cms -encrypt -binary -in " + root_ + "/content -outform DER -out " + root_ + "/e " + r.args),
              0) << r.name;
    const std::string message = Read(root_ + "/e");
    // The last size passes the whole message in one final update, the case in which the decrypt
    // control comes after all the data.
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{65536}, message.size()}) {
      SCOPED_TRACE(std::string(r.name) + " chunk " + std::to_string(chunk));
      Decrypted d = DecryptInChunks(message, chunk, r.me->ctx, r.me->prov);
      EXPECT_EQ(d.failure, 0u);
      EXPECT_TRUE(d.sink.data == content);
      EXPECT_EQ(d.sink.finals, 1);
    }
    // A message cut short fails its final update instead of passing for decrypted.
    Decrypted cut = DecryptInChunks(message.substr(0, message.size() - 20), 4096, r.me->ctx, r.me->prov);
    EXPECT_NE(cut.failure, 0u) << r.name;
    EXPECT_EQ(cut.sink.finals, 0) << r.name;
  }
  // Not a recipient.
  EXPECT_EQ(DecryptInChunks(Read(root_ + "/e"), 65536, rsa.ctx, rsa.prov).failure, 0x2000025Au);
  // A key-agreement recipient beside ours is passed over.
  Signer& ec = MakeEcSigner("ecx");
  ASSERT_EQ(Run("openssl cms -encrypt -aes128 -binary -in " + root_ + "/content -outform DER -out " + root_ + "/e " +
                ec.certPem + " " + rsa.certPem),
            0);
  Decrypted mixed = DecryptInChunks(Read(root_ + "/e"), 1000, rsa.ctx, rsa.prov);
  EXPECT_EQ(mixed.failure, 0u);
  EXPECT_TRUE(mixed.sink.data == content);

  // Ours, read by OpenSSL: AES and 3DES to two recipients, GOST 28147-89, and empty content.
  struct Ours {
    const char* name;
    const char* alg;
    // The last entry is the one who reads the message back below. In the row with two recipients
    // that is the second, so a match on the first recipient alone would not pass.
    std::vector<const Signer*> to;
    std::string content;
    const char* engine;
  };
  const Ours ours[] = {
      {"AES-128 to two", "2.16.840.1.101.3.4.1.2", {&other, &rsa}, content, ""},
      {"3DES", "1.2.840.113549.3.7", {&rsa}, content, ""},
      {"empty", "2.16.840.1.101.3.4.1.42", {&rsa}, "", ""},
      {"GOST 28147-89", "1.2.643.2.2.21", {&gost}, content, "-engine gost "},
  };
  for (const Ours& o : ours) {
    SCOPED_TRACE(o.name);
    std::vector<PCERT_INFO> infos;
    for (const Signer* s : o.to) infos.push_back(s->ctx->pCertInfo);
    // The recipients are passed as an array of pointers to certificate infos, which belong to the
    // signer contexts. The algorithm is given by its OID with no parameters.
    CMSG_ENVELOPED_ENCODE_INFO info{sizeof(info), 0, {const_cast<LPSTR>(o.alg), {0, nullptr}}, nullptr,
                                    static_cast<DWORD>(infos.size()), infos.data()};
    Sink sink;
    CMSG_STREAM_INFO si = sink.Info();
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_ENVELOPED, &info, nullptr, &si);
    ASSERT_NE(h, nullptr);
    // For the empty row Update sends one final call without data, and a complete message must
    // still come out.
    ASSERT_TRUE(Update(h, o.content, 9999));
    CryptMsgClose(h);
    EXPECT_EQ(sink.finals, 1);
    Write(root_ + "/ours", sink.data);
    const Signer* me = o.to.back();
    EXPECT_EQ(Run(std::string("openssl cms ") + o.engine + "-decrypt -binary -inform DER -in " + root_ +
                  "/ours -recip " + me->certPem + " -inkey " + me->keyPem + " -out " + root_ + "/plain"),
              0);
    EXPECT_TRUE(Read(root_ + "/plain") == o.content);
    Decrypted d = DecryptInChunks(sink.data, 7, me->ctx, me->prov);
    EXPECT_EQ(d.failure, 0u);
    EXPECT_TRUE(d.sink.data == o.content);
  }
}

TEST_F(MsgTest, UnknownAlgorithmsAndOlderContentLeaveTheMessageReadable) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  // SHA-256 renamed to an OID nobody knows, in the digest set and in the signer.
  std::string message = Sign({&rsa}, Content(300), false, true, false, "2.16.840.1.101.3.4.2.1");
  // The body of the SHA-256 OID without tag and length. Changing its last byte below leaves each
  // length in the message valid.
  const std::string sha256("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9);
  int renamed = 0;
  for (size_t at = message.find(sha256); at != std::string::npos; at = message.find(sha256, at + 1), ++renamed) {
    message[at + 8] = 0x7F;
  }
  // One occurrence in the digest set and one in the signer info. Another count would mean that
  // something else, such as the certificate, had been altered too.
  ASSERT_EQ(renamed, 2);
  auto d = Decode(message, 64, nullptr, false);
  ASSERT_TRUE(d && d->h);
  EXPECT_EQ(Count(d->h, CMSG_SIGNER_COUNT_PARAM), 1u);
  EXPECT_EQ(Param(d->h, CMSG_CERT_PARAM), rsa.cert);
  // The unknown digest shows up when the signature is checked and not earlier, so the signer count
  // and the certificate above could still be read.
  EXPECT_EQ(VerifyEx(d->h, 0, rsa.ctx), static_cast<DWORD>(CRYPT_E_UNKNOWN_ALGO));

  // PKCS #7 v1.5: content of another type than OCTET STRING; its contents octets are what was
  // signed and what the stream receives, and it is written back as it came.
  const std::string value("\x02\x01\x05", 3);
  // Signed without attributes, so the signature covers the digest of the content octets alone. The
  // tag of the element around them can then be changed without spoiling it.
  std::string older = Sign({&rsa}, value, false, false, false, "2.16.840.1.101.3.4.2.1");
  size_t at = older.find(std::string("\x04\x03", 2) + value);
  ASSERT_NE(at, std::string::npos);
  // Turns the OCTET STRING 04 03 02 01 05 into the SEQUENCE 30 03 02 01 05. The length still fits,
  // and the content is itself one well-formed element.
  older[at] = 0x30;
  auto streamed = Decode(older, 5, nullptr, true);
  ASSERT_TRUE(streamed && streamed->h);
  // Three bytes are expected: the contents of the SEQUENCE without its header, the same octets
  // that were signed.
  EXPECT_EQ(streamed->sink.data, value);
  EXPECT_EQ(VerifyEx(streamed->h, 0, rsa.ctx), 0u);
  auto kept = Decode(older, 5, nullptr, false);
  ASSERT_TRUE(kept && kept->h);
  EXPECT_EQ(VerifyEx(kept->h, 0, rsa.ctx), 0u);
  EXPECT_TRUE(Param(kept->h, CMSG_ENCODED_MESSAGE) == older);
}

// ---- Messages as other encoders write them ----

using platform::cert::Der;

std::string Str(const Der& d) { return std::string(reinterpret_cast<const char*>(d.data()), d.size()); }
// Works only while d is a view into s itself; a view into a copy would give a meaningless offset.
size_t OffsetIn(const std::string& s, const Der& d) { return reinterpret_cast<const char*>(d.data()) - s.data(); }

// Writes one element with a single-byte tag and the shortest definite length. Up to 127 the length
// is one byte; 300, which is 0x012C, becomes 0x82 0x01 0x2C, the low bits of the first byte
// counting those that follow.
std::string Tlv(uint8_t tag, const std::string& content) {
  std::string out(1, static_cast<char>(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    // Each byte goes in at the front, which puts the most significant one first.
    for (; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xFF));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  return out + content;
}

// The same elements with every constructed one in indefinite form; the OCTET STRING holding
// `content` becomes constructed, with an empty segment and a nested constructed segment.
std::string Indefinite(const std::string& der, const std::string& content) {
  std::string out;
  Der in(reinterpret_cast<const uint8_t*>(der.data()), der.size());
  while (!in.empty()) {
    uint8_t t = 0;
    Der c, whole;
    if (!in.ReadAny(&t, &c, &whole)) {
      ADD_FAILURE() << "not DER";
      break;
    }
    // The bit 0x20 marks a constructed element. Its tag is kept, 0x80 takes the place of the
    // length, the children are converted in turn, and two zero bytes close it.
    if (t & 0x20) {
      out += static_cast<char>(t);
      out += '\x80';
      out += Indefinite(Str(c), content);
      out += std::string(2, '\0');
    } else if (t == 0x04 && Str(c) == content && content.size() > 4) {
      // For 5000 bytes the cuts fall at 1666 and 2500. The first two parts go into a nested
      // constructed segment with an empty one between them, and the rest follows as a segment of
      // its own. The size check above keeps an empty content argument from matching empty OCTET
      // STRINGs.
      const size_t a = content.size() / 3, b = content.size() / 2;
      auto seg = [](const std::string& part) { return Tlv(0x04, part); };
      out += std::string("\x24\x80\x04\x00\x24\x80", 6) + seg(content.substr(0, a)) + std::string("\x04\x00", 2) +
             seg(content.substr(a, b - a)) + std::string(2, '\0') + seg(content.substr(b)) + std::string(2, '\0');
    } else {
      // Primitive elements have no indefinite form and are copied with the header they came with.
      out += Str(whole);
    }
  }
  return out;
}

// The parts of a DER signed message, as views into it.
struct SignedView {
  Der contentInfo, signedData;
  std::vector<Der> children;  // version, digest algorithms, content, [certificates], [CRLs], signer infos (whole)
  std::vector<Der> signers;   // whole
};
SignedView Split(const std::string& m) {
  SignedView v;
  Der all(reinterpret_cast<const uint8_t*>(m.data()), m.size()), ci, oid, explicitContent, sd;
  EXPECT_TRUE(all.Read(0x30, &ci) && ci.Read(0x06, &oid) && ci.Read(0xA0, &explicitContent) &&
              explicitContent.Read(0x30, &sd));
  v.signedData = sd;
  while (!sd.empty()) {
    uint8_t t;
    Der c, whole;
    EXPECT_TRUE(sd.ReadAny(&t, &c, &whole));
    v.children.push_back(whole);
    // An empty remainder means that the element just read was the last child, the SET of signer
    // infos. Its contents, still in c, are then split into single signers.
    if (sd.empty()) {
      while (!c.empty()) {
        Der si, siWhole;
        EXPECT_TRUE(c.Read(0x30, &si, &siWhole));
        v.signers.push_back(siWhole);
      }
    }
  }
  return v;
}

// A signed message of the parts given, in definite lengths.
std::string SignedMessage(const std::vector<std::string>& children) {
  // An entry may hold several elements joined together, as callers do with version, digest
  // algorithms and content, since the entries are simply put one after the other.
  std::string sd;
  for (const std::string& c : children) sd += c;
  return Tlv(0x30, std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11) + Tlv(0xA0, Tlv(0x30, sd)));
}

TEST_F(MsgTest, BerFromOtherEncodersIsReadAndVerified) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string content = Content(5000);
  const std::string der = CadesByOpenSsl(rsa, content);
  // Indefinite lengths everywhere, the certificates and the signer info included, and content in
  // segments: the signed attributes are digested as the DER they were signed as.
  const std::string ber = Indefinite(der, content);
  ASSERT_NE(ber.find(std::string("\xa0\x80\x30\x80\x02", 5)), std::string::npos);  // the certificate too
  for (size_t chunk : {size_t{1}, size_t{13}, size_t{65536}}) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + (stream ? " streamed" : " kept"));
      auto d = Decode(ber, chunk, nullptr, stream);
      ASSERT_TRUE(d && d->h);
      EXPECT_EQ(VerifyEx(d->h, 0, rsa.ctx), 0u);
      EXPECT_TRUE((stream ? d->sink.data : Param(d->h, CMSG_CONTENT_PARAM)) == content);
      EXPECT_EQ(Count(d->h, CMSG_CERT_COUNT_PARAM), 1u);
      DWORD cb = 0;
      // Size queries are enough here: they succeed only if the issuer, the serial number and the
      // attributes could be read from the converted signer info.
      EXPECT_TRUE(CryptMsgGetParam(d->h, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &cb));
      EXPECT_TRUE(CryptMsgGetParam(d->h, CMSG_SIGNER_AUTH_ATTR_PARAM, 0, nullptr, &cb));
    }
  }
  // Written back, it is DER again and verifies with OpenSSL.
  auto d = Decode(ber, 4096, nullptr, false);
  ASSERT_TRUE(d && d->h);
  Write(root_ + "/back", Param(d->h, CMSG_ENCODED_MESSAGE));
  EXPECT_EQ(Run("openssl cms -verify -noverify -binary -inform DER -in " + root_ + "/back -out " + root_ + "/got"), 0);
  EXPECT_TRUE(Read(root_ + "/got") == content);
}

// The attributes are reversed inside a finished message and the old signature must fail. Then the
// reversed bytes are signed anew and must pass, which shows that the verifier digests them as they
// stand.
TEST_F(MsgTest, SignedAttributesAreDigestedInTheOrderReceived) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string content = Content(700);
  std::string m = CadesByOpenSsl(rsa, content);
  SignedView v = Split(m);
  ASSERT_EQ(v.signers.size(), 1u);
  // The signed attributes in reverse order (no longer a DER SET OF), in place.
  Der si(v.signers[0].data(), v.signers[0].size()), body, attrs, attrsWhole, sig, skip;
  uint8_t t;
  // Steps through the signer info in order: version, signer identifier and digest algorithm are
  // skipped, the [0] attributes taken, the signature algorithm skipped, the signature taken.
  ASSERT_TRUE(si.Read(0x30, &body) && body.ReadAny(&t, &skip) && body.ReadAny(&t, &skip) && body.ReadAny(&t, &skip) &&
              body.Read(0xA0, &attrs, &attrsWhole) && body.ReadAny(&t, &skip) && body.Read(0x04, &sig));
  std::vector<std::string> list;
  while (!attrs.empty()) {
    Der a, whole;
    ASSERT_TRUE(attrs.Read(0x30, &a, &whole));
    list.push_back(Str(whole));
  }
  ASSERT_GE(list.size(), 3u);
  std::string reversed;
  for (auto it = list.rbegin(); it != list.rend(); ++it) reversed += *it;
  // Offsets are used from here on because the views point into m, which is about to be changed.
  // Both replacements keep the length, so the offsets and the enclosing lengths stay right.
  const size_t attrsAt = OffsetIn(m, attrsWhole), sigAt = OffsetIn(m, sig);
  // What is left after taking away the attributes is the tag and length of the [0] element, which
  // stay as they are.
  const size_t headerLen = attrsWhole.size() - reversed.size();
  m.replace(attrsAt + headerLen, reversed.size(), reversed);
  auto verify = [&](const std::string& message) {
    auto d = Decode(message, 100, nullptr, false);
    EXPECT_TRUE(d && d->h);
    return d && d->h ? VerifyEx(d->h, 0, rsa.ctx) : 0u;
  };
  // Sorting them back would pass the old signature; what was received no longer matches it.
  EXPECT_EQ(verify(m), static_cast<DWORD>(NTE_BAD_SIGNATURE));
  // Signed as received (SET tag, this order): it verifies.
  std::string set = m.substr(attrsAt, attrsWhole.size());
  // CMS stores the signed attributes under the tag [0] but signs them under the tag of a SET OF,
  // so the first byte is swapped before signing.
  set[0] = 0x31;
  FILE* f = fopen(rsa.keyPem.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(key, nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  size_t n = sig.size();
  std::string newSig(n, '\0');
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(newSig.data()), &n,
                           reinterpret_cast<const unsigned char*>(set.data()), set.size()),
            1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  // The new signature is written over the old one, so it must have the same size; an RSA signature
  // is as long as the modulus of its key.
  ASSERT_EQ(n, sig.size());
  m.replace(sigAt, n, newSig);
  EXPECT_EQ(verify(m), 0u);
}

// Messages are put together from repeated parts to reach the limit of 65536 and to pass it by one.
// Below it every part has to be counted; above it the decode has to fail with a code of its own.
TEST_F(MsgTest, CountsOfPartsAreBoundedAndWithinThemAllAreRead) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string content = Content(300);
  const std::string m = Sign({&rsa}, content, false, true, false, "2.16.840.1.101.3.4.2.1");
  SignedView v = Split(m);
  ASSERT_EQ(v.children.size(), 5u);  // version, digest algorithms, content, certificates, signer infos
  const std::string head = Str(v.children[0]) + Str(v.children[1]) + Str(v.children[2]);
  const std::string signer = Str(v.signers[0]);
  // Decode does not report a failed update, so the last error is cleared first and read straight
  // after, before the next call can replace it. It counts as the failure only if the signer count
  // is not available.
  auto decode = [&](const std::string& message, DWORD* failure) {
    SetLastError(0);
    auto d = Decode(message, 1 << 16, nullptr, false);
    const DWORD updateError = GetLastError();
    *failure = 0;
    DWORD cb = 0;
    if (!CryptMsgGetParam(d->h, CMSG_SIGNER_COUNT_PARAM, 0, nullptr, &cb)) *failure = updateError;
    return d;
  };
  // A thousand signers, each found and verified; and 65536 certificates and signers together.
  std::string signers;
  // The same signer info a thousand times over; each copy is valid by itself, so the last one,
  // index 999, must verify too.
  for (int i = 0; i < 1000; ++i) signers += signer;
  DWORD failure = 0;
  auto d = decode(SignedMessage({head, Str(v.children[3]), Tlv(0x31, signers)}), &failure);
  ASSERT_EQ(failure, 0u);
  EXPECT_EQ(Count(d->h, CMSG_SIGNER_COUNT_PARAM), 1000u);
  EXPECT_EQ(VerifyEx(d->h, 999, rsa.ctx), 0u);
  std::string certs = rsa.cert;
  // Fills up with 64535 tiny SEQUENCE elements in place of certificates. With the real one that
  // makes 64536, and with 1000 signers exactly 65536.
  for (int i = 0; i < 65536 - 1000 - 1; ++i) certs += std::string("\x30\x03\x02\x01\x01", 5);
  d = decode(SignedMessage({head, Tlv(0xA0, certs), Tlv(0x31, signers)}), &failure);
  ASSERT_EQ(failure, 0u);
  EXPECT_EQ(Count(d->h, CMSG_CERT_COUNT_PARAM), 65536u - 1000u);
  EXPECT_EQ(Param(d->h, CMSG_CERT_PARAM, 0), rsa.cert);
  // One more part fails cleanly.
  certs += std::string("\x30\x03\x02\x01\x01", 5);
  decode(SignedMessage({head, Tlv(0xA0, certs), Tlv(0x31, signers)}), &failure);
  EXPECT_EQ(failure, static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
  // Attributes count too: a signer of 70000 tiny unsigned attributes is refused before decoding.
  std::string many;
  // Each attribute is 7 bytes with a one-byte OID and an empty set of values, so the limit is
  // passed by number while the message stays small.
  for (int i = 0; i < 70000; ++i) many += std::string("\x30\x05\x06\x01\x2a\x31\x00", 7);
  Der si(v.signers[0].data(), v.signers[0].size()), body;
  ASSERT_TRUE(si.Read(0x30, &body));
  // The body was read without its header so that the attributes can be added under the tag [1] and
  // a new length written around the whole signer.
  decode(SignedMessage({head, Tlv(0x31, Tlv(0x30, Str(body) + Tlv(0xA1, many)))}), &failure);
  EXPECT_EQ(failure, static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
}

// The altered certificate must be counted and handed out byte for byte, and must disturb neither
// the verification of the signer nor the search for the good certificate beside it.
TEST_F(MsgTest, ACertificateTheTypedDecoderRefusesStaysInTheMessage) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  // The signer's certificate with an empty extension list: [3] { SEQUENCE {} }.
  Der all(reinterpret_cast<const uint8_t*>(rsa.cert.data()), rsa.cert.size()), cert, tbs, tbsWhole;
  ASSERT_TRUE(all.Read(0x30, &cert) && cert.Read(0x30, &tbs, &tbsWhole));
  std::string fields;
  while (!tbs.empty()) {
    uint8_t t;
    Der c, whole;
    ASSERT_TRUE(tbs.ReadAny(&t, &c, &whole));
    // Copies all the fields except [3], the extensions, which are added again below as an empty
    // list.
    if (t != 0xA3) fields += Str(whole);
  }
  // Reading the inner part moved cert past it, so Str(cert) is what follows: the signature
  // algorithm and the signature.
  const std::string odd = Tlv(0x30, Tlv(0x30, fields + std::string("\xa3\x02\x30\x00", 4)) + Str(cert));
  const std::string m = Sign({&rsa}, Content(200), false, true, false, "2.16.840.1.101.3.4.2.1");
  SignedView v = Split(m);
  // The altered certificate goes in front of the good one, so that it has index 0 and the decoder
  // has to get past it to reach the other.
  const std::string message = SignedMessage({Str(v.children[0]) + Str(v.children[1]) + Str(v.children[2]),
                                             Tlv(0xA0, odd + rsa.cert), Str(v.children[4])});
  auto d = Decode(message, 7, nullptr, false);
  ASSERT_TRUE(d && d->h);
  EXPECT_EQ(Count(d->h, CMSG_CERT_COUNT_PARAM), 2u);
  EXPECT_TRUE(Param(d->h, CMSG_CERT_PARAM, 0) == odd);
  EXPECT_EQ(VerifyEx(d->h, 0, rsa.ctx), 0u);
  // As a store, the message offers the certificate that parses.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, d->h);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT found = CertFindCertificateInStore(store, kEnc, 0, CERT_FIND_EXISTING, rsa.ctx, nullptr);
  EXPECT_NE(found, nullptr);
  if (found) CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
}

TEST_F(MsgTest, ContentTypesOtherThanTheOneAskedFor) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  const std::string signedMsg = Sign({&rsa}, Content(10), false, false, false, "2.16.840.1.101.3.4.2.1");
  // The OID body has 9 bytes: 8 stand in the literal after its tag and length, and last supplies
  // the ninth, which picks the content type.
  auto info = [](char last, const std::string& content) {
    return Tlv(0x30, std::string("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07", 10) + last + Tlv(0xA0, content));
  };
  const std::string data = info('\x01', Tlv(0x04, "abc"));
  const std::string digested = info('\x05', Tlv(0x30, std::string("\x02\x01\x00", 3)));
  const std::string unknown = info('\x09', Tlv(0x04, "abc"));
  const struct {
    const char* name;
    std::string bytes;
    // The type passed when opening the message, with 0 for any. A known type that was not asked
    // for is unexpected; one that is no message type at all is invalid, even if a signed message
    // was asked for.
    DWORD expected;
    DWORD code;
  } rows[] = {
      {"data, any type", data, 0, static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)},
      {"data, signed asked", data, CMSG_SIGNED, static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE)},
      {"digested, any type", digested, 0, static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)},
      {"digested, signed asked", digested, CMSG_SIGNED, static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE)},
      {"signed, enveloped asked", signedMsg, CMSG_ENVELOPED, static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE)},
      {"no message type, signed asked", unknown, CMSG_SIGNED, static_cast<DWORD>(CRYPT_E_INVALID_MSG_TYPE)},
      {"signed, zero padding after it", signedMsg + std::string(5, '\0'), CMSG_SIGNED, 0},
  };
  for (const auto& r : rows) {
    HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, 0, r.expected, 0, nullptr, nullptr);
    // The last row succeeds although five zero bytes follow the message, while the letter after a
    // message in the earlier test is refused.
    EXPECT_EQ(FailureOf([&] { return Update(h, r.bytes, 5); }), r.code) << r.name;
    CryptMsgClose(h);
  }
}

TEST_F(MsgTest, EnvelopedInIndefiniteLengthsDecrypts) {
  Signer& rsa = MakeSigner("rsax", PROV_RSA_AES, "", "-sha256", AT_KEYEXCHANGE);
  const std::string content = Content(20000);
  Write(root_ + "/content", content);
  ASSERT_EQ(Run("openssl cms -encrypt -aes256 -binary -in " + root_ + "/content -outform DER -out " + root_ + "/e " +
                rsa.certPem),
            0);
  // Recipient infos and the content-encryption algorithm in indefinite lengths too.
  const std::string ber = Indefinite(Read(root_ + "/e"), "");
  for (size_t chunk : {size_t{1}, size_t{4096}}) {
    Decrypted d = DecryptInChunks(ber, chunk, rsa.ctx, rsa.prov);
    EXPECT_EQ(d.failure, 0u) << chunk;
    EXPECT_TRUE(d.sink.data == content) << chunk;
    EXPECT_EQ(d.sink.finals, 1) << chunk;
  }
}

}  // namespace

namespace {

// The issuer name that carries a key identifier: one RDN of the key-identifier type holding it as
// an OCTET STRING.
std::string KeyIdName(const std::string& id) {
  const std::string oid("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x0a\x07\x01", 12);
  // From outside in: a SEQUENCE for the name, a SET for its one RDN, a SEQUENCE for the attribute.
  // A 20-byte identifier becomes a 22-byte OCTET STRING, 34 bytes with the OID, and 40 for the
  // whole name.
  return Tlv(0x30, Tlv(0x31, Tlv(0x30, oid + Tlv(0x04, id))));
}

std::string Blob(const CRYPTOAPI_BLOB& b) { return std::string(reinterpret_cast<const char*>(b.pbData), b.cbData); }

}  // namespace

// A signer or recipient named by subject key identifier comes out as the issuer name holding the
// key identifier with an empty serial number, and every comparison and search of certificates
// matches that with the certificate whose key identifier it is: the extension, or the SHA-1 of
// the key where the certificate has none.
TEST_F(MsgTest, KeyIdentifierSignersAndRecipientsMatchTheirCertificates) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  Signer& other = MakeSigner("other", PROV_RSA_AES, "", "-sha256");
  Write(root_ + "/content", "by key identifier");
  const std::string in = " -binary -in " + root_ + "/content -outform DER -out " + root_ + "/m";
  ASSERT_EQ(Run("openssl cms -sign -nodetach -keyid -signer " + rsa.certPem + " -inkey " + rsa.keyPem + in), 0);
  auto d = Decode(Read(root_ + "/m"), 4096, nullptr, false);
  ASSERT_TRUE(d && d->h);

  DWORD cb = 0;
  // The expected identifier is read from the certificate, size first and value second, so the test
  // does not depend on how openssl derived it.
  ASSERT_TRUE(CertGetCertificateContextProperty(rsa.ctx, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &cb));
  std::string ski(cb, '\0');
  ASSERT_TRUE(CertGetCertificateContextProperty(rsa.ctx, CERT_KEY_IDENTIFIER_PROP_ID, ski.data(), &cb));
  const std::string info = Param(d->h, CMSG_SIGNER_CERT_INFO_PARAM);
  ASSERT_FALSE(info.empty());
  // Points into info, which must stay alive and unchanged while id is used. The cast is there
  // because the compare calls take a non-const CERT_INFO.
  auto* id = reinterpret_cast<CERT_INFO*>(const_cast<char*>(info.data()));
  EXPECT_EQ(Blob(id->Issuer), KeyIdName(ski));
  EXPECT_EQ(id->SerialNumber.cbData, 0u);
  const std::string signerInfo = Param(d->h, CMSG_SIGNER_INFO_PARAM);
  ASSERT_FALSE(signerInfo.empty());
  EXPECT_EQ(Blob(reinterpret_cast<const CMSG_SIGNER_INFO*>(signerInfo.data())->Issuer), KeyIdName(ski));

  // Comparisons, either way round; the signer's certificate in the message's store; verification
  // by CERT_INFO.
  EXPECT_TRUE(CertCompareCertificate(kEnc, id, rsa.ctx->pCertInfo));
  EXPECT_TRUE(CertCompareCertificate(kEnc, rsa.ctx->pCertInfo, id));
  // A certificate made in the same way with another key must not match, so the empty serial number
  // is not taken as fitting everything.
  EXPECT_FALSE(CertCompareCertificate(kEnc, id, other.ctx->pCertInfo));
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEnc, 0, 0, d->h);
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT found = CertGetSubjectCertificateFromStore(store, kEnc, id);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(found->pbCertEncoded), found->cbCertEncoded), rsa.cert);
  CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  // Verifies although the signer info carries no issuer and serial number of this certificate: the
  // signer has to be found by the key identifier of the CERT_INFO.
  EXPECT_TRUE(CryptMsgControl(d->h, 0, CMSG_CTRL_VERIFY_SIGNATURE, rsa.ctx->pCertInfo));
  EXPECT_EQ(FailureOf([&] { return CryptMsgControl(d->h, 0, CMSG_CTRL_VERIFY_SIGNATURE, other.ctx->pCertInfo); }),
            static_cast<DWORD>(CRYPT_E_SIGNER_NOT_FOUND));

  // A recipient named by key identifier.
  ASSERT_EQ(Run("openssl cms -encrypt -keyid -recip " + rsa.certPem + in), 0);
  auto e = Decode(Read(root_ + "/m"), 4096, nullptr, false);
  ASSERT_TRUE(e && e->h);
  const std::string recipient = Param(e->h, CMSG_RECIPIENT_INFO_PARAM);
  ASSERT_FALSE(recipient.empty());
  auto* rid = reinterpret_cast<CERT_INFO*>(const_cast<char*>(recipient.data()));
  EXPECT_EQ(Blob(rid->Issuer), KeyIdName(ski));
  // Issuer and serial number of the two differ as bytes, so this match too rests on the key
  // identifier held in the name.
  EXPECT_TRUE(CertCompareCertificate(kEnc, rsa.ctx->pCertInfo, rid));
  EXPECT_FALSE(CertCompareCertificate(kEnc, other.ctx->pCertInfo, rid));

  // Without the extension, the key identifier is the SHA-1 of the public key.
  const std::string bare = root_ + "/bare.pem";
  ASSERT_EQ(Run("openssl req -new -x509 -days 2 -subj /CN=bare -addext subjectKeyIdentifier=none -key " + rsa.keyPem +
                " -outform DER -out " + bare),
            0);
  const std::string bareDer = Read(bare);
  PCCERT_CONTEXT bareCert = CertCreateCertificateContext(kEnc, reinterpret_cast<const BYTE*>(bareDer.data()),
                                                         static_cast<DWORD>(bareDer.size()));
  ASSERT_NE(bareCert, nullptr);
  const CRYPT_BIT_BLOB& key = bareCert->pCertInfo->SubjectPublicKeyInfo.PublicKey;
  unsigned char sha1[20];
  // The hash is taken over the contents of the public key BIT STRING, not over the whole
  // SubjectPublicKeyInfo with its algorithm.
  SHA1(key.pbData, key.cbData, sha1);
  std::string name = KeyIdName(std::string(reinterpret_cast<const char*>(sha1), 20));
  CERT_INFO byHash{};
  // Issuer points at the buffer of name, so the change made to name below reaches byHash without
  // another assignment. The zeroed structure supplies the empty serial number.
  byHash.Issuer = {static_cast<DWORD>(name.size()), reinterpret_cast<BYTE*>(name.data())};
  EXPECT_TRUE(CertCompareCertificate(kEnc, &byHash, bareCert->pCertInfo));
  // The last byte of the name is the last byte of the identifier, so one bit of the hash differs
  // and the name is still well formed.
  name[name.size() - 1] ^= 1;
  EXPECT_FALSE(CertCompareCertificate(kEnc, &byHash, bareCert->pCertInfo));
  CertFreeCertificateContext(bareCert);
}

// An attribute whose value does not have its OID's usual type (a signing time as an OCTET STRING)
// keeps its bytes: the message decodes, its signature verifies over the attributes as received,
// and the value is handed out as it was written.
TEST_F(MsgTest, AnAttributeValueOfAnotherTypeKeepsItsBytes) {
  Signer& rsa = MakeSigner("rsa", PROV_RSA_AES, "", "-sha256");
  // An OCTET STRING of three letters, well-formed DER but not a time, so code that insisted on a
  // time for this OID would fail or change it.
  BYTE octets[] = {0x04, 0x03, 'a', 'b', 'c'};
  CRYPT_ATTR_BLOB value{sizeof octets, octets};
  CRYPT_ATTRIBUTE signingTime{const_cast<LPSTR>("1.2.840.113549.1.9.5"), 1, &value};
  CMSG_SIGNER_ENCODE_INFO si = EncodeInfo(rsa, "2.16.840.1.101.3.4.2.1");
  si.cAuthAttr = 1;
  si.rgAuthAttr = &signingTime;
  CERT_BLOB cert{rsa.ctx->cbCertEncoded, rsa.ctx->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{sizeof(info), 1, &si, 1, &cert, 0, nullptr};
  HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(Update(h, "odd attribute", 64));
  const std::string message = Param(h, CMSG_CONTENT_PARAM);
  CryptMsgClose(h);
  Write(root_ + "/odd.der", message);
  EXPECT_EQ(Run("openssl cms -verify -noverify -inform DER -in " + root_ + "/odd.der -out /dev/null"), 0);

  auto d = Decode(message, 7, nullptr, false);
  ASSERT_TRUE(d && d->h);
  EXPECT_EQ(VerifyEx(d->h, 0, rsa.ctx), 0u);
  const std::string attrs = Param(d->h, CMSG_SIGNER_AUTH_ATTR_PARAM);
  ASSERT_FALSE(attrs.empty());
  const auto* list = reinterpret_cast<const CRYPT_ATTRIBUTES*>(attrs.data());
  bool seen = false;
  // The list also holds attributes the caller did not pass, such as the message digest, so the
  // signing time is looked for by OID and not by position.
  for (DWORD i = 0; i < list->cAttr; ++i) {
    if (std::strcmp(list->rgAttr[i].pszObjId, "1.2.840.113549.1.9.5") != 0) continue;
    seen = true;
    ASSERT_EQ(list->rgAttr[i].cValue, 1u);
    EXPECT_EQ(Blob(list->rgAttr[i].rgValue[0]), std::string(reinterpret_cast<char*>(octets), sizeof octets));
  }
  // Without this check, a message that had lost the attribute would pass, as the loop would
  // compare nothing.
  EXPECT_TRUE(seen);
}
