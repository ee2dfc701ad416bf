// Against OpenSSL's output, made at test time: real indefinite-length BER from a streamed CMS
// signature (decoded whole, its content recovered, re-encoded as DER equal to OpenSSL's own
// DER form, and cut short at many points), DER SET OF ordering, and primitive vectors.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/asn1rt/test_util.h"
#include "tests/support/temp_home.h"

using namespace asn1rt_test;

namespace {

// File names in the shared temporary folder as texts, for the openssl command lines.
class TempDir {
 public:
  // The slash binds tighter than plus, so in "-out " + d / "key.pem" the path is joined first and
  // then appended to the command text.
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  testsupport::TempDir dir_{"asn1rt-test"};
};

// Output is discarded and only an exit status of 0 counts as success, so a missing openssl program
// reads as an ordinary failure.
bool Shell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A file that cannot be opened gives an empty result rather than an error, so callers check the
// size before indexing.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A decoded BER element: constructed ones keep their children, primitive ones their contents.
// Constructed OCTET STRINGs become primitive (their segments joined), as DER wants.
struct Node {
  // Keeps the TM_CONS bit for constructed elements, because Encode writes the tag back as it
  // stands.
  ASN1Tag tag = 0;
  bool constructed = false;
  Bytes contents;
  std::vector<Node> kids;
};

// Reads one element and, through recursion, all its children into the tree. Returns a negative
// status on failure, in which case the node may be partly filled.
int Decode(ASN1RunContext* ctxt, Node* node) {
  // Each recursion level holds one guard, so input nested too deeply ends in a status instead of
  // exhausting the stack. The destructor gives the level back on each return path.
  ASN1DepthGuard guard(ctxt);
  if (guard.status() < 0) return guard.status();
  int32_t len;
  int stat = xd_tag_len(ctxt, &node->tag, &len);
  if (stat < 0) return stat == ASN_E_END_OF_BUF ? rtErrPush(&ctxt->errInfo, stat, "test", 1) : stat;
  // Masking the constructed bit sends both forms of OCTET STRING to xd_octstr, which joins the
  // segments.
  if ((node->tag & ~TM_CONS) == ASN_ID_OCTSTR) {
    const uint8_t* data = nullptr;
    uint32_t n = 0;
    // Tag and length are already consumed, so the implicit form is used with the length just read.
    if ((stat = xd_octstr(ctxt, &data, &n, ASN1IMPL, len)) < 0) return stat;
    // Storing the plain tag drops the constructed bit, which would be wrong for contents now held
    // in one piece.
    node->tag = ASN_ID_OCTSTR;
    node->contents.assign(data, data + n);
    return 0;
  }
  node->constructed = (node->tag & TM_CONS) != 0;
  if (!node->constructed) {
    node->contents.resize(static_cast<size_t>(len));
    return xd_memcpy(ctxt, node->contents.data(), len);
  }
  uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    // The child is added first and decoded in place. The recursion appends only to the child's own
    // list, so the pointer to it stays valid.
    node->kids.emplace_back();
    // Each level adds its location on the way out, so the error stack shows the nesting from the
    // inside outwards.
    if ((stat = Decode(ctxt, &node->kids.back())) < 0) return rtErrPush(&ctxt->errInfo, stat, "test", 2);
  }
  // Closes the element. With an indefinite length this also consumes the end-of-contents octets,
  // without which the parent would go on reading at the wrong place.
  return xd_endContents(ctxt, start, len);
}

// The encoder fills its buffer from the end towards the front, so contents are written before
// their header and the last child before the first. Children of 3 and 4 bytes give a total of 7,
// and xe_tag_len then returns 9 with a two-byte header.
int Encode(ASN1RunContext* ctxt, const Node& node) {
  int total = 0;
  if (node.constructed) {
    for (auto it = node.kids.rbegin(); it != node.kids.rend(); ++it) {
      int n = Encode(ctxt, *it);
      if (n < 0) return n;
      total += n;
    }
  } else {
    // An empty vector may return a null data pointer, so a real address is passed along with the
    // length 0.
    static const uint8_t kNothing[1] = {0};
    total = xe_memcpy(ctxt, node.contents.empty() ? kNothing : node.contents.data(),
                      static_cast<uint32_t>(node.contents.size()));
    if (total < 0) return total;
  }
  return xe_tag_len(ctxt, node.tag, total);
}

