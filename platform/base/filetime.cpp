/*
 * Converts between calendar fields and 100-nanosecond ticks counted from 1601, and reads the
 * system clock in either form. The arithmetic runs on 64-bit counts of ticks, seconds and days;
 * the two DWORD halves are joined or split only at the edges. Both converters check their input
 * before writing, so a failed call sets the last error and leaves the output as it was.
 */
#include "platform/base/filetime.h"

#include <ctime>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

constexpr uint64_t kTicksPerSecond = platform::kFileTimeTicksPerSecond;
constexpr uint64_t kSecondsPerDay = 86400;

bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
  static const unsigned days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month counts from 1 and must be 1 to 12, or the index leaves the table.
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Days from 1601-01-01 to the given date (proleptic Gregorian calendar).
uint64_t DaysFrom1601(unsigned y, unsigned m, unsigned d) {
  uint64_t years = y - 1601;
  // The count starts just after the leap year 1600, so plain division finds the leap days passed:
  // for 1605, years is 4 and days 1460 + 1 = 1461.
  uint64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  for (unsigned i = 1; i < m; ++i) days += DaysInMonth(y, i);
  return days + d - 1;
}

uint64_t ToTicks(const FILETIME& ft) { return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

void FromTicks(uint64_t ticks, FILETIME& ft) {
  ft.dwLowDateTime = static_cast<DWORD>(ticks);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
}

}  // namespace

void GetSystemTimeAsFileTime(LPFILETIME fileTime) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t ticks = (static_cast<uint64_t>(now.tv_sec) + platform::kUnixEpochSeconds) * kTicksPerSecond +
                   static_cast<uint64_t>(now.tv_nsec) / 100;
  FromTicks(ticks, *fileTime);
}

void GetSystemTime(LPSYSTEMTIME systemTime) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToSystemTime(&ft, systemTime);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME fileTime) {
  // The month is tested before the day because DaysInMonth indexes by it. The last year, 30827,
  // keeps the tick count below 2^63, so FileTimeToSystemTime accepts the result.
  if (st == nullptr || fileTime == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
      st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 ||
      st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t seconds = DaysFrom1601(st->wYear, st->wMonth, st->wDay) * kSecondsPerDay + st->wHour * 3600ull +
                     st->wMinute * 60ull + st->wSecond;
  FromTicks(seconds * kTicksPerSecond + st->wMilliseconds * 10000ull, *fileTime);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME st) {
  if (fileTime == nullptr || st == nullptr || (fileTime->dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t ticks = ToTicks(*fileTime);
  uint64_t seconds = ticks / kTicksPerSecond;
  uint64_t days = seconds / kSecondsPerDay;
  uint64_t rest = seconds % kSecondsPerDay;
  // Ticks below a millisecond are cut off, so converting there and back can lose up to 9999 ticks.
  st->wMilliseconds = static_cast<WORD>((ticks % kTicksPerSecond) / 10000);
  st->wHour = static_cast<WORD>(rest / 3600);
  st->wMinute = static_cast<WORD>(rest / 60 % 60);
  st->wSecond = static_cast<WORD>(rest % 60);
  st->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  unsigned year = 1601;
  // 400 years of the Gregorian calendar are exactly 146097 days.
  year += static_cast<unsigned>(days / 146097 * 400);
  days %= 146097;
  while (days >= (IsLeap(year) ? 366u : 365u)) days -= IsLeap(year++) ? 366 : 365;
  unsigned month = 1;
  while (days >= DaysInMonth(year, month)) days -= DaysInMonth(year, month++);
  st->wYear = static_cast<WORD>(year);
  st->wMonth = static_cast<WORD>(month);
  // What remains in days counts from zero within the month.
  st->wDay = static_cast<WORD>(days + 1);
  return TRUE;
}
