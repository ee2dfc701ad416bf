// XML text decoders over bound element text.
#include <cstring>
#include <string>
#include <vector>

#include "tests/asn1xer/xer_test_util.h"

namespace {
// An XER decode buffer whose context holds the given text as bound element text.
struct Bound {
  // The buffer owns the context that ctxt refers to, so ctxt is valid for as long as this object
  // lives.
  ASN1XERDecodeBuffer buf{nullptr, 0};
  std::string text;
  // Runs the same steps as a parse would: gather the text in a memory buffer, then bind that
  // buffer to the context so the decoders read from it.
  explicit Bound(std::string t) : text(std::move(t)) {
    ASN1MemBuf mb;
    rtMemBufInit(buf.getContext(), &mb);
    EXPECT_EQ(rtMemBufAppend(&mb, text.data(), static_cast<uint32_t>(text.size())), 0);
    ctxt = xerBindElementText(nullptr, buf, mb);
  }
  // This initialiser runs before the constructor body, so the pointer assigned there is kept.
  ASN1RunContext* ctxt = nullptr;
  // The first status recorded in the context, or 0; it shows whether a decoder logged its failure
  // as well as returning it.
  int first() { return ctxt->errInfo.firstStatus; }
};
}  // namespace

TEST(XerBind, TerminatesGatheredText) {
  Bound b("42");
  EXPECT_EQ(b.ctxt->size, 2u);
  EXPECT_EQ(b.ctxt->byteIndex, 0u);
  // Comparing three bytes includes the zero that follows the text. The terminator is not counted
  // in size, and even an empty text has one.
  EXPECT_EQ(std::memcmp(b.ctxt->data, "42\0", 3), 0);
  Bound empty("");
  EXPECT_EQ(empty.ctxt->size, 0u);
  EXPECT_EQ(empty.ctxt->data[0], 0);
}

// Leading white space is skipped but trailing white space is an invalid character, as is a plus
// sign. Text without digits gives ASN_E_INV_VALUE, and a number outside the 32-bit range gives
// ASN_E_TOO_BIG, however long it is.
TEST(XerDecode, Integers) {
  struct Row {
    const char* text;
    int status;
    int32_t value;
  };
  const std::vector<Row> rows = {
      {" 42", 0, 42},
      {"\n\t-17", 0, -17},
      {"2147483647", 0, 2147483647},
      {"-2147483648", 0, INT32_MIN},
      {"42 ", ASN_E_INV_CHAR, 0},
      {"4x", ASN_E_INV_CHAR, 0},
      {"+4", ASN_E_INV_CHAR, 0},
      {"2147483648", ASN_E_TOO_BIG, 0},
      {"-2147483649", ASN_E_TOO_BIG, 0},
      {"99999999999999999999999999", ASN_E_TOO_BIG, 0},
      {"", ASN_E_INV_VALUE, 0},
      {"-", ASN_E_INV_VALUE, 0},
  };
  for (const Row& row : rows) {
    Bound b(row.text);
    // The start value matches no row, so a decoder that returns 0 without storing a result is
    // noticed.
    int32_t v = 12345;
    EXPECT_EQ(xerDecInt(b.ctxt, &v), row.status) << row.text;
    if (row.status == 0) {
      EXPECT_EQ(v, row.value) << row.text;
    } else {
      EXPECT_EQ(b.first(), row.status) << row.text;
    }
  }
}

