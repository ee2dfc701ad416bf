// GeneralizedTime controls: a strict positional parser (YYYYMMDDHH[MM[SS[.f...]]][Z|+-HH[MM]]),
// formatting into the context's data heap, exact instants for comparison and time_t.
#include <cstdio>
#include <cstring>

#include "asn1/runtime/rtsrc/ASN1CTime.h"

// Keeps a time in two forms, the text that mpText points to and a set of numeric fields, and
// converts between them. The getters, setters, compare and getTime first call ensureParsed, which
// fills the fields from the text and records that in mParsed. A setter checks its value, saves the
// fields, changes them and calls commit, which writes a new text or puts the old fields back. The
// base class does the field work, while parse and format in ASN1CGeneralizedTime know the text's
// layout. Comparison and the shift to UTC go through day counts from 1970.
static const char kModule[] = "asn1/runtime/rtsrc/ASN1CTime";

namespace {

// Negative, so the tests for a year or hour below 0 and a month or day below 1 also catch a field
// that is not set. For an empty text the getters of these fields return it as it is.
constexpr int16_t kNotSet = -3;
constexpr int64_t kNanosPerSecond = 1000000000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Exactly n digits at p (advanced); false when any is missing.
bool Digits(const char*& p, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    if (!IsDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  p += n;
  *out = v;
  return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts a leap day at the end: January and February belong to
  // the year before.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  // The month term gives the days before a month counted from March: 0 for March, 31 for April, 61
  // for May.
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the count from 0000-03-01 to 1970-01-01. For
  // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int* y, int* m, int* d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365; the last day of an era, doe 146096, becomes
  // 145999 and stays in year 399.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = static_cast<int>(era * 400 + yoe + (*m <= 2));
}

int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// A day that is valid for the fields as they stand; fields not set pass.
bool DayFits(int year, int month, int day) {
  // Lets the fields be set in any order after clear; the check is made again when the missing
  // field comes.
  if (day == kNotSet || month == kNotSet) return true;
  if (day < 1 || day > 31) return false;
  if (year == kNotSet) return day <= (month == 2 ? 29 : DaysInMonth(2000, month));
  return day <= DaysInMonth(year, month);
}

}  // namespace

ASN1CTime::ASN1CTime(ASN1MessageBufferIF& msgBuf, const char*& text) : ASN1CTime(msgBuf, &text) {}

ASN1CTime::ASN1CTime(ASN1MessageBufferIF& msgBuf, const char** text)
    : ASN1CType(msgBuf), mpText(text) {
  // The text is not read here. Parsing waits for the first access, so the caller may fill in the
  // pointer after construction.
  resetFields();
  mParsed = 0;
}

ASN1CTime::~ASN1CTime() = default;

void ASN1CTime::resetFields() {
  mYear = mMonth = mDay = mHour = kNotSet;
  mMinute = mSecond = 0;
  mDiffHour = mDiffMin = 0;
  mFraction = 0;
  mFracDigits = 0;
  mUTC = 0;
}

int ASN1CTime::fail(int status) {
  ASN1RunContext* ctxt = getCtxtPtr();
  if (ctxt != nullptr) return rtErrPush(&ctxt->errInfo, status, kModule, __LINE__);
  return status;
}

int ASN1CTime::reformat() {
  // An incomplete date is no error: after clear the text stays empty until year, month, day and
  // hour are all set.
  if (mYear < 0 || mMonth < 1 || mDay < 1 || mHour < 0) return 0;
  return format();
}

ASN1CTime::Fields ASN1CTime::saveFields() const {
  return {mYear, mMonth, mDay, mHour, mMinute, mSecond, mDiffHour, mDiffMin, mFraction, mFracDigits, mUTC};
}

int ASN1CTime::commit(const Fields& before) {
  int stat = reformat();
  if (stat != 0) {
    // The text cannot show the new fields (a "Z" text moved past year 9999, no memory): the
    // text was not touched, so the fields go back to what it shows.
    mYear = before.year;
    mMonth = before.month;
    mDay = before.day;
    mHour = before.hour;
    mMinute = before.minute;
    mSecond = before.second;
    mDiffHour = before.diffHour;
    mDiffMin = before.diffMin;
    mFraction = before.fraction;
    mFracDigits = before.fracDigits;
    mUTC = before.utc;
  }
  return stat;
}

int ASN1CTime::ensureParsed() {
  // mParsed stays 0 when parse fails, so the next access parses and reports again. Once it is 1
  // the text is not read again here, even if the caller changes it.
  if (mParsed) return 0;
  if (mpText == nullptr || *mpText == nullptr || **mpText == '\0') {
    resetFields();
    mParsed = 1;
    return 0;
  }
  return parse(*mpText);
}

#define GETTER(name, expr)      \
  int ASN1CTime::name() {       \
    int stat = ensureParsed();  \
    return stat != 0 ? stat : (expr); \
  }
GETTER(getYear, mYear)
GETTER(getMonth, mMonth)
GETTER(getDay, mDay)
GETTER(getHour, mHour)
GETTER(getMinute, mMinute)
GETTER(getSecond, mSecond)
GETTER(getFraction, static_cast<int>(mFraction))
GETTER(getFractionDigits, mFracDigits)
GETTER(getDiffHour, mDiffHour)
GETTER(getDiffMinute, mDiffMin)
GETTER(getDiff, mDiffHour * 60 + mDiffMin)
GETTER(getUTC, mUTC)
#undef GETTER

int64_t ASN1CTime::instantMillis() const {
  int64_t days = DaysFromCivil(mYear, mMonth, mDay);
  int64_t seconds = days * 86400 + mHour * 3600 + mMinute * 60 + mSecond -
                    (mDiffHour * 60 + mDiffMin) * 60;
  return seconds * 1000 + static_cast<int64_t>(mFraction) * 1000 / Pow10(mFracDigits);
}

time_t ASN1CTime::getTime() {
  if (ensureParsed() != 0 || mYear < 0 || mMonth < 1 || mDay < 1 || mHour < 0) return static_cast<time_t>(-1);
  if (mUTC || mDiffHour != 0 || mDiffMin != 0) {
    int64_t days = DaysFromCivil(mYear, mMonth, mDay);
    return static_cast<time_t>(days * 86400 + mHour * 3600 + mMinute * 60 + mSecond -
                               (mDiffHour * 60 + mDiffMin) * 60);
  }
  // With no Z and a zero offset the fields are taken as local time, and a tm_isdst of -1 lets
  // mktime decide about daylight saving.
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = mYear - 1900;
  t.tm_mon = mMonth - 1;
  t.tm_mday = mDay;
  t.tm_hour = mHour;
  t.tm_min = mMinute;
  t.tm_sec = mSecond;
  t.tm_isdst = -1;
  return mktime(&t);
}

int ASN1CTime::setUTC(bool utc) {
  int stat = ensureParsed();
  if (stat != 0) return stat;
  const Fields before = saveFields();
  // Only the mark changes; format does the shift. 12:00 at +02:00 then reads as 10Z, and
  // setUTC(false) brings 12+02 back.
  mUTC = utc ? 1 : 0;
  return commit(before);
}

int ASN1CTime::setField(int16_t* field, int value, bool valid) {
  if (!valid) return fail(ASN_E_INV_TIME);
  const Fields before = saveFields();
  *field = static_cast<int16_t>(value);
  return commit(before);
}

int ASN1CTime::setYear(int year) {
  int stat = ensureParsed();
  return stat != 0 ? stat : setField(&mYear, year, year >= 0 && year <= 9999 && DayFits(year, mMonth, mDay));
}

int ASN1CTime::setMonth(int month) {
  int stat = ensureParsed();
  // The range test must stand before DayFits, which indexes the month table. 31 January cannot go
  // to April until the day is lowered.
  return stat != 0 ? stat : setField(&mMonth, month, month >= 1 && month <= 12 && DayFits(mYear, month, mDay));
}

int ASN1CTime::setDay(int day) {
  int stat = ensureParsed();
  return stat != 0 ? stat : setField(&mDay, day, day >= 1 && day <= 31 && DayFits(mYear, mMonth, day));
}

int ASN1CTime::setHour(int hour) {
  int stat = ensureParsed();
  return stat != 0 ? stat : setField(&mHour, hour, hour >= 0 && hour <= 23);
}

int ASN1CTime::setMinute(int minute) {
  int stat = ensureParsed();
  return stat != 0 ? stat : setField(&mMinute, minute, minute >= 0 && minute <= 59);
}

int ASN1CTime::setSecond(int second) {
  int stat = ensureParsed();
  return stat != 0 ? stat : setField(&mSecond, second, second >= 0 && second <= 59);
}

int ASN1CTime::setFraction(int fraction, int digits) {
  int stat = ensureParsed();
  if (stat != 0) return stat;
  // The fraction must have no more digits than stated. The count keeps the leading zeros: 5 with 3
  // digits is .005, and 0 digits allow only 0.
  if (digits < 0 || digits > 9 || fraction < 0 || fraction >= Pow10(digits)) {
    return fail(ASN_E_INV_TIME);
  }
  const Fields before = saveFields();
  mFraction = static_cast<uint32_t>(fraction);
  mFracDigits = static_cast<uint8_t>(digits);
  return commit(before);
}

int ASN1CTime::setDiffHour(int hours) {
  int stat = ensureParsed();
  return stat != 0 ? stat : setField(&mDiffHour, hours, hours >= -12 && hours <= 12);
}

int ASN1CTime::setDiff(int minutes) {
  int stat = ensureParsed();
  if (stat != 0) return stat;
  if (minutes < -720 || minutes > 720) return fail(ASN_E_INV_TIME);
  const Fields before = saveFields();
  // Division and remainder both round toward zero, so the parts share the sign: -330 gives -5 and
  // -30.
  mDiffHour = static_cast<int16_t>(minutes / 60);
  mDiffMin = static_cast<int16_t>(minutes % 60);
  return commit(before);
}

int ASN1CTime::setDiff(int hours, int minutes) {
  int stat = ensureParsed();
  if (stat != 0) return stat;
  if (hours < -12 || hours > 12 || minutes <= -60 || minutes >= 60) return fail(ASN_E_INV_TIME);
  int m = minutes < 0 ? -minutes : minutes;
  const Fields before = saveFields();
  mDiffHour = static_cast<int16_t>(hours);
  mDiffMin = static_cast<int16_t>(hours < 0 ? -m : m);
  return commit(before);
}

const char* ASN1CTime::clear() {
  resetFields();
  // Marked as parsed, so the setters can then fill the fields one at a time.
  mParsed = 1;
  if (mpText != nullptr) *mpText = "";
  return mpText != nullptr ? *mpText : "";
}

int ASN1CTime::compare(ASN1CTime& other) {
  // An unparsable text is no instant: its parse failure (-31, negative) is the result, so it
  // never compares equal to anything.
  if (int stat = ensureParsed(); stat != 0) return stat;
  if (int stat = other.ensureParsed(); stat != 0) return stat;
  // A time that is not complete sorts before a complete one.
  if (mYear < 0 || mMonth < 1 || mDay < 1 || mHour < 0) return other.mYear < 0 ? 0 : -1;
  if (other.mYear < 0 || other.mMonth < 1 || other.mDay < 1 || other.mHour < 0) return 1;
  // Compare whole seconds, then the fractions scaled to nanoseconds.
  int64_t a = instantMillis() / 1000, b = other.instantMillis() / 1000;
  if (a != b) return a < b ? -1 : 1;
  // The power of ten divides a billion exactly for 0 to 9 digits, so .5 and .50 both become
  // 500000000 and are equal.
  int64_t fa = static_cast<int64_t>(mFraction) * (kNanosPerSecond / Pow10(mFracDigits));
  int64_t fb = static_cast<int64_t>(other.mFraction) * (kNanosPerSecond / Pow10(other.mFracDigits));
  return fa < fb ? -1 : fa > fb ? 1 : 0;
}

ASN1CGeneralizedTime::ASN1CGeneralizedTime(ASN1MessageBufferIF& msgBuf, const char*& text)
    : ASN1CTime(msgBuf, &text) {}

ASN1CGeneralizedTime::ASN1CGeneralizedTime(ASN1MessageBufferIF& msgBuf, const char** text)
    : ASN1CTime(msgBuf, text) {}

ASN1CGeneralizedTime::~ASN1CGeneralizedTime() = default;

int ASN1CGeneralizedTime::parse(const char* text) {
  if (text == nullptr) return fail(ASN_E_INV_TIME);
  const char* p = text;
  // Everything is read into locals, so a text that fails leaves the fields as they were.
  int year, month, day, hour, minute = 0, second = 0, fraction = 0, fracDigits = 0;
  int diffHour = 0, diffMin = 0, utc = 0;
  if (!Digits(p, 4, &year) || !Digits(p, 2, &month) || !Digits(p, 2, &day) || !Digits(p, 2, &hour)) {
    return fail(ASN_E_INV_TIME);
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23) {
    return fail(ASN_E_INV_TIME);
  }
  bool haveSeconds = false;
  if (IsDigit(*p)) {
    if (!Digits(p, 2, &minute) || minute > 59) return fail(ASN_E_INV_TIME);
    if (IsDigit(*p)) {
      if (!Digits(p, 2, &second) || second > 59) return fail(ASN_E_INV_TIME);
      haveSeconds = true;
    }
  }
  if (*p == '.' || *p == ',') {
    if (!haveSeconds) return fail(ASN_E_INV_TIME);
    ++p;
    while (IsDigit(*p)) {
      // Nine digits keep the value below a billion, inside int and the nanosecond scale used by
      // compare.
      if (fracDigits == 9) return fail(ASN_E_INV_TIME);
      fraction = fraction * 10 + (*p++ - '0');
      ++fracDigits;
    }
    if (fracDigits == 0) return fail(ASN_E_INV_TIME);
  }
  if (*p == 'Z') {
    utc = 1;
    ++p;
  } else if (*p == '+' || *p == '-') {
    int sign = *p++ == '-' ? -1 : 1;
    if (!Digits(p, 2, &diffHour) || diffHour > 12) return fail(ASN_E_INV_TIME);
    if (IsDigit(*p) && (!Digits(p, 2, &diffMin) || diffMin > 59)) return fail(ASN_E_INV_TIME);
    // Both parts take the sign, so -0530 becomes -5 and -30 and getDiff can add them to -330.
    diffHour *= sign;
    diffMin *= sign;
  }
  if (*p != '\0') return fail(ASN_E_INV_TIME);

  mYear = static_cast<int16_t>(year);
  mMonth = static_cast<int16_t>(month);
  mDay = static_cast<int16_t>(day);
  mHour = static_cast<int16_t>(hour);
  mMinute = static_cast<int16_t>(minute);
  mSecond = static_cast<int16_t>(second);
  mFraction = static_cast<uint32_t>(fraction);
  mFracDigits = static_cast<uint8_t>(fracDigits);
  mDiffHour = static_cast<int16_t>(diffHour);
  mDiffMin = static_cast<int16_t>(diffMin);
  mUTC = static_cast<uint8_t>(utc);
  mParsed = 1;
  // A text from elsewhere is also written out to mpText, while the held text, known by its
  // pointer, stays as it is spelled.
  if (mpText != nullptr && text != *mpText) return format();
  return 0;
}

int ASN1CGeneralizedTime::format() {
  if (mYear < 0 || mMonth < 1 || mDay < 1 || mHour < 0) return fail(ASN_E_INV_TIME);
  int year = mYear, month = mMonth, day = mDay, hour = mHour, minute = mMinute, second = mSecond;
  if (mUTC && (mDiffHour != 0 || mDiffMin != 0)) {
    // A "Z" text shows the instant in UTC: the offset is subtracted for the text only, so the
    // fields (the offset among them) keep what was set and read back unchanged.
    int64_t seconds = DaysFromCivil(mYear, mMonth, mDay) * 86400 + mHour * 3600 + mMinute * 60 +
                      mSecond - (mDiffHour * 60 + mDiffMin) * 60;
    // Rounds down, so the rest of the day is not negative: -1 second is day -1 with 86399 left,
    // which is 23:59:59.
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    CivilFromDays(days, &year, &month, &day);
    if (year < 0 || year > 9999) return fail(ASN_E_INV_TIME);
    hour = static_cast<int>(rest / 3600);
    minute = static_cast<int>(rest / 60 % 60);
    second = static_cast<int>(rest % 60);
  }
  char text[48];
  int n = std::snprintf(text, sizeof text, "%04d%02d%02d%02d", year, month, day, hour);
  // Zero parts are left out from the right only, as the parser goes by position: 12:00:00 gives
  // 12, 12:00:05 gives 120005. A fraction forces both minutes and seconds.
  if (minute != 0 || second != 0 || mFracDigits != 0) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02d", minute);
    if (second != 0 || mFracDigits != 0) {
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02d", second);
      if (mFracDigits != 0) {
        n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%0*u",
                           static_cast<int>(mFracDigits), mFraction);
      }
    }
  }
  if (mUTC) {
    n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "Z");
  } else if (mDiffHour != 0 || mDiffMin != 0) {
    // The sign comes from the total, so -5 and -30 give -0530; whole hours drop the minutes, as in
    // +02.
    int total = mDiffHour * 60 + mDiffMin;
    int a = total < 0 ? -total : total;
    if (a % 60 == 0) {
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%c%02d", total > 0 ? '+' : '-', a / 60);
    } else {
      n += std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "%c%02d%02d", total > 0 ? '+' : '-',
                         a / 60, a % 60);
    }
  }
  ASN1RunContext* ctxt = getCtxtPtr();
  if (ctxt == nullptr || mpText == nullptr) return fail(ASN_E_NOT_INIT);
  // Each call takes a new block and leaves the old text alone, which may be the literal from clear
  // or the caller's own. mpText changes last, so an error leaves the text as it was, which commit
  // relies on.
  auto* block = static_cast<char*>(rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(n) + 1));
  if (block == nullptr) return fail(ASN_E_NO_MEM);
  std::memcpy(block, text, static_cast<size_t>(n) + 1);
  *mpText = block;
  return 0;
}

