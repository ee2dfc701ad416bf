// XML writers: document shape, indentation, escaping and the typed element writers.
#include <functional>
#include <string>
#include <vector>

#include "tests/asn1xer/xer_test_util.h"

using xertest::Ctxt;
using xertest::Written;

namespace {
// A context ready for XER output at level 1, as inside a SEQUENCE.
struct Out {
  Ctxt c;
  // EXPECT is used because a gtest ASSERT cannot leave a constructor. The level is set after the
  // buffer call, so the requested value holds whatever that call leaves in the context.
  explicit Out(bool compact = false, uint8_t level = 1) {
    EXPECT_EQ(xerSetEncBufPtr(c, nullptr, 0, compact), 0);
    c->xerLevel = level;
  }
  std::string text() { return Written(c); }
};
}  // namespace

// Pins the layout exactly. The newline belongs to the tag that follows it, so the text has no
// newline after the last tag. Level 0 has no indent and level 1 has three spaces.
TEST(XerWriter, DocumentShapeOfASequence) {
  Out o(false, 0);
  ASN1RunContext* c = o.c;
  ASSERT_EQ(xerEncStartDocument(c), 0);
  ASSERT_EQ(xerEncStartElement(c, "T"), 0);
  // The caller moves the level, not the tag writers. It goes up after the start tag, so that only
  // the members are indented.
  c->xerLevel++;
  ASSERT_EQ(xerEncInt(c, 5, "a"), 0);
  ASSERT_EQ(xerEncBool(c, true, "b"), 0);
  // The level must come back down before the end tag, or `</T>` would not line up with `<T>`.
  c->xerLevel--;
  ASSERT_EQ(xerEncEndElement(c, "T"), 0);
  ASSERT_EQ(xerEncEndDocument(c), 0);
  EXPECT_EQ(o.text(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<T>\n   <a>5</a>\n   <b><true/></b>\n</T>");
  EXPECT_EQ(c->data[c->byteIndex], 0);  // terminated, terminator not counted
  EXPECT_TRUE(xertest::WellFormed(o.text()));
}

// Moves the level just as the laid-out case does, to show that a compact context adds no newline
// or indent for it.
TEST(XerWriter, CompactOutputHasNoLayout) {
  Out o(true, 0);
  ASN1RunContext* c = o.c;
  ASSERT_EQ(xerEncStartElement(c, "T"), 0);
  c->xerLevel++;
  // The length is 2, so the literal's own terminator is left out. Octets come out as upper-case
  // hex pairs: 0x01 and 0xFE give 01FE.
  ASSERT_EQ(xerEncOctStr(c, 2, reinterpret_cast<const uint8_t*>("\x01\xfe"), "o"), 0);
  ASSERT_EQ(xerEncNull(c, "n"), 0);
  c->xerLevel--;
  ASSERT_EQ(xerEncEndElement(c, "T"), 0);
  EXPECT_EQ(o.text(), "<T><o>01FE</o><n/></T>");
}

TEST(XerWriter, ElementsWithAttributesAndWithoutNames) {
  Out o(false, 1);
  ASN1RunContext* c = o.c;
  ASSERT_EQ(xerEncStartElement(c, "a", "k=\"v\""), 0);
  // An element that directly follows an open start tag stays on its line, and so does the end tag
  // after it. Only `<a>` gets a newline and an indent.
  ASSERT_EQ(xerEncEmptyElement(c, "e", "x=\"1\""), 0);
  ASSERT_EQ(xerEncEndElement(c, "a"), 0);
  ASSERT_EQ(xerEncStartElement(c, ""), 0);  // an empty name writes nothing (untagged CHOICE)
  ASSERT_EQ(xerEncEndElement(c, nullptr), 0);
  // An empty name drops the wrapper and leaves just `<true/>`. A null name is different for the
  // typed writers: it selects the default type name, such as BOOLEAN in the table below.
  ASSERT_EQ(xerEncBool(c, true, ""), 0);
  EXPECT_EQ(o.text(), "\n   <a k=\"v\"><e x=\"1\"/></a><true/>");
}

// The header alone does not make a document. Ending it before an element has been written and
// closed is refused, and the status is both returned and recorded in the context.
TEST(XerWriter, EndDocumentNeedsClosedTopElement) {
  Out o(false, 0);
  ASSERT_EQ(xerEncStartDocument(o.c), 0);
  EXPECT_EQ(xerEncEndDocument(o.c), ASN_E_XML_STATE);
  EXPECT_EQ(o.c.first(), ASN_E_XML_STATE);
}

TEST(XerWriter, TypedElementsTable) {
  // Written as 9 bits, these give 10100101 from 0xA5 and then the top bit of 0x80, so 101001011.
  // The other seven bits of the second byte are not written.
  static const uint8_t bits[] = {0xA5, 0x80};
  static const uint8_t octs[] = {0x00, 0xAB, 0x7F};
  ASN1ObjIdValue oid{3, {1, 2, 840}};
  // Under a first arc of 2 the second arc may exceed 39, so 2.999 is valid. The last arc is the
  // largest 32-bit value and must not turn negative.
  ASN1ObjIdValue bigArc{3, {2, 999, 4294967295u}};
  // U+00E9 becomes the two UTF-8 bytes C3 A9. U+1F600 in the next array needs four.
  char16_t bmp[] = {u'A', 0x00E9};
  char32_t univ[] = {U'z', 0x1F600};
  ASN1BMPStrValue bmpv{2, bmp};
  ASN1UnivStrValue univv{2, univ};
  // The lambda hides the differing writer signatures, so one loop can check them all.
  struct Row {
    const char* what;
    std::function<int(ASN1RunContext*)> write;
    const char* expected;
  };
  // Hex big integers are read as two's complement: 0xff has its top bit set and gives -1, while
  // 0x0100 gives 256. Decimal input loses its leading zeros but keeps its sign. Empty bit and
  // octet strings take a null data pointer and collapse to an empty element.
  const std::vector<Row> rows = {
      {"int", [](ASN1RunContext* c) { return xerEncInt(c, -5, nullptr); }, "\n   <INTEGER>-5</INTEGER>"},
      {"int min", [](ASN1RunContext* c) { return xerEncInt(c, INT32_MIN, "i"); }, "\n   <i>-2147483648</i>"},
      {"uint", [](ASN1RunContext* c) { return xerEncUInt(c, 4294967295u, "u"); }, "\n   <u>4294967295</u>"},
      {"bool false", [](ASN1RunContext* c) { return xerEncBool(c, false, nullptr); },
       "\n   <BOOLEAN><false/></BOOLEAN>"},
      {"bigint hex -1", [](ASN1RunContext* c) { return xerEncBigInt(c, "0xff", nullptr); }, "\n   <INTEGER>-1</INTEGER>"},
      {"bigint hex 256", [](ASN1RunContext* c) { return xerEncBigInt(c, "0x0100", "n"); }, "\n   <n>256</n>"},
      {"bigint zero", [](ASN1RunContext* c) { return xerEncBigInt(c, "0", "n"); }, "\n   <n>0</n>"},
      {"bigint decimal", [](ASN1RunContext* c) { return xerEncBigInt(c, "-000123456789012345678901234567890", "n"); },
       "\n   <n>-123456789012345678901234567890</n>"},
      {"bigint binary", [](ASN1RunContext* c) { return xerEncBigInt(c, "0b0101", "n"); }, "\n   <n>5</n>"},
      {"bitstr", [&](ASN1RunContext* c) { return xerEncBitStr(c, 9, bits, nullptr); },
       "\n   <BIT_STRING>101001011</BIT_STRING>"},
      {"bitstr empty", [](ASN1RunContext* c) { return xerEncBitStr(c, 0, nullptr, "b"); }, "\n   <b/>"},
      {"octstr", [&](ASN1RunContext* c) { return xerEncOctStr(c, 3, octs, nullptr); },
       "\n   <OCTET_STRING>00AB7F</OCTET_STRING>"},
      {"octstr empty", [](ASN1RunContext* c) { return xerEncOctStr(c, 0, nullptr, nullptr); }, "\n   <OCTET_STRING/>"},
      {"null", [](ASN1RunContext* c) { return xerEncNull(c, nullptr); }, "\n   <NULL/>"},
      {"oid", [&](ASN1RunContext* c) { return xerEncObjId(c, &oid, nullptr); },
       "\n   <OBJECT_IDENTIFIER>1.2.840</OBJECT_IDENTIFIER>"},
      {"oid wide arcs", [&](ASN1RunContext* c) { return xerEncObjId(c, &bigArc, "o"); }, "\n   <o>2.999.4294967295</o>"},
      {"bmp", [&](ASN1RunContext* c) { return xerEncBMPStr(c, &bmpv, nullptr); }, "\n   <BMPString>A\xC3\xA9</BMPString>"},
      {"univ", [&](ASN1RunContext* c) { return xerEncUnivStr(c, &univv, nullptr); },
       "\n   <UniversalString>z\xF0\x9F\x98\x80</UniversalString>"},
      {"text", [](ASN1RunContext* c) { return xerEncAscCharStr(c, "a<b&\"c'>", "s"); },
       "\n   <s>a&lt;b&amp;&quot;c&apos;&gt;</s>"},
      {"named", [](ASN1RunContext* c) { return xerEncNamedValue(c, "keyCompromise", "CRLReason"); },
       "\n   <CRLReason><keyCompromise/></CRLReason>"},
      {"open type named", [](ASN1RunContext* c) {
         // The 8 octets are the whole of `<x>1</x>` without the terminator. They are copied as
         // markup, so their angle brackets are not escaped.
         return xerEncOpenType(c, 8, reinterpret_cast<const uint8_t*>("<x>1</x>"), "value"); },
       "\n   <value><x>1</x></value>"},
      {"open type bare", [](ASN1RunContext* c) {
         // Without a name there is no wrapper, but the newline and indent are still written before
         // the content.
         return xerEncOpenType(c, 8, reinterpret_cast<const uint8_t*>("<x>1</x>"), nullptr); },
       "\n   <x>1</x>"},
  };
  for (const Row& row : rows) {
    // Each row gets a fresh context, so text, state or errors from one row cannot affect the next.
    Out o;
    EXPECT_EQ(row.write(o.c), 0) << row.what;
    EXPECT_EQ(o.text(), row.expected) << row.what;
    // The closing state is the same for text, empty elements and bare open-type content, so the
    // next writer starts from the same point after each of them.
    EXPECT_EQ(o.c->xerState, XERSTATE_END_TAG) << row.what;
  }
}

// Here the text writer is called without an element, so the output is the escaped text alone. A
// carriage return must go out as a character reference, because an XML parser turns a literal one
// into a line feed.
TEST(XerWriter, CharacterEscapes) {
  struct Row {
    std::string in;
    std::string out;
  };
  const std::vector<Row> rows = {
      {"a<b&\"", "a&lt;b&amp;&quot;"},
      {"line\nnext\ttab", "line\nnext\ttab"},   // read back unchanged by an XML reader
      {"cr\r", "cr&#xD;"},
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  for (const Row& row : rows) {
    Out o;
    ASSERT_EQ(xerPutCharStr(o.c, row.in.data(), static_cast<uint32_t>(row.in.size())), 0) << row.in;
    EXPECT_EQ(o.text(), row.out);
  }
  // Long texts go out in pieces; nothing is lost at the seams.
  std::string longText(1000, 'x');
  // Two neighbouring characters that both need escaping, with plain text on either side.
  longText[79] = '&';
  longText[80] = '<';
  Out o;
  ASSERT_EQ(xerPutCharStr(o.c, longText.data(), static_cast<uint32_t>(longText.size())), 0);
  // The ampersand grows from 1 byte to 5 and the less-than sign from 1 to 4, which adds 4 and 3.
  // Together the two escapes fill the 9 bytes from offset 79.
  EXPECT_EQ(o.text().size(), 1000u + 4 + 3);
  EXPECT_EQ(o.text().substr(79, 9), "&amp;&lt;");
}

TEST(XerWriter, CharEncodingOfCodePoints) {
  struct Row {
    uint32_t cp;
    std::string out;
  };
  // Covers UTF-8 lengths of one to four bytes, plus a markup character, which is escaped here just
  // as it is in strings.
  const std::vector<Row> rows = {
      {0x41, "A"}, {0x3C, "&lt;"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const Row& row : rows) {
    Out o;
    ASSERT_EQ(xerEncChar(o.c, row.cp), 0);
    EXPECT_EQ(o.text(), row.out);
  }
}

TEST(XerWriter, RejectsWhatXmlCannotCarry) {
  struct Row {
    const char* what;
    std::function<int(ASN1RunContext*)> write;
    int status;
  };
  // Malformed UTF-8 and forbidden characters have separate statuses: U+FFFE is properly encoded in
  // three bytes but is not an XML character. The explicit length of 3 carries the embedded NUL in.
  // xerEncAscCharStr has no default element name, so a null name is a parameter error there.
  const std::vector<Row> rows = {
      {"control char", [](ASN1RunContext* c) { return xerPutCharStr(c, "a\x01", 2); }, ASN_E_INV_CHAR},
      {"backspace", [](ASN1RunContext* c) { return xerPutCharStr(c, "\b", 1); }, ASN_E_INV_CHAR},
      {"nul", [](ASN1RunContext* c) { return xerPutCharStr(c, "a\0b", 3); }, ASN_E_INV_CHAR},
      {"bad utf-8", [](ASN1RunContext* c) { return xerPutCharStr(c, "\xC3(", 2); }, ASN_E_INV_UTF8},
      {"cut utf-8", [](ASN1RunContext* c) { return xerPutCharStr(c, "\xE2\x82", 2); }, ASN_E_INV_UTF8},
      {"U+FFFE", [](ASN1RunContext* c) { return xerPutCharStr(c, "\xEF\xBF\xBE", 3); }, ASN_E_INV_CHAR},
      {"surrogate char", [](ASN1RunContext* c) { return xerEncChar(c, 0xD800); }, ASN_E_INV_CHAR},
      {"beyond unicode", [](ASN1RunContext* c) { return xerEncChar(c, 0x110000); }, ASN_E_INV_CHAR},
      {"null text", [](ASN1RunContext* c) { return xerEncAscCharStr(c, nullptr, "s"); }, ASN_E_INV_VALUE},
      {"no name", [](ASN1RunContext* c) { return xerEncAscCharStr(c, "x", nullptr); }, ASN_E_INV_PARAM},
      {"bad bigint", [](ASN1RunContext* c) { return xerEncBigInt(c, "12a", nullptr); }, ASN_E_INV_VALUE},
      {"bad hex bigint", [](ASN1RunContext* c) { return xerEncBigInt(c, "0xfg", nullptr); }, ASN_E_INV_VALUE},
      {"lone minus", [](ASN1RunContext* c) { return xerEncBigInt(c, "-", nullptr); }, ASN_E_INV_VALUE},
      {"bits without data", [](ASN1RunContext* c) { return xerEncBitStr(c, 3, nullptr, nullptr); }, ASN_E_INV_VALUE},
      {"octets without data", [](ASN1RunContext* c) { return xerEncOctStr(c, 3, nullptr, nullptr); }, ASN_E_INV_VALUE},
  };
  for (const Row& row : rows) {
    Out o;
    EXPECT_EQ(row.write(o.c), row.status) << row.what;
    // The returned status must also be the first one recorded in the context.
    EXPECT_EQ(o.c.first(), row.status) << row.what;
  }
}

TEST(XerWriter, InvalidObjectIdentifiersAreNotPushed) {
  // In order: a single arc, a first arc above 2, a second arc above 39 under a first arc of 1, and
  // no arcs at all.
  const std::vector<ASN1ObjIdValue> bad = {{1, {1}}, {2, {3, 1}}, {2, {1, 40}}, {0, {}}};
  for (const ASN1ObjIdValue& oid : bad) {
    Out o;
    EXPECT_EQ(xerEncObjId(o.c, &oid, nullptr), ASN_E_INV_OBJID);
    // This status is only returned, not recorded in the context, unlike the failures in the table
    // above. The zero byteIndex shows that the value is checked before the start tag is written.
    EXPECT_EQ(o.c.first(), 0);
    EXPECT_EQ(o.c->byteIndex, 0u);
  }
  Out o;
  EXPECT_EQ(xerEncObjId(o.c, nullptr, nullptr), ASN_E_INV_OBJID);
}

TEST(XerWriter, FixedBufferOverflowIsReported) {
  Ctxt c;
  uint8_t fixed[10];
  ASSERT_EQ(rtContextSetBuffer(c, fixed, sizeof fixed), 0);
  // The text alone is 28 bytes against a buffer of 10. Caller-supplied storage is not replaced by
  // a larger block; the write fails and the index stays within the array.
  EXPECT_EQ(xerEncAscCharStr(c, "a text longer than ten bytes", "s"), ASN_E_BUF_OVERFLOW);
  EXPECT_EQ(c.first(), ASN_E_BUF_OVERFLOW);
  EXPECT_LE(c->byteIndex, sizeof fixed);
}

TEST(XerEncodeBuffer, WritesFromTheStartAndRestartsOnInit) {
  ASN1XEREncodeBuffer buf;
  ASN1RunContext* c = buf.getContext();
  EXPECT_TRUE(buf.isA(ASN1XEREncode));
  EXPECT_FALSE(buf.isA(ASN1BEREncode));
  EXPECT_EQ(c->size, 16384u);
  ASSERT_EQ(xerEncStartDocument(c), 0);
  ASSERT_EQ(xerEncUInt(c, 7, "v"), 0);
  ASSERT_EQ(xerEncEndDocument(c), 0);
  // The document is copied out by length before init() sets that length back to 0.
  std::string doc(reinterpret_cast<const char*>(buf.getMsgPtr()), buf.getMsgLen());
  EXPECT_EQ(doc, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<v>7</v>");
  EXPECT_EQ(buf.init(), 0);
  EXPECT_EQ(buf.getMsgLen(), 0u);
}

TEST(XerEncodeBuffer, SharedHeapKeepsTextAfterTheBufferGoes) {
  ASN1XEREncodeBuffer outer;
  const uint8_t* text = nullptr;
  {
    // Compact, sharing the outer buffer's context heap, with a first block of 1024 bytes instead
    // of the default 16384.
    ASN1XEREncodeBuffer inner(true, outer.getContext(), 1024);
    ASN1RunContext* c = inner.getContext();
    EXPECT_TRUE(c->flags & ASN1COMPACT);
    EXPECT_EQ(c->size, 1024u);
    ASSERT_EQ(xerEncStartElement(c, "a"), 0);
    ASSERT_EQ(xerEncEndElement(c, "a"), 0);
    text = inner.getMsgPtr();
    // The pointer is taken first, then the context lets go of the block, so destroying the inner
    // buffer does not release it. The bytes stay readable while the outer buffer keeps the shared
    // heap alive.
    c->data = nullptr;  // detached, as the open-type handler does
    c->dynamic = 0;
  }
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(text), 7), "<a></a>");
}
