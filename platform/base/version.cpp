/*
 * Reads the version from the environment anew at each call and packs it into a DWORD; GetVersion
 * shares the parsing and drops the refusal.
 */
#include "platform/base/version.h"

#include <cstdlib>
#include <string>

namespace platform {

bool WindowsVersionSetting(DWORD* version, SettingRefusal* refusal) {
  const char* text = std::getenv("SIGMORA_WINDOWS_VERSION");
  uint32_t major = 6, minor = 1;
  bool taken = true;
  if (text) {
    const std::string whole(text);
    const size_t dot = whole.find('.');
    // No dot means minor 0, but a dot with nothing after it leaves the part empty: "10" is 10.0
    // and "10." is refused.
    const std::string first = whole.substr(0, dot), second = dot == std::string::npos ? "0" : whole.substr(dot + 1);
    // The limit of 255 keeps each part in its own byte of the result: 6.1 packs to 0x0106.
    uint32_t m = 0, n = 0;
    taken = !first.empty() && !second.empty() && ReadNumberSetting(first.c_str(), 1, 255, &m) &&
            ReadNumberSetting(second.c_str(), 0, 255, &n);
    if (taken) {
      major = m;
      minor = n;
    } else {
      *refusal = RefuseSetting("SIGMORA_WINDOWS_VERSION", text,
                               "версия вида M или M.N, M от 1 до 255, N от 0 до 255",
                               "a version M or M.N, M from 1 to 255 and N from 0 to 255");
    }
  }
  *version = major | (minor << 8);
  return taken;
}

}  // namespace platform

DWORD GetVersion() {
  DWORD version = 0;
  platform::SettingRefusal unused;
  platform::WindowsVersionSetting(&version, &unused);
  return version;
}
