#include "platform/base/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

namespace b64 = platform::base64;
using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string Lines(const Bytes& data, size_t lineLength, const char* eol) {
  std::string text(b64::LinesLength(data.size(), lineLength, std::strlen(eol)), '?');
  char* end = b64::EncodeLines(data.data(), data.size(), lineLength, eol, std::strlen(eol), text.data());
  EXPECT_EQ(end, text.data() + text.size());
  return text;
}

TEST(Base64Core, EncodeTailsAndLines) {
  struct Case {
    std::string bytes;
    size_t lineLength;
    const char* eol;
    std::string text;
  } cases[] = {
      {"", 0, "", ""},
      {"", 4, "\n", ""},
      {"f", 0, "", "Zg=="},
      {"fo", 0, "", "Zm8="},
      {"foo", 0, "", "Zm9v"},
      {"foob", 0, "", "Zm9vYg=="},
      {"\xFB\xFF\xBF", 0, "", "+/+/"},
      {"foo", 4, "\r\n", "Zm9v\r\n"},  // a full last line ends once
      {"foobar", 4, "\n", "Zm9v\nYmFy\n"},
      {"foobarb", 8, "\r\n", "Zm9vYmFy\r\nYg==\r\n"},
      {"foobar", 6, "\n", "Zm9v\nYmFy\n"},  // a line length is cut to whole groups
      {"fo", 3, "\n", "Zm8="},              // under one group: no lines
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lines(B(c.bytes), c.lineLength, c.eol), c.text) << c.text;
    if (c.lineLength == 0) {
      std::string flat(b64::EncodedLength(c.bytes.size()), '?');
      b64::Encode(B(c.bytes).data(), c.bytes.size(), flat.data());
      EXPECT_EQ(flat, c.text);
    }
  }
}

// Every value of a group's three bytes lands in the right characters and back.
TEST(Base64Core, GroupsRoundTripEveryByteValue) {
  Bytes data(3 * 256);
  for (size_t i = 0; i < 256; ++i) {
    data[3 * i] = static_cast<uint8_t>(i);
    data[3 * i + 1] = static_cast<uint8_t>(255 - i);
    data[3 * i + 2] = static_cast<uint8_t>(i * 7);
  }
  std::string text(b64::EncodedLength(data.size()), '\0');
  b64::Encode(data.data(), data.size(), text.data());
  Bytes back(data.size());
  EXPECT_EQ(b64::DecodeGroups(text.data(), text.size(), back.data()), text.size());
  EXPECT_EQ(back, data);
  const std::string lines = Lines(data, 76, "\r\n");
  Bytes again(data.size());
  const b64::Decoded d = b64::DecodeSkippingBlanks(lines.data(), lines.size(), again.data());
  EXPECT_EQ(d.written, data.size());
  EXPECT_EQ(d.stop, lines.size());
  EXPECT_EQ(again, data);
}

TEST(Base64Core, DecodeSkippingBlanksStopsWhereTheCallerTakesOver) {
  struct Case {
    std::string text;
    size_t read, stop;
    std::string bytes;
  } cases[] = {
      {"", 0, 0, ""},
      {"Zm9vYmFy", 8, 8, "foobar"},
      {"Zm9v\nYmFy\n", 9, 10, "foobar"},
      {"Zm9v\r\nYmFy\r\n", 10, 12, "foobar"},
      {"Zm\r\n9v", 6, 6, "foo"},           // a line break inside a group
      {"Z m\t9 v Ym", 7, 10, "foo"},       // blanks inside a group; a short group left over
      {"Zm9vYg==", 4, 6, "foo"},           // padding is the caller's
      {"Zm9vYg", 4, 6, "foo"},             // so is an unpadded end
      {"Zm9v*mFy", 4, 4, "foo"},           // a bad character: its position
      {"Zm9vYm*y", 4, 6, "foo"},           // inside a group
      {"Zm9v\n\nYm\xC3\xA9", 4, 8, "foo"},  // bytes above 0x7F are not letters
      {"Zm9v\r", 4, 5, "foo"},             // a lone CR at the end
      {"Zm9v\v", 4, 4, "foo"},             // no blank here: the caller decides
      {"-----", 0, 0, ""},
  };
  for (const auto& c : cases) {
    Bytes out(c.text.size());
    const b64::Decoded d = b64::DecodeSkippingBlanks(c.text.data(), c.text.size(), out.data());
    EXPECT_EQ(d.read, c.read) << c.text;
    EXPECT_EQ(d.stop, c.stop) << c.text;
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(d.written)), c.bytes) << c.text;
  }
}

TEST(Base64Core, StrictGroupsAndShortGroups) {
  uint8_t out[8] = {};
  EXPECT_EQ(b64::DecodeGroups("Zm9vYmFy", 8, out), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "foobar");
  EXPECT_EQ(b64::DecodeGroups("Zm9v Ym", 7, out), 4u);  // a blank ends it
  EXPECT_EQ(b64::DecodeGroups("Zm9vYg==", 8, out), 4u);
  EXPECT_EQ(b64::DecodeGroups("Zm9", 3, out), 0u);

  struct Case {
    std::string letters;
    std::string bytes;
  } cases[] = {{"", ""}, {"Z", ""}, {"Zg", "f"}, {"Zm8", "fo"}, {"Zm9v", "foo"}};
  for (const auto& c : cases) {
    b64::Group group;
    bool full = false;
    for (char ch : c.letters) full = group.Add(b64::Value(ch));
    EXPECT_EQ(full, c.letters.size() == 4);
    uint8_t bytes[3];
    const size_t n = group.Take(bytes);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), n), c.bytes) << c.letters;
    EXPECT_EQ(group.count(), 0);
  }
  EXPECT_EQ(b64::Value('='), b64::kNotLetter);
  EXPECT_EQ(b64::Value('/'), 63);
}

}  // namespace
