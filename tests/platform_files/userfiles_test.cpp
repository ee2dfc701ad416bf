// The door to the user's files under an 8-bit locale: each operation reaches the file whose name
// is the typed name in the locale's codeset. The locale is settled once per process, so the
// operations run in a child that sets CP1251 first.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/locale.h"
#include "platform/files/userfiles.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// The steps of the child, each a bit of its exit status when it fails.
int RunDoorSteps(const std::string& folder, const std::string& file) {
  using namespace platform;
  int failed = 0;
  if (!MakeUserFolder(UserPath(folder))) failed |= 1;
  if (!IsUserFolder(UserPath(folder)) || IsUserFolder(UserPath(folder + "/" + file))) failed |= 2;
  auto out = WriteUserFile(UserPath(folder + "/" + file), kUsualFileMode, FileSync::kEach);
  if (!out->ok() || !out->Write("door\n", 5) || !out->Commit()) failed |= 4;
  struct stat st {};
  if (!StatUserFile(UserPath(folder + "/" + file), &st) || st.st_size != 5) failed |= 8;
  std::FILE* in = OpenUserFile(UserPath(folder + "/" + file));
  char text[8] = {};
  if (in == nullptr || std::fread(text, 1, sizeof text, in) != 5 || std::string(text) != "door\n") failed |= 16;
  if (in) std::fclose(in);
  FileLock lock;
  if (!LockUserFile(lock, UserPath(folder + "/" + file), 1000)) failed |= 32;
  std::string error;
  const std::string absolute = AbsoluteUserPath(UserPath(folder + "/" + file), &error);
  if (absolute.empty() || absolute.front() != '/' || absolute.find("/\xCF\xE0\xEF\xEA\xE0/") == std::string::npos)
    failed |= 64;
  if (OpenUserFile(UserPath(folder + "/missing")) != nullptr || StatUserFile(UserPath("missing"), &st)) failed |= 128;
  return failed;
}

TEST(UserFiles, NamesReachTheFileSystemInTheLocalesCodeset) {
  if (std::setlocale(LC_ALL, "ru_RU.CP1251") == nullptr) GTEST_SKIP() << "the locale ru_RU.CP1251 is not installed";
  std::setlocale(LC_ALL, "C");
  testsupport::TempDir temp("sigmora-userfiles");
  const std::string folder = "\xD0\x9F\xD0\xB0\xD0\xBF\xD0\xBA\xD0\xB0", file = "\xD0\xA4\xD0\xB0\xD0\xB9\xD0\xBB";  // "Папка", "Файл"
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("LC_ALL", "ru_RU.CP1251", 1);
    platform::InitProcessLocale();
    _exit(chdir(temp.str().c_str()) == 0 ? RunDoorSteps(folder, file) : 255);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed steps (bits)";
  // The folder and file carry the CP1251 bytes; nothing carries the UTF-8 ones.
  const fs::path cp1251 = temp.path() / "\xCF\xE0\xEF\xEA\xE0" / "\xD4\xE0\xE9\xEB";
  std::ifstream in(cp1251, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "door\n");
  EXPECT_FALSE(fs::exists(temp.path() / folder));
}

}  // namespace
