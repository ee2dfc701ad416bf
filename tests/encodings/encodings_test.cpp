#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/encodings.h"
#include "platform/base/textkind.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

using Bytes = std::vector<BYTE>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Encode(const Bytes& data) {
  uint64_t size = 0;
  EXPECT_TRUE(Base64EncodeLines(data.data(), data.size(), nullptr, &size));
  std::string text(size, '\0');
  EXPECT_TRUE(Base64EncodeLines(data.data(), data.size(), text.data(), &size));
  return text;
}

// Decodes with Base64DecodeText; returns false (and the last error in *error) on failure.
bool DecodeText(const std::string& text, Bytes& out, DWORD* error = nullptr) {
  uint64_t size = 0;
  BOOL ok = Base64DecodeText(text.data(), text.size(), nullptr, &size);
  if (error != nullptr) *error = GetLastError();
  if (!ok) return false;
  out.assign(size, 0);
  uint64_t capacity = size;
  ok = Base64DecodeText(text.data(), text.size(), out.data(), &capacity);
  if (error != nullptr) *error = GetLastError();
  return ok && capacity == size;
}

HRESULT Content(const Bytes& data, Bytes& out) {
  DWORD size = 0;
  HRESULT hr = DecodeTextContent(data.data(), static_cast<DWORD>(data.size()), nullptr, &size);
  if (FAILED(hr)) return hr;
  out.assign(size, 0);
  DWORD capacity = size;
  hr = DecodeTextContent(data.data(), static_cast<DWORD>(data.size()), out.data(), &capacity);
  EXPECT_EQ(capacity, size);
  return hr;
}

Bytes Utf16(const std::string& ascii, bool bigEndian, bool bom) {
  Bytes out;
  if (bom) out = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
  for (char c : ascii) {
    if (bigEndian) out.push_back(0);
    out.push_back(static_cast<BYTE>(c));
    if (!bigEndian) out.push_back(0);
  }
  return out;
}

std::string Crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Bytes Sample(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 37 + 11);
  b[0] = 0x30;
  return b;
}

}  // namespace

TEST(Base64Encode, Sizes) {
  struct Case {
    size_t length;
    uint64_t size;
  } cases[] = {{0, 0}, {1, 5}, {2, 5}, {3, 5}, {4, 9}, {47, 65}, {48, 65}, {49, 70}, {96, 130}, {153, 208}};
  for (const auto& c : cases) {
    Bytes data = Sample(c.length + 1);
    uint64_t size = 0;
    ASSERT_TRUE(Base64EncodeLines(data.data(), c.length, nullptr, &size));
    EXPECT_EQ(size, c.size) << c.length;
  }
  EXPECT_EQ(Encode(B("ABC")), "QUJD\n");
  EXPECT_EQ(Encode(B("A")), "QQ==\n");
  EXPECT_EQ(Encode(B("AB")), "QUI=\n");
  std::string line = Encode(Bytes(48, 0xFF));
  std::string full(64, '/');
  full += '\n';
  EXPECT_EQ(line, full);
}

TEST(Base64Encode, ShortBufferAndBadArguments) {
  Bytes data = Sample(49);
  uint64_t size = 69;
  std::string text(69, '\0');
  EXPECT_FALSE(Base64EncodeLines(data.data(), data.size(), text.data(), &size));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(size, 70u);
  EXPECT_FALSE(Base64EncodeLines(nullptr, 1, nullptr, &size));
  EXPECT_EQ(GetLastError(), 160u);
  EXPECT_FALSE(Base64EncodeLines(data.data(), 1, nullptr, nullptr));
}

TEST(Base64DecodeTextTest, Table) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"QUJD", true, "ABC"},
      {"QUI=", true, "AB"},
      {"QQ==", true, "A"},
      {"QUI", true, "AB"},  // unpadded last group
      {"QQ", true, "A"},
      {"QU JD\r\n QUJD\r\n", true, "ABCABC"},
      {"\tQUJD\n\n", true, "ABC"},
      {"", true, ""},
      {"-----BEGIN X-----\nQUJD\n-----END X-----\n", true, "ABC"},  // armour lines are skipped
      {"QUJ*", false, ""},
      {"QUJD*", false, ""},
      {"Q", false, ""},
      {"QUJDQ", false, ""},
      {"====", false, ""},
      {"Q===", false, ""},
      {"QQ==QUJD", false, ""},  // data after padding
      {"QQ=A", false, ""},
      {"QU\xC1" "D", false, ""},  // bytes above 0x7F are not letters
      {"QUJD-", false, ""},       // a dash inside a line
      // the first block is read, what follows its END line is not
      {"-----BEGIN X-----\nQUJD\n-----END X-----\n-----BEGIN X-----\nQUJD\n-----END X-----\n", true, "ABC"},
      {"-----BEGIN X-----\nQUI\n-----END X-----\n", false, ""},  // armour keeps its padding
      {"Hello\n-----BEGIN X-----\nQUJD\n-----END X-----\n", true, "ABC"},  // text before the armour
      {"QU\vJD\fQUJD", false, ""},  // a vertical tab or form feed is no blank
      {"QUJDQU\r\nJD", true, "ABCABC"},
  };
  for (const auto& c : cases) {
    Bytes out;
    DWORD error = 0;
    bool ok = DecodeText(c.text, out, &error);
    EXPECT_EQ(ok, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, B(c.bytes)) << c.text;
    } else {
      EXPECT_EQ(error, static_cast<DWORD>(CRYPT_E_BAD_ENCODE)) << c.text;
    }
  }
}

