// The UTF-16 HTTP client interface against loopback servers: request shape, header queries and
// their size protocol, statuses and redirects, streaming bodies, keep-alive, challenges and
// credentials, proxies, TLS trust and its relaxations, time-outs and error codes, handles.
#include <cstring>
#include <functional>

#include "platform/http/client.h"
#include "platform/http/core.h"
#include "platform/http/winhttp.h"
#include "platform/http/wininet.h"
#include "tests/platform_http/http_fixture.h"

using namespace httptest;
using testsupport::HttpTestServer;


namespace {

// What came back from one exchange. Error and status do not exclude each other: a body that breaks
// off leaves the status of its head, an error and the bytes received so far. A status of 0 means
// that no head was delivered.
struct Reply {
  DWORD error = 0;  // of the send or the receive
  DWORD status = 0;
  std::string body;
};

using RequestSetup = std::function<void(HINTERNET request)>;

// One exchange as the program's clients make it: connection and request opened and closed
// around it, the body read with QueryDataAvailable and ReadData.
Reply Exchange(HINTERNET session, const std::string& host, INTERNET_PORT port, const std::string& verb,
               const std::string& object, bool secure = false, const std::string& body = "", const RequestSetup& setup = {},
               const char16_t* headers = nullptr) {
  Reply out;
  HINTERNET c = WinHttpConnect(session, W(host).c_str(), port, 0);
  EXPECT_NE(c, nullptr);
  HINTERNET r = WinHttpOpenRequest(c, W(verb).c_str(), W(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  EXPECT_NE(r, nullptr);
  // Runs between opening and sending. A setup may set options, or may go through a whole send and
  // receive itself, which makes the send below the second one on the same handle.
  if (setup) setup(r);
  // A header length of -1 means that the text ends at its terminator. The body size is given
  // twice, as the data passed now and as the total, because the whole body goes with this call.
  // The response is waited for only if the send succeeded.
  if (!WinHttpSendRequest(r, headers, headers ? static_cast<DWORD>(-1) : 0, const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(r, nullptr)) {
    // Read before the handles are closed below, since a later call could replace the code.
    out.error = GetLastError();
  } else {
    DWORD size = sizeof out.status;
    EXPECT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &out.status, &size, WINHTTP_NO_HEADER_INDEX));
    for (;;) {
      DWORD avail = 0, got = 0;
      if (!WinHttpQueryDataAvailable(r, &avail)) {
        // The status and the pieces already appended stay in the reply, so tests can check how far
        // a broken body came.
        out.error = GetLastError();
        break;
      }
      // No bytes available after a successful call is the end of the body, not a pause.
      if (avail == 0) break;
      std::string chunk(avail, '\0');
      EXPECT_TRUE(WinHttpReadData(r, chunk.data(), avail, &got));
      // Only the bytes really read are kept; a read may give fewer than were announced.
      out.body.append(chunk.data(), got);
    }
  }
  EXPECT_TRUE(WinHttpCloseHandle(r));
  EXPECT_TRUE(WinHttpCloseHandle(c));
  return out;
}

// What a server has logged, asked without any proxy.
std::string LogOf(const HttpTestServer& server) {
  // A session of its own, because the one under test may have a proxy set. Asking a proxy for its
  // log has to reach that proxy directly and not pass through it.
  HINTERNET s = WinHttpOpen(u"log", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  std::string log = Exchange(s, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), "GET", "log").body;
  WinHttpCloseHandle(s);
  return log;
}

// Gives each test a plain HTTP server of its own and a session that uses no proxy, so connection
// counts and logs start from nothing.
class WinHttpTest : public HttpTest {
 protected:
  void SetUp() override {
    // The base class goes first: it creates the scratch folder whose path the server is given.
    HttpTest::SetUp();
    server_ = std::make_unique<HttpTestServer>(tmp_);
    // A fatal failure in SetUp keeps the test body from running, so no test works against port 0.
    ASSERT_NE(server_->port(), 0) << "the test server did not start";
    session_ = WinHttpOpen(u"Tessaviro vantrel.dll", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    // Undone in reverse order: the session before the server it talks to, and the server before
    // the base class drops the scratch folder. The check is needed because SetUp may have stopped
    // before the session was opened.
    if (session_) WinHttpCloseHandle(session_);
    server_.reset();
    HttpTest::TearDown();
  }
  INTERNET_PORT port() const { return static_cast<INTERNET_PORT>(server_->port()); }
  Reply Local(const std::string& verb, const std::string& object, const std::string& body = "",
              const RequestSetup& setup = {}, const char16_t* headers = nullptr) {
    return Exchange(session_, "127.0.0.1", port(), verb, object, false, body, setup, headers);
  }
  // The open request of a GET of `object`, answered.
  HINTERNET Answered(const std::string& object, HINTERNET* connection) {
    *connection = WinHttpConnect(session_, u"127.0.0.1", port(), 0);
    // The caller owns both this handle and the one stored in *connection and has to close them.
    // Failures here are recorded but do not stop the test.
    HINTERNET r = WinHttpOpenRequest(*connection, u"GET", W(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    EXPECT_TRUE(WinHttpSendRequest(r, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0));
    EXPECT_TRUE(WinHttpReceiveResponse(r, nullptr));
    return r;
  }

  std::unique_ptr<HttpTestServer> server_;
  HINTERNET session_ = nullptr;
};

TEST_F(WinHttpTest, PostCarriesExactlyWhatTheCallerGave) {
  // Sent twice on one request, the header is not doubled.
  Reply r = Local("POST", "echo?x=1", std::string("\x30\x00\x01", 3), [](HINTERNET req) {
    // The answer to this send is never received. Exchange sends again on the same handle right
    // away, with the same header and the real body, and the server must see only that second
    // request's content.
    EXPECT_TRUE(WinHttpSendRequest(req, u"Content-type: application/timestamp-query", static_cast<DWORD>(-1),
                                   nullptr, 0, 0, 0));
  }, u"Content-type: application/timestamp-query");
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("method: POST\npath: /echo?x=1\n"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("User-Agent: Tessaviro vantrel.dll\n"), std::string::npos);
  EXPECT_NE(r.body.find("Content-Length: 3\n"), std::string::npos);
  // The first and the last place the text is found are the same, so it does not occur twice.
  EXPECT_EQ(r.body.find("application/timestamp-query"), r.body.rfind("application/timestamp-query"));
  EXPECT_EQ(r.body.find("Accept"), std::string::npos);  // none of the transport's own headers
  EXPECT_EQ(r.body.find("Expect"), std::string::npos);
  // The server's echo ends with "body:" and the raw bytes; 5 skips the label. The expected string
  // is built with its length because it contains a zero byte.
  EXPECT_EQ(r.body.substr(r.body.find("body:") + 5), std::string("\x30\x00\x01", 3));

  // A POST without data still says how long it is, and names no content type of its own.
  r = Local("POST", "/echo");
  EXPECT_NE(r.body.find("Content-Length: 0\n"), std::string::npos) << r.body;
  EXPECT_EQ(r.body.find("Content-Type"), std::string::npos);
}

// Sizes here are in bytes although the text is UTF-16. Too small a buffer gives the size needed
// with the terminator; success gives the size without it. For the 15 characters of the first
// cookie that is 32 and 30.
TEST_F(WinHttpTest, HeaderQueriesFollowTheSizeProtocol) {
  HINTERNET c;
  HINTERNET r = Answered("cookie", &c);
  const std::u16string first = u"first=1; path=/";
  DWORD size = 0;
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_SET_COOKIE, nullptr, WINHTTP_NO_OUTPUT_BUFFER, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, (first.size() + 1) * 2);
  WCHAR buf[512];
  // 30 bytes hold the text but not its terminator, and that already counts as too small.
  size = static_cast<DWORD>(first.size() * 2);  // one unit short of the terminator
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_SET_COOKIE, nullptr, buf, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  size = sizeof buf;
  // The index says which header of that name to return, and a successful call moves it on to the
  // next one. A caller can therefore walk through repeated headers until HEADER_NOT_FOUND.
  DWORD index = 0;
  ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_SET_COOKIE, nullptr, buf, &size, &index));
  EXPECT_EQ(std::u16string(buf), first);
  EXPECT_EQ(size, first.size() * 2);
  EXPECT_EQ(index, 1u);
  size = sizeof buf;
  // The index is 1 from the call before, so this gives the second cookie. A custom name is matched
  // without regard to case.
  ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_CUSTOM, u"SET-COOKIE", buf, &size, &index));
  EXPECT_EQ(std::u16string(buf), u"second=2; path=/");
  size = sizeof buf;
  // The index now stands past the last cookie, which is reported as a missing header, the same as
  // for a name that never came.
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_SET_COOKIE, nullptr, buf, &size, &index));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
  size = sizeof buf;
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_LOCATION, nullptr, buf, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);

  // Numbers: a DWORD, whatever size was offered beyond it.
  DWORD status = 0;
  // Two bytes cannot hold a DWORD. The call fails and sets the size to 4, which the next query
  // uses as it stands.
  size = 2;
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                                   nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 4u);
  ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                  &size, nullptr));
  EXPECT_EQ(status, 7u);  // "cookies"
  size = sizeof buf;
  // The header exists but its value is not a number, so the code says that the question was wrong,
  // not that the header is missing.
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_SET_COOKIE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, buf, &size,
                                   nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_QUERY_REQUEST);

  size = sizeof buf;
  ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_RAW_HEADERS_CRLF, nullptr, buf, &size, nullptr));
  // 17 characters are the 15 of the status line and its \r\n.
  EXPECT_EQ(std::u16string(buf).substr(0, 17), u"HTTP/1.1 200 OK\r\n");
  size = sizeof buf;
  ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_TEXT, nullptr, buf, &size, nullptr));
  EXPECT_EQ(std::u16string(buf), u"OK");

  // No challenge in a 200.
  DWORD schemes, firstScheme, target;
  // The schemes can be asked for only when the answer carries a challenge, so callers look at the
  // status first.
  EXPECT_FALSE(WinHttpQueryAuthSchemes(r, &schemes, &firstScheme, &target));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_OPERATION));
  WinHttpCloseHandle(r);
  WinHttpCloseHandle(c);

  // Before an answer there is nothing to query or read.
  c = WinHttpConnect(session_, u"127.0.0.1", port(), 0);
  r = WinHttpOpenRequest(c, u"GET", u"echo", nullptr, nullptr, nullptr, 0);
  size = sizeof status;
  EXPECT_FALSE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                                   nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  // Receiving without a send before it is refused at once instead of waiting for an answer that
  // cannot come.
  EXPECT_FALSE(WinHttpReceiveResponse(r, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  WinHttpCloseHandle(r);
  WinHttpCloseHandle(c);
}

// An HTTP error status is an answer and not a failure: error stays 0 and the body can be read.
// Redirects are followed inside the receive, so the caller sees the status of the last answer and
// not the 302.
TEST_F(WinHttpTest, StatusesAndRedirects) {
  const struct {
    const char *verb, *object;
    DWORD status;
    const char* bodyStart;
  } rows[] = {
      {"GET", "status/404", 404, "status 404"},
      {"POST", "status/500", 500, "status 500"},
      {"GET", "status/204", 204, ""},
      {"GET", "redirect?to=/status/201", 201, "status 201"},
      {"POST", "redirect?to=/echo", 200, "method: GET"},  // a 302 turns a POST into a GET
      {"GET", "nowhere", 404, "not found"},
  };
  for (const auto& row : rows) {
    Reply r = Local(row.verb, row.object, row.verb == std::string("POST") ? "data" : "");
    EXPECT_EQ(r.error, 0u) << row.object;
    EXPECT_EQ(r.status, row.status) << row.object;
    // Compared as a prefix, so a row needs to give just the beginning of the text.
    EXPECT_EQ(r.body.substr(0, std::strlen(row.bodyStart)), row.bodyStart) << row.object;
  }
}

TEST_F(WinHttpTest, BodiesStreamAndTheCallerBoundsThem) {
  // The largest answer taken (16 MiB), read in 64 KiB pieces and checked as they come, never held
  // whole.
  constexpr uint64_t kTotal = platform::http::kMaxAnswerBody;
  HINTERNET c;
  HINTERNET r = Answered("big/" + std::to_string(kTotal), &c);
  std::vector<uint8_t> buf(65536);
  uint64_t seen = 0;
  bool inOrder = true;
  // Starts at 1 only to enter the loop. A successful read of 0 bytes is the end of the body.
  for (DWORD got = 1; got != 0;) {
    ASSERT_TRUE(WinHttpReadData(r, buf.data(), static_cast<DWORD>(buf.size()), &got));
    // The server's byte at offset n is n % 251. As 65536 % 251 is 25, the pattern does not restart
    // with each 64 KiB piece, so a lost or repeated piece shows up. The flag stays false after the
    // first mismatch and ends the comparing.
    for (DWORD i = 0; i < got && inOrder; ++i) inOrder = buf[i] == (seen + i) % 251;
    // Added after the check, which needs the offset at which this piece began.
    seen += got;
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(seen, kTotal);
  // Starts at 1 so that the 0 expected below must have been written by the call.
  DWORD avail = 1;
  EXPECT_TRUE(WinHttpQueryDataAvailable(r, &avail));  // at the end, and staying there
  EXPECT_EQ(avail, 0u);
  WinHttpCloseHandle(r);
  WinHttpCloseHandle(c);

  // A caller that stops after 1 MiB closes the request at once; the session goes on.
  r = Answered("big/" + std::to_string(kTotal), &c);
  for (seen = 0; seen < (1u << 20);) {
    DWORD got = 0;
    ASSERT_TRUE(WinHttpReadData(r, buf.data(), static_cast<DWORD>(buf.size()), &got));
    // An early end would give 0 bytes again and again, and the loop would never reach 1 MiB.
    ASSERT_NE(got, 0u);
    seen += got;
  }
  // About 15 MiB are still unread at this point. Closing must not wait for them, nor leave the
  // session in a state that spoils the next request.
  EXPECT_TRUE(WinHttpCloseHandle(r));
  EXPECT_TRUE(WinHttpCloseHandle(c));
  EXPECT_EQ(Local("GET", "status/200").status, 200u);
}

// The head came whole, so the status is 200. The missing bytes then have to surface as an error
// from the body loop, or a caller would take the short body for a complete one.
TEST_F(WinHttpTest, ABodyCutShortIsAFailureNotAnEnd) {
  Reply r = Local("GET", "truncated/200000");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.error, ERROR_WINHTTP_CONNECTION_ERROR);
  EXPECT_LT(r.body.size(), 200000u);
}

// Each call opens and closes its own connection handle, yet the server counts one connection, so
// the network connection is kept by the session and not by that handle. The request for the
// statistics is not included in its own count.
TEST_F(WinHttpTest, OneConnectionServesTheExchangesOfASession) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Local("POST", "echo", "x").status, 200u);
  Reply stats = Local("GET", "stats");
  EXPECT_EQ(stats.body, "connections=1 requests=3");
}