// Walks the tree depth first. The results point into the nodes, so the tree must outlive them and
// stay unchanged.
void FindOctets(const Node& n, size_t minSize, std::vector<const Bytes*>* out) {
  if (n.tag == ASN_ID_OCTSTR && n.contents.size() >= minSize) out->push_back(&n.contents);
  for (const Node& k : n.kids) FindOctets(k, minSize, out);
}

}  // namespace

class Asn1rtStreamedCms : public ::testing::Test {
 protected:
  // Runs once for all tests of the fixture. It cannot skip them itself, so the outcome goes into
  // ok_ and each test asserts it first.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const TempDir& d = *dir_;
    // The commands depend on each other and stop at the first failure: a throwaway key and
    // certificate, 150000 random bytes, a signature streamed with the content inside, and the same
    // message rewritten as DER.
    ok_ = Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=asn1rt"
              " -days 2 -keyout " + d / "key.pem" + " -out " + d / "cert.pem") &&
          Shell("openssl rand -out " + d / "content.bin" + " 150000") &&
          Shell("openssl cms -sign -stream -binary -nodetach -outform DER -in " + d / "content.bin" +
              " -signer " + d / "cert.pem" + " -inkey " + d / "key.pem" + " -out " + d / "ber.der") &&
          Shell("openssl cms -cmsout -inform DER -in " + d / "ber.der" + " -outform DER -out " + d / "der.der");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A pointer, so that the folder is made in SetUpTestSuite and not at program start.
  static TempDir* dir_;
  static bool ok_;
};

TempDir* Asn1rtStreamedCms::dir_ = nullptr;
bool Asn1rtStreamedCms::ok_ = false;

TEST_F(Asn1rtStreamedCms, DecodesWholeAndReencodesAsOpensslDer) {
  ASSERT_TRUE(ok_) << "openssl could not make the fixtures";
  Bytes ber = ReadFile(*dir_ / "ber.der");
  Bytes der = ReadFile(*dir_ / "der.der");
  Bytes content = ReadFile(*dir_ / "content.bin");
  ASSERT_GT(ber.size(), 150000u);
  ASSERT_EQ(ber[1], 0x80);   // indefinite outer length: real streamed BER

  // The length found covers the whole message, from its first header to its last end-of-contents
  // octets.
  EXPECT_EQ(xd_indefLen(ber.data(), static_cast<int32_t>(ber.size())), static_cast<int>(ber.size()));

  ASN1BERDecodeBuffer buf(ber.data(), static_cast<uint32_t>(ber.size()));
  ASSERT_EQ(buf.init(), 0);
  Node root;
  ASSERT_EQ(Decode(buf.getContext(), &root), 0);
  EXPECT_EQ(buf.getContext()->byteIndex, ber.size());
  std::vector<const Bytes*> big;
  // Asking for at least 150000 bytes leaves out the short octet strings of the message, such as
  // the signature, so exactly one match remains.
  FindOctets(root, content.size(), &big);
  ASSERT_EQ(big.size(), 1u);
  EXPECT_TRUE(*big[0] == content);   // the segmented eContent, joined

  ASN1BEREncodeBuffer enc;
  int n = Encode(enc.getContext(), root);
  ASSERT_GT(n, 0);
  ASSERT_EQ(static_cast<size_t>(n), der.size());
  // Encode keeps the order of children and sorts no SET, so this equality also relies on OpenSSL
  // having written its sets in DER order already.
  EXPECT_TRUE(Bytes(enc.getMsgPtr(), enc.getMsgPtr() + n) == der);
}

