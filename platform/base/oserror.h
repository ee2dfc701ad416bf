// The one translation of C library error numbers into the platform's Win32 codes.
#pragma once

#include "platform/base/types.h"

namespace platform {

// The Win32 code for errno `e`: missing file or folder, permissions, a full disk or quota, a
// read-only file system (ERROR_WRITE_PROTECT: the medium refuses writes, whatever the permissions),
// memory, bad descriptors, a broken pipe, device errors. Any other number gives `otherwise`.
DWORD ErrorFromErrno(int e, DWORD otherwise);
DWORD ErrorFromErrno(int e);  // otherwise ERROR_GEN_FAILURE

}  // namespace platform
