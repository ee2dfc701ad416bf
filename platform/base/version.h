// GetVersion: the Windows version the program believes it runs on. The enrollment objects choose
// their variant by its major version. SIGMORA_WINDOWS_VERSION ("major" or "major.minor") sets it;
// the default is 6.1.
#pragma once

#include "platform/base/types.h"

// Low byte: major version; next byte: minor version.
DWORD GetVersion();
