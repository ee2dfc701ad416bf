// BER decoding primitives over tables of encodings: statuses, values, cursor movement, error
// locations, and the hardening against hostile lengths, arcs and nesting.
#include <functional>
#include <string>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;

namespace {

std::string OidText(const ASN1ObjIdValue& v) {
  char buf[600];
  return rtOidToText(&v, buf, sizeof buf) >= 0 ? buf : "?";
}

// Each row decodes hex with fn, which returns the status and describes the value.
struct Row {
  const char* name;
  const char* hex;
  std::function<int(ASN1RunContext*, std::string*)> fn;
  int status;
  const char* value;   // compared when status is 0
  int consumed;        // bytes consumed on success, -1 = not checked
};

// Runs the rows one after another, giving each a fresh context so the cursor and the error record
// of one row cannot affect the next. The checks are EXPECT, so a failing row is reported and the
// rest still run; the trace adds the row's name and bytes to the report.
void RunTable(const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + ": " + r.hex);
    Ctx c;
    c.Attach(Hex(r.hex));
    std::string value;
    int stat = r.fn(c, &value);
    EXPECT_EQ(stat, r.status);
    // The value and cursor are compared only when success was both expected and obtained. After an
    // unexpected status they would only add noise to the failure already reported, and the rows
    // that expect an error carry an empty value.
    if (stat == 0 && r.status == 0) {
      EXPECT_EQ(value, r.value);
      if (r.consumed >= 0) {
        EXPECT_EQ(c->byteIndex, static_cast<uint32_t>(r.consumed));
      }
    }
    if (stat < 0 && stat != ASN_E_UNEXP_TAG) {
      EXPECT_GE(c.Err().count, 0);
    }
  }
}

// The adapters from here on share one shape: call the primitive with ASN1EXPL, so that the tag and
// length at the front of the row's bytes are read as well, then describe the result as text. The
// local starts at 0 so the text is defined even if the primitive fails before storing anything.
auto Int = [](ASN1RunContext* c, std::string* v) {
  int32_t x = 0;
  int s = xd_integer(c, &x, ASN1EXPL, 0);
  *v = std::to_string(x);
  return s;
};
auto Unsigned = [](ASN1RunContext* c, std::string* v) {
  uint32_t x = 0;
  int s = xd_unsigned(c, &x, ASN1EXPL, 0);
  *v = std::to_string(x);
  return s;
};
auto Uint16 = [](ASN1RunContext* c, std::string* v) {
  uint16_t x = 0;
  int s = xd_uint16(c, &x, ASN1EXPL, 0);
  *v = std::to_string(x);
  return s;
};
// The text keeps the sign visible through its first digit: 00 FF becomes "0x0ff" and the negative
// FF becomes "0xff". The pointer stays null if no text was stored, and assigning null to a
// std::string is undefined, hence the test.
auto BigInt = [](ASN1RunContext* c, std::string* v) {
  const char* t = nullptr;
  int s = xd_bigint(c, &t, ASN1EXPL, 0);
  if (t) *v = t;
  return s;
};
auto Bool = [](ASN1RunContext* c, std::string* v) {
  uint8_t b = 0;
  int s = xd_boolean(c, &b, ASN1EXPL, 0);
  *v = std::to_string(b);
  return s;
};
auto Objid = [](ASN1RunContext* c, std::string* v) {
  ASN1ObjIdValue o{};
  int s = xd_objid(c, &o, ASN1EXPL, 0);
  *v = OidText(o);
  return s;
};
// The length starts at 99 so that a decoder that forgot to set it would show: the empty string 04
// 00 must give "none/0", not "none/99". A null data pointer is what an empty string is expected to
// produce.
auto Octets = [](ASN1RunContext* c, std::string* v) {
  const uint8_t* d = nullptr;
  uint32_t n = 99;
  int s = xd_octstr(c, &d, &n, ASN1EXPL, 0);
  *v = d ? ToHex(d, n) : "none/" + std::to_string(n);
  return s;
};
// The length is in bits, so the octets to print are rounded up: 12 bits give (12 + 7) / 8 = 2
// octets, written "12:AA F0".
auto Bits = [](ASN1RunContext* c, std::string* v) {
  const uint8_t* d = nullptr;
  uint32_t n = 99;
  int s = xd_bitstr(c, &d, &n, ASN1EXPL, 0);
  *v = std::to_string(n) + ":" + (d ? ToHex(d, (n + 7) / 8) : "none");
  return s;
};
auto Null = [](ASN1RunContext* c, std::string* v) {
  *v = "";
  return xd_null(c, ASN1EXPL);
};
auto Enum = [](ASN1RunContext* c, std::string* v) {
  uint32_t x = 0;
  int s = xd_enum(c, &x, ASN1EXPL, 0);
  *v = std::to_string(x);
  return s;
};
// An empty string and a null pointer both end up as "" here, so the "utf8 empty" row does not tell
// them apart.
auto Utf8 = [](ASN1RunContext* c, std::string* v) {
  const char* t = nullptr;
  int s = xd_charstr(c, &t, ASN1EXPL, ASN_ID_UTF8String, 0);
  if (t) *v = t;
  return s;
};
// Writes the 16-bit characters as decimal numbers with a comma after each: 00 41 20 AC is
// big-endian 0x0041 and 0x20AC, giving "65,8364,". It appends, so it relies on the empty string
// RunTable passes in.
auto Bmp = [](ASN1RunContext* c, std::string* v) {
  ASN1BMPStrValue b{};
  int s = xd_16BitCharStr(c, &b, ASN1EXPL, ASN_ID_BMPString, 0);
  for (uint32_t i = 0; i < b.nchars; ++i) *v += std::to_string(b.data[i]) + ",";
  return s;
};
// The value of an open type is the complete element, tag and length included, so the expected text
// repeats the row's leading bytes. With no bytes left the call succeeds and the text is "empty/0".
auto Open = [](ASN1RunContext* c, std::string* v) {
  const uint8_t* d = nullptr;
  uint32_t n = 99;
  int s = xd_OpenType(c, &d, &n);
  *v = d ? ToHex(d, n) : "empty/" + std::to_string(n);
  return s;
};
// Shows tag, form and length in one string, "c" for constructed and "p" for primitive. An
// indefinite length appears as -9999, the value of ASN_K_INDEFLEN, as in "[UNIVERSAL 16]c/-9999".
auto TagLen = [](ASN1RunContext* c, std::string* v) {
  ASN1Tag t = 0;
  int32_t l = 0;
  int s = xd_tag_len(c, &t, &l);
  char buf[32];
  *v = std::string(rtTagToText(t, buf)) + ((t & TM_CONS) ? "c" : "p") + "/" + std::to_string(l);
  return s;
};

}  // namespace

