// Value forms: OIDs, copies, bit test, UTF-8 / UTF-16 / BMP conversions, big integers.
#include <cstring>
#include <string>

#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;


// An OID value is a count, numids, plus the arcs in subid, and these checks pin down how the count
// steers comparing and copying.
TEST(Asn1rtOid, EqualsCopyAndText) {
  ASN1ObjIdValue a = Oid({2, 5, 29, 15}), b = Oid({2, 5, 29, 15, 1}), e1{}, e2{};
  // Here a is a prefix of b, so the first four arcs agree and the differing counts alone make the
  // values unequal.
  EXPECT_FALSE(rtOidEquals(&a, &b));
  // Two zero-initialised values have no arcs and compare equal.
  EXPECT_TRUE(rtOidEquals(&e1, &e2));
  ASN1ObjIdValue c{};
  // The copy returns its destination pointer, so a call can be used inside an expression.
  EXPECT_EQ(rtOidCopy(&c, &a), &c);
  EXPECT_TRUE(rtOidEquals(&a, &c));
  ASN1ObjIdValue huge{};
  huge.numids = 1000;   // a corrupt count is clamped, never copied beyond the arcs
  rtOidAssign(&c, &huge);
  EXPECT_EQ(c.numids, ASN_K_MAXSUBIDS);

  char text[64];
  // The result is the text length without the terminator: "2.5.29.15.1" has 11 characters. With
  // room for 5 the next call fails instead of returning a shortened text.
  EXPECT_EQ(rtOidToText(&b, text, sizeof text), 11);
  EXPECT_STREQ(text, "2.5.29.15.1");
  EXPECT_EQ(rtOidToText(&b, text, 5), ASN_E_STR_OVERFLOW);
  ASN1ObjIdValue parsed{};
  // The last arc is 2^32 - 1, the largest a 32-bit arc can hold; the first entry of the list below
  // is one more and must be rejected rather than wrap to 0.
  EXPECT_EQ(rtOidFromText(&parsed, "1.2.840.113549.4294967295"), 0);
  EXPECT_EQ(parsed.subid[4], 4294967295u);
  // Besides the overflowing arc, the list covers a second arc above 39 under a first arc of 1, a
  // first arc above 2, a trailing dot, an empty arc, empty text and a single arc.
  for (const char* bad : {"1.2.840.113549.4294967296", "1.40", "3.1", "1.", "1..2", "", "1"}) {
    EXPECT_EQ(rtOidFromText(&parsed, bad), ASN_E_INV_OBJID) << bad;
  }
}

// The dynamic copies take memory from the context's data heap, so the result must not point at the
// source; the last calls cover copies into caller storage and a null source.
TEST(Asn1rtCopy, DeepCopiesLandOnTheDataHeap) {
  Ctx c;
  const uint8_t bytes[] = {1, 2, 3};
  ASN1OctStrValue os{3, bytes}, osCopy{};
  ASSERT_TRUE(rtCopyDynOctStr(c, &os, &osCopy));
  EXPECT_NE(osCopy.data, bytes);
  EXPECT_TRUE(rtHeapCheckPtr(&c->dataHeap, osCopy.data));
  EXPECT_EQ(std::memcmp(osCopy.data, bytes, 3), 0);
  // Nine bits occupy two bytes, so the source array must hold at least two.
  ASN1BitStrValue bs{9, bytes}, bsCopy{};
  ASSERT_TRUE(rtCopyDynBitStr(c, &bs, &bsCopy));
  EXPECT_EQ(bsCopy.numbits, 9u);
  // The target starts with a length and a pointer, so the null checked below shows that copying an
  // empty string overwrites stale contents.
  ASN1OctStrValue empty{0, nullptr}, emptyCopy{7, bytes};
  ASSERT_TRUE(rtCopyDynOctStr(c, &empty, &emptyCopy));
  EXPECT_EQ(emptyCopy.data, nullptr);
  const char* text = nullptr;
  ASSERT_TRUE(rtCopyCharStr(c, "abc", &text));
  EXPECT_STREQ(text, "abc");
  char16_t bmp[] = {u'a', u'b'};
  ASN1BMPStrValue b{2, bmp}, bCopy{};
  ASSERT_TRUE(rtCopyBMPStr(c, &b, &bCopy));
  EXPECT_EQ(bCopy.data[1], u'b');
  uint8_t fixed[4];
  uint32_t n = 0;
  EXPECT_TRUE(rtCopyOctStr(c, 3, bytes, &n, fixed));
  // A bit string of zero bits makes this call return false, yet the count is 0 afterwards, so
  // false here does not mean the count was left unset.
  EXPECT_FALSE(rtCopyBitStr(c, 0, bytes, &n, fixed));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(rtCopyDynOctStr(c, nullptr, &osCopy));
}

