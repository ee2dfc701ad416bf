// The platform pieces under the front end: exit statuses, the locale choice and console text,
// wildcard expansion of arguments, and the message texts of platform codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/exitcode.h"
#include "platform/base/lasterror.h"
#include "platform/base/locale.h"
#include "platform/base/msgtext.h"
#include "platform/base/wildcard.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// In the rows of the program's own codes, the low part, read in decimal as h hundreds and r, gives
// 20 * h + r. 0x200000C9 has the low part 201, so 2 * 20 + 1 = 41; 0x200002C4 has 708, so 148.
// 0x20000078 has 120, whose rest of 20 would run into the next group, and it gives 255, as do 99
// and 800. The high bits count as well: 0x60000065 is 255 although 0x20000065 is 21.
TEST(ExitStatus, Mapping) {
  const std::pair<DWORD, int> rows[] = {
      {0, 0},
      {1, 1},
      {2, 2},
      {0x20000064, 20},
      {0x20000065, 21},
      {0x2000006A, 26},
      {0x20000070, 32},
      {0x200000C9, 41},
      {0x200000CC, 44},
      {0x20000194, 84},
      {0x200001F9, 105},
      {0x200002BD, 141},
      {0x200002C4, 148},
      // Not the program's own, or outside its groups: never 0, 1 or 2.
      {3, 255},
      {0x100, 255},
      {0xC2100100, 255},
      {0x80092002, 255},
      {12032, 255},
      {0x20000000, 255},
      {0x20000063, 255},
      {0x20000078, 255},
      {0x20000320, 255},
      {0x60000065, 255},
      {0xFFFFFFFF, 255},
  };
  for (const auto& [code, status] : rows) EXPECT_EQ(platform::ExitStatusFor(code), status) << std::hex << code;
}

TEST(Locale, Choice) {
  // The first four fields stand for the environment variables LC_ALL, LC_MESSAGES, LC_CTYPE and
  // LANG, and loaded for a codeset name that may be absent. Empty variables count as unset. LC_ALL
  // "C" beats a Russian LANG, and LC_MESSAGES beats LANG for the language. "ru" alone is Russian
  // but "rus" is not, and a codeset spelled "koi8r" comes back as "KOI8-R".
  struct Row {
    const char *lcAll, *lcMessages, *lcCtype, *lang, *loaded;
    bool russian;
    const char* codeset;
  } rows[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, false, "UTF-8"},
      {nullptr, nullptr, nullptr, "C", nullptr, false, "UTF-8"},
      {nullptr, nullptr, nullptr, "C.UTF-8", "UTF-8", false, "UTF-8"},
      {nullptr, nullptr, nullptr, "en_US.UTF-8", "UTF-8", false, "UTF-8"},
      {nullptr, nullptr, nullptr, "ru_RU.UTF-8", nullptr, true, "UTF-8"},
      {nullptr, nullptr, nullptr, "ru_RU.UTF-8", "UTF-8", true, "UTF-8"},
      {nullptr, nullptr, nullptr, "ru_RU.CP1251", nullptr, true, "CP1251"},
      {nullptr, nullptr, nullptr, "ru_RU.cp1251", "CP1251", true, "CP1251"},
      {nullptr, nullptr, nullptr, "ru_UA.koi8r", nullptr, true, "KOI8-R"},
      {nullptr, nullptr, nullptr, "ru", nullptr, true, "UTF-8"},
      {nullptr, nullptr, nullptr, "rus", nullptr, false, "UTF-8"},
      {"", "", "", "ru_RU.UTF-8", nullptr, true, "UTF-8"},
      {"C", nullptr, nullptr, "ru_RU.UTF-8", nullptr, false, "UTF-8"},
      {nullptr, "ru_RU.UTF-8", nullptr, "en_US.UTF-8", nullptr, true, "UTF-8"},
      {nullptr, "en_US.UTF-8", nullptr, "ru_RU.UTF-8", nullptr, false, "UTF-8"},
      // The codeset alone selects Russian, as a 1251 or 866 console does.
      {nullptr, nullptr, "en_US.CP1251", "en_US.UTF-8", nullptr, true, "CP1251"},
      {nullptr, nullptr, nullptr, "be_BY.CP866", nullptr, true, "CP866"},
      {nullptr, nullptr, nullptr, "de_DE.ISO-8859-1", nullptr, false, "ISO-8859-1"},
  };
  for (const Row& r : rows) {
    const platform::LocaleChoice c = platform::ChooseLocale(r.lcAll, r.lcMessages, r.lcCtype, r.lang, r.loaded);
    // A null char pointer must not be streamed, hence the "-" for an unset LANG.
    EXPECT_EQ(c.russian, r.russian) << (r.lang ? r.lang : "-");
    EXPECT_EQ(c.codeset, r.codeset) << (r.lang ? r.lang : "-");
  }
}

