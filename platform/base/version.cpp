#include "platform/base/version.h"

#include <cstdlib>

DWORD GetVersion() {
  DWORD major = 6, minor = 1;
  if (const char* text = std::getenv("SIGMORA_WINDOWS_VERSION"); text && *text) {
    char* end = nullptr;
    const unsigned long m = std::strtoul(text, &end, 10);
    if (end != text && m > 0 && m < 256) {
      major = static_cast<DWORD>(m);
      minor = 0;
      if (*end == '.') {
        const unsigned long n = std::strtoul(end + 1, nullptr, 10);
        if (n < 256) minor = static_cast<DWORD>(n);
      }
    }
  }
  return major | (minor << 8);
}
