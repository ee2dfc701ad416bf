// UTF-8 <-> UTF-16 conversion for the narrow and wide forms of the registry and provider functions.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace platform::registry {

// Invalid sequences become U+FFFD.
std::u16string Utf8ToUtf16(const std::string& s);
std::string Utf16ToUtf8(const std::u16string& s);
std::u16string WideFromPtr(const WCHAR* s);  // empty for null

}  // namespace platform::registry
