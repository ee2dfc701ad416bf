// The reader on Expat, the decode glue, the handler base and the open-type handler; a document of
// every primitive kind written and read back from memory, a file and a stream.
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/asn1xer/xer_test_util.h"

namespace {

// Records the events it receives; a failure can be planted at a chosen element.
class Recorder : public ASN1XERSAXDecodeHandler {
 public:
  // A start tag is stored as "<name" followed by " key=value" for each attribute, an end tag as
  // "/name", and text unchanged.
  std::vector<std::string> events;
  std::function<void(const char*)> onStart;

  void startElement(const char*, const char*, const char* qname, const char** attrs) override {
    std::string e = std::string("<") + qname;
    // Attributes arrive as alternating names and values ended by a null, so the loop steps by two.
    // A null array means there are none.
    for (const char** a = attrs; a && *a; a += 2) e += std::string(" ") + a[0] + "=" + a[1];
    events.push_back(e);
    // Runs after the event has been stored, so an element that triggers a planted failure is still
    // the last entry in the list.
    if (onStart) onStart(qname);
  }
  // The text is taken by length and not by a terminator.
  void characters(const char* chars, int len) override { events.push_back(std::string(chars, len)); }
  void endElement(const char*, const char*, const char* qname) override {
    events.push_back(std::string("/") + qname);
  }
};

// The one handler fills both handler arguments, and tests read a failed status back from it with
// get(). The reader is destroyed on return, while the buffer stays with the caller, so its error
// info and decoded values can still be examined.
int Decode(ASN1XERDecodeBuffer& buf, ASN1XERSAXDecodeHandler& handler) {
  ASN1XMLReaderPtr reader(xmlCreateReader(buf.getContextHolder(), &handler, &handler));
  return xerDecodeWithReader(buf, reader.get());
}

// The buffer ends with this call, so this form suits tests that need just the status and the
// handler's events. Tests that look at error info or decoded values create the buffer themselves
// and call Decode.
int DecodeText(const std::string& doc, ASN1XERSAXDecodeHandler& handler) {
  ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
  return Decode(buf, handler);
}

// A stream over memory that records the sizes asked for and returned.
class MemoryStream : public ASN1CInputStream {
 public:
  explicit MemoryStream(std::string data) : mData(std::move(data)) {}
  std::vector<uint32_t> asked, returned;
  long read(uint8_t* buffer, uint32_t count) override {
    // Hands out at most what is left. Once the data is used up it copies nothing and returns 0,
    // which is how the reader learns of the end; that last call is recorded too.
    size_t n = std::min<size_t>(count, mData.size() - mPos);
    std::memcpy(buffer, mData.data() + mPos, n);
    mPos += n;
    asked.push_back(count);
    returned.push_back(static_cast<uint32_t>(n));
    return static_cast<long>(n);
  }

 private:
  std::string mData;
  size_t mPos = 0;
};

}  // namespace

TEST(XerReader, WellFormedDocumentDecodesWithStatusZero) {
  Recorder r;
  // The reference inside the text is resolved and joined with its neighbours into a single "t&u"
  // event. The empty element `<c/>` still gives both a start and an end.
  EXPECT_EQ(DecodeText("<?xml version=\"1.0\"?><a x=\"1\"><b>t&amp;u</b><c/></a>", r), 0);
  std::string all;
  for (const std::string& e : r.events) all += e + "|";
  EXPECT_EQ(all, "<a x=1|<b|t&u|/b|<c|/c|/a|");  // a run of text between two tags comes in one piece
  int s;
  const char* f;
  int l;
  // After a clean parse the handler's error slot is empty, so get() returns false.
  EXPECT_FALSE(r.get(s, f, l));
}

