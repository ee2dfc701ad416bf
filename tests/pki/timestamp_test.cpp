// The time-stamp client against the local server: stamps over HTTP, HTTPS, through an
// authenticating proxy and with server authentication; tokens in DER kept byte for byte, those in
// BER in their DER form, all accepted by openssl; every way an answer can be wrong; stored tokens of other programs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "pki/TimeStampClient.h"
#include "pki/TimeStampResponse.h"
#include "pki/TimeStampToken.h"
#include "platform/base/codepage.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/http/winhttp.h"
#include "tests/pki/tsp_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/tsa_test_server.h"

using namespace Tessaviro;
using namespace Tessaviro::PKI;
using testsupport::TsaAuthorities;
using testsupport::TsaTestServer;
using tsptest::Code;
using tsptest::PolicyHives;
using tsptest::ReadFile;
using tsptest::Shell;
using tsptest::TokenOf;
using tsptest::TspServerTest;
using tsptest::WriteFile;
using tsptest::kData;

TEST_F(TspServerTest, StampOverHttpIsVerifiedHereAndByOpenSsl) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  std::string tokenBytes;
  {
    CTimeStampClient c;
    c.SetCertReq(true);
    c.SetUrl(server.Url("rsa").c_str());
    c.HashData(reinterpret_cast<const BYTE*>(kData), 5);
    c.HashData(reinterpret_cast<const BYTE*>(kData) + 5, static_cast<DWORD>(strlen(kData) - 5));
    CTimeStampResponse first(c.GetStamp(true));
    EXPECT_EQ(first.GetStatus(), 0u);
    EXPECT_TRUE(first.HasNonce());
    EXPECT_EQ(first.GetAccuracy(), 1500100u);
    EXPECT_EQ(first.GetPolicy(), "1.2.3.4.1");
    EXPECT_EQ(first.GetTsaName(), u"directoryName: C=RU,O=Sigmora Test,CN=rsa TSA");
    EXPECT_EQ(first.GetHashOid(), "2.16.840.1.101.3.4.2.1");
    EXPECT_NE(first.GetSignerCertificate(), nullptr);
    tokenBytes = TokenOf(first);
    // once the request is built the data is fixed
    EXPECT_EQ(Code([&] { c.HashData(reinterpret_cast<const BYTE*>(kData), 1); }), CRYPT_E_EXISTS);
    // again: the same request over the same connection
    CTimeStampResponse second(c.GetStamp(true));
    EXPECT_EQ(second.GetNonce(), first.GetNonce());
    EXPECT_NE(second.GetSerialNumber(), first.GetSerialNumber());
  }
  std::string dir = home_->str();
  EXPECT_EQ(Shell(dir, "curl -s " + server.Url("stats") + " -o stats"), 0);
  EXPECT_EQ(ReadFile(dir + "/stats"), "connections=2 requests=2");  // ours (kept alive) and curl's

  WriteFile(dir + "/token.tst", tokenBytes);
  WriteFile(dir + "/data.txt", kData);
  EXPECT_EQ(Shell(dir, "openssl ts -verify -token_in -in token.tst -data data.txt -CAfile '" +
                           (TsaAuthorities::Get() / "root.pem").string() + "'"),
            0);
}

