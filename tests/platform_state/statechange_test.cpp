#include "platform/state/statechange.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "platform/files/atomicfile.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// Every file and folder below `root`: its mode and, for a file, its content.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string value = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      value += ":" + s.str();
    }
    out[fs::relative(e.path(), root).string()] = value;
  }
  return out;
}

class StateChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(Home() / "keys/old");
    std::ofstream(Home() / "keys/old/key") << "old key";
    std::ofstream(Home() / "hive") << "old hive";
    chmod((Home() / "hive").c_str(), 0640);
  }
  fs::path Home() const { return home_.user(); }

  // One change of each kind: a file replaced, a new file in a new folder, a folder removed.
  void ChangeEverything() {
    const std::string hive = (Home() / "hive").string(), key = (Home() / "keys/new/key").string();
    ASSERT_TRUE(platform::ProtectStateFile(hive));
    ASSERT_TRUE(platform::WriteFileAtomically(hive, "new hive", 8, 0600));
    ASSERT_TRUE(platform::MakeStateFolders((Home() / "keys/new").string()));
    ASSERT_TRUE(platform::ProtectStateFile(key));
    ASSERT_TRUE(platform::WriteFileAtomically(key, "new key", 7, 0600));
    ASSERT_TRUE(platform::RemoveStateFolder((Home() / "keys/old").string()));
  }

  testsupport::TempHome home_{"sigmora-change"};
};

TEST_F(StateChangeTest, AChangeNotCommittedPutsEveryFileBack) {
  const auto before = Contents(Home());
  {
    platform::StateChange change;
    ChangeEverything();
    EXPECT_TRUE(fs::exists(Home() / ".journal"));
  }
  EXPECT_EQ(Contents(Home()), before);
}

TEST_F(StateChangeTest, ACommitKeepsEveryChangeAndDropsTheJournal) {
  {
    platform::StateChange change;
    ChangeEverything();
    ASSERT_TRUE(change.Commit());
  }
  const auto after = Contents(Home());
  EXPECT_EQ(after.count(".journal"), 0u);
  EXPECT_EQ(after.count("keys/old"), 0u);
  EXPECT_EQ(after.at("keys/new/key"), std::to_string(S_IFREG | 0600) + ":new key");
  EXPECT_EQ(after.at("hive"), std::to_string(S_IFREG | 0600) + ":new hive");
}

// An inner change (a platform call that makes its own) joins the outer one: it is undone with it.
TEST_F(StateChangeTest, AnInnerChangeCommitsOnlyWithTheOuterOne) {
  const auto before = Contents(Home());
  {
    platform::StateChange outer;
    {
      platform::StateChange inner;
      ChangeEverything();
      ASSERT_TRUE(inner.Commit());
    }
    EXPECT_NE(Contents(Home()), before);
  }
  EXPECT_EQ(Contents(Home()), before);
}

// A change over both state folders has one commit point, the record of the journal it made
// first. A process that ends in the middle (a kill) leaves both journals: while that record
// stands, the next run undoes both folders; once it is gone (the commit happened, the clean-up
// did not), the other folder's journal is dropped and both folders keep the change.
TEST_F(StateChangeTest, AChangeOverBothFoldersHasOneCommitPoint) {
  const fs::path machine = home_.machine();
  fs::create_directories(machine);
  std::ofstream(machine / "hive") << "old machine hive";
  for (const bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "after the commit point" : "before the commit point");
    const auto user = Contents(Home()), machineBefore = Contents(machine);
    const pid_t pid = fork();
    if (pid == 0) {
      platform::StateChange change;
      const std::string a = (Home() / "hive").string(), b = (machine / "hive").string();
      const bool ok = platform::ProtectStateFile(a) && platform::WriteFileAtomically(a, "new hive", 8, 0600) &&
                      platform::ProtectStateFile(b) && platform::WriteFileAtomically(b, "new machine", 11, 0600);
      _exit(ok ? 0 : 1);  // ends without committing or undoing, as a kill would
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(Home() / ".journal/record"));
    ASSERT_TRUE(fs::exists(machine / ".journal/record"));
    if (committed) fs::remove(Home() / ".journal/record");
    ASSERT_TRUE(platform::RecoverStateJournals()) << platform::StateChangeProblem();
    EXPECT_FALSE(fs::exists(Home() / ".journal"));
    EXPECT_FALSE(fs::exists(machine / ".journal"));
    if (committed) {
      EXPECT_EQ(Contents(Home()).at("hive"), std::to_string(S_IFREG | 0600) + ":new hive");
      EXPECT_EQ(Contents(machine).at("hive"), std::to_string(S_IFREG | 0600) + ":new machine");
    } else {
      EXPECT_EQ(Contents(Home()), user);
      EXPECT_EQ(Contents(machine), machineBefore);
    }
  }
}

}  // namespace