TEST(XerDecode, UnsignedIntegers) {
  struct Row {
    const char* text;
    int status32;
    int status16;
  };
  const std::vector<Row> rows = {
      {"0", 0, 0},
      {"65535", 0, 0},
      {"65536", 0, ASN_E_TOO_BIG},
      {"4294967295", 0, ASN_E_TOO_BIG},
      {"4294967296", ASN_E_TOO_BIG, ASN_E_TOO_BIG},
      {"-1", ASN_E_INV_CHAR, ASN_E_INV_CHAR},
  };
  for (const Row& row : rows) {
    // Two separate bindings keep the read position and the recorded errors of one decoder from
    // affecting the other.
    Bound a(row.text), b(row.text);
    uint32_t u32 = 0;
    uint16_t u16 = 0;
    EXPECT_EQ(xerDecUInt(a.ctxt, &u32), row.status32) << row.text;
    EXPECT_EQ(xerDecUInt16(b.ctxt, &u16), row.status16) << row.text;
    if (row.status32 == 0) {
      // The valid rows are written without spaces or leading zeros, so printing the number must
      // give back the same text.
      EXPECT_EQ(std::to_string(u32), row.text);
    }
  }
}

TEST(XerDecode, Booleans) {
  struct Row {
    const char* text;
    int status;
    uint8_t value;
  };
  // The match is exact and in lower case after leading white space; "1" is refused too, and so is
  // a trailing space.
  const std::vector<Row> rows = {{"true", 0, 1}, {" false", 0, 0}, {"TRUE", ASN_E_INV_VALUE, 0},
                                 {"true ", ASN_E_INV_VALUE, 0}, {"", ASN_E_INV_VALUE, 0}, {"1", ASN_E_INV_VALUE, 0}};
  for (const Row& row : rows) {
    Bound b(row.text);
    // 7 is neither of the two results, so a value that was never stored shows up.
    uint8_t v = 7;
    EXPECT_EQ(xerDecBool(b.ctxt, &v), row.status) << row.text;
    if (row.status == 0) {
      EXPECT_EQ(v, row.value);
    }
  }
}

// All failures return the same status, but pushed tells them apart. Malformed text, an arc over 32
// bits or too many arcs are also recorded in the context, while well-formed text that breaks the
// arc rules, such as "1.40", "3.1" or a single arc, is just returned, and so is empty text.
TEST(XerDecode, ObjectIdentifiers) {
  struct Row {
    const char* text;
    int status;
    bool pushed;
    std::vector<uint32_t> arcs;
  };
  // "1.2" has two arcs, so 127 more make 129, one over the limit, and the 126 added below make
  // exactly 128.
  std::string tooMany = "1.2";
  for (int i = 0; i < 127; ++i) tooMany += ".1";
  std::string maxArcs = "1.2";
  for (int i = 0; i < 126; ++i) maxArcs += ".1";
  // The table keeps a pointer into tooMany, so that string must stay unchanged while the rows are
  // in use. White space after the number is allowed here, unlike in xerDecInt.
  const std::vector<Row> rows = {
      {"1.2.840", 0, false, {1, 2, 840}},
      {" 2.999 \n", 0, false, {2, 999}},
      {"2.5.4294967295", 0, false, {2, 5, 4294967295u}},
      {"1.2.", ASN_E_INV_OBJID, true, {}},
      {"1..2", ASN_E_INV_OBJID, true, {}},
      {"1.2a", ASN_E_INV_OBJID, true, {}},
      {"2.5.4294967296", ASN_E_INV_OBJID, true, {}},
      {tooMany.c_str(), ASN_E_INV_OBJID, true, {}},
      {"1.40", ASN_E_INV_OBJID, false, {}},
      {"3.1", ASN_E_INV_OBJID, false, {}},
      {"1", ASN_E_INV_OBJID, false, {}},
      {"", ASN_E_INV_OBJID, false, {}},
  };
  for (const Row& row : rows) {
    Bound b(row.text);
    ASN1ObjIdValue oid{};
    EXPECT_EQ(xerDecObjId(b.ctxt, &oid), row.status) << row.text;
    // A caller that looks at the error record alone would miss the rows with pushed set to false,
    // so the return value has to be checked.
    EXPECT_EQ(b.first(), row.pushed ? row.status : 0) << row.text;
    if (row.status == 0) {
      // Stops the test on a wrong count before the loop compares arcs that were not decoded.
      ASSERT_EQ(oid.numids, row.arcs.size());
      for (size_t i = 0; i < row.arcs.size(); ++i) EXPECT_EQ(oid.subid[i], row.arcs[i]);
    }
  }
  Bound b(maxArcs);
  ASN1ObjIdValue oid{};
  EXPECT_EQ(xerDecObjId(b.ctxt, &oid), 0);
  EXPECT_EQ(oid.numids, 128u);
}

