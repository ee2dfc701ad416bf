// The text handling of the HTTP layer without a network: URL cracking, header lines in and out,
// challenges, proxy lists and bypass lists, and the URL a request goes to.
#include <gtest/gtest.h>

#include "platform/base/codepage.h"
#include "platform/base/lasterror.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/http/proxy.h"
#include "platform/http/winhttp.h"

using namespace platform::http;

namespace {

std::u16string W(const std::string& s) { return platform::Utf8ToUtf16(s); }
// The length has to come with the pointer, because a cracked part lies inside the URL and has no
// terminator of its own. A null pointer becomes "<null>", so a part that was not delivered differs
// from one that is present but empty.
std::string N(LPCWSTR p, DWORD n) { return p ? platform::Utf16ToUtf8(std::u16string_view(p, n)) : "<null>"; }

// One URL and what cracking it should give. In a row with an error the fields after it are fillers
// that the loop does not compare.
struct CrackRow {
  const char* url;
  DWORD error;  // 0: cracks
  INTERNET_SCHEME scheme;
  const char *host, *user, *password, *path, *extra;
  INTERNET_PORT port;
};

TEST(CrackUrl, PartsPointIntoTheText) {
  const CrackRow rows[] = {
      {"https://h/a/b?x=1", 0, INTERNET_SCHEME_HTTPS, "h", "", "", "/a/b", "?x=1", 443},
      {"http://h", 0, INTERNET_SCHEME_HTTP, "h", "", "", "", "", 80},
      {"HTTP://u:p%40@h:8080/x#frag", 0, INTERNET_SCHEME_HTTP, "h", "u", "p%40", "/x", "#frag", 8080},
      {"http://user@h/", 0, INTERNET_SCHEME_HTTP, "h", "user", "", "/", "", 80},
      {"http://a:b@c@h:1/", 0, INTERNET_SCHEME_HTTP, "h", "a", "b@c", "/", "", 1},
      {"https://[::1]:8443/p", 0, INTERNET_SCHEME_HTTPS, "[::1]", "", "", "/p", "", 8443},
      {"https://[::1]/p", 0, INTERNET_SCHEME_HTTPS, "[::1]", "", "", "/p", "", 443},
      {"http://h?q", 0, INTERNET_SCHEME_HTTP, "h", "", "", "", "?q", 80},
      {"", ERROR_WINHTTP_INVALID_URL, 0, "", "", "", "", "", 0},
      {"proxy:8080", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, "", "", "", "", "", 0},
      {"ftp://h/x", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, "", "", "", "", "", 0},
      {"://h", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, "", "", "", "", "", 0},
      {"http:///x", ERROR_WINHTTP_INVALID_URL, 0, "", "", "", "", "", 0},
      {"http://h:99999/", ERROR_WINHTTP_INVALID_URL, 0, "", "", "", "", "", 0},
      {"http://h:8x/", ERROR_WINHTTP_INVALID_URL, 0, "", "", "", "", "", 0},
      {"http://h:/", ERROR_WINHTTP_INVALID_URL, 0, "", "", "", "", "", 0},
      {"http://[::1/", ERROR_WINHTTP_INVALID_URL, 0, "", "", "", "", "", 0},
  };
  for (const CrackRow& r : rows) {
    std::u16string url = W(r.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    // A length of -1 beside a null pointer asks for a pointer into the URL; a length left at 0
    // would mean the part is not wanted.
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength =
        uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    // Cleared for each row, so that a code left by the row before cannot pass for this one's.
    SetLastError(0);
    BOOL ok = WinHttpCrackUrl(url.c_str(), 0, 0, &uc);
    if (r.error) {
      EXPECT_FALSE(ok) << r.url;
      EXPECT_EQ(GetLastError(), r.error) << r.url;
      continue;
    }
    // Fatal, because after a failed call the pointers compared below need not point anywhere.
    ASSERT_TRUE(ok) << r.url << " " << GetLastError();
    EXPECT_EQ(uc.nScheme, r.scheme) << r.url;
    EXPECT_EQ(uc.nPort, r.port) << r.url;
    EXPECT_EQ(N(uc.lpszHostName, uc.dwHostNameLength), r.host) << r.url;
    EXPECT_EQ(N(uc.lpszUserName, uc.dwUserNameLength), r.user) << r.url;
    EXPECT_EQ(N(uc.lpszPassword, uc.dwPasswordLength), r.password) << r.url;
    EXPECT_EQ(N(uc.lpszUrlPath, uc.dwUrlPathLength), r.path) << r.url;
    EXPECT_EQ(N(uc.lpszExtraInfo, uc.dwExtraInfoLength), r.extra) << r.url;
    EXPECT_GE(uc.lpszHostName, url.c_str());  // a view of the text, not a copy
    EXPECT_LE(uc.lpszHostName + uc.dwHostNameLength, url.c_str() + url.size());
  }
}

// The other way to ask: the caller supplies a buffer and its size in characters. The same
// structure goes through every call here, so each call starts from the length the previous one
// left.
TEST(CrackUrl, CopiesIntoBuffersBySize) {
  std::u16string url = u"http://host.example:81/path";
  WCHAR host[20];
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.lpszHostName = host;
  uc.dwHostNameLength = 12;  // "host.example" needs 13 with its terminator
  EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The refused call leaves the size needed, 12 characters and a terminator, in the length field.
  // That is why the next call succeeds with the structure unchanged.
  EXPECT_EQ(uc.dwHostNameLength, 13u);
  ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &uc));
  EXPECT_EQ(std::u16string(host), u"host.example");
  // On success the length no longer counts the terminator: 13 went in and 12 comes out.
  EXPECT_EQ(uc.dwHostNameLength, 12u);
  EXPECT_EQ(uc.lpszUrlPath, nullptr);  // not asked for
  // A given length ends the text early; a wrong structure size is refused.
  ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 15, 0, &uc));
  EXPECT_EQ(std::u16string(host), u"host.exa");
  uc.dwStructSize = 8;
  EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &uc));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A blank line is skipped and a bare \n ends a line as \r\n does, so the text gives three headers.
