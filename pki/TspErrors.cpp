/*
 * Maps Win32 codes to thrown HRESULTs, leaving alone codes that already are one.
 */
#include "pki/TspErrors.h"

#include "platform/base/lasterror.h"

namespace Tessaviro::PKI {

void ThrowWin32Error(DWORD code) {
  // As a LONG, 0x80070005 is negative and passes unchanged; 5 becomes 0x80070005 below.
  if (static_cast<LONG>(code) <= 0) throw ATL::CAtlException(static_cast<HRESULT>(code));
  throw ATL::CAtlException(HRESULT_FROM_WIN32(code));
}

HRESULT LastErrorHr(HRESULT whenZero) {
  DWORD e = GetLastError();
  if (e == 0) return whenZero;
  if (static_cast<LONG>(e) < 0) return static_cast<HRESULT>(e);
  return HRESULT_FROM_WIN32(e);
}

void ThrowLastError(HRESULT whenZero) { throw ATL::CAtlException(LastErrorHr(whenZero)); }

}  // namespace Tessaviro::PKI