TEST(Locale, ConsoleText) {
  // The conversion "%s" passes through unchanged, so a format string can be converted before it is
  // filled in.
  EXPECT_EQ(platform::ConvertFromUtf8("Ошибка: %s", "CP1251"), "\xCE\xF8\xE8\xE1\xEA\xE0: %s");
  EXPECT_EQ(platform::ConvertFromUtf8("Ж", "CP866"), "\x86");
  EXPECT_EQ(platform::ConvertFromUtf8("Ж", "KOI8-R"), "\xF6");
  // Bytes typed in the console's own codeset pass unchanged.
  EXPECT_EQ(platform::ConvertFromUtf8("файл '\xF4\xE0\xE9\xEB'", "CP1251"), "\xF4\xE0\xE9\xEB '\xF4\xE0\xE9\xEB'");
  // A character the codeset lacks does not stop the text.
  const std::string cjk = platform::ConvertFromUtf8(
      "a\xE4\xB8\xAD"
      "b",
      "CP1251");
  // Just the neighbours of the missing character are checked; what takes its place is left open.
  EXPECT_EQ(cjk.front(), 'a');
  EXPECT_EQ(cjk.back(), 'b');
  // With UTF-8 as the target even a byte that is not valid UTF-8 stays as it is, and an unknown
  // codeset likewise returns the text unchanged instead of failing.
  EXPECT_EQ(platform::ConvertFromUtf8("Ж\xFF", "UTF-8"), "Ж\xFF");
  EXPECT_EQ(platform::ConvertFromUtf8("x", "NO-SUCH-CODESET"), "x");
}

TEST(Wildcard, Match) {
  // Brackets are plain characters here, not a set as in a shell: "[a].txt" matches the name
  // "[a].txt" and not "a.txt". The pattern with many stars against a long run of a's has no match,
  // and a matcher that tried every split would take very long to find that out.
  const std::tuple<const char*, const char*, bool> rows[] = {
      {"*", "a.txt", true},
      {"*.txt", "a.txt", true},
      {"*.txt", "a.txt.bak", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "aXbY", false},
      {"[a].txt", "a.txt", false},
      {"[a].txt", "[a].txt", true},
      {"*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"**", "", true},
  };
  for (const auto& [pattern, name, result] : rows)
    EXPECT_EQ(platform::WildcardMatch(pattern, name), result) << pattern << " " << name;
}

// Gives each test a fresh folder with known files and makes it the current one, because most of
// the patterns are relative.
class WildcardFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // One name holds a real asterisk, so that a name found by a mask can itself look like a mask.
    for (const char* n : {"b.txt", "a.txt", "c.dat", ".hidden.txt", "star*.txt", "sub/x.txt"}) {
      fs::create_directories((dir_ / n).parent_path());
      std::ofstream(dir_ / n) << "x";
    }
    // The current folder belongs to the whole process. It is saved here and restored in TearDown,
    // which runs before temp_ is destroyed, so the process is no longer inside the temporary
    // folder by then.
    old_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override { fs::current_path(old_); }
  testsupport::TempDir temp_{"sigmora-wild"};
  fs::path dir_, old_;
};

