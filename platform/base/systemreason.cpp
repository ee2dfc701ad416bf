/*
 * Puts a failure code into a short reason in Russian or English. Both functions first pass the
 * code through Win32Of, so a plain Win32 code and its HRESULT form reach the same case. The cases
 * of ReasonNamesFolder repeat those whose text uses the folder, so the two lists must change
 * together.
 */
#include "platform/base/systemreason.h"

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/oserror.h"

namespace platform {
namespace {

// Unwraps only HRESULTs that carry a Win32 code: 0x80070070 gives 0x70 (ERROR_DISK_FULL). The NTE_
// codes have another upper half and stay whole, as the case labels expect.
DWORD Win32Of(DWORD code) { return (code & 0xFFFF0000u) == 0x80070000u ? code & 0xFFFFu : code; }

}  // namespace

std::string SystemReasonText(DWORD code, const std::string& folder, bool russian) {
  switch (Win32Of(code)) {
    case ERROR_TOO_MANY_OPEN_FILES:
      return russian ? "слишком много открытых файлов" : "too many open files";
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case static_cast<DWORD>(NTE_NO_MEMORY):
      return russian ? "недостаточно памяти" : "out of memory";
    case ERROR_DISK_FULL:
    case static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL):
      return russian ? "нет места на устройстве, где лежит " + folder : "no space left on the device of " + folder;
    case ERROR_WRITE_PROTECT:
      return russian ? folder + " лежит на файловой системе только для чтения" : folder + " is on a read-only file system";
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return russian ? "ошибка ввода-вывода в " + folder : "an input/output error in " + folder;
    default:
      // A failure of the system that no code of ours names: its own words.
      if (const int e = TakeUntranslatedErrno(code)) return std::strerror(e);
      return {};
  }
}

bool ReasonNamesFolder(DWORD code) {
  switch (Win32Of(code)) {
    case ERROR_DISK_FULL:
    case static_cast<DWORD>(NTE_TOKEN_KEYSET_STORAGE_FULL):
    case ERROR_WRITE_PROTECT:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
      return true;
    default:
      return false;
  }
}

}  // namespace platform
