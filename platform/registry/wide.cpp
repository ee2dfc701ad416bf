#include "platform/registry/wide.h"

#include "platform/base/codepage.h"
#include "platform/base/lasterror.h"

namespace platform::registry {

// The conversions run through the platform's code-page functions; the registry functions leave the
// last error alone, so it is kept across them.
std::u16string Utf8ToUtf16(const std::string& s) {
  if (s.empty()) return {};
  DWORD saved = GetLastError();
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::u16string out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  SetLastError(saved);
  return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
  if (s.empty()) return {};
  DWORD saved = GetLastError();
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  SetLastError(saved);
  return out;
}

std::u16string WideFromPtr(const WCHAR* s) {
  std::u16string out;
  if (s) {
    while (*s) out.push_back(*s++);
  }
  return out;
}

}  // namespace platform::registry