TEST_F(Asn1rtStreamedCms, EveryTruncationFailsCleanly) {
  ASSERT_TRUE(ok_);
  Bytes ber = ReadFile(*dir_ / "ber.der");
  // Cut points across headers, segments and the trailing end-of-contents octets.
  std::vector<size_t> cuts = {0, 1, 2, 3, 10, 50, 200, 4096, 4100, ber.size() / 2};
  // Removes from 1 to 40 bytes off the end, one cut for each length, to pass through the closing
  // octets step by step.
  for (size_t i = 1; i <= 40; ++i) cuts.push_back(ber.size() - i);
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    // A separate copy ends exactly at the cut, so a read beyond it leaves the vector's data
    // instead of finding the rest of the message.
    Bytes part(ber.begin(), ber.begin() + static_cast<long>(cut));
    EXPECT_LT(xd_indefLen(part.data(), static_cast<int32_t>(part.size())), 0);
    ASN1BERDecodeBuffer buf(part.data(), static_cast<uint32_t>(part.size()));
    buf.init();
    Node root;
    EXPECT_LT(Decode(buf.getContext(), &root), 0);
    Ctx c;
    c.Attach(part);
    const uint8_t* data;
    uint32_t len;
    int stat = xd_OpenType(c, &data, &len);
    if (cut == 0) {
      // Empty input is no error for xd_OpenType, unlike for the two decoders above.
      EXPECT_EQ(stat, 0);
    } else {
      EXPECT_LT(stat, 0);
    }
  }
}

TEST(Asn1rtOpensslVectors, PrimitivesMatchGenstr) {
  TempDir d;
  const char* rows[] = {
      "INTEGER:-129",
      "INTEGER:0x00FFEEDDCCBBAA998877665544332211",
      "INTEGER:-123456789012345678901234567890",
      "INTEGER:128",
      "INTEGER:0",
      "OID:1.2.840.113549.1.9.16.2.47",
      "OID:2.999.4294967295",
      "FORMAT:UTF8,UTF8String:\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xF0\x9F\x98\x80",
      "BMPSTRING:Hello",
      "GENTIME:20240229153000Z",
      "FORMAT:HEX,BITSTRING:A5F0",
      "FORMAT:HEX,OCTETSTRING:00FF10",
      "BOOLEAN:TRUE",
      "NULL:",
  };
  int i = 0;
  for (const char* genstr : rows) {
    SCOPED_TRACE(genstr);
    std::string file = d / ("v" + std::to_string(i++));
    // The single quotes keep a value with a space, as in the UTF8String row, in one argument.
    ASSERT_TRUE(Shell("openssl asn1parse -genstr '" + std::string(genstr) + "' -out " + file));
    Bytes der = ReadFile(file);
    ASSERT_GE(der.size(), 2u);
    // Decode with the typed decoder of the tag, encode it again, compare with OpenSSL's DER.
    Ctx dc;
    dc.Attach(der);
    Ctx ec;
    ASSERT_EQ(xe_setBuffer(ec), 0);
    // A tag without a case below leaves this value in place, and the length comparison then fails
    // instead of passing unnoticed.
    int n = -1000;
    switch (der[0]) {
      case 0x02: {
        // Integers travel as text here, since rows such as the 30-digit one fit no built-in
        // integer type.
        const char* text;
        ASSERT_EQ(xd_bigint(dc, &text, ASN1EXPL, 0), 0);
        n = xe_bigint(ec, text, ASN1EXPL);
        break;
      }
      case 0x06: {
        ASN1ObjIdValue oid;
        ASSERT_EQ(xd_objid(dc, &oid, ASN1EXPL, 0), 0);
        n = xe_objid(ec, &oid, ASN1EXPL);
        break;
      }
      case 0x0C:
      case 0x18: {
        const char* text;
        ASSERT_EQ(xd_charstr(dc, &text, ASN1EXPL, der[0], 0), 0);
        if (der[0] == 0x0C) {
          // Six Cyrillic letters, a space and an emoji make 8 characters, although they take 17
          // bytes.
          EXPECT_EQ(rtUtf8Length(text), 8);
        }
        n = xe_charstr(ec, text, ASN1EXPL, der[0]);
        break;
      }
      case 0x1E: {
        ASN1BMPStrValue v;
        ASSERT_EQ(xd_16BitCharStr(dc, &v, ASN1EXPL, ASN_ID_BMPString, 0), 0);
        n = xe_16BitCharStr(ec, &v, ASN1EXPL, ASN_ID_BMPString);
        break;
      }
      case 0x03: {
        const uint8_t* bits;
        uint32_t nbits;
        ASSERT_EQ(xd_bitstr(dc, &bits, &nbits, ASN1EXPL, 0), 0);
        n = xe_bitstr(ec, bits, nbits, ASN1EXPL);
        break;
      }
      case 0x04: {
        const uint8_t* octs;
        uint32_t nocts;
        ASSERT_EQ(xd_octstr(dc, &octs, &nocts, ASN1EXPL, 0), 0);
        n = xe_octstr(ec, octs, nocts, ASN1EXPL);
        break;
      }
      case 0x01: {
        uint8_t b;
        ASSERT_EQ(xd_boolean(dc, &b, ASN1EXPL, 0), 0);
        n = xe_boolean(ec, &b, ASN1EXPL);
        break;
      }
      case 0x05:
        ASSERT_EQ(xd_null(dc, ASN1EXPL), 0);
        n = xe_null(ec, ASN1EXPL);
        break;
    }
    EXPECT_EQ(dc->byteIndex, der.size());
    ASSERT_EQ(n, static_cast<int>(der.size()));
    EXPECT_EQ(ec.Encoded(), ToHex(der.data(), der.size()));
  }
}