TEST(Base64DecodeTextTest, RoundTripAndShortOutput) {
  for (size_t n : {0, 1, 2, 3, 47, 48, 49, 1000, 65537}) {
    Bytes data = Sample(n + 1);
    data.resize(n);
    Bytes back;
    ASSERT_TRUE(DecodeText(Encode(data), back)) << n;
    EXPECT_EQ(back, data) << n;
  }
  Bytes out(2);
  uint64_t capacity = out.size();
  EXPECT_FALSE(Base64DecodeText("QUJD", 4, out.data(), &capacity));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(capacity, 3u);
  EXPECT_FALSE(Base64DecodeText(nullptr, 4, nullptr, &capacity));
  EXPECT_EQ(GetLastError(), 160u);
}

// A capacity of 4 GiB or more is a capacity, not a number cut to 32 bits.
TEST(Base64DecodeTextTest, CapacityAbove4GiB) {
  BYTE out[3] = {};
  uint64_t capacity = uint64_t{1} << 32;
  EXPECT_TRUE(Base64DecodeText("QUJD", 4, out, &capacity));
  EXPECT_EQ(capacity, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
}

// Long runs of blanks after a short group (a text padded with spaces or empty lines) are read
// once each, not once per character that follows: this ends at once instead of after minutes.
TEST(Base64DecodeTextTest, LongBlankRuns) {
  const std::string text = "QUJDQU" + std::string(1 << 20, ' ') + "JD" + std::string(1 << 20, '\n') + "QUI=";
  Bytes out;
  ASSERT_TRUE(DecodeText(text, out));
  EXPECT_EQ(out, B("ABCABCAB"));
}

// Decodes `text` in pieces of `piece` bytes with one stream decoder; false when a piece or the end
// is refused.
bool DecodePieces(const std::string& text, size_t piece, Bytes& out) {
  Base64StreamDecoder decoder(platform::pem::AnyLabel, platform::pem::TextKind(text));
  out.clear();
  Bytes buffer(platform::pem::Reader::Capacity(piece));
  for (size_t at = 0; at < text.size(); at += piece) {
    const size_t n = std::min(piece, text.size() - at);
    uint64_t size = buffer.size();
    if (!decoder.Decode(text.data() + at, n, buffer.data(), &size)) return false;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
  }
  uint64_t size = buffer.size();
  if (!decoder.Finish(buffer.data(), &size)) return false;
  out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(size));
  return true;
}

TEST(Base64StreamDecoderTest, AnyPiecesGiveTheWholeText) {
  const Bytes data = Sample(1000);
  const std::string lines = Encode(data);
  // Lines whose length is no multiple of four, CR LF, armour around the text, one long line with
  // an unpadded end, a terminating zero.
  std::string odd;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == '\n') continue;
    odd += lines[i];
    if (odd.size() % 62 == 61) odd += '\n';
  }
  std::string unpadded = odd;
  while (unpadded.back() == '=' || unpadded.back() == '\n') unpadded.pop_back();
  const std::string armoured = "-----BEGIN CMS-----\n" + lines + "-----END CMS-----\n";
  const std::string forms[] = {lines, odd, Crlf(armoured), unpadded, lines + std::string(1, '\0') + "\n"};
  for (const std::string& text : forms) {
    for (size_t piece : {1, 3, 5, 64, 65, 4096, 100000}) {
      Bytes out;
      ASSERT_TRUE(DecodePieces(text, piece, out)) << piece << "\n" << text.substr(0, 80);
      EXPECT_EQ(out, data) << piece << "\n" << text.substr(0, 80);
    }
  }
  // Refused whatever the pieces: a stray character, a lone last character, data after the end,
  // an END line that does not close what BEGIN opened.
  const std::string bad[] = {lines.substr(0, 100) + "*" + lines.substr(100), lines.substr(0, 65) + "Q",
                             "QQ==QUJD", "QQ==\n-----END CMS-----\nQUJD\n",
                             "-----BEGIN CMS-----\nQUJD\n-----END PKCS7-----\n"};
  for (const std::string& text : bad) {
    for (size_t piece : {1, 7, 4096}) {
      Bytes out;
      EXPECT_FALSE(DecodePieces(text, piece, out)) << piece << " " << text.substr(0, 80);
    }
  }
}

