// The process exit status of a run. A result code is 32 bits wide but a Linux exit status keeps
// only 8, so one mapping turns every code into a status that keeps failures apart from success
// and keeps the program's own error groups recognisable. The final status line prints the code.
#pragma once

#include "platform/base/types.h"

namespace platform {

// 0 for 0; 1 and 2 as themselves; 20 * group + entry for the program's own codes 0x20000000 + n
// with n = 100 * group + entry (group 1 to 7, entry below 20), which gives 20 to 159; 255 for
// every other code.
int ExitStatusFor(DWORD code);

}  // namespace platform