// The limits apply to the number of contents octets, not just the value: int32 refuses 00 00 00 00
// 01 although it is 1. The unsigned readers accept one octet more when it is a leading zero, so 00
// FF FF is 65535 for uint16, while a set top bit means a negative number and is ASN_E_TOO_BIG.
TEST(Asn1rtBerDecode, Integers) {
  RunTable({
      {"int -129", "02 02 FF 7F", Int, 0, "-129", 4},
      {"int 0", "02 01 00", Int, 0, "0", 3},
      {"int max", "02 04 7F FF FF FF", Int, 0, "2147483647", 6},
      {"int min", "02 04 80 00 00 00", Int, 0, "-2147483648", 6},
      {"int 5 octets", "02 05 00 00 00 00 01", Int, ASN_E_TOO_BIG, "", -1},
      {"int empty", "02 00", Int, ASN_E_INV_LEN, "", -1},
      {"int wrong tag", "04 01 00", Int, ASN_E_UNEXP_TAG, "", -1},
      {"int cut", "02 02 01", Int, ASN_E_INV_LEN, "", -1},
      {"int long len", "02 81 01 05", Int, 0, "5", 4},
      {"unsigned 5 octets", "02 05 00 00 00 00 01", Unsigned, 0, "1", 7},
      {"unsigned max", "02 05 00 FF FF FF FF", Unsigned, 0, "4294967295", 7},
      {"unsigned 5 no zero", "02 05 01 00 00 00 00", Unsigned, ASN_E_TOO_BIG, "", -1},
      {"unsigned negative", "02 01 FF", Unsigned, ASN_E_TOO_BIG, "", -1},
      {"unsigned 6 octets", "02 06 00 00 00 00 00 01", Unsigned, ASN_E_TOO_BIG, "", -1},
      {"uint16 3 octets", "02 03 00 FF FF", Uint16, 0, "65535", 5},
      {"uint16 empty", "02 00 05", Uint16, ASN_E_INV_LEN, "", -1},
      {"uint16 short buffer", "02 01", Uint16, ASN_E_END_OF_BUF, "", -1},
      {"uint16 4 octets", "02 04 00 00 00 01", Uint16, ASN_E_TOO_BIG, "", -1},
      {"bigint 0ff", "02 02 00 FF", BigInt, 0, "0x0ff", 4},
      {"bigint ff", "02 01 FF", BigInt, 0, "0xff", 3},
      {"bigint 0", "02 01 00", BigInt, 0, "0x0", 3},
      {"bigint 7f", "02 03 00 00 7F", BigInt, 0, "0x7f", 5},
      {"bigint cut", "02 05 01 02", BigInt, ASN_E_INV_LEN, "", -1},
      {"enum", "0A 01 03", Enum, 0, "3", 3},
      {"enum wrong tag", "02 01 03", Enum, ASN_E_UNEXP_TAG, "", -1},
      {"bool FF", "01 01 FF", Bool, 0, "255", 3},
      {"bool 01 kept", "01 01 01", Bool, 0, "1", 3},
      {"bool 2 octets", "01 02 FF FF", Bool, ASN_E_INV_LEN, "", -1},
      {"null", "05 00", Null, 0, "", 2},
      {"null with contents", "05 01 00", Null, ASN_E_INV_LEN, "", -1},
  });
}