TEST(XerReader, TruncatedDocumentGivesParserStatusWithPosition) {
  const std::string doc = "<a>\n  <b>text</b>\n  <c>";
  // Used directly, the reader reports failure by throwing. The second half of the test sends the
  // same text through the decode glue, which returns the status instead.
  asn1data::ASN1ExpatXMLReader reader;
  try {
    reader.parse(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
    FAIL() << "no exception";
  } catch (const ASN1SAXException& e) {
    EXPECT_EQ(e.getStatus(), ASN_E_XML_PARSE);
    std::string m = e.getMessage();
    EXPECT_NE(m.find(", line = 3, column = "), std::string::npos) << m;
  }
  Recorder r;
  ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
  EXPECT_EQ(Decode(buf, r), ASN_E_XML_PARSE);
  const ASN1ErrorInfo& info = buf.getErrorInfo();
  // The parser's message, with its position, travels as the first parameter of the recorded error.
  ASSERT_GE(info.paramCount, 1);
  EXPECT_NE(std::string(info.params[0]).find(", line = "), std::string::npos);
  int s = 0;
  const char* f;
  int l;
  // The same failure must also be found in the handler's own error slot.
  EXPECT_TRUE(r.get(s, f, l));
  EXPECT_EQ(s, ASN_E_XML_PARSE);
}

TEST(XerReader, BadInputsGiveStatuses) {
  struct Row {
    const char* what;
    std::string doc;
    int status;
  };
  std::string deep;
  // One start tag more than the limit, and none of them closed. The depth status must win over the
  // parse error that the missing end tags would give.
  for (int i = 0; i < XER_MAX_DEPTH + 1; ++i) deep += "<a>";
  // Each level repeats the one below it eight times, so the three references would expand to 3 * 8
  // * 8 * 8 * 10 = 15360 characters. The document must be refused with the parse status.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
      "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]><l>&d;&d;&d;</l>";
  // The embedded NUL row gives the string an explicit length of 8, because a plain literal would
  // end at the NUL. In the external entity row the element itself is well formed, so the refusal
  // comes from the DOCTYPE.
  const std::vector<Row> rows = {
      {"empty", "", ASN_E_XML_PARSE},
      {"not xml", "hello", ASN_E_XML_PARSE},
      {"mismatched", "<a></b>", ASN_E_XML_PARSE},
      {"two roots", "<a/><b/>", ASN_E_XML_PARSE},
      {"undefined entity", "<a>&x;</a>", ASN_E_XML_PARSE},
      {"nul reference", "<a>&#0;</a>", ASN_E_XML_PARSE},
      {"bad utf-8", "<a>\xC3(</a>", ASN_E_XML_PARSE},
      {"embedded nul", std::string("<a>\0</a>", 8), ASN_E_XML_PARSE},
      {"entity declarations", laughs, ASN_E_XML_PARSE},
      {"external entity", "<!DOCTYPE a SYSTEM \"/etc/passwd\"><a/>", ASN_E_XML_PARSE},
      {"too deep", deep, ASN_E_TOO_DEEP},
  };
  for (const Row& row : rows) {
    Recorder r;
    EXPECT_EQ(DecodeText(row.doc, r), row.status) << row.what;
  }
}

TEST(XerReader, LongTextRunIsBounded) {
  // The document is well formed and one character over the limit, so the status is a length error
  // and not a parse error.
  std::string doc = "<a>" + std::string(XER_MAX_TEXT_RUN + 1, 'x') + "</a>";
  Recorder r;
  EXPECT_EQ(DecodeText(doc, r), ASN_E_INV_LEN);
  // A run of 100000 characters is still accepted, so the limit must not be lowered below that.
  std::string ok = "<a>" + std::string(100000, 'x') + "</a>";
  Recorder r2;
  EXPECT_EQ(DecodeText(ok, r2), 0);
}

TEST(XerReader, TextRunReachesTheHandlerInOnePiece) {
  // Expat reports text line by line; a handler gathering it must not append once per line.
  std::string lines;
  // Each run is 200000 characters long with 100000 line ends.
  for (int i = 0; i < 100000; ++i) lines += "a\n";
  Recorder r;
  EXPECT_EQ(DecodeText("<a>" + lines + "<b/>" + lines + "</a>", r), 0);
  // The six events are the start of a, the first run, the start and end of b, the second run and
  // the end of a. The runs are therefore at indexes 1 and 4, and the child element between them
  // keeps them apart.
  ASSERT_EQ(r.events.size(), 6u);
  EXPECT_EQ(r.events[1], lines);
  EXPECT_EQ(r.events[4], lines);
}

TEST(XerReader, HandlerFailuresBecomeStatusesNotExceptions) {
  struct Row {
    const char* what;
    std::function<void(Recorder&)> fail;
    int status;
  };
  // An error set on the handler or thrown as a run-time error keeps its own status. An allocation
  // failure maps to the no-memory status, and an exception of another kind to the general parse
  // status.
  const std::vector<Row> rows = {
      {"error slot", [](Recorder& r) { r.error(ASN_E_UNEXP_TAG, nullptr, 0); }, ASN_E_UNEXP_TAG},
      {"run-time error", [](Recorder&) { throw ASN1MessageBuffer::RTLError(ASN_E_NO_MEM); }, ASN_E_NO_MEM},
      {"bad_alloc", [](Recorder&) { throw std::bad_alloc(); }, ASN_E_NO_MEM},
      {"foreign exception", [](Recorder&) { throw std::runtime_error("x"); }, ASN_E_XML_PARSE},
  };
  for (const Row& row : rows) {
    Recorder r;
    r.onStart = [&](const char* name) {
      // The failure is planted at the second element, so a has already been delivered and c is
      // still to come.
      if (std::strcmp(name, "b") == 0) row.fail(r);
    };
    EXPECT_EQ(DecodeText("<a><b/><c/></a>", r), row.status) << row.what;
    // Nothing after the failing event reaches the handler.
    EXPECT_EQ(r.events.back(), "<b") << row.what;
  }
  Recorder r;
  // An error set with a source name must come back from get() with that name as well as the
  // status.
  r.onStart = [&](const char*) { r.error(ASN_E_MISSING_REQ, "gen/Module", 7); };
  EXPECT_EQ(DecodeText("<a/>", r), ASN_E_MISSING_REQ);
  int s = 0;
  const char* f = nullptr;
  int l = 0;
  ASSERT_TRUE(r.get(s, f, l));
  EXPECT_EQ(s, ASN_E_MISSING_REQ);
  EXPECT_STREQ(f, "gen/Module");
  // Clearing the slot lets the same handler serve another parse without showing the old failure.
  r.reset();
  EXPECT_FALSE(r.get(s, f, l));
}

TEST(XerReader, StreamIsReadInChunksOf2048) {
  // The tags take 7 bytes, 3 for the start and 4 for the end, so the whole document is exactly
  // 5000 bytes.
  std::string doc = "<a>" + std::string(5000 - 7, 'x') + "</a>";
  ASSERT_EQ(doc.size(), 5000u);
  Recorder r;
  MemoryStream stream(doc);
  ASN1XERDecodeBuffer buf(stream);
  EXPECT_EQ(Decode(buf, r), 0);
  EXPECT_EQ(stream.asked, (std::vector<uint32_t>{2048, 2048, 2048, 2048}));
  // 2048 + 2048 + 904 makes up the 5000 bytes. The short third read is not taken as the end; a
  // fourth read returning 0 is what ends the input.
  EXPECT_EQ(stream.returned, (std::vector<uint32_t>{2048, 2048, 904, 0}));
}

TEST(XerReader, FileSourcesAndMissingFiles) {
  xertest::TempDir dir;
  std::string name = dir.File("doc.xml", "<a>1</a>");
  Recorder r;
  ASN1XERDecodeBuffer buf(name.c_str());
  EXPECT_EQ(Decode(buf, r), 0);
  EXPECT_EQ(r.events.size(), 3u);
  Recorder r2;
  // Constructing a buffer on an absent file gives no status by itself. The failure appears when
  // the decode runs.
  ASN1XERDecodeBuffer missing(dir.Path("absent.xml").c_str());
  EXPECT_EQ(Decode(missing, r2), ASN_E_FILE_NOT_FOUND);
}

TEST(XerReader, DecodeBufferCanShareAnotherContext) {
  ASN1XEREncodeBuffer outer;
  const std::string doc = "<a>1</a>";
  // The last argument makes this buffer work in the outer buffer's context instead of one of its
  // own, so flags set through either of them are seen by both.
  ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()), 1,
                          outer.getContextHolder().get());
  EXPECT_EQ(buf.getContext(), outer.getContext());
  EXPECT_TRUE(buf.isA(ASN1XERDecode));
  EXPECT_TRUE(buf.getContext()->flags & ASN1FRAGMENT);
  Recorder r;
  EXPECT_EQ(Decode(buf, r), 0);
  // A null reader counts as a failed allocation. That is why Decode can pass on the result of
  // xmlCreateReader without checking it.
  EXPECT_EQ(xerDecodeWithReader(buf, nullptr), ASN_E_NO_MEM);
}

