// The time-stamp client's exchange against the local server: which clients share a session (and
// so a connection), answers that break off or never come, proxies given by the policy and those
// of the environment, which must not be used.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pki/TimeStampClient.h"
#include "pki/TspHttp.h"
#include "platform/base/codepage.h"
#include "platform/http/winhttp.h"
#include "tests/pki/tsp_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/tsa_test_server.h"

using namespace Tessaviro;
using namespace Tessaviro::PKI;
using testsupport::TsaTestServer;
using tsptest::kData;
using tsptest::PolicyHives;
using tsptest::ReadFile;
using tsptest::Shell;
using tsptest::TspServerTest;

namespace {

std::string Stats(const std::string& dir, const std::string& url) {
  EXPECT_EQ(Shell(dir, "curl -s --noproxy '*' " + url + " -o stats"), 0);
  return ReadFile(dir + "/stats");
}

std::u16string Port16(int port) { return platform::Utf8ToUtf16(std::to_string(port)); }

}  // namespace

TEST_F(TspServerTest, ClientsOfOneKindShareAConnectionAndNoOtherKindTakesIt) {
  TsaTestServer server;
  ASSERT_NE(server.port(), 0);
  const std::string port = std::to_string(server.port());
  auto withUser = [&](const std::string& user) { return "http://" + user + ":pw@127.0.0.1:" + port + "/rsa"; };

  for (int i = 0; i < 3; ++i) EXPECT_EQ(Stamp(server.Url("rsa"), true), S_OK);  // one connection for all three
  EXPECT_EQ(Stamp(withUser("u1"), true), S_OK);        // other credentials: a connection of their own
  EXPECT_EQ(Stamp(server.Url("rsa"), true), S_OK);     // the first one again
  {
    // Two clients alive at once never share a session, even of one kind.
    CTimeStampClient a, b;
    for (CTimeStampClient* c : {&a, &b}) {
      c->SetUrl(server.Url("rsa").c_str());
      c->HashData(reinterpret_cast<const BYTE*>(kData), 4);
      EXPECT_EQ(tsptest::Code([&] { c->GetStamp(false); }), S_OK);
    }
  }
  // three sessions' connections, and curl's
  EXPECT_EQ(Stats(home_->str(), server.Url("stats")), "connections=4 requests=7");

  // The pool is bounded: after more kinds than it keeps, the first kind's sessions are closed
  // and its next client connects anew.
  for (size_t i = 0; i <= kTspIdleSessions; ++i) EXPECT_EQ(Stamp(withUser("k" + std::to_string(i)), false), S_OK);
  EXPECT_EQ(Stamp(server.Url("rsa"), false), S_OK);
  const size_t kinds = kTspIdleSessions + 1;
  EXPECT_EQ(Stats(home_->str(), server.Url("stats")),
            "connections=" + std::to_string(4 + kinds + 1 + 1) + " requests=" + std::to_string(7 + 1 + kinds + 1));
}

TEST_F(TspServerTest, AClientWhoseAddressNamesOtherCredentialsChangesItsSession) {
  TsaTestServer server;
  const std::string port = std::to_string(server.port());
  CTimeStampClient c;
  c.SetCertReq(true);
  c.HashData(reinterpret_cast<const BYTE*>(kData), 4);
  for (const std::string& url : {server.Url("rsa"), "http://u:pw@127.0.0.1:" + port + "/rsa", server.Url("rsa")}) {
    c.SetUrl(url.c_str());
    EXPECT_EQ(tsptest::Code([&] { c.GetStamp(true); }), S_OK) << url;
  }
  // the plain session went back to the pool while the other was in use, and came back
  EXPECT_EQ(Stats(home_->str(), server.Url("stats")), "connections=3 requests=3");
}

TEST_F(TspServerTest, BrokenExchangesFailWithTheirCodes) {
  TsaTestServer server;
  testsupport::HttpTestServer general(home_->str());
  struct Case {
    std::string url;
    HRESULT expected;
  } cases[] = {
      {server.Url("status/401"), TSP_E_HTTP_STATUS},  // a challenge nobody may answer
      {server.Url("status/302"), TSP_E_HTTP_STATUS},  // a redirect without a place to go
      {"http://" + general.hostPort() + "/truncated/200000", HRESULT_FROM_WIN32(ERROR_WINHTTP_CONNECTION_ERROR)},
      {"http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/rsa",
       HRESULT_FROM_WIN32(ERROR_WINHTTP_CANNOT_CONNECT)},
      {"ftp://127.0.0.1/rsa", HRESULT_FROM_WIN32(ERROR_WINHTTP_UNRECOGNIZED_SCHEME)},
      {"http://", HRESULT_FROM_WIN32(ERROR_WINHTTP_INVALID_URL)},
  };
  for (const auto& c : cases) EXPECT_EQ(Stamp(c.url, false), c.expected) << c.url;
}

