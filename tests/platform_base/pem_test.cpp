// The PEM reader: openssl's rules on a table of texts, whole and in pieces of every size.
#include "platform/base/pem.h"
#include "platform/base/textkind.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::pem::Failure;

// Reads the text in pieces of `step` characters (0: whole); the bytes, or the failure.
struct Result {
  // Set from the outcome of the whole run: each Read and the Finish must succeed.
  bool ok = false;
  Failure why = Failure::kNone;
  std::string bytes;
  std::string label;
};

// PEM, or bare Base64 where `bare` and the text is that, as the callers tell it.
Result ReadInPieces(const std::string& text, platform::pem::Labels labels, bool bare, size_t step) {
  // The kind is told from the whole text before it is cut up, so all piece sizes start the reader
  // alike and a difference between them can only come from the reading itself.
  const bool pem = platform::pem::TextKind(text) == platform::pem::Kind::kPem;
  Result r;
  // Text without a BEGIN line, where armour is required, never reaches the reader; the failure the
  // table expects for it is made here.
  if (!pem && !bare) {
    r.why = Failure::kNoStartLine;
    return r;
  }
  platform::pem::Reader reader(labels, pem ? platform::pem::Kind::kPem : platform::pem::Kind::kBare);
  // Step 0 makes one piece of the whole text. The floor of 1 matters for an empty text alone: the
  // loop then does not run, and Capacity is still asked about a piece that is not empty.
  const size_t piece = step == 0 ? std::max<size_t>(text.size(), 1) : step;
  // One buffer serves all the pieces: it has room for the output of one, and is emptied into
  // `r.bytes` after each Read.
  std::vector<uint8_t> out(platform::pem::Reader::Capacity(piece));
  bool ok = true;
  for (size_t at = 0; ok && at < text.size(); at += piece) {
    // The output is set anew before each Read because the bytes are taken from the start of the
    // buffer, decoded() of them. Without the reset, output of an earlier piece could be appended
    // twice.
    reader.SetOutput(out.data(), out.size());
    ok = reader.Read(text.data() + at, std::min(piece, text.size() - at));
    // Capacity(piece) must be enough for a Read that also completes a group begun in the piece
    // before: cut by 3, QUJDREVG arrives as QUJ, DRE, VG, and the second piece is what completes
    // QUJD.
    EXPECT_FALSE(reader.overflow());
    r.bytes.append(reinterpret_cast<const char*>(out.data()), reader.decoded());
  }
  // Finish gets a fresh output too, so that bytes it releases at the end are collected and those
  // of the last piece are not appended again.
  reader.SetOutput(out.data(), out.size());
  // After a failed Read the Finish is skipped, so the failure stored below is the one that Read
  // left.
  ok = ok && reader.Finish();
  r.bytes.append(reinterpret_cast<const char*>(out.data()), reader.decoded());
  r.ok = ok;
  r.why = reader.failure();
  r.label = reader.form().label;
  // Bytes decoded before the failure were collected above; they are dropped so that a failed
  // result carries none.
  if (!ok) r.bytes.clear();
  return r;
}

// Three groups: QUJD is ABC, REVG is DEF and the padded R0g= is GH. Cases that stop after REVG
// therefore expect ABCDEF.
const std::string kBody = "QUJDREVGR0g=";  // "ABCDEFGH"

// An empty `endLabel` repeats the BEGIN label; another value makes a block whose two labels
// disagree. The body goes in as it is, so it may hold line breaks, blanks or broken Base64, and
// one newline is added after it.
std::string Block(const std::string& label, const std::string& body = kBody, const std::string& endLabel = "") {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + (endLabel.empty() ? label : endLabel) + "-----\n";
}

// One text and what reading it must give, whatever the size of the pieces.
struct Case {
  const char* name;
  std::string text;
  platform::pem::Labels labels;
  bool bare;
  Failure why;  // kNone: reads as `bytes`
  // The default fits the cases built on kBody, so only a case with another body names its bytes.
  // It is not looked at when a failure is expected.
  std::string bytes = "ABCDEFGH";
};

