// Text from data as the console shows it: every control character a peer or a file could send is
// shown as a visible escape, backslashes only where they could be misread, letters of the
// console's alphabet as letters; the program's own newlines stay.
#include <gtest/gtest.h>

#include <string>

#include "platform/base/shown.h"

namespace {

// Reads a shown text back (the rule of shown.h), to hold every case to one reading.
std::string ReadBack(const std::string& shown) {
  std::string out;
  size_t i = 0;
  const auto hex = [&](size_t at, size_t n) { return std::stoul(shown.substr(at, n), nullptr, 16); };
  while (i < shown.size()) {
    if (shown[i] != '\\') {
      out += shown[i++];
      continue;
    }
    size_t end = i;
    while (end < shown.size() && shown[end] == '\\') ++end;
    const size_t n = end - i;
    const bool escapeNext = end < shown.size() && (shown[end] == 'x' || shown[end] == 'u');
    if (!escapeNext) {
      out.append(n, '\\');
      i = end;
      continue;
    }
    out.append(n / 2, '\\');
    i = end;
    if (n % 2 == 0) continue;
    if (shown[end] == 'x') {
      out += static_cast<char>(hex(end + 1, 2));
      i = end + 3;
    } else {
      const unsigned long cp = hex(end + 1, 4);
      // The escaped code points all lie below U+2070: two or three bytes of UTF-8.
      if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
      } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      }
      out += static_cast<char>(0x80 | (cp & 0x3F));
      i = end + 5;
    }
  }
  return out;
}

TEST(Shown, DataTextIsShownAsDataWithOneReading) {
  const struct {
    std::string data;
    std::string shown;  // on a UTF-8 console
  } cases[] = {
      {"plain name.txt", "plain name.txt"},
      {"a\x1B]0;PWNED\x07\x1B[2Jb", "a\\x1B]0;PWNED\\x07\\x1B[2Jb"},
      {"Mallory\r\x1B[2KSigner: Alice", "Mallory\\x0D\\x1B[2KSigner: Alice"},
      {"line\nnext\ttab\x7F", "line\\x0Anext\\x09tab\\x7F"},
      {"\xC2\x9B" "31m", "\\u009B31m"},                              // C1 CSI, encoded
      {"\x9B" "31m", "\\x9B31m"},                                     // a raw CSI byte: not UTF-8
      {"evil\xE2\x80\xAEtxt.exe", "evil\\u202Etxt.exe"},               // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C", "\\u2066x\\u2069\\u200F\\u061C"},
      {"\xE2\x80\xA8", "\\u2028"},
      {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                             // a surrogate
      {"\xC0\xAF", "\\xC0\\xAF"},                                      // an overlong slash
      {"Иван Петров", "Иван Петров"},
      {"\\\\.\\HDIMAGE\\key", "\\\\.\\HDIMAGE\\key"},                  // backslashes that read as themselves
      {"C:\\users", "C:\\\\users"},                                     // "\u" would read as an escape
      {"\\x1B", "\\\\x1B"},
      {"a\\\x1B", "a\\\\\\x1B"},                                        // a backslash before an escape
      {"end\\", "end\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.data));
    const std::string shown = platform::ShownAsData(c.data, "UTF-8");
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(ReadBack(shown), c.data);
    // Whatever the console writer does with a shown text, it stays as it is.
    EXPECT_EQ(platform::ConsoleText(shown, "UTF-8"), shown);
  }
}

// The writer keeps the program's newlines and tabs and escapes every other control, whoever formatted the
// message; on an 8-bit console the letters of its alphabet stay letters, a stray byte it prints as
// a letter stays, one it would take for a control is escaped.
TEST(Shown, TheConsoleWriterPassesNoControlCharacter) {
  const struct {
    std::string text;
    std::string codeset;
    std::string out;
  } cases[] = {
      {"Error: a\x1B[8m\nnext\tcolumn\r", "UTF-8", "Error: a\\x1B[8m\nnext\tcolumn\\x0D"},
      {"\xC2\x85\xE2\x80\xAE", "UTF-8", "\\u0085\\u202E"},
      {"\xFF", "UTF-8", "\\xFF"},
      {"Файл 'Ж\x1B'\n", "CP1251", "\xD4\xE0\xE9\xEB '\xC6\\x1B'\n"},
      {"\xF4\xE0\xE9\xEB", "CP1251", "\xF4\xE0\xE9\xEB"},    // a CP1251 name from the file system
      {"\x9B" "2J", "ISO-8859-1", "\\x9B2J"},                 // CSI of an 8-bit terminal
      {"\x98", "CP1251", "\\x98"},                            // no character in CP1251
      {"Ж\x1B", "KOI8-R", "\xF6\\x1B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text) + " " + c.codeset);
    EXPECT_EQ(platform::ConsoleText(c.text, c.codeset), c.out);
  }
  // Data shown for an 8-bit console keeps the stray bytes it prints as letters.
  EXPECT_EQ(platform::ShownAsData("\xF4\xE0\xE9\xEB\n", "CP1251"), "\xF4\xE0\xE9\xEB\\x0A");
}

}  // namespace
