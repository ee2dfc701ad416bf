// UTF-8 <-> UTF-16 conversion that refuses invalid input (names and wide arguments of the
// certificate functions), and the length of a NUL-terminated wide string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::cert {

bool Utf8ToUtf16(std::string_view in, std::u16string* out);
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
size_t WLen(const char16_t* s);
// A NUL-terminated UTF-16 argument as UTF-8; false when null or not valid UTF-16.
bool WideArg(const void* p, std::string* out);

}  // namespace platform::cert