// The layout of a text is learnt while it is decoded, whatever the pieces it comes in.
TEST(Base64StreamDecoderTest, LearnsTheTextsLayout) {
  const Bytes data = Sample(1000);
  const std::string lines = Encode(data);
  std::string flat;  // the Base64 without line ends
  for (char c : lines)
    if (c != '\n') flat += c;
  auto wrap = [&](size_t width) {
    std::string out;
    for (size_t at = 0; at < flat.size(); at += width) out += flat.substr(at, width) + "\n";
    return out;
  };
  struct Case {
    std::string text;
    TextForm form;
  } cases[] = {
      {lines, {"", 64, false, false}},
      {wrap(76), {"", 76, false, false}},
      {Crlf(wrap(76)), {"", 76, true, false}},
      {"-----BEGIN CMS-----\n" + lines + "-----END CMS-----\n", {"CMS", 64, false, false}},
      {Crlf("-----BEGIN PKCS7-----\n" + wrap(72) + "-----END PKCS7-----\n"), {"PKCS7", 72, true, false}},
      {flat + "\n", {"", 0, false, false}},
      {flat, {"", 0, false, false}},
      {wrap(62), {"", 60, false, false}},         // no multiple of 4: taken down to one
      {"QUJD\n", {"", 64, false, false}},         // one short line: the program's width
      {"-----BEGIN X-----\r\nQUJD\r\n-----END X-----\r\n", {"X", 64, true, false}},
  };
  for (const Case& c : cases) {
    for (size_t piece : {1, 7, 100000}) {
      Base64StreamDecoder decoder(platform::pem::AnyLabel, platform::pem::TextKind(c.text));
      Bytes out(c.text.size());
      for (size_t at = 0; at < c.text.size(); at += piece) {
        uint64_t size = out.size();
        ASSERT_TRUE(decoder.Decode(c.text.data() + at, std::min(piece, c.text.size() - at), out.data(), &size));
      }
      uint64_t size = out.size();
      ASSERT_TRUE(decoder.Finish(out.data(), &size));
      const TextForm& f = decoder.form();
      EXPECT_EQ(f.label, c.form.label) << c.text.substr(0, 30);
      EXPECT_EQ(f.width, c.form.width) << c.text.substr(0, 30) << " " << piece;
      EXPECT_EQ(f.crlf, c.form.crlf) << c.text.substr(0, 30);
    }
  }
}

TEST(Base64DecodeBlockTest, Groups) {
  BYTE out[8] = {};
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "QUJD", 4), 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "ABC");
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "  QUJDQUJD\r\n", 12), 6u);
  EXPECT_EQ(Base64DecodeBlock(out, 1, "QUJD", 4), 3u);  // counted, not written past capacity
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "QUJ", 3), 0xFFFFFFFFu);
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "QU*D", 4), 0xFFFFFFFFu);
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "QU\xC1" "D", 4), 0xFFFFFFFFu);
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "", 0), 0u);
}

TEST(Base64DecodeBlockTest, PaddingAndCapacityInsideARun) {
  BYTE out[8] = {};
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "QUJDQQ==", 8), 6u);  // "=" reads as zero bits
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("ABCA\0\0", 6));
  BYTE four[5] = {0, 0, 0, 0, 0x55};
  EXPECT_EQ(Base64DecodeBlock(four, 4, "QUJDREVG", 8), 6u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(four), 5), "ABCD\x55");  // nothing past the capacity
  EXPECT_EQ(Base64DecodeBlock(nullptr, 0, "QUJDREVG", 8), 6u);
  EXPECT_EQ(Base64DecodeBlock(out, sizeof(out), "QUJD=UJD", 8), 6u);
}

// One content in every encoding the readers accept decodes to the same bytes.
TEST(DecodeTextContentTest, EveryEncodingGivesTheSameBytes) {
  const Bytes der = Sample(200);
  const std::string base64 = Encode(der);
  const std::string pem = "-----BEGIN PKCS7-----\n" + base64 + "-----END PKCS7-----\n";
  const std::string texts[] = {base64, Crlf(base64), pem, Crlf(pem)};
  for (const std::string& text : texts) {
    const Bytes forms[] = {
        B(text),
        B("\xEF\xBB\xBF" + text),
        Utf16(text, false, true),
        Utf16(text, false, false),
        Utf16(text, true, true),
        Utf16(text, true, false),
    };
    for (size_t i = 0; i < std::size(forms); ++i) {
      Bytes out;
      EXPECT_EQ(Content(forms[i], out), S_OK) << "form " << i << " of " << text.substr(0, 24);
      EXPECT_EQ(out, der) << "form " << i;
      EXPECT_TRUE(IsEncodedText(forms[i].data(), forms[i].size())) << "form " << i;
    }
  }
  // DER is copied unchanged, and is not text.
  Bytes out;
  EXPECT_EQ(Content(der, out), S_OK);
  EXPECT_EQ(out, der);
  EXPECT_FALSE(IsEncodedText(der.data(), der.size()));
}

