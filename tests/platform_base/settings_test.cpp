// Numeric settings of the environment: the one reading rule, the refusal line, and the version
// setting built on them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/base/settings.h"
#include "platform/base/version.h"

namespace {

// The range is 1 to 10 here. Null means an unset variable and is accepted without touching the
// value, while an empty text is refused. Signs, blanks, hex and trailing letters are refused as
// well, and so is a number of 23 digits, which must not wrap round into the range.
TEST(NumberSetting, DigitsWithinTheRangeOnly) {
  const struct {
    const char* text;
    bool taken;
    uint32_t value;  // 7 stands for "left as it was"
  } cases[] = {{nullptr, true, 7},    {"", false, 7},        {"1", true, 1},       {"10", true, 10},
               {"007", true, 7},      {"0", false, 7},      {"11", false, 7},     {"-1", false, 7},
               {"+1", false, 7},      {"1 ", false, 7},     {" 1", false, 7},     {"1e1", false, 7},
               {"0x5", false, 7},     {"5s", false, 7},     {"99999999999999999999999", false, 7}};
  for (const auto& c : cases) {
    // Set again for each case, so that a refused text shows as 7 and no value of an earlier case
    // is carried over.
    uint32_t value = 7;
    EXPECT_EQ(platform::ReadNumberSetting(c.text, 1, 10, &value), c.taken) << (c.text ? c.text : "(null)");
    EXPECT_EQ(value, c.value) << (c.text ? c.text : "(null)");
  }
}

// The value is shown as it was given, but never as bytes a terminal would act on.
TEST(NumberSetting, TheRefusalNamesTheVariableAndShowsTheValueSafely) {
  // The quote and the backslash are escaped along with the ESC, so the quotes round the value stay
  // unambiguous: `"5\` becomes \x22, 5, \x5C.
  const platform::SettingRefusal r = platform::RefuseSetting("X_SETTING", "\x1b[2J\"5\\", "от 1 до 2", "1 to 2");
  EXPECT_EQ(r.english, "The value \"\\x1B[2J\\x225\\x5C\" of the environment variable X_SETTING is refused: it takes 1 to 2.");
  EXPECT_NE(r.russian.find("X_SETTING"), std::string::npos);
  EXPECT_NE(r.russian.find("от 1 до 2"), std::string::npos);
  // A long value is cut to its first 40 characters, and the dots stand outside the closing quote,
  // so they cannot be taken for part of it.
  const std::string longValue(100, '9');
  EXPECT_NE(platform::RefuseSetting("X", longValue.c_str(), "", "").english.find("\"" + std::string(40, '9') + "\"..."),
            std::string::npos);
}

// The major number is in the low byte and the minor in the next: "5.2" gives 0x0205 and "10" gives
// 0x000A. Each part must fit a byte and the major may not be 0. Unset and refused texts both give
// 0x0106, that is 6.1.
TEST(WindowsVersion, MajorOrMajorDotMinorElseRefused) {
  const struct {
    const char* text;  // null: unset
    bool taken;
    DWORD version;
  } cases[] = {{nullptr, true, 0x0106}, {"", false, 0x0106},     {"6.1", true, 0x0106},  {"5.2", true, 0x0205},
               {"10", true, 0x000A},    {"255.255", true, 0xFFFF}, {"abc", false, 0x0106}, {"6.", false, 0x0106},
               {".1", false, 0x0106},   {"6.x", false, 0x0106},   {"0", false, 0x0106},   {"256", false, 0x0106},
               {"6.256", false, 0x0106}, {"6.1.2", false, 0x0106}, {"-6", false, 0x0106}};
  for (const auto& c : cases) {
    const std::string shown = c.text ? c.text : "(unset)";
    if (c.text) {
      setenv("SIGMORA_WINDOWS_VERSION", c.text, 1);
    } else {
      unsetenv("SIGMORA_WINDOWS_VERSION");
    }
    // Starts at 0, which no case expects, so the default seen after a refusal must have been
    // written by the call.
    DWORD version = 0;
    platform::SettingRefusal refusal;
    EXPECT_EQ(platform::WindowsVersionSetting(&version, &refusal), c.taken) << shown;
    EXPECT_EQ(version, c.version) << shown;
    // GetVersion has to follow the variable as it changes from case to case.
    EXPECT_EQ(GetVersion(), c.version) << shown;
    if (!c.taken) {
      EXPECT_NE(refusal.english.find("SIGMORA_WINDOWS_VERSION"), std::string::npos) << shown;
    }
  }
  // The environment belongs to the whole process; the last case would otherwise stay set for tests
  // that run later.
  unsetenv("SIGMORA_WINDOWS_VERSION");
}

}  // namespace
