// Who may hold the state folders' locks and when: another account's change that still runs, a
// reader that finds a journal, a lock file an admin opened to others, and a reader without a lock
// that must see every change.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "platform/base/settings.h"
#include "platform/files/atomicfile.h"
#include "platform/state/folders.h"
#include "platform/state/locks.h"
#include "platform/state/paths.h"
#include "platform/state/statechange.h"
#include "tests/support/state_line.h"
#include "tests/support/temp_home.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kUnprivilegedId;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One change that writes the hive under `home` anew and commits.
bool ChangeTheHive(const fs::path& home, const char* content = "new hive") {
  platform::StateChange change;
  const std::string hive = (home / "hive").string();
  return change.Begin() && platform::ProtectStateFile(change, hive) &&
         platform::WriteFileAtomically(hive, content, std::strlen(content), 0600) && change.Commit();
}

// Waits (bounded) until `pid` sits in a sleep (a wait for a lock or a change; with `inFlock`, a
// blocking flock(2) as well) or has ended; true when it sleeps.
bool SleepsWaiting(pid_t pid, bool inFlock = false) {
  for (int looks = 0; looks < 6000; ++looks) {
    siginfo_t ended {};
    if (waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT | __WALL) == 0 && ended.si_pid == pid)
      return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    if ((in >> number) && (number == SYS_nanosleep || number == SYS_clock_nanosleep || (inFlock && number == SYS_flock)))
      return true;
    usleep(5000);
  }
  return false;
}

int ExitOf(pid_t pid) {
  int status = -1;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Drops this (forked) process to the other account, whose own state folder is `home`, or ends it.
void BecomeAnotherAccount(const fs::path& home) {
  setenv("SIGMORA_HOME", home.c_str(), 1);
  if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 || setuid(kUnprivilegedId) != 0) _exit(90);
}

// Sets the lock file's mode back to 0600 as an admin would after a chmod -R, in a later tick of the
// file system's clock than the counter's last move (its change time after its modification time).
bool SetModeBack(const fs::path& lock) {
  struct stat st {};
  for (int tries = 0; tries < 1000; ++tries) {
    if (chmod(lock.c_str(), 0600) != 0 || stat(lock.c_str(), &st) != 0) return false;
    if (st.st_ctim.tv_sec > st.st_mtim.tv_sec ||
        (st.st_ctim.tv_sec == st.st_mtim.tv_sec && st.st_ctim.tv_nsec > st.st_mtim.tv_nsec))
      return true;
    usleep(1000);
  }
  return false;
}

