// The narrow HTTP client interface against a loopback server, as the Windows CA web road uses
// it: a form POST, the status as a number, the first Set-Cookie, the body until a read of 0.
#include <cstring>

#include "platform/http/winhttp.h"
#include "platform/http/wininet.h"
#include "tests/platform_http/http_fixture.h"

using namespace httptest;
using testsupport::HttpTestServer;

namespace {

// Runs a WinINet-style client against a loopback HTTP server, from session handle to closed
// request. SetUp starts a server and opens one session, and both are shared through the fixture
// until TearDown drops them. Send makes a connection and a POST request, sends it and hands the
// request handle to the test, which queries headers, reads the body and closes the handle. A
// failed send gives null, with the reason left in the last error for the test to check at once.
class WinInetTest : public HttpTest {
 protected:
  void SetUp() override {
    HttpTest::SetUp();
    server_ = std::make_unique<HttpTestServer>(tmp_);
    ASSERT_NE(server_->port(), 0) << "the test server did not start";
    internet_ = InternetOpenA("SigMora test {Mozilla MSIE 6 Win 2000}", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(internet_, nullptr);
  }
  // Undone in the reverse order of SetUp. gtest runs this also after a failed ASSERT in SetUp, so
  // internet_ may still be null here.
  void TearDown() override {
    InternetCloseHandle(internet_);
    server_.reset();
    HttpTest::TearDown();
  }

  // A request of `object`, sent with `body`; null with the last error when the send failed.
  HINTERNET Send(const std::string& server, INTERNET_PORT port, const char* object, const std::string& body = "",
                 DWORD flags = 0) {
    HINTERNET c = InternetConnectA(internet_, server.c_str(), port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    EXPECT_NE(c, nullptr);
    // The list of accepted types has no count; the null entry ends it.
    const char* accept[] = {"*/*", nullptr};
    HINTERNET r = HttpOpenRequestA(c, "POST", object, nullptr, nullptr, accept, flags, 0);
    EXPECT_NE(r, nullptr);
    InternetCloseHandle(c);  // the road never closes it; the request keeps what it needs either way
    // A length of -1 says that the header string is zero-terminated. ADD with REPLACE sets the
    // header whether or not the request already has one.
    EXPECT_TRUE(HttpAddRequestHeadersA(r, "Content-Type: application/x-www-form-urlencoded\r\n", static_cast<DWORD>(-1),
                                       HTTP_ADDREQ_FLAG_ADD | HTTP_ADDREQ_FLAG_REPLACE));
    // Cleared so that a code seen after the send comes from the send and not from an earlier call.
    SetLastError(0);
    if (!HttpSendRequestA(r, nullptr, 0, const_cast<char*>(body.data()), static_cast<DWORD>(body.size()))) {
      // Closing the request may overwrite the last error, so the code is saved first and put back
      // for the caller.
      DWORD e = GetLastError();
      InternetCloseHandle(r);
      SetLastError(e);
      return nullptr;
    }
    return r;
  }
  HINTERNET Send(const char* object, const std::string& body = "") {
    return Send("127.0.0.1", static_cast<INTERNET_PORT>(server_->port()), object, body);
  }

  // Stops at a read of 0 bytes and equally at a failed read, so a caller that must tell the two
  // apart needs its own loop.
  static std::string ReadAll(HINTERNET r) {
    std::string out;
    char buf[5000];
    DWORD got = 0;
    while (InternetReadFile(r, buf, sizeof buf, &got) && got != 0) out.append(buf, got);
    return out;
  }

  std::unique_ptr<HttpTestServer> server_;
  HINTERNET internet_ = nullptr;
};

TEST_F(WinInetTest, FormPostStatusAndBody) {
  setenv("no_proxy", "*", 1);  // the environment is this interface's system configuration
  HINTERNET r = Send("echo/certfnsh.asp", "CertRequest=%4D%49&Mode=newreq");
  ASSERT_NE(r, nullptr) << GetLastError();
  DWORD status = 0, size = sizeof status;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  EXPECT_EQ(status, 200u);
  std::string body = ReadAll(r);
  // The object was given without a leading slash, and the server must still see an absolute path.
  EXPECT_NE(body.find("method: POST\npath: /echo/certfnsh.asp\n"), std::string::npos) << body;
  EXPECT_NE(body.find("User-Agent: SigMora test {Mozilla MSIE 6 Win 2000}\n"), std::string::npos);
  EXPECT_NE(body.find("Accept: */*\n"), std::string::npos);
  EXPECT_NE(body.find("Content-Type: application/x-www-form-urlencoded\n"), std::string::npos);
  EXPECT_NE(body.find("body:CertRequest=%4D%49&Mode=newreq"), std::string::npos);
  // Starts at 7 so that the 0 checked below must have been written by the call.
  DWORD got = 7;
  char c;
  EXPECT_TRUE(InternetReadFile(r, &c, 1, &got));  // the end stays the end
  EXPECT_EQ(got, 0u);
  EXPECT_TRUE(InternetCloseHandle(r));
}

TEST_F(WinInetTest, CookieAndOtherHeaderQueries) {
  HINTERNET r = Send("cookie");
  ASSERT_NE(r, nullptr);
  const std::string first = "first=1; path=/";
  DWORD size = 0;
  // With no buffer the call fails but reports the room needed, terminator included: 15 characters
  // give 16. On success, further down, the size is 15, without the terminator.
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_SET_COOKIE, nullptr, &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, first.size() + 1);
  std::vector<char> buf(102400);
  // The size is both capacity and result, so it is set again before each further query.
  size = static_cast<DWORD>(buf.size());
  DWORD index = 0;
  // The index picks which of several equal headers to return and is moved on by the call: first
  // cookie, second cookie, then not found.
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_SET_COOKIE, buf.data(), &size, &index));
  EXPECT_EQ(std::string(buf.data()), first);
  EXPECT_EQ(size, first.size());
  size = static_cast<DWORD>(buf.size());
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_SET_COOKIE, buf.data(), &size, &index));
  EXPECT_EQ(std::string(buf.data()), "second=2; path=/");
  size = static_cast<DWORD>(buf.size());
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_SET_COOKIE, buf.data(), &size, &index));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  std::strcpy(buf.data(), "content-length");  // a custom header names itself in the buffer
  size = static_cast<DWORD>(buf.size());
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_CUSTOM, buf.data(), &size, nullptr));
  // The length of the body "cookies", read below.
  EXPECT_EQ(std::string(buf.data()), "7");
  size = static_cast<DWORD>(buf.size());
  EXPECT_FALSE(HttpQueryInfoA(r, HTTP_QUERY_LOCATION, buf.data(), &size, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_HTTP_HEADER_NOT_FOUND);
  // The cookie is still there after the body has been read.
  EXPECT_EQ(ReadAll(r), "cookies");
  size = static_cast<DWORD>(buf.size());
  EXPECT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_SET_COOKIE, buf.data(), &size, nullptr));
  InternetCloseHandle(r);
}

