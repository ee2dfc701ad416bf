// File times (100-nanosecond intervals since 1601-01-01 00:00:00 UTC) and calendar times, with the
// platform's range checks: years 1601 to 30827, real month lengths, no leap seconds.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

namespace platform {
// 1970-01-01 00:00:00 UTC, the Unix epoch, counted from the file-time epoch 1601-01-01.
constexpr int64_t kUnixEpochSeconds = 11644473600LL;
constexpr uint64_t kFileTimeTicksPerSecond = 10000000ULL;
constexpr uint64_t kUnixEpochFileTime = static_cast<uint64_t>(kUnixEpochSeconds) * kFileTimeTicksPerSecond;
}  // namespace platform

// The current UTC time as a file time.
void GetSystemTimeAsFileTime(LPFILETIME fileTime);
void GetSystemTime(LPSYSTEMTIME systemTime);

// Fails (ERROR_INVALID_PARAMETER) for a field outside its range; wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* systemTime, LPFILETIME fileTime);
// Fails (ERROR_INVALID_PARAMETER) for a file time whose high bit is set.
BOOL FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