// The first subidentifier packs two arcs as 40 * first + second: 0x55 is 85, hence 2.5, and 88 37
// is 8 * 128 + 55 = 1079, hence 2.999. The wrap rows hold 2^32 plus a small number: 90 80 80 80 04
// would become arc 4 in 32 bits, and 90 80 80 80 50 would become 80 and read as 2.0, so overflow
// has to be detected while accumulating.
TEST(Asn1rtBerDecode, ObjectIdentifiers) {
  RunTable({
      {"2.5.29.15", "06 03 55 1D 0F", Objid, 0, "2.5.29.15", 5},
      {"2.0", "06 01 50", Objid, 0, "2.0", 3},
      {"2.999", "06 02 88 37", Objid, 0, "2.999", 4},
      {"rsa", "06 06 2A 86 48 86 F7 0D", Objid, 0, "1.2.840.113549", 8},
      {"max arc", "06 06 2A 8F FF FF FF 7F", Objid, 0, "1.2.4294967295", 8},
      {"arc wraps", "06 0B 2A 86 48 86 F7 0D 90 80 80 80 04", Objid, ASN_E_INV_OBJID, "", -1},
      {"first arc wraps", "06 05 90 80 80 80 50", Objid, ASN_E_INV_OBJID, "", -1},
      {"cut subidentifier", "06 01 81", Objid, ASN_E_INV_OBJID, "", -1},
      {"leading 80", "06 03 2A 80 01", Objid, ASN_E_INV_OBJID, "", -1},
      {"leading 80 in the first subidentifier", "06 02 80 01", Objid, ASN_E_INV_OBJID, "", -1},
      {"empty", "06 00", Objid, ASN_E_INV_LEN, "", -1},
      {"beyond data", "06 05 2A 03", Objid, ASN_E_INV_LEN, "", -1},
  });
  // 129 arcs do not fit the value form.
  std::string hex = "06 81 80 2A";
  // 2A alone gives the two arcs 1.2, so 127 further octets make 129 arcs in 128 contents octets,
  // which is why the length above is written 81 80.
  for (int i = 0; i < 127; ++i) hex += " 01";
  // The row keeps just the pointer from c_str(), so hex must stay alive and unchanged until
  // RunTable returns.
  RunTable({{"129 arcs", hex.c_str(), Objid, ASN_E_INV_OBJID, "", -1}});
}