TEST_F(WinInetTest, FailuresCarryInternetCodes) {
  EXPECT_EQ(Send("nothing.invalid", 80, "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_NAME_NOT_RESOLVED);
  EXPECT_EQ(Send("127.0.0.1", static_cast<INTERNET_PORT>(testsupport::ClosedLoopbackPort()), "x"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CANNOT_CONNECT);

  // A port written into the server name is honoured.
  HINTERNET r = Send(server_->hostPort(), INTERNET_DEFAULT_HTTP_PORT, "status/500");
  // A 500 answer is still an answer: the send succeeds and only the status query shows it.
  ASSERT_NE(r, nullptr) << GetLastError();
  DWORD status = 0, size = sizeof status;
  ASSERT_TRUE(HttpQueryInfoA(r, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));
  EXPECT_EQ(status, 500u);
  EXPECT_TRUE(InternetCloseHandle(r));
  EXPECT_FALSE(InternetCloseHandle(r));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(InternetReadFile(r, &status, 1, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A body cut short ends in a failed read, not in a read of 0 bytes.
  r = Send("truncated/100000");
  ASSERT_NE(r, nullptr);
  char buf[5000];
  DWORD got = 0;
  size_t total = 0;
  while (InternetReadFile(r, buf, sizeof buf, &got) && got != 0) total += got;
  // The loop above ends on a clean end as well; this code shows that the read failed. Half of the
  // announced 100000 bytes had arrived by then.
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_CONNECTION_ABORTED);
  EXPECT_EQ(total, 50000u);
  InternetCloseHandle(r);

  // TLS failures say which check failed.
  MakePki();
  HttpTestServer tls(tmp_, {"--tls", Path("server.pem"), Path("server.key")});
  ASSERT_NE(tls.port(), 0);
  // The root is not trusted yet, so the chain is what fails here.
  EXPECT_EQ(Send("127.0.0.1", static_cast<INTERNET_PORT>(tls.port()), "status/200", "", INTERNET_FLAG_SECURE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_INVALID_CA);
  // With the root trusted the chain passes, which leaves the host name as the next check to fail.
  TrustRoot("root.pem");
  EXPECT_EQ(Send("localhost", static_cast<INTERNET_PORT>(tls.port()), "status/200", "", INTERNET_FLAG_SECURE), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INTERNET_SEC_CERT_CN_INVALID);
  // The same request with just the name check waived goes through, so nothing else was wrong with
  // the certificate.
  r = Send("localhost", static_cast<INTERNET_PORT>(tls.port()), "status/200", "",
           INTERNET_FLAG_SECURE | INTERNET_FLAG_IGNORE_CERT_CN_INVALID);
  ASSERT_NE(r, nullptr) << GetLastError();
  InternetCloseHandle(r);
}

}  // namespace