// The result is a hex text of two's complement bytes: 255 becomes 0x00ff, because 0xff would mean
// -1, and -129 becomes 0xff7f. The input must be decimal, so the 0x form that comes out is not
// accepted going in.
TEST(XerDecode, BigIntegers) {
  struct Row {
    std::string text;
    int status;
    const char* value;
  };
  // Trailing white space is fine, but anything after it fails with ASN_E_INV_CHAR, so "12 3" is
  // not read as 12. The last row shows that the number of digits is limited.
  const std::vector<Row> rows = {
      {"0", 0, "0x00"},
      {" 255 ", 0, "0x00ff"},
      {"-1", 0, "0xff"},
      {"-129", 0, "0xff7f"},
      {"123456789012345678901234567890", 0, "0x018ee90ff6c373e0ee4e3f0ad2"},
      {"12 3", ASN_E_INV_CHAR, nullptr},
      {"  -0012 x", ASN_E_INV_CHAR, nullptr},   // text after the number, not the number before it
      {"0x10", ASN_E_INV_VALUE, nullptr},
      {"-", ASN_E_INV_VALUE, nullptr},
      {"", ASN_E_INV_VALUE, nullptr},
      {std::string(5001, '9'), ASN_E_TOO_BIG, nullptr},
  };
  for (const Row& row : rows) {
    Bound b(row.text);
    const char* v = nullptr;
    EXPECT_EQ(xerDecBigInt(b.ctxt, &v), row.status) << row.text;
    if (row.status == 0) {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, row.value);
    }
  }
}

TEST(XerDecode, BitStringsInChunks) {
  ASN1XERDecodeBuffer buf(nullptr, 0);
  ASN1MemBuf mb;
  rtMemBufInit(buf.getContext(), &mb);
  ASSERT_EQ(xerDecBitStrMemBuf(&mb, "101", 3), 0);
  // White space inside a chunk is skipped, and the bits continue where the last chunk stopped: 101
  // and 10 join to 10110.
  ASSERT_EQ(xerDecBitStrMemBuf(&mb, "1 0", 3), 0);
  EXPECT_EQ(mb.pendingBits, 5u);
  // The bytes alone cannot tell five bits from eight, so the count is taken from the memory buffer
  // and passed to the copy functions.
  uint32_t pending = mb.pendingBits;
  ASN1RunContext* c = xerBindElementText(nullptr, buf, mb);
  ASN1BitStrValue dyn{};
  ASSERT_EQ(xerDecCopyDynBitStr(c, &dyn, pending), 0);
  EXPECT_EQ(dyn.numbits, 5u);
  // The bits fill the byte from the top: 10110 padded with zeros is 1011 0000, or 0xB0.
  EXPECT_EQ(dyn.data[0], 0xB0);
  uint8_t fixed[1];
  uint32_t nbits = 0;
  // The same text is copied a second time, so the dynamic copy must not have used it up. The
  // capacity 1 is in bytes, as five bits fit; with 0 the call below must fail before storing
  // anything.
  ASSERT_EQ(xerDecCopyBitStr(c, fixed, &nbits, 1, pending), 0);
  EXPECT_EQ(nbits, 5u);
  uint8_t none[1];
  EXPECT_EQ(xerDecCopyBitStr(c, none, &nbits, 0, pending), ASN_E_STR_OVERFLOW);
  EXPECT_EQ(xerDecBitStrMemBuf(&mb, "012", 3), ASN_E_INV_BIN);
}

