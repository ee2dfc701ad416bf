// The one translation of C library error numbers into the platform's Win32 codes.
#pragma once

#include "platform/base/types.h"

namespace platform {

// The Win32 code for errno `e`: missing file or folder, permissions, a full disk or quota, a
// read-only file system (ERROR_WRITE_PROTECT: the medium refuses writes, whatever the permissions),
// memory, bad descriptors, a broken pipe, device errors, a write past the process's file-size
// limit (EFBIG: ERROR_FILE_TOO_LARGE). Any other number gives `otherwise`. It only translates: the
// code it returns is all it tells.
DWORD ErrorFromErrno(int e, DWORD otherwise);
DWORD ErrorFromErrno(int e);  // otherwise ERROR_GEN_FAILURE

// The errno behind `code` when the thread's last translation had no code of its own for it (ENOLCK,
// EINVAL, ...: `code` is then the caller's `otherwise`), taken once; 0 when there is none or `code`
// is another. A report says it in the system's words, which the code alone cannot.
int TakeUntranslatedErrno(DWORD code);

// For the report of a failure whose code is ERROR_FILE_TOO_LARGE (as a Win32 code or an HRESULT):
// the process's file-size limit in bytes (ulimit -f, 0 included; the program ignores SIGXFSZ, so a
// write past it fails with EFBIG instead of ending the process), so that the report can name it.
// False for any other code, and when the process has no such limit.
bool FileSizeLimitOf(DWORD code, uint64_t* limit);

}  // namespace platform