int ASN1CGeneralizedTime::setTime(time_t time, bool local) {
  struct tm t;
  if ((local ? localtime_r(&time, &t) : gmtime_r(&time, &t)) == nullptr) return fail(ASN_E_INV_TIME);
  if (t.tm_year + 1900 < 0 || t.tm_year + 1900 > 9999) return fail(ASN_E_INV_TIME);
  resetFields();
  mYear = static_cast<int16_t>(t.tm_year + 1900);
  mMonth = static_cast<int16_t>(t.tm_mon + 1);
  mDay = static_cast<int16_t>(t.tm_mday);
  mHour = static_cast<int16_t>(t.tm_hour);
  mMinute = static_cast<int16_t>(t.tm_min);
  // A leap second of 60 is lowered to 59, the highest that parse accepts.
  mSecond = static_cast<int16_t>(t.tm_sec > 59 ? 59 : t.tm_sec);
  if (local) {
    // tm_gmtoff is in seconds east of UTC: 19800 gives 330 minutes, stored as 5 and 30.
    long minutes = t.tm_gmtoff / 60;
    mDiffHour = static_cast<int16_t>(minutes / 60);
    mDiffMin = static_cast<int16_t>(minutes % 60);
  } else {
    mUTC = 1;
  }
  mParsed = 1;
  return format();
}