TEST_F(TspServerTest, AServerThatNeverAnswersEndsInTheSessionsTimeOut) {
  // The exchange keeps a session the caller gave it, with its time-outs; the client's own
  // sessions wait as long as the platform's defaults (see SilentServerEndsInTheReceiveTimeOut).
  TsaTestServer server;
  TspHttpSettings settings;
  settings.url = platform::Utf8ToUtf16(server.Url("silent"));
  settings.session = WinHttpOpen(reinterpret_cast<LPCWSTR>(u"test"), WINHTTP_ACCESS_TYPE_NO_PROXY,
                                 WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  ASSERT_NE(settings.session, nullptr);
  ASSERT_TRUE(WinHttpSetTimeouts(settings.session, 0, 2000, 1000, 1000));
  CBlob request(reinterpret_cast<const BYTE*>("\x30\x00"), 2);
  EXPECT_EQ(tsptest::Code([&] { TspHttpPost(settings, u"test", u"Content-type: application/timestamp-query", request); }),
            HRESULT_FROM_WIN32(ERROR_WINHTTP_TIMEOUT));
  EXPECT_EQ(settings.status, 0u);
}

TEST_F(TspServerTest, HttpsThroughAProxyThatAsksForCredentials) {
  TsaTestServer server(true);
  testsupport::HttpTestServer proxy(home_->str(), {"--proxy", "--proxy-auth", "puser:ppw"});
  ASSERT_NE(proxy.port(), 0);
  PolicyHives::Dword(HKEY_CURRENT_USER, u"ProxyAuthTypeDefault", WINHTTP_AUTH_SCHEME_BASIC);
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy", u"http://puser:ppw@127.0.0.1:" + Port16(proxy.port()));
  EXPECT_EQ(Stamp(server.Url("rsa", true), true), S_OK);
  std::string dir = home_->str();
  EXPECT_EQ(Shell(dir, "curl -s --noproxy '*' http://" + proxy.hostPort() + "/log -o log"), 0);
  EXPECT_NE(ReadFile(dir + "/log").find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos)
      << ReadFile(dir + "/log");
  // Without the proxy's credentials the tunnel is refused, and that is the answer.
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy", u"http://127.0.0.1:" + Port16(proxy.port()));
  EXPECT_EQ(Stamp(server.Url("rsa", true), true), TSP_E_HTTP_STATUS);
}

TEST_F(TspServerTest, NoProxyMeansNoneWhateverTheEnvironmentSays) {
  TsaTestServer plain, secure(true);
  const std::string nowhere = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort());
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    setenv(v, nowhere.c_str(), 1);
  EXPECT_EQ(Stamp(plain.Url("rsa"), true), S_OK);
  EXPECT_EQ(Stamp(secure.Url("rsa", true), true), S_OK);
  for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(v);
}

TEST_F(TspServerTest, ChallengesOfProxyAndServerInOneExchange) {
  // The proxy asks first (407), then the server (401): each is answered with its own
  // credentials, and the proxy's go out again with every later send.
  TsaTestServer server;
  testsupport::HttpTestServer proxy(home_->str(), {"--proxy", "--proxy-auth", "puser:ppw"});
  ASSERT_NE(proxy.port(), 0);
  PolicyHives::Dword(HKEY_CURRENT_USER, u"AuthTypeDefault", WINHTTP_AUTH_SCHEME_BASIC);
  PolicyHives::Dword(HKEY_CURRENT_USER, u"ProxyAuthTypeDefault", WINHTTP_AUTH_SCHEME_BASIC);
  PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultProxy", u"http://puser:ppw@127.0.0.1:" + Port16(proxy.port()));
  const std::string base = "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/rsa/basic/user/";
  EXPECT_EQ(Stamp(base + "secret", true), S_OK);
  EXPECT_EQ(Stamp(base + "other", true), TSP_E_HTTP_STATUS);
}

