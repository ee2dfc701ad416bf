/*
 * Turns GeneralizedTime text, system clock readings and second counts into a single 64-bit tick
 * count, and adds or subtracts such counts. New values are stored through Set, which splits the
 * count into two halves that Count joins again for arithmetic. The text constructor moves one
 * position through the string from field to field. Refuse throws for bad text and for a
 * subtraction that would fall below zero.
 */
#include "core/DateTime.h"

#include <cstring>

#include "core/AtlException.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"

namespace Tessaviro {

namespace {

constexpr uint64_t kUnixEpoch = platform::kUnixEpochFileTime;
constexpr uint64_t kTicksPerSecond = 10000000;

[[noreturn]] void Refuse() { ATL::AtlThrow(E_FAIL); }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` decimal digits at text[pos]; refuses anything else.
unsigned Digits(const char* text, size_t length, size_t pos, size_t count) {
  if (pos + count > length) Refuse();
  unsigned value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(text[i])) Refuse();
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

}  // namespace

CDateTime::CDateTime() noexcept { Set(kUnixEpoch); }

CDateTime::CDateTime(uint64_t count) noexcept { Set(count - count % 10); }

CDateTime::CDateTime(const char* text) {
  if (text == nullptr) Refuse();
  const size_t length = std::strlen(text);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(Digits(text, length, 0, 4));
  st.wMonth = static_cast<WORD>(Digits(text, length, 4, 2));
  st.wDay = static_cast<WORD>(Digits(text, length, 6, 2));
  size_t pos = 8;
  // Hours, minutes and seconds: each present only when the one before it is.
  WORD* fields[] = {&st.wHour, &st.wMinute, &st.wSecond};
  size_t present = 0;
  // Needs two characters left, so a lone ninth digit as in "202401021" is not consumed here and
  // the final length check refuses it.
  while (present < 3 && pos + 1 < length && IsDigit(text[pos])) {
    *fields[present++] = static_cast<WORD>(Digits(text, length, pos, 2));
    pos += 2;
  }
  uint64_t micros = 0;
  if (present == 3 && pos < length && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t digits = 0;
    // Weight of the next fraction digit in microseconds: ".25" gives 2 * 100000 + 5 * 10000 =
    // 250000. Digits after the sixth are stepped over without being added.
    uint64_t scale = 100000;
    while (pos < length && IsDigit(text[pos])) {
      if (digits++ < 6) {
        micros += static_cast<uint64_t>(text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (digits == 0) Refuse();
  }
  int64_t offsetMinutes = 0;
  if (pos < length && text[pos] == 'Z') {
    ++pos;
  } else if (pos < length && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos] == '+' ? 1 : -1;
    unsigned hours = Digits(text, length, pos + 1, 2);
    unsigned minutes = Digits(text, length, pos + 3, 2);
    if (hours > 23 || minutes > 59) Refuse();
    offsetMinutes = sign * static_cast<int64_t>(hours * 60 + minutes);
    pos += 5;
  }
  // Catches whatever no step above consumed, such as text after "Z" or a fraction without seconds.
  if (pos != length) Refuse();
  FILETIME ft;
  // The calendar and clock ranges are checked here, since Digits only proves that the characters
  // are digits: month 13 fails at this call.
  if (!SystemTimeToFileTime(&st, &ft)) Refuse();
  uint64_t count = ((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) + micros * 10;
  // Local time plus offset: UTC is the local time minus the offset.
  const uint64_t shift = static_cast<uint64_t>(offsetMinutes < 0 ? -offsetMinutes : offsetMinutes) * 60 * kTicksPerSecond;
  // 12:00 with "+0300" becomes 09:00 UTC. The count is unsigned, so a shift larger than it must be
  // refused before subtracting, or it would wrap to a huge date.
  if (offsetMinutes > 0) {
    if (shift > count) Refuse();
    count -= shift;
  } else {
    count += shift;
  }
  Set(count);
}

CDateTime CDateTime::Now() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  // The constructor cuts the clock reading to whole microseconds.
  return CDateTime((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

CDateTime CDateTime::UnixEpoch() noexcept { return CDateTime(kUnixEpoch); }

CDateTime CDateTime::Span(DWORD seconds, DWORD microseconds) noexcept {
  CDateTime span;
  span.Set(static_cast<uint64_t>(seconds) * kTicksPerSecond + static_cast<uint64_t>(microseconds) * 10);
  return span;
}

FILETIME& CDateTime::ToFileTime(FILETIME& fileTime) const noexcept {
  fileTime.dwLowDateTime = m_low;
  fileTime.dwHighDateTime = m_high;
  return fileTime;
}

CDateTime& CDateTime::operator+=(const CDateTime& span) noexcept {
  Set(Count() + span.Count());
  return *this;
}

CDateTime& CDateTime::operator-=(const CDateTime& span) {
  if (span.Count() > Count()) Refuse();
  Set(Count() - span.Count());
  return *this;
}

CDateTime operator+(const CDateTime& value, const CDateTime& span) noexcept {
  CDateTime result(value);
  result += span;
  return result;
}

CDateTime operator-(const CDateTime& value, const CDateTime& span) {
  CDateTime result(value);
  result -= span;
  return result;
}

}  // namespace Tessaviro
