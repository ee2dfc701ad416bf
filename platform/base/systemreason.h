// The system's reasons a failure's code carries, in the words both programs say them in.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace platform {

// The reason `code` (a Win32 code, or one as an HRESULT) carries, in words, in Russian or English:
// no descriptor free, no memory, and, naming `folder` where the file system is the cause, no space
// left, a read-only file system, an input/output error; for a code that stands for an errno no code
// of ours names (see TakeUntranslatedErrno), the system's own words for it, said once. Empty for
// any other code, which its number or the system's text says.
std::string SystemReasonText(DWORD code, const std::string& folder, bool russian);

// Whether the words of SystemReasonText for `code` name the folder: the file system is the cause.
bool ReasonNamesFolder(DWORD code);

}  // namespace platform
