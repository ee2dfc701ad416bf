// UTF-8, UTF-16 and BMP conversions: counts agree, conversions never write past their room,
// and valid text survives UTF-8 -> UTF-16 -> UTF-8 unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/runtime/asn1rt.h"

// Puts one input through three checks that share a run-time context and abort on any disagreement.
// The bytes up to the first zero are converted as UTF-8 text, then the whole input is paired into
// raw UTF-16 units, and last a single character is decoded from every offset.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);   // adds the terminator
  ASN1RunContext c;
  if (rtContextInitDefault(&c, nullptr) != 0) return 0;
  int chars = rtUtf8Length(text.c_str());
  int units = rtUtf8ToBMP(&c, text.c_str(), nullptr, 0);
  if ((chars < 0) != (units < 0) || (chars >= 0 && chars != units)) abort();
  size_t nul = std::strlen(text.c_str());
  // The input has no terminator of its own, so the counted form gets the length up to the first
  // zero byte.
  int counted = rtUtf8LengthN(data, static_cast<uint32_t>(nul));
  if (counted != chars) abort();
  if (chars >= 0) {
    std::vector<char16_t> bmp(static_cast<size_t>(chars) + 1);
    if (rtUtf8ToBMP(&c, text.c_str(), bmp.data(), static_cast<uint32_t>(bmp.size())) != chars) abort();
    // Three characters with room for two must report overflow.
    if (chars > 0 && rtUtf8ToBMP(&c, text.c_str(), bmp.data(), static_cast<uint32_t>(chars - 1)) != ASN_E_BUF_OVERFLOW) abort();
    int wide = rtUtf8ToUtf16Length(text.c_str());
    std::vector<char16_t> u16(static_cast<size_t>(wide) + 1);
    if (rtUtf8ToUtf16(&c, text.c_str(), u16.data(), static_cast<uint32_t>(u16.size())) != wide) abort();
    const char* back = nullptr;
    if (rtUtf16ToUtf8(&c, u16.data(), static_cast<uint32_t>(wide), &back) != static_cast<int>(nul)) abort();
    if (std::memcmp(back, text.c_str(), nul) != 0) abort();
  }
  // Raw 16-bit units from the input: either invalid or a round trip through UTF-8.
  std::vector<char16_t> units16(size / 2);
  // High byte first: 0x04 0x10 gives 0x0410. An odd last byte is dropped.
  for (size_t i = 0; i < units16.size(); ++i) units16[i] = static_cast<char16_t>(data[2 * i] << 8 | data[2 * i + 1]);
  const char* utf8 = nullptr;
  int n = rtUtf16ToUtf8(&c, units16.data(), static_cast<uint32_t>(units16.size()), &utf8);
  // A zero unit would end the text early for the terminator-based count below, so such results are
  // not compared.
  if (n >= 0 && std::strlen(utf8) == static_cast<size_t>(n)) {
    int w = rtUtf8ToUtf16Length(utf8);
    if (w != static_cast<int>(units16.size())) abort();
  }
  for (size_t i = 0; i < size; ++i) {
    int left = static_cast<int>(size - i);
    // left goes in as the bytes available and comes back as the bytes used, 1 to 4 on success.
    int cp = rtUtf8DecodeChar(&c, data + i, &left);
    if (cp >= 0 && (left < 1 || left > 4 || static_cast<size_t>(left) > size - i)) abort();
    rtErrReset(&c.errInfo);
  }
  rtContextFree(&c);
  return 0;
}