// A constructed string is joined from primitive segments: a segment that is itself constructed is
// ASN_E_INV_TAG, and one of another type is ASN_E_UNEXP_TAG. The segments of a UTF8String carry
// the OCTET STRING tag 04. For bits, unused bits may appear just in the last segment: 00 AA then
// 04 F0 is 8 + 4 = 12 bits, while 04 A0 followed by more data is refused.
TEST(Asn1rtBerDecode, Strings) {
  RunTable({
      {"octets", "04 02 AA BB", Octets, 0, "AA BB", 4},
      {"octets empty", "04 00", Octets, 0, "none/0", 2},
      {"octets indefinite", "24 80 04 02 AA BB 04 01 CC 00 00", Octets, 0, "AA BB CC", 11},
      {"octets constructed definite", "24 07 04 02 AA BB 04 01 CC", Octets, 0, "AA BB CC", 9},
      {"octets nested constructed", "24 80 24 80 04 01 AA 00 00 00 00", Octets, ASN_E_INV_TAG, "", -1},
      {"octets segment tag", "24 80 05 00 00 00", Octets, ASN_E_UNEXP_TAG, "", -1},
      {"octets missing EOC", "24 80 04 01 AA", Octets, ASN_E_END_OF_BUF, "", -1},
      {"octets definite not filled", "24 05 04 01 AA 04 01", Octets, ASN_E_INV_LEN, "", -1},
      {"octets primitive indefinite", "04 80 00 00", Octets, ASN_E_INV_LEN, "", -1},
      {"bits 1", "03 02 07 80", Bits, 0, "1:80", 4},
      {"bits 0", "03 01 00", Bits, 0, "0:none", 3},
      {"bits unused without data", "03 01 01", Bits, ASN_E_INV_LEN, "", -1},
      {"bits unused 8", "03 02 08 FF", Bits, ASN_E_INV_VALUE, "", -1},
      {"bits constructed", "23 80 03 02 00 AA 03 02 04 F0 00 00", Bits, 0, "12:AA F0", 12},
      {"bits constructed, empty segments", "23 80 03 01 00 03 01 00 00 00", Bits, 0, "0:none", 10},
      {"bits unused mid-way", "23 08 03 02 04 A0 03 02 00 F0", Bits, ASN_E_INV_VALUE, "", -1},
      {"utf8", "0C 03 61 62 63", Utf8, 0, "abc", 5},
      {"utf8 empty", "0C 00", Utf8, 0, "", 2},
      {"utf8 constructed", "2C 80 04 01 61 04 02 62 63 00 00", Utf8, 0, "abc", 11},
      {"utf8 wrong tag", "13 01 61", Utf8, ASN_E_UNEXP_TAG, "", -1},
      {"bmp", "1E 04 00 41 20 AC", Bmp, 0, "65,8364,", 6},
      {"bmp odd length", "1E 03 00 41 20", Bmp, ASN_E_INV_LEN, "", -1},
  });
}

// In the "truncated indefinite" row the single 00 00 closes the inner SEQUENCE and leaves the
// outer one open, so the data ends too early. An open type in front of end-of-contents octets is
// an error, whereas one at the end of the data is merely empty.
TEST(Asn1rtBerDecode, TagsLengthsAndOpenTypes) {
  RunTable({
      {"high tag 31", "9F 1F 00", TagLen, 0, "[31]p/0", 3},
      {"high tag 10 octets", "1F 81 80 80 80 80 80 80 80 80 01", TagLen, ASN_E_INV_TAG, "", -1},
      {"high tag cut", "9F 81", TagLen, ASN_E_END_OF_BUF, "", -1},
      {"len 84 FFFFFFFF", "04 84 FF FF FF FF", TagLen, ASN_E_INV_LEN, "", -1},
      {"len 5 octets", "04 85 00 00 00 00 01", TagLen, ASN_E_INV_LEN, "", -1},
      {"len beyond data", "30 05 02 01", TagLen, ASN_E_INV_LEN, "", -1},
      {"indefinite primitive", "04 80", TagLen, ASN_E_INV_LEN, "", -1},
      {"indefinite constructed", "30 80 00 00", TagLen, 0, "[UNIVERSAL 16]c/-9999", 2},
      {"empty buffer", "", TagLen, ASN_E_END_OF_BUF, "", -1},
      {"open type", "30 03 02 01 05 FF", Open, 0, "30 03 02 01 05", 5},
      {"open type indefinite", "30 80 04 00 00 00 FF", Open, 0, "30 80 04 00 00 00", 6},
      {"open type at end", "", Open, 0, "empty/0", 0},
      {"open type at EOC", "00 00", Open, ASN_E_INV_VALUE, "", -1},
      {"open type truncated indefinite", "30 80 30 80 02 01 05 00 00", Open, ASN_E_END_OF_BUF, "", -1},
      {"open type truncated definite", "30 09 02 01 05", Open, ASN_E_INV_LEN, "", -1},
  });
}