// Each text is read at five piece sizes and must give the same verdict and bytes at all of them,
// so a rule that looks ahead or back over a line has to keep its state between Reads.
TEST(PemReaderTest, OpensslRules) {
  using platform::pem::AnyLabel;
  using platform::pem::CertificateLabel;
  using platform::pem::MessageLabel;
  const std::string blank256(256, '\n'), blank70k(70000, '\n');
  // The two labels differ in their 120th character only, so comparing a shortened copy or a prefix
  // of them would wrongly let the END line close the block.
  const std::string label120a(120, 'A');
  const std::string label120b = [] {
    std::string label(120, 'A');
    label.back() = 'B';
    return label;
  }();
  // Some rules show only in pairs of cases. A blank line right after BEGIN counts as an empty
  // header, while one later in the body is kBadEndLine. After an empty header, a line of 64
  // characters and a shorter last one are read (64 A's are 48 zero bytes, then QUJD is ABC), but a
  // line of 68, or a short line followed by another, is refused. Missing padding is accepted in
  // bare Base64 and refused inside armour. The control-byte text is built with its length, 14,
  // since it holds a NUL that would end a C string.
  const Case cases[] = {
      {"plain", Block("CMS"), MessageLabel, true, Failure::kNone},
      {"256 blank lines before", blank256 + Block("CMS"), MessageLabel, true, Failure::kNone},
      {"70000 blank lines before", blank70k + Block("CMS"), MessageLabel, true, Failure::kNone},
      {"text before", "Certificate:\n    Data: x\n" + Block("CERTIFICATE"), CertificateLabel, true, Failure::kNone},
      {"bag attributes before", "Bag Attributes\n    localKeyID: 01 00\nsubject=CN = x\n\n" + Block("CERTIFICATE"),
       CertificateLabel, true, Failure::kNone},
      {"text after the END line", Block("CMS") + "trailing words: 1\n", MessageLabel, true, Failure::kNone},
      {"CR LF lines", "-----BEGIN CMS-----\r\nQUJDREVGR0g=\r\n-----END CMS-----\r\n", MessageLabel, true, Failure::kNone},
      {"empty header line", "-----BEGIN CMS-----\n\nQUJDREVGR0g=\n-----END CMS-----\n", MessageLabel, true, Failure::kNone},
      {"another block first", Block("NOTE", "bm90ZQ==") + Block("CERTIFICATE"), CertificateLabel, false, Failure::kNone},
      {"trusted certificate", Block("TRUSTED CERTIFICATE"), CertificateLabel, false, Failure::kNone},
      {"bare Base64", kBody + "\n", MessageLabel, true, Failure::kNone},
      {"bare Base64 after blank lines", blank256 + kBody + "\n", MessageLabel, true, Failure::kNone},
      {"bare without padding", "QUJDREVGR0g\n", MessageLabel, true, Failure::kNone},
      {"missing END line", "-----BEGIN CMS-----\nQUJDREVGR0g=\n", MessageLabel, true, Failure::kBadEndLine},
      {"mismatched labels", Block("CMS", kBody, "PKCS7"), MessageLabel, true, Failure::kBadEndLine},
      {"certificate closed by CRL", Block("CERTIFICATE", kBody, "X509 CRL"), CertificateLabel, false,
       Failure::kBadEndLine},
      {"120-character labels that differ", Block(label120a, kBody, label120b), AnyLabel, true, Failure::kBadEndLine},
      {"text after the BEGIN dashes", "-----BEGIN CMS----- x\nQUJDREVGR0g=\n", MessageLabel, true,
       Failure::kNoStartLine},
      {"text after the BEGIN dashes, END line", "-----BEGIN CMS----- x\nQUJDREVGR0g=\n-----END CMS-----\n", MessageLabel,
       true, Failure::kNoStartLine},
      {"blank line inside the body", "-----BEGIN CMS-----\nQUJD\n\nREVGR0g=\n-----END CMS-----\n", MessageLabel, true,
       Failure::kBadEndLine},
      {"blank line before the END line", "-----BEGIN CMS-----\nQUJDREVGR0g=\n\n-----END CMS-----\n", MessageLabel, true,
       Failure::kBadEndLine},
      {"missing padding", Block("CMS", "QUJDREVGR0g"), MessageLabel, true, Failure::kBadBase64},
      {"lower-case label", Block("cms"), MessageLabel, true, Failure::kNoStartLine},
      {"CRL label on a certificate", Block("X509 CRL"), CertificateLabel, false, Failure::kNoStartLine},
      {"no armour where it is needed", kBody + "\n", CertificateLabel, false, Failure::kNoStartLine},
      {"bad character", Block("CMS", "QUJD!EVGR0g="), MessageLabel, true, Failure::kBadBase64},
      {"text only", "hello: world\n", MessageLabel, true, Failure::kNoStartLine},
      // Text of any content and length before the armour, a byte-order mark at the start.
      {"Cyrillic line before", "\xD0\xA1\xD0\xB5\xD1\x80\xD1\x82 Alice\n" + Block("CERTIFICATE"), CertificateLabel,
       true, Failure::kNone},
      {"date line before", "01.12.2026 10:00\n" + Block("CERTIFICATE"), CertificateLabel, true, Failure::kNone},
      {"control bytes before", std::string("\x01\x1b[0m note\0 x\n", 14) + Block("CMS"), MessageLabel, true, Failure::kNone},
      {"letters before", std::string(5000, 'a').append("\n").append(Block("CMS")), MessageLabel, true, Failure::kNone},
      {"byte-order mark", "\xEF\xBB\xBF" + Block("CMS"), MessageLabel, true, Failure::kNone},
      {"byte-order mark, bare", "\xEF\xBB\xBF" + kBody + "\n", MessageLabel, true, Failure::kNone},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF" + Block("CMS"), MessageLabel, true, Failure::kNoStartLine},
      {"byte-order mark on the second line", "x\n\xEF\xBB\xBF" + Block("CMS"), MessageLabel, true, Failure::kNoStartLine},
      // openssl's refusals and what it passes over inside the body.
      {"blanks before BEGIN", "  " + Block("CMS"), MessageLabel, true, Failure::kNoStartLine},
      {"tab before BEGIN", "\t" + Block("CMS"), MessageLabel, true, Failure::kNoStartLine},
      {"vertical tab inside a line", Block("CMS", "QUJD\vREVGR0g="), MessageLabel, true, Failure::kBadBase64},
      {"form feed inside a line", Block("CMS", "QUJDREVG\fR0g="), MessageLabel, true, Failure::kBadBase64},
      {"form feed at a line's end", Block("CMS", "QUJDREVGR0g=\f"), MessageLabel, true, Failure::kNone},
      {"blanks and CR inside a line", Block("CMS", " QUJD RE\tVG\rR0g=  "), MessageLabel, true, Failure::kNone},
      {"vertical tab in bare Base64", "QUJD\vREVGR0g=\n", MessageLabel, true, Failure::kNoStartLine},
      {"colon in the body", Block("CMS", "Comment: x\n\n" + kBody), MessageLabel, true, Failure::kBadBase64},
      {"data after the padding", Block("CMS", "QUJDREVGR0g=\nQUJD"), MessageLabel, true, Failure::kBadBase64},
      {"empty header, then lines of 64", "-----BEGIN CMS-----\n\n" + std::string(64, 'A') + "\nQUJD\n-----END CMS-----\n",
       AnyLabel, true, Failure::kNone, std::string(48, '\0') + "ABC"},
      {"empty header, then a longer line", "-----BEGIN CMS-----\n\n" + std::string(68, 'A') + "\n-----END CMS-----\n",
       AnyLabel, true, Failure::kBadEndLine},
      {"empty header, a short line inside", "-----BEGIN CMS-----\n\nQUJD\nQUJD\n-----END CMS-----\n", AnyLabel, true,
       Failure::kBadEndLine},
      // Blanks after the last whole group of a line, many of them: passed over, not read again.
      {"a body line padded with blanks", Block("CMS", "QUJDREVG" + std::string(5000, ' ')), MessageLabel, true,
       Failure::kNone, "ABCDEF"},
      {"bare Base64 padded with blanks", "QUJDREVG" + std::string(5000, ' ') + "\n", MessageLabel, true,
       Failure::kNone, "ABCDEF"},
      {"blanks, then padding", Block("CMS", "QUJDREVGR0g" + std::string(5000, ' ') + "="), MessageLabel, true,
       Failure::kNone},
      {"blanks, then a bad character", Block("CMS", "QUJDREVG" + std::string(5000, '\t') + "!"), MessageLabel, true,
       Failure::kBadBase64},
      {"a broken block of another label first", Block("NOTE", "bm90!") + Block("CMS"), MessageLabel, true,
       Failure::kBadBase64},
  };
  for (const Case& c : cases) {
    // 0 is the whole text at once and 1 cuts at every place. 3 and 17 are no multiples of four, so
    // their cuts move through the Base64 groups and the dashes of the armour.
    for (size_t step : {size_t{0}, size_t{1}, size_t{3}, size_t{17}, size_t{64}}) {
      const Result r = ReadInPieces(c.text, c.labels, c.bare, step);
      // A case runs five times under one name, so the message needs the piece size to tell which
      // run failed.
      const std::string where = std::string(c.name) + " in pieces of " + std::to_string(step);
      EXPECT_EQ(r.ok, c.why == Failure::kNone) << where;
      // Checked on success as well: a reading that worked must leave failure() at kNone.
      EXPECT_EQ(r.why, c.why) << where;
      if (c.why == Failure::kNone) {
        EXPECT_EQ(r.bytes, c.bytes) << where;
      }
    }
  }
}

