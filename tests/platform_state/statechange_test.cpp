#include "platform/state/statechange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/acl.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/base/console.h"
#include "platform/base/errors.h"
#include "platform/files/atomicfile.h"
#include "platform/state/locks.h"
#include "platform/state/statefile.h"
#include "tests/support/state_line.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;

// One change of its own that writes the hive under `home` anew and commits.
bool ChangeTheHive(const fs::path& home) {
  platform::StateChange change;
  const std::string hive = (home / "hive").string();
  return change.Begin() && platform::ProtectStateFile(change, hive) && platform::WriteFileAtomically(hive, "new hive", 8, 0600) &&
         change.Commit();
}

// Every file and folder below `root`: its mode and, for a file, its content.
std::map<std::string, std::string> Contents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename() == ".state.lock") continue;  // the folder's lock, which holds nothing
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
    testsupport::ForgetStateLines();
    fs::create_directories(Home() / "keys/old");
    std::ofstream(Home() / "keys/old/key") << "old key";
    std::ofstream(Home() / "hive") << "old hive";
    chmod((Home() / "hive").c_str(), 0640);
  }
  fs::path Home() const { return home_.user(); }

  // Whether another process can take `how` on the user folder's lock at once: what this process
  // holds, as any other run sees it.
  bool OthersCanLock(int how) const {
    const pid_t pid = fork();
    if (pid == 0) {
      const int fd = open((Home() / ".state.lock").c_str(), O_RDONLY | O_CLOEXEC);
      _exit(fd >= 0 && flock(fd, how | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // One change of each kind: a file replaced, a new file in a new folder, a folder removed.
  void ChangeEverything(platform::StateChange& change) {
    const std::string hive = (Home() / "hive").string(), key = (Home() / "keys/new/key").string();
    ASSERT_TRUE(platform::ProtectStateFile(change, hive));
    ASSERT_TRUE(platform::WriteFileAtomically(hive, "new hive", 8, 0600));
    ASSERT_TRUE(platform::MakeStateFolders(change, (Home() / "keys/new").string()));
    ASSERT_TRUE(platform::ProtectStateFile(change, key));
    ASSERT_TRUE(platform::WriteFileAtomically(key, "new key", 7, 0600));
    ASSERT_TRUE(platform::RemoveStateFolder(change, (Home() / "keys/old").string()));
  }

  testsupport::TempHome home_{"sigmora-change"};
};

TEST_F(StateChangeTest, AChangeNotCommittedPutsEveryFileBack) {
  const auto before = Contents(Home());
  {
    platform::StateChange change;
    ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
    ChangeEverything(change);
    EXPECT_TRUE(fs::exists(Home() / ".journal"));
  }
  EXPECT_EQ(Contents(Home()), before);
}

TEST_F(StateChangeTest, ACommitKeepsEveryChangeAndDropsTheJournal) {
  {
    platform::StateChange change;
    ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
    ChangeEverything(change);
    ASSERT_TRUE(change.Commit());
  }
  const auto after = Contents(Home());
  EXPECT_EQ(after.count(".journal"), 0u);
  EXPECT_EQ(after.count("keys/old"), 0u);
  EXPECT_EQ(after.at("keys/new/key"), std::to_string(S_IFREG | 0600) + ":new key");
  EXPECT_EQ(after.at("hive"), std::to_string(S_IFREG | 0600) + ":new hive");
}

// A batch writes nothing before its Flush(), then every file of it at once: the old file kept in the
// journal is the very file that stood there (a second link, in a folder only its owner may pass),
// and the change is all or nothing as any other: committed, undone (the hive back with its mode),
// or failed whole when the batch is dropped unwritten.
TEST_F(StateChangeTest, ABatchWritesAtItsFlushAndIsAllOrNothing) {
  const std::string hive = (Home() / "hive").string(), added = (Home() / "keys/old/added").string();
  const std::string gone = (Home() / "keys/old/key").string();
  const auto before = Contents(Home());
  struct stat old {};
  ASSERT_EQ(stat(hive.c_str(), &old), 0);
  enum Ending { kCommit, kUndo, kDropped };
  for (const Ending ending : {kCommit, kUndo, kDropped}) {
    SCOPED_TRACE(ending);
    {
      platform::StateChange change;
      ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
      platform::StateFileBatch batch(change);
      ASSERT_TRUE(platform::WriteStateFile(change, hive, "new hive", 8, platform::kUsualFileMode));
      ASSERT_TRUE(platform::WriteStateFile(change, added, "added", 5, 0600));
      ASSERT_TRUE(platform::RemoveStateFile(change, gone));
      EXPECT_EQ(Contents(Home()), before);  // held, not written
      if (ending == kDropped) continue;
      ASSERT_TRUE(batch.Flush());
      struct stat kept {};
      ASSERT_EQ(stat((Home() / ".journal/0").c_str(), &kept), 0);
      EXPECT_EQ(kept.st_ino, old.st_ino);
      EXPECT_EQ(Contents(Home()).at("hive").substr(Contents(Home()).at("hive").find(':')), ":new hive");
      EXPECT_FALSE(fs::exists(gone));
      if (ending == kCommit) {
        ASSERT_TRUE(change.Commit());
        const auto after = Contents(Home());
        EXPECT_EQ(after.at("hive"), std::to_string(S_IFREG | 0640) + ":new hive");
        EXPECT_EQ(after.at("keys/old/added"), std::to_string(S_IFREG | 0600) + ":added");
        EXPECT_EQ(after.count("keys/old/key"), 0u);
        EXPECT_EQ(after.count(".journal"), 0u);
        std::ofstream(hive) << "old hive";  // as the next ending begins
        chmod(hive.c_str(), 0640);
        std::ofstream(gone) << "old key";
        fs::remove(added);
        ASSERT_EQ(stat(hive.c_str(), &old), 0);
      }
    }
    EXPECT_EQ(Contents(Home()), before);
  }
  // A batch dropped unwritten fails the change it is a step of: nothing is made final.
  platform::StateChange change;
  ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
  {
    platform::StateChange step(change);
    platform::StateFileBatch batch(step);
    ASSERT_TRUE(platform::WriteStateFile(step, hive, "new hive", 8, 0600));
  }
  EXPECT_FALSE(change.Commit());
  EXPECT_EQ(Contents(Home()), before);
}

// The journal (which every account that may pass the state folder may pass) keeps the old file by a
// second link only where that shows it to no one who cannot read it where it lies, and never a file
// others may write; elsewhere it keeps a copy. Either way the undo puts the file back as it was.
TEST_F(StateChangeTest, TheOldFileIsLinkedOnlyWhereThatShowsItToNoOneNew) {
  const fs::path key = Home() / "keys/old/key";
  const struct {
    unsigned home, keys, file;
    bool linked;
  } rows[] = {
      {0700, 0700, 0644, true},   // no one else passes the state folder
      {0711, 0711, 0644, false},  // keys/old, 0700, hides it from the others who pass the state folder
      {0711, 0700, 0600, true},   // only its owner may read it
      {0700, 0700, 0664, false},  // its group may write it in place
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.home) + " " + std::to_string(row.keys) + " " + std::to_string(row.file));
    chmod(Home().c_str(), row.home);
    chmod((Home() / "keys").c_str(), row.keys);
    chmod((Home() / "keys/old").c_str(), 0700);
    chmod(key.c_str(), row.file);
    const auto before = Contents(Home());
    struct stat old {}, kept {};
    ASSERT_EQ(stat(key.c_str(), &old), 0);
    {
      platform::StateChange change;
      ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
      ASSERT_TRUE(platform::WriteStateFile(change, key.string(), "new key", 7, platform::kUsualFileMode));
      ASSERT_EQ(stat((Home() / ".journal/0").c_str(), &kept), 0);
      EXPECT_EQ(kept.st_ino == old.st_ino, row.linked);
    }
    EXPECT_EQ(Contents(Home()), before);
  }
  chmod(Home().c_str(), 0700);
}

// An inner change (a platform call that joins the change open in this process) is undone with the
// outer one.
TEST_F(StateChangeTest, AnInnerChangeCommitsOnlyWithTheOuterOne) {
  const auto before = Contents(Home());
  {
    platform::StateChange outer;
    ASSERT_TRUE(outer.Begin()) << testsupport::StateLine();
    {
      platform::StateChange inner(platform::StateChange::Open());
      ASSERT_TRUE(inner.Begin());
      ChangeEverything(inner);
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
      const bool ok = change.Begin() && platform::ProtectStateFile(change, a) && platform::WriteFileAtomically(a, "new hive", 8, 0600) &&
                      platform::ProtectStateFile(change, b) && platform::WriteFileAtomically(b, "new machine", 11, 0600);
      _exit(ok ? 0 : 1);  // ends without committing or undoing, as a kill would
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(fs::exists(Home() / ".journal/record"));
    ASSERT_TRUE(fs::exists(machine / ".journal/record"));
    if (committed) fs::remove(Home() / ".journal/record");
    ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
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

// A change over both folders whose undo cannot finish in the other folder (a folder that held a
// file it must put back is gone) keeps the commit record with it, in the run's own undo as in the
// next run's: the next run, with the folder back, undoes both.
TEST_F(StateChangeTest, TheCommitRecordStaysUntilEveryJournalIsUndone) {
  const fs::path machine = home_.machine();
  fs::create_directories(machine / "stores");
  std::ofstream(machine / "stores/hive") << "old machine hive";
  const auto user = Contents(Home()), machineBefore = Contents(machine);
  {
    platform::StateChange change;
    const std::string a = (Home() / "hive").string(), b = (machine / "stores/hive").string();
    ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
    ASSERT_TRUE(platform::ProtectStateFile(change, a) && platform::WriteFileAtomically(a, "new hive", 8, 0600));
    ASSERT_TRUE(platform::ProtectStateFile(change, b) && platform::WriteFileAtomically(b, "new machine", 11, 0600));
    fs::rename(machine / "stores", machine / "away");
  }
  EXPECT_NE(testsupport::StateLine().find("also recorded in " + (machine / ".journal").string()), std::string::npos)
      << testsupport::StateLine();
  EXPECT_TRUE(fs::exists(Home() / ".journal/record")) << "the commit record went while a journal was not undone";
  EXPECT_TRUE(fs::exists(machine / ".journal/record"));
  EXPECT_FALSE(platform::RecoverStateJournals());
  fs::rename(machine / "away", machine / "stores");
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_EQ(Contents(Home()), user);
  EXPECT_EQ(Contents(machine), machineBefore);
}

// A state folder another account could change is neither read nor changed: the check names the
// folder, its owner and mode, and what mends it; nothing changes. A group that holds no other
// account (the owner's private group) may write.
TEST_F(StateChangeTest, AFolderOthersCanWriteIsRefused) {
  // Access control lists in setfacl's words. `many`: entries of a tag for the ids 1000 on, read-only
  // but for the id `writer`.
  const std::string plain = "user::rwx,group::r-x,mask::rwx,other::r-x";
  const auto many = [&](const char* tag, int count, int writer = -1) {
    std::string text;
    for (int id = 1000; id < 1000 + count; ++id)
      text += std::string(tag) + ":" + std::to_string(id) + (id == writer ? ":rwx," : ":r-x,");
    return text + plain;
  };
  const std::string nobodyWrites = "user:nobody:rwx," + plain;
  // the mask takes write away: the entry gives nothing
  const std::string masked = "user::rwx,user:nobody:rwx,group::r-x,mask::r-x,other::r-x";
  struct Row {
    const char* name;
    const char* folder;  // below the user's state folder ("" for itself)
    unsigned mode;
    uid_t owner;
    gid_t group;         // 65534: the primary group of the account nobody; 0: root's alone; 50: staff, no one's
    const char* said;    // in the line; null: accepted
    acl_type_t aclType = ACL_TYPE_ACCESS;  // an access control list set on the folder (with aclText)
    std::string aclText = {};
  };
  const Row rows[] = {
      {"world-writable", "", 0777, 0, 0, "chmod o-w"},
      {"world-writable with the sticky bit", "", 01777, 0, 0, "chmod o-w"},
      {"a store others may write", "keys/old", 0777, 0, 0, "chmod o-w"},
      {"another account's folder", "keys", 0755, 65534, 0, "chown"},
      {"writable by a group of other accounts", "", 02775, 0, 65534, "chmod g-w"},
      {"writable by a group that lists no member but is not the owner's", "", 0770, 0, 50, "chmod g-w"},
      {"writable by the owner's private group", "", 0770, 0, 0, nullptr},
      {"an access list entry for another account", "keys/old", 0775, 0, 0, "ACL user:nobody:w)", ACL_TYPE_ACCESS,
       nobodyWrites},
      {"a default access list entry for another account", "", 0755, 0, 0, "ACL default:user:nobody:w)",
       ACL_TYPE_DEFAULT, nobodyWrites},
      {"an access list entry its mask makes void", "keys/old", 0755, 0, 0, nullptr, ACL_TYPE_ACCESS, masked},
      // Lists of any length are read whole. (A folder below which the change makes none: a new one
      // would take a copy of the default list, and two long lists may not fit the file system's
      // room for them.)
      {"301 read-only access list entries", "keys/old", 0775, 0, 0, nullptr, ACL_TYPE_ACCESS, many("user", 301)},
      {"301 read-only default entries", "keys/old", 0755, 0, 0, nullptr, ACL_TYPE_DEFAULT, many("group", 301)},
      {"a write entry for another account among 301", "keys/old", 0775, 0, 0, "ACL user:1150:w)", ACL_TYPE_ACCESS,
       many("user", 301, 1150)},
      {"a write entry for another group among 301", "", 0775, 0, 0, "ACL group:1150:w)", ACL_TYPE_ACCESS,
       many("group", 301, 1150)},
      {"a default write entry for another account among 301", "", 0755, 0, 0, "ACL default:user:1150:w)",
       ACL_TYPE_DEFAULT, many("user", 301, 1150)},
  };
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give folders to other accounts and groups";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path folder = *row.folder ? Home() / row.folder : Home();
    ASSERT_EQ(lchown(folder.c_str(), row.owner, row.group), 0);
    ASSERT_EQ(chmod(folder.c_str(), row.mode), 0);
    if (!row.aclText.empty()) {
      const std::unique_ptr<std::remove_pointer_t<acl_t>, int (*)(void*)> acl(acl_from_text(row.aclText.c_str()),
                                                                                acl_free);
      ASSERT_NE(acl, nullptr) << row.aclText;
      if (acl_set_file(folder.c_str(), row.aclType, acl.get()) != 0) {
        ADD_FAILURE() << "this file system keeps no access control list: " << std::strerror(errno);
        continue;
      }
    }
    const auto before = Contents(Home());
    // Read and changed in a process of its own, as a run does: a process checks the folders below
    // the state folder once. Its answers and its last line come back through a pipe.
    int answer[2];
    ASSERT_EQ(pipe(answer), 0);
    const pid_t run = fork();
    if (run == 0) {
      close(answer[0]);
      const bool read = platform::RecoverStateJournals();
      bool changed = false;
      {
        platform::StateChange change;
        const std::string hive = (Home() / "hive").string();
        changed = change.Begin() && platform::ProtectStateFile(change, hive) && platform::WriteFileAtomically(hive, "new hive", 8, 0600) &&
                  change.Commit();
      }
      const std::string said = std::string(read ? "1" : "0") + (changed ? "1" : "0") + testsupport::StateLine();
      _exit(write(answer[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 1);
    }
    close(answer[1]);
    std::string said;
    char buffer[4096];
    for (ssize_t n; (n = ::read(answer[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    close(answer[0]);
    int status = -1;
    ASSERT_EQ(waitpid(run, &status, 0), run);
    ASSERT_GE(said.size(), 2u);
    const bool read = said[0] == '1', changed = said[1] == '1';
    const std::string line = said.substr(2);
    if (row.said) {
      EXPECT_FALSE(read);
      EXPECT_FALSE(changed);
      EXPECT_NE(line.find(folder.string() + " (owner "), std::string::npos) << line;
      EXPECT_NE(line.find(row.said), std::string::npos) << line;
      if (!row.aclText.empty()) {
        EXPECT_NE(line.find("Mend it with: setfacl -b " + folder.string()), std::string::npos) << line;
      }
      EXPECT_EQ(Contents(Home()), before);
    } else {
      EXPECT_TRUE(read) << line;
      EXPECT_TRUE(changed) << line;
    }
    if (!row.aclText.empty())
      removexattr(folder.c_str(), row.aclType == ACL_TYPE_DEFAULT ? "system.posix_acl_default" : "system.posix_acl_access");
    ASSERT_EQ(lchown(folder.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    std::ofstream(Home() / "hive") << "old hive";
  }
}

// A question to a person as the console asks it: one key read from standard input (a pipe that
// holds it), the console's hook called first, as before every read of the console.
char AskAKey() {
  int p[2];
  if (pipe(p) != 0 || write(p[1], "y", 1) != 1) return 0;
  close(p[1]);
  const int saved = dup(STDIN_FILENO);
  dup2(p[0], STDIN_FILENO);
  close(p[0]);
  const int key = platform::ConsoleReadKey();
  dup2(saved, STDIN_FILENO);
  close(saved);
  return static_cast<char>(key);
}

// A reader of root's folder `machine` as another account (uid 65534), in a child process: one read
// transaction whose rounds each say "read", wait while `between` runs here, then ask whether to
// read again, for at most seven rounds. Gives one letter per round ('a' again, 's' the read stands,
// 'x' refused), then '|' and the refusal's line. `inChange`: the read is made within a change of the
// reader's own (which holds root's folder without a lock as a read does). `ask`: each round asks a
// question through the console before it waits.
std::string ReadRoundsAsAnotherAccount(const fs::path& machine, const std::function<void()>& between,
                                       bool inChange = false, bool ask = false) {
  int toChild[2], toParent[2];
  if (pipe(toChild) != 0 || pipe(toParent) != 0) return "no pipe";
  const pid_t reader = fork();
  if (reader == 0) {
    setenv("SIGMORA_HOME", (machine / "none").c_str(), 1);  // the reader's own folder: not there
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    char go = 0;
    std::string said;
    {
      std::optional<platform::StateChange> change;
      if (inChange) {
        change.emplace();
        if (!change->Begin()) _exit(10);
      }
      std::optional<platform::StateRead> made;
      if (inChange) made.emplace(*change);
      else made.emplace();
      platform::StateRead& read = *made;
      if (!read.ok()) _exit(11);
      for (int round = 0; round < 7; ++round) {
        if ((ask && AskAKey() != 'y') || write(toParent[1], "r", 1) != 1 || ::read(toChild[0], &go, 1) != 1) _exit(12);
        said += read.Again() ? 'a' : read.ok() ? 's' : 'x';
        if (said.back() != 'a') break;
      }
    }
    said += "|" + testsupport::StateLine();
    _exit(write(toParent[1], "e", 1) == 1 && write(toParent[1], said.data(), said.size()) > 0 ? 0 : 13);
  }
  close(toChild[0]);
  close(toParent[1]);
  std::string said;
  for (char got = 0; read(toParent[0], &got, 1) == 1 && got != 'e';) {
    between();
    if (write(toChild[1], "g", 1) != 1) break;
  }
  char buffer[4096];
  for (ssize_t n; (n = read(toParent[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
  int status = -1;
  waitpid(reader, &status, 0);
  close(toChild[1]);
  close(toParent[0]);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << " " << said;
  return said;
}

// Another account reads root's folder without a lock (it cannot open the lock file, so it never
// holds what root's changes wait for): a change that ran while it read makes it read again, and a
// folder that keeps changing is refused with a line saying why.
TEST_F(StateChangeTest, AnotherAccountReadsWithoutALockAndAgainWhenAChangeRan) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const fs::path machine = home_.machine();
  fs::create_directories(machine);
  ASSERT_EQ(chmod(machine.c_str(), 0755), 0);
  for (fs::path p = machine.parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    ASSERT_EQ(chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH), 0);
  }
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();  // root's lock file is there
  // Round one: no change, the read stands.
  std::string said = ReadRoundsAsAnotherAccount(machine, [] {});
  EXPECT_EQ(said.substr(0, 1), "s") << said;
  // A second reader, on its own, within a change of its own, and asking a question in each round
  // (the read's locks let go, taken back): root changes its folder in every round.
  for (const auto& [inChange, ask] : {std::pair{false, false}, {true, false}, {false, true}}) {
    said = ReadRoundsAsAnotherAccount(machine, [&] { ASSERT_TRUE(ChangeTheHive(machine)); }, inChange, ask);
    EXPECT_EQ(said.substr(0, 5), "aaaax") << inChange << ask << " " << said;
    EXPECT_NE(said.find("was changed while it was read (5 times in a row)"), std::string::npos) << said;
  }
}

// A user's change of its own folder goes through beside root's machine folder, whose lock it can
// neither open nor needs.
TEST_F(StateChangeTest, AUsersChangeNeedsNoLockOfRootsFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const fs::path machine = home_.machine();
  fs::create_directories(machine);
  ASSERT_EQ(chmod(machine.c_str(), 0755), 0);
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();  // root's lock file is there
  for (fs::path p = Home().parent_path(); p != p.parent_path(); p = p.parent_path()) {
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    ASSERT_EQ(chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH), 0);
  }
  for (const auto& e : fs::recursive_directory_iterator(Home())) ASSERT_EQ(lchown(e.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(lchown(Home().c_str(), 65534, 65534), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    _exit(ChangeTheHive(Home()) ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(Contents(Home()).at("hive"), std::to_string(S_IFREG | 0600) + ":new hive");
}

// The state folders are locked in one order whatever their roles: by device and inode. Two runs
// with the roles swapped take them in the same order, and never wait on each other.
TEST_F(StateChangeTest, TheLockOrderIsTheFoldersNotTheirRoles) {
  fs::create_directories(home_.machine());
  std::vector<std::string> orders[2];
  for (int swapped = 0; swapped < 2; ++swapped) {
    const std::string user = Home().string(), machine = home_.machine().string();
    setenv("SIGMORA_HOME", swapped ? machine.c_str() : user.c_str(), 1);
    setenv("SIGMORA_MACHINE_HOME", swapped ? user.c_str() : machine.c_str(), 1);
    platform::state::HomeLocks locks;
    ASSERT_TRUE(platform::state::LockHomes(LOCK_EX, "", &locks)) << testsupport::StateLine();
    for (const auto& held : locks.held) {
      struct stat st {};
      ASSERT_EQ(stat(held.home.c_str(), &st), 0);
      orders[swapped].push_back(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino));
    }
    ASSERT_EQ(orders[swapped].size(), 2u);
  }
  setenv("SIGMORA_HOME", Home().string().c_str(), 1);
  setenv("SIGMORA_MACHINE_HOME", home_.machine().string().c_str(), 1);
  EXPECT_EQ(orders[0], orders[1]);
}

// A link or a file that is no file of its own where a change writes is refused before it is
// written: the link's target, a pipe's reader get nothing, the change is undone, and the next
// change works.
TEST_F(StateChangeTest, LinksAndSpecialFilesInTheStateAreRefused) {
  const fs::path outside = home_.path() / "outside";
  fs::create_directories(outside / "keys");
  std::ofstream(outside / "secret") << "secret";
  const struct {
    const char* name;
    std::function<void()> plant;
    const char* path;   // what the change writes, below the state folder
    const char* named;  // in the line
  } rows[] = {
      {"a link to a file", [&] { fs::create_symlink(outside / "secret", Home() / "keys/old/key2"); }, "keys/old/key2",
       "keys/old/key2 is a link"},
      {"a link to a folder", [&] { fs::create_directory_symlink(outside / "keys", Home() / "keys/new"); }, "keys/new/key",
       "keys/new is a link"},
      {"a pipe", [&] { ASSERT_EQ(mkfifo((Home() / "keys/old/pipe").c_str(), 0600), 0); }, "keys/old/pipe",
       "keys/old/pipe is a pipe"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.plant();
    const auto before = Contents(Home());
    {
      platform::StateChange change;
      const std::string hive = (Home() / "hive").string(), target = (Home() / row.path).string();
      ASSERT_TRUE(change.Begin() && platform::ProtectStateFile(change, hive) && platform::WriteFileAtomically(hive, "new hive", 8, 0600));
      EXPECT_FALSE(platform::ProtectStateFile(change, target));
    }
    EXPECT_NE(testsupport::StateLine().find(row.named), std::string::npos) << testsupport::StateLine();
    EXPECT_EQ(Contents(Home()), before);
    EXPECT_EQ(Contents(outside).at("secret"), std::to_string(S_IFREG | 0644) + ":secret");
    EXPECT_TRUE(fs::is_empty(outside / "keys"));
    fs::remove(Home() / row.path);
    fs::remove(Home() / "keys/new");
    {
      platform::StateChange change;
      const std::string hive = (Home() / "hive").string();
      EXPECT_TRUE(change.Begin() && platform::ProtectStateFile(change, hive) &&
                  platform::WriteFileAtomically(hive, "again", 5, 0600) &&
                  change.Commit())
          << testsupport::StateLine();
    }
    std::ofstream(Home() / "hive") << "old hive";
  }
}

// A journal folder without a record is what a finished change left: only the names the journal
// gives its own files go; anything else in it (a folder moved there) stays, and is named.
TEST_F(StateChangeTest, DroppingAFinishedJournalRemovesOnlyWhatItMade) {
  fs::create_directories(Home() / ".journal/aside-0/x");
  fs::permissions(Home() / ".journal", fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(Home() / ".journal/0") << "copy";
  fs::rename(Home() / "keys/old", Home() / ".journal/old");
  EXPECT_FALSE(platform::RecoverStateJournals());
  EXPECT_NE(testsupport::StateLine().find("holds old"), std::string::npos) << testsupport::StateLine();
  EXPECT_EQ(Contents(Home()).at(".journal/old/key"), std::to_string(S_IFREG | 0644) + ":old key");
  EXPECT_FALSE(fs::exists(Home() / ".journal/0"));
  EXPECT_FALSE(fs::exists(Home() / ".journal/aside-0"));
  fs::rename(Home() / ".journal/old", Home() / "keys/old");
  EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_FALSE(fs::exists(Home() / ".journal"));
}

// A folder a killed change made that its undo cannot empty (here: a file it does not know, as a
// temporary that cannot be removed leaves one) keeps the journal, with a line naming the folder
// and what it holds; nothing its change made stays behind unlisted. Once it can be emptied, the
// next run removes it, with the writer's temporary in it.
TEST_F(StateChangeTest, AFolderTheUndoCannotEmptyKeepsTheJournal) {
  const pid_t pid = fork();
  if (pid == 0) {
    platform::StateChange change;
    const bool ok = change.Begin() && platform::MakeStateFolders(change, (Home() / "keys/new").string());
    std::ofstream(Home() / "keys/new/.tmp-abcdefghijkl") << "half a key";
    _exit(ok ? 0 : 1);  // killed before its commit
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  fs::create_directories(Home() / "keys/new/held");
  EXPECT_FALSE(platform::RecoverStateJournals());
  EXPECT_NE(testsupport::StateLine().find("keys/new its change made: it still holds"), std::string::npos)
      << testsupport::StateLine();
  EXPECT_TRUE(fs::exists(Home() / ".journal/record"));
  fs::remove(Home() / "keys/new/held");
  EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_FALSE(fs::exists(Home() / "keys/new"));
  EXPECT_FALSE(fs::exists(Home() / ".journal"));
}

// An inner change that ends without its commit (a step deep inside failed) fails the change it is
// part of: the outer commit returns false and everything is undone.
TEST_F(StateChangeTest, AnInnerChangeThatFailsFailsTheWhole) {
  const auto before = Contents(Home());
  {
    platform::StateChange outer;
    const std::string hive = (Home() / "hive").string();
    ASSERT_TRUE(outer.Begin() && platform::ProtectStateFile(outer, hive) &&
                platform::WriteFileAtomically(hive, "new hive", 8, 0600));
    {
      platform::StateChange inner(outer);
      ASSERT_TRUE(platform::MakeStateFolders(inner, (Home() / "keys/new").string()));
    }  // no commit: it failed
    EXPECT_FALSE(outer.Commit());
  }
  EXPECT_EQ(Contents(Home()), before);
}

// A journal without a record holding, under the names of its own files, what it never makes (a
// link named as a copy, a file named as a folder set aside) keeps them and says so.
TEST_F(StateChangeTest, AFinishedJournalKeepsWhatItCouldNotHaveMade) {
  fs::create_directories(Home() / ".journal");
  fs::permissions(Home() / ".journal", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_symlink(Home() / "keys/old/key", Home() / ".journal/3");
  EXPECT_FALSE(platform::RecoverStateJournals());
  EXPECT_NE(testsupport::StateLine().find("holds 3"), std::string::npos) << testsupport::StateLine();
  fs::remove(Home() / ".journal/3");
  std::ofstream(Home() / ".journal/aside-1") << "not a folder";
  EXPECT_FALSE(platform::RecoverStateJournals());
  EXPECT_NE(testsupport::StateLine().find("holds aside-1"), std::string::npos) << testsupport::StateLine();
  fs::remove(Home() / ".journal/aside-1");
  EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_EQ(Contents(Home()).at("keys/old/key"), std::to_string(S_IFREG | 0644) + ":old key");
}

// A state file is written or removed only under the exclusive lock of its state folder held by the
// change that records it: a change that already ended holds none, and its writes are refused with
// nothing touched; a running change records, then writes, and its undo puts the files back.
TEST_F(StateChangeTest, AWriteWithoutTheChangesLockIsRefused) {
  const std::string hive = (Home() / "hive").string(), key = (Home() / "keys/old/key").string();
  const auto before = Contents(Home());
  {
    platform::StateChange change;
    ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
    ASSERT_TRUE(platform::WriteStateFile(change, hive, "new hive", 8, 0600));
    ASSERT_TRUE(platform::RemoveStateFile(change, key));
    ASSERT_TRUE(platform::RemoveStateFile(change, (Home() / "keys/old/none").string()));  // missing: no failure
    EXPECT_NE(Contents(Home()), before);
  }
  EXPECT_EQ(Contents(Home()), before);  // not committed: undone
  EXPECT_TRUE(OthersCanLock(LOCK_EX));
  // A change that has not begun, and one that ended, hold no lock: they write, remove, read and
  // lock nothing.
  platform::StateChange ended, unbegun;
  ASSERT_TRUE(ended.Commit());
  for (platform::StateChange* change : {&ended, &unbegun}) {
    SCOPED_TRACE(change == &ended ? "ended" : "not begun");
    errno = 0;
    EXPECT_FALSE(platform::WriteStateFile(*change, hive, "late", 4, 0600));
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_FALSE(platform::RemoveStateFile(*change, key));
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_FALSE(platform::ProtectStateFile(*change, hive));
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    EXPECT_FALSE(platform::LockForStateChange(change, hive));
    EXPECT_EQ(errno, EPERM);
    errno = 0;
    platform::StateChange step(*change);
    EXPECT_FALSE(step.Begin());
    EXPECT_EQ(errno, EPERM);
  }
  {
    errno = 0;
    platform::StateRead read(unbegun);
    EXPECT_FALSE(read.ok());
    EXPECT_EQ(errno, EPERM);
  }
  EXPECT_TRUE(OthersCanLock(LOCK_EX));
  EXPECT_EQ(Contents(Home()), before);  // no journal, no file touched
}

// A view says what it holds, and a read made within it reads under that: within a change, the
// change's exclusive lock; within a read, the read's shared lock. Another process sees which one by trying for the folder's lock.
TEST_F(StateChangeTest, AReadHoldsTheLocksOfTheViewItIsMadeWithin) {
  {
    platform::StateChange change;
    ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
    platform::StateRead read(change);
    ASSERT_TRUE(read.ok()) << testsupport::StateLine();
    EXPECT_EQ(read.holds(), platform::StateView::Holds::kChange);
    platform::StateRead inner(static_cast<const platform::StateView&>(read));
    EXPECT_EQ(inner.holds(), platform::StateView::Holds::kChange);
    EXPECT_FALSE(inner.Again());
    EXPECT_FALSE(OthersCanLock(LOCK_SH));
  }
  EXPECT_TRUE(OthersCanLock(LOCK_EX));  // the change ended: its locks went with it
  {
    platform::StateRead read;
    ASSERT_TRUE(read.ok()) << testsupport::StateLine();
    platform::StateRead inner(static_cast<const platform::StateView&>(read));
    EXPECT_EQ(inner.holds(), platform::StateView::Holds::kRead);
    EXPECT_TRUE(OthersCanLock(LOCK_SH));
    EXPECT_FALSE(OthersCanLock(LOCK_EX));
  }
  EXPECT_TRUE(OthersCanLock(LOCK_EX));
}

// A file of the state is read through a view only while that view holds its folder: through a
// begun change or a read that holds its locks, not through a change not begun or one ended, a read
// suspended for a change of this process, nor the view of no read; nothing is read unlocked.
TEST_F(StateChangeTest, AStateFileIsReadThroughAViewThatHoldsItsFolder) {
  const std::string hive = (Home() / "hive").string();
  std::vector<BYTE> bytes;
  {
    platform::StateRead read;
    ASSERT_TRUE(read.ok()) << testsupport::StateLine();
    EXPECT_EQ(platform::ReadStateFile(read, hive, {1 << 20}, &bytes), 0u);
    const unsigned long long snapshot = read.Snapshot();
    EXPECT_NE(snapshot, 0u);
    {
      platform::SuspendedRead suspended;
      bytes.assign(1, 0);
      EXPECT_EQ(platform::ReadStateFile(read, hive, {1 << 20}, &bytes), static_cast<DWORD>(ERROR_INVALID_STATE));
      EXPECT_TRUE(bytes.empty());
      EXPECT_EQ(read.Snapshot(), 0u);
    }
    EXPECT_EQ(platform::ReadStateFile(read, hive, {1 << 20}, &bytes), 0u);  // taken anew: another snapshot
    EXPECT_NE(read.Snapshot(), snapshot);
  }
  EXPECT_EQ(platform::ReadStateFile(platform::OutsideState(), hive, {1 << 20}, &bytes),
            static_cast<DWORD>(ERROR_INVALID_STATE));
  platform::StateChange change;
  platform::StateRead unbegun(change);
  EXPECT_EQ(platform::ReadStateFile(unbegun, hive, {1 << 20}, &bytes), static_cast<DWORD>(ERROR_INVALID_STATE));
  ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
  EXPECT_EQ(platform::ReadStateFile(change, hive, {1 << 20}, &bytes), 0u);
  ASSERT_TRUE(change.Commit());
  EXPECT_EQ(platform::ReadStateFile(change, hive, {1 << 20}, &bytes), static_cast<DWORD>(ERROR_INVALID_STATE));
}

// A change begun while a read of this process holds the folders' shared locks is refused at once
// (it would wait for its own process), touching nothing, unless the read says it is suspended: then
// the change runs, and the read, taken back, sees its result.
TEST_F(StateChangeTest, AChangeInsideAReadRunsOnlyWhileTheReadIsSuspended) {
  const std::string hive = (Home() / "hive").string();
  platform::StateRead read;
  ASSERT_TRUE(read.ok()) << testsupport::StateLine();
  {
    platform::StateChange change;
    errno = 0;
    EXPECT_FALSE(change.Begin());
    EXPECT_EQ(errno, EDEADLK);
    EXPECT_FALSE(platform::WriteStateFile(change, hive, "new hive", 8, 0600));
    EXPECT_EQ(errno, EPERM);
  }
  EXPECT_EQ(Contents(Home()).at("hive"), std::to_string(S_IFREG | 0640) + ":old hive");
  {
    platform::SuspendedRead suspended;
    platform::StateChange change;
    ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
    ASSERT_TRUE(platform::WriteStateFile(change, hive, "new hive", 8, 0600));
    ASSERT_TRUE(change.Commit());
  }
  EXPECT_TRUE(read.ok());
  std::ifstream in(hive);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "new hive");
}

// The exit code of `body` run in a child process whose lock wait is short: a lock this process
// still held would make it fail, not hang.
int InAnotherProcess(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "5000", 1);
    _exit(body() ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A read open across a question to a person lets its locks go while the person answers, so that a
// change of another process may run then. Taken back (by the read's own Again(), or by a read made
// within it, which then fails until the outermost goes round), the read goes round again when a
// change ran, and reads it; with none it stands, read once. A read that does not go round fails
// rather than read on, with the line that says why.
TEST_F(StateChangeTest, AReadAcrossAQuestionIsMadeAgainWhenAChangeRanMeanwhile) {
  for (const bool changed : {false, true})
    for (const bool within : {false, true}) {
      SCOPED_TRACE(std::string(changed ? "changed" : "unchanged") + (within ? ", taken back within" : ""));
      std::ofstream(Home() / "hive") << "old hive";
      int rounds = 0;
      std::string seen, innerOk;
      {
        platform::StateRead read;
        ASSERT_TRUE(read.ok()) << testsupport::StateLine();
        do {
          seen = ReadFile(Home() / "hive");
          if (++rounds == 1) {
            ASSERT_EQ(AskAKey(), 'y');
            if (changed) {
              ASSERT_EQ(InAnotherProcess([&] { return ChangeTheHive(Home()); }), 0);
            }
          }
          if (within) {
            platform::StateRead inner;
            innerOk += inner.ok() ? 'y' : 'n';
          }
        } while (read.Again() && rounds < 5);
        EXPECT_TRUE(read.ok()) << testsupport::StateLine();
        EXPECT_FALSE(OthersCanLock(LOCK_EX));  // held again until it ends
      }
      EXPECT_EQ(rounds, changed ? 2 : 1);
      EXPECT_EQ(seen, changed ? "new hive" : "old hive");
      if (within) {
        EXPECT_EQ(innerOk, changed ? "ny" : "y");
      }
    }
  testsupport::ForgetStateLines();
  {
    platform::StateRead read;
    ASSERT_TRUE(read.ok()) << testsupport::StateLine();
    ASSERT_EQ(AskAKey(), 'y');
    ASSERT_EQ(InAnotherProcess([&] { return ChangeTheHive(Home()); }), 0);
    errno = 0;
    platform::StateRead inner;
    EXPECT_FALSE(inner.ok());
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_NE(testsupport::StateLine().find("was changed while it was read"), std::string::npos) << testsupport::StateLine();
}

// A second change of its own begun while one of this process holds the locks would wait for this
// very process: it is refused at once, and the first one goes on.
TEST_F(StateChangeTest, ASecondChangeOfThisProcessIsRefusedAtOnce) {
  const std::string hive = (Home() / "hive").string();
  {
    platform::StateChange first;
    ASSERT_TRUE(first.Begin()) << testsupport::StateLine();
    EXPECT_FALSE(OthersCanLock(LOCK_SH));
    platform::StateChange second;
    errno = 0;
    EXPECT_FALSE(second.Begin());
    EXPECT_EQ(errno, EDEADLK);  // not the lock wait's EWOULDBLOCK
    EXPECT_FALSE(OthersCanLock(LOCK_SH));  // the refused one let go of nothing the first holds
    ASSERT_TRUE(platform::WriteStateFile(first, hive, "new hive", 8, 0600));
    ASSERT_TRUE(first.Commit());
  }
  EXPECT_TRUE(OthersCanLock(LOCK_EX));
  EXPECT_EQ(Contents(Home()).at("hive"), std::to_string(S_IFREG | 0600) + ":new hive");
}

// A reader holds the state folders from its journal check until its read ends: a change of another
// process waits for it (bounded: it sits waiting for the lock), then goes through.
TEST_F(StateChangeTest, AChangeWaitsForAReader) {
  auto read = std::make_unique<platform::StateRead>();
  ASSERT_TRUE(read->ok()) << testsupport::StateLine();
  const pid_t pid = fork();
  if (pid == 0) {
    _exit(ChangeTheHive(Home()) ? 0 : 1);
  }
  bool waited = false;
  for (int looks = 0; looks < 6000 && !waited; ++looks) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    waited = (in >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep);
    if (!waited) usleep(5000);
  }
  EXPECT_TRUE(waited) << "the change did not wait for the reader";
  std::ifstream hive(Home() / "hive");
  std::string seen((std::istreambuf_iterator<char>(hive)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, "old hive");
  read.reset();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(Contents(Home()).at("hive"), std::to_string(S_IFREG | 0600) + ":new hive");
}

}  // namespace
