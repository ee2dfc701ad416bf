// DER encoding primitives: a table of values and their octets, missing data reported as
// failure, DER SET OF ordering, buffer growth, fixed buffers and embedded encodings.
#include <functional>
#include <string>

#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;

namespace {

// The sign of status picks the check: from zero up it is a byte count compared together with
// octets, below zero it is an error code and octets is ignored. The count covers whatever fn
// wrote, so ASN1EXPL rows include tag and length while ASN1IMPL rows count contents alone: 256 is
// 2 for "01 00".
struct Row {
  const char* name;
  std::function<int(ASN1RunContext*)> fn;
  int status;          // expected result: the byte count, or a negative status
  const char* octets;  // expected message when status >= 0
};

// Each row runs on its own context, so neither octets nor a recorded error can leak into the next
// one. A failing ASSERT_EQ returns from this helper only: the remaining rows are skipped, but the
// calling test carries on after RunTable.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Ctx c;
    ASSERT_EQ(xe_setBuffer(c), 0);
    int n = r.fn(c);
    EXPECT_EQ(n, r.status);
    if (r.status >= 0) {
      // Status 0 lands here as well: an implicit NULL succeeds, has no contents, and must leave
      // the message empty.
      EXPECT_EQ(c.Encoded(), r.octets);
    } else {
      EXPECT_EQ(c.Encoded(), "");   // nothing written for a failed value
      // The error has to be recorded in the context too, not just returned.
      EXPECT_EQ(c.Err().firstStatus, r.status);
    }
  }
}


}  // namespace

// Most rows sit on a boundary where the octet count changes. 128 is 0x80, whose top bit would read
// as a minus sign, so a 00 goes in front; -128 fits in the single octet 80, and -129 needs FF 7F.
// Lengths up to 127 take one octet, then 128 becomes 81 80. Tag numbers from 31 up move to
// base-128 octets after the first: 200 = 1*128 + 72 gives 81 48.
TEST(Asn1rtBerEncode, ScalarsAndHeaders) {
  RunTable({
      {"int 0", [](ASN1RunContext* c) { return xe_integer(c, 0, ASN1EXPL); }, 3, "02 01 00"},
      {"int 127", [](ASN1RunContext* c) { return xe_integer(c, 127, ASN1EXPL); }, 3, "02 01 7F"},
      {"int 128", [](ASN1RunContext* c) { return xe_integer(c, 128, ASN1EXPL); }, 4, "02 02 00 80"},
      {"int -128", [](ASN1RunContext* c) { return xe_integer(c, -128, ASN1EXPL); }, 3, "02 01 80"},
      {"int -129", [](ASN1RunContext* c) { return xe_integer(c, -129, ASN1EXPL); }, 4, "02 02 FF 7F"},
      {"int min", [](ASN1RunContext* c) { return xe_integer(c, INT32_MIN, ASN1EXPL); }, 6, "02 04 80 00 00 00"},
      {"int implicit", [](ASN1RunContext* c) { return xe_integer(c, 256, ASN1IMPL); }, 2, "01 00"},
      {"int null", [](ASN1RunContext* c) { return xe_integer(c, static_cast<const int32_t*>(nullptr), ASN1EXPL); }, ASN_E_INV_VALUE, ""},
      {"unsigned max", [](ASN1RunContext* c) { return xe_unsigned(c, 0xFFFFFFFFu, ASN1EXPL); }, 7, "02 05 00 FF FF FF FF"},
      {"uint16 255", [](ASN1RunContext* c) { return xe_uint16(c, uint16_t{255}, ASN1EXPL); }, 4, "02 02 00 FF"},
      {"enum", [](ASN1RunContext* c) { uint32_t v = 3; return xe_enum(c, &v, ASN1EXPL); }, 3, "0A 01 03"},
      {"bool", [](ASN1RunContext* c) { return xe_boolean(c, uint8_t{1}, ASN1EXPL); }, 3, "01 01 FF"},
      {"null", [](ASN1RunContext* c) { return xe_null(c, ASN1EXPL); }, 2, "05 00"},
      {"null implicit", [](ASN1RunContext* c) { return xe_null(c, ASN1IMPL); }, 0, ""},
      {"len 127", [](ASN1RunContext* c) { return xe_len(c, 127); }, 1, "7F"},
      {"len 128", [](ASN1RunContext* c) { return xe_len(c, 128); }, 2, "81 80"},
      {"len 256", [](ASN1RunContext* c) { return xe_len(c, 256); }, 3, "82 01 00"},
      {"len indefinite", [](ASN1RunContext* c) { return xe_len(c, ASN_K_INDEFLEN); }, 1, "80"},
      {"tag [31] cons", [](ASN1RunContext* c) { return xe_tag(c, TM_CTXT | TM_CONS | 31); }, 2, "BF 1F"},
      {"tag seq", [](ASN1RunContext* c) { return xe_tag(c, ASN1TAG_SEQ); }, 1, "30"},
      {"tag [APPLICATION 200]", [](ASN1RunContext* c) { return xe_tag(c, TM_APPL | 200); }, 3, "5F 81 48"},
      {"tag_len indefinite", [](ASN1RunContext* c) { return xe_tag_len(c, ASN1TAG_SEQ, ASN_K_INDEFLEN); }, 2, "30 80"},
  });
  // A negative length is the contents encoder's status: passed on, nothing written.
  Ctx c;
  ASSERT_EQ(xe_setBuffer(c), 0);
  // This lets callers such as encodeSet below hand a contents count straight to xe_tag_len and
  // look only at the final result.
  EXPECT_EQ(xe_tag_len(c, ASN1TAG_SEQ, ASN_E_INV_OBJID), ASN_E_INV_OBJID);
  EXPECT_EQ(c.Encoded(), "");
}

