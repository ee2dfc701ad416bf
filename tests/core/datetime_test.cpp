/*
 * Checks how CDateTime turns generalized-time text into a 64-bit count of 100-nanosecond units
 * since 1601, and how it refuses bad text, adds, subtracts, compares and converts to FILETIME.
 * Expected values come from At, which starts from Unix seconds and so does not lean on the parser
 * being tested. The last test covers the SYSTEMTIME conversions, without CDateTime.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/AtlException.h"
#include "core/DateTime.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"

using Tessaviro::CDateTime;

namespace {

constexpr uint64_t kUnix = 116444736000000000ull;

// Expected count for a Unix time (as `date -u -d ... +%s` gives it).
uint64_t At(int64_t unixSeconds, uint64_t micros = 0) {
  // 11644473600 is the number of seconds from 1601 to 1970, so At(0) equals kUnix. A microsecond
  // is ten units, so At(0, 5) is kUnix + 50.
  return (static_cast<uint64_t>(unixSeconds) + 11644473600ull) * 10000000ull + micros * 10;
}

// S_OK stands for text that was accepted, so a bad text that parses shows up as a mismatch with
// E_FAIL.
HRESULT ParseError(const char* text) {
  try {
    CDateTime t(text);
  } catch (const ATL::CAtlException& e) {
    return e;
  }
  return S_OK;
}

}  // namespace

// The offset is taken off to reach UTC: +0300 moves the count back three hours, -0130 moves it
// forward 90 minutes. Fraction digits past the sixth are cut, not rounded: .1234567 gives 123456
// microseconds.
TEST(DateTime, ParsesGeneralizedTime) {
  struct Case {
    const char* text;
    uint64_t count;
  } cases[] = {
      {"20230101120000Z", At(1672574400)},
      {"20230101120000", At(1672574400)},
      {"20230101120000.5Z", At(1672574400, 500000)},
      {"20230101120000,5Z", At(1672574400, 500000)},
      {"20230101120000.123456Z", At(1672574400, 123456)},
      {"20230101120000.1234567Z", At(1672574400, 123456)},
      {"20230101120000+0300", At(1672574400 - 3 * 3600)},
      {"20230101120000-0130", At(1672574400 + 90 * 60)},
      {"2023010112Z", At(1672574400)},
      {"20240229000000Z", At(1709164800)},
      {"16010101000000Z", 0},
      {"19700101000000Z", kUnix},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CDateTime(c.text).Count(), c.count) << c.text;
  }
}

TEST(DateTime, RefusesWhatIsNotACalendarTime) {
  const char* bad[] = {
      "20231301120000Z", "20230100120000Z", "2023010", "", "20230229000000Z", "16000101000000Z",
      "20231231235960Z", "20230101240000Z", "20230101120000.Z", "20230101120000.5QZ", "20230101120000Q",
      "2023 101120000Z", "+2023101120000Z", "20230101120000+03", "20230101120000ZZ", "202301011",
      "20230101120000+2400",
  };
  for (const char* text : bad) EXPECT_EQ(ParseError(text), E_FAIL) << text;
}

TEST(DateTime, SpansAre64Bit) {
  EXPECT_EQ(CDateTime::Span(3600, 0).Count(), 36000000000ull);
  EXPECT_EQ(CDateTime::Span(0, 1000).Count(), 10000ull);
  // 600000000 microseconds are 6000000000 units, more than 32 bits hold, so a product formed in 32
  // bits would fail here.
  EXPECT_EQ(CDateTime::Span(0, 600000000).Count(), 6000000000ull);
  EXPECT_EQ(CDateTime::Span(0xFFFFFFFF, 0xFFFFFFFF).Count(), 0xFFFFFFFFull * 10000000ull + 0xFFFFFFFFull * 10);
}

TEST(DateTime, Arithmetic) {
  CDateTime t = CDateTime::UnixEpoch();
  CDateTime later = t + CDateTime::Span(0, 600000000);
  EXPECT_EQ(later.Count(), kUnix + 6000000000ull);
  EXPECT_EQ((later - CDateTime::Span(0, 600000000)).Count(), kUnix);
  CDateTime zero = t - t;
  EXPECT_EQ(zero.Count(), 0u);
  CDateTime small(100);
  EXPECT_THROW(small -= CDateTime(1000), ATL::CAtlException);
  EXPECT_EQ(small.Count(), 100u);  // unchanged after the refusal
  try {
    small - CDateTime(1000);
    ADD_FAILURE();
  } catch (const ATL::CAtlException& e) {
    EXPECT_EQ(static_cast<HRESULT>(e), E_FAIL);
  }
}

TEST(DateTime, OrderingAndFileTime) {
  // The larger value has a low half of zero and the smaller one a high half of zero, so comparing
  // low halves alone would reverse the order.
  EXPECT_TRUE(CDateTime(1ull << 32) > CDateTime(0xFFFFFFF0ull));
  EXPECT_TRUE(CDateTime(0xFFFFFFF0ull) < CDateTime(1ull << 32));
  EXPECT_FALSE(CDateTime(10) < CDateTime(10));
  FILETIME ft{};
  CDateTime::UnixEpoch().ToFileTime(ft);
  EXPECT_EQ(ft.dwLowDateTime, 0xD53E8000u);
  EXPECT_EQ(ft.dwHighDateTime, 0x019DB1DEu);
  EXPECT_EQ(CDateTime().Count(), kUnix);
  // Counts are kept in whole microseconds, so the last decimal digit is dropped.
  EXPECT_EQ(CDateTime(123456789ull).Count(), 123456780ull);
}

TEST(DateTime, NowIsWholeMicrosecondsNearTheClock) {
  CDateTime now = CDateTime::Now();
  EXPECT_EQ(now.Count() % 10, 0u);
  EXPECT_GT(now.Count(), At(1700000000));
}

TEST(FileTime, RoundTripsCalendarTimes) {
  const SYSTEMTIME times[] = {
      {1601, 1, 1, 1, 0, 0, 0, 0}, {2000, 2, 2, 29, 23, 59, 59, 999}, {2023, 12, 0, 31, 12, 0, 0, 0},
      {30827, 12, 0, 31, 23, 59, 59, 999}, {1900, 3, 4, 1, 0, 0, 0, 0},
  };
  for (const auto& st : times) {
    FILETIME ft;
    ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
    EXPECT_EQ(back.wYear, st.wYear);
    EXPECT_EQ(back.wMonth, st.wMonth);
    EXPECT_EQ(back.wDay, st.wDay);
    EXPECT_EQ(back.wHour, st.wHour);
    EXPECT_EQ(back.wSecond, st.wSecond);
    EXPECT_EQ(back.wMilliseconds, st.wMilliseconds);
  }
  // The weekday given here is 0, but 1 January 1601 was a Monday: the 1 that comes back must be
  // worked out from the date, not carried over.
  SYSTEMTIME monday{1601, 1, 0, 1, 0, 0, 0, 0};
  FILETIME ft;
  SystemTimeToFileTime(&monday, &ft);
  SYSTEMTIME back;
  FileTimeToSystemTime(&ft, &back);
  EXPECT_EQ(back.wDayOfWeek, 1);
}