// With an odd number of digits the missing zero goes in front, so "abc" is 0A BC and not AB C0.
// That is known only once the last chunk has arrived, so pendingBits is handed on to the copy
// functions.
TEST(XerDecode, HexStringsWithOddDigitCount) {
  struct Row {
    std::vector<std::string> chunks;
    int status;
    std::vector<uint8_t> octets;
  };
  // The second row splits its digits so that a byte is shared between chunks, and the fourth has
  // white space alone, which is a valid empty string.
  const std::vector<Row> rows = {
      {{"abc"}, 0, {0x0A, 0xBC}},
      {{"0a", "B", "c"}, 0, {0x0A, 0xBC}},
      {{"00FF", "\n  7f"}, 0, {0x00, 0xFF, 0x7F}},
      {{" "}, 0, {}},
      {{"ag"}, ASN_E_INV_HEX, {}},
  };
  for (const Row& row : rows) {
    ASN1XERDecodeBuffer buf(nullptr, 0);
    ASN1MemBuf mb;
    rtMemBufInit(buf.getContext(), &mb);
    int stat = 0;
    for (const std::string& ch : row.chunks) {
      stat = xerDecOctStrMemBuf(&mb, ch.data(), static_cast<uint32_t>(ch.size()));
      // Stops at the first bad chunk so that a later good one cannot overwrite its status.
      if (stat != 0) break;
    }
    EXPECT_EQ(stat, row.status);
    if (stat != 0) continue;
    uint32_t pending = mb.pendingBits;
    ASN1RunContext* c = xerBindElementText(nullptr, buf, mb);
    ASN1OctStrValue dyn{};
    ASSERT_EQ(xerDecCopyDynOctStr(c, &dyn, pending), 0);
    EXPECT_EQ(std::vector<uint8_t>(dyn.data, dyn.data + dyn.numocts), row.octets);
    uint8_t fixed[4];
    uint32_t n = 0;
    // Four bytes are enough, as the longest row decodes to three.
    ASSERT_EQ(xerDecCopyOctStr(c, fixed, &n, sizeof fixed, pending), 0);
    EXPECT_EQ(std::vector<uint8_t>(fixed, fixed + n), row.octets);
  }
}

