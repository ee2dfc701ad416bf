// Fuzzes the decoding of file contents (DER or Base64/PEM text in UTF-8, UTF-16LE, UTF-16BE) and
// the Base64 codec: no input may crash, measuring must agree with decoding, and what decodes must
// survive an encode/decode round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/encodings.h"
#include "platform/base/errors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  const auto length = static_cast<DWORD>(size);

  DWORD measured = 0;
  HRESULT hr = DecodeTextContent(data, length, nullptr, &measured);
  if (SUCCEEDED(hr)) {
    std::vector<BYTE> out(measured + 1);
    DWORD capacity = measured;
    if (DecodeTextContent(data, length, out.data(), &capacity) != S_OK || capacity != measured) std::abort();
    if (measured > 0) {
      DWORD shorter = measured - 1;
      if (DecodeTextContent(data, length, out.data(), &shorter) != kMoreDataResult || shorter != measured) std::abort();
    }
  }

  uint64_t textMeasured = 0;
  const char* text = reinterpret_cast<const char*>(data);
  if (Base64DecodeText(text, size, nullptr, &textMeasured)) {
    std::vector<BYTE> out(textMeasured);
    uint64_t capacity = textMeasured;
    if (!Base64DecodeText(text, size, out.data(), &capacity) || capacity != textMeasured) std::abort();
    uint64_t encodedSize = 0;
    Base64EncodeLines(out.data(), out.size(), nullptr, &encodedSize);
    std::vector<char> encoded(encodedSize + 1);
    if (!Base64EncodeLines(out.data(), out.size(), encoded.data(), &encodedSize)) std::abort();
    std::vector<BYTE> back(out.size() + 1);
    uint64_t backSize = back.size();
    if (!Base64DecodeText(encoded.data(), encodedSize, back.data(), &backSize) || backSize != out.size() ||
        (backSize != 0 && std::memcmp(back.data(), out.data(), backSize) != 0)) {
      std::abort();
    }
  }

  BYTE block[48];
  Base64DecodeBlock(block, sizeof(block), text, size);
  return 0;
}
