// The one translation of C library error numbers into the platform's Win32 codes.
#pragma once

#include "platform/base/types.h"

namespace platform {

// The Win32 code for errno `e`: missing file or folder, permissions, a full disk or quota, a
// read-only file system (ERROR_WRITE_PROTECT: the medium refuses writes, whatever the permissions),
// memory, bad descriptors, a broken pipe, device errors, a write past the process's file-size
// limit (EFBIG: ERROR_FILE_TOO_LARGE, noted for FileSizeLimitMet). Any other number gives
// `otherwise`.
DWORD ErrorFromErrno(int e, DWORD otherwise);
DWORD ErrorFromErrno(int e);  // otherwise ERROR_GEN_FAILURE

// Once after a write failed for the process's file-size limit (ulimit -f; the program ignores
// SIGXFSZ, so the write fails with EFBIG instead of ending the process) and its errno was
// translated: true, with that limit in bytes (0 included), so the report can name it. False
// otherwise, and from then on.
bool TakeFileSizeLimitMet(uint64_t* limit);
// The same, 0 when none was met (and for a limit of 0, which the form above tells apart).
uint64_t TakeFileSizeLimitMet();

}  // namespace platform