TEST(Asn1rtOpensslVectors, DerSetOfMatchesOpenssl) {
  TempDir d;
  std::string conf = d / "set.cnf";
  {
    // The inner scope closes the file, and so flushes it, before openssl reads it.
    std::ofstream out(conf);
    out << "asn1=SET:set\n[set]\n"
           "a=FORMAT:HEX,OCTETSTRING:05\nb=INTEGER:256\nc=INTEGER:1\nd=OCTETSTRING:AB\n"
           "e=FORMAT:HEX,OCTETSTRING:0500\nf=BOOLEAN:TRUE\ng=INTEGER:-1\nh=UTF8String:z\n";
  }
  ASSERT_TRUE(Shell("openssl asn1parse -genconf " + conf + " -out " + d / "set.der"));
  Bytes expected = ReadFile(d / "set.der");
  // The same components in the order of the configuration, written through the SET OF path.
  std::vector<Bytes> elements = {Hex("04 01 05"), Hex("02 02 01 00"), Hex("02 01 01"), Hex("04 02 41 42"),
                                 Hex("04 02 05 00"), Hex("01 01 FF"),    Hex("02 01 FF"), Hex("0C 01 7A")};
  Ctx c;
  ASSERT_EQ(xe_setBuffer(c), 0);
  ASN1SList records;
  rtSListInit(c, &records);
  // Written last to first, because the encoder works from the back; the elements then lie in the
  // buffer in the order of the configuration.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    int len = xe_memcpy(c, it->data(), static_cast<uint32_t>(it->size()));
    auto* rec = static_cast<ASN1SetOfRecord*>(rtxMemAlloc(c, sizeof(ASN1SetOfRecord)));
    // Receives only the length, so it must directly follow the write of its element, while the
    // context still stands at the start of it.
    ASSERT_EQ(xe_derSetOfRecord(c, len, rec), 0);
    rtSListAppend(&records, rec);
  }
  // Puts the encodings in ascending byte order and returns their joint length, here 27. The length
  // octet counts before the value, so -1 (02 01 FF) comes before 256 (02 02 01 00).
  int total = xe_derSortSetOf(c, &records);
  ASSERT_GT(total, 0);
  ASSERT_GT(xe_tag_len(c, ASN1TAG_SET, total), 0);
  EXPECT_EQ(c.Encoded(), ToHex(expected.data(), expected.size()));
}