// The first two arcs share one number, 40 * first + second, written in base 128. 1.2 gives 42 =
// 2A, and 2.999 gives 1079 = 8*128 + 55, hence 88 37. For 2.4294967295 the sum is 2^32 + 79, so it
// must be computed in more than 32 bits. 1.40 has to be refused because its sum, 80, is also that
// of 2.0.
TEST(Asn1rtBerEncode, ObjectIdentifiers) {
  RunTable({
      {"rsa", [](ASN1RunContext* c) { auto o = Oid({1, 2, 840, 113549}); return xe_objid(c, &o, ASN1EXPL); }, 8, "06 06 2A 86 48 86 F7 0D"},
      {"2.999", [](ASN1RunContext* c) { auto o = Oid({2, 999}); return xe_objid(c, &o, ASN1EXPL); }, 4, "06 02 88 37"},
      {"2.max", [](ASN1RunContext* c) { auto o = Oid({2, 4294967295u}); return xe_objid(c, &o, ASN1EXPL); }, 7, "06 05 90 80 80 80 4F"},
      {"1.40", [](ASN1RunContext* c) { auto o = Oid({1, 40}); return xe_objid(c, &o, ASN1EXPL); }, ASN_E_INV_OBJID, ""},
      {"one arc", [](ASN1RunContext* c) { auto o = Oid({1}); return xe_objid(c, &o, ASN1EXPL); }, ASN_E_INV_OBJID, ""},
      {"3.1", [](ASN1RunContext* c) { auto o = Oid({3, 1}); return xe_objid(c, &o, ASN1EXPL); }, ASN_E_INV_OBJID, ""},
  });
}