// A challenge is handed to the caller as an ordinary 401 answer, and the credentials set on the
// request are used by its next send. A wrong password ends in a second 401, not in an error code.
TEST_F(WinHttpTest, ChallengesAnsweredWithTheCallersCredentials) {
  // The time-stamp client's loop: send, ask for the schemes on a 401, set credentials, send again.
  const struct {
    const char* object;
    DWORD scheme;
    const char16_t* password;
    DWORD finalStatus;
  } rows[] = {
      {"basic/alice/s3cret", WINHTTP_AUTH_SCHEME_BASIC, u"s3cret", 200},
      {"digest/alice/s3cret", WINHTTP_AUTH_SCHEME_DIGEST, u"s3cret", 200},
      {"digest/alice/s3cret", WINHTTP_AUTH_SCHEME_DIGEST, u"wrong", 401},
  };
  for (const auto& row : rows) {
    HINTERNET c = WinHttpConnect(session_, u"127.0.0.1", port(), 0);
    HINTERNET r = WinHttpOpenRequest(c, u"POST", W(row.object).c_str(), nullptr, nullptr, nullptr, 0);
    // Target starts at 9, which is neither server nor proxy, so the comparison shows that the call
    // wrote it. Zero would not do, because that is the value for the server.
    DWORD status = 0, size = 4, schemes = 0, first = 0, target = 9;
    char body[] = "req";
    ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, body, 3, 3, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(r, nullptr));
    ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                                    nullptr));
    EXPECT_EQ(status, 401u) << row.object;
    ASSERT_TRUE(WinHttpQueryAuthSchemes(r, &schemes, &first, &target)) << row.object;
    EXPECT_EQ(schemes, row.scheme);
    EXPECT_EQ(first, row.scheme);
    EXPECT_EQ(target, WINHTTP_AUTH_TARGET_SERVER);
    ASSERT_TRUE(WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_SERVER, row.scheme, u"alice", row.password, nullptr));
    // The body is passed again in full: the first send was spent on the challenge.
    ASSERT_TRUE(WinHttpSendRequest(r, nullptr, 0, body, 3, 3, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(r, nullptr));
    ASSERT_TRUE(WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status, &size,
                                    nullptr));
    EXPECT_EQ(status, row.finalStatus) << row.object;
    WinHttpCloseHandle(r);
    WinHttpCloseHandle(c);
  }

  // Several schemes on offer: all reported, the first one first.
  HINTERNET c;
  HINTERNET r = Answered("challenge/Negotiate,NTLM,Basic realm=x", &c);
  DWORD schemes = 0, first = 0, target = 9;
  ASSERT_TRUE(WinHttpQueryAuthSchemes(r, &schemes, &first, &target));
  // Schemes are flags joined by OR, while first names the one that the server listed first.
  EXPECT_EQ(schemes, WINHTTP_AUTH_SCHEME_NEGOTIATE | WINHTTP_AUTH_SCHEME_NTLM | WINHTTP_AUTH_SCHEME_BASIC);
  EXPECT_EQ(first, WINHTTP_AUTH_SCHEME_NEGOTIATE);
  // The scheme argument is checked when the credentials are set, so a scheme that cannot be used
  // fails here and not at the next send.
  EXPECT_FALSE(WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_PASSPORT, u"a", u"b", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A server that challenges for ever cannot keep a caller sending for ever.
  ASSERT_TRUE(WinHttpSetCredentials(r, WINHTTP_AUTH_TARGET_SERVER, WINHTTP_AUTH_SCHEME_BASIC, u"a", u"b", nullptr));
  // Starts at 1 for the send made in Answered. Nine more rounds get their 401, which makes ten,
  // and the following one fails with LOGIN_FAILURE. The last error is read directly after the
  // loop, before another call can change it.
  int sends = 1;
  while (WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(r, nullptr)) ++sends;
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_LOGIN_FAILURE);
  EXPECT_EQ(sends, 10);
  WinHttpCloseHandle(r);
  WinHttpCloseHandle(c);
}