// How far the element at the front goes, of a whole buffer or of the head of a longer stream.
TEST(Asn1rtBerDecode, ElementExtentWalksWhatItHolds) {
  // Stands for no limit on the room, so the result depends on the bytes alone.
  const uint64_t kAny = UINT64_MAX;
  const struct {
    const char* name;
    const char* hex;
    // Octets the element may take up, which can differ from the number of bytes at hand.
    uint64_t room;
    // When set, the element must fill the room completely: 5 octets in a room of 6 are refused,
    // although without this flag a smaller element is accepted.
    bool exact;
    // The element's length with its header, or one of two negative answers: kElementGoesOn when
    // the bytes are a valid beginning that stops short, kNoElement when no further bytes could
    // make them valid. In the text row, 30 31 reads as a SEQUENCE of 49 octets, but its first
    // child 2E 31 claims 49 more after its own header and passes the parent's end, so looking
    // inside is what rejects it.
    int64_t extent;
  } rows[] = {
      {"whole, a byte after", "30 03 02 01 05 FF", kAny, false, 5},
      {"fills its room", "30 03 02 01 05", 5, true, 5},
      {"short of its room", "30 03 02 01 05", 6, true, asn1rt::kNoElement},
      {"longer than its room", "30 03 02 01 05", 4, false, asn1rt::kNoElement},
      {"cut inside a child", "30 06 02 01 05 04 01", kAny, false, asn1rt::kElementGoesOn},
      {"a child past its parent", "30 03 02 02 05 00", kAny, false, asn1rt::kNoElement},
      {"indefinite, nested", "30 80 30 80 02 01 05 00 00 00 00", kAny, false, 11},
      {"indefinite, cut", "30 80 30 80 02 01 05 00", kAny, false, asn1rt::kElementGoesOn},
      {"indefinite primitive", "04 80 00 00", kAny, false, asn1rt::kNoElement},
      {"a line of text", "30 31 2E 31 32 2E 32 30 32 36", kAny, false, asn1rt::kNoElement},
  };
  for (const auto& r : rows) {
    const Bytes b = Hex(r.hex);
    EXPECT_EQ(asn1rt::ElementExtent({b.data(), static_cast<uint32_t>(b.size())}, r.room, r.exact), r.extent) << r.name;
  }
  Bytes deep;  // nesting past the run-time's limit
  // Opens ASN_K_MAXDEPTH + 2 indefinite SEQUENCEs and closes none. Without the depth limit this
  // would be an unfinished element and give kElementGoesOn, so kNoElement shows that the limit was
  // applied.
  for (int i = 0; i <= ASN_K_MAXDEPTH + 1; ++i) deep.insert(deep.end(), {0x30, 0x80});
  EXPECT_EQ(asn1rt::ElementExtent({deep.data(), static_cast<uint32_t>(deep.size())}, kAny), asn1rt::kNoElement);
}

TEST(Asn1rtBerDecode, SetBufferTrimsAndRejects) {
  Ctx c;
  Bytes msg = Hex("30 03 02 01 05 AA");
  ASN1Tag tag = 0;
  int32_t total = 0;
  ASSERT_EQ(xd_setBuffer(c, msg.data(), 6, &tag, &total), 0);
  EXPECT_EQ(tag, ASN1TAG_SEQ);
  EXPECT_EQ(total, 5);
  // The outer tag and length are examined without being consumed; the decoder that follows still
  // has to match them.
  EXPECT_EQ(c->byteIndex, 0u);
  EXPECT_EQ(c->size, 5u);   // trailing bytes after the outer element are not part of it
  EXPECT_EQ(xd_setBuffer(c, msg.data(), 4, &tag, &total), ASN_E_INV_LEN);
  EXPECT_EQ(c->byteIndex, 0u);
  // A zero or negative length attaches nothing: never an unbounded buffer.
  EXPECT_EQ(xd_setBuffer(c, msg.data(), 0, nullptr, nullptr), ASN_E_END_OF_BUF);
  // The five bytes attached earlier are gone too, so a failed attach leaves nothing old to decode.
  EXPECT_EQ(c->size, 0u);
  EXPECT_EQ(xd_setBuffer(c, msg.data(), -5, nullptr, nullptr), ASN_E_END_OF_BUF);
  Bytes indef = Hex("30 80 02 01 05 00 00");
  ASSERT_EQ(xd_setBuffer(c, indef.data(), 7, nullptr, &total), 0);
  // For the indefinite form the total is the ASN_K_INDEFLEN marker rather than the 7 octets
  // present, so callers must test for it before using it as a count.
  EXPECT_EQ(total, ASN_K_INDEFLEN);
  EXPECT_NE(c->flags & ASN1INDEFLEN, 0);
}

