/*
 * Checks the byte buffer CBlob and the boxed list iterators through their public calls alone. Most
 * tests build a blob from literal text, change it, then compare it with another blob, its hex form
 * or its raw bytes. Each test makes its own objects, so they share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <string>

#include "core/Blob.h"
#include "core/IteratorBox.h"

using Tessaviro::CBlob;

namespace {

// The terminating null is not counted, so "ab" gives a blob of two bytes.
CBlob FromText(const char* s) { return CBlob(reinterpret_cast<const BYTE*>(s), static_cast<DWORD>(std::strlen(s))); }

}  // namespace

TEST(Blob, EmptyFormsAreEqual) {
  CBlob none;
  CBlob sized(0u);
  CBlob assigned = FromText("x");
  // The blob held "x" before, so this also shows that a null source of length 0 drops old content.
  assigned.assign(nullptr, 0);
  EXPECT_EQ(sized.cbData(), 0u);
  EXPECT_EQ(assigned.pbData(), nullptr);
  EXPECT_TRUE(none == sized);
  EXPECT_TRUE(none == assigned);
  EXPECT_TRUE(FromText("ab") != FromText("ac"));
  EXPECT_TRUE(FromText("ab") != FromText("abc"));
}

TEST(Blob, SizedBlobIsZeroFilled) {
  CBlob b(3u);
  EXPECT_EQ(b.toHex(), "000000");
}

TEST(Blob, HexTable) {
  struct Case {
    const char* text;
    const char* hex;
  } cases[] = {
      {"0a1B", "0A1B"}, {" 0a 1B ", "0A1B"}, {"0a1", "0A"}, {"zz", ""}, {"", ""},
      {"0a\xC1", "0A"}, {"\t00\nff ", "00FF"}, {"0g12", ""}, {"12 3 45", "12"},
  };
  // Parsing keeps the whole pairs read before the first bad one: "12 3 45" yields 12, because a
  // space splits the next pair, and "0a1" loses its lone last digit.
  for (const auto& c : cases) {
    CBlob b = FromText("previous value");
    b.fromHex(c.text);
    EXPECT_EQ(b.toHex(), c.hex) << "text: " << c.text;
  }
  const BYTE bytes[] = {0x00, 0xAB, 0x9F};
  EXPECT_EQ(CBlob(bytes, 3).toHex(), "00AB9F");
}

TEST(Blob, FromHexOfItsOwnText) {
  CBlob b = FromText("0102");
  // The text lives in the blob's own block.
  std::string copy(reinterpret_cast<char*>(b.pbData()), b.cbData());
  // fromHex takes no length, so the four characters need a fifth byte for the terminating null.
  b.resize(b.cbData() + 1);
  b.pbData()[4] = 0;
  b.fromHex(reinterpret_cast<const char*>(b.pbData()));
  EXPECT_EQ(b.toHex(), "0102");
}

TEST(Blob, ResizeKeepsBytes) {
  CBlob b = FromText("abcd");
  b.resize(2);
  b.resize(4);
  EXPECT_EQ(std::memcmp(b.pbData(), "ab", 2), 0);
  EXPECT_EQ(b.pbData()[2], 0);  // the bytes that come back are not the old ones
  b.resize(1000);
  EXPECT_EQ(std::memcmp(b.pbData(), "ab", 2), 0);
  EXPECT_EQ(b.cbData(), 1000u);
  b.clear();
  EXPECT_EQ(b.cbData(), 0u);
}

TEST(Blob, AppendAndSwap) {
  CBlob a = FromText("ab");
  a.append(CBlob());
  EXPECT_EQ(a, FromText("ab"));
  CBlob empty;
  empty.append(a);
  EXPECT_EQ(empty, a);
  a.append(a);  // the source is the blob itself
  EXPECT_EQ(a, FromText("abab"));
  a.swap(a);
  EXPECT_EQ(a, FromText("abab"));
  CBlob other = FromText("z");
  a.swap(other);
  EXPECT_EQ(a, FromText("z"));
  EXPECT_EQ(other, FromText("abab"));
}

TEST(Blob, SelfAssignmentAndAliasedAssign) {
  CBlob a = FromText("hello");
  CBlob& same = a;
  a = same;
  EXPECT_EQ(a, FromText("hello"));
  // The source lies inside the blob's own block, so assign must not lose those bytes before
  // copying them: offset 1, length 3 of "hello" is "ell".
  a.assign(a.pbData() + 1, 3);
  EXPECT_EQ(a, FromText("ell"));
  CBlob copy(a);
  copy.pbData()[0] = 'X';
  EXPECT_EQ(a, FromText("ell"));  // deep copy
}

TEST(IteratorBoxTest, WalksBlobList) {
  BlobListHandle handle(std::make_unique<BlobListHolder>());
  EXPECT_TRUE(ListBeginBox(*handle.get()) == ListEndBox(*handle.get()));
  handle->list->push_back(FromText("one"));
  BlobIteratorBox it = ListBeginBox(*handle.get());
  BlobIteratorBox end = ListEndBox(*handle.get());
  EXPECT_TRUE(it != end);
  EXPECT_EQ(it->cbData(), 3u);
  // Post-increment hands back the former position, so old stays on "one" while it reaches the end
  // of the one-element list.
  BlobIteratorBox old = it++;
  EXPECT_TRUE(it == end);
  EXPECT_EQ(*old, FromText("one"));
  BlobIteratorBox& alias = old;
  old = alias;
  EXPECT_EQ(*old, FromText("one"));
  BlobIteratorBox copy(old);
  EXPECT_TRUE(++copy == end);
  EXPECT_TRUE(old != end);  // each box has its own position
  IteratorBox<int> a, b;
  EXPECT_TRUE(a == b);
}
