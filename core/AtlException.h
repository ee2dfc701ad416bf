// The HRESULT-carrying exception of the signature support classes and the value types below them.
// Command code catches it and turns its HRESULT into the thread's last error.
#pragma once

#include "platform/base/types.h"

namespace ATL {

class CAtlException {
 public:
  CAtlException() noexcept : m_hr(static_cast<HRESULT>(0x80004005u)) {}
  explicit CAtlException(HRESULT hr) noexcept : m_hr(hr) {}
  operator HRESULT() const noexcept { return m_hr; }

  HRESULT m_hr;
};

[[noreturn]] inline void AtlThrow(HRESULT hr) { throw CAtlException(hr); }

}  // namespace ATL