// A file is DER when it is one element, PEM when a line is a BEGIN line, bare Base64 otherwise;
// the head of a longer file tells as far as it goes.
TEST(PemReaderTest, TellsWhatAFileHolds) {
  using platform::pem::Kind;
  using platform::pem::Tell;
  // A SEQUENCE of 6 content bytes, 8 in all: the INTEGER 5 and a one-byte OCTET STRING. The A is
  // added apart because a hex escape takes every hex digit that follows, and \x01A would be the
  // single byte 0x1A.
  const std::string der = std::string("\x30\x06\x02\x01\x05\x04\x01", 7) + "A";
  // The indefinite length 0x80 is closed by two zero bytes. The explicit count of 7 keeps them,
  // where a C string would stop at the first.
  const std::string indefinite = std::string("\x30\x80\x02\x01\x05\x00\x00", 7);
  struct Case {
    const char* name;
    std::string head;
    // Size of the file that `head` begins; 0 stands for a head that is the whole file, and
    // kUnknownSize for a pipe. The same five bytes of `der` are thus tried as a cut file, as the
    // head of one of 8 bytes, and as a pipe's head.
    uint64_t total;
    Kind kind;
  } cases[] = {
      {"DER", der, der.size(), Kind::kDer},
      {"BER", indefinite, indefinite.size(), Kind::kDer},
      {"DER and a byte more", der + "\n", der.size() + 1, Kind::kDer},
      {"DER cut short", der.substr(0, 5), 5, Kind::kDer},
      {"the head of a DER file", der.substr(0, 5), der.size(), Kind::kDer},
      {"the head of a pipe", der.substr(0, 5), platform::pem::kUnknownSize, Kind::kDer},
      // Text is not DER for its first bytes: a SEQUENCE of 49 bytes, a string of 101.
      {"a date line", "01.12.2026 10:00 issued\n" + std::string(26, 'x'), 0, Kind::kPem},
      {"a line of text", "Certificate: " + std::string(50, 'x'), 0, Kind::kPem},
      {"a line of text, a pipe", "Certificate: " + std::string(200, 'x'), platform::pem::kUnknownSize, Kind::kPem},
      {"bare Base64 that is a string of its own length", "MDA" + std::string(67, 'A'), 0, Kind::kBare},
      {"a date line before armour", "01.12.2026 10:00\n" + Block("CMS"), 0, Kind::kPem},
      {"control bytes before armour", "\x01\x1b[0m\n" + Block("CMS"), 0, Kind::kPem},
      {"a date line, a pipe", "01.12.2026 10:00\n", platform::pem::kUnknownSize, Kind::kPem},
      {"PEM", Block("CMS"), 0, Kind::kPem},
      {"bare Base64", "\xEF\xBB\xBF\n" + kBody + "\n", 0, Kind::kBare},
      {"letters, then armour", std::string(5000, 'a').append("\n").append(Block("CMS")), 0, Kind::kPem},
      {"letters, armour not yet read", std::string(5000, 'a').append("\n"), 9000, Kind::kBare},
      // A dash is no Base64: a pipe's head that ends inside the BEGIN line is PEM.
      {"a BEGIN line cut by the head of a pipe", std::string(100, '\n') + "-----BEGIN CM", platform::pem::kUnknownSize,
       Kind::kPem},
  };
  // The bare text beginning with MD is the closest call: read as DER, M is a tag and D (0x44) a
  // length of 68, which with the two header bytes makes exactly its 70 characters. It must still
  // be told as Base64.
  for (const Case& c : cases) {
    EXPECT_EQ(Tell(c.head, c.total == 0 ? c.head.size() : c.total), c.kind) << c.name;
  }
}