TEST_F(WildcardFiles, NamesAreSortedAndDotFilesNeedADot) {
  using V = std::vector<std::string>;
  EXPECT_EQ(platform::MatchFileNames("*.txt"), (V{"a.txt", "b.txt", "star*.txt"}));
  EXPECT_EQ(platform::MatchFileNames(".*.txt"), (V{".hidden.txt"}));
  // The folder part of the pattern is kept in the results, relative or absolute as it was given.
  EXPECT_EQ(platform::MatchFileNames("sub/?.txt"), (V{"sub/x.txt"}));
  EXPECT_EQ(platform::MatchFileNames((dir_ / "?.dat").string()), (V{(dir_ / "c.dat").string()}));
  // A wildcard is not expanded in the folder part: "sub/x.txt" exists, yet nothing is found. A
  // missing folder gives an empty list too, not an exception.
  EXPECT_EQ(platform::MatchFileNames("*/x.txt"), V{});
  EXPECT_EQ(platform::MatchFileNames("*.none"), V{});
  EXPECT_EQ(platform::MatchFileNames("missing/*"), V{});
}

TEST_F(WildcardFiles, ArgumentExpansion) {
  std::vector<std::string> args = {"prog", "-hash", "*.txt", "*.none", "star*.txt", "-pin", "*.dat", "?.dat"};
  // The callback returns true for an argument that must stay as typed: one that begins with a
  // dash, or the value after "-pin". So the first "*.dat" is kept while "?.dat" becomes "c.dat".
  // "*.txt" becomes three names in its place, and "*.none", which matches nothing, remains.
  platform::ExpandWildcardArguments(
      args, [](const std::vector<std::string>& a, size_t i) { return a[i][0] == '-' || a[i - 1] == "-pin"; });
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "-hash", "a.txt", "b.txt", "star*.txt", "*.none", "star*.txt",
                                            "-pin", "*.dat", "c.dat"}));
  // Index 0 is the program name and is not expanded, even when it looks like a mask that would
  // match.
  std::vector<std::string> first = {"*.txt"};
  platform::ExpandWildcardArguments(first);
  EXPECT_EQ(first, std::vector<std::string>{"*.txt"});
}

// A Russian text beside the English one: there, other than the English, and in Cyrillic.
void ExpectRussianBeside(const char* english, const char* russian, const std::string& name) {
  ASSERT_NE(russian, nullptr) << name;
  EXPECT_STRNE(russian, english) << name;
  // In UTF-8 the letters of the Russian alphabet begin with the byte D0 or D1.
  EXPECT_NE(std::string(russian).find_first_of("\xD0\xD1"), std::string::npos) << name << ": " << russian;
}

TEST(MessageTexts, EveryPlatformCodeHasAText) {
  // The codes are read from the header's source text, so a new constant written in the usual form
  // is covered without being listed here.
  std::ifstream in(std::string(SIGMORA_SOURCE_DIR) + "/platform/base/errors.h");
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  // Group 2 is the constant's name and group 3 its value, in hexadecimal or decimal. A constant
  // defined in another form does not match and is passed over.
  const std::regex line(R"(constexpr (DWORD|HRESULT) (\w+) = (?:static_cast<HRESULT>\()?(0x[0-9A-Fa-f]+|\d+)u?\)?;)");
  // The regex iterators point into this string, so it has to outlive the loop.
  const std::string s = text.str();
  int count = 0;
  for (std::sregex_iterator it(s.begin(), s.end(), line), end; it != end; ++it) {
    // Base 0 lets the prefix decide: "0x..." is read as hexadecimal and a plain number as decimal.
    const DWORD code = static_cast<DWORD>(std::stoul((*it)[3].str(), nullptr, 0));
    EXPECT_NE(platform::SystemMessageText(code), nullptr) << (*it)[2].str();
    ExpectRussianBeside(platform::SystemMessageText(code), platform::SystemMessageText(code, true), (*it)[2].str());
    ++count;
  }
  // Without this count the test would pass even if the expression matched nothing.
  EXPECT_GT(count, 200);
  // Codes in this range without an English text are skipped; those that have one must have a
  // Russian one too.
  for (DWORD code = 12000; code < 12175; ++code)
    if (platform::WinInetMessageText(code) != nullptr)
      ExpectRussianBeside(platform::WinInetMessageText(code), platform::WinInetMessageText(code, true),
                          std::to_string(code));
}

