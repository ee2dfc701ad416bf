// UTF-8 checks and conversions to and from 16-bit text. Decoding is strict: overlong forms,
// surrogates, values above U+10FFFF and sequences cut short are invalid, and a continuation
// byte is examined before the next is read, so a terminator always stops the scan.
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"
#include "asn1/runtime/rtsrc/rtvalue.h"

namespace {

// DecodeOne is where UTF-8 sequences are validated: functions on terminated text reach it through
// ForEachChar with a lambda per character, while rtUtf8LengthN and rtUtf8DecodeChar call it with a
// byte count. In the other direction, rtUtf16ToUtf8 joins surrogate pairs and passes code points
// to rtUtf8EncodeChar. The int functions report failure as a negative status. Characters beyond 16
// bits are replaced by this constant in rtUtf8ToBMP, split into a pair in rtUtf8ToUtf16 and
// dropped in rtUnivStrToBMPText.
constexpr char16_t kReplacement = 0xFFFD;

// Decodes one character of at most avail bytes; the bytes used (1 to 4), or 0 when invalid.
uint32_t DecodeOne(const uint8_t* p, uint64_t avail, uint32_t* cp) {
  if (avail == 0) return 0;
  uint8_t b0 = p[0];
  if (b0 < 0x80) {
    *cp = b0;
    return 1;
  }
  uint32_t more, value, minimum;
  // The lead byte's high bits give the number of continuation bytes, and minimum is the smallest
  // value that length may carry. C0 80 decodes to 0, below 0x80, and is refused after the loop.
  if ((b0 & 0xE0) == 0xC0) {
    more = 1, value = b0 & 0x1Fu, minimum = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    more = 2, value = b0 & 0x0Fu, minimum = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    more = 3, value = b0 & 0x07u, minimum = 0x10000;
  } else {
    return 0;
  }
  for (uint32_t i = 1; i <= more; ++i) {
    // The length test comes first, so no byte at or past avail is read.
    if (i >= avail || (p[i] & 0xC0) != 0x80) return 0;
    // Each step appends six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (p[i] & 0x3Fu);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return more + 1;
}

int BadUtf8(ASN1RunContext* ctxt, uint64_t index) {
  if (ctxt != nullptr) rtErrAddUIntParam(&ctxt->errInfo, static_cast<unsigned>(index));
  return ASN_E_INV_UTF8;
}

constexpr uint64_t kUnbounded = ~uint64_t{0};

// Calls f(code point) for each character of a NUL-terminated text. An invalid character ends
// the walk with -26 (its lead byte's index in *bad); a negative result of f ends it as is.
template <class F>
int ForEachChar(const char* text, uint64_t* bad, F&& f) {
  if (text == nullptr) return 0;
  const auto* start = reinterpret_cast<const uint8_t*>(text);
  for (const uint8_t* p = start; *p != 0;) {
    uint32_t cp;
    uint32_t n = DecodeOne(p, kUnbounded, &cp);
    if (n == 0) {
      *bad = static_cast<uint64_t>(p - start);
      return ASN_E_INV_UTF8;
    }
    int stat = f(cp);
    // Callbacks return 0 to go on and keep their counts in captured variables.
    if (stat < 0) return stat;
    p += n;
  }
  return 0;
}

}  // namespace

int rtUtf8Length(const char* text) {
  uint64_t bad;
  int count = 0;
  int stat = ForEachChar(text, &bad, [&](uint32_t) { return ++count, 0; });
  return stat < 0 ? stat : count;
}

// The length bounds the text here, so a zero byte counts as a character instead of ending it.
int rtUtf8LengthN(const uint8_t* text, uint32_t n) {
  if (text == nullptr) return n == 0 ? 0 : ASN_E_INV_UTF8;
  int count = 0;
  uint32_t pos = 0;
  while (pos < n) {
    uint32_t cp;
    uint32_t used = DecodeOne(text + pos, n - pos, &cp);
    if (used == 0) return ASN_E_INV_UTF8;
    pos += used;
    ++count;
  }
  return count;
}

// With a null out nothing is stored and maxUnits is ignored, so the result is the number of units
// needed, without a terminator.
int rtUtf8ToBMP(ASN1RunContext* ctxt, const char* text, char16_t* out, uint32_t maxUnits) {
  uint64_t bad = 0;
  uint32_t count = 0;
  int stat = ForEachChar(text, &bad, [&](uint32_t cp) {
    if (out != nullptr) {
      if (count >= maxUnits) return static_cast<int>(ASN_E_BUF_OVERFLOW);
      out[count] = cp > 0xFFFF ? kReplacement : static_cast<char16_t>(cp);
    }
    ++count;
    return 0;
  });
  if (stat == ASN_E_INV_UTF8) return BadUtf8(ctxt, bad);
  if (stat < 0) return stat;
  // Text that fills out exactly is left unterminated: three characters with maxUnits 3 return 3
  // and no zero is written.
  if (out != nullptr && count < maxUnits) out[count] = 0;
  return static_cast<int>(count);
}

int rtUtf8ToBMP(const char* text, char16_t* out, uint32_t maxUnits) {
  return rtUtf8ToBMP(nullptr, text, out, maxUnits);
}

// On entry *size is the number of bytes available, on success the number used; a failure leaves it
// unchanged.
int rtUtf8DecodeChar(ASN1RunContext* ctxt, const uint8_t* bytes, int* size) {
  if (bytes == nullptr || size == nullptr || *size <= 0) return BadUtf8(ctxt, 0);
  uint32_t cp;
  uint32_t n = DecodeOne(bytes, static_cast<uint64_t>(*size), &cp);
  if (n == 0) return BadUtf8(ctxt, 0);
  *size = static_cast<int>(n);
  return static_cast<int>(cp);
}

// The caller provides room for up to four bytes; no terminator is added.
int rtUtf8EncodeChar(uint32_t ch, uint8_t* out) {
  if (ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) return ASN_E_INV_UTF8;
  if (ch < 0x80) {
    out[0] = static_cast<uint8_t>(ch);
    return 1;
  }
  if (ch < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (ch >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
    return 2;
  }
  if (ch < 0x10000) {
    out[0] = static_cast<uint8_t>(0xE0 | (ch >> 12));
    out[1] = static_cast<uint8_t>(0x80 | ((ch >> 6) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
    return 3;
  }
  out[0] = static_cast<uint8_t>(0xF0 | (ch >> 18));
  out[1] = static_cast<uint8_t>(0x80 | ((ch >> 12) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | ((ch >> 6) & 0x3F));
  out[3] = static_cast<uint8_t>(0x80 | (ch & 0x3F));
  return 4;
}

int rtUtf8ToUtf16Length(const char* text) {
  uint64_t bad;
  int units = 0;
  int stat = ForEachChar(text, &bad, [&](uint32_t cp) { return units += cp > 0xFFFF ? 2 : 1, 0; });
  return stat < 0 ? stat : units;
}

int rtUtf8ToUtf16(ASN1RunContext* ctxt, const char* text, char16_t* out, uint32_t maxUnits) {
  if (out == nullptr || maxUnits == 0) return ASN_E_BUF_OVERFLOW;
  uint64_t bad = 0;
  uint32_t count = 0;
  int stat = ForEachChar(text, &bad, [&](uint32_t cp) {
    uint32_t need = cp > 0xFFFF ? 2 : 1;
    // The extra unit is kept for the terminator, and a pair is never split: with maxUnits 4 and
    // two units written, a pair needs 2 + 2 + 1 = 5 and fails.
    if (count + need + 1 > maxUnits) return static_cast<int>(ASN_E_BUF_OVERFLOW);
    if (need == 2) {
      cp -= 0x10000;
      // U+1F600 leaves 0xF600 after the subtraction, which gives D83D and DE00.
      out[count++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[count++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[count++] = static_cast<char16_t>(cp);
    }
    return 0;
  });
  // Runs after a failure too, so out then holds the terminated text converted up to that point.
  out[count] = 0;
  if (stat == ASN_E_INV_UTF8) return BadUtf8(ctxt, bad);
  return stat < 0 ? stat : static_cast<int>(count);
}

int rtUtf16ToUtf8(ASN1RunContext* ctxt, const char16_t* units, uint32_t nunits, const char** out) {
  if (ctxt == nullptr || out == nullptr || (units == nullptr && nunits != 0)) {
    return ASN_E_INV_PARAM;
  }
  // First pass: check and measure; second pass: write.
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < nunits; ++i) {
    uint32_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate must be followed by a low one. The index reported counts 16-bit units,
      // not bytes.
      if (i + 1 >= nunits || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return BadUtf8(ctxt, i);
      bytes += 4;
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return BadUtf8(ctxt, i);
    } else {
      bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
  }
  // The length is returned as an int, and the block needs one byte more for the terminator.
  if (bytes + 1 > UINT32_MAX || bytes > INT32_MAX) return ASN_E_NO_MEM;
  auto* text = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(bytes + 1)));
  if (text == nullptr) return ASN_E_NO_MEM;
  uint8_t* w = text;
  for (uint32_t i = 0; i < nunits; ++i) {
    uint32_t cp = units[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // The first pass has proved that units[i + 1] exists and is a low surrogate. D83D DE00 gives
      // 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
      ++i;
    }
    w += rtUtf8EncodeChar(cp, w);
  }
  *w = 0;
  *out = reinterpret_cast<const char*>(text);
  return static_cast<int>(bytes);
}

char16_t* rtUnivStrToBMPText(const ASN1UnivStrValue* src, char16_t* out, uint32_t maxUnits) {
  if (out == nullptr) return nullptr;
  uint32_t written = 0;
  if (src != nullptr && src->data != nullptr) {
    for (uint32_t i = 0; i < src->nchars && written < maxUnits; ++i) {
      // A skipped character takes no room, so the text can be shorter than nchars. As in
      // rtUtf8ToBMP, a full out gets no terminator.
      if (src->data[i] < 0x10000) out[written++] = static_cast<char16_t>(src->data[i]);
    }
  }
  if (written < maxUnits) out[written] = 0;
  return out;
}
