#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "core/SecureBuffer.h"

TEST(SecureBuffer, SizedIsZeroFilledAndCopiesAreDeep) {
  CSecureBuffer a(4);
  ASSERT_EQ(a.size(), 4u);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(a.data()[i], 0);
  std::memcpy(a.writable(), "pin", 4);
  CSecureBuffer b(a);
  b.writable()[0] = 'P';
  EXPECT_STREQ(reinterpret_cast<const char*>(a.data()), "pin");
  EXPECT_STREQ(reinterpret_cast<const char*>(b.data()), "Pin");
}

TEST(SecureBuffer, AssignmentCases) {
  CSecureBuffer a(reinterpret_cast<const BYTE*>("secret"), 7);
  CSecureBuffer& self = a;
  a = self;
  EXPECT_STREQ(reinterpret_cast<const char*>(a.data()), "secret");
  CSecureBuffer empty;
  a = empty;  // must not ask the empty buffer for writable bytes
  EXPECT_EQ(a.size(), 0u);
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_THROW(a.writable(), std::runtime_error);
  try {
    a.writable();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "_ptr is null, can't be writable");
  }
}

TEST(SecureBuffer, WipeZeroesBytes) {
  BYTE block[16];
  std::memset(block, 0xA5, sizeof(block));
  SecureWipe(block, sizeof(block));
  for (BYTE b : block) EXPECT_EQ(b, 0);
}

// The bytes of a released buffer are zero before the allocator gets them back: watch them through
// an allocation hook that inspects every block handed to operator delete[].
namespace {
bool g_watch = false;
bool g_sawSecret = false;
}  // namespace

// Array blocks carry their size in a header, so the hook knows how many bytes it may look at.
void* operator new[](std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + 16));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(p, &n, sizeof(n));
  return p + 16;
}
void operator delete[](void* p) noexcept {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - 16;
  std::size_t n;
  std::memcpy(&n, block, sizeof(n));
  if (g_watch && n >= 7 && std::memcmp(p, "hunter2", 7) == 0) g_sawSecret = true;
  std::free(block);
}
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

TEST(SecureBuffer, BytesAreWipedBeforeRelease) {
  g_watch = true;
  {
    CSecureBuffer a(reinterpret_cast<const BYTE*>("hunter2"), 8);
    CSecureBuffer b(a);
    a = CSecureBuffer(reinterpret_cast<const BYTE*>("other"), 6);  // the old block is released here
  }
  g_watch = false;
  EXPECT_FALSE(g_sawSecret);
}