TEST_F(TspServerTest, TokensAreKeptAsTheServerSentThem) {
  PolicyHives::Dword(HKEY_CURRENT_USER, u"UseNonceByDefault", 0);
  const auto& a = TsaAuthorities::Get();
  std::string dir = home_->str(), rsa = (a / "rsa").string();
  WriteFile(dir + "/data.txt", kData);
  // a reply of openssl ts, and the same TSTInfo signed again as indefinite-length BER
  ASSERT_EQ(Shell(dir, "openssl ts -query -data data.txt -sha256 -no_nonce -cert -out q.tsq && "
                       "(cd '" + rsa + "' && openssl ts -reply -config ts.cnf -section tsa1 -queryfile '" + dir +
                       "/q.tsq' -out '" + dir + "/der.tsr') && "
                       "openssl ts -reply -in der.tsr -token_out -out der.tst && "
                       "openssl cms -verify -noverify -binary -inform DER -in der.tst -out tst.der && "
                       "openssl cms -sign -stream -binary -nodetach -in tst.der -econtent_type 1.2.840.113549.1.9.16.1.4 "
                       "-signer '" + rsa + "/tsa.pem' -inkey '" + rsa + "/tsa.key' -cades -nosmimecap -outform DER "
                       "-out ber.tst"),
            0);
  std::string ber = ReadFile(dir + "/ber.tst");
  ASSERT_EQ(static_cast<uint8_t>(ber[1]), 0x80u);
  std::string resp = std::string("\x30\x80\x30\x03\x02\x01\x00", 7) + ber + std::string(2, '\0');
  WriteFile(dir + "/ber.tsr", resp);

  // The token of an answer: in DER as the server sent it, in BER as its DER form.
  CBlob berBlob(reinterpret_cast<const BYTE*>(ber.data()), static_cast<DWORD>(ber.size())), berAsDer;
  ASSERT_TRUE(TokenAsDer(berBlob, berAsDer));
  ASSERT_NE(berAsDer, berBlob);
  const std::string sent[] = {ReadFile(dir + "/der.tst"),
                              std::string(reinterpret_cast<const char*>(berAsDer.pbData()), berAsDer.cbData())};
  TsaTestServer server;
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "der" : "ber";
    std::unique_ptr<CTimeStampResponse> stamp;
    ASSERT_EQ(Stamp(server.Url("raw?file=" + dir + "/" + name + ".tsr"), true, &stamp), S_OK) << name;
    EXPECT_EQ(TokenOf(*stamp), sent[i]) << name;
  }

  // A stored token: no status, the same bytes back, verified like a fresh one.
  CTimeStampResponse stored;
  stored.Parse(reinterpret_cast<const BYTE*>(ber.data()), static_cast<DWORD>(ber.size()), nullptr);
  EXPECT_EQ(Code([&] { stored.GetStatus(); }), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  // The authority's certificate handed out before verifying stays valid after it.
  PCCERT_CONTEXT signer = stored.GetSignerCertificate();
  ASSERT_NE(signer, nullptr);
  const std::string signerBytes(reinterpret_cast<const char*>(signer->pbCertEncoded), signer->cbCertEncoded);
  EXPECT_EQ(stored.VerifySignature(), S_OK);
  EXPECT_EQ(stored.GetSignerCertificate(), signer);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(signer->pbCertEncoded), signer->cbCertEncoded), signerBytes);
  EXPECT_EQ(stored.VerifyTsaChain(0), S_OK);
  DWORD size = 0;
  stored.GetEncodedToken(nullptr, &size);
  EXPECT_EQ(size, ber.size());
  std::string buffer(size, '\0');
  DWORD shortSize = size - 1;
  EXPECT_EQ(Code([&] { stored.GetEncodedToken(reinterpret_cast<BYTE*>(buffer.data()), &shortSize); }),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  EXPECT_EQ(shortSize, size);
  // a copy keeps the certificates after the original parses something else
  CTimeStampResponse copy(stored);
  EXPECT_EQ(Code([&] { stored.Parse(reinterpret_cast<const BYTE*>("\x30\x00"), 2, nullptr); }) < 0, true);
  EXPECT_EQ(Code([&] { stored.GetEncodedToken(nullptr, &size); }), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  EXPECT_EQ(copy.VerifySignature(), S_OK);
}

// The DER form of a token: lengths and strings rewritten, the rest as it came; what is DER already
// comes back as it is; what is not one whole BER element is refused.
TEST(TokenAsDer, RewritesLengthsAndStringsOnly) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"3006020101040100", "3006020101040100"},                  // DER already
      {"30800201010000", "3003020101"},                          // an open length
      {"308030800201010000a0800401aa00000000", "300a3003020101a0030401aa"},  // nested, a tagged one too
      {"308103020101", "3003020101"},                            // a longer length form
      {"24800402aabb0401cc0000", "0403aabbcc"},                  // OCTET STRING in segments
      {"248024800401aa00000401bb0000", "0402aabb"},              // segments in segments
      {"2380030200ff030204f00000", "030304fff0"},                // BIT STRING: the last segment's unused bits
      {"0c80", nullptr},                                         // a primitive with an open length
      {"2380030204f0030200ff0000", nullptr},                     // unused bits before the last segment
      {"2480020101 0000", nullptr},                              // a segment of another type
      {"bf81018002010100 00", "bf8101030201 01"},                // a tag of several octets
      {"3005020101", nullptr},                                   // cut short
      {"30030201010000", nullptr},                               // something after the element
  };
  auto hex = [](const char* text) {
    std::string clean;
    for (const char* p = text; *p; ++p)
      if (*p != ' ') clean += *p;
    CBlob b;
    b.fromHex(clean.c_str());
    return b;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const CBlob in = hex(c.in);
    CBlob out;
    ASSERT_EQ(TokenAsDer(in, out), c.out != nullptr);
    if (c.out) {
      EXPECT_EQ(out, hex(c.out));
    }
  }
  // Nesting is bounded: 64 levels are read, 70 are not.
  for (int depth : {64, 70}) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "3080";
    text += "0500";
    for (int i = 0; i < depth; ++i) text += "0000";
    CBlob out;
    EXPECT_EQ(TokenAsDer(hex(text.c_str()), out), depth == 64) << depth;
  }
}

