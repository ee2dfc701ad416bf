/*
 * Checks that a new thread starts with last error 0 and that setting its own leaves the first
 * thread's unchanged.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

TEST(LastError, IsPerThread) {
  SetLastError(ERROR_MORE_DATA);
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); SetLastError(static_cast<DWORD>(NTE_BAD_KEYSET)); }).join();
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
}