class StateLocks : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ForgetStateLines();
    fs::create_directories(Home());
    fs::create_directories(Machine());
    std::ofstream(Home() / "hive") << "old hive";
    std::ofstream(Machine() / "hive") << "old machine hive";
  }
  void TearDown() override { unsetenv("SIGMORA_STATE_LOCK_WAIT_MS"); }
  fs::path Home() const { return home_.user(); }
  fs::path Machine() const { return home_.machine(); }

  // Root's machine folder as an installation leaves it: every account reads it.
  void OpenMachineToReaders() {
    struct stat st {};
    ASSERT_EQ(stat(home_.path().c_str(), &st), 0);
    ASSERT_EQ(chmod(home_.path().c_str(), (st.st_mode & 07777) | S_IXOTH), 0);
    ASSERT_EQ(chmod(Machine().c_str(), 0755), 0);
    ASSERT_EQ(chmod((Machine() / "hive").c_str(), 0644), 0);
  }
  // Where the other account reads as its own folder: nothing there.
  fs::path Nowhere() const { return Machine() / "none"; }

  // A change of root's machine folder in a process of its own: it stands after `make`, and ends
  // with its commit (`finish` true) or as a kill leaves it (false) when the returned function is
  // called.
  std::function<int()> RootChange(bool finish) {
    return Paused([&](const std::function<bool(bool)>& ready) {
      platform::StateChange change;
      const std::string hive = (Machine() / "hive").string();
      if (!ready(change.Begin() && platform::ProtectStateFile(change, hive) &&
                 platform::WriteFileAtomically(hive, "root's hive", 11, 0644)))
        return 3;
      if (!finish) _exit(0);  // as a kill: nothing undone
      return change.Commit() ? 0 : 1;
    });
  }

  // Runs `body` in a process of its own, until it calls `ready` with whether it got so far (which
  // then waits): the returned function lets it go on and gives its exit code (`body`'s result).
  static std::function<int()> Paused(const std::function<int(const std::function<bool(bool)>&)>& body) {
    int go[2], ready[2];
    if (pipe(go) != 0 || pipe(ready) != 0) return [] { return -1; };
    const pid_t pid = fork();
    if (pid == 0) {
      _exit(body([&](bool ok) {
        char c = ok ? 'y' : 'n';
        return write(ready[1], &c, 1) == 1 && read(go[0], &c, 1) == 1;
      }));
    }
    close(go[0]);
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    const int goFd = go[1];
    return [pid, goFd] {
      const char g = 'g';
      EXPECT_EQ(write(goFd, &g, 1), 1);
      close(goFd);
      return ExitOf(pid);
    };
  }

  // A change of the hive under `home` in a process of its own, paused once it wrote `content`: it
  // commits when the returned function is called, which gives its exit code.
  static std::function<int()> PausedHiveChange(const fs::path& home, const std::string& content) {
    return Paused([&](const std::function<bool(bool)>& ready) {
      platform::StateChange change;
      const std::string hive = (home / "hive").string();
      if (!ready(change.Begin() && platform::ProtectStateFile(change, hive) &&
                 platform::WriteFileAtomically(hive, content.data(), content.size(), 0600)))
        return 3;
      return change.Commit() ? 0 : 1;
    });
  }

  // A process of the other account that opens the lock file `lock` and (`take`) holds a shared lock
  // of it, then (`setUserId`) changes its ids as a set-user-id program it runs would; killed when the
  // returned pid is. -1 when it could not.
  pid_t HoldAsAnotherAccount(const fs::path& lock, bool setUserId = false, bool take = true) {
    int said[2];
    if (pipe(said) != 0) return -1;
    const pid_t holder = fork();
    if (holder == 0) {
      // As "su" waiting at its prompt: started by the other account (which opened and locked the
      // file), then effectively root; its real id stays the other account's.
      if (setgroups(0, nullptr) != 0 || setgid(kUnprivilegedId) != 0 ||
          setresuid(kUnprivilegedId, kUnprivilegedId, setUserId ? 0 : kUnprivilegedId) != 0)
        _exit(90);
      const int fd = open(lock.c_str(), O_RDONLY);
      bool ok = fd >= 0 && (!take || flock(fd, LOCK_SH) == 0);
      if (setUserId) ok = ok && setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0;
      const char c = ok ? 'y' : 'n';
      if (write(said[1], &c, 1) != 1) _exit(1);
      pause();
      _exit(0);
    }
    close(said[1]);
    char c = 0;
    const bool held = read(said[0], &c, 1) == 1 && c == 'y';
    close(said[0]);
    if (!held) {
      kill(holder, SIGKILL);
      ExitOf(holder);
      return -1;
    }
    return holder;
  }

  // A read of root's in a process of its own: it holds the state folders' shared locks until the
  // returned function is called.
  std::function<int()> RootRead() {
    return Paused([](const std::function<bool(bool)>& ready) {
      platform::StateRead read;
      return ready(read.ok()) ? 0 : 3;
    });
  }


  // A change that wrote `request` (outside the state) killed after the exchange: the old content
  // kept in the journal and under the temporary name as well, for the next run to put back.
  void LeaveAnUndoOfARequest(const fs::path& request) {
    const pid_t killed = fork();
    if (killed == 0) {
      platform::StateChange change;
      _exit(change.Begin() &&
                    platform::WriteWithStateChange(change, request.string(), "new request", 11) ==
                        platform::OutsideFile::kWritten
                ? 0
                : 1);
    }
    ASSERT_EQ(ExitOf(killed), 0);
    // As a kill after the exchange leaves it: the old content under the temporary name as well.
    std::string keep;
    for (const auto& e : fs::directory_iterator(Home() / ".journal"))
      if (e.path().filename().string().rfind("keep-", 0) == 0) keep = e.path().filename().string();
    ASSERT_FALSE(keep.empty());
    ASSERT_EQ(link((Home() / ".journal" / keep).c_str(), (request.parent_path() / (".tmp" + keep.substr(4))).c_str()), 0);
  }

  testsupport::TempHome home_{"sigmora-locks"};
};

// A change of root's still running is waited for by another account, as a lock would be, both by
// its read and by its change of its own folder; one whose run is gone is refused at once, with
// the line naming the folder and the account that can finish it.
TEST_F(StateLocks, AnotherAccountWaitsForARunningChangeAndRefusesOnlyAGoneOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  // The user folder is the other account's; root's runs have one of their own.
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(home_.path(), Home()), "");
  fs::create_directories(home_.path() / "root");
  setenv("SIGMORA_HOME", (home_.path() / "root").c_str(), 1);
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "the other account's change" : "the other account's read");
    auto finish = RootChange(true);
    const pid_t other = fork();
    if (other == 0) {
      BecomeAnotherAccount(Home());
      if (!ChangeTheHive(Home(), "its own hive")) _exit(2);  // its own folder and lock file stand
      if (change) _exit(ChangeTheHive(Home()) ? 0 : 1);
      _exit(platform::RecoverStateJournals() ? 0 : 1);
    }
    EXPECT_TRUE(SleepsWaiting(other)) << "the other account did not wait for the running change";
    // It waits holding nothing: its own folder's lock is free meanwhile.
    const int probe = open((Home() / ".state.lock").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_TRUE(probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) == 0) << "it waits holding its own folder's lock";
    if (probe >= 0) close(probe);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(ExitOf(other), 0) << "the other account was refused while root's change ran";
    EXPECT_EQ(ReadAll(Machine() / "hive"), "root's hive");
  }
  // Killed: the journal stays, and its run is gone.
  auto kill = RootChange(false);
  EXPECT_EQ(kill(), 0);
  ASSERT_TRUE(fs::exists(Machine() / ".journal/record"));
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "the other account's change" : "the other account's read");
    int said[2];
    ASSERT_EQ(pipe(said), 0);
    const pid_t other = fork();
    if (other == 0) {
      BecomeAnotherAccount(Home());
      const bool ok = change ? ChangeTheHive(Home()) : platform::RecoverStateJournals();
      const int error = errno;
      const std::string line = testsupport::StateLine();
      _exit(!ok && error == EACCES && write(said[1], line.data(), line.size()) > 0 ? 0 : 1);
    }
    close(said[1]);
    char buffer[1024] = {};
    const ssize_t n = read(said[0], buffer, sizeof buffer - 1);
    close(said[0]);
    EXPECT_EQ(ExitOf(other), 0) << "not refused with the refusal's own error";
    EXPECT_NE(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0).find("belongs to another account (uid 0)"),
              std::string::npos)
        << buffer;
  }
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_EQ(ReadAll(Machine() / "hive"), "root's hive");  // the first change's, the killed one undone
}