TEST(XerReader, ReaderCanParseAgain) {
  asn1data::ASN1ExpatXMLReader reader;
  Recorder r;
  reader.setContentHandler(&r);
  const std::string bad = "<a>";
  // The input stops inside an open element, so the first parse ends with an exception while a is
  // still open.
  EXPECT_THROW(reader.parse(reinterpret_cast<const uint8_t*>(bad.data()), 3), ASN1SAXException);
  const std::string good = "<b/>";
  // The failed parse has already recorded the start of a, so it is cleared before the second run.
  r.events.clear();
  // The second parse must not inherit the element left open by the first: `<b/>` is accepted as
  // the root of a new document.
  EXPECT_EQ(reader.parse(reinterpret_cast<const uint8_t*>(good.data()), 4), 0);
  EXPECT_EQ(r.events, (std::vector<std::string>{"<b", "/b"}));
}

TEST(XerOpenType, GathersInnerXml) {
  struct Row {
    const char* what;
    std::function<void(ASN1CXerOpenType&)> events;
    std::string gathered;
  };
  // The value holds a less-than sign and a double quote, both of which must be escaped inside a
  // quoted attribute.
  const char* attrs[] = {"k", "v<\"", nullptr};
  // An element collapses to the short form when its end directly follows its start. In the second
  // row b does so, but a holds b and therefore needs a full end tag.
  const std::vector<Row> rows = {
      {"nested and text",
       [](ASN1CXerOpenType& h) {
         h.startElement(nullptr, "a", "a", nullptr);
         h.startElement(nullptr, "b", "b", nullptr);
         h.endElement(nullptr, "b", "b");
         h.characters("x", 1);
         h.endElement(nullptr, "a", "a");
       },
       "<a><b/>x</a>"},
      {"empty inside empty",
       [](ASN1CXerOpenType& h) {
         h.startElement(nullptr, "a", "a", nullptr);
         h.startElement(nullptr, "b", "b", nullptr);
         h.endElement(nullptr, "b", "b");
         h.endElement(nullptr, "a", "a");
       },
       "<a><b/></a>"},
      {"markup characters escaped",
       [&](ASN1CXerOpenType& h) {
         h.startElement(nullptr, "a", "a", attrs);
         h.characters("1<2 & 3>2", 9);
         h.endElement(nullptr, "a", "a");
       },
       "<a k=\"v&lt;&quot;\">1&lt;2 &amp; 3&gt;2</a>"},
  };
  for (const Row& row : rows) {
    // Events are fed in by hand, so the buffer has no input and merely supplies the context.
    ASN1XERDecodeBuffer buf(nullptr, 0);
    ASN1OpenTypeValue value{};
    {
      ASN1CXerOpenType h(buf, value);
      // init() must come before the first event. These rows start with the gathered element
      // itself, at level 0.
      h.init(0);
      row.events(h);
    }
    // The handler is already gone at this point, so the gathered bytes must not depend on it. The
    // decode buffer is still alive.
    ASSERT_NE(value.data, nullptr) << row.what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.numocts), row.gathered) << row.what;
    EXPECT_TRUE(xertest::WellFormed(row.gathered)) << row.what;
  }
}