// Blanks around a value are trimmed, and an empty value is allowed.
TEST(HeaderLines, OnlyWellFormedLinesPass) {
  std::vector<HeaderLine> h;
  ASSERT_TRUE(ParseHeaderLines("Content-type: application/timestamp-query\r\nX-A:  b c \r\n\r\nX-B:\n", &h));
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h[0].name, "Content-type");
  EXPECT_EQ(h[0].value, "application/timestamp-query");
  EXPECT_EQ(h[1].value, "b c");
  EXPECT_EQ(h[2].value, "");
  // Each text breaks one rule: no colon, an empty name, a space in the name, a lone \r that could
  // start a second header, a control character in the value, a tab in the name.
  for (const char* bad : {"NoColon", ": empty name", "Bad Name: x", "X: a\rInjected: yes", "X: nul\x01", "X\t: y"})
    EXPECT_FALSE(ParseHeaderLines(bad, &h)) << bad;
}

// The calls build on one list. It holds A: 1 and B: 2 after the first, A: 3 after the replacement
// and B: 2, 5 after the merge; the refused calls must leave it as it was.
TEST(HeaderLines, AddModifiers) {
  std::vector<HeaderLine> h;
  EXPECT_EQ(AddHeaders(&h, "A: 1\r\nB: 2", WINHTTP_ADDREQ_FLAG_ADD), 0u);
  EXPECT_EQ(AddHeaders(&h, "a: 3", WINHTTP_ADDREQ_FLAG_ADD_IF_NEW), ERROR_WINHTTP_HEADER_ALREADY_EXISTS);
  // Names match without regard to case, and the new value takes the old one's place, so A is still
  // at index 0.
  EXPECT_EQ(AddHeaders(&h, "a: 3", WINHTTP_ADDREQ_FLAG_REPLACE | WINHTTP_ADDREQ_FLAG_ADD), 0u);
  // REPLACE without ADD needs a header of that name to be there already.
  EXPECT_EQ(AddHeaders(&h, "C: 4", WINHTTP_ADDREQ_FLAG_REPLACE), ERROR_WINHTTP_HEADER_NOT_FOUND);
  EXPECT_EQ(AddHeaders(&h, "B: 5", WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA), 0u);
  EXPECT_EQ(AddHeaders(&h, "X y: z", WINHTTP_ADDREQ_FLAG_ADD), ERROR_WINHTTP_INVALID_HEADER);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].value, "3");
  EXPECT_EQ(h[1].value, "2, 5");
  EXPECT_EQ(AddHeaders(&h, "A:", WINHTTP_ADDREQ_FLAG_REPLACE), 0u);  // replacing with nothing removes
  ASSERT_EQ(h.size(), 1u);
  EXPECT_EQ(h[0].name, "B");
}

