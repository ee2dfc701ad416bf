/*
 * Checks that an atomic write replaces its target only on commit: a dropped write leaves the old
 * content and no temporary file, a completed one gives the new content and the requested mode. A
 * write into a missing folder must fail.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/atomicfile.h"
#include "tests/support/temp_home.h"

namespace {
std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
int Entries(const std::string& dir) {
  int n = 0;
  // Hidden names are skipped unless they contain ".tmp-", so a leftover temporary file would raise
  // the count.
  DIR* d = opendir(dir.c_str());
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.' || std::string(e->d_name).find(".tmp-") != std::string::npos;
  closedir(d);
  return n;
}
}  // namespace

TEST(AtomicFile, ReplacesOnlyWhenCommitted) {
  testsupport::TempDir temp("sigmora-atomic");
  std::string dir = temp.str();
  std::string path = dir + "/out.bin";
  ASSERT_TRUE(platform::WriteFileAtomically(path, "old", 3));
  {
    // The inner scope ends the object's life without a commit.
    platform::AtomicFile f(path);
    ASSERT_TRUE(f.ok());
    ASSERT_TRUE(f.Write("new content", 11));
    EXPECT_EQ(Read(path), "old");  // the target is untouched until the commit
  }                                // dropped without commit
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Entries(dir), 1);  // no temporary file left behind
  ASSERT_TRUE(platform::WriteFileAtomically(path, "new", 3, 0600));
  EXPECT_EQ(Read(path), "new");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::system(("rm -rf " + dir).c_str());
}

TEST(AtomicFile, FailsInMissingFolder) {
  EXPECT_FALSE(platform::WriteFileAtomically("/nonexistent-folder-xyz/file", "x", 1));
}