TEST_F(TspServerTest, WrongAnswersFailWithTheirCodes) {
  TsaTestServer server;
  struct Case {
    const char* path;
    bool verify;
    HRESULT expected;
  } cases[] = {
      {"rsa/hand", true, S_OK},
      {"rsa/hand?gentime=-600", false, S_OK},  // with a nonce the time is not judged
      {"rsa/hand?gentime=-600000", true, CERT_E_EXPIRED},  // a week back the authority was not valid yet
      {"rsa/hand?status=0&text=%E0%B8%81%E0%B8%B2%E0%B8%A3", true, S_OK},  // a Thai status text
      {"rsa/hand?nonce=wrong", true, TSP_E_NONCE_MISMATCH},
      {"rsa/hand?nonce=drop", true, TSP_E_NONCE_MISMATCH},
      {"rsa/hand?hash=other", true, CRYPT_E_HASH_VALUE},
      {"rsa/hand?hash=alg", true, CRYPT_E_HASH_VALUE},  // the whole imprint must match
      {"rsa/hand?tsa=other", true, S_OK},  // a name that cannot be shown does not fail the stamp
      {"rsa/hand?ctype=data", false, CRYPT_E_BAD_MSG},  // a bad token in an answer says what it is
      {"rsa/hand?critical=1", true, CERT_E_CRITICAL},
      {"rsa/hand?critical=1", false, S_OK},
      {"rsa/hand?keyid=1", false, CRYPT_E_ASN1_INTERNAL},
      {"rsa/hand?status=2&text=no", true, TSP_E_NOT_GRANTED},
      {"rsa/hand?status=2&text=no", false, S_OK},
      {"rsa/hand?status=7", false, E_FAIL},
      {"rsa-untrusted/hand", true, CERT_E_CHAINING},  // its root is nowhere to be found
      {"rsa-untrusted", true, CERT_E_UNTRUSTEDROOT},  // its root comes with the token
      {"rsa-untrusted/hand", false, S_OK},
      {"rsa-expired/hand", true, CERT_E_EXPIRED},
      {"rsa-noeku/hand", true, CERT_E_WRONG_USAGE},
      {"status/500", false, TSP_E_HTTP_STATUS},
      {"status/204", false, TSP_E_HTTP_STATUS},
      {"nowhere", false, TSP_E_HTTP_STATUS},
      {"big/104857600", false, HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_SERVER_RESPONSE)},  // over the answer cap
  };
  for (const auto& c : cases) EXPECT_EQ(Stamp(server.Url(c.path), c.verify), c.expected) << c.path << " " << c.verify;
  EXPECT_EQ(Stamp(server.Url("garbage"), false), CRYPT_E_ASN1_BADTAG);  // no ASN.1
  EXPECT_EQ(Stamp(server.Url("status/200"), false), CRYPT_E_ASN1_EOD);  // nothing at all

  std::unique_ptr<CTimeStampResponse> unnamed;
  ASSERT_EQ(Stamp(server.Url("rsa/hand?tsa=other"), false, &unnamed), S_OK);
  EXPECT_EQ(unnamed->GetTsaName(), u"");

  // a rejection stays readable, its token getters do not
  std::unique_ptr<CTimeStampResponse> rejected;
  ASSERT_EQ(Stamp(server.Url("rsa/hand?status=2&text=no"), false, &rejected), S_OK);
  EXPECT_EQ(rejected->GetStatus(), 2u);
  EXPECT_EQ(rejected->GetStatusText(), u"no");
  EXPECT_EQ(Code([&] { rejected->GetHashAlgId(); }), HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
}

TEST_F(TspServerTest, TimeWindowWithoutNonce) {
  PolicyHives::Dword(HKEY_CURRENT_USER, u"UseNonceByDefault", 0);
  // Ten minutes either way; the rows stand five minutes off the edges, far more than an
  // exchange takes on a slow machine.
  PolicyHives::Dword(HKEY_CURRENT_USER, u"StampAccuracy", 600000);
  TsaTestServer server;
  EXPECT_EQ(Stamp(server.Url("rsa/hand?gentime=-300"), false), S_OK);
  EXPECT_EQ(Stamp(server.Url("rsa/hand?gentime=-900"), false), TSP_E_TIME_WINDOW);
  EXPECT_EQ(Stamp(server.Url("rsa/hand?gentime=900"), false), TSP_E_TIME_WINDOW);
  // a window wider than 32-bit arithmetic could hold
  PolicyHives::Dword(HKEY_CURRENT_USER, u"StampAccuracy", 3600000);
  EXPECT_EQ(Stamp(server.Url("rsa/hand?gentime=-3000"), false), S_OK);
}

