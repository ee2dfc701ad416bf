// GeneralizedTime parsing, formatting, setters, comparison and time_t conversion.
#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;

namespace {

struct TimeFixture {
  ASN1BERDecodeBuffer buf;
  const char* text = nullptr;
  ASN1CGeneralizedTime t{buf, text};
  explicit TimeFixture(const char* initial = nullptr) : text(initial) {}
};

}  // namespace

TEST(Asn1rtGeneralizedTime, ParseAndFormatTable) {
  struct Row {
    const char* in;
    int status;
    const char* out;   // text after setUTC of the parsed UTC flag (re-format)
  } rows[] = {
      {"202402291530Z", 0, "202402291530Z"},
      {"20240229153000Z", 0, "202402291530Z"},
      {"20230229120000Z", ASN_E_INV_TIME, ""},
      {"21000229120000Z", ASN_E_INV_TIME, ""},
      {"20000229120000Z", 0, "2000022912Z"},
      {"2024010112", 0, "2024010112"},
      {"2024010124", ASN_E_INV_TIME, ""},
      {"20240101123045.5Z", 0, "20240101123045.5Z"},
      {"20240101123045.123Z", 0, "20240101123045.123Z"},   // several fraction digits and Z
      {"20240101123045,25Z", 0, "20240101123045.25Z"},
      {"20240101123045.000001Z", 0, "20240101123045.000001Z"},
      {"20240101123045.1234567890Z", ASN_E_INV_TIME, ""},
      {"202401011230.5Z", ASN_E_INV_TIME, ""},               // fraction only after seconds
      {"20240101123045.Z", ASN_E_INV_TIME, ""},
      {"20240101120000+0130", 0, "2024010112+0130"},
      {"20240101120000-05", 0, "2024010112-05"},
      {"20240101120000+0030", 0, "2024010112+0030"},
      {"20240101120000+1300", ASN_E_INV_TIME, ""},
      {"20240101120000+0160", ASN_E_INV_TIME, ""},
      {"2024022", ASN_E_INV_TIME, ""},                       // short text
      {"20240101120000Zjunk", ASN_E_INV_TIME, ""},
      {"20240101 12", ASN_E_INV_TIME, ""},
      {"2024-1-01120000Z", ASN_E_INV_TIME, ""},
      {"", ASN_E_INV_TIME, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    TimeFixture f;
    int stat = f.t.parse(r.in);
    EXPECT_EQ(stat, r.status);
    if (stat == 0) {
      EXPECT_STREQ(f.text, r.out);
    }
  }
}

TEST(Asn1rtGeneralizedTime, FieldsAndFractions) {
  TimeFixture f("20240101123045.125Z");
  EXPECT_EQ(f.t.getYear(), 2024);
  EXPECT_EQ(f.t.getMonth(), 1);
  EXPECT_EQ(f.t.getHour(), 12);
  EXPECT_EQ(f.t.getSecond(), 45);
  EXPECT_EQ(f.t.getFraction(), 125);
  EXPECT_EQ(f.t.getFractionDigits(), 3);
  EXPECT_EQ(f.t.getUTC(), 1);
  TimeFixture bad("2024");
  EXPECT_EQ(bad.t.getYear(), ASN_E_INV_TIME);
  EXPECT_EQ(bad.buf.getStatus(), ASN_E_INV_TIME);
  EXPECT_EQ(bad.buf.getErrorInfo().count, 1);
}

TEST(Asn1rtGeneralizedTime, SettersValidateAndReformat) {
  TimeFixture f("2024013112");
  EXPECT_EQ(f.t.setMonth(2), ASN_E_INV_TIME);
  EXPECT_EQ(f.t.setHour(24), ASN_E_INV_TIME);
  EXPECT_EQ(f.t.setDiff(721), ASN_E_INV_TIME);
  EXPECT_EQ(f.t.setDiff(-90), 0);
  EXPECT_EQ(f.t.getDiffHour(), -1);
  EXPECT_EQ(f.t.getDiffMinute(), -30);
  EXPECT_EQ(f.t.setUTC(false), 0);
  EXPECT_STREQ(f.text, "2024013112-0130");
  EXPECT_EQ(f.t.setDiff(5, -30), 0);
  EXPECT_STREQ(f.text, "2024013112+0530");
  EXPECT_EQ(f.t.setMinute(5), 0);
  EXPECT_EQ(f.t.setFraction(7), 0);
  EXPECT_STREQ(f.text, "20240131120500.7+0530");
  EXPECT_EQ(f.t.setFraction(1000, 3), ASN_E_INV_TIME);
  EXPECT_EQ(f.t.setYear(2023), 0);
  EXPECT_EQ(f.t.setDay(29), 0);
  EXPECT_EQ(f.t.setMonth(2), ASN_E_INV_TIME);   // 29 February 2023
  EXPECT_EQ(f.t.setYear(10000), ASN_E_INV_TIME);

  // Building from an empty text, field by field.
  TimeFixture b;
  b.t.clear();
  EXPECT_EQ(b.t.setYear(2024), 0);
  EXPECT_EQ(b.t.setMonth(2), 0);
  EXPECT_EQ(b.t.setDay(29), 0);
  EXPECT_EQ(b.t.setHour(0), 0);
  EXPECT_EQ(b.t.setUTC(true), 0);
  EXPECT_STREQ(b.text, "2024022900Z");
}

// A setter whose fields the text cannot show (a "Z" text moved past year 9999) returns the
// failure and leaves the text and every field as they were; the next setter starts from them.
TEST(Asn1rtGeneralizedTime, SetterThatCannotFormatChangesNothing) {
  struct Row {
    const char* text;
    int (*set)(ASN1CTime&);
    int diff, utc, minute;   // read back after the failure
  } rows[] = {
      {"99991231235959.9-1259", [](ASN1CTime& t) { return t.setUTC(true); }, -779, 0, 59},
      {"9999123123Z", [](ASN1CTime& t) { return t.setDiff(-12, 0); }, 0, 1, 0},
      {"9999123123Z", [](ASN1CTime& t) { return t.setDiff(-61); }, 0, 1, 0},
      {"9999123123Z", [](ASN1CTime& t) { return t.setDiffHour(-1); }, 0, 1, 0},
      {"99991231233000-0030", [](ASN1CTime& t) { return t.setUTC(true); }, -30, 0, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    TimeFixture f(r.text);
    const std::string before = f.text;
    EXPECT_EQ(r.set(f.t), ASN_E_INV_TIME);
    EXPECT_EQ(f.text, before);
    EXPECT_EQ(f.t.getDiff(), r.diff);
    EXPECT_EQ(f.t.getUTC(), r.utc);
    EXPECT_EQ(f.t.getMinute(), r.minute);
    EXPECT_EQ(f.t.getYear(), 9999);
    EXPECT_EQ(f.t.setSecond(1), 0);   // formats from the fields kept
    EXPECT_EQ(std::string(f.text).substr(0, 10), "9999123123");
  }
  // A field setter on a UTC text with an offset: minute 30 of 23:00 at -00:30 is past 9999.
  TimeFixture g("9999123123Z");
  ASSERT_EQ(g.t.setDiff(-30), 0);
  EXPECT_STREQ(g.text, "999912312330Z");
  EXPECT_EQ(g.t.setMinute(30), ASN_E_INV_TIME);
  EXPECT_STREQ(g.text, "999912312330Z");
  EXPECT_EQ(g.t.getMinute(), 0);
}

TEST(Asn1rtGeneralizedTime, UtcConversionAcrossYearBoundary) {
  TimeFixture f("20240101003000+01");
  EXPECT_EQ(f.t.setUTC(true), 0);
  EXPECT_STREQ(f.text, "202312312330Z");
  TimeFixture g("20231231233000-0100");
  EXPECT_EQ(g.t.setUTC(true), 0);
  EXPECT_STREQ(g.text, "202401010030Z");
}

// On a "Z" text the offset set is kept in the fields and only the written text is moved to UTC.
TEST(Asn1rtGeneralizedTime, OffsetOnUtcTextReadsBack) {
  struct Row {
    int minutes;
    int hours, mins;   // offset read back
    int hour;          // hour field read back
    const char* text;
  } rows[] = {
      {-90, -1, -30, 12, "202401311330Z"},
      {90, 1, 30, 12, "202401311030Z"},
      {720, 12, 0, 12, "2024013100Z"},
      {-720, -12, 0, 12, "2024020100Z"},
      {0, 0, 0, 12, "2024013112Z"},
  };
  for (const Row& r : rows) {
    TimeFixture f("20240131120000Z");
    EXPECT_EQ(f.t.setDiff(r.minutes), 0) << r.minutes;
    EXPECT_EQ(f.t.getDiffHour(), r.hours) << r.minutes;
    EXPECT_EQ(f.t.getDiffMinute(), r.mins) << r.minutes;
    EXPECT_EQ(f.t.getDiff(), r.minutes) << r.minutes;
    EXPECT_EQ(f.t.getHour(), r.hour) << r.minutes;
    EXPECT_STREQ(f.text, r.text) << r.minutes;
    // Formatting again (any setter) does not move the text a second time.
    EXPECT_EQ(f.t.setSecond(0), 0);
    EXPECT_STREQ(f.text, r.text) << r.minutes;
  }
}

TEST(Asn1rtGeneralizedTime, TextOutlivesTheControl) {
  ASN1BERDecodeBuffer buf;
  const char* text = "20240101120000Z";
  {
    ASN1CGeneralizedTime t(buf, text);
    ASSERT_EQ(t.setMinute(1), 0);
  }
  EXPECT_STREQ(text, "202401011201Z");   // on the buffer's heap, not inside the control
}

TEST(Asn1rtGeneralizedTime, CompareAsInstants) {
  TimeFixture a("20240101000000Z"), b("20231231235959Z"), c("20240101000000Z");
  EXPECT_GT(a.t.compare(b.t), 0);
  EXPECT_TRUE(a.t == c.t);
  TimeFixture d("20240101003000+0100"), e("20231231233000Z");
  EXPECT_EQ(d.t.compare(e.t), 0);   // the offset moves it across midnight
  TimeFixture f("20240101000000.5Z"), g("20240101000000.49Z");
  EXPECT_TRUE(f.t > g.t);
  EXPECT_TRUE(g.t <= f.t);
}

// A text that does not parse is no instant: either side gives the parse failure, never 0.
TEST(Asn1rtGeneralizedTime, CompareWithUnparsableText) {
  TimeFixture good("20240101000000Z"), bad("garbage"), worse("2024");
  EXPECT_EQ(good.t.compare(bad.t), ASN_E_INV_TIME);
  EXPECT_FALSE(good.t == bad.t);
  EXPECT_TRUE(good.t != bad.t);
  EXPECT_EQ(bad.t.compare(good.t), ASN_E_INV_TIME);
  EXPECT_FALSE(bad.t == good.t);
  EXPECT_FALSE(bad.t == worse.t);
  EXPECT_EQ(bad.buf.getStatus(), ASN_E_INV_TIME);
}

TEST(Asn1rtGeneralizedTime, TimeTRoundTrips) {
  TimeFixture z("20240229153000Z");
  EXPECT_EQ(z.t.getTime(), static_cast<time_t>(1709220600));
  TimeFixture off("20240229183000+0300");
  EXPECT_EQ(off.t.getTime(), static_cast<time_t>(1709220600));
  TimeFixture s;
  ASSERT_EQ(s.t.setTime(1709220600, false), 0);
  EXPECT_STREQ(s.text, "202402291530Z");

  const char* oldTz = std::getenv("TZ");
  std::string saved = oldTz != nullptr ? oldTz : "";
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  TimeFixture local;
  ASSERT_EQ(local.t.setTime(1709220600, true), 0);
  EXPECT_STREQ(local.text, "2024022921+0530");
  EXPECT_EQ(local.t.getTime(), static_cast<time_t>(1709220600));
  TimeFixture plain("20240229210000");   // neither Z nor offset: local time
  EXPECT_EQ(plain.t.getTime(), static_cast<time_t>(1709220600));
  if (oldTz != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}
