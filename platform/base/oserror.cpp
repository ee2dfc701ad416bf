/*
 * Turns errno values into Win32 codes and keeps, per thread, the last errno that had none, so a
 * report holding only the code can still recover it; the next translation on that thread replaces
 * or clears the record.
 */
#include "platform/base/oserror.h"

#include <sys/resource.h>

#include <cerrno>

#include "platform/base/errors.h"

namespace platform {
namespace {

// The last translation's errno and the code it gave, when the errno had no code of its own.
struct Untranslated {
  int error = 0;
  DWORD code = 0;
};
thread_local Untranslated g_untranslated;

}  // namespace

int TakeUntranslatedErrno(DWORD code) {
  // 0x8007001F is also compared as 0x1F, so a fallback code still matches once wrapped as an
  // HRESULT; a mismatch leaves the record in place.
  const DWORD win32 = (code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code;
  if (g_untranslated.error == 0 || (g_untranslated.code != code && g_untranslated.code != win32)) return 0;
  const int e = g_untranslated.error;
  g_untranslated = {};
  return e;
}

bool FileSizeLimitOf(DWORD code, uint64_t* limit) {
  const DWORD win32 = (code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code;
  if (win32 != ERROR_FILE_TOO_LARGE) return false;
  struct rlimit current;
  // This reads the soft limit in force now, not the one at the failed write.
  if (getrlimit(RLIMIT_FSIZE, &current) != 0 || current.rlim_cur == RLIM_INFINITY) return false;
  *limit = current.rlim_cur;
  return true;
}

DWORD ErrorFromErrno(int e, DWORD otherwise) {
  // Cleared even when `e` is 0 or has its own code, else an older errno could be matched to a
  // later failure with the same code.
  g_untranslated = {};
  switch (e) {
    case 0: return otherwise;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case EBADF:
    case ENOTTY: return ERROR_INVALID_HANDLE;
    case EIO: return ERROR_READ_FAULT;
    case EPIPE: return ERROR_BROKEN_PIPE;
    case EBUSY: return ERROR_BUSY;
    case EFBIG: return ERROR_FILE_TOO_LARGE;
    default:
      g_untranslated = {e, otherwise};
      return otherwise;
  }
}

DWORD ErrorFromErrno(int e) { return ErrorFromErrno(e, ERROR_GEN_FAILURE); }

}  // namespace platform
