// Wide (UTF-16) arguments of the certificate functions: their length and their UTF-8 form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/codepage.h"

namespace platform::cert {

// Length of a NUL-terminated wide string; 0 for null.
inline size_t WLen(const char16_t* s) { return s ? std::char_traits<char16_t>::length(s) : 0; }

// A NUL-terminated UTF-16 argument as UTF-8; false when null or not valid UTF-16.
inline bool WideArg(const void* p, std::string* out) {
  if (!p) return false;
  const auto* w = static_cast<const char16_t*>(p);
  return Utf16ToUtf8Strict(std::u16string_view(w, WLen(w)), out);
}

}  // namespace platform::cert