// Each decoder reads the UTF-8 text into a different width. Well-formed characters that the target
// cannot hold give ASN_E_INV_CHAR, while bytes that are not valid UTF-8 give ASN_E_INV_UTF8.
TEST(XerDecode, CharacterStrings) {
  {
    Bound b("caf\xC3\xA9");
    const char* s = nullptr;
    ASSERT_EQ(xerDecDynAscCharStr(b.ctxt, &s), 0);
    EXPECT_STREQ(s, "caf\xE9");  // one byte per character
    const char* u = nullptr;
    // This is a second decode of the same bound text, so the first one must leave it readable.
    ASSERT_EQ(xerDecDynUTF8Str(b.ctxt, &u), 0);
    EXPECT_STREQ(u, "caf\xC3\xA9");
  }
  {
    Bound b("A\xE2\x82\xAC\xF0\x9F\x98\x80");
    const char* s = nullptr;
    EXPECT_EQ(xerDecDynAscCharStr(b.ctxt, &s), ASN_E_INV_CHAR);  // the euro sign has no 8-bit form
    ASN1BMPStrValue bmp{};
    EXPECT_EQ(xerDecBMPStr(b.ctxt, &bmp), ASN_E_INV_CHAR);       // U+1F600 has no 16-bit form
    ASN1UnivStrValue univ{};
    // The 32-bit form holds all three characters, and it succeeds even though two decoders have
    // just failed on the same context.
    ASSERT_EQ(xerDecUnivStr(b.ctxt, &univ), 0);
    ASSERT_EQ(univ.nchars, 3u);
    EXPECT_EQ(univ.data[1], 0x20ACu);
    EXPECT_EQ(univ.data[2], 0x1F600u);
  }
  {
    Bound b("A\xE2\x82\xAC");
    ASN1BMPStrValue bmp{};
    ASSERT_EQ(xerDecBMPStr(b.ctxt, &bmp), 0);
    ASSERT_EQ(bmp.nchars, 2u);
    EXPECT_EQ(bmp.data[1], 0x20AC);
  }
  // In order: a character cut short, an overlong NUL, a surrogate, a value above U+10FFFF and a
  // byte that never occurs in UTF-8. All four decoders must agree on these.
  const char* bad[] = {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF"};
  for (const char* t : bad) {
    Bound b(t);
    const char* s = nullptr;
    ASN1BMPStrValue bmp{};
    ASN1UnivStrValue univ{};
    EXPECT_EQ(xerDecDynAscCharStr(b.ctxt, &s), ASN_E_INV_UTF8);
    EXPECT_EQ(xerDecDynUTF8Str(b.ctxt, &s), ASN_E_INV_UTF8);
    EXPECT_EQ(xerDecBMPStr(b.ctxt, &bmp), ASN_E_INV_UTF8);
    EXPECT_EQ(xerDecUnivStr(b.ctxt, &univ), ASN_E_INV_UTF8);
  }
}

TEST(XerDecode, InputTextAndTextEquals) {
  ASN1XERDecodeBuffer buf(nullptr, 0);
  // Setting the text makes it ready for the decoders directly, without gathering it in a memory
  // buffer first.
  ASSERT_EQ(buf.setInputText("true"), 0);
  uint8_t v = 0;
  EXPECT_EQ(xerDecBool(buf.getContext(), &v), 0);
  EXPECT_EQ(v, 1);
  EXPECT_EQ(buf.setInputText(nullptr), ASN_E_INV_PARAM);
  EXPECT_TRUE(xerTextEquals("a", "a"));
  EXPECT_FALSE(xerTextEquals("a", "ab"));
  // Two null texts do not count as equal, so a missing name cannot match another missing name.
  EXPECT_FALSE(xerTextEquals(nullptr, nullptr));
}

// The exchange works one way and per character: an underscore in the name may be given as a
// hyphen, and "a_b_c" may mix both. Lengths must agree, so a dropped or added character fails, and
// a null on either side never matches.
TEST(XerDecode, ElementNamesTakeAHyphenForAnUnderscore) {
  struct Row {
    const char* name;
    const char* given;
    bool matches;
  };
  const Row rows[] = {
      {"type_id", "type_id", true},         {"type_id", "type-id", true},
      {"a_b_c", "a-b_c", true},             {"surname", "surname", true},
      {"surname", "sur-name", false},       {"type_id", "typeid", false},
      {"type_id", "type_i", false},         {"type_id", "type_idx", false},
      {"type_id", "type-id-", false},       {"type-x", "type_x", false},   // no underscore for a hyphen
      {"type_id", "", false},               {"", "", true},
      {"type_id", nullptr, false},          {nullptr, "type_id", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(xerNameMatches(r.name, r.given), r.matches)
        << (r.name ? r.name : "(null)") << " " << (r.given ? r.given : "(null)");
  }
}

TEST(XerDecode, ReadsStayWithinTheBuffer) {
  // A text bound without a terminator inside its size: decoders stop at the size.
  ASN1XERDecodeBuffer buf(nullptr, 0);
  ASN1RunContext* c = buf.getContext();
  static const uint8_t digits[] = {'1', '2', '3', '4'};
  // The size is 2 while the array goes on with more digits. A decoder that looked for a terminator
  // would read 1234 or run past the array; stopping at the size gives 12.
  ASSERT_EQ(rtContextSetBuffer(c, digits, 2), 0);
  int32_t v = 0;
  ASSERT_EQ(xerDecInt(c, &v), 0);
  EXPECT_EQ(v, 12);
}