// A reader that finds a journal lets go of every lock before it waits for the exclusive ones: while
// it waits for the first folder (another reader holds it shared), it holds nothing of the second.
TEST_F(StateLocks, AReaderThatFindsAJournalWaitsHoldingNothing) {
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();  // the lock files
  const pid_t crashed = fork();
  if (crashed == 0) {
    platform::StateChange change;
    const std::string a = (Home() / "hive").string(), b = (Machine() / "hive").string();
    _exit(change.Begin() && platform::ProtectStateFile(change, a) && platform::ProtectStateFile(change, b) ? 0 : 1);  // as a kill
  }
  ASSERT_EQ(ExitOf(crashed), 0);
  ASSERT_TRUE(fs::exists(Home() / ".journal/record"));
  // The folders in the one order their locks are taken in.
  struct stat u {}, m {};
  ASSERT_EQ(stat(Home().c_str(), &u), 0);
  ASSERT_EQ(stat(Machine().c_str(), &m), 0);
  const bool userFirst = std::make_pair(u.st_dev, u.st_ino) < std::make_pair(m.st_dev, m.st_ino);
  const fs::path first = (userFirst ? Home() : Machine()) / ".state.lock";
  const fs::path second = (userFirst ? Machine() : Home()) / ".state.lock";
  // Another reader, part way: it holds the first folder shared.
  const int held = open(first.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    close(held);  // the other reader's, not this one's
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "60000", 1);
    _exit(platform::RecoverStateJournals() ? 0 : 1);
  }
  EXPECT_TRUE(SleepsWaiting(reader));
  const int probe = open(second.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), 0) << "the reader waits for a lock while it holds another";
  close(probe);
  close(held);
  EXPECT_EQ(ExitOf(reader), 0);
  EXPECT_FALSE(fs::exists(Home() / ".journal"));
  EXPECT_EQ(ReadAll(Home() / "hive"), "old hive");
}

// However an admin opened the machine's lock file to other accounts (a mode, a group, an access
// list, another owner, a second name, a mode set and set back), root's change takes it back under
// its exclusive lock: a fresh file, root's alone, stands in its place, and the descriptor another
// account opened meanwhile holds a file no run looks at any more.
TEST_F(StateLocks, ALockFileOpenedToOthersIsTakenBackUnderItsExclusiveLock) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  const fs::path lock = Machine() / ".state.lock";
  // user:: rw, user:nobody: r, group:: ---, mask:: r, other:: ---
  const auto acl = [] {
    std::string bytes = {2, 0, 0, 0};
    const unsigned entries[][3] = {{1, 6, 0xFFFFFFFF}, {2, 4, kUnprivilegedId}, {4, 0, 0xFFFFFFFF}, {0x10, 4, 0xFFFFFFFF},
                                   {0x20, 0, 0xFFFFFFFF}};
    for (const auto& [tag, perm, id] : entries)
      for (unsigned v : {tag & 0xFF, tag >> 8, perm & 0xFF, perm >> 8, id & 0xFF, id >> 8 & 0xFF, id >> 16 & 0xFF, id >> 24})
        bytes.push_back(static_cast<char>(v));
    return bytes;
  }();
  const fs::path second = Machine() / "second-name";
  const struct {
    const char* name;
    std::function<bool()> open;  // opens the lock file to the other account
    std::function<bool()> after;  // what the admin did once the other account had it open
  } rows[] = {
      {"readable by all", [&] { return chmod(lock.c_str(), 0644) == 0; }, nullptr},
      {"readable by a group of others",
       [&] { return chown(lock.c_str(), 0, kUnprivilegedId) == 0 && chmod(lock.c_str(), 0640) == 0; }, nullptr},
      {"an access list entry",
       [&] { return setxattr(lock.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) == 0; }, nullptr},
      {"owned by the other account", [&] { return chown(lock.c_str(), kUnprivilegedId, kUnprivilegedId) == 0; }, nullptr},
      {"a second name", [&] { return chmod(lock.c_str(), 0644) == 0 && link(lock.c_str(), second.c_str()) == 0; },
       [&] { return chmod(lock.c_str(), 0600) == 0; }},
      {"a mode set and set back", [&] { return chmod(lock.c_str(), 0644) == 0; },
       [&] { return SetModeBack(lock); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(ChangeTheHive(Machine(), "before")) << testsupport::StateLine();  // a lock file as the program makes it
    ASSERT_TRUE(row.open()) << std::strerror(errno);
    struct stat opened {};
    ASSERT_EQ(stat(lock.c_str(), &opened), 0);
    // The other account opens it and holds nothing yet.
    const pid_t holder = HoldAsAnotherAccount(lock, false, false);
    ASSERT_GT(holder, 0) << "the row did not open the lock file to the other account";
    if (row.after) {
      ASSERT_TRUE(row.after()) << std::strerror(errno);
    }
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "500", 1);
    EXPECT_TRUE(ChangeTheHive(Machine(), "after")) << testsupport::StateLine();
    fs::remove(second);
    EXPECT_EQ(ReadAll(Machine() / "hive"), "after");
    struct stat st {};
    ASSERT_EQ(lstat(lock.c_str(), &st), 0);
    EXPECT_NE(st.st_ino, opened.st_ino) << "not taken back";
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_LT(getxattr(lock.c_str(), "system.posix_acl_access", nullptr, 0), 0);
    ASSERT_EQ(kill(holder, SIGKILL), 0);
    ExitOf(holder);
    EXPECT_TRUE(ChangeTheHive(Machine(), "again")) << testsupport::StateLine();
    unsetenv("SIGMORA_STATE_LOCK_WAIT_MS");
    // No temporary name is left beside it.
    for (const auto& e : fs::directory_iterator(Machine()))
      EXPECT_NE(e.path().filename().string().rfind(".tmp-", 0), 0u) << e.path();
  }
}