TEST_F(TspServerTest, HttpsTrustsOnlyTheRootStores) {
  TsaTestServer server(true);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(Stamp(server.Url("rsa", true), true), S_OK);
  // Another server (the first one's connection stays open for the next stamp) seen by a user
  // whose "Root" does not hold our root.
  TsaTestServer other(true);
  testsupport::TempHome stranger;
  EXPECT_EQ(Stamp(other.Url("rsa", true), false), HRESULT_FROM_WIN32(ERROR_WINHTTP_SECURE_FAILURE));
}

TEST_F(TspServerTest, BasicAuthenticationAtTheServer) {
  PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthTypeDefault", WINHTTP_AUTH_SCHEME_BASIC);
  TsaTestServer server;
  std::string base = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/rsa/basic/user/";
  EXPECT_EQ(Stamp(base + "secret", true), S_OK);
  EXPECT_EQ(Stamp(base + "other", true), TSP_E_HTTP_STATUS);
  EXPECT_EQ(Stamp(server.Url("rsa/basic/user/secret"), true), TSP_E_HTTP_STATUS);
}

TEST_F(TspServerTest, BasicAuthenticationAtAProxy) {
  TsaTestServer server;
  testsupport::HttpTestServer proxy(home_->str(), {"--proxy", "--proxy-auth", "puser:ppw"});
  ASSERT_NE(proxy.port(), 0);
  PolicyHives::Dword(HKEY_CURRENT_USER, u"ProxyAuthTypeDefault", WINHTTP_AUTH_SCHEME_BASIC);
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy",
                    u"http://puser:ppw@127.0.0.1:" + platform::Utf8ToUtf16(std::to_string(proxy.port())));
  EXPECT_EQ(Stamp(server.Url("rsa"), true), S_OK);
  std::string dir = home_->str();
  EXPECT_EQ(Shell(dir, "curl -s --noproxy '*' http://" + proxy.hostPort() + "/log -o log"), 0);
  EXPECT_NE(ReadFile(dir + "/log").find("POST"), std::string::npos);

  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy",
                    u"http://127.0.0.1:" + platform::Utf8ToUtf16(std::to_string(proxy.port())));
  EXPECT_EQ(Stamp(server.Url("rsa"), true), TSP_E_HTTP_STATUS);
  // a proxy address with a path is refused before any connection
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy", u"http://127.0.0.1:1/path");
  EXPECT_EQ(Stamp(server.Url("rsa"), true), HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_URL));
}

TEST_F(TspServerTest, GostAuthority) {
  if (!TsaAuthorities::Get().HasGost()) GTEST_SKIP() << "no GOST engine";
  Trust("gost-root");
  HKEY k = PolicyHives::Open(HKEY_CURRENT_USER);
  RegDeleteValueW(k, u"DefaultHashAlg");
  RegCloseKey(k);
  TsaTestServer server;
  CTimeStampClient probe;
  EXPECT_EQ(probe.GetHashAlgId(), 0x801Eu);  // GOST R 34.11-94 when a GOST digest is there
  std::unique_ptr<CTimeStampResponse> stamp;
  ASSERT_EQ(Stamp(server.Url("gost"), true, &stamp), S_OK);
  EXPECT_EQ(stamp->GetHashOid(), "1.2.643.2.2.9");
  std::string dir = home_->str();
  WriteFile(dir + "/token.tst", TokenOf(*stamp));
  WriteFile(dir + "/data.txt", kData);
  EXPECT_EQ(Shell(dir, "OPENSSL_CONF='" + (TsaAuthorities::Get() / "gost/openssl.cnf").string() +
                           "' openssl ts -verify -token_in -in token.tst -data data.txt -CAfile '" +
                           (TsaAuthorities::Get() / "gost-root.pem").string() + "'"),
            0);
}

TEST_F(TspServerTest, SilentServerEndsInTheReceiveTimeOut) {
  TsaTestServer server;
  EXPECT_EQ(Stamp(server.Url("silent"), false), HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT));
}

// A stamp server that sends its head and then one byte every half second, each well within the
// read time-out: the exchange's deadline (shortened here through its setting) ends the request.
TEST_F(TspServerTest, AServerThatDripsItsAnswerEndsAtTheDeadline) {
  testsupport::HttpTestServer server(home_->str());
  setenv("SIGMORA_HTTP_DEADLINE", "2", 1);
  EXPECT_EQ(Stamp("http://" + server.hostPort() + "/drip/200", false), HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT));
  unsetenv("SIGMORA_HTTP_DEADLINE");
}
