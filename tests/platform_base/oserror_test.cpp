#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "platform/base/errors.h"
#include "platform/base/msgtext.h"
#include "platform/base/oserror.h"
#include "platform/base/systemreason.h"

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

// The file-size limit is named for the code of a write it stopped, as a Win32 code or an HRESULT,
// whatever was translated before; a limit of 0 is a limit, and no other code names one.
TEST(ErrorFromErrno, FileSizeLimitGoesWithItsCode) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 4096) GTEST_SKIP() << "the hard file-size limit is lower";
  uint64_t limit = 1;
  if (old.rlim_cur == RLIM_INFINITY) {
    EXPECT_FALSE(platform::FileSizeLimitOf(ERROR_FILE_TOO_LARGE, &limit));
  }
  for (const rlim_t bytes : {rlim_t{4096}, rlim_t{0}}) {
    struct rlimit low = old;
    low.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &low), 0);
    EXPECT_EQ(platform::ErrorFromErrno(EFBIG), ERROR_FILE_TOO_LARGE);
    limit = 1;
    const bool win32 = platform::FileSizeLimitOf(ERROR_FILE_TOO_LARGE, &limit);
    const uint64_t first = limit;
    limit = 1;
    const bool hresult = platform::FileSizeLimitOf(static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_FILE_TOO_LARGE)), &limit);
    const bool other = platform::FileSizeLimitOf(ERROR_DISK_FULL, &limit);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(win32) << bytes;
    EXPECT_TRUE(hresult) << bytes;
    EXPECT_EQ(first, bytes);
    EXPECT_EQ(limit, bytes);
    EXPECT_FALSE(other) << bytes;
  }
}

// An errno no code names keeps its words for the report: the code it became (as a Win32 code or an
// HRESULT) gives it back once, in the system's words; another code, or a later translation, does
// not.
TEST(ErrorFromErrno, AnErrnoWithoutACodeKeepsItsReason) {
  const DWORD code = platform::ErrorFromErrno(ENOLCK);
  EXPECT_EQ(code, static_cast<DWORD>(ERROR_GEN_FAILURE));
  EXPECT_EQ(platform::TakeUntranslatedErrno(ERROR_DISK_FULL), 0);
  EXPECT_EQ(platform::SystemReasonText(static_cast<DWORD>(HRESULT_FROM_WIN32(code)), "/x", false), std::strerror(ENOLCK));
  EXPECT_EQ(platform::TakeUntranslatedErrno(code), 0);  // said once
  platform::ErrorFromErrno(EINVAL);
  platform::ErrorFromErrno(ENOSPC);
  EXPECT_EQ(platform::TakeUntranslatedErrno(code), 0);
  EXPECT_EQ(platform::ErrorFromErrno(EINVAL, 0x1234u), 0x1234u);
  EXPECT_EQ(platform::TakeUntranslatedErrno(0x1234u), EINVAL);
}