// The descriptor of a lock file taken back holds a dead file: another account that locks it
// exclusive after root took the file back stops neither root's changes nor its reads.
TEST_F(StateLocks, ADescriptorOfALockFileTakenBackHoldsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  const fs::path lock = Machine() / ".state.lock";
  ASSERT_TRUE(ChangeTheHive(Machine(), "before")) << testsupport::StateLine();
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  int go[2], said[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(said), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    BecomeAnotherAccount(Nowhere());
    const int fd = open(lock.c_str(), O_RDONLY);
    char c = fd >= 0 ? 'o' : 'n';
    if (write(said[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(1);
    c = flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'l' : 'n';  // after root took the file back
    if (write(said[1], &c, 1) != 1) _exit(1);
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(said[0], &c, 1), 1);
  ASSERT_EQ(c, 'o');
  setenv("SIGMORA_STATE_LOCK_WAIT_MS", "500", 1);
  EXPECT_TRUE(ChangeTheHive(Machine(), "taken back")) << testsupport::StateLine();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(said[0], &c, 1), 1);
  EXPECT_EQ(c, 'l');
  EXPECT_TRUE(ChangeTheHive(Machine(), "after")) << testsupport::StateLine();
  EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  unsetenv("SIGMORA_STATE_LOCK_WAIT_MS");
  EXPECT_EQ(ReadAll(Machine() / "hive"), "after");
  kill(holder, SIGKILL);
  ExitOf(holder);
  close(go[0]), close(go[1]), close(said[0]), close(said[1]);
}

// Whatever another account holds, a change of root's never runs beside a read of root's: with the
// lock file opened to others and open in another account, the change that takes it back first
// waits for root's read on it to end.
TEST_F(StateLocks, ATakenBackLockFileStillWaitsForItsOwnAccountsRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  const fs::path lock = Machine() / ".state.lock";
  ASSERT_TRUE(ChangeTheHive(Machine(), "before"));
  auto endRead = RootRead();
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);  // chmod -R go+rX by the admin
  const pid_t holder = HoldAsAnotherAccount(lock, false, false);
  ASSERT_GT(holder, 0);
  const pid_t change = fork();
  if (change == 0) {
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "60000", 1);
    _exit(ChangeTheHive(Machine(), "after") ? 0 : 1);
  }
  EXPECT_TRUE(SleepsWaiting(change)) << "the change did not wait for root's read";
  EXPECT_EQ(ReadAll(Machine() / "hive"), "before") << "the change ran beside root's read";
  EXPECT_EQ(endRead(), 0);
  EXPECT_EQ(ExitOf(change), 0);
  EXPECT_EQ(ReadAll(Machine() / "hive"), "after");
  kill(holder, SIGKILL);
  ExitOf(holder);
}

