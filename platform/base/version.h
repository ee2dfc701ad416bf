// GetVersion: the Windows version the program believes it runs on. The enrollment objects choose
// their variant by its major version. SIGMORA_WINDOWS_VERSION ("major" or "major.minor", the
// major version 1 to 255, the minor one 0 to 255) sets it; the default is 6.1.
#pragma once

#include "platform/base/settings.h"
#include "platform/base/types.h"

// Low byte: major version; next byte: minor version. A value of SIGMORA_WINDOWS_VERSION that is
// not a version gives the default here: the program refuses it before its command runs.
DWORD GetVersion();

namespace platform {

// SIGMORA_WINDOWS_VERSION read: true with *version as GetVersion gives it (6.1 when unset),
// or false with *version the default and *refusal the line naming the variable and what
// it takes.
bool WindowsVersionSetting(DWORD* version, SettingRefusal* refusal);

}  // namespace platform