// Lines are fed one at a time. A new status line after a finished head starts afresh, so the 401
// and its challenge are gone once the 200 has come.
TEST(ResponseHead, LastHeadOnlyWithItsLookups) {
  ResponseHead head;
  for (const char* l : {"HTTP/1.1 401 Unauthorized\r\n", "WWW-Authenticate: Digest realm=\"a\"\r\n", "\r\n",
                        "HTTP/1.1 200 OK\r\n", "Set-Cookie: a=1\r\n", "X-Folded: one\r\n", "  two\r\n",
                        "set-cookie: b=2\r\n", "\r\n"})
    ASSERT_TRUE(head.Feed(l));
  EXPECT_EQ(head.status(), 200u);
  EXPECT_EQ(head.reason(), "OK");
  EXPECT_EQ(head.version(), "HTTP/1.1");
  EXPECT_EQ(head.Find("WWW-Authenticate", 0), nullptr);
  // The second argument picks the occurrence, counted from 0 over names compared without case.
  // Index 1 therefore finds the line spelled "set-cookie", and index 2 finds nothing.
  ASSERT_NE(head.Find("SET-COOKIE", 1), nullptr);
  EXPECT_EQ(*head.Find("SET-COOKIE", 1), "b=2");
  EXPECT_EQ(head.Find("Set-Cookie", 2), nullptr);
  // The continuation line is joined to the value with a single space, whatever its own indent was.
  EXPECT_EQ(*head.Find("X-Folded", 0), "one two");
  EXPECT_EQ(head.RawText("\r\n"),
            "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nX-Folded: one two\r\nset-cookie: b=2\r\n\r\n");
  // A head may not grow without bound.
  std::string line = "X: " + std::string(1000, 'a') + "\r\n";
  // A line is 3 + 1000 + 2 = 1005 bytes, so 2000 of them make about 2 MB. Feed has to refuse
  // before that, and the loop stops at its first refusal.
  bool ok = true;
  for (int i = 0; i < 2000 && ok; ++i) ok = head.Feed(line);
  EXPECT_FALSE(ok);
}

// A comma separates parameters as well as challenges, so a scheme counts only where a challenge
// can begin. "Digest b" inside quotes and "realm=Basic" are not schemes. An unknown scheme such as
// Bearer is passed over, which makes Passport the first in its row.
TEST(Challenges, SchemesOfAllHeaders) {
  const struct {
    std::vector<std::string> values;
    unsigned all, first;
  } rows[] = {
      {{"Basic realm=\"x\""}, kSchemeBasic, kSchemeBasic},
      {{"Negotiate", "NTLM", "Basic realm=\"a, Digest b\""}, kSchemeNegotiate | kSchemeNtlm | kSchemeBasic,
       kSchemeNegotiate},
      {{"Digest realm=\"r\", nonce=\"n\", qop=\"auth\", Basic realm=\"r\""}, kSchemeDigest | kSchemeBasic,
       kSchemeDigest},
      {{"negotiate YIIBeg=="}, kSchemeNegotiate, kSchemeNegotiate},
      {{"Bearer realm=\"x\", Passport1.4 id=1"}, kSchemePassport, kSchemePassport},
      {{"realm=Basic", "\"Basic\""}, 0, 0},
      {{""}, 0, 0},
  };
  for (const auto& r : rows) {
    // 99 is no valid result, so the rows that expect 0 show that the call stores a value even when
    // it finds no scheme.
    unsigned first = 99;
    EXPECT_EQ(ChallengeSchemes(r.values, &first), r.all) << r.values[0];
    EXPECT_EQ(first, r.first) << r.values[0];
  }
}

