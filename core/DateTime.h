// Tessaviro::CDateTime: a point in time, or a span, in 100-nanosecond intervals since
// 1601-01-01 00:00:00 UTC (the file-time scale), held as two 32-bit halves, high half first.
// All arithmetic is on the full 64-bit count.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace Tessaviro {

class CDateTime {
 public:
  // 1970-01-01 00:00:00 UTC.
  CDateTime() noexcept;
  // A count of 100-ns intervals, rounded down to whole microseconds.
  explicit CDateTime(uint64_t count) noexcept;
  // GeneralizedTime text: YYYYMMDD[hh[mm[ss[(.|,)fraction]]]] then "Z", nothing (taken as UTC) or
  // an offset "+hhmm"/"-hhmm" (applied). Fractions beyond microseconds are cut. Anything else, or a
  // date the calendar does not have, throws ATL::CAtlException(E_FAIL).
  explicit CDateTime(const char* text);
  CDateTime(const CDateTime&) noexcept = default;
  CDateTime& operator=(const CDateTime&) noexcept = default;

  static CDateTime Now();
  static CDateTime UnixEpoch() noexcept;
  // seconds × 10,000,000 + microseconds × 10, in 64 bits.
  static CDateTime Span(DWORD seconds, DWORD microseconds) noexcept;

  FILETIME& ToFileTime(FILETIME& fileTime) const noexcept;
  uint64_t Count() const noexcept { return (static_cast<uint64_t>(m_high) << 32) | m_low; }

  CDateTime& operator+=(const CDateTime& span) noexcept;
  // Throws ATL::CAtlException(E_FAIL), leaving the value unchanged, when the span is larger.
  CDateTime& operator-=(const CDateTime& span);

  bool operator<(const CDateTime& other) const noexcept { return Count() < other.Count(); }
  bool operator>(const CDateTime& other) const noexcept { return Count() > other.Count(); }
  bool operator==(const CDateTime& other) const noexcept { return Count() == other.Count(); }

 private:
  void Set(uint64_t count) noexcept {
    m_high = static_cast<DWORD>(count >> 32);
    m_low = static_cast<DWORD>(count);
  }

  DWORD m_high = 0;
  DWORD m_low = 0;
};

CDateTime operator+(const CDateTime& value, const CDateTime& span) noexcept;
CDateTime operator-(const CDateTime& value, const CDateTime& span);

}  // namespace Tessaviro