// A lock file another account holds (it opened it while an admin had it open to others) is
// never taken from under it and never waited for past the lock wait: root's change refuses,
// naming the file, its mode and how to see who holds it, whether the file is still open to others
// or its mode was set back since; once the holder is gone, the next change takes the file back.
TEST_F(StateLocks, ALockHeldByAnotherAccountIsRefusedNamingTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  const fs::path lock = Machine() / ".state.lock";
  for (const bool setBack : {false, true}) {
    SCOPED_TRACE(setBack ? "its mode set back" : "still open to others");
    ASSERT_TRUE(ChangeTheHive(Machine(), "before")) << testsupport::StateLine();
    ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
    const pid_t holder = HoldAsAnotherAccount(lock, !setBack);
    ASSERT_GT(holder, 0);
    if (setBack) {
      ASSERT_TRUE(SetModeBack(lock));
    }
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "300", 1);
    errno = 0;
    EXPECT_FALSE(ChangeTheHive(Machine(), "after"));
    EXPECT_EQ(errno, EWOULDBLOCK);
    const std::string line = testsupport::StateLine();
    EXPECT_NE(line.find("fuser -v " + lock.string()), std::string::npos) << line;
    EXPECT_NE(line.find(setBack ? "mode 0600" : "mode 0644"), std::string::npos) << line;
    EXPECT_EQ(ReadAll(Machine() / "hive"), "before");
    kill(holder, SIGKILL);
    ExitOf(holder);
    EXPECT_TRUE(ChangeTheHive(Machine(), "after")) << testsupport::StateLine();
    unsetenv("SIGMORA_STATE_LOCK_WAIT_MS");
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

// A run of the same account is excluded by the lock file alone, whatever /proc shows: with /proc
// mounted hidepid=2 in a pid namespace of its own, an ordinary account's change stopped inside
// (its run not dumpable, so /proc hides it from its own account) keeps a second change of that
// account out until the lock wait ends, and then commits.
TEST_F(StateLocks, ARunOfItsOwnAccountIsExcludedWhatProcHides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount and pid namespace of its own";
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(home_.path(), Home()), "");
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWNS | CLONE_NEWPID) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      _exit(77);
    const pid_t first = fork();  // the namespace's first process
    if (first == 0) {
      if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=2") != 0) _exit(77);
      BecomeAnotherAccount(Home());
      prctl(PR_SET_DUMPABLE, 0);
      auto finish = PausedHiveChange(Home(), "first");
      setenv("SIGMORA_STATE_LOCK_WAIT_MS", "300", 1);
      const bool second = ChangeTheHive(Home(), "second");
      const int error = errno;
      const int committed = finish();
      if (second) _exit(10);  // ran beside the stopped change
      if (error != EWOULDBLOCK) _exit(11);
      if (committed != 0) _exit(12);
      _exit(ReadAll(Home() / "hive") == "first" ? 0 : 13);
    }
    _exit(ExitOf(first));
  }
  const int rc = ExitOf(outer);
  if (rc == 77) GTEST_SKIP() << "no mount or pid namespace of its own here";
  EXPECT_EQ(rc, 0) << "10: the second change ran beside the first; 11: not refused by the lock wait; 12: the first "
                      "failed; 13: the hive is not the first change's";
}

// All the waits of a run draw on one lock wait: a run that waited 4 s of its 6 for a read has
// about 2 s left for its change, not 6 again. The holder keeps the lock exclusive for 4 s after
// the run waits, then shared for 5 s: the run's change gives up before then (the lock is let go
// well after what the run has left, so that a slow machine does not pass it).
TEST_F(StateLocks, AllTheWaitsOfARunDrawOnOneLockWait) {
  ASSERT_TRUE(ChangeTheHive(Home(), "old hive")) << testsupport::StateLine();
  const int held = open((Home() / ".state.lock").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const pid_t run = fork();
  if (run == 0) {
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "6000", 1);
    if (!platform::ReadState([](const platform::StateView&) {})) _exit(3);
    _exit(ChangeTheHive(Home(), "late hive") ? 0 : errno == EWOULDBLOCK ? 4 : 5);
  }
  ASSERT_TRUE(SleepsWaiting(run)) << "the read did not wait";
  usleep(4000 * 1000);
  ASSERT_EQ(flock(held, LOCK_SH), 0);
  usleep(5000 * 1000);
  ASSERT_EQ(flock(held, LOCK_UN), 0);
  close(held);
  EXPECT_EQ(ExitOf(run), 4) << "0: the change waited a lock wait of its own; 3: the read failed; 5: another failure";
  EXPECT_EQ(ReadAll(Home() / "hive"), "old hive");
}

// In a state folder of its own, a lock file another account owns (an admin's chown) is never
// taken: the change is refused with a line naming the file's owner and mode and the command that
// gives it back.
TEST_F(StateLocks, ALockFileOfAnotherOwnerIsRefusedNamingTheMend) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(home_.path(), Home()), "");
  const fs::path lock = Home() / ".state.lock";
  const pid_t first = fork();
  if (first == 0) {
    BecomeAnotherAccount(Home());
    _exit(ChangeTheHive(Home(), "first") ? 0 : 1);
  }
  ASSERT_EQ(ExitOf(first), 0);
  ASSERT_EQ(chown(lock.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  const pid_t second = fork();
  if (second == 0) {
    BecomeAnotherAccount(Home());
    if (ChangeTheHive(Home(), "second")) _exit(1);
    const std::string line = testsupport::StateLine();
    const std::string mend = "chown " + std::to_string(kUnprivilegedId) + " " + lock.string() + " && chmod 600 " +
                             lock.string();
    if (line.find("belongs to root (uid 0) with mode 0644") == std::string::npos) _exit(2);
    _exit(line.find(mend) == std::string::npos ? 3 : 0);
  }
  EXPECT_EQ(ExitOf(second), 0) << "1: the change was made; 2: the owner or mode not named; 3: no mend";
  EXPECT_EQ(ReadAll(Home() / "hive"), "first");
}

// A stream of readers does not starve a change: a reader that comes while a change waits for the
// lock waits behind it, and reads what the change wrote.
TEST_F(StateLocks, AWaitingChangeKeepsNewReadersOut) {
  ASSERT_TRUE(ChangeTheHive(Home(), "old hive")) << testsupport::StateLine();
  auto endRead = RootRead();
  const pid_t change = fork();
  if (change == 0) {
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "60000", 1);
    _exit(ChangeTheHive(Home(), "changed") ? 0 : 1);
  }
  EXPECT_TRUE(SleepsWaiting(change)) << "the change did not wait for the read";
  const pid_t reader = fork();
  if (reader == 0) {
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "60000", 1);
    platform::StateRead read;
    _exit(!read.ok() ? 2 : ReadAll(Home() / "hive") == "changed" ? 0 : 1);
  }
  EXPECT_TRUE(SleepsWaiting(reader)) << "a new reader went past the waiting change";
  EXPECT_EQ(endRead(), 0);
  EXPECT_EQ(ExitOf(change), 0);
  EXPECT_EQ(ExitOf(reader), 0) << "the new reader did not read after the change";
}