namespace {
// A member handler that hands the events inside "value" to an open-type handler, as a generated
// SEQUENCE handler does.
class Holder : public ASN1XERSAXDecodeHandler {
 public:
  Holder(ASN1MessageBufferIF& buf, ASN1OpenTypeValue& v) : mOpen(buf, v) {}
  void startElement(const char* u, const char* l, const char* q, const char** a) override {
    // The element met at level 1 is the wrapper. It prepares the gatherer but is not forwarded; 2
    // is the level of the elements that are.
    if (mLevel == 1) mOpen.init(2);
    if (mLevel >= 2) mOpen.startElement(u, l, q, a);
    mLevel++;
  }
  void characters(const char* c, int n) override {
    // Level 2 includes text lying directly inside the wrapper as well as text inside the inner
    // elements.
    if (mLevel >= 2) mOpen.characters(c, n);
  }
  void endElement(const char* u, const char* l, const char* q) override {
    mLevel--;
    // The level has already been lowered, so the test also passes for the wrapper's own end tag.
    // The gatherer thus receives one end more than it had starts, while the root's end, at level
    // 0, is held back.
    if (mLevel >= 1) mOpen.endElement(u, l, q);
  }
  ASN1CXerOpenType mOpen;
};
}  // namespace

TEST(XerOpenType, KeepsAnOpenTypeFromAParsedDocument) {
  // The parser resolves the references before the handler sees them, so the gatherer has to escape
  // them again to give back the same text. The wrapper itself is not part of the value.
  const std::string doc = "<T><value><x a=\"&amp;\"><y>1 &lt; 2</y><z/></x></value></T>";
  ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
  ASN1OpenTypeValue value{};
  Holder h(buf, value);
  ASSERT_EQ(Decode(buf, h), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.numocts),
            "<x a=\"&amp;\"><y>1 &lt; 2</y><z/></x>");
}

