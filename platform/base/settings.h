// Settings the programs take from the environment as numbers: one reading rule for all of them,
// and one way to word the refusal of a value that is not one (naming the variable and what it
// takes), so that a mistyped value is reported instead of quietly replaced by the default.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Reads `text` (a variable's value as getenv gives it) as a whole decimal number from `low` to
// `high`: digits only, no sign, no blank, no unit. Unset: true, *value untouched (the caller's
// default stands). Anything else, the empty value included (a variable set to nothing is a value
// given, most likely by mistake): false.
bool ReadNumberSetting(const char* text, uint32_t low, uint32_t high, uint32_t* value);

// The line that refuses the value `text` of the variable `name`, in Russian and in English; the
// range texts say what the variable takes ("целое число секунд от 1 до 86400", "a whole number of
// seconds from 1 to 86400"). The value is shown in quotes, bytes that are not printable ASCII as
// \xNN and at most 40 of them.
struct SettingRefusal {
  std::string russian;
  std::string english;
};
SettingRefusal RefuseSetting(const char* name, const char* text, const char* rangeRussian, const char* rangeEnglish);

}  // namespace platform
