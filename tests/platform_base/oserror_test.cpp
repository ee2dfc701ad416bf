#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/msgtext.h"
#include "platform/base/oserror.h"

TEST(ErrorFromErrno, Table) {
  struct Case {
    int e;
    DWORD code;
  } cases[] = {
      {ENOENT, ERROR_FILE_NOT_FOUND},   {ENOTDIR, ERROR_PATH_NOT_FOUND},   {EACCES, ERROR_ACCESS_DENIED},
      {EPERM, ERROR_ACCESS_DENIED},     {EROFS, ERROR_WRITE_PROTECT},      {ENOSPC, ERROR_DISK_FULL},
      {EDQUOT, ERROR_DISK_FULL},        {ENOMEM, ERROR_NOT_ENOUGH_MEMORY}, {EEXIST, ERROR_FILE_EXISTS},
      {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE}, {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EBADF, ERROR_INVALID_HANDLE},    {ENOTTY, ERROR_INVALID_HANDLE},    {EIO, ERROR_READ_FAULT},
      {EPIPE, ERROR_BROKEN_PIPE},       {EBUSY, ERROR_BUSY},               {EFBIG, ERROR_FILE_TOO_LARGE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ErrorFromErrno(c.e), c.code) << c.e;
    // Every code it gives has a message text.
    EXPECT_NE(platform::SystemMessageText(c.code), nullptr) << c.code;
  }
  EXPECT_EQ(platform::ErrorFromErrno(EXDEV), ERROR_GEN_FAILURE);
  EXPECT_EQ(platform::ErrorFromErrno(0), ERROR_GEN_FAILURE);  // no cause is still a failure
  EXPECT_EQ(platform::ErrorFromErrno(EXDEV, ERROR_CANTWRITE), ERROR_CANTWRITE);
}

// A write stopped by the file-size limit is noted once, with the limit, for the report to name; an
// unlimited process has no limit to name.
TEST(ErrorFromErrno, FileSizeLimitIsNotedOnce) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 4096) GTEST_SKIP() << "the hard file-size limit is lower";
  (void)platform::TakeFileSizeLimitMet();
  EXPECT_EQ(platform::ErrorFromErrno(ENOSPC), ERROR_DISK_FULL);
  EXPECT_EQ(platform::TakeFileSizeLimitMet(), 0u);
  struct rlimit low = old;
  low.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
  EXPECT_EQ(platform::ErrorFromErrno(EFBIG), ERROR_FILE_TOO_LARGE);
  const uint64_t noted = platform::TakeFileSizeLimitMet(), again = platform::TakeFileSizeLimitMet();
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(noted, 4096u);
  EXPECT_EQ(again, 0u);
}

// A limit of 0 (ulimit -f 0) is a limit met too, told apart from none.
TEST(ErrorFromErrno, FileSizeLimitOfZeroIsNoted) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  uint64_t limit = 1;
  (void)platform::TakeFileSizeLimitMet(&limit);
  struct rlimit zero = old;
  zero.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &zero), 0);
  EXPECT_EQ(platform::ErrorFromErrno(EFBIG), ERROR_FILE_TOO_LARGE);
  const bool met = platform::TakeFileSizeLimitMet(&limit);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_TRUE(met);
  EXPECT_EQ(limit, 0u);
  EXPECT_FALSE(platform::TakeFileSizeLimitMet(&limit));
}