TEST_F(WinHttpTest, NamedProxyWithChallengeAndBypass) {
  HttpTestServer proxy(tmp_, {"--proxy", "--proxy-auth", "pu:pp"});
  ASSERT_NE(proxy.port(), 0);
  // The http entry must be picked by the scheme of the request. The https entry in front of it
  // points to a different port, so taking the first entry blindly would not reach this proxy.
  std::u16string list = W("https=127.0.0.1:1 http=" + proxy.hostPort());
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.data(), const_cast<LPWSTR>(u"")};
  // Set on the session, so it holds for the requests opened afterwards through Local.
  ASSERT_TRUE(WinHttpSetOption(session_, WINHTTP_OPTION_PROXY, &info, sizeof info));

  // 407, then the proxy credentials for the next send.
  DWORD seen = 0;
  // The setup makes the first round itself, gets the 407 and stores the credentials; the send in
  // Exchange then repeats the request with its real body.
  Reply r = Local("POST", "echo", "via proxy", [&](HINTERNET req) {
    ASSERT_TRUE(WinHttpSendRequest(req, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(req, nullptr));
    DWORD status = 0, size = 4, schemes = 0, first = 0, target = 9;
    ASSERT_TRUE(WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr, &status,
                                    &size, nullptr));
    seen = status;
    ASSERT_TRUE(WinHttpQueryAuthSchemes(req, &schemes, &first, &target));
    EXPECT_EQ(schemes, WINHTTP_AUTH_SCHEME_BASIC);
    EXPECT_EQ(target, WINHTTP_AUTH_TARGET_PROXY);
    ASSERT_TRUE(WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC, u"pu", u"pp", nullptr));
  });
  // A failed ASSERT in the lambda leaves just the lambda, not the test. In that case seen may
  // still be 0 and this check reports it.
  EXPECT_EQ(seen, 407u);
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("body:via proxy"), std::string::npos);
  // A request to a proxy carries the whole URL in its first line, where a direct one has only the
  // path. This text in the log shows which way the request went.
  std::string viaProxy = "POST http://127.0.0.1:" + std::to_string(port()) + "/echo";
  EXPECT_NE(LogOf(proxy).find(viaProxy), std::string::npos) << LogOf(proxy);

  // A host on the bypass list is reached directly: the proxy does not see it.
  std::u16string bypass = u"<local>; 127.0.0.*";
  // The proxy list is still in the structure. Setting the option again replaces the session's
  // proxy settings as a whole, now with a bypass pattern that covers 127.0.0.1.
  info.lpszProxyBypass = bypass.data();
  ASSERT_TRUE(WinHttpSetOption(session_, WINHTTP_OPTION_PROXY, &info, sizeof info));
  EXPECT_EQ(Local("GET", "status/202").status, 202u);
  EXPECT_EQ(LogOf(proxy).find("status/202"), std::string::npos);
}