// An older binary still running beside this one (during an upgrade) knows no gate: it took flock(2)
// on the same lock file, exclusive while it changed the state and shared while it read. A change of
// this one waits for either, a read of this one for its change only; and the older one's read and
// change wait while a change of this one holds.
TEST_F(StateLocks, AnOlderBinarysFlockAndThisOnesExcludeEachOther) {
  ASSERT_TRUE(ChangeTheHive(Home(), "old hive")) << testsupport::StateLine();  // the lock file is there
  const fs::path lock = Home() / ".state.lock";
  struct Row {
    int old;  // what the older binary holds
    bool change;  // what this one runs beside it: a change, or a read
    bool waits;
  };
  for (const Row row : {Row{LOCK_EX, true, true}, Row{LOCK_SH, true, true}, Row{LOCK_EX, false, true},
                        Row{LOCK_SH, false, false}}) {
    SCOPED_TRACE(std::string(row.old == LOCK_EX ? "older change" : "older read") + " beside a " +
                 (row.change ? "change" : "read"));
    auto endOld = Paused([&](const std::function<bool(bool)>& ready) {
      const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
      return ready(fd >= 0 && flock(fd, row.old) == 0) ? 0 : 1;
    });
    const pid_t now = fork();
    if (now == 0) {
      setenv("SIGMORA_STATE_LOCK_WAIT_MS", row.waits ? "60000" : "5000", 1);
      if (row.change) _exit(ChangeTheHive(Home(), "changed") ? 0 : 1);
      platform::StateRead read;
      _exit(read.ok() ? 0 : 1);
    }
    if (row.waits) {
      EXPECT_TRUE(SleepsWaiting(now));
    } else {
      EXPECT_EQ(ExitOf(now), 0) << "the read waited for the older binary's read";
    }
    if (row.change) {
      EXPECT_EQ(ReadAll(Home() / "hive"), "old hive");
    }
    EXPECT_EQ(endOld(), 0);
    if (row.waits) {
      EXPECT_EQ(ExitOf(now), 0);
    }
    ASSERT_TRUE(ChangeTheHive(Home(), "old hive")) << testsupport::StateLine();
  }
  for (const int old : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(old == LOCK_EX ? "older change" : "older read");
    auto commit = PausedHiveChange(Home(), "changed");
    const pid_t older = fork();
    if (older == 0) {
      const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
      _exit(fd >= 0 && flock(fd, old) == 0 && ReadAll(Home() / "hive") == "changed" ? 0 : 1);
    }
    EXPECT_TRUE(SleepsWaiting(older, true)) << "the older binary went past the change";
    EXPECT_EQ(commit(), 0) << testsupport::StateLine();
    EXPECT_EQ(ExitOf(older), 0) << "the older binary did not read after the change";
    ASSERT_TRUE(ChangeTheHive(Home(), "old hive")) << testsupport::StateLine();
  }
}