// Text after the last inner element grows the gathered text past its first block, so the block
// moves (the old one is freed) before the value's own closing tag arrives; the value still reads
// from the live block and ends with the last inner element.
TEST(XerOpenType, FollowsTheTextWhenTrailingCharactersMoveIt) {
  const std::string doc = "<r><m><x/>" + std::string(3000, 'A') + "</m></r>";
  ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
  ASN1OpenTypeValue value{};
  Holder h(buf, value);
  ASSERT_EQ(Decode(buf, h), 0);
  ASSERT_NE(value.data, nullptr);
  // Just the 4 bytes of the inner element count; the 3000 trailing characters are left out of the
  // length.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(value.data), value.numocts), "<x/>");
}

// ---- Round trip of every primitive kind -------------------------------------------------

namespace {
// The pointers filled in here are not freed by this struct, and the checks run while the decode
// buffer is still in scope.
struct Values {
  int32_t i = 0;
  uint32_t u = 0;
  uint16_t u16 = 0;
  // Starts at 9, a value that is neither true nor false, so the later check for 1 proves that the
  // decoder wrote it.
  uint8_t flag = 9;
  const char* big = nullptr;
  ASN1BitStrValue bits{};
  ASN1OctStrValue octs{};
  ASN1ObjIdValue oid{};
  ASN1BMPStrValue bmp{};
  ASN1UnivStrValue univ{};
  const char* text = nullptr;
  const char* utf8 = nullptr;
  bool null = false;
  std::string named;
};

// Decodes the members of <All> by element name, the way generated handlers use the glue.
class AllHandler : public ASN1XERSAXDecodeHandler {
 public:
  // The text buffer is tied to the decode buffer's context, so that buffer must outlive the
  // handler.
  AllHandler(ASN1XERDecodeBuffer& buf, Values& v) : mBuf(buf), mV(v) {
    rtMemBufInit(buf.getContext(), &mText);
  }
  void startElement(const char*, const char*, const char* qname, const char**) override {
    // A member starts at level 1. The text buffer is emptied here so that nothing from the
    // previous member is carried over. A null has no content, so its start tag alone is recorded
    // as the value.
    if (mLevel == 1) {
      mMember = qname;
      rtMemBufReset(&mText);
      if (mMember == "null") mV.null = true;
    } else if (mLevel == 2) {
      if (mMember == "flag") {
        // The value is the name of the child element and not text, so the name is set as the
        // decoder's input: for `<flag><true/></flag>` it reads "true".
        if (mBuf.setInputText(qname) != 0 || xerDecBool(mBuf.getContext(), &mV.flag) != 0)
          error(mBuf.getStatus(), nullptr, 0);
      } else {
        mV.named = qname;
      }
    }
    // Raised after the comparisons here and lowered before them in endElement, so an element sees
    // the same level at both of its ends.
    mLevel++;
  }
  void characters(const char* chars, int len) override {
    // Drops the newlines and indents between members, which arrive at level 1.
    if (mLevel != 2) return;
    // Bit and octet strings are converted to binary as their digits arrive. For the other members
    // the characters are collected and decoded at the end tag.
    int stat = mMember == "bits"   ? xerDecBitStrMemBuf(&mText, chars, static_cast<uint32_t>(len))
               : mMember == "octs" ? xerDecOctStrMemBuf(&mText, chars, static_cast<uint32_t>(len))
                                   : rtMemBufAppend(&mText, chars, static_cast<uint32_t>(len));
    if (stat != 0) error(stat, nullptr, 0);
  }
  void endElement(const char*, const char*, const char*) override {
    mLevel--;
    if (mLevel != 1) return;
    // Taken while the buffer still holds this member. A byte count alone could not tell 27 bits
    // from 32, so the copy calls need this as well.
    uint32_t pending = mText.pendingBits;
    // The returned context has the member's collected text as its input, and the decoders below
    // read from there.
    ASN1RunContext* c = xerBindElementText(this, mBuf, mText);
    int stat = 0;
    // Members whose value was taken from a start tag, namely flag, named and null, match no branch
    // and leave the status at 0.
    if (mMember == "i") stat = xerDecInt(c, &mV.i);
    else if (mMember == "u") stat = xerDecUInt(c, &mV.u);
    else if (mMember == "u16") stat = xerDecUInt16(c, &mV.u16);
    else if (mMember == "big") stat = xerDecBigInt(c, &mV.big);
    else if (mMember == "bits") stat = xerDecCopyDynBitStr(c, &mV.bits, pending);
    else if (mMember == "octs") stat = xerDecCopyDynOctStr(c, &mV.octs, pending);
    else if (mMember == "oid") stat = xerDecObjId(c, &mV.oid);
    else if (mMember == "bmp") stat = xerDecBMPStr(c, &mV.bmp);
    else if (mMember == "univ") stat = xerDecUnivStr(c, &mV.univ);
    else if (mMember == "text") stat = xerDecDynAscCharStr(c, &mV.text);
    else if (mMember == "utf8") stat = xerDecDynUTF8Str(c, &mV.utf8);
    if (stat != 0) error(stat, nullptr, 0);
  }

