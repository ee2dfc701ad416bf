// Wide text helpers of the registry and provider stand-ins (UTF-8 <-> UTF-16 comes from the
// platform's code pages: platform::Utf8ToUtf16, platform::Utf16ToUtf8).
#pragma once

#include <string>

#include "platform/base/codepage.h"
#include "platform/base/types.h"

namespace platform::registry {

// A zero-terminated wide text as a string; empty for null.
inline std::u16string WideFromPtr(const WCHAR* s) {
  std::u16string out;
  if (s) {
    while (*s) out.push_back(*s++);
  }
  return out;
}

}  // namespace platform::registry