TEST(PemReaderTest, LayoutIsLearntFromTheBody) {
  // Pieces of 5 cut across the CR LF pairs and the armour lines, and the line before the block
  // ends in a bare LF; the label must come out whole all the same.
  const Result r = ReadInPieces("note: x\n-----BEGIN PKCS7-----\r\nQUJD\r\nREVG\r\nR0g=\r\n-----END PKCS7-----\r\n",
                                platform::pem::MessageLabel, true, 5);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.label, "PKCS7");
  // ReadInPieces hands back only the label, so the line width and the line ends are checked on a
  // reader driven directly.
  platform::pem::Reader reader(platform::pem::MessageLabel, platform::pem::Kind::kPem);
  const std::string text = "-----BEGIN CMS-----\r\nQUJD\r\nREVG\r\nR0g=\r\n-----END CMS-----\r\n";
  std::vector<uint8_t> out(platform::pem::Reader::Capacity(text.size()));
  reader.SetOutput(out.data(), out.size());
  ASSERT_TRUE(reader.Read(text.data(), text.size()) && reader.Finish());
  EXPECT_EQ(reader.form().label, "CMS");
  // The width counts the characters of a body line without its CR LF: QUJD is 4.
  EXPECT_EQ(reader.form().width, 4u);
  EXPECT_TRUE(reader.form().crlf);
}

