/*
 * Checks conversion between code pages and UTF-16, first through MultiByteToWideChar and
 * WideCharToMultiByte, then through the platform helpers. ToWide and ToNarrow make the usual pair
 * of calls, one to ask for the size and one to fill a buffer of exactly that size. The tests cover
 * valid text, substitution against strict refusal, and the size and error rules that callers of
 * the pair depend on.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

std::u16string ToWide(UINT cp, const std::string& s, DWORD flags = 0) {
  int n = MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), nullptr, 0);
  // Zero is the failure result, and the marker lets a table compare it like any other text. An
  // empty string also ends up here, because a source length of 0 is refused (see SizeProtocol).
  if (n == 0) return u"<fail>";
  std::u16string w(static_cast<size_t>(n), u'\0');
  EXPECT_EQ(MultiByteToWideChar(cp, flags, s.data(), static_cast<int>(s.size()), w.data(), n), n);
  return w;
}

std::string ToNarrow(UINT cp, const std::u16string& w, DWORD flags = 0) {
  int n = WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  if (n == 0) return "<fail>";
  std::string s(static_cast<size_t>(n), '\0');
  EXPECT_EQ(WideCharToMultiByte(cp, flags, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr), n);
  return s;
}

}  // namespace

// The strict flags are set in both directions, so no row can pass by substitution. CP_ACP and
// CP_THREAD_ACP are expected to behave as UTF-8. U+1F600 takes four bytes there and a surrogate
// pair, two units, in UTF-16.
TEST(CodePage, ConversionTable) {
  const std::u16string privet = u"\u041F\u0440\u0438\u0432\u0435\u0442";
  struct Case {
    UINT cp;
    std::string narrow;
    std::u16string wide;
  } cases[] = {
      {CP_UTF8, "abc", u"abc"},
      {CP_ACP, "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", privet},
      {CP_THREAD_ACP, "\xF0\x9F\x98\x80", u"\U0001F600"},
      {1251, "\xCF\xF0\xE8\xE2\xE5\xF2", privet},
      {866, "\x8F\xE0\xA8\xA2\xA5\xE2", privet},
      {20866, "\xF0\xD2\xC9\xD7\xC5\xD4", privet},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToWide(c.cp, c.narrow, MB_ERR_INVALID_CHARS), c.wide) << c.cp;
    EXPECT_EQ(ToNarrow(c.cp, c.wide, WC_ERR_INVALID_CHARS), c.narrow) << c.cp;
  }
}

TEST(CodePage, InvalidInput) {
  // In order: an overlong NUL, an encoded surrogate, a value above U+10FFFF, a sequence cut short,
  // and a byte that UTF-8 never uses.
  const char* badUtf8[] = {"\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\xFF"};
  for (const char* s : badUtf8) {
    // Cleared so that the check below cannot pass on the error left by the previous round.
    SetLastError(0);
    EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s, -1, nullptr, 0), 0) << s;
    EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  }
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xFF escape.
  EXPECT_EQ(ToWide(CP_UTF8, "a\xFF" "b"), u"a\uFFFDb");
  const std::u16string lone = {u'a', 0xD800, u'b'};
  EXPECT_EQ(ToNarrow(CP_UTF8, lone, WC_ERR_INVALID_CHARS), "<fail>");
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  EXPECT_EQ(ToNarrow(CP_UTF8, lone), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ToNarrow(1251, u"a\u4E2Db"), "a?b");
  BOOL used = FALSE;
  char out[8];
  // The caller's "#" takes the place of the default "?", and the flag reports that a replacement
  // took place.
  EXPECT_EQ(WideCharToMultiByte(1251, 0, u"\u4E2D", 1, out, 8, "#", &used), 1);
  EXPECT_EQ(out[0], '#');
  EXPECT_TRUE(used);
}

TEST(CodePage, SizeProtocol) {
  char16_t w[4];
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", -1, nullptr, 0), 4);  // with the terminator
  // Seven units are needed with the terminator and four are there, so the call fails instead of
  // cutting the text.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abcdef", -1, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "abc", 0, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(MultiByteToWideChar(12345, 0, "abc", 3, w, 4), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  char n[2];
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"abc", 3, n, 2, nullptr, nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(CodePage, LayerHelpers) {
  EXPECT_EQ(platform::Utf8ToUtf16("a\xD0\x9F\xF0\x9F\x98\x80"), u"a\u041F\U0001F600");
  // Each byte of the overlong pair gets its own U+FFFD, so two come out, not one.
  EXPECT_EQ(platform::Utf8ToUtf16("a\xC0\x80" "b"), u"a\uFFFD\uFFFDb");
  EXPECT_EQ(platform::Utf16ToUtf8(u"a\u041F\U0001F600"), "a\xD0\x9F\xF0\x9F\x98\x80");
  const std::u16string lone = {0xDC00, u'x'};
  EXPECT_EQ(platform::Utf16ToUtf8(lone), "\xEF\xBF\xBDx");
}

// The strict forms refuse what the substituting forms replace, and leave no partial output.
TEST(CodePage, StrictLayerHelpers) {
  struct Case {
    const char* utf8;
    bool valid;
  } cases[] = {
      {"a\xD0\x9F\xF0\x9F\x98\x80", true}, {"", true},
      {"a\xC0\x80", false},        // overlong NUL
      {"\xED\xA0\x80", false},    // an encoded surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"ab\xD0", false},            // cut short
  };
  for (const auto& c : cases) {
    // Filled beforehand so that a refusal which left the output alone would be noticed.
    std::u16string wide = u"stale";
    EXPECT_EQ(platform::Utf8ToUtf16Strict(c.utf8, &wide), c.valid) << c.utf8;
    if (c.valid) {
      EXPECT_EQ(wide, platform::Utf8ToUtf16(c.utf8));
    } else {
      EXPECT_TRUE(wide.empty());
    }
  }
  std::string narrow = "stale";
  EXPECT_TRUE(platform::Utf16ToUtf8Strict(u"a\u041F\U0001F600", &narrow));
  EXPECT_EQ(narrow, "a\xD0\x9F\xF0\x9F\x98\x80");
  // A low surrogate with nothing before it, and a high surrogate with nothing after it. On the
  // first round narrow still holds the good result from above, so finding it empty proves that it
  // was cleared.
  for (std::u16string lone : {std::u16string{0xDC00, u'x'}, std::u16string{u'x', 0xD800}}) {
    EXPECT_FALSE(platform::Utf16ToUtf8Strict(lone, &narrow));
    EXPECT_TRUE(narrow.empty());
  }
}
