#include "platform/base/base64.h"

#include <bit>
#include <cstring>

namespace platform::base64 {

namespace {

// Each character's 6 bits already shifted to their place in a group of 4; a character outside the
// alphabet sets bit 31, so one test of the four values or'ed together checks the whole group.
constexpr uint32_t kBad = 0x80000000u;
struct ShiftedTable {
  uint32_t at[4][256];
  constexpr ShiftedTable() : at() {
    for (int k = 0; k < 4; ++k) {
      for (int c = 0; c < 256; ++c) {
        const uint8_t v = kValues.value[c];
        at[k][c] = v == kNotLetter ? kBad : static_cast<uint32_t>(v) << (6 * (3 - k));
      }
    }
  }
};
constexpr ShiftedTable kShifted;

// Every 12-bit value as its two characters, as they lie in memory: a group of 3 bytes is two
// lookups and two 2-character stores.
struct PairTable {
  uint16_t pair[4096];
  constexpr PairTable() : pair() {
    for (int i = 0; i < 4096; ++i) {
      const auto first = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]));
      const auto second = static_cast<uint16_t>(static_cast<unsigned char>(kAlphabet[i & 63]));
      pair[i] = std::endian::native == std::endian::little ? static_cast<uint16_t>(first | second << 8)
                                                           : static_cast<uint16_t>(first << 8 | second);
    }
  }
};
constexpr PairTable kPairs;

inline void EncodeGroup(const uint8_t* p, char* text) {
  const uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
  std::memcpy(text, &kPairs.pair[v >> 12], 2);
  std::memcpy(text + 2, &kPairs.pair[v & 0xFFF], 2);
}

// Encodes whole groups of 3 bytes, four to an iteration; returns the end of the text.
inline char* EncodeGroups(const uint8_t* data, size_t groups, char* text) {
  size_t g = 0;
  for (; g + 4 <= groups; g += 4, data += 12, text += 16) {
    EncodeGroup(data, text);
    EncodeGroup(data + 3, text + 4);
    EncodeGroup(data + 6, text + 8);
    EncodeGroup(data + 9, text + 12);
  }
  for (; g < groups; ++g, data += 3, text += 4) EncodeGroup(data, text);
  return text;
}

inline uint32_t GroupBits(const unsigned char* p) {
  return kShifted.at[0][p[0]] | kShifted.at[1][p[1]] | kShifted.at[2][p[2]] | kShifted.at[3][p[3]];
}

inline void PutGroup(uint32_t bits, uint8_t* out) {
  out[0] = static_cast<uint8_t>(bits >> 16);
  out[1] = static_cast<uint8_t>(bits >> 8);
  out[2] = static_cast<uint8_t>(bits);
}

// Decodes runs of 4 clean groups (16 letters, 12 bytes) with one test for the run; the first three
// groups are stored 4 bytes at a time, each store's fourth byte overwritten by the next group.
// Returns the letters used, a multiple of 16.
inline size_t DecodeRuns(const unsigned char* p, size_t n, uint8_t* out) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16, out += 12) {
    const uint32_t a = GroupBits(p + i), b = GroupBits(p + i + 4), c = GroupBits(p + i + 8), d = GroupBits(p + i + 12);
    if ((a | b | c | d) & kBad) break;
    if constexpr (std::endian::native == std::endian::little) {
      const uint32_t wa = __builtin_bswap32(a << 8), wb = __builtin_bswap32(b << 8), wc = __builtin_bswap32(c << 8);
      std::memcpy(out, &wa, 4);
      std::memcpy(out + 3, &wb, 4);
      std::memcpy(out + 6, &wc, 4);
    } else {
      PutGroup(a, out);
      PutGroup(b, out + 3);
      PutGroup(c, out + 6);
    }
    PutGroup(d, out + 9);
  }
  return i;
}

bool IsBlank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

char* Encode(const uint8_t* data, size_t n, char* text) {
  text = EncodeGroups(data, n / 3, text);
  const size_t i = n / 3 * 3;
  if (i < n) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (i + 1 < n) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    *text++ = kAlphabet[v >> 18];
    *text++ = kAlphabet[(v >> 12) & 63];
    *text++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *text++ = '=';
  }
  return text;
}