 private:
  ASN1XERDecodeBuffer& mBuf;
  Values& mV;
  ASN1MemBuf mText;
  std::string mMember;
};

std::string WriteAll(const std::string& longText) {
  // 27 bits are three whole bytes and the top three bits of 0xE0. The remaining five bits are
  // zero, so the check can compare all four bytes.
  static const uint8_t bits[] = {0xDE, 0xAD, 0xBE, 0xE0};
  static const uint8_t octs[] = {0x00, 0x01, 0xFE, 0xFF};
  ASN1ObjIdValue oid{7, {1, 2, 840, 113549, 1, 9, 4294967295u}};
  // One, two and three UTF-8 bytes respectively.
  char16_t bmp[] = {u'R', 0x0443, 0x20AC};
  char32_t univ[] = {U'a', 0x1F600};
  ASN1BMPStrValue bmpv{3, bmp};
  ASN1UnivStrValue univv{2, univ};
  ASN1XEREncodeBuffer out;
  ASN1RunContext* c = out.getContext();
  EXPECT_EQ(xerEncStartDocument(c), 0);
  EXPECT_EQ(xerEncStartElement(c, "All"), 0);
  c->xerLevel++;
  EXPECT_EQ(xerEncInt(c, INT32_MIN, "i"), 0);
  EXPECT_EQ(xerEncUInt(c, 4000000000u, "u"), 0);
  EXPECT_EQ(xerEncUInt(c, 65535, "u16"), 0);
  EXPECT_EQ(xerEncBool(c, true, "flag"), 0);
  // The top bit is set, so this is a negative number. It is written in decimal and must read back
  // as the same hex text, with no leading zero byte added.
  EXPECT_EQ(xerEncBigInt(c, "0x80000000000000000000000001", "big"), 0);
  EXPECT_EQ(xerEncBitStr(c, 27, bits, "bits"), 0);
  EXPECT_EQ(xerEncOctStr(c, 4, octs, "octs"), 0);
  EXPECT_EQ(xerEncObjId(c, &oid, "oid"), 0);
  EXPECT_EQ(xerEncBMPStr(c, &bmpv, "bmp"), 0);
  EXPECT_EQ(xerEncUnivStr(c, &univv, "univ"), 0);
  // The text mixes the markup characters with a tab and a CR LF pair. The pair survives only if
  // the CR is written as a reference.
  EXPECT_EQ(xerEncAscCharStr(c, "<tag> & \"q\" 'a'\tx\r\ny", "text"), 0);
  EXPECT_EQ(xerEncAscCharStr(c, longText.c_str(), "utf8"), 0);
  EXPECT_EQ(xerEncNull(c, "null"), 0);
  EXPECT_EQ(xerEncNamedValue(c, "keyCompromise", "named"), 0);
  c->xerLevel--;
  EXPECT_EQ(xerEncEndElement(c, "All"), 0);
  EXPECT_EQ(xerEncEndDocument(c), 0);
  // Copied into a string because the encode buffer ends with this function.
  return std::string(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
}

// A failed ASSERT leaves only this function, not the calling test. Pointers and counts are
// asserted before they are used, so a missing value does not lead to a bad read.
void CheckAll(const Values& v, const std::string& longText) {
  EXPECT_EQ(v.i, INT32_MIN);
  EXPECT_EQ(v.u, 4000000000u);
  EXPECT_EQ(v.u16, 65535);
  EXPECT_EQ(v.flag, 1);
  ASSERT_NE(v.big, nullptr);
  EXPECT_STREQ(v.big, "0x80000000000000000000000001");
  ASSERT_EQ(v.bits.numbits, 27u);
  EXPECT_EQ(std::memcmp(v.bits.data, "\xDE\xAD\xBE\xE0", 4), 0);
  ASSERT_EQ(v.octs.numocts, 4u);
  EXPECT_EQ(std::memcmp(v.octs.data, "\x00\x01\xFE\xFF", 4), 0);
  ASSERT_EQ(v.oid.numids, 7u);
  EXPECT_EQ(v.oid.subid[6], 4294967295u);
  ASSERT_EQ(v.bmp.nchars, 3u);
  EXPECT_EQ(v.bmp.data[1], 0x0443);
  ASSERT_EQ(v.univ.nchars, 2u);
  EXPECT_EQ(v.univ.data[1], 0x1F600u);
  EXPECT_STREQ(v.text, "<tag> & \"q\" 'a'\tx\r\ny");
  EXPECT_EQ(v.utf8, longText);
  EXPECT_TRUE(v.null);
  EXPECT_EQ(v.named, "keyCompromise");
}
}  // namespace

TEST(XerRoundTrip, EveryPrimitiveKindFromMemoryFileAndStream) {
  std::string longText;
  // Each repeat is 16 bytes, or 6400 in all, and grows to 23 bytes once escaped. Since 2048 is 89
  // * 23 + 1, each read boundary falls one byte further into the pattern, so some boundary splits
  // a character or a reference.
  for (int i = 0; i < 400; ++i) longText += "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 & <";  // crosses 2048
  std::string doc = WriteAll(longText);
  ASSERT_GT(doc.size(), 3 * 2048u);
  EXPECT_TRUE(xertest::WellFormed(doc));
  // A literal carriage return would be normalised away on reading, so the document must hold it
  // only as a reference.
  EXPECT_EQ(doc.find('\r'), std::string::npos);

  {
    ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
    Values v;
    AllHandler h(buf, v);
    ASSERT_EQ(Decode(buf, h), 0);
    CheckAll(v, longText);
  }
  {
    // Declared before the decode buffer, so the directory outlives the buffer that reads from it.
    xertest::TempDir dir;
    std::string name = dir.File("all.xml", doc);
    ASN1XERDecodeBuffer buf(name.c_str());
    Values v;
    AllHandler h(buf, v);
    ASSERT_EQ(Decode(buf, h), 0);
    CheckAll(v, longText);
  }
  {
    auto owned = std::make_unique<MemoryStream>(doc);
    // Kept because ownership moves into the decode buffer on the next line. The pointer is valid
    // as long as that buffer lives.
    MemoryStream* stream = owned.get();
    ASN1XERDecodeBuffer buf(std::move(owned));
    Values v;
    AllHandler h(buf, v);
    ASSERT_EQ(Decode(buf, h), 0);
    CheckAll(v, longText);
    // Checks each request except the last one. Writing the bound as i + 1 avoids wrapping around
    // if no reads were recorded.
    for (size_t i = 0; i + 1 < stream->asked.size(); ++i) EXPECT_EQ(stream->asked[i], 2048u);
  }
}

TEST(XerRoundTrip, DecodeFailureInsideAMemberIsTheResult) {
  // An unsigned integer does not accept the minus sign, so the second member fails. The one before
  // it keeps its decoded value and the one after it is not reached.
  const std::string doc = "<All><i>12</i><u>-3</u><oid>1.2</oid></All>";
  ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
  Values v;
  AllHandler h(buf, v);
  EXPECT_EQ(Decode(buf, h), ASN_E_INV_CHAR);
  EXPECT_EQ(v.i, 12);
  EXPECT_EQ(v.oid.numids, 0u);  // the parse stopped at the failure
}