TEST(Asn1rtBerDecode, Match1AndMatch) {
  Ctx c;
  c.Attach(Hex("10 00"));
  int32_t len = -1;
  EXPECT_EQ(xd_match1(c, 0x30, &len), 0);   // only the constructed bit differs
  EXPECT_EQ(len, 0);
  // The flag reflects the form found in the data, 10, not the one in the expected tag 30. This
  // lets a caller that accepts both forms tell them apart.
  EXPECT_EQ(c->flags & ASN1CONSTAG, 0);

  Ctx d;
  d.Attach(Hex("31 00"));
  EXPECT_EQ(xd_match1(d, 0x30, &len), ASN_E_UNEXP_TAG);
  // A mismatch leaves the cursor in front of the tag, so another type can be tried at the same
  // place. The error parameters that follow are the expected tag first, then the one found.
  EXPECT_EQ(d->byteIndex, 0u);
  ASSERT_EQ(d.Err().paramCount, 2);
  EXPECT_STREQ(d.Err().params[0], "[UNIVERSAL 16]");
  EXPECT_STREQ(d.Err().params[1], "[UNIVERSAL 17]");
  EXPECT_EQ(d.Err().count, 1);
  EXPECT_EQ(d.Path(0), "asn1/runtime/rtbersrc/xd_common");

  Ctx m;
  m.Attach(Hex("30 08 02 01 01 A1 03 04 01 AA"));
  // XM_SEEK_FIRST steps into the outer SEQUENCE, to offset 2, and XM_SKIP passes over the INTEGER
  // there to reach A1 at offset 5. The constructed bit of A1 does not matter for the match.
  EXPECT_EQ(xd_match(m, TM_CTXT | 1, &len, XM_SKIP | XM_SEEK_FIRST), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(m->byteIndex, 5u);   // back in front of the matched tag
  EXPECT_EQ(xd_match(m, TM_CTXT | 1, &len, XM_ADVANCE), 0);
  // With XM_ADVANCE the cursor ends after the two header octets, at the contents.
  EXPECT_EQ(m->byteIndex, 7u);
  EXPECT_EQ(xd_match(m, TM_CTXT | 5, &len, XM_SKIP), ASN_E_UNEXP_TAG);
  // The search for [5] runs to the end and finds nothing, then puts the cursor back where it
  // began. Together with the empty error record this makes it usable to probe for a tag that may
  // be absent.
  EXPECT_EQ(m->byteIndex, 7u);
  EXPECT_EQ(m.Err().count, 0);   // not pushed
}

TEST(Asn1rtBerDecode, CountSkipAndContentsEnd) {
  Ctx c;
  c.Attach(Hex("30 80 02 01 01 30 80 05 00 00 00 04 00 00 00"));
  int32_t len;
  ASSERT_EQ(xd_match1(c, 0x30, &len), 0);
  int count = 0;
  ASSERT_EQ(xd_count(c, len, &count), 0);
  EXPECT_EQ(count, 3);
  // Counting looks ahead and returns the cursor to the first element, so the same contents can
  // then be decoded.
  EXPECT_EQ(c->byteIndex, 2u);
  // The start must be taken right after the match, because the end of definite contents is worked
  // out from start plus length.
  uint32_t start = c->byteIndex;
  int members = 0;
  while (xd_moreContents(c, start, len)) {
    ASSERT_EQ(xd_skipElement(c), 0);
    ++members;
  }
  EXPECT_EQ(members, 3);
  // For the indefinite form this also consumes the two end-of-contents octets, moving the cursor
  // from 13 to 15.
  EXPECT_EQ(xd_endContents(c, start, len), 0);
  EXPECT_EQ(c->byteIndex, 15u);

  Ctx d;
  d.Attach(Hex("30 05 02 01 01 05"));
  ASSERT_EQ(xd_match1(d, 0x30, &len), ASN_E_INV_LEN);   // length beyond the data

  Ctx e;
  e.Attach(Hex("30 06 02 01 01 02 02 05"));
  ASSERT_EQ(xd_match1(e, 0x30, &len), 0);
  EXPECT_EQ(xd_count(e, 5, &count), ASN_E_INV_LEN);      // an element runs past the contents
  start = e->byteIndex;
  ASSERT_EQ(xd_skipElement(e), 0);
  // The cursor stands 3 octets into contents of 6, and stopping short of the declared end is an
  // error just as overrunning it is.
  EXPECT_EQ(xd_endContents(e, start, len), ASN_E_INV_LEN);

  Ctx f;
  f.Attach(Hex("30 80 02 01 01"));
  ASSERT_EQ(xd_match1(f, 0x30, &len), 0);
  start = f->byteIndex;
  ASSERT_EQ(xd_skipElement(f), 0);
  // The loop condition turns false at the end of the data even though no end-of-contents was seen.
  // A decoder therefore has to call xd_endContents after its loop, or the truncation goes
  // unnoticed.
  EXPECT_FALSE(xd_moreContents(f, start, len));
  EXPECT_EQ(xd_endContents(f, start, len), ASN_E_INV_LEN);   // missing end-of-contents
}

TEST(Asn1rtBerDecode, IndefLenAndConsStrLengthAreBounded) {
  Bytes msg = Hex("30 80 24 80 04 01 AA 00 00 00 00");
  // The result covers the whole element, both its header and its closing 00 00. One byte less
  // leaves the outer element open.
  EXPECT_EQ(xd_indefLen(msg.data(), static_cast<int32_t>(msg.size())), 11);
  EXPECT_EQ(xd_indefLen(msg.data(), 10), ASN_E_END_OF_BUF);
  EXPECT_EQ(xd_indefLen(msg.data(), 0), ASN_E_END_OF_BUF);
  Bytes def = Hex("30 00");
  // The function handles the indefinite form; a definite length is refused rather than measured.
  EXPECT_EQ(xd_indefLen(def.data(), 2), ASN_E_INV_LEN);

  Ctx c;
  c.Attach(Hex("24 80 04 02 AA BB 04 01 CC 00 00"));
  int32_t len, total, contents;
  ASSERT_EQ(xd_match1(c, 0x24, &len), 0);
  ASSERT_EQ(xd_consStrLength(c, ASN_ID_OCTSTR, &total, &contents), 0);
  // The total is the string data, AA BB and CC; the 7 contents octets also count the two segment
  // headers but not the closing 00 00. The cursor stays at the first segment so the data can be
  // copied in a second pass.
  EXPECT_EQ(total, 3);
  EXPECT_EQ(contents, 7);
  EXPECT_EQ(c->byteIndex, 2u);
}

TEST(Asn1rtBerDecode, FixedSizeStrings) {
  Ctx c;
  c.Attach(Hex("04 03 01 02 03 04 03 01 02 03 24 80 04 01 01 04 01 02 00 00"));
  uint8_t buf[3];
  // The size goes in as the buffer's capacity and comes back as the length read, so it has to be
  // set again before another call.
  uint32_t size = 3;
  ASSERT_EQ(xd_octstr_s(c, buf, &size, ASN1EXPL, 0), 0);
  EXPECT_EQ(size, 3u);
  size = 2;
  EXPECT_EQ(xd_octstr_s(c, buf, &size, ASN1EXPL, 0), ASN_E_STR_OVERFLOW);
  // Offset 10 is the start of the constructed string. Setting it directly keeps the test
  // independent of where the refused call left the cursor.
  c->byteIndex = 10;
  size = 3;
  ASSERT_EQ(xd_octstr_s(c, buf, &size, ASN1EXPL, 0), 0);
  EXPECT_EQ(size, 2u);

  Ctx b;
  b.Attach(Hex("03 03 07 FF 80 03 04 00 01 02 03"));
  uint8_t bits[2] = {0, 0};
  // Capacity counted in bits. The first string has two data octets with 7 unused bits, 16 - 7 = 9,
  // an exact fit; the second has 24 bits against the 16 that the array can hold.
  uint32_t nbits = 9;
  ASSERT_EQ(xd_bitstr_s(b, bits, &nbits, ASN1EXPL, 0), 0);
  EXPECT_EQ(nbits, 9u);
  nbits = 16;
  EXPECT_EQ(xd_bitstr_s(b, bits, &nbits, ASN1EXPL, 0), ASN_E_STR_OVERFLOW);
}

TEST(Asn1rtBerDecode, ErrorLocationsFromNestedDecode) {
  // A decoder of SEQUENCE { INTEGER } pushing its own location on top of the primitive's.
  Ctx c;
  c.Attach(Hex("30 03 02 00 00"));
  int32_t len;
  ASSERT_EQ(xd_match1(c, 0x30, &len), 0);
  int32_t v;
  int stat = xd_integer(c, &v, ASN1EXPL, 0);
  // The push adds a location and hands the status back, so an error can be recorded and returned
  // in one step. Locations run from the innermost outwards: index 0 is the primitive, index 1 its
  // caller.
  if (stat < 0) stat = rtErrPush(&c->errInfo, stat, "asn1/asn1data/Test", 1);
  EXPECT_EQ(stat, ASN_E_INV_LEN);
  ASSERT_EQ(c.Err().count, 2);
  EXPECT_EQ(c.Path(0), "asn1/runtime/rtbersrc/xd_prim");
  EXPECT_EQ(c.Path(1), "asn1/asn1data/Test");
}

TEST(Asn1rtBerDecode, DeepNestingIsRefusedByTheGuard) {
  // A recursive walker in the shape of a generated decoder, over 100000 nested SEQUENCEs.
  Bytes deep;
  // Far beyond any permitted depth: 100000 opening pairs and as many closing ones, 400000 bytes in
  // all. The input is well formed, so the depth is the sole reason to refuse it.
  const int levels = 100000;
  for (int i = 0; i < levels; ++i) deep.insert(deep.end(), {0x30, 0x80});
  for (int i = 0; i < levels; ++i) deep.insert(deep.end(), {0x00, 0x00});
  struct Walker {
    static int Walk(ASN1RunContext* ctxt) {
      // The guard lives for the duration of one call and so follows the recursion. Its status must
      // be tested before anything is read, since that test is what ends the descent.
      ASN1DepthGuard guard(ctxt);
      if (guard.status() < 0) return guard.status();
      int32_t len;
      int stat = xd_match1(ctxt, 0x30, &len);
      if (stat < 0) return stat;
      uint32_t start = ctxt->byteIndex;
      while (xd_moreContents(ctxt, start, len)) {
        if ((stat = Walk(ctxt)) < 0) return rtErrPush(&ctxt->errInfo, stat, "walker", 1);
      }
      return xd_endContents(ctxt, start, len);
    }
  };
  Ctx c;
  c.Attach(deep);
  EXPECT_EQ(Walker::Walk(c), ASN_E_TOO_DEEP);
  EXPECT_EQ(c.Err().firstStatus, ASN_E_TOO_DEEP);
  // Unwinding levels push a location each, and the record is expected to hold 8 of them while
  // firstStatus still names the original error.
  EXPECT_EQ(c.Err().count, 8);
  // skipToEOC and xd_indefLen walk the same input without recursion.
  EXPECT_EQ(xd_indefLen(deep.data(), static_cast<int32_t>(deep.size())), static_cast<int>(deep.size()));
}

TEST(Asn1rtBerDecode, FailuresRecordStatusLocationsAndModule) {
  struct Row {
    const char* hex;
    std::function<int(ASN1RunContext*, std::string*)> fn;
    int status;
    // Zero marks a failure that is returned but not recorded, in which case firstStatus must still
    // be 0.
    int locations;
    const char* path;
  } rows[] = {
      {"02 00", Int, ASN_E_INV_LEN, 1, "asn1/runtime/rtbersrc/xd_prim"},
      {"04 01 00", Int, ASN_E_UNEXP_TAG, 1, "asn1/runtime/rtbersrc/xd_prim"},
      {"06 01 81", Objid, ASN_E_INV_OBJID, 1, "asn1/runtime/rtbersrc/xd_prim"},
      {"05 00", Octets, ASN_E_UNEXP_TAG, 1, "asn1/runtime/rtbersrc/xd_common"},
      {"24 80 04 01 AA", Octets, ASN_E_END_OF_BUF, 1, "asn1/runtime/rtbersrc/xd_prim"},
      {"03 02 08 FF", Bits, ASN_E_INV_VALUE, 1, "asn1/runtime/rtbersrc/xd_prim"},
      {"13 01 61", Utf8, ASN_E_UNEXP_TAG, 1, "asn1/runtime/rtbersrc/xd_common"},
      {"30 80 02 01 05", Open, ASN_E_END_OF_BUF, 2, "asn1/runtime/rtbersrc/xd_common"},   // + xd_prim
      {"0A 01", Enum, ASN_E_INV_LEN, 1, "asn1/runtime/rtbersrc/xd_prim"},
      {"02 01 03", Enum, ASN_E_UNEXP_TAG, 0, ""},   // a mismatched ENUMERATED tag is not pushed
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    Ctx c;
    c.Attach(Hex(r.hex));
    std::string value;
    EXPECT_EQ(r.fn(c, &value), r.status);
    EXPECT_EQ(c.Err().firstStatus, r.locations > 0 ? r.status : 0);
    // ASSERT, because the path below may be read only if a location exists.
    ASSERT_EQ(c.Err().count, r.locations);
    if (r.locations > 0) {
      EXPECT_EQ(c.Path(0), r.path);
    }
  }
}
