// The thread's last error, as the platform keeps it: every failing stand-in sets it where the
// failure is found; successes leave it alone unless the platform would clear it.
#pragma once

#include "platform/base/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

namespace platform {

// Sets the last error and returns FALSE (also 0 for the functions that return a count), for the
// failure paths of the stand-ins.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}
inline BOOL Fail(HRESULT code) { return Fail(static_cast<DWORD>(code)); }

}  // namespace platform