TEST_F(WinHttpTest, NoProxyMeansNoProxyWhateverTheEnvironmentSays) {
  HttpTestServer proxy(tmp_, {"--proxy", "--proxy-auth", "pu:pp"});
  ASSERT_NE(proxy.port(), 0);
  setenv("http_proxy", ("http://" + proxy.hostPort()).c_str(), 1);
  EXPECT_EQ(Local("GET", "status/200").status, 200u);  // this session says no proxy
  HINTERNET byDefault = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  // The target would answer 200, so a 407 can only come from the proxy: the default access type
  // took it from the environment. The variable set here is cleared by the next test's SetUp.
  EXPECT_EQ(Exchange(byDefault, "127.0.0.1", port(), "GET", "status/200").status, 407u);
  WinHttpCloseHandle(byDefault);
}

TEST_F(WinHttpTest, TransportFailuresCarryTheirCodes) {
  // The .invalid domain is reserved and never resolves, so this does not depend on the machine's
  // DNS.
  Reply r = Exchange(session_, "nothing.invalid", 80, "GET", "/");
  EXPECT_EQ(r.error, ERROR_WINHTTP_NAME_NOT_RESOLVED);
  // Nothing listens on this port, so the connection is refused at once instead of timing out.
  r = Exchange(session_, "127.0.0.1", static_cast<INTERNET_PORT>(testsupport::ClosedLoopbackPort()), "GET", "/");
  EXPECT_EQ(r.error, ERROR_WINHTTP_CANNOT_CONNECT);
  // The text cannot form a URL, as the RequestUrl test shows for the same host. The caller is told
  // that the name was not resolved.
  r = Exchange(session_, "HTTP:", 0, "GET", "/x");  // a scheme left in the host name
  EXPECT_EQ(r.error, ERROR_WINHTTP_NAME_NOT_RESOLVED);

  // A server that takes the request and stays silent for a minute: the receive time-out of a
  // second ends the wait with its code (the server giving up would be a different failure).
  r = Local("GET", "silent", "", [](HINTERNET req) { ASSERT_TRUE(WinHttpSetTimeouts(req, 0, 5000, 5000, 1000)); });
  EXPECT_EQ(r.error, ERROR_WINHTTP_TIMEOUT);
  // Session time-outs reach the requests opened after them; nonsense is refused.
  ASSERT_TRUE(WinHttpSetTimeouts(session_, -1, 5000, 5000, 1000));
  EXPECT_EQ(Local("GET", "silent").error, ERROR_WINHTTP_TIMEOUT);
  // -1 stands for no limit and is accepted above; other negative values are refused.
  EXPECT_FALSE(WinHttpSetTimeouts(session_, -2, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Each row has a server that breaks or stretches its answer in another way. What is checked is
// that the exchange ends, with which code, and whether the head had been delivered: a status of 0
// means that the failure came first.
TEST_F(WinHttpTest, HostileServersEndInBoundedTimeWithTheirCodes) {
  const auto timeouts = [](int receive) {
    // The value is captured by copy, since the setup runs later, inside Exchange, when the outer
    // call has long returned.
    return [receive](HINTERNET req) { ASSERT_TRUE(WinHttpSetTimeouts(req, 0, 5000, 5000, receive)); };
  };
  // The chunk size of twenty f digits needs 80 bits, more than a 64-bit number holds. It must be
  // refused as malformed and not wrap round to a small size.
  const struct {
    const char* object;
    int receive;    // ms
    DWORD error;    // of the send, the receive or a read
    DWORD status;   // when the head came
  } rows[] = {
      {"endless-header", 5000, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 0},
      {"long-header/3000000", 5000, ERROR_WINHTTP_HEADER_SIZE_OVERFLOW, 0},
      // The head arrived whole; the body fails where it breaks, like a connection cut short.
      {"chunked/zz", 5000, ERROR_WINHTTP_CONNECTION_ERROR, 200},
      {"chunked/ffffffffffffffffffff", 5000, ERROR_WINHTTP_CONNECTION_ERROR, 200},
      {"loop", 5000, ERROR_WINHTTP_REDIRECT_FAILED, 0},
      {"stall/100000", 1000, ERROR_WINHTTP_TIMEOUT, 200},
      // Gaps ten times the receive time-out, and gaps far inside it (a whole header line takes
      // a fifth of a second, the limit is fifty times that): neither depends on the machine's pace.
      {"trickle/3?gap=1000", 100, ERROR_WINHTTP_TIMEOUT, 0},
      {"trickle/3?gap=10", 10000, 0, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.object);
    Reply r = Local("GET", row.object, "", timeouts(row.receive));
    EXPECT_EQ(r.error, row.error);
    EXPECT_EQ(r.status, row.status);
  }
  EXPECT_EQ(Local("GET", "status/200").status, 200u);  // the session goes on

  // A head trickled well within the receive limit still has to arrive whole in its own time:
  // this one needs at least 11 s, its limit is 1.5 s, and no gap comes near the receive limit.
  platform::http::Session session;
  platform::http::Transfer t(&session);
  platform::http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port()) + "/trickle/100?gap=10";
  req.timeouts.receive = 10000;
  req.timeouts.head = 1500;
  platform::http::Failure why = platform::http::Failure::kNone;
  // Either step may be the one that fails, and why is filled in by that one. The second does not
  // run if the first failed.
  EXPECT_FALSE(t.Start(req, &why) && t.WaitHead(&why));
  EXPECT_EQ(why, platform::http::Failure::kTimeout);
}

TEST_F(WinHttpTest, HandlesAreCheckedAndOutliveNothingTheyNeed) {
  HINTERNET c = WinHttpConnect(session_, u"127.0.0.1", port(), 0);
  HINTERNET r = WinHttpOpenRequest(c, u"GET", u"status/200", nullptr, nullptr, nullptr, 0);
  ASSERT_NE(r, nullptr);
  // Parents closed first: the request still works, then closes.
  EXPECT_TRUE(WinHttpCloseHandle(c));
  // The connection handle is gone for its owner, but the request keeps what it needs of it.
  // Clients may therefore close parents and children in either order.
  EXPECT_TRUE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_TRUE(WinHttpReceiveResponse(r, nullptr));
  EXPECT_TRUE(WinHttpCloseHandle(r));

  // The old value is recognised as no longer valid, so a second close or a late send gets an error
  // code and does not touch freed memory.
  EXPECT_FALSE(WinHttpCloseHandle(r));  // twice
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The session is a live handle of the wrong kind, which has a code of its own, distinct from
  // that of a dead or foreign handle.
  EXPECT_EQ(WinHttpOpenRequest(session_, u"GET", u"/", nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  DWORD level = WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW;
  // This policy belongs to a request, so the option is known but the handle does not fit. The next
  // call has an option number that is unknown on the handle, and that gives a different code.
  EXPECT_FALSE(WinHttpSetOption(session_, WINHTTP_OPTION_AUTOLOGON_POLICY, &level, sizeof level));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  EXPECT_FALSE(WinHttpSetOption(session_, 12345, &level, sizeof level));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INVALID_OPTION);
  HINTERNET other = InternetOpenA("agent", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  EXPECT_EQ(WinHttpConnect(other, u"127.0.0.1", port(), 0), nullptr);  // the other interface's handle
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The refused close must leave the handle alive, as the close through its own interface on the
  // next line shows.
  EXPECT_FALSE(WinHttpCloseHandle(other));
  EXPECT_TRUE(InternetCloseHandle(other));
  // Asynchronous sessions are turned down when they are opened, so a caller cannot end up waiting
  // for callbacks.
  EXPECT_EQ(WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(WinHttpProxyDiscovery, NothingIsConfiguredHere) {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg;
  // Filled with a pattern, so the false and null values below must have been written by the call
  // and are not left from an empty structure.
  std::memset(&cfg, 0xAB, sizeof cfg);
  ASSERT_TRUE(WinHttpGetIEProxyConfigForCurrentUser(&cfg));
  EXPECT_FALSE(cfg.fAutoDetect);
  EXPECT_EQ(cfg.lpszAutoConfigUrl, nullptr);
  EXPECT_EQ(cfg.lpszProxy, nullptr);
  EXPECT_EQ(cfg.lpszProxyBypass, nullptr);
  // Freeing null succeeds, so a caller may free each string of the structure without testing it
  // first.
  EXPECT_EQ(GlobalFree(cfg.lpszProxy), nullptr);

  HINTERNET s = WinHttpOpen(u"a", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  WINHTTP_AUTOPROXY_OPTIONS o{WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_RUN_INPROCESS,
                              WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A, nullptr, nullptr, 0, TRUE};
  WINHTTP_PROXY_INFO info{};
  // Discovery ends in an error code, and a caller is expected to go on without a proxy. The two
  // ways of asking, detection and a script address, have different codes.
  EXPECT_FALSE(WinHttpGetProxyForUrl(s, u"http://tsa.example", &o, &info));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_AUTODETECTION_FAILED);
  o.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL | WINHTTP_AUTOPROXY_RUN_INPROCESS;
  o.lpszAutoConfigUrl = u"http://wpad/wpad.dat";
  EXPECT_FALSE(WinHttpGetProxyForUrl(s, u"http://tsa.example", &o, &info));
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT);
  // A failed call leaves the result empty, so there is no string for the caller to use or free.
  EXPECT_EQ(info.lpszProxy, nullptr);
  WinHttpCloseHandle(s);
}

// TLS: servers of their own per case.
class WinHttpTlsTest : public HttpTest {
 protected:
  // Makes the certificates but trusts none of them: a test calls TrustRoot when it needs the root,
  // so it can also look at the state before. The server is left to the test because each needs
  // other certificates or options.
  void SetUp() override {
    HttpTest::SetUp();
    MakePki();
    session_ = WinHttpOpen(u"agent", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  }
  void TearDown() override {
    WinHttpCloseHandle(session_);
    HttpTest::TearDown();
  }
  Reply Get(const HttpTestServer& s, const std::string& host, DWORD securityFlags = 0, const std::string& object = "status/200") {
    return Exchange(session_, host, static_cast<INTERNET_PORT>(s.port()), "GET", object, true, "",
                    [&](HINTERNET r) {
                      // Without flags the option is not touched at all, so such a request shows
                      // the strict default.
                      if (securityFlags) {
                        ASSERT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &securityFlags, 4));
                      }
                      // Says in advance that there is no client certificate to offer. The option
                      // takes a null pointer with length 0, and servers that ask for none must not
                      // mind.
                      EXPECT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_CLIENT_CERT_CONTEXT, WINHTTP_NO_CLIENT_CERT_CONTEXT, 0));
                    });
  }
  HINTERNET session_ = nullptr;
};

TEST_F(WinHttpTlsTest, ServerValidatedAgainstTheRootStore) {
  HttpTestServer server(tmp_, {"--tls", Path("server.pem"), Path("server.key")});
  ASSERT_NE(server.port(), 0);
  // This has to come before TrustRoot. It also shows that the refusal is not remembered, because
  // the same session succeeds as soon as the root is in the store.
  EXPECT_EQ(Get(server, "127.0.0.1").error, ERROR_WINHTTP_SECURE_FAILURE);  // not trusted yet
  TrustRoot("root.pem");
  Reply r = Get(server, "127.0.0.1");
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.status, 200u);
  // The certificate names 127.0.0.1, not localhost: only the name check may be switched off.
  EXPECT_EQ(Get(server, "localhost").error, ERROR_WINHTTP_SECURE_FAILURE);
  // The chain is still checked here; the flag lifts the comparison of the name and nothing else.
  EXPECT_EQ(Get(server, "localhost", SECURITY_FLAG_IGNORE_CERT_CN_INVALID).status, 200u);
  // No redirect from https to plain http.
  std::string to = "http://127.0.0.1:" + std::to_string(testsupport::ClosedLoopbackPort()) + "/";
  // The redirect points to a closed port. Had it been followed, the code would be CANNOT_CONNECT,
  // so REDIRECT_FAILED shows that the step down to http was refused beforehand.
  EXPECT_EQ(Get(server, "127.0.0.1", 0, "redirect?to=" + to).error, ERROR_WINHTTP_REDIRECT_FAILED);
}

// The self-signed certificate has the right name and valid dates; its one problem is an issuer
// that is not trusted. So the flags for name and date do not help, and the one for an unknown CA
// is enough alone.
TEST_F(WinHttpTlsTest, SecurityFlagsLetThroughWhatTheySayAndNoMore) {
  HttpTestServer server(tmp_, {"--tls", Path("self.pem"), Path("self.key")});
  ASSERT_NE(server.port(), 0);
  const struct {
    DWORD flags;
    DWORD error;
  } rows[] = {
      {0, ERROR_WINHTTP_SECURE_FAILURE},
      {SECURITY_FLAG_IGNORE_CERT_CN_INVALID, ERROR_WINHTTP_SECURE_FAILURE},
      {SECURITY_FLAG_IGNORE_CERT_DATE_INVALID, ERROR_WINHTTP_SECURE_FAILURE},
      {0x3300, 0},
      {SECURITY_FLAG_IGNORE_UNKNOWN_CA, 0},
      {0, ERROR_WINHTTP_SECURE_FAILURE},  // a relaxed connection is not lent to a strict request
  };
  // The order of the rows matters: the last strict one follows successes on the same session and
  // must not be given a connection that was opened with the checks relaxed.
  for (const auto& row : rows) EXPECT_EQ(Get(server, "127.0.0.1", row.flags).error, row.error) << row.flags;

  // The same on one connection handle, whose transport keeps what it can between requests.
  HINTERNET c = WinHttpConnect(session_, u"127.0.0.1", static_cast<INTERNET_PORT>(server.port()), 0);
  for (const auto& row : rows) {
    HINTERNET r = WinHttpOpenRequest(c, u"GET", u"status/200", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    DWORD flags = row.flags;
    if (flags) {
      ASSERT_TRUE(WinHttpSetOption(r, WINHTTP_OPTION_SECURITY_FLAGS, &flags, 4));
    }
    // The body is left unread; the handshake is decided by the time the head has arrived.
    BOOL ok = WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(r, nullptr);
    EXPECT_EQ(ok ? 0u : GetLastError(), row.error) << row.flags;
    WinHttpCloseHandle(r);
  }
  WinHttpCloseHandle(c);
  // Also on plain http the flags are accepted.
  HttpTestServer plain(tmp_);
  Reply r = Exchange(session_, "127.0.0.1", static_cast<INTERNET_PORT>(plain.port()), "GET", "status/200", false, "",
                     [](HINTERNET req) {
                       DWORD f = 0x3300;
                       EXPECT_TRUE(WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &f, 4));
                     });
  EXPECT_EQ(r.status, 200u);
}

// For https the proxy is asked to open a tunnel first. Its 407 to that request reaches the caller
// like a normal answer, with status and schemes, though the target server has not been contacted
// yet.
TEST_F(WinHttpTlsTest, TunnelThroughAProxyThatAsksForCredentials) {
  HttpTestServer server(tmp_, {"--tls", Path("server.pem"), Path("server.key")});
  HttpTestServer proxy(tmp_, {"--proxy", "--proxy-auth", "pu:pp"});
  ASSERT_NE(server.port(), 0);
  ASSERT_NE(proxy.port(), 0);
  // Needed because the server's certificate is checked inside the tunnel just as on a direct
  // connection.
  TrustRoot("root.pem");
  // An entry without a scheme serves https too.
  std::u16string list = W(proxy.hostPort());
  WINHTTP_PROXY_INFO info{WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.data(), nullptr};
  ASSERT_TRUE(WinHttpSetOption(session_, WINHTTP_OPTION_PROXY, &info, sizeof info));
  DWORD refused = 0, target = 9;
  Reply r = Exchange(session_, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), "POST", "echo", true, "tsq",
                     [&](HINTERNET req) {
                       ASSERT_TRUE(WinHttpSendRequest(req, nullptr, 0, nullptr, 0, 0, 0));
                       ASSERT_TRUE(WinHttpReceiveResponse(req, nullptr));
                       DWORD size = 4, schemes = 0, first = 0;
                       ASSERT_TRUE(WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                                       nullptr, &refused, &size, nullptr));
                       ASSERT_TRUE(WinHttpQueryAuthSchemes(req, &schemes, &first, &target));
                       // Uses the scheme that the proxy named first, as a client without a
                       // preference of its own would.
                       ASSERT_TRUE(WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, first, u"pu", u"pp", nullptr));
                     });
  EXPECT_EQ(refused, 407u);
  EXPECT_EQ(target, WINHTTP_AUTH_TARGET_PROXY);
  EXPECT_EQ(r.error, 0u);
  EXPECT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("body:tsq"), std::string::npos);
  // The proxy sees the target's host and port and not the path, so the log is searched for the
  // CONNECT line.
  EXPECT_NE(LogOf(proxy).find("CONNECT 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
}

TEST_F(WinHttpTlsTest, ExpiredServerCertificate) {
  // Issued by the trusted root, valid for one day in 2020.
  ASSERT_EQ(Shell("mkdir -p ca && touch ca/index && echo 01 > ca/serial && "
                  "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=ca/index\\nnew_certs_dir=ca\\nserial=ca/serial\\n"
                  "default_md=sha256\\npolicy=p\\nx509_extensions=e\\n[p]\\ncommonName=supplied\\n"
                  "[e]\\nsubjectAltName=IP:127.0.0.1\\n' > ca.cnf && "
                  "openssl req -new -key server.key -subj /CN=127.0.0.1 -out old.csr && "
                  "openssl ca -batch -config ca.cnf -cert root.pem -keyfile root.key -in old.csr "
                  "-startdate 20200101000000Z -enddate 20200102000000Z -out old.pem"),
            0);
  // The old certificate was requested with server.key, so it is served with that same key.
  HttpTestServer server(tmp_, {"--tls", Path("old.pem"), Path("server.key")});
  ASSERT_NE(server.port(), 0);
  TrustRoot("root.pem");
  EXPECT_EQ(Get(server, "127.0.0.1").error, ERROR_WINHTTP_SECURE_FAILURE);
  // The root is trusted, so the date is the one thing wrong. The flag for an unknown CA must not
  // cover it, while the date flag on the next line does.
  EXPECT_EQ(Get(server, "127.0.0.1", SECURITY_FLAG_IGNORE_UNKNOWN_CA).error, ERROR_WINHTTP_SECURE_FAILURE);
  EXPECT_EQ(Get(server, "127.0.0.1", SECURITY_FLAG_IGNORE_CERT_DATE_INVALID).status, 200u);
  EXPECT_EQ(Get(server, "127.0.0.1").error, ERROR_WINHTTP_SECURE_FAILURE);  // and strict again after it
}

TEST_F(WinHttpTlsTest, ServerAskingForAClientCertificate) {
  HttpTestServer server(tmp_, {"--tls", Path("server.pem"), Path("server.key"), "--client-ca", Path("clientca.pem")});
  ASSERT_NE(server.port(), 0);
  TrustRoot("root.pem");
  // The server's own certificate is trusted here and Get offers no client certificate, so the
  // missing one is the sole cause. It has its own code, which lets a caller tell it from a server
  // that failed validation.
  EXPECT_EQ(Get(server, "127.0.0.1").error, ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED);
}

}  // namespace