// A journal whose record is gone is final (a run killed while it dropped it after its commit):
// another account reads beside it at once, and root's next run takes it away.
TEST_F(StateLocks, AJournalWithoutItsRecordIsFinalToAnotherAccount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  ASSERT_TRUE(ChangeTheHive(Machine(), "committed")) << testsupport::StateLine();
  ASSERT_EQ(chmod((Machine() / "hive").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((Machine() / ".journal").c_str(), 0711), 0);
  std::ofstream(Machine() / ".journal/owner") << "1\n";
  ASSERT_EQ(chmod((Machine() / ".journal/owner").c_str(), 0644), 0);
  const pid_t other = fork();
  if (other == 0) {
    BecomeAnotherAccount(Nowhere());
    setenv("SIGMORA_STATE_LOCK_WAIT_MS", "60000", 1);
    platform::StateRead read;
    _exit(!read.ok() ? 1 : ReadAll(Machine() / "hive") == "committed" ? 0 : 2);
  }
  EXPECT_EQ(ExitOf(other), 0) << "refused (1) or read something else (2) beside a final journal";
  EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_FALSE(fs::exists(Machine() / ".journal"));
  EXPECT_EQ(ReadAll(Machine() / "hive"), "committed");
}

// A journal's owner file is locked before any other account can reach it: another account that
// keeps opening it and taking its lock fails no change of root's.
TEST_F(StateLocks, AnotherAccountAtTheJournalsOwnerFailsNoChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  ASSERT_TRUE(ChangeTheHive(Machine(), "before")) << testsupport::StateLine();
  const pid_t spinner = fork();
  if (spinner == 0) {
    BecomeAnotherAccount(Nowhere());
    for (;;) {
      for (const char* name : {".journal/owner", ".journal.new/owner"}) {
        const int fd = open((Machine() / name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        flock(fd, LOCK_SH | LOCK_NB);
        close(fd);
      }
    }
  }
  int failed = 0;
  std::string line;
  for (int n = 0; n < 60; ++n)
    if (!ChangeTheHive(Machine(), n % 2 ? "odd" : "even")) {
      ++failed;
      line = testsupport::StateLine();
    }
  kill(spinner, SIGKILL);
  ExitOf(spinner);
  EXPECT_EQ(failed, 0) << line;
  EXPECT_EQ(ReadAll(Machine() / "hive"), "odd");
}

// A change counter that cannot grow (the lock file at the file system's largest size, by an account
// the admin let write it, or by root itself) never stops a change: the count starts afresh in a new
// lock file, which a reader tells by its inode.
TEST_F(StateLocks, ACounterThatCannotGrowStopsNoChange) {
  const fs::path lock = Machine() / ".state.lock";
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "writable by others" : "its own");
    ASSERT_TRUE(ChangeTheHive(Machine(), "before"));
    if (open) {
      ASSERT_EQ(chmod(lock.c_str(), 0666), 0);
    }
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    off_t largest = 0;
    for (off_t size = std::numeric_limits<off_t>::max(); size > 0 && largest == 0; size /= 2)
      if (ftruncate(fd, size) == 0) largest = size;
    close(fd);
    ASSERT_GT(largest, 0);
    // Grown to the very last byte it can: one more fails.
    for (off_t step = largest / 2; step > 0; step /= 2)
      if (largest <= std::numeric_limits<off_t>::max() - step && truncate(lock.c_str(), largest + step) == 0)
        largest += step;
    struct stat before {};
    ASSERT_EQ(stat(lock.c_str(), &before), 0);
    EXPECT_TRUE(ChangeTheHive(Machine(), "after")) << testsupport::StateLine();
    EXPECT_EQ(ReadAll(Machine() / "hive"), "after");
    struct stat after {};
    ASSERT_EQ(stat(lock.c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_TRUE(ChangeTheHive(Machine(), "again")) << testsupport::StateLine();
  }
}

// Another account tells a running change from one whose run is gone by the kernel's lock of the
// journal's owner file, not by what the file says: a change whose owner line is empty or names a
// pid of another pid namespace is waited for while it runs, and commits.
TEST_F(StateLocks, ARunningChangeIsKnownByItsLockNotItsOwnerLine) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(home_.path(), Home()), "");
  fs::create_directories(home_.path() / "root");
  setenv("SIGMORA_HOME", (home_.path() / "root").c_str(), 1);
  for (const char* line : {"", "1 - 1\n"}) {
    SCOPED_TRACE(*line ? "a pid of another namespace" : "an empty owner line");
    auto finish = RootChange(true);
    std::ofstream(Machine() / ".journal/owner", std::ios::trunc) << line;
    const pid_t other = fork();
    if (other == 0) {
      BecomeAnotherAccount(Home());
      _exit(platform::RecoverStateJournals() ? 0 : 1);
    }
    EXPECT_TRUE(SleepsWaiting(other)) << "the other account called a running change unfinished";
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(ExitOf(other), 0);
  }
  EXPECT_EQ(ReadAll(Machine() / "hive"), "root's hive");
}

// One folder is one state folder under any name: the user's and the machine's variables naming it
// with a trailing or doubled slash, or through a link, change it as one.
TEST_F(StateLocks, OneFolderUnderTwoNamesIsOneStateFolder) {
  fs::create_symlink(Machine(), home_.path() / "link");
  for (const std::string& name : {Machine().string() + "/", Machine().parent_path().string() + "//machine",
                                 (home_.path() / "link").string()}) {
    SCOPED_TRACE(name);
    setenv("SIGMORA_HOME", name.c_str(), 1);
    EXPECT_TRUE(ChangeTheHive(name, "through the user's name")) << testsupport::StateLine();
    EXPECT_TRUE(ChangeTheHive(Machine(), "through the machine's name")) << testsupport::StateLine();
    EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
    EXPECT_EQ(ReadAll(Machine() / "hive"), "through the machine's name");
    EXPECT_FALSE(fs::exists(Machine() / ".journal"));
  }
  setenv("SIGMORA_HOME", Home().c_str(), 1);
}

// Another account's read without a lock sees a change that ran meanwhile even when the folder's
// time says nothing (a file system with one-second times, a clock set back): the change counter
// moved.
TEST_F(StateLocks, AReadWithoutALockSeesAChangeTheFolderTimeHides) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  OpenMachineToReaders();
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  int go[2], said[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(said), 0);
  const pid_t reader = fork();
  if (reader == 0) {
    BecomeAnotherAccount(Nowhere());
    platform::StateRead read;
    char c = read.ok() ? 'r' : 'x';
    if (write(said[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(3);
    c = read.Again() ? 'a' : 's';
    _exit(write(said[1], &c, 1) == 1 ? 0 : 4);
  }
  close(go[0]);
  close(said[1]);
  char c = 0;
  ASSERT_EQ(read(said[0], &c, 1), 1);
  EXPECT_EQ(c, 'r');
  struct stat before {};
  ASSERT_EQ(stat(Machine().c_str(), &before), 0);
  ASSERT_TRUE(ChangeTheHive(Machine(), "changed"));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, Machine().c_str(), times, 0), 0);  // the time as it was
  ASSERT_EQ(write(go[1], "g", 1), 1);
  ASSERT_EQ(read(said[0], &c, 1), 1);
  EXPECT_EQ(c, 'a') << "the read did not see the change";
  close(go[1]);
  close(said[0]);
  EXPECT_EQ(ExitOf(reader), 0);
}

// A request file (a file beside the state) whose change was killed, rewritten by its user, while
// NAME.before is taken (by a file, a link or a folder: an earlier undo, a neighbour in a shared
// folder): the undo finishes, the old content goes to the next free name, and no temporary second
// name of it stays.
TEST_F(StateLocks, AnUndoPutsTheOldContentAtTheNextFreeName) {
  const fs::path out = home_.path() / "out";
  const struct {
    const char* name;
    std::function<void(const fs::path&)> plant;
  } rows[] = {
      {"a file", [](const fs::path& p) { std::ofstream(p) << "a neighbour's"; }},
      {"a link", [](const fs::path& p) { fs::create_symlink("/nowhere", p); }},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path request = out / "req.p10";
    std::ofstream(request) << "old request";
    LeaveAnUndoOfARequest(request);
    row.plant(out / "req.p10.before");
    std::ofstream(request) << "the user's own";
    EXPECT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
    EXPECT_NE(testsupport::StateLine().find("req.p10.before.1"), std::string::npos)
        << testsupport::StateLine();
    EXPECT_FALSE(fs::exists(Home() / ".journal"));
    EXPECT_EQ(ReadAll(request), "the user's own");
    EXPECT_EQ(ReadAll(out / "req.p10.before.1"), "old request");
    EXPECT_TRUE(fs::exists(fs::symlink_status(out / "req.p10.before")));
    size_t names = 0;
    for (const auto& e : fs::directory_iterator(out)) {
      ++names;
      EXPECT_NE(e.path().filename().string().rfind(".tmp", 0), 0u) << "a temporary name stays: " << e.path();
    }
    EXPECT_EQ(names, 3u);
  }
}

// However many of the numbered names a neighbour took first, the undo puts the old content under a
// random free name, and its line names it: the state is never wedged.
TEST_F(StateLocks, AnUndoIsNotWedgedByEveryNumberedNameTaken) {
  const fs::path out = home_.path() / "out";
  fs::create_directories(out);
  const fs::path request = out / "r.req";
  std::ofstream(request) << "old request";
  LeaveAnUndoOfARequest(request);
  std::ofstream(out / "r.req.before") << "taken";
  for (int n = 1; n < 100; ++n) std::ofstream(out / ("r.req.before." + std::to_string(n))) << "taken";
  std::ofstream(request) << "the user's own";
  ASSERT_TRUE(platform::RecoverStateJournals()) << testsupport::StateLine();
  EXPECT_FALSE(fs::exists(Home() / ".journal"));
  EXPECT_EQ(ReadAll(request), "the user's own");
  std::string kept;
  for (const auto& e : fs::directory_iterator(out))
    if (ReadAll(e.path()) == "old request") kept = e.path().filename().string();
  ASSERT_EQ(kept.rfind("r.req.before.", 0), 0u) << kept;
  EXPECT_NE(testsupport::StateLine().find(kept), std::string::npos) << testsupport::StateLine();
}

// The lines say a wait in seconds as it was set, never rounded away.
TEST(StateLockWait, IsSaidInSecondsAsSet) {
  EXPECT_EQ(platform::state::WaitSeconds(1500), "1.5");
  EXPECT_EQ(platform::state::WaitSeconds(120000), "120");
  EXPECT_EQ(platform::state::WaitSeconds(250), "0.25");
  EXPECT_EQ(platform::state::WaitSeconds(0), "0");
}

// A folder outside the state folders is no step of a change: refused, and left where it is.
TEST_F(StateLocks, RemovingAFolderOutsideTheStateIsRefused) {
  const fs::path outside = home_.path() / "elsewhere";
  fs::create_directories(outside / "inner");
  platform::StateChange change;
  ASSERT_TRUE(change.Begin()) << testsupport::StateLine();
  EXPECT_FALSE(platform::RemoveStateFolder(change, outside.string()));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(fs::exists(outside / "inner"));
}

// The wait for a lock is a number of milliseconds from 0 to 120000; anything else is refused by
// name instead of quietly taken as the default.
TEST(StateLockWait, OnlyAWholeNumberInRangeIsTaken) {
  const struct {
    const char* value;
    bool taken;
    uint32_t ms;
  } cases[] = {{nullptr, true, 7}, {"", false, 7}, {"0", true, 0}, {"120000", true, 120000}, {"250", true, 250},
               {"-1", false, 7}, {"abc", false, 7}, {"200000", false, 7}, {"120001", false, 7}, {" 5", false, 7},
               {"5ms", false, 7}};
  for (const auto& c : cases) {
    const std::string shown = c.value ? c.value : "(unset)";
    if (c.value) setenv("SIGMORA_STATE_LOCK_WAIT_MS", c.value, 1);
    else unsetenv("SIGMORA_STATE_LOCK_WAIT_MS");
    uint32_t ms = 7;
    platform::SettingRefusal refusal;
    EXPECT_EQ(platform::StateLockWaitSetting(&ms, &refusal), c.taken) << shown;
    EXPECT_EQ(ms, c.ms) << shown;
    if (!c.taken) {
      EXPECT_NE(refusal.english.find("SIGMORA_STATE_LOCK_WAIT_MS"), std::string::npos) << refusal.english;
      EXPECT_NE(refusal.english.find("0 to 120000"), std::string::npos) << refusal.english;
    }
  }
  unsetenv("SIGMORA_STATE_LOCK_WAIT_MS");
}

}  // namespace
