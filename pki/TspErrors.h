// The time-stamp library's own HRESULTs and the helpers every class of the library throws with:
// a Win32 code or the thread's last error becomes an ATL::CAtlException carrying its HRESULT.
#pragma once

#include "core/AtlException.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

namespace Tessaviro::PKI {

constexpr HRESULT TSP_E_HTTP_STATUS = static_cast<HRESULT>(0xC2100100u);
constexpr HRESULT TSP_E_AUTH_DENIED = static_cast<HRESULT>(0xC2100101u);
constexpr HRESULT TSP_E_PROXY_AUTH_DENIED = static_cast<HRESULT>(0xC2100102u);
constexpr HRESULT TSP_E_NOT_ALLOWED = static_cast<HRESULT>(0xC2100103u);
constexpr HRESULT TSP_E_NONCE_POLICY = static_cast<HRESULT>(0xC2100104u);
constexpr HRESULT TSP_E_HASH_ALG_DENIED = static_cast<HRESULT>(0xC2100110u);
constexpr HRESULT TSP_E_POLICY_ID_DENIED = static_cast<HRESULT>(0xC2100111u);
constexpr HRESULT TSP_E_NONCE_MISMATCH = static_cast<HRESULT>(0xC2100120u);
constexpr HRESULT TSP_E_NO_URL = static_cast<HRESULT>(0xC2100121u);
constexpr HRESULT TSP_E_TIME_WINDOW = static_cast<HRESULT>(0xC2100122u);
constexpr HRESULT TSP_E_NO_HASH = static_cast<HRESULT>(0xC2100123u);
constexpr HRESULT TSP_E_NOT_GRANTED = static_cast<HRESULT>(0xC2100124u);

// HRESULT_FROM_WIN32 of the code; a code that already is a failure HRESULT (or 0) is thrown as it is.
[[noreturn]] void ThrowWin32Error(DWORD code);
inline void ThrowIfWin32Error(DWORD code) {
  if (code != 0) ThrowWin32Error(code);
}
// The thread's last error as an HRESULT; `whenZero` when the last error is 0.
HRESULT LastErrorHr(HRESULT whenZero = E_FAIL);
[[noreturn]] void ThrowLastError(HRESULT whenZero = E_FAIL);
inline void ThrowIfFailed(HRESULT hr) {
  if (hr < 0) throw ATL::CAtlException(hr);
}

}  // namespace Tessaviro::PKI