size_t LinesLength(size_t n, size_t lineLength, size_t eolLength) {
  const size_t chars = EncodedLength(n);
  lineLength = lineLength / 4 * 4;
  if (lineLength == 0) return chars;
  return chars + (chars + lineLength - 1) / lineLength * eolLength;
}

namespace {

// The whole lines of EncodeLines, for a line length and end of line known when compiled (lines of
// 64 characters, the common case), so the groups of a line are unrolled.
template <size_t kGroups, size_t kEol>
char* EncodeFixedLines(const uint8_t* data, size_t lines, const char* eol, char* text) {
  for (size_t l = 0; l < lines; ++l, data += 3 * kGroups) {
    text = EncodeGroups(data, kGroups, text);
    std::memcpy(text, eol, kEol);
    text += kEol;
  }
  return text;
}

}  // namespace

char* EncodeLines(const uint8_t* data, size_t n, size_t lineLength, const char* eol, size_t eolLength, char* text) {
  lineLength = lineLength / 4 * 4;
  if (lineLength == 0) return Encode(data, n, text);
  const size_t perLine = lineLength / 4 * 3, lines = n / perLine;
  if (lineLength == 64 && eolLength == 1) {
    text = EncodeFixedLines<16, 1>(data, lines, eol, text);
  } else if (lineLength == 64 && eolLength == 2) {
    text = EncodeFixedLines<16, 2>(data, lines, eol, text);
  } else {
    for (size_t l = 0; l < lines; ++l) {
      text = EncodeGroups(data + l * perLine, perLine / 3, text);
      std::memcpy(text, eol, eolLength);
      text += eolLength;
    }
  }
  const size_t i = lines * perLine;
  if (i < n) {
    text = Encode(data + i, n - i, text);
    std::memcpy(text, eol, eolLength);
    text += eolLength;
  }
  return text;
}

size_t DecodeGroups(const char* text, size_t n, uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t i = DecodeRuns(p, n, out);
  for (out += i / 4 * 3; i + 4 <= n; i += 4, out += 3) {
    const uint32_t bits = GroupBits(p + i);
    if (bits & kBad) break;
    PutGroup(bits, out);
  }
  return i;
}

Decoded DecodeSkippingBlanks(const char* text, size_t n, uint8_t* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  Decoded d{0, 0, n};
  size_t i = 0;
  for (;;) {
    // Clean groups go sixteen characters at a time, then four; a line of them has no test per
    // character.
    const size_t run = DecodeRuns(p + i, n - i, out + d.written);
    if (run > 0) {
      i += run;
      d.written += run / 4 * 3;
      d.read = i;
    }
    while (i + 4 <= n) {
      const uint32_t bits = GroupBits(p + i);
      if (bits & kBad) break;
      PutGroup(bits, out + d.written);
      d.written += 3;
      i += 4;
      d.read = i;
    }
    if (i >= n) return d;
    // A line end between groups is the common break.
    if (p[i] == '\n') {
      ++i;
      continue;
    }
    if (p[i] == '\r' && i + 1 < n && p[i + 1] == '\n') {
      i += 2;
      continue;
    }
    // Any other break: this group a character at a time.
    Group group;
    for (;; ++i) {
      if (i == n) return d;
      const uint8_t v = kValues.value[p[i]];
      if (v != kNotLetter) {
        if (group.Add(v)) break;
      } else if (!IsBlank(p[i])) {
        d.stop = i;
        return d;
      }
    }
    d.written += group.Take(out + d.written);
    d.read = ++i;
  }
}

size_t Group::Take(uint8_t* out) {
  const size_t bytes = count_ > 1 ? static_cast<size_t>(count_ - 1) : 0;
  const uint32_t bits = bits_ << (6 * (4 - count_));
  for (size_t k = 0; k < bytes; ++k) out[k] = static_cast<uint8_t>(bits >> (16 - 8 * k));
  bits_ = 0;
  count_ = 0;
  return bytes;
}

}  // namespace platform::base64