TEST(Asn1rtBerEncode, StringsAndMissingData) {
  // Static storage lets the lambdas below use these arrays without a capture. Nine bits of kBits
  // take two octets with 7 unused bits, which is the leading 07, and the unused bits are cleared,
  // turning the second FF into 80.
  static const uint8_t kBits[] = {0xFF, 0xFF};
  static const uint8_t kOcts[] = {0xAA, 0xBB};
  RunTable({
      {"bits 9", [](ASN1RunContext* c) { return xe_bitstr(c, kBits, 9, ASN1EXPL); }, 5, "03 03 07 FF 80"},
      {"bits 0", [](ASN1RunContext* c) { return xe_bitstr(c, nullptr, 0, ASN1EXPL); }, 3, "03 01 00"},
      {"bits missing data", [](ASN1RunContext* c) { return xe_bitstr(c, nullptr, 5, ASN1EXPL); }, 0, ""},
      {"bits missing data implicit", [](ASN1RunContext* c) { return xe_bitstr(c, nullptr, 16, ASN1IMPL); }, 0, ""},
      {"octets", [](ASN1RunContext* c) { return xe_octstr(c, kOcts, 2, ASN1EXPL); }, 4, "04 02 AA BB"},
      {"octets empty", [](ASN1RunContext* c) { return xe_octstr(c, nullptr, 0, ASN1EXPL); }, 2, "04 00"},
      {"octets missing data", [](ASN1RunContext* c) { return xe_octstr(c, nullptr, 2, ASN1EXPL); }, ASN_E_INV_VALUE, ""},
      {"printable", [](ASN1RunContext* c) { return xe_charstr(c, "ab", ASN1EXPL, ASN_ID_PrintableString); }, 4, "13 02 61 62"},
      {"charstr null", [](ASN1RunContext* c) { return xe_charstr(c, nullptr, ASN1EXPL, ASN_ID_IA5String); }, ASN_E_INV_VALUE, ""},
      {"bmp", [](ASN1RunContext* c) { char16_t s[] = {u'A', 0x20AC}; ASN1BMPStrValue v{2, s}; return xe_16BitCharStr(c, &v, ASN1EXPL, ASN_ID_BMPString); }, 6, "1E 04 00 41 20 AC"},
      {"univ", [](ASN1RunContext* c) { char32_t s[] = {0x1F600}; ASN1UnivStrValue v{1, s}; return xe_32BitCharStr(c, &v, ASN1EXPL, ASN_ID_UniversalString); }, 6, "1C 04 00 01 F6 00"},
  });
}

// Hex and binary texts spell out two's complement octets, not a magnitude: "0xff" is -1, and
// "0x00ff" is 255. Redundant sign octets are dropped, so "0xff80" shrinks to 80, while "0xff7f"
// keeps its FF because 7F alone would be positive. An odd digit count is padded with a zero on the
// left: "0xfff" becomes 0F FF. Decimal texts carry their own sign, so "128" gains a 00.
TEST(Asn1rtBerEncode, BigIntegerTexts) {
  struct R {
    const char* text;
    int status;
    const char* octets;
  } rows[] = {
      {"0x00ff", 4, "02 02 00 FF"}, {"0xff80", 3, "02 01 80"}, {"0xff7f", 4, "02 02 FF 7F"},
      {"0", 3, "02 01 00"},         {"0x0", 3, "02 01 00"},     {"0xff", 3, "02 01 FF"},
      {"0x0ff", 4, "02 02 00 FF"},  {"0xfff", 4, "02 02 0F FF"}, {"0b10000000", 3, "02 01 80"},
      {"-129", 4, "02 02 FF 7F"},   {"128", 4, "02 02 00 80"},  {"-8388608", 5, "02 03 80 00 00"},
      {"0x", ASN_E_INV_VALUE, ""},   {"12a", ASN_E_INV_VALUE, ""}, {"", ASN_E_INV_VALUE, ""},
      {"0xzz", ASN_E_INV_VALUE, ""},
  };
  for (const R& r : rows) {
    SCOPED_TRACE(r.text);
    Ctx c;
    ASSERT_EQ(xe_setBuffer(c), 0);
    EXPECT_EQ(xe_bigint(c, r.text, ASN1EXPL), r.status);
    // A successful result is at least 3 (tag, length and one content octet), so this separates the
    // good texts from the rejected ones.
    if (r.status > 0) {
      EXPECT_EQ(c.Encoded(), r.octets);
    }
  }
  // Decoding gives the text back, encoding it again the same octets.
  Ctx c;
  Bytes der = Hex("02 09 00 FF EE DD CC BB AA 99 88");
  c.Attach(der);
  const char* text = nullptr;
  ASSERT_EQ(xd_bigint(c, &text, ASN1EXPL, 0), 0);
  // The single 0 after 0x carries the sign. It makes 17 digits, which the encoder pads back to 00
  // FF; without it the text would start with ff and encode as a negative number of 8 octets
  // instead of 9.
  EXPECT_STREQ(text, "0x0ffeeddccbbaa9988");
  Ctx e;
  ASSERT_EQ(xe_setBuffer(e), 0);
  ASSERT_EQ(xe_bigint(e, text, ASN1EXPL), 11);
  EXPECT_EQ(e.Encoded(), ToHex(der.data(), der.size()));
}

