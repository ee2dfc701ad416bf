// File times (100-nanosecond intervals since 1601-01-01 00:00:00 UTC) and calendar times, with the
// platform's range checks: years 1601 to 30827, real month lengths, no leap seconds.
#pragma once

#include "platform/base/types.h"

// The current UTC time as a file time.
void GetSystemTimeAsFileTime(LPFILETIME fileTime);
void GetSystemTime(LPSYSTEMTIME systemTime);

// Fails (ERROR_INVALID_PARAMETER) for a field outside its range; wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// Fails (ERROR_INVALID_PARAMETER) for a file time whose high bit is set.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
