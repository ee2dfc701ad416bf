/*
 * Checks that ReadStateFile hands back a regular file's whole content, or an error code, into both
 * a byte vector and a SecureBuffer. Each test starts with a temporary folder holding one
 * seven-byte file and adds the other entries it needs. Refusals run as a table of entry name,
 * options and expected code.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "platform/base/errors.h"
#include "platform/state/statefile.h"
#include "platform/state/stateread.h"
#include "tests/support/temp_home.h"

namespace {

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override { std::ofstream(dir_ + "/file") << "content"; }
  testsupport::TempDir temp_{"sigmora-state"};
  // Initialised from temp_, so it must stay declared after it.
  std::string dir_ = temp_.str();
  const platform::OutsideState outside_{};  // the files lie in no state folder
};

TEST_F(StateFileTest, ReadsARegularFileWhole) {
  std::vector<BYTE> bytes;
  // The limit is inclusive: seven bytes pass at 7, and the table below refuses the same file at 6.
  ASSERT_EQ(platform::ReadStateFile(outside_, dir_ + "/file", {7}, &bytes), 0u);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "content");
  platform::SecureBuffer secret;
  ASSERT_EQ(platform::ReadStateFile(outside_, dir_ + "/file", {7}, &secret), 0u);
  ASSERT_EQ(secret.size(), 7u);
  EXPECT_EQ(std::memcmp(secret.data(), "content", 7), 0);
  std::ofstream(dir_ + "/empty");
  // The buffer still holds the seven bytes read above, so an empty file must succeed and also
  // replace old content.
  EXPECT_EQ(platform::ReadStateFile(outside_, dir_ + "/empty", {7}, &secret), 0u);
  EXPECT_TRUE(secret.empty());
}

// Whatever is planted in a state folder fails at once with a clear code: nothing waits for a
// writer, nothing reads a device without end, and a link is refused where the caller says so.
TEST_F(StateFileTest, RefusesWhatIsNotARegularFileOrTooLarge) {
  // No writer ever opens it, so a plain blocking open for reading would hang here.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", (dir_ + "/zero").c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/file").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    platform::StateFileOptions options;
    DWORD code;
  } cases[] = {
      {"fifo", {1 << 20}, ERROR_FILE_INVALID},
      {"zero", {1 << 20}, ERROR_FILE_INVALID},
      {"folder", {1 << 20}, ERROR_FILE_INVALID},
      {"missing", {1 << 20}, ERROR_FILE_NOT_FOUND},
      {"file", {6}, ERROR_FILE_TOO_LARGE},
      {"link", {1 << 20, true}, ERROR_FILE_INVALID},
      {"link", {1 << 20, false}, 0},
  };
  for (const auto& c : cases) {
    // Starts with one byte, so the emptiness check below proves that a failed read clears the
    // vector.
    std::vector<BYTE> bytes{1};
    EXPECT_EQ(platform::ReadStateFile(outside_, dir_ + "/" + c.name, c.options, &bytes), c.code) << c.name;
    if (c.code != 0) {
      EXPECT_TRUE(bytes.empty()) << c.name;
    }
    platform::SecureBuffer secret(BYTE{1});
    EXPECT_EQ(platform::ReadStateFile(outside_, dir_ + "/" + c.name, c.options, &secret), c.code) << c.name;
  }
}

}  // namespace
