// Time controls over a GeneralizedTime text held in a value record: the text is parsed into
// calendar fields on first use, every setter re-formats it, times compare as instants and
// convert to and from time_t. Formatted texts live on the context's data heap, so a value
// record keeps a valid text after the control is gone.
#pragma once

#include <ctime>

#include "asn1/runtime/rtsrc/asn1CppTypes.h"

class ASN1CTime : public ASN1CType {
 public:
  ASN1CTime(ASN1MessageBufferIF& msgBuf, const char*& text);
  ASN1CTime(ASN1MessageBufferIF& msgBuf, const char** text);
  ~ASN1CTime() override;

  // Getters parse the text first when needed; a parse failure (-31) is returned instead.
  virtual int getYear();
  virtual int getMonth();
  virtual int getDay();
  virtual int getHour();
  virtual int getMinute();
  virtual int getSecond();
  // Fraction of a second: its digits as a number (getFractionDigits of them, at most 9).
  virtual int getFraction();
  virtual int getFractionDigits();
  virtual int getDiffHour();
  virtual int getDiffMinute();
  virtual int getDiff();      // offset in minutes
  virtual int getUTC();
  // The instant as time_t: "Z" and explicit offsets are exact, a text with neither is local
  // time. (time_t)-1 after a parse failure.
  virtual time_t getTime();

  // Setters: 0, or -31 for a value out of range. Each re-formats the text; when the text cannot
  // show the new fields (formatting fails), the failure is returned and fields and text stay as
  // they were.
  virtual int setUTC(bool utc);
  virtual int setYear(int year);
  virtual int setMonth(int month);
  virtual int setDay(int day);
  virtual int setHour(int hour);
  virtual int setMinute(int minute);
  virtual int setSecond(int second);
  // fraction < 10^digits, digits 1..9 (digits 0 clears the fraction).
  virtual int setFraction(int fraction, int digits = 1);
  virtual int setTime(time_t time, bool local) = 0;
  virtual int setDiffHour(int hours);
  virtual int setDiff(int minutes);
  virtual int setDiff(int hours, int minutes);

  virtual int parse(const char* text) = 0;
  virtual const char* clear();
  // Negative, 0 or positive by instant (offsets applied). An operand whose text does not parse
  // gives its parse failure (-31), so it is never equal to anything.
  virtual int compare(ASN1CTime& other);
  virtual int format() = 0;

  bool operator==(ASN1CTime& o) { return compare(o) == 0; }
  bool operator!=(ASN1CTime& o) { return compare(o) != 0; }
  bool operator<(ASN1CTime& o) { return compare(o) < 0; }
  bool operator>(ASN1CTime& o) { return compare(o) > 0; }
  bool operator<=(ASN1CTime& o) { return compare(o) <= 0; }
  bool operator>=(ASN1CTime& o) { return compare(o) >= 0; }

  const char* getText() const { return *mpText; }

 protected:
  int ensureParsed();
  int fail(int status);
  // Formats when every field the text needs is set (a time built field by field).
  int reformat();
  struct Fields {
    int16_t year, month, day, hour, minute, second, diffHour, diffMin;
    uint32_t fraction;
    uint8_t fracDigits, utc;
  };
  Fields saveFields() const;
  // Re-formats after a change; on failure restores the fields saved before it.
  int commit(const Fields& before);
  // Stores value in *field when valid (else -31) and re-formats.
  int setField(int16_t* field, int value, bool valid);
  void resetFields();
  int64_t instantMillis() const;   // milliseconds since 0001-01-01T00:00Z

  int16_t mYear, mMonth, mDay, mHour, mMinute, mSecond;
  int16_t mDiffHour, mDiffMin;
  uint32_t mFraction;
  uint8_t mFracDigits;
  uint8_t mUTC;
  uint8_t mParsed;
  const char** mpText;
};

class ASN1CGeneralizedTime : public ASN1CTime {
 public:
  ASN1CGeneralizedTime(ASN1MessageBufferIF& msgBuf, const char*& text);
  ASN1CGeneralizedTime(ASN1MessageBufferIF& msgBuf, const char** text);
  ~ASN1CGeneralizedTime() override;

  // Local flag: local fields with the true offset; otherwise UTC fields with "Z".
  int setTime(time_t time, bool local) override;
  int parse(const char* text) override;
  int format() override;
};
