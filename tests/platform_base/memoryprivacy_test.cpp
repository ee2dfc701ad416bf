#include "platform/base/memoryprivacy.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <cstdlib>

// Once the program keeps its memory private, a process no tracer started is no longer dumpable
// (no core file, no other process of the user reading it). In a child process: the test's own
// process stays as it is.
TEST(MemoryPrivacy, AnUntracedProcessIsNotDumpable) {
  EXPECT_EXIT(
      {
        if (platform::TracerPid() != 0) std::_Exit(0);  // run under a debugger: it stays dumpable
        platform::KeepMemoryPrivate();
        std::_Exit(prctl(PR_GET_DUMPABLE) == 0 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
}