// An entry with a scheme serves that scheme and a bare one serves the rest: for http, "https=b:2
// c:3" gives c:3. An empty result means that no entry fits.
TEST(Proxies, ListAndBypass) {
  EXPECT_EQ(PickProxy("proxy:8080", "http"), "http://proxy:8080");
  EXPECT_EQ(PickProxy("http=a:1;https=b:2", "https"), "http://b:2");
  EXPECT_EQ(PickProxy("https=b:2 c:3", "http"), "http://c:3");
  EXPECT_EQ(PickProxy("ftp=f:1", "http"), "");
  EXPECT_EQ(PickProxy("https://secure-proxy:443", "http"), "https://secure-proxy:443");
  EXPECT_EQ(PickProxy("", "http"), "");

  // <local> matches a host name without dots. The * must match from the dot on, so "*.example.com"
  // leaves out "example.com", and ? stands for one character, so "10.0.0.?" leaves out 10.0.0.17.
  // An entry that names a scheme or a port applies to that scheme or port alone.
  const struct {
    const char *bypass, *scheme, *host;
    unsigned port;
    bool bypassed;
  } rows[] = {
      {"<local>", "http", "intranet", 80, true},       {"<local>", "http", "www.example.com", 80, false},
      {"*.example.com", "http", "A.Example.COM", 80, true}, {"*.example.com", "http", "example.com", 80, false},
      {"10.0.0.?", "http", "10.0.0.7", 80, true},       {"10.0.0.?", "http", "10.0.0.17", 80, false},
      {"https://host", "http", "host", 80, false},      {"https://host", "https", "host", 443, true},
      {"host:8080", "http", "host", 80, false},          {"host:8080", "http", "host", 8080, true},
      {"a; b ,c", "http", "c", 80, true},                {"", "http", "host", 80, false},
  };
  for (const auto& r : rows) EXPECT_EQ(Bypassed(r.bypass, r.scheme, r.host, r.port), r.bypassed) << r.bypass << " " << r.host;
}

// Port 0 stands for the scheme's default and is left out of the URL, while a given port is written
// even if it is odd, such as 80 with https. A port inside the host text wins over the argument:
// 8081 over 80. The object gets its leading slash, and blanks and non-ASCII bytes are
// percent-escaped. A host containing / or ? is refused, since it could move the request to another
// host or path.
TEST(RequestUrl, HostPortAndObject) {
  const struct {
    bool secure;
    const char* host;
    INTERNET_PORT port;
    const char* object;
    const char* url;  // null: refused
  } rows[] = {
      {false, "h", 0, "a/b?x=1", "http://h/a/b?x=1"},
      {true, "h", 0, "", "https://h/"},
      {true, "h", 80, "/x", "https://h:80/x"},
      {false, "h", 8080, "/x", "http://h:8080/x"},
      {false, "127.0.0.1:8081", 80, "certsrv/certfnsh.asp", "http://127.0.0.1:8081/certsrv/certfnsh.asp"},
      {false, "::1", 0, "/", "http://[::1]/"},
      {true, "[::1]", 8443, "/", "https://[::1]:8443/"},
      {false, "h", 0, "a b/\xC3\xA9", "http://h/a%20b/%C3%A9"},
      {false, "HTTP:", 0, "/x", nullptr},
      {false, "/x", 0, "", nullptr},
      {false, "evil.com/x?@h", 0, "", nullptr},
      {false, "h:99999", 0, "", nullptr},
      {false, "[zz]", 0, "", nullptr},
  };
  for (const auto& r : rows) {
    std::string url;
    bool ok = BuildUrl(r.secure, r.host, r.port, r.object, &url);
    EXPECT_EQ(ok, r.url != nullptr) << r.host;
    // After a refusal the URL text is not looked at.
    if (ok && r.url) {
      EXPECT_EQ(url, r.url) << r.host;
    }
  }
}

}  // namespace
