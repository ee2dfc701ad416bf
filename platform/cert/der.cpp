/*
 * Reads DER elements one after another and converts OIDs, times and integers between encoded and
 * program forms. Reads go through Next, which moves the view past an element once it parses, so a
 * caller takes the fields of a SEQUENCE in order and tests for an empty view at the end. The
 * writers append to the caller's buffer; a nested element is finished in a separate buffer and
 * then wrapped with PutTlv, since its length goes out before its contents.
 */
#include "platform/cert/der.h"

#include <ctime>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "platform/base/filetime.h"

namespace platform::cert {

bool Der::Next(uint8_t* tagOut, Der* content, Der* whole, bool indefinite) {
  if (v_.empty()) return false;
  // Taken now, because ReadElement moves v_ past the element. The outputs are set after it
  // succeeds, so a failed read leaves them as they were.
  uint8_t first = v_.p[0];
  asn1rt::ByteView c, w;
  if (asn1rt::ReadElement(v_, nullptr, &c, &w, indefinite) != 0) return false;
  if (tagOut) *tagOut = first;
  if (content) *content = Der(c);
  if (whole) *whole = Der(w);
  return true;
}

// A wrong tag consumes nothing, so the caller can try another tag at the same place.
bool Der::Read(uint8_t t, Der* content, Der* whole) {
  if (v_.empty() || v_.p[0] != t) return false;
  return ReadAny(nullptr, content, whole);
}

// An absent element counts as success and leaves *content untouched; a caller that reuses a Der
// must look at *present.
bool Der::ReadOptional(uint8_t t, Der* content, bool* present, Der* whole) {
  *present = !v_.empty() && v_.p[0] == t;
  return !*present || ReadAny(nullptr, content, whole);
}

bool Der::Items(uint8_t t, bool whole, std::vector<Der>* out) const {
  out->clear();
  Der rest = *this;
  while (!rest.empty()) {
    Der content, element;
    if (t != 0 && rest.PeekTag() != t) return false;
    if (!rest.ReadAny(nullptr, &content, &element)) return false;
    out->push_back(whole ? element : content);
  }
  return true;
}

bool OidToText(const Der& c, std::string* out) {
  out->clear();
  const uint8_t* p = c.data();
  size_t n = c.size();
  // A set high bit means another byte follows, so a last byte with it set is a cut-off arc.
  if (n == 0 || p[n - 1] & 0x80) return false;
  bool first = true;
  size_t i = 0;
  while (i < n) {
    uint64_t v = 0;
    if (p[i] == 0x80) return false;  // non-minimal arc
    do {
      if (v > (UINT64_MAX >> 7)) return false;
      v = (v << 7) | (p[i] & 0x7F);
    } while (p[i++] & 0x80 && i < n);
    if (first) {
      // The first value packs two arcs as 40 * a + b, and b can pass 39 only under a = 2: 0x2A is
      // 42, giving 1.2, and 0x55 is 85, giving 2.5.
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      out->append(std::to_string(a));
      out->push_back('.');
      out->append(std::to_string(v - a * 40));
      first = false;
    } else {
      out->push_back('.');
      out->append(std::to_string(v));
    }
  }
  return true;
}

bool TextToOid(std::string_view text, Bytes* out) {
  out->clear();
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (i <= text.size()) {
    size_t j = i;
    uint64_t v = 0;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') {
      if (v > (UINT64_MAX - 9) / 10) return false;
      v = v * 10 + static_cast<uint64_t>(text[j] - '0');
      ++j;
    }
    if (j == i) return false;
    arcs.push_back(v);
    if (j == text.size()) break;
    if (text[j] != '.') return false;
    i = j + 1;
  }
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return false;
  if (arcs[0] == 2 && arcs[1] > UINT64_MAX - 80) return false;
  auto put = [&](uint64_t v) {
    // Ten groups of seven bits cover 64 bits. They are gathered lowest first and emitted in
    // reverse: 311 gives 0x37, 0x02 and goes out as 0x82 0x37.
    uint8_t tmp[10];
    int k = 0;
    do {
      tmp[k++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v);
    while (k > 0) {
      --k;
      out->push_back(static_cast<uint8_t>(tmp[k] | (k ? 0x80 : 0)));
    }
  };
  put(arcs[0] * 40 + arcs[1]);
  for (size_t k = 2; k < arcs.size(); ++k) put(arcs[k]);
  return true;
}

namespace {

bool Digits(const uint8_t* p, int n, int* v) {
  *v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    *v = *v * 10 + (p[i] - '0');
  }
  return true;
}

// Days since 1970-01-01. Years start in March, so the leap day falls at the year's end: 1970-01-01
// becomes year 1969 with era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
}  // namespace

