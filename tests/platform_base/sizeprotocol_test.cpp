/*
 * Checks the convention by which a call hands out data of variable size: the caller passes a
 * buffer and its capacity, and the count comes back as the size needed, whether the call copied,
 * was only asked for the size, or found the buffer short. CopyOut and CopyOutStatus are tried on
 * plain bytes, BeginOut on 64-bit counts. FlatBuilder is then taken through the same steps with a
 * structure whose pointers must lead into the caller's buffer. Several checks read the last error
 * left by the call before, so their order matters.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/sizeprotocol.h"

TEST(SizeProtocol, CopyOutCases) {
  const BYTE src[5] = {1, 2, 3, 4, 5};
  BYTE out[8];
  struct Case {
    BYTE* buffer;
    DWORD capacity;
    BOOL ok;
    DWORD lastError;
  } cases[] = {
      {nullptr, 0, TRUE, 0},        // the size asked for
      {nullptr, 99, TRUE, 0},       // the capacity does not matter without a buffer
      {out, 4, FALSE, ERROR_MORE_DATA},
      {out, 5, TRUE, 0},
      {out, 8, TRUE, 0},
  };
  for (const auto& c : cases) {
    // The fill pattern makes a stray write visible, both in a buffer that is too short and past
    // the fifth byte of one that is larger.
    std::memset(out, 0xEE, sizeof out);
    SetLastError(0);
    DWORD cb = c.capacity;
    EXPECT_EQ(platform::CopyOut(src, sizeof src, c.buffer, &cb), c.ok) << c.capacity;
    // The size needed is reported in each case, also when the call fails with 4 bytes of room.
    EXPECT_EQ(cb, 5u);
    EXPECT_EQ(GetLastError(), c.lastError);
    if (c.buffer != nullptr && c.ok) {
      EXPECT_EQ(std::memcmp(out, src, 5), 0);
    }
    if (!c.ok) {
      EXPECT_EQ(out[0], 0xEE);  // a short buffer is left alone
    }
    if (c.buffer != nullptr && c.capacity > 5) {
      EXPECT_EQ(out[5], 0xEE);
    }
  }
  SetLastError(0);
  // Without a count there is nowhere to report the size, so this is a bad parameter and not a size
  // query.
  EXPECT_FALSE(platform::CopyOut(src, sizeof src, out, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The status form reports without touching the last error.
  DWORD cb = 2;
  // The last error is still the one of the call above, which is how the next check sees that this
  // form left it alone.
  EXPECT_EQ(platform::CopyOutStatus(src, sizeof src, out, &cb), ERROR_MORE_DATA);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// BeginOut returns true only when the caller should go on and write; otherwise `result` holds what
// the caller is to return: FALSE for a short buffer, TRUE for a size query.
TEST(SizeProtocol, BeginOutWithWideCounts) {
  uint64_t size = 3;
  // Neither TRUE nor FALSE, so the check below proves that it was written.
  BOOL result = -1;
  EXPECT_FALSE(platform::BeginOut(uint64_t{5000000000}, "x", &size, &result));
  EXPECT_EQ(result, FALSE);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  // Cut to 32 bits the count would be 705032704.
  EXPECT_EQ(size, 5000000000u);  // no truncation to 32 bits
  size = 0;
  EXPECT_FALSE(platform::BeginOut(7, nullptr, &size, &result));
  EXPECT_EQ(result, TRUE);
  EXPECT_EQ(size, 7u);
  size = 7;
  EXPECT_TRUE(platform::BeginOut(7, "x", &size, &result));
}

namespace {
// Holds each kind of member the builder fills: text, a blob with its count, and wide text.
struct Flat {
  const char* name;
  const BYTE* blob;
  DWORD cbBlob;
  const char16_t* wide;
};
}  // namespace

// Pointers of the flat structure point inside the caller's buffer wherever that buffer is.
TEST(SizeProtocol, FlatBuilderPointsIntoTheCallersBuffer) {
  const BYTE blob[3] = {9, 8, 7};
  // With true the builder copies referenced blobs into its own data.
  platform::FlatBuilder b(true);
  size_t root = b.Alloc(sizeof(Flat));
  b.Point(root + offsetof(Flat, name), b.AddString("name"));
  b.Ref(root + offsetof(Flat, blob), blob, sizeof blob);
  b.Set(root + offsetof(Flat, cbBlob), DWORD{3});
  b.Point(root + offsetof(Flat, wide), b.AddWString(u"w\u0416"));

  DWORD cb = 0;
  ASSERT_TRUE(b.Output(nullptr, &cb));
  ASSERT_EQ(cb, b.size());
  // Storage of 64-bit units gives the alignment that reading it as a Flat needs; the extra unit
  // covers the rounding down.
  std::vector<uint64_t> storage(cb / 8 + 1);
  DWORD shortCb = cb - 1;
  EXPECT_FALSE(b.Output(storage.data(), &shortCb));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(shortCb, cb);
  ASSERT_TRUE(b.Output(storage.data(), &cb));
  const auto* begin = reinterpret_cast<const BYTE*>(storage.data());
  const auto* flat = reinterpret_cast<const Flat*>(begin);
  auto inside = [&](const void* p) { return p >= begin && p < begin + cb; };
  EXPECT_TRUE(inside(flat->name));
  EXPECT_STREQ(flat->name, "name");
  EXPECT_TRUE(inside(flat->blob));
  // Equal bytes at another address: the blob was copied.
  EXPECT_NE(flat->blob, blob);
  EXPECT_EQ(std::memcmp(flat->blob, blob, 3), 0);
  EXPECT_TRUE(inside(flat->wide));
  EXPECT_EQ(std::u16string(flat->wide), u"w\u0416");

  // Without copying, a referenced blob stays where the caller keeps it.
  platform::FlatBuilder shared;
  size_t r = shared.Alloc(sizeof(Flat));
  shared.Ref(r + offsetof(Flat, blob), blob, sizeof blob);
  std::vector<uint64_t> small(sizeof(Flat) / 8 + 1);
  DWORD smallCb = static_cast<DWORD>(small.size() * 8);
  ASSERT_TRUE(shared.Output(small.data(), &smallCb));
  EXPECT_EQ(reinterpret_cast<const Flat*>(small.data())->blob, blob);
}