// PEM armour read as PEM readers read it, by every reader of text (whole, in pieces, file
// contents): blank lines before the BEGIN line, nothing read after the END line, which must
// come and carry the BEGIN line's label.
TEST(PemArmour, ReadLikePemReaders) {
  const std::string body = "-----BEGIN CMS-----\nQUJD\n-----END CMS-----\n";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {body, true},
      {"\n" + body, true},
      {"\r\n \t\n" + body, true},
      {body + "Signed by Alice, 14 December.\n", true},
      {body + "QUJD\n", true},
      {body + "-----BEGIN CMS-----\n*not read*\n", true},
      {Crlf(body) + "trailer", true},
      {"-----BEGIN CMS-----\nQUJD\n-----END CMS-----", true},  // no line end after END
      {"-----BEGIN CMS-----\r\nQUJD\r\n-----END CMS----- \r\n", true},
      {"-----BEGIN CMS-----\nQUJD\n", false},                    // no END line
      {"-----BEGIN CMS-----\nQUJD\n-----END CMS", false},          // cut inside it
      {"-----BEGIN CMS-----\nQUJD\n-----END PKCS7-----\n", false},  // another label
      {"-----BEGIN CMS-----\nQUJD\n-----\n", false},
      {"-----BEGIN CMS-----\n-----BEGIN CMS-----\nQUJD\n-----END CMS-----\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes out;
    const Bytes abc = c.ok ? B("ABC") : Bytes{};
    EXPECT_EQ(DecodeText(c.text, out), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, abc);
    }
    for (size_t piece : {1, 5, 4096}) {
      EXPECT_EQ(DecodePieces(c.text, piece, out), c.ok) << piece;
      if (c.ok) {
        EXPECT_EQ(out, abc) << piece;
      }
    }
    EXPECT_TRUE(IsEncodedText(B(c.text).data(), c.text.size()));
    EXPECT_EQ(SUCCEEDED(Content(B(c.text), out)), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, abc);
    }
  }
}

TEST(DecodeTextContentTest, BadInputIsRefused) {
  const Bytes lone = {0xFF, 0xFE, 'M', 0, 'I', 0, 0x00, 0xD8, 'I', 0};
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"bad character", B("MII*")},
      {"lone last character", B("MIIBM")},
      {"PEM without END line", B("-----BEGIN X-----\nQUJD\n")},
      {"PEM armour only", B("-----BEGIN X-----")},
      {"PEM with a bad body", B("-----BEGIN X-----\nQU!D\n-----END X-----\n")},
      {"truncated UTF-16LE", Bytes{0xFF, 0xFE, 'M', 0, 'I', 0, 'I'}},
      {"truncated UTF-16BE", Bytes{0, 'M', 0, 'I', 0}},
      {"lone surrogate", lone},
      {"non-ASCII in UTF-8 text", B("MII\xC3\xA9")},
      {"padding then data", B("MQ==QUJD")},
  };
  for (const auto& c : cases) {
    Bytes out;
    EXPECT_TRUE(FAILED(Content(c.data, out))) << c.what;
  }
  DWORD size = 0;
  EXPECT_EQ(DecodeTextContent(nullptr, 0, nullptr, &size), S_OK);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(DecodeTextContent(nullptr, 0, nullptr, nullptr), E_INVALIDARG);
}

TEST(DecodeTextContentTest, ShortOutputAsksForMore) {
  const Bytes der = Sample(10);
  const Bytes text = B(Encode(der));
  Bytes out(4);
  DWORD capacity = 4;
  EXPECT_EQ(DecodeTextContent(text.data(), static_cast<DWORD>(text.size()), out.data(), &capacity), kMoreDataResult);
  EXPECT_EQ(capacity, 10u);
  capacity = 4;
  EXPECT_EQ(DecodeTextContent(der.data(), static_cast<DWORD>(der.size()), out.data(), &capacity), kMoreDataResult);
}

TEST(FindLastLineEndTest, Cases) {
  EXPECT_EQ(FindLastLineEnd(nullptr, 0), 0u);
  EXPECT_EQ(FindLastLineEnd(reinterpret_cast<const BYTE*>("abc"), 3), 3u);
  EXPECT_EQ(FindLastLineEnd(reinterpret_cast<const BYTE*>("ab\ncd\nef"), 8), 6u);
  EXPECT_EQ(FindLastLineEnd(reinterpret_cast<const BYTE*>("ab\n"), 3), 3u);
}