TEST(MessageTexts, FormatMessageSpeaksTheLanguageAskedFor) {
  char buf[512];
  const DWORD sys = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD mod = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  const struct {
    DWORD flags;
    DWORD code;
    DWORD language;
    const char* text;
  } cases[] = {
      {sys, ERROR_FILE_NOT_FOUND, 0x0419, "Не удается найти указанный файл."},
      {sys, ERROR_FILE_NOT_FOUND, 0x0409, "The system cannot find the file specified."},
      {sys, 0x80070057u, 0x0419, "Параметр задан неверно."},
      {sys, ERROR_NO_UNICODE_TRANSLATION, 0x0419,
       "Для символа Юникода не найдено сопоставление в целевой многобайтовой кодовой странице."},
      {mod, 12029, 0x0419, "Не удается установить соединение с сервером"},
      {mod, 12029, 0x0809, "A connection with the server could not be established"},
  };
  for (const auto& c : cases) {
    // The module handle goes only with the flag that asks for a module's texts. The result is the
    // text's length, so a failed call compares as an empty string and not as what the previous row
    // left in buf.
    const DWORD n = FormatMessageA(c.flags, c.flags == mod ? platform::WinInetModule() : nullptr, c.code, c.language,
                                   buf, sizeof buf, nullptr);
    EXPECT_EQ(std::string(buf, n), c.text) << c.code << " " << c.language;
  }
}

TEST(MessageTexts, FormatMessage) {
  char buf[256];
  const DWORD sys = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  DWORD n = FormatMessageA(sys, nullptr, ERROR_ACCESS_DENIED, LANG_USER_DEFAULT, buf, sizeof buf, nullptr);
  EXPECT_EQ(std::string(buf, n), "Access is denied.");
  // The HRESULT 0x80070005 wraps the system error 5, access denied, and must give a text of the
  // same length.
  EXPECT_EQ(FormatMessageA(sys, nullptr, 0x80070005u, 0, buf, sizeof buf, nullptr), n);
  // The internet client's texts come only from its module.
  EXPECT_EQ(FormatMessageA(sys, nullptr, 12029, 0, buf, sizeof buf, nullptr), 0u);
  // The error code has to be read directly after the failing call, before another call can replace
  // it.
  EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
  const DWORD mod = FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS;
  EXPECT_GT(FormatMessageA(mod, platform::WinInetModule(), 12029, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(FormatMessageA(mod, platform::WinInetModule(), 12175, 0, buf, sizeof buf, nullptr), 0u);
  // The text has 17 characters and the buffer room for 5. The call fails as a whole instead of
  // returning a shortened text.
  EXPECT_EQ(FormatMessageA(sys, nullptr, ERROR_ACCESS_DENIED, 0, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Having the function allocate the buffer is refused as an invalid parameter, so callers must
  // bring their own.
  EXPECT_EQ(FormatMessageA(sys | FORMAT_MESSAGE_ALLOCATE_BUFFER, nullptr, 5, 0, buf, sizeof buf, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  for (DWORD code : {12001u, 12002u, 12007u, 12029u, 12030u, 12152u, 12157u, 12174u})
    EXPECT_NE(platform::WinInetMessageText(code), nullptr) << code;
  EXPECT_EQ(platform::SystemMessageText(0xC2100100u), nullptr);
}

}  // namespace
