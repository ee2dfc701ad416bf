// The platform's message texts for its error codes, as FormatMessage hands them out: the system's
// table (Win32, COM, provider, message, certificate and trust codes) and the table of the
// internet client module (codes 12000 to 12174). Each text is there in English and in Russian,
// UTF-8, and carries no line end.
#pragma once

#include "platform/base/types.h"

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;
constexpr DWORD LANG_NEUTRAL = 0x0000;
constexpr DWORD LANG_USER_DEFAULT = 0x0400;

namespace platform {

// The module handle that stands for the loaded internet client library, whose message table
// holds the texts of the codes 12000 to 12174.
HMODULE WinInetModule();

// The system's text for `code` (an HRESULT of facility Win32 gives the Win32 code's text), in
// English or Russian, or null when the system has none.
const char* SystemMessageText(DWORD code, bool russian = false);
// The internet client module's text for `code`, or null.
const char* WinInetMessageText(DWORD code, bool russian = false);

}  // namespace platform

// Copies the text of `messageId` into `buffer` (at most `size` bytes, terminator included) and
// returns its length. Sources: FORMAT_MESSAGE_FROM_HMODULE with platform::WinInetModule(), then
// FORMAT_MESSAGE_FROM_SYSTEM. The language: Russian for a Russian language id, English for any
// other; LANG_USER_DEFAULT and LANG_NEUTRAL take the locale's choice, as the program's own
// messages do (Russian for a Russian locale or codeset). Inserts are never expanded. Failures return 0 with the last error
// set: ERROR_MR_MID_NOT_FOUND when no source has the text, ERROR_INSUFFICIENT_BUFFER when it does
// not fit, ERROR_INVALID_PARAMETER for flags this layer does not offer (an allocated buffer,
// a text given as the source).
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, void* arguments);
