#include "platform/base/oserror.h"

#include <sys/resource.h>

#include <atomic>
#include <cerrno>

#include "platform/base/errors.h"

namespace platform {

namespace {

std::atomic<bool> fileSizeLimitMet{false};

}  // namespace

bool TakeFileSizeLimitMet(uint64_t* limit) {
  *limit = 0;
  if (!fileSizeLimitMet.exchange(false)) return false;
  struct rlimit r;
  if (getrlimit(RLIMIT_FSIZE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return false;
  *limit = r.rlim_cur;
  return true;
}

uint64_t TakeFileSizeLimitMet() {
  uint64_t limit = 0;
  return TakeFileSizeLimitMet(&limit) ? limit : 0;
}

DWORD ErrorFromErrno(int e, DWORD otherwise) {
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
    case EFBIG:
      fileSizeLimitMet = true;
      return ERROR_FILE_TOO_LARGE;
    default: return otherwise;
  }
}

DWORD ErrorFromErrno(int e) { return ErrorFromErrno(e, ERROR_GEN_FAILURE); }

}  // namespace platform