// Bit 0 is the most significant bit of the first byte: 0xA0 is 1010 0000, so bits 0 and 2 are set
// and bit 1 is clear.
TEST(Asn1rtBits, TestBitStopsAtTheCount) {
  const uint8_t bits[] = {0xA0, 0x80};
  EXPECT_NE(rtTestBit(bits, 9, 0), 0);
  EXPECT_EQ(rtTestBit(bits, 9, 1), 0);
  // A set bit comes back as its mask within the byte, 0x20 for bit 2, so callers must test for
  // non-zero and not compare with 1.
  EXPECT_EQ(rtTestBit(bits, 9, 2), 0x20);
  EXPECT_NE(rtTestBit(bits, 9, 8), 0);
  // Bit 8 is set in the data, as the check above shows, but with a count of 8 it lies outside the
  // string and reads as 0.
  EXPECT_EQ(rtTestBit(bits, 8, 8), 0);   // index == count
}

TEST(Asn1rtUtf8, LengthAndBmpTable) {
  // The length counts characters and the units count 16-bit output elements. They agree in these
  // rows because a character above U+FFFF is replaced by one unit, not by a surrogate pair.
  struct Row {
    const char* text;
    int length;     // rtUtf8Length
    int units;      // rtUtf8ToBMP count
    char16_t last;  // last unit written
  } rows[] = {
      {"", 0, 0, 0},
      {"A\xC3\xA9", 2, 2, 0xE9},
      {"\xE2\x82\xAC", 1, 1, 0x20AC},
      {"x\xF0\x9F\x98\x80", 2, 2, 0xFFFD},   // above U+FFFF: one replacement unit
      {"\xF0\xA0\x80\x80", 1, 1, 0xFFFD},    // U+20000 must not become U+0000
      {"\xFF", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},
      {"\xC0\x80", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},          // overlong NUL
      {"\xE0\x80\xAF", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},      // overlong
      {"\xED\xA0\x80", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},      // surrogate
      {"\xF4\x90\x80\x80", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},  // 5-byte form
      {"ab\xE0\x80", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},        // cut short by the terminator
      {"\xC3", ASN_E_INV_UTF8, ASN_E_INV_UTF8, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(ToHex(reinterpret_cast<const uint8_t*>(r.text), std::strlen(r.text)));
    EXPECT_EQ(rtUtf8Length(r.text), r.length);
    // With no output array the call just counts, which lets a caller size the buffer first.
    EXPECT_EQ(rtUtf8ToBMP(r.text, nullptr, 0), r.units);
    // Filling the array with 1 makes the terminator check below meaningful, since a zero at out[n]
    // must then have been written by the call.
    char16_t out[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    Ctx c;
    int n = rtUtf8ToBMP(c, r.text, out, 8);
    EXPECT_EQ(n, r.units);
    if (n > 0) {
      EXPECT_EQ(out[n - 1], r.last);
      EXPECT_EQ(out[n], 0);
    }
    // A conversion given a context leaves one error parameter there on failure.
    if (n < 0) {
      EXPECT_EQ(c.Err().paramCount, 1);
    }
  }
  // The parameter names the byte index of the bad character's lead byte.
  Ctx c;
  // The byte 0xC3 starts a two-byte character, but "(" is no continuation byte. The lead byte is
  // the third in the text, hence index 2.
  EXPECT_EQ(rtUtf8ToBMP(c, "ab\xC3(", nullptr, 0), ASN_E_INV_UTF8);
  EXPECT_STREQ(c.Err().params[0], "2");
  EXPECT_EQ(c.Err().count, 0);   // not pushed
  // Reading past the terminator: "E0 80 00" followed by a guard byte must stop at NUL.
  const char guarded[] = {'\xE0', '\x80', '\0', 'Z'};
  EXPECT_EQ(rtUtf8Length(guarded), ASN_E_INV_UTF8);
  char16_t small[2];
  // A null context is accepted, and three characters do not fit two units.
  EXPECT_EQ(rtUtf8ToBMP(nullptr, "abc", small, 2), ASN_E_BUF_OVERFLOW);
}

TEST(Asn1rtUtf8, DecodeCharHonoursTheBound) {
  Ctx c;
  const uint8_t euro[] = {0xE2, 0x82, 0xAC};
  // The size passed in is the number of readable bytes. With 2 the three-byte euro sign is cut
  // short and the decoder must fail without using the third byte.
  int size = 3;
  EXPECT_EQ(rtUtf8DecodeChar(c, euro, &size), 0x20AC);
  EXPECT_EQ(size, 3);
  size = 2;
  EXPECT_EQ(rtUtf8DecodeChar(c, euro, &size), ASN_E_INV_UTF8);
  EXPECT_STREQ(c.Err().params[0], "0");
  uint8_t buf[4];
  // 0x1F600 splits into the bit groups 000, 011111, 011000 and 000000, which give F0, 9F, 98 and
  // 80.
  EXPECT_EQ(rtUtf8EncodeChar(0x1F600, buf), 4);
  EXPECT_EQ(ToHex(buf, 4), "F0 9F 98 80");
  // Surrogate code points have no UTF-8 form.
  EXPECT_EQ(rtUtf8EncodeChar(0xD800, buf), ASN_E_INV_UTF8);
}

TEST(Asn1rtUtf8, Utf16RoundTripKeepsSupplementaryCharacters) {
  Ctx c;
  const char* text = "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
  // The five characters need 1 + 1 + 1 + 2 + 2 = 7 units, as the last two lie above U+FFFF.
  ASSERT_EQ(rtUtf8ToUtf16Length(text), 7);
  char16_t wide[8];
  ASSERT_EQ(rtUtf8ToUtf16(c, text, wide, 8), 7);
  // 0x1F600 - 0x10000 is 0xF600; its upper ten bits, 0x3D, are added to 0xD800 and its lower ten,
  // 0x200, to 0xDC00.
  EXPECT_EQ(wide[3], 0xD83D);
  EXPECT_EQ(wide[4], 0xDE00);
  EXPECT_EQ(wide[7], 0);
  char16_t small[7];
  // Seven units fit but the terminator does not, so a buffer needs the counted length plus one.
  EXPECT_EQ(rtUtf8ToUtf16(c, text, small, 7), ASN_E_BUF_OVERFLOW);
  const char* back = nullptr;
  ASSERT_EQ(rtUtf16ToUtf8(c, wide, 7, &back), static_cast<int>(std::strlen(text)));
  EXPECT_STREQ(back, text);
  // A low surrogate without a high one before it, and below a high surrogate at the end of the
  // input, are both errors.
  const char16_t lone[] = {u'a', 0xDC00};
  EXPECT_EQ(rtUtf16ToUtf8(c, lone, 2, &back), ASN_E_INV_UTF8);
  const char16_t cut[] = {0xD83D};
  EXPECT_EQ(rtUtf16ToUtf8(c, cut, 1, &back), ASN_E_INV_UTF8);
}

TEST(Asn1rtUtf8, UnivStrToBmpDropsSupplementary) {
  char32_t chars[] = {0x41, 0x1F600, 0x42};
  ASN1UnivStrValue u{3, chars};
  char16_t out[3] = {9, 9, 9};
  // The supplementary character is left out without a replacement unit, unlike in rtUtf8ToBMP, so
  // the output can be shorter than nchars.
  rtUnivStrToBMPText(&u, out, 3);
  EXPECT_EQ(out[0], 0x41);
  EXPECT_EQ(out[1], 0x42);
  EXPECT_EQ(out[2], 0);
}

namespace {

// Parses the text and prints it in the given radix. A failure of either step comes back as "status
// N", so that tables can list expected errors next to expected texts.
std::string ToText(ASN1RunContext* c, const char* text, int radix) {
  ASN1BigInt v;
  rtBigIntInit(&v);
  // Radix 0 lets the prefix decide: 0x, 0b or 0o, and decimal without one.
  int stat = rtBigIntFromText(c, &v, text, 0);
  if (stat != 0) return "status " + std::to_string(stat);
  char out[1024];
  stat = rtBigIntToText(c, &v, radix, out, sizeof out);
  rtBigIntFree(c, &v);
  return stat != 0 ? "status " + std::to_string(stat) : std::string(out);
}

}  // namespace

// Prefixed digits are read as two's complement bytes, so 0xff is -1 while 0x0ff fills two bytes
// and is 255. Hex output uses whole bytes and adds one where the sign would otherwise be wrong:
// 128 gives 0080 and -129 gives ff7f.
TEST(Asn1rtBigInt, TextConversions) {
  Ctx c;
  struct Row {
    const char* text;
    const char* dec;
    const char* hex;
  } rows[] = {
      {"0xff", "-1", "ff"},
      {"0x0ff", "255", "00ff"},
      {"-0", "0", "00"},
      {"  42", "42", "2a"},
      {"0x0", "0", "00"},
      {"0b11111111", "-1", "ff"},
      {"0o777", "511", "01ff"},
      {"-128", "-128", "80"},
      {"-129", "-129", "ff7f"},
      {"128", "128", "0080"},
      {"-8388609", "-8388609", "ff7fffff"},
      {"-8388608", "-8388608", "800000"},
      {"0x800000", "-8388608", "800000"},
      {"4294967296", "4294967296", "0100000000"},
      {"-100", "-100", "9c"},
      {"0", "0", "00"},
      {"-", "status -18", "status -18"},
      {"12a", "status -18", "status -18"},
      {"0x", "status -18", "status -18"},
      {"0xg1", "status -18", "status -18"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ToText(c, r.text, 10), r.dec) << r.text;
    EXPECT_EQ(ToText(c, r.text, 16), r.hex) << r.text;
  }
  ASN1BigInt v;
  rtBigIntInit(&v);
  EXPECT_EQ(rtBigIntFromText(c, &v, "5", 7), ASN_E_INV_PARAM);
}

TEST(Asn1rtBigInt, LongDecimalRoundTripsAndSmallOutputFails) {
  Ctx c;
  std::string digits = "1";
  // Steps of 7 modulo 10 run through all ten digits, which makes a 300-digit number far wider than
  // any machine integer.
  for (int i = 0; i < 299; ++i) digits += static_cast<char>('0' + (i * 7) % 10);
  EXPECT_EQ(ToText(c, digits.c_str(), 10), digits);
  EXPECT_EQ(ToText(c, ("-" + digits).c_str(), 10), "-" + digits);
  ASN1BigInt v;
  rtBigIntInit(&v);
  ASSERT_EQ(rtBigIntFromText(c, &v, "-129", 0), 0);
  char out[8];
  // Both "ff7f" and "-129" have four characters, so size 4 lacks room for the terminator and size
  // 5 is the smallest that works.
  EXPECT_EQ(rtBigIntToText(c, &v, 16, out, 4), ASN_E_STR_OVERFLOW);
  EXPECT_EQ(rtBigIntToText(c, &v, 10, out, 4), ASN_E_STR_OVERFLOW);
  EXPECT_EQ(rtBigIntToText(c, &v, 10, out, 5), 0);
  EXPECT_STREQ(out, "-129");
  rtBigIntFree(c, &v);
}

TEST(Asn1rtBigInt, Compare) {
  Ctx c;
  EXPECT_EQ(rtBigIntStrCompare(c, "0x01", "1"), 0);
  EXPECT_EQ(rtBigIntStrCompare(c, "-1", "1"), -1);
  EXPECT_EQ(rtBigIntStrCompare(c, "0x0", "0"), 0);   // hex zero is plain zero
  // The order is numeric: -300 is below -20 despite its larger magnitude, and 1000 is above 999
  // although it sorts lower as text.
  EXPECT_EQ(rtBigIntStrCompare(c, "-300", "-20"), -1);
  EXPECT_EQ(rtBigIntStrCompare(c, "1000", "999"), 1);
  // With the second text left out, the comparison is against 1.
  EXPECT_EQ(rtBigIntStrCompare(c, "0x01"), 0);
  EXPECT_EQ(rtBigIntStrCompare(c, "2"), 1);
  // A left text that does not parse also gives 1, so this result alone does not prove that the
  // left number is greater.
  EXPECT_EQ(rtBigIntStrCompare(c, "junk", "1"), 1);
}
