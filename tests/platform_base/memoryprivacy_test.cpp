#include "platform/base/memoryprivacy.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/securebuffer.h"

namespace {

// The VmFlags line of the mapping of /proc/self/smaps that holds `address`, or empty.
std::string FlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    uintptr_t from = 0, to = 0;
    char dash = 0;
    std::istringstream range(line);
    if (line.find("VmFlags:") == 0) {
      if (inside) return line;
    } else if (range >> std::hex >> from >> dash >> to && dash == '-' && line.find(' ') != std::string::npos) {
      inside = from <= at && at < to;
    }
  }
  return {};
}

}  // namespace

// Once the program keeps its memory private, the secrets' pages are left out of core files (the
// kernel's "dd" flag on their mapping), a SecureBuffer takes its bytes there and gives them back
// wiped, and an untraced process is no longer dumpable. In a child process: the test's own
// process stays as it is.
TEST(MemoryPrivacy, SecretsLiveOnPagesLeftOutOfCoreFiles) {
  EXPECT_EXIT(
      {
        if (platform::TracerPid() != 0) std::_Exit(0);  // run under a debugger: it stays dumpable
        platform::KeepMemoryPrivate();
        if (prctl(PR_GET_DUMPABLE) != 0) std::_Exit(2);
        platform::SecureBuffer secret(64);
        if (FlagsOf(secret.data()).find(" dd") == std::string::npos) std::_Exit(3);
        // A secret larger than the secret pages goes to the heap, still usable.
        platform::SecureBuffer large(size_t{1} << 20);
        if (large.size() != size_t{1} << 20 || large.data()[12345] != 0) std::_Exit(4);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
