#include "platform/cert/der.h"

#include <openssl/evp.h>

#include <ctime>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace platform::cert {

bool Der::ReadAny(uint8_t* tagOut, Der* content, Der* whole) {
  if (n_ < 2) return false;
  uint8_t t = p_[0];
  if ((t & 0x1F) == 0x1F) return false;  // multi-byte tags do not occur in what we parse
  size_t pos = 1;
  size_t len = p_[pos++];
  if (len & 0x80) {
    size_t count = len & 0x7F;
    if (count == 0 || count > 4 || n_ - pos < count) return false;  // indefinite or > 4 GiB
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | p_[pos++];
  }
  if (len > n_ - pos) return false;
  if (tagOut) *tagOut = t;
  if (content) *content = Der(p_ + pos, len);
  if (whole) *whole = Der(p_, pos + len);
  p_ += pos + len;
  n_ -= pos + len;
  return true;
}

bool Der::Read(uint8_t t, Der* content, Der* whole) {
  if (n_ == 0 || p_[0] != t) return false;
  return ReadAny(nullptr, content, whole);
}

bool Der::ReadOptional(uint8_t t, Der* content, bool* present, Der* whole) {
  *present = n_ > 0 && p_[0] == t;
  return !*present || ReadAny(nullptr, content, whole);
}

bool OidToText(const Der& c, std::string* out) {
  out->clear();
  const uint8_t* p = c.data();
  size_t n = c.size();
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
constexpr int64_t kEpochDiff = 11644473600LL;  // seconds from 1601-01-01 to 1970-01-01

bool Digits(const uint8_t* p, int n, int* v) {
  *v = 0;
  for (int i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
    *v = *v * 10 + (p[i] - '0');
  }
  return true;
}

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
  return static_cast<int64_t>(FileTimeValue(ft) / 10000000ULL) - kEpochDiff;
}

FILETIME UnixToFileTime(int64_t t) {
  uint64_t v = static_cast<uint64_t>(t + kEpochDiff) * 10000000ULL;
  return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

bool DerTimeToFileTime(uint8_t t, const Der& c, FILETIME* ft) {
  const uint8_t* p = c.data();
  size_t n = c.size();
  int year, mon, day, hour, min, sec = 0;
  size_t pos;
  if (t == tag::kUtcTime) {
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
    offset = (oh * 3600 + om * 60) * (p[pos] == '+' ? 1 : -1);
    pos += 5;
  }
  if (pos != n) return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mon < 1 || mon > 12 || day < 1 || day > kDays[mon - 1] || hour > 23 || min > 59 || sec > 60) return false;
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (mon == 2 && day == 29 && !leap) return false;
  if (year < 1601) return false;
  int64_t secs = DaysFromCivil(year, static_cast<unsigned>(mon), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + min * 60 + sec - offset;
  if (secs + kEpochDiff < 0) return false;
  uint64_t v = static_cast<uint64_t>(secs + kEpochDiff) * 10000000ULL + frac;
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
  if (len < 0x80) {
    out->push_back(static_cast<uint8_t>(len));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  while (len) {
    tmp[k++] = static_cast<uint8_t>(len & 0xFF);
    len >>= 8;
  }
  out->push_back(static_cast<uint8_t>(0x80 | k));
  while (k) out->push_back(tmp[--k]);
}

void PutTlv(Bytes* out, uint8_t t, const uint8_t* content, size_t len) {
  out->push_back(t);
  PutLength(out, len);
  if (len) PutRaw(out, content, len);
}

Bytes IntegerContentFromLittleEndian(const uint8_t* p, size_t n) {
  Bytes be(p, p + n);
  for (size_t i = 0; i < be.size() / 2; ++i) std::swap(be[i], be[be.size() - 1 - i]);
  if (be.empty()) return Bytes{0};
  // Drop redundant leading bytes (the same sign stays).
  size_t start = 0;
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

size_t FlatBuilder::Alloc(size_t size, size_t align) {
  size_t off = (buf_.size() + align - 1) / align * align;
  buf_.resize(off + size, 0);
  return off;
}

size_t FlatBuilder::AddBytes(const void* p, size_t n) {
  size_t off = buf_.size();
  if (n) buf_.insert(buf_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  return off;
}

size_t FlatBuilder::AddString(std::string_view s) {
  size_t off = AddBytes(s.data(), s.size());
  buf_.push_back(0);
  return off;
}

size_t FlatBuilder::AddWString(std::u16string_view s) {
  size_t off = Alloc((s.size() + 1) * 2, 2);
  if (!s.empty()) std::memcpy(buf_.data() + off, s.data(), s.size() * 2);
  return off;
}

void FlatBuilder::CopyTo(uint8_t* dst) const {
  if (buf_.empty()) return;
  std::memcpy(dst, buf_.data(), buf_.size());
  for (const auto& [slot, target] : fixups_) {
    uint8_t* ptr = dst + target;
    std::memcpy(dst + slot, &ptr, sizeof ptr);
  }
  for (const auto& [slot, p] : external_) std::memcpy(dst + slot, &p, sizeof p);
}

bool FlatBuilder::Output(void* out, DWORD* cb) const {
  if (!cb) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  if (buf_.size() > 0xFFFFFFFFu) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
    return false;
  }
  DWORD need = static_cast<DWORD>(buf_.size());
  if (!out) {
    *cb = need;
    return true;
  }
  if (*cb < need) {
    *cb = need;
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  *cb = need;
  CopyTo(static_cast<uint8_t*>(out));
  return true;
}

bool Utf8ToUtf16(std::string_view in, std::u16string* out) {
  out->clear();
  out->reserve(in.size());
  size_t i = 0;
  while (i < in.size()) {
    uint8_t c = static_cast<uint8_t>(in[i]);
    uint32_t cp;
    size_t len;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    else return false;
    if (i + len > in.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      uint8_t cc = static_cast<uint8_t>(in[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out->push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 >= in.size() || in[i + 1] < 0xDC00 || in[i + 1] > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return false;
    }
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return true;
}

size_t WLen(const char16_t* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

std::string HexUpper(const uint8_t* p, size_t n) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string s(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = kHex[p[i] >> 4];
    s[2 * i + 1] = kHex[p[i] & 15];
  }
  return s;
}

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]) {
  unsigned len = 20;
  EVP_Digest(p, n, out, &len, EVP_sha1(), nullptr);
}

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  unsigned len = 16;
  EVP_Digest(p, n, out, &len, EVP_md5(), nullptr);
}

}  // namespace platform::cert
