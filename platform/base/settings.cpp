/*
 * Parses a decimal setting digit by digit and words the refusal of a rejected value in two
 * languages. The two functions share no state. RefuseSetting needs a non-null text, because Shown
 * reads its bytes directly.
 */
#include "platform/base/settings.h"

#include <cstdio>

namespace platform {

bool ReadNumberSetting(const char* text, uint32_t low, uint32_t high, uint32_t* value) {
  if (text == nullptr) return true;
  if (*text == '\0') return false;
  uint64_t n = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<uint64_t>(*p - '0');
    if (n > high) return false;  // also keeps a long run of digits from overflowing
  }
  // Tested only after the last digit: with a low of 10, "12" passes through 1 on its way.
  if (n < low) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

namespace {

std::string Shown(const char* text) {
  constexpr size_t kShownBytes = 40;
  std::string out = "\"";
  size_t i = 0;
  // The limit counts input bytes, so 40 escaped ones take 160 characters.
  for (; text[i] != '\0' && i < kShownBytes; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // A quote or backslash of the value is escaped too, so neither reads as the closing quote or
    // an escape.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  out += '"';
  if (text[i] != '\0') out += "...";
  return out;
}

}  // namespace

SettingRefusal RefuseSetting(const char* name, const char* text, const char* rangeRussian, const char* rangeEnglish) {
  const std::string shown = Shown(text);
  return {std::string("Значение ") + shown + " переменной окружения " + name + " не принято: ожидается " + rangeRussian +
              ".",
          std::string("The value ") + shown + " of the environment variable " + name + " is refused: it takes " +
              rangeEnglish + "."};
}

}  // namespace platform
