/*
 * Folds 32-bit result codes into exit statuses.
 */
#include "platform/base/exitcode.h"

namespace platform {

int ExitStatusFor(DWORD code) {
  if (code <= 2) return static_cast<int>(code);
  constexpr DWORD kOwnBase = 0x20000000;
  if ((code & 0xE0000000u) == kOwnBase) {
    const DWORD n = code - kOwnBase;
    const DWORD group = n / 100, entry = n % 100;
    // With n = 305 the group is 3 and the entry 5, giving 65; entries below 20 keep groups from
    // overlapping.
    if (group >= 1 && group <= 7 && entry < 20) return static_cast<int>(20 * group + entry);
  }
  return 255;
}

}  // namespace platform
