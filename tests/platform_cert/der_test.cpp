// The certificate layer's DER reader and writer over the run-time's octet rules: which elements
// are read (definite, indefinite only where BER is allowed, high tag numbers), which are refused,
// and the exact header octets written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cert/der.h"

namespace {

using platform::cert::Bytes;
using platform::cert::Der;

TEST(CertDer, ElementsReadAndRefused) {
  struct Row {
    const char* what;
    Bytes in;
    bool der, ber;       // read by ReadAny, by ReadBer
    size_t content;      // contents length when read
    size_t whole;        // whole element length when read
  } rows[] = {
      {"short form", {0x04, 0x02, 0xAA, 0xBB, 0x05}, true, true, 2, 4},
      {"long form", {0x04, 0x81, 0x01, 0xAA}, true, true, 1, 4},
      {"length past the data", {0x04, 0x03, 0xAA}, false, false, 0, 0},
      {"long form past the data", {0x04, 0x82, 0x01}, false, false, 0, 0},
      {"five length octets", {0x04, 0x85, 0, 0, 0, 0, 1, 0xAA}, false, false, 0, 0},
      {"only a tag", {0x30}, false, false, 0, 0},
      {"high tag number", {0x9F, 0x81, 0x00, 0x01, 0xAA}, true, true, 1, 5},
      {"indefinite sequence", {0x30, 0x80, 0x04, 0x01, 0xAA, 0x00, 0x00, 0x05}, false, true, 3, 7},
      {"nested indefinite", {0x30, 0x80, 0x30, 0x80, 0x00, 0x00, 0x00, 0x00}, false, true, 4, 8},
      {"indefinite primitive", {0x04, 0x80, 0xAA, 0x00, 0x00}, false, false, 0, 0},
      {"indefinite without its end", {0x30, 0x80, 0x04, 0x01, 0xAA}, false, false, 0, 0},
      {"inner length past the end", {0x30, 0x80, 0x04, 0x09, 0xAA, 0x00, 0x00}, false, false, 0, 0},
  };
  for (const auto& r : rows) {
    for (bool ber : {false, true}) {
      Der in(r.in.data(), r.in.size()), content, whole;
      uint8_t t = 0;
      bool ok = ber ? in.ReadBer(&t, &content, &whole) : in.ReadAny(&t, &content, &whole);
      ASSERT_EQ(ok, ber ? r.ber : r.der) << r.what << (ber ? " (BER)" : "");
      if (!ok) {
        EXPECT_EQ(in.size(), r.in.size()) << r.what;  // a failed read leaves the view where it was
        continue;
      }
      EXPECT_EQ(t, r.in[0]) << r.what;
      EXPECT_EQ(content.size(), r.content) << r.what;
      EXPECT_EQ(whole.size(), r.whole) << r.what;
      EXPECT_EQ(in.size(), r.in.size() - r.whole) << r.what;
    }
  }
}

TEST(CertDer, ItemsOfAList) {
  Bytes list{0x06, 0x01, 0x2A, 0x06, 0x02, 0x2B, 0x06};
  std::vector<Der> items;
  Der view(list.data(), list.size());
  ASSERT_TRUE(view.Items(0x06, false, &items));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].size(), 2u);
  ASSERT_TRUE(view.Items(0, true, &items));
  EXPECT_EQ(items[0].size(), 3u);
  EXPECT_FALSE(view.Items(0x04, false, &items));  // a member of another type
  Bytes cut{0x06, 0x01, 0x2A, 0x06, 0x05, 0x2B};
  EXPECT_FALSE(Der(cut.data(), cut.size()).Items(0, false, &items));
}

TEST(CertDer, HeaderOctetsWritten) {
  struct Row {
    size_t length;
    Bytes header;
  } rows[] = {
      {0, {0x04, 0x00}},
      {0x7F, {0x04, 0x7F}},
      {0x80, {0x04, 0x81, 0x80}},
      {0xFF, {0x04, 0x81, 0xFF}},
      {0x100, {0x04, 0x82, 0x01, 0x00}},
      {0x10000, {0x04, 0x83, 0x01, 0x00, 0x00}},
  };
  for (const auto& r : rows) {
    Bytes content(r.length, 0x5A), out{0xEE};
    platform::cert::PutTlv(&out, 0x04, content);
    ASSERT_EQ(out.size(), 1 + r.header.size() + r.length) << r.length;
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + static_cast<std::ptrdiff_t>(r.header.size())), r.header)
        << r.length;
    // What was written reads back whole.
    Der back(out.data() + 1, out.size() - 1), c;
    EXPECT_TRUE(back.Read(0x04, &c) && back.empty() && c.size() == r.length) << r.length;
  }
}

}  // namespace
