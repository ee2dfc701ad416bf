// BSTR and VARIANT: the length word sits right before the text, so a BSTR is a plain UTF-16
// pointer to callers and still knows its size.
#include <cstdlib>
#include <cstring>

#include "platform/base/codepage.h"
#include "platform/com/com.h"

namespace {

// The block: a 32-bit byte length, then the units, then a zero unit.
BSTR AllocBytes(const void* data, UINT bytes) {
  // Three zero bytes follow the data, not two, so an odd length still ends in a whole zero unit: 3
  // bytes reach into the unit at offset 2, and the unit at 4 needs bytes 4 and 5.
  auto* block = static_cast<char*>(std::malloc(sizeof(uint32_t) + static_cast<size_t>(bytes) + sizeof(WCHAR) + 1));
  if (!block) return nullptr;
  std::memcpy(block, &bytes, sizeof(uint32_t));
  char* text = block + sizeof(uint32_t);
  if (data) std::memcpy(text, data, bytes);
  else std::memset(text, 0, bytes);
  std::memset(text + bytes, 0, sizeof(WCHAR) + 1);
  return reinterpret_cast<BSTR>(text);
}

}  // namespace

BSTR SysAllocString(const WCHAR* text) {
  if (!text) return nullptr;
  UINT n = 0;
  while (text[n]) ++n;
  return SysAllocStringLen(text, n);
}

BSTR SysAllocStringLen(const WCHAR* text, UINT length) {
  // Keeps the doubling below within 32 bits: 0x3FFFFFFF units make 0x7FFFFFFE bytes, while
  // 0x80000000 would wrap to 0 and get a block without room for text.
  if (length > 0x3FFFFFFFu) return nullptr;
  return AllocBytes(text, length * static_cast<UINT>(sizeof(WCHAR)));
}

BSTR SysAllocStringByteLen(const char* bytes, UINT length) {
  if (length > 0x7FFFFFFFu) return nullptr;
  return AllocBytes(bytes, length);
}

UINT SysStringByteLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<char*>(text) - sizeof(uint32_t), sizeof(uint32_t));
  return bytes;
}

// Rounds down, so an odd last byte is not counted: 3 bytes give 1.
UINT SysStringLen(BSTR text) { return SysStringByteLen(text) / static_cast<UINT>(sizeof(WCHAR)); }

void SysFreeString(BSTR text) {
  if (text) std::free(reinterpret_cast<char*>(text) - sizeof(uint32_t));
}

void VariantInit(VARIANT* v) {
  if (!v) return;
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  // Reads vt, so the VARIANT must already be initialised; the reset below keeps a second clear
  // from freeing the string again.
  if (v->vt == VT_BSTR) SysFreeString(v->bstrVal);
  VariantInit(v);
  return S_OK;
}

BSTR SysAllocStringUtf8(std::string_view text) {
  const std::u16string wide = platform::Utf8ToUtf16(text);
  return SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
}

// The stored length, not the first zero unit, ends the copy, so embedded zeros survive.
std::u16string BstrText(BSTR text) { return text ? std::u16string(text, SysStringLen(text)) : std::u16string(); }

std::string BstrUtf8(BSTR text) { return platform::Utf16ToUtf8(BstrText(text)); }
