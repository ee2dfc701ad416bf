// The PEM reader: openssl's rules on a table of texts, whole and in pieces of every size.
#include "platform/base/pem.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using platform::pem::Failure;

// Reads the text in pieces of `step` characters (0: whole); the bytes, or the failure.
struct Result {
  bool ok = false;
  Failure why = Failure::kNone;
  std::string bytes;
  std::string label;
};

Result ReadInPieces(const std::string& text, platform::pem::Labels labels, bool bare, size_t step) {
  platform::pem::Reader reader(labels, bare);
  Result r;
  const size_t piece = step == 0 ? std::max<size_t>(text.size(), 1) : step;
  std::vector<uint8_t> out(platform::pem::Reader::Capacity(piece));
  bool ok = true;
  for (size_t at = 0; ok && at < text.size(); at += piece) {
    reader.SetOutput(out.data(), out.size());
    ok = reader.Read(text.data() + at, std::min(piece, text.size() - at));
    EXPECT_FALSE(reader.overflow());
    r.bytes.append(reinterpret_cast<const char*>(out.data()), reader.decoded());
  }
  reader.SetOutput(out.data(), out.size());
  ok = ok && reader.Finish();
  r.bytes.append(reinterpret_cast<const char*>(out.data()), reader.decoded());
  r.ok = ok;
  r.why = reader.failure();
  r.label = reader.form().label;
  if (!ok) r.bytes.clear();
  return r;
}

const std::string kBody = "QUJDREVGR0g=";  // "ABCDEFGH"

std::string Block(const std::string& label, const std::string& body = kBody, const std::string& endLabel = "") {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + (endLabel.empty() ? label : endLabel) + "-----\n";
}

struct Case {
  const char* name;
  std::string text;
  platform::pem::Labels labels;
  bool bare;
  Failure why;  // kNone: reads as "ABCDEFGH"
};

TEST(PemReaderTest, OpensslRules) {
  using platform::pem::AnyLabel;
  using platform::pem::CertificateLabel;
  using platform::pem::MessageLabel;
  const std::string blank256(256, '\n'), blank70k(70000, '\n');
  const std::string label120a(120, 'A');
  const std::string label120b = [] {
    std::string label(120, 'A');
    label.back() = 'B';
    return label;
  }();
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
  };
  for (const Case& c : cases) {
    for (size_t step : {size_t{0}, size_t{1}, size_t{3}, size_t{17}, size_t{64}}) {
      const Result r = ReadInPieces(c.text, c.labels, c.bare, step);
      const std::string where = std::string(c.name) + " in pieces of " + std::to_string(step);
      EXPECT_EQ(r.ok, c.why == Failure::kNone) << where;
      EXPECT_EQ(r.why, c.why) << where;
      if (c.why == Failure::kNone) {
        EXPECT_EQ(r.bytes, "ABCDEFGH") << where;
      }
    }
  }
}

TEST(PemReaderTest, LayoutIsLearntFromTheBody) {
  const Result r = ReadInPieces("note: x\n-----BEGIN PKCS7-----\r\nQUJD\r\nREVG\r\nR0g=\r\n-----END PKCS7-----\r\n",
                                platform::pem::MessageLabel, true, 5);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.label, "PKCS7");
  platform::pem::Reader reader(platform::pem::MessageLabel);
  const std::string text = "-----BEGIN CMS-----\r\nQUJD\r\nREVG\r\nR0g=\r\n-----END CMS-----\r\n";
  std::vector<uint8_t> out(platform::pem::Reader::Capacity(text.size()));
  reader.SetOutput(out.data(), out.size());
  ASSERT_TRUE(reader.Read(text.data(), text.size()) && reader.Finish());
  EXPECT_EQ(reader.form().label, "CMS");
  EXPECT_EQ(reader.form().width, 4u);
  EXPECT_TRUE(reader.form().crlf);
}

TEST(PemReaderTest, EveryBlockOfAStore) {
  std::vector<platform::pem::Block> blocks;
  const std::string text = "intro\n" + Block("CERTIFICATE") + Block("RSA PRIVATE KEY", "a2V5") + Block("X509 CRL", "Q1JM");
  ASSERT_TRUE(platform::pem::DecodeAll(text, [](std::string_view l) { return l == "CERTIFICATE" || l == "X509 CRL"; },
                                       &blocks));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(std::string(blocks[1].der.begin(), blocks[1].der.end()), "CRL");
  // A malformed block anywhere fails the whole file, as it fails openssl's reading.
  Failure why = Failure::kNone;
  EXPECT_FALSE(platform::pem::DecodeAll(text + Block("CERTIFICATE", kBody, "X509 CRL"), platform::pem::AnyLabel, &blocks, &why));
  EXPECT_EQ(why, Failure::kBadEndLine);
  EXPECT_FALSE(platform::pem::DecodeAll("just text\n", platform::pem::AnyLabel, &blocks, &why));
  EXPECT_EQ(why, Failure::kNoStartLine);
}

}  // namespace