uint64_t FileTimeValue(const FILETIME& ft) {
  return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

int64_t FileTimeToUnix(const FILETIME& ft) {
  return static_cast<int64_t>(FileTimeValue(ft) / 10000000ULL) - platform::kUnixEpochSeconds;
}

bool DerTimeToFileTime(uint8_t t, const Der& c, FILETIME* ft) {
  const uint8_t* p = c.data();
  size_t n = c.size();
  int year, mon, day, hour, min, sec = 0;
  size_t pos;
  if (t == tag::kUtcTime) {
    // Eleven bytes are the shortest form, YYMMDDHHMMZ, and keep the fixed digit reads below inside
    // the contents.
    if (n < 11 || !Digits(p, 2, &year)) return false;
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else if (t == tag::kGeneralizedTime) {
    if (n < 13 || !Digits(p, 4, &year)) return false;
    pos = 4;
  } else {
    return false;
  }
  if (!Digits(p + pos, 2, &mon) || !Digits(p + pos + 2, 2, &day) || !Digits(p + pos + 4, 2, &hour) ||
      !Digits(p + pos + 6, 2, &min))
    return false;
  pos += 8;
  if (pos + 2 <= n && p[pos] >= '0' && p[pos] <= '9') {
    if (!Digits(p + pos, 2, &sec)) return false;
    pos += 2;
  }
  uint64_t frac = 0;  // 100 ns units
  if (pos < n && (p[pos] == '.' || p[pos] == ',')) {
    ++pos;
    // The first decimal is worth a million units: .25 adds 2000000 + 500000. After seven digits
    // scale is 0 and further ones add nothing.
    uint64_t scale = 1000000;
    while (pos < n && p[pos] >= '0' && p[pos] <= '9') {
      frac += static_cast<uint64_t>(p[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
  }
  int64_t offset = 0;
  if (pos < n && p[pos] == 'Z') {
    ++pos;
  } else if (pos + 5 <= n && (p[pos] == '+' || p[pos] == '-')) {
    int oh, om;
    if (!Digits(p + pos + 1, 2, &oh) || !Digits(p + pos + 3, 2, &om)) return false;
    // A plus sign means local time is ahead of UTC, so the offset is subtracted below: 1200+0200
    // is 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (p[pos] == '+' ? 1 : -1);
    pos += 5;
  }
  if (pos != n) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes with 29 here and is checked against the year next. A second of 60 rolls into
  // the following minute.
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 60) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return false;
  if (year < 1601) return false;
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + min * 60 + sec - offset;
  // An offset can still push the first hours of 1601 below FILETIME's zero.
  if (secs + platform::kUnixEpochSeconds < 0) return false;
  uint64_t v = static_cast<uint64_t>(secs + platform::kUnixEpochSeconds) * 10000000ULL + frac;
  ft->dwLowDateTime = static_cast<DWORD>(v);
  ft->dwHighDateTime = static_cast<DWORD>(v >> 32);
  return true;
}

bool FileTimeToDerTime(const FILETIME& ft, Bytes* out) {
  int64_t secs = FileTimeToUnix(ft);
  time_t tt = static_cast<time_t>(secs);
  struct tm tmv;
  if (!gmtime_r(&tt, &tmv)) return false;
  int year = tmv.tm_year + 1900;
  if (year > 9999) return false;  // GeneralizedTime has four year digits
  char buf[32];
  if (year >= 1950 && year < 2050) {
    snprintf(buf, sizeof buf, "%02d%02d%02d%02d%02d%02dZ", year % 100, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
             tmv.tm_min, tmv.tm_sec);
    PutTlv(out, tag::kUtcTime, reinterpret_cast<const uint8_t*>(buf), strlen(buf));
  } else {
    snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02dZ", year, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour,
             tmv.tm_min, tmv.tm_sec);
    PutTlv(out, tag::kGeneralizedTime, reinterpret_cast<const uint8_t*>(buf), strlen(buf));
  }
  return true;
}

void PutLength(Bytes* out, size_t len) {
  uint8_t octets[asn1rt::kMaxHeader];
  // PutDefLen fills the octets backwards from end and returns their count, so the result starts at
  // end - n.
  uint8_t* end = octets + asn1rt::kMaxHeader;
  uint32_t n = asn1rt::PutDefLen(end, len);
  PutRaw(out, end - n, n);
}

// content must not point into *out, which may be reallocated while the header is appended.
void PutTlv(Bytes* out, uint8_t t, const uint8_t* content, size_t len) {
  uint8_t id[asn1rt::kMaxHeader];
  uint8_t* end = id + asn1rt::kMaxHeader;
  uint32_t n = asn1rt::PutTag(end, rtIdOctetToTag(t));
  PutRaw(out, end - n, n);
  PutLength(out, len);
  PutRaw(out, content, len);
}

Bytes IntegerContentFromLittleEndian(const uint8_t* p, size_t n) {
  Bytes be(p, p + n);
  for (size_t i = 0; i < be.size() / 2; ++i) std::swap(be[i], be[be.size() - 1 - i]);
  if (be.empty()) return Bytes{0};
  // Drop redundant leading bytes (the same sign stays).
  size_t start = 0;
  // 00 80 keeps its zero, as 80 alone would be negative; 00 01 becomes 01 and FF FF becomes FF.
  // One byte is always left.
  while (start + 1 < be.size() &&
         ((be[start] == 0x00 && !(be[start + 1] & 0x80)) || (be[start] == 0xFF && (be[start + 1] & 0x80))))
    ++start;
  return Bytes(be.begin() + static_cast<std::ptrdiff_t>(start), be.end());
}

Bytes LittleEndianFromIntegerContent(const Der& c) {
  Bytes le(c.data(), c.data() + c.size());
  for (size_t i = 0; i < le.size() / 2; ++i) std::swap(le[i], le[le.size() - 1 - i]);
  return le;
}

}  // namespace platform::cert