TEST(Asn1rtBerEncode, DerSetOfOrdering) {
  // Components written as 04 01 05, 02 01 01, 02 02 01 00 (the SET OF writer walks its list
  // backwards, so it writes the last element first).
  auto encodeSet = [](Ctx& c, const std::vector<Bytes>& elements) {
    ASN1SList records;
    rtSListInit(c, &records);
    for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
      int len = xe_memcpy(c, it->data(), static_cast<uint32_t>(it->size()));
      auto* rec = static_cast<ASN1SetOfRecord*>(rtxMemAlloc(c, sizeof(ASN1SetOfRecord)));
      // The call gets a length but no address, so it must directly follow the xe_memcpy that wrote
      // the element, before another write moves the encode position.
      xe_derSetOfRecord(c, len, rec);
      rtSListAppend(&records, rec);
    }
    // Sorting happens inside the encode buffer once all elements are there. The result is the size
    // of the contents, which the SET header needs; an empty list gives 0 and still gets its
    // header, 31 00.
    int total = xe_derSortSetOf(c, &records);
    return xe_tag_len(c, ASN1TAG_SET, total);
  };
  Ctx c;
  ASSERT_EQ(xe_setBuffer(c), 0);
  // Elements are ordered by comparing octets: 02 01 precedes 02 02, and both precede 04. The
  // contents are 3 + 4 + 3 = 10 octets, plus 2 for the header.
  EXPECT_EQ(encodeSet(c, {Hex("02 02 01 00"), Hex("02 01 01"), Hex("04 01 05")}), 12);
  EXPECT_EQ(c.Encoded(), "31 0A 02 01 01 02 02 01 00 04 01 05");

  Ctx prefix;
  ASSERT_EQ(xe_setBuffer(prefix), 0);
  // "04 02 AA" is deliberately cut short. A complete element cannot be the beginning of a
  // different one, so only a broken one reaches the equal-prefix case; the sort compares raw
  // octets and does not parse them.
  EXPECT_EQ(encodeSet(prefix, {Hex("04 02 AA BB"), Hex("04 01 AA"), Hex("04 02 AA"), Hex("04 01 AA")}), 15);
  // Equal prefixes: the shorter first; duplicates kept.
  EXPECT_EQ(prefix.Encoded(), "31 0D 04 01 AA 04 01 AA 04 02 AA 04 02 AA BB");

  Ctx sorted;
  ASSERT_EQ(xe_setBuffer(sorted), 0);
  const uint8_t* before = nullptr;
  EXPECT_EQ(encodeSet(sorted, {Hex("02 01 01"), Hex("02 01 02")}), 8);
  before = xe_getBufPtr(sorted);
  EXPECT_EQ(sorted.Encoded(), "31 06 02 01 01 02 01 02");
  EXPECT_EQ(before, xe_getBufPtr(sorted));
  ASN1HeapStats s;
  rtHeapGetStats(&sorted->dataHeap, &s);
  EXPECT_EQ(s.liveBlocks, 1u);   // records and nodes freed; only the buffer remains

  Ctx empty;
  ASSERT_EQ(xe_setBuffer(empty), 0);
  EXPECT_EQ(encodeSet(empty, {}), 2);
  EXPECT_EQ(empty.Encoded(), "31 00");
}

