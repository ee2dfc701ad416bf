// The thread's last error, as the platform keeps it: every failing stand-in sets it where the
// failure is found; successes leave it alone unless the platform would clear it.
#pragma once

#include "platform/base/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);