TEST_F(TspServerTest, AnAnswerOfManyReadsComesWholeAndInOrder) {
  // A refusal whose text alone is larger than one read of the body.
  std::string text;
  for (int i = 0; text.size() < 200000; ++i) text += std::to_string(i) + ",";
  auto tlv = [](uint8_t tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
      out += static_cast<char>(n);
    } else {
      out += static_cast<char>(0x83);
      for (int shift = 16; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    return out + content;
  };
  const std::string answer = tlv(0x30, tlv(0x30, tlv(0x02, "\x02") + tlv(0x30, tlv(0x0C, text))));
  const std::string file = home_->str() + "/long.tsr";
  tsptest::WriteFile(file, answer);
  TsaTestServer server;
  std::unique_ptr<CTimeStampResponse> stamp;
  ASSERT_EQ(Stamp(server.Url("raw?file=" + file), false, &stamp), S_OK);
  EXPECT_EQ(stamp->GetStatus(), 2u);
  EXPECT_TRUE(stamp->GetStatusText() == platform::Utf8ToUtf16(text));
}

TEST_F(TspServerTest, ARequestIsBuiltAgainOnlyWhenWhatItSaysChanges) {
  TsaTestServer server;
  std::string dir = home_->str();
  auto lastRequest = [&] {
    EXPECT_EQ(Shell(dir, "curl -s --noproxy '*' " + server.Url("last") + " -o last"), 0);
    return ReadFile(dir + "/last");
  };
  CTimeStampClient c;
  c.SetUrl(server.Url("rsa").c_str());
  c.SetCertReq(true);
  c.HashData(reinterpret_cast<const BYTE*>(kData), 8);
  ASSERT_EQ(tsptest::Code([&] { c.GetStamp(true); }), S_OK);
  const std::string first = lastRequest();
  const CBlob firstNonce = c.GetNonce();
  c.SetCertReq(true);  // the same value keeps the request
  ASSERT_EQ(tsptest::Code([&] { c.GetStamp(true); }), S_OK);
  EXPECT_EQ(lastRequest(), first);
  c.SetCertReq(false);  // another value: built again, with a new nonce
  ASSERT_EQ(tsptest::Code([&] { c.GetStamp(false); }), S_OK);
  const std::string third = lastRequest();
  EXPECT_NE(third, first);
  EXPECT_FALSE(c.GetNonce() == firstNonce);
  EXPECT_EQ(third.find(std::string("\x01\x01\xff", 3)), std::string::npos);  // no certReq TRUE
  EXPECT_NE(first.find(std::string("\x01\x01\xff", 3)), std::string::npos);
}

TEST(TspClientState, TheAlgorithmIsFixedWhileHashingAndAFailedChoiceChangesNothing) {
  testsupport::TempHome home;
  CTimeStampClient c;
  c.SetHashAlgOid("1.3.14.3.2.26");
  EXPECT_EQ(c.GetHashAlgId(), 0x8004u);
  // unknown algorithms leave the choice as it was (never an OID of one and the ID of another)
  EXPECT_EQ(tsptest::Code([&] { c.SetHashAlg(0x80FF); }), NTE_BAD_ALGID);
  EXPECT_LT(tsptest::Code([&] { c.SetHashAlgOid("1.2.3.4"); }), 0);
  EXPECT_EQ(c.GetHashAlgId(), 0x8004u);
  EXPECT_EQ(c.GetHashOid(), "1.3.14.3.2.26");
  c.HashData(reinterpret_cast<const BYTE*>(kData), 4);
  EXPECT_EQ(tsptest::Code([&] { c.SetHashAlg(0x800C); }), NTE_BAD_HASH_STATE);
  EXPECT_EQ(tsptest::Code([&] { c.SetHashAlgOid("2.16.840.1.101.3.4.2.1"); }), NTE_BAD_HASH_STATE);
  c.HashData(reinterpret_cast<const BYTE*>(kData) + 4, 4);  // still hashing
}

TEST_F(TspServerTest, TheExchangeAsTheServerSeesIt) {
  // TspHttpPost against the general test server, which logs the request lines it served.
  testsupport::HttpTestServer server(home_->str());
  ASSERT_NE(server.port(), 0);
  const std::string at = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string url;
    DWORD scheme;  // the server authentication scheme
    DWORD status;
    std::string body;
    std::string log;  // the request lines of this exchange (not compared when empty)
  } cases[] = {
      // the object name keeps both segments and the query; no path asks for "/"
      {"http://" + at + "/status/204?x=1", 0, 204, "", "POST /status/204?x=1\n"},
      {"http://" + at, 0, 404, "", "POST /\n"},
      // a challenge without a scheme to answer it ends the exchange at once
      {"http://" + at + "/basic/user/pw", 0, 401, "", "POST /basic/user/pw\n"},
      // (the transport may ask for the challenge once more before it answers it)
      {"http://user:pw@" + at + "/digest/user/pw", WINHTTP_AUTH_SCHEME_DIGEST, 200, "welcome", ""},
      // the scheme the policy names is not offered
      {"http://user:pw@" + at + "/basic/user/pw", WINHTTP_AUTH_SCHEME_DIGEST, 401, "", "POST /basic/user/pw\n"},
      // NTLM without a user: the logged-on user's sign-on is allowed once, and the same
      // challenge again ends it (there is no such sign-on here)
      {"http://" + at + "/challenge/NTLM", WINHTTP_AUTH_SCHEME_NTLM, 401, "",
       "POST /challenge/NTLM\nPOST /challenge/NTLM\n"},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    TspHttpSettings settings;
    settings.url = platform::Utf8ToUtf16(c.url);
    settings.serverAuthScheme = c.scheme;
    CBlob body;
    ASSERT_EQ(tsptest::Code([&] {
                body = TspHttpPost(settings, u"Tessaviro vantrel.dll", u"Content-type: application/timestamp-query",
                                   CBlob(reinterpret_cast<const BYTE*>("\x30\x00"), 2));
              }),
              S_OK)
        << c.url;
    EXPECT_EQ(settings.status, c.status) << c.url;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body.pbData()), body.cbData()), c.body) << c.url;
    const std::string log = Stats(home_->str(), "http://" + at + "/log");
    if (!c.log.empty()) {
      EXPECT_EQ(log.substr(std::min(seen, log.size())), c.log) << c.url;
    }
    seen = log.size();
  }
}
