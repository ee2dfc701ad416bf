#include "platform/base/nativetext.h"

#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/locale.h"
#include "platform/base/securebuffer.h"

namespace platform {
namespace {

// The code page of the locale's codeset when it is one of the single-byte codesets the program
// converts (CP1251, CP866, KOI8-R), else 0: text is then taken byte for byte.
UINT LocaleCodePage() {
  const UINT cp = GetConsoleOutputCP();
  return cp == 1251 || cp == 866 || cp == 20866 ? cp : 0;
}

}  // namespace

bool ArgumentToUtf8(std::string_view text, std::string* out) {
  const UINT cp = LocaleCodePage();
  if (cp == 0 || text.empty()) {
    // A UTF-8 locale's arguments must be UTF-8: bytes that are not would turn into replacement
    // characters in a subject or a search. The dash byte 0x96 that may open a key is no text.
    std::string_view rest = text;
    if (!rest.empty() && static_cast<unsigned char>(rest.front()) == 0x96) rest.remove_prefix(1);
    std::u16string wide;
    const bool valid = GetConsoleOutputCP() != 65001 || Utf8ToUtf16Strict(rest, &wide);
    SecureWipeString(wide);
    if (!valid) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return false;
    }
    out->assign(text);
    return true;
  }
  if (text.size() > 0x7FFFFFFF) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  const int length = static_cast<int>(text.size());
  // Single-byte codesets: one UTF-16 unit per byte.
  std::u16string wide(text.size(), u'\0');
  const int n = MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, text.data(), length,
                                    reinterpret_cast<LPWSTR>(wide.data()), length);
  std::string utf8;
  utf8.reserve(3 * text.size());  // room for every character: no copy is left in a block outgrown
  const bool valid = n > 0 && Utf16ToUtf8Strict(std::u16string_view(wide.data(), static_cast<size_t>(n)), &utf8);
  SecureWipeString(wide);
  if (!valid) {
    SecureWipeString(utf8);
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return false;
  }
  *out = std::move(utf8);
  SecureWipeString(utf8);  // a short text moved from stays in the string itself
  return true;
}

std::string FileSystemName(std::string_view name) {
  const UINT cp = LocaleCodePage();
  std::u16string wide;
  if (cp == 0 || name.empty() || !Utf8ToUtf16Strict(name, &wide) || wide.size() > 0x7FFFFFFF) {
    return std::string(name);
  }
  const int length = static_cast<int>(wide.size());
  std::string bytes(wide.size(), '\0');
  const DWORD saved = GetLastError();  // a name left as it is is no failure
  const int n = WideCharToMultiByte(cp, WC_ERR_INVALID_CHARS, reinterpret_cast<LPCWSTR>(wide.data()), length,
                                    bytes.data(), length, nullptr, nullptr);
  if (n <= 0) {
    SetLastError(saved);
    return std::string(name);
  }
  bytes.resize(static_cast<size_t>(n));
  return bytes;
}

}  // namespace platform
