// Code-page conversion between narrow text and UTF-16 wide text, as the program's code calls it.
// The ANSI code pages (CP_ACP, CP_THREAD_ACP) are UTF-8; 1251, 866 and 20866 (KOI8-R) go through
// iconv. Both functions follow the platform's size protocol and set the thread's last error.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

constexpr UINT CP_ACP = 0;
constexpr UINT CP_OEMCP = 1;
constexpr UINT CP_THREAD_ACP = 3;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_PRECOMPOSED = 0x00000001;
constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// Converts `cbMultiByte` bytes (-1: up to and including the terminating zero) to UTF-16.
// With cchWideChar 0 returns the count needed; a short buffer fails with ERROR_INSUFFICIENT_BUFFER.
// Invalid input fails with ERROR_NO_UNICODE_TRANSLATION under MB_ERR_INVALID_CHARS and becomes
// U+FFFD otherwise. Returns the count of UTF-16 units, 0 on failure.
int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar);

// Converts `cchWideChar` UTF-16 units (-1: up to and including the terminator) to the code page.
// A lone surrogate, or a character the code page lacks, fails with ERROR_NO_UNICODE_TRANSLATION under
// WC_ERR_INVALID_CHARS; otherwise it becomes the default character ("?" or lpDefaultChar, for UTF-8
// U+FFFD) and *usedDefaultChar is set. Returns the count of bytes, 0 on failure.
int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar);

namespace platform {

// UTF-8 <-> UTF-16 for the layer's own use, in two forms.
// Substituting: every invalid UTF-8 byte (overlong forms, surrogates and values above U+10FFFF
// included) and every lone surrogate becomes U+FFFD; never fails. For text shown or stored as it is.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
// Strict: false (and *out empty) at the first invalid sequence or lone surrogate. For text whose
// bytes must survive the round trip (names compared or encoded into structures).
bool Utf8ToUtf16Strict(std::string_view text, std::u16string* out);
bool Utf16ToUtf8Strict(std::u16string_view text, std::string* out);

}  // namespace platform
