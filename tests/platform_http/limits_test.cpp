// The bounds every exchange of both HTTP interfaces has, whoever the caller: one deadline for the
// whole exchange (a server that drips its body byte by byte within the read time-out still ends)
// and one cap on the answer's body.
#include <cstdlib>
#include <string>

#include "platform/http/client.h"
#include "platform/http/winhttp.h"
#include "platform/http/wininet.h"
#include "tests/platform_http/http_fixture.h"

using namespace httptest;
using testsupport::HttpTestServer;

namespace {

struct Outcome {
  DWORD error = 0;  // of the first step that failed
  uint64_t bytes = 0;
};

Outcome ViaWinHttp(const HttpTestServer& server, const std::string& object) {
  Outcome out;
  HINTERNET s = WinHttpOpen(u"limits", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET c = WinHttpConnect(s, u"127.0.0.1", static_cast<INTERNET_PORT>(server.port()), 0);
  HINTERNET r = WinHttpOpenRequest(c, u"GET", W(object).c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
  EXPECT_NE(r, nullptr);
  if (!WinHttpSendRequest(r, nullptr, 0, nullptr, 0, 0, 0) || !WinHttpReceiveResponse(r, nullptr)) {
    out.error = GetLastError();
  } else {
    std::string chunk(1 << 16, '\0');
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(r, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
        out.error = GetLastError();
        break;
      }
      if (got == 0) break;
      out.bytes += got;
    }
  }
  WinHttpCloseHandle(r);
  WinHttpCloseHandle(c);
  WinHttpCloseHandle(s);
  return out;
}

Outcome ViaWinInet(const HttpTestServer& server, const std::string& object) {
  Outcome out;
  HINTERNET s = InternetOpenA("limits", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
  HINTERNET c = InternetConnectA(s, "127.0.0.1", static_cast<INTERNET_PORT>(server.port()), nullptr, nullptr,
                                 INTERNET_SERVICE_HTTP, 0, 0);
  HINTERNET r = HttpOpenRequestA(c, "GET", object.c_str(), nullptr, nullptr, nullptr, 0, 0);
  EXPECT_NE(r, nullptr);
  if (!HttpSendRequestA(r, nullptr, 0, nullptr, 0)) {
    out.error = GetLastError();
  } else {
    std::string chunk(5000, '\0');
    for (;;) {
      DWORD got = 0;
      if (!InternetReadFile(r, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) {
        out.error = GetLastError();
        break;
      }
      if (got == 0) break;
      out.bytes += got;
    }
  }
  InternetCloseHandle(r);
  InternetCloseHandle(c);
  InternetCloseHandle(s);
  return out;
}

class ExchangeLimitsTest : public HttpTest {
 protected:
  void TearDown() override {
    unsetenv("SIGMORA_HTTP_DEADLINE");
    HttpTest::TearDown();
  }
};

}  // namespace

// Whole seconds from 1 to 86400; anything else is refused by name (the program stops there) and
// the engine itself keeps the 60 s.
TEST(ExchangeDeadline, SettingIsWholeSecondsInRangeOrRefusedByName) {
  const struct {
    const char* value;  // null: unset
    bool taken;
    uint32_t ms;
  } cases[] = {{nullptr, true, 60000}, {"", false, 60000},        {"1", true, 1000},
               {"3", true, 3000},      {"86400", true, 86400000}, {"abc", false, 60000},
               {"0", false, 60000},    {"86401", false, 60000},   {"-5", false, 60000},
               {"+5", false, 60000},   {"2s", false, 60000},      {" 5", false, 60000},
               {"99999999999999999999", false, 60000}};
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    if (c.value) {
      setenv("SIGMORA_HTTP_DEADLINE", c.value, 1);
    } else {
      unsetenv("SIGMORA_HTTP_DEADLINE");
    }
    uint32_t ms = 0;
    platform::SettingRefusal refusal;
    EXPECT_EQ(platform::http::ExchangeDeadlineSetting(&ms, &refusal), c.taken) << shown;
    EXPECT_EQ(ms, c.ms) << shown;
    EXPECT_EQ(platform::http::ExchangeDeadlineMs(), c.ms) << shown;
    if (!c.taken) {
      EXPECT_NE(refusal.english.find("SIGMORA_HTTP_DEADLINE"), std::string::npos) << refusal.english;
      EXPECT_NE(refusal.english.find("from 1 to 86400"), std::string::npos) << refusal.english;
      EXPECT_NE(refusal.russian.find("от 1 до 86400"), std::string::npos) << refusal.russian;
    }
  }
  unsetenv("SIGMORA_HTTP_DEADLINE");
}

TEST_F(ExchangeLimitsTest, ADrippingBodyEndsAtTheDeadline) {
  HttpTestServer server(tmp_);
  // 200 bytes at two a second would take 100 s, each byte well within the 30 s read time-out.
  setenv("SIGMORA_HTTP_DEADLINE", "2", 1);
  for (auto* via : {&ViaWinHttp, &ViaWinInet}) {
    Outcome o = via(server, "/drip/200");
    EXPECT_EQ(o.error, 12002u);  // the time-out code both interfaces share
    EXPECT_LT(o.bytes, 200u);
  }
}

TEST_F(ExchangeLimitsTest, EveryAnswerIsCappedAtSixteenMebibytes) {
  HttpTestServer server(tmp_);
  const uint64_t cap = platform::http::kMaxAnswerBody;
  ASSERT_EQ(cap, uint64_t{16} << 20);
  const struct {
    std::string object;
    DWORD error;
  } cases[] = {
      {"/big/" + std::to_string(cap), 0},
      {"/big/" + std::to_string(cap + 1), 12152},  // announced too large: refused before the body
      {"/endless", 12152},                          // chunked without end: refused at the cap
  };
  for (const auto& c : cases) {
    for (auto* via : {&ViaWinHttp, &ViaWinInet}) {
      Outcome o = via(server, c.object);
      EXPECT_EQ(o.error, c.error) << c.object;
      EXPECT_LE(o.bytes, cap) << c.object;
      if (c.error == 0) {
        EXPECT_EQ(o.bytes, cap) << c.object;
      }
    }
  }
}