// DecodeAll walks a text of several blocks, and the label predicate picks which of them are handed
// out.
TEST(PemReaderTest, EveryBlockOfAStore) {
  std::vector<platform::pem::Block> blocks;
  // The two short bodies decode to "key" and "CRL".
  const std::string text = "intro\n" + Block("CERTIFICATE") + Block("RSA PRIVATE KEY", "a2V5") + Block("X509 CRL", "Q1JM");
  ASSERT_TRUE(platform::pem::DecodeAll(text, [](std::string_view l) { return l == "CERTIFICATE" || l == "X509 CRL"; },
                                       &blocks));
  // The private key block is well formed but not asked for, so it is passed over without failing
  // the call.
  ASSERT_EQ(blocks.size(), 2u);
  // Blocks come in the order of the text, so the second one kept is the CRL although it is the
  // third in the file.
  EXPECT_EQ(std::string(blocks[1].der.begin(), blocks[1].der.end()), "CRL");
  // A malformed block anywhere fails the whole file, as it fails openssl's reading.
  Failure why = Failure::kNone;
  // The three good blocks before it do not help: the added one opens as CERTIFICATE and closes as
  // X509 CRL.
  EXPECT_FALSE(platform::pem::DecodeAll(text + Block("CERTIFICATE", kBody, "X509 CRL"), platform::pem::AnyLabel, &blocks, &why));
  EXPECT_EQ(why, Failure::kBadEndLine);
  // A text with no block at all is a failure with its own reason, not a success with an empty
  // list.
  EXPECT_FALSE(platform::pem::DecodeAll("just text\n", platform::pem::AnyLabel, &blocks, &why));
  EXPECT_EQ(why, Failure::kNoStartLine);
}

}  // namespace
