/*
 * Writes each byte as two digits, high half first, into a string sized beforehand.
 */
#include "platform/base/hex.h"

namespace platform {

std::string HexUpper(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kDigits[p[i] >> 4];
    s[2 * i + 1] = kDigits[p[i] & 15];
  }
  return s;
}

}  // namespace platform