TEST(Asn1rtBerEncode, GrowthKeepsWhatWasWritten) {
  Ctx c;
  ASSERT_EQ(xe_setBuffer(c), 0);
  EXPECT_EQ(xe_getMsgLen(c), 0u);
  // Encoding runs from the end of the buffer towards its start. With nothing written, the position
  // is the last byte of the buffer, not one past it.
  EXPECT_EQ(xe_getBufPtr(c), c->data + c->size - 1);
  std::vector<uint8_t> block(10000, 0x5A);
  // 10000 is 0x2710, so the length takes the three octets 82 27 10; with the tag that makes a
  // 4-octet header.
  ASSERT_EQ(xe_octstr(c, block.data(), 10000, ASN1EXPL), 10004);
  uint8_t* before = xe_getBufPtr(c);
  ASSERT_EQ(xe_octstr(c, block.data(), 10000, ASN1EXPL), 10004);
  EXPECT_NE(before, xe_getBufPtr(c));   // the buffer moved once
  EXPECT_EQ(xe_getMsgLen(c), 20008u);
  // Fetch the pointer again after writing: each write moves the start of the message, and growth
  // can replace the memory behind an older pointer. The value written last comes first, so the
  // earlier one begins at m + 10004.
  const uint8_t* m = xe_getBufPtr(c);
  EXPECT_EQ(ToHex(m, 4), "04 82 27 10");
  EXPECT_EQ(ToHex(m + 10004, 4), "04 82 27 10");
  EXPECT_EQ(m[20007], 0x5A);
  // Bytes already in the buffer can be written again, even when that makes it grow.
  ASSERT_GT(xe_memcpy(c, xe_getBufPtr(c), 20008), 0);
  EXPECT_EQ(ToHex(xe_getBufPtr(c), 4), "04 82 27 10");
  EXPECT_EQ(xe_getMsgLen(c), 40016u);
}

TEST(Asn1rtBerEncode, FixedBufferOverflows) {
  Ctx c;
  uint8_t fixed[6];
  ASSERT_EQ(xe_setBuffer(c, fixed, sizeof fixed), 0);
  EXPECT_EQ(xe_integer(c, 1, ASN1EXPL), 3);
  // 300 needs four octets, 02 02 01 2C, and at most three of the six are left. Caller-supplied
  // memory is not grown, and the failed value must leave the earlier integer intact.
  EXPECT_EQ(xe_integer(c, 300, ASN1EXPL), ASN_E_BUF_OVERFLOW);
  EXPECT_EQ(c.Encoded(), "02 01 01");
}

TEST(Asn1rtBerEncode, OpenTypesMustBeOneElement) {
  Ctx c;
  ASSERT_EQ(xe_setBuffer(c), 0);
  Bytes one = Hex("30 03 02 01 05");
  EXPECT_EQ(xe_OpenType(c, one.data(), 5), 5);
  Bytes trailing = Hex("30 03 02 01 05 FF");
  // The element ends after 5 octets, so the sixth makes the given length wrong.
  EXPECT_EQ(xe_OpenType(c, trailing.data(), 6), ASN_E_INV_LEN);
  Bytes truncated = Hex("30 80 02 01 05");
  // Indefinite length needs a closing 00 00, and the input ends before one is found.
  EXPECT_EQ(xe_OpenType(c, truncated.data(), 5), ASN_E_END_OF_BUF);
  Bytes indef = Hex("30 80 02 01 05 00 00");
  EXPECT_EQ(xe_OpenType(c, indef.data(), 7), 7);
  EXPECT_EQ(xe_OpenType(c, nullptr, 3), ASN_E_INV_VALUE);
  EXPECT_EQ(xe_OpenType(c, nullptr, 0), 0);
  // Just the two accepted values appear, the later one in front; the rejected calls left no octets
  // behind.
  EXPECT_EQ(c.Encoded(), "30 80 02 01 05 00 00 30 03 02 01 05");
  // Bytes already at the encode position are not copied again.
  uint32_t before = xe_getMsgLen(c);
  // The 7 octets at the encode position are the indefinite-length element written last. The length
  // is still returned, so a caller can add it to its total as usual.
  EXPECT_EQ(xe_OpenType(c, xe_getBufPtr(c), 7), 7);
  EXPECT_EQ(xe_getMsgLen(c), before);
}
