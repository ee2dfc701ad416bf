#include <gtest/gtest.h>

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
      {EPIPE, ERROR_BROKEN_PIPE},       {EBUSY, ERROR_BUSY},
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
