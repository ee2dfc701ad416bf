// Context-free text helpers of the XML codec (see xertext.h).
#include "asn1/runtime/rtxersrc/xertext.h"

#include <cstring>

namespace xertext {

// Parses and checks XER text held in views, which point into the caller's bytes and own nothing.
// MakeView cuts the text at the first NUL; the integer parsers skip leading blanks and leave
// digits and range to ParseMagnitude, while ParseOid does its own scan. Parsers return a negative
// status on failure, whereas DecodeUtf8 returns length 0.
View MakeView(const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  if (p == nullptr) return {nullptr, 0};
  const void* nul = std::memchr(p, 0, size);
  size_t n = nul ? static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) : size;
  return {p, n};
}

View SkipSpace(View v) {
  while (v.n > 0 && IsSpace(*v.p)) {
    ++v.p;
    --v.n;
  }
  return v;
}

namespace {
// Digits only, accumulated with an overflow check against limit.
int ParseMagnitude(View v, uint64_t limit, uint64_t* out) {
  uint64_t value = 0;
  bool overflow = false;
  for (size_t i = 0; i < v.n; ++i) {
    unsigned char c = v.p[i];
    if (!IsDigit(c)) return -34;
    // Scanning goes on after an overflow so that a bad character takes precedence: "99999999999x"
    // gives -34, not -33. Stopping the sum there also keeps value from wrapping.
    if (!overflow) {
      value = value * 10 + static_cast<uint64_t>(c - '0');
      if (value > limit) overflow = true;
    }
  }
  if (v.n == 0) return -18;
  if (overflow) return -33;
  *out = value;
  return 0;
}
}  // namespace

int ParseInt32(View v, int32_t* out) {
  v = SkipSpace(v);
  bool negative = false;
  if (v.n > 0 && *v.p == '-') {
    negative = true;
    ++v.p;
    --v.n;
  }
  uint64_t magnitude = 0;
  // The negative range reaches one further, so "-2147483648" is accepted and "2147483648" is not.
  int stat = ParseMagnitude(v, negative ? 2147483648ull : 2147483647ull, &magnitude);
  if (stat != 0) return stat;
  *out = negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
  return 0;
}

int ParseUInt32(View v, uint32_t max, uint32_t* out) {
  v = SkipSpace(v);
  uint64_t magnitude = 0;
  int stat = ParseMagnitude(v, max, &magnitude);
  if (stat != 0) return stat;
  *out = static_cast<uint32_t>(magnitude);
  return 0;
}

// Returns the number of arcs, 0 for blank text. "1.2.840" gives 3; "1." and "1..2" fail. Whether
// the arcs are allowed is left to OidArcsValid.
int ParseOid(View v, uint32_t* arcs, uint32_t maxArcs) {
  v = SkipSpace(v);
  uint32_t count = 0;
  size_t i = 0;
  while (i < v.n && IsDigit(v.p[i])) {
    uint64_t arc = 0;
    while (i < v.n && IsDigit(v.p[i])) {
      arc = arc * 10 + static_cast<uint64_t>(v.p[i] - '0');
      if (arc > 0xFFFFFFFFull) return -4;
      ++i;
    }
    if (count == maxArcs) return -4;
    arcs[count++] = static_cast<uint32_t>(arc);
    if (i < v.n && v.p[i] == '.') {
      ++i;
      if (i >= v.n || !IsDigit(v.p[i])) return -4;
    }
  }
  for (; i < v.n; ++i)
    if (!IsSpace(v.p[i])) return -4;
  return static_cast<int>(count);
}

bool OidArcsValid(const uint32_t* arcs, uint32_t count) {
  if (arcs == nullptr || count < 2 || arcs[0] > 2) return false;
  // The second arc is limited to 39 unless the first is 2: {1, 40} fails, {2, 999} passes.
  return arcs[0] == 2 || arcs[1] <= 39;
}

size_t DecodeUtf8(const unsigned char* p, size_t n, uint32_t* cp) {
  if (n == 0) return 0;
  unsigned char lead = p[0];
  size_t len;
  uint32_t value;
  uint32_t min;
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2, value = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, value = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    value = (value << 6) | (p[i] & 0x3F);
  }
  // The minimum rejects overlong forms such as C0 80.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *cp = value;
  return len;
}

}  // namespace xertext
