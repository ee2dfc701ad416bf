// Changes of the stores and key containers are all or nothing, tested as a database tests its
// commits: each state-changing command runs with a preloaded library that fails its k-th
// file-changing call, or kills the process there (k = 1, 2, ... until the run no longer reaches
// k). A run the fault failed must leave every file as it was (the state folders and the files
// beside them, compared file by file), and the same command without a fault must then succeed; a
// run that succeeded in spite of the fault (it struck after the change held) must leave the change
// whole. After a kill, a command that only reads runs first; then every file is as before the
// run or as after a clean one, never a third way, and a retry succeeds.
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include "tests/commands/state_snapshot.h"
#include "tests/support/script_server.h"
#include "tests/support/unprivileged.h"

namespace e2e {
namespace {

// What a folder holds: the fixture's own files and a test CA's are not state.
Snapshot Take(const fs::path& root) {
  return TakeSnapshot(root, [](const std::string& rel, const std::string& name) {
    return rel.rfind(".fault", 0) == 0 || rel == ".shim-report" || rel == "ca" || rel.rfind("ca/", 0) == 0 ||
           name == ".stdin";
  });
}

// Runs `cmd` in `dir` with its output dropped and gives its wait status. The child first calls
// `prepare`, and ends with 125 when that fails. A run that stops (the preloaded library's "stop"
// action) calls `stopped` while it is stopped, and is then killed.
int RunQuietly(const Command& cmd, const fs::path& dir, const std::function<bool()>& prepare = {},
               const std::function<void()>& stopped = {}) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (prepare && !prepare()) _exit(125);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(dir.c_str()) != 0) _exit(127);
    execve(cmd.argv[0], cmd.argv.data(), cmd.envp.data());
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, WUNTRACED);
  if (WIFSTOPPED(st)) {
    if (stopped) stopped();
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  return st;
}

// The tables count flushes as steps and fail the run or kill it there; what a flush costs on a
// disk plays no part in them (the power-cut tests check what reaches the disk). Their folders are
// made in memory, under /dev/shm when it is a tmpfs with room, so that their thousands of steps do
// not wait for the disk; elsewhere under the system's temporary folder (empty path).
fs::path FlushFreeParent() {
  struct statfs shm {};
  if (statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0 &&
      static_cast<unsigned long long>(shm.f_bavail) * shm.f_bsize >= (256ull << 20))
    return "/dev/shm";
  return {};
}

class StateFaults;

struct Case {
  const char* name;
  void (*setUp)(StateFaults& t);
  bool platformTool;  // sigmora-platform rather than sigmora
  std::vector<std::string> args;  // "@name" is the PKI's file `name`
  bool varies;  // what the command writes differs from run to run (new keys, a newly issued
                // certificate): a retry's files are compared by name and mode only
  bool fails = false;  // the command fails after its change holds (a CA that is down): kills only
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StateFaults : public Commands {
 public:
  void SetUp() override {
    SKIP_WITHOUT_PRELOAD();
    Commands::SetUpIn(FlushFreeParent());
  }

  // A local CA whose web pages hold the request pending and then issue it (server files in ca/).
  void StartCa() {
    fs::create_directories(dir_ / "ca");
    WriteFile(dir_ / "ca/policy.json", R"({"newreq": "pend", "chkpnd": "issue"})");
    ca_ = std::make_unique<testsupport::ScriptServer>(
        std::string(SIGMORA_SOURCE_DIR) + "/tests/enroll/windows_ca_server.py", (dir_ / "ca/port").string(),
        std::vector<std::string>{"--dir", (dir_ / "ca").string(), "--ca-cert", P("root.pem"), "--ca-key",
                                 P("root.key"), "--policy", (dir_ / "ca/policy.json").string()});
    ASSERT_NE(ca_->port(), 0);
    caUrl_ = "http://127.0.0.1:" + std::to_string(ca_->port()) + "/certsrv";
  }
  const std::string& caUrl() const { return caUrl_; }

  using Commands::Import;
  using Commands::InstallPki;
  using Commands::P;
  using Commands::Run;
  const fs::path& dir() const { return dir_; }

  // Issues a certificate for the request file with the PKI's root.
  void IssueFor(const std::string& request, const std::string& out) {
    ASSERT_EQ(std::system(("openssl x509 -req -inform DER -in " + Quote((dir_ / request).string()) + " -CA " +
                           Quote(P("root.pem")) + " -CAkey " + Quote(P("root.key")) + " -set_serial 77 -days 10 -out " +
                           Quote((dir_ / out).string()) + " 2>/dev/null")
                              .c_str()),
              0);
  }

 protected:
  // Empties the test folder but for the fixture's own files.
  void Clear() {
    std::vector<fs::path> doomed;
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".fault", 0) != 0 && e.path().filename() != ".stdin") doomed.push_back(e.path());
    for (const fs::path& p : doomed) fs::remove_all(p);
  }
  // Puts the folder back to what `saved` holds.
  void Restore(const fs::path& saved) {
    Clear();
    fs::copy(saved, dir_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }

  // One run, failing its call `failAt` (0: none) with `error`, or killed there (`error` 0).
  RunResult RunCase(const Case& c, long failAt, int error) {
    extraEnv_ = {"LD_PRELOAD=" + std::string(FILE_SHIM_LIBRARY), "SHIM_AT=" + std::to_string(failAt),
                 std::string("SHIM_ACTION=") + (error ? "fail" : "kill"), "SHIM_ERRNO=" + std::to_string(error),
                 "SHIM_REPORT=" + (dir_ / ".fault-report").string(), MadeKeys()};
    if (persist_) extraEnv_.push_back("SHIM_PERSIST=1");
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? P(a.substr(1)) : a == "$CA" ? caUrl_ : a);
    RunResult r = Exec(c.platformTool ? SIGMORA_PLATFORM_EXE : SIGMORA_EXE, args);
    extraEnv_.clear();
    if (c.platformTool) r.code = r.status == 0 ? 0 : 0xFFFFFFFF;
    return r;
  }

  // The state before the run, saved beside it, and what a clean run leaves.
  void Prepare(const Case& c) {
    // The state folders themselves are there (they hold the journal of a change, so it cannot undo
    // their making).
    for (const char* home : {"user", "machine"}) fs::create_directories(dir_ / home);
    if (c.setUp) c.setUp(*this);
    ASSERT_FALSE(HasFatalFailure());
    before_ = Take(dir_);
    saved_ = dir_ / ".fault-saved";
    fs::create_directories(saved_);
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".fault", 0) != 0 && e.path().filename() != ".stdin")
        fs::copy(e.path(), saved_ / e.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    RunResult clean = RunCase(c, 0, EIO);
    if (!c.fails) {
      ASSERT_EQ(clean.code, 0u) << clean.out;
    }
    after_ = Take(dir_);
    ASSERT_FALSE(before_ == after_) << "the command changed nothing";
  }

  bool Same(const Case& c, const Snapshot& a, const Snapshot& b) const { return c.varies ? Shape(a) == Shape(b) : a == b; }

  // Runs `sigmora-platform list`, killed at its file-changing call `at` (0: none), as the next
  // run after a failure or a kill: it finishes what that run left.
  RunResult ListKilledAt(long at) {
    if (at > 0)
      extraEnv_ = {"LD_PRELOAD=" + std::string(FILE_SHIM_LIBRARY), "SHIM_AT=" + std::to_string(at), "SHIM_ACTION=kill",
                   "SHIM_REPORT=" + (dir_ / ".fault-report").string()};
    RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"list"});
    extraEnv_.clear();
    return r;
  }
  bool Journals() const { return fs::exists(dir_ / "user/.journal") || fs::exists(dir_ / "machine/.journal"); }

  // The one loop of every table: for k = 1, 2, ... the state before the run is put back, `run`
  // runs with its k-th file-changing call struck, and `judge` looks at what that left, until a run
  // no longer reaches k (then `unreached` gets that run) or a step failed. The steps struck.
  long EachStep(const std::function<RunResult(long k)>& run,
                const std::function<void(long k, const RunResult& r, const std::string& report)>& judge,
                const std::function<void(const RunResult& r)>& unreached = {}) {
    long struck = 0;
    for (long k = 1;; ++k) {
      Restore(saved_);
      const RunResult r = run(k);
      const std::string report = Report();
      if (report.find("hit=1") == std::string::npos) {
        if (unreached) unreached(r);
        break;
      }
      ++struck;
      judge(k, r, report);
      if (HasFailure()) break;
    }
    return struck;
  }

  Snapshot before_, after_;
  fs::path saved_;
  bool persist_ = false;  // the fault stays in the struck call's folder (SHIM_PERSIST)

  std::string Report() { return ReadFile(dir_ / ".fault-report"); }

  std::unique_ptr<testsupport::ScriptServer> ca_;
  std::string caUrl_;
};

class StateFaultTable : public StateFaults, public ::testing::WithParamInterface<Case> {};

// For k = 1, 2, ... the k-th file-changing call fails, with EIO (a failing disk) for odd k and
// ENOSPC (a full one) for even k, until the run no longer reaches k.
TEST_P(StateFaultTable, EveryStepIsAllOrNothing) {
  const Case& c = GetParam();
  if (c.fails) GTEST_SKIP() << "the command fails without a fault";
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  const Snapshot& before = before_;
  const Snapshot& after = after_;
  const fs::path& saved = saved_;
  const auto same = [&](const Snapshot& a, const Snapshot& b) { return Same(c, a, b); };

  bool retried = false;
  const long struck = EachStep(
      [&](long k) { return RunCase(c, k, k % 2 ? EIO : ENOSPC); },
      [&](long k, const RunResult& r, const std::string& report) {
        if (r.code != 0) {
          // Failed: not a file changed. Then the same command succeeds; with every file as it was,
          // that is the run without a fault again, so it is run once, after the first failure.
          const Snapshot now = Take(dir_);
          EXPECT_TRUE(before == now) << "k=" << k << " " << report << " changed:" << Diff(before, now) << "\n" << r.out;
          if (!retried) {
            retried = true;
            Restore(saved);  // the same files (a test CA's besides: its request is pending again)
            RunResult retry = RunCase(c, 0, EIO);
            EXPECT_EQ(retry.code, 0u) << "k=" << k << " retry: " << retry.out;
            const Snapshot again = Take(dir_);
            EXPECT_TRUE(same(after, again)) << "k=" << k << " retry:" << Diff(after, again);
          }
        } else {
          // The fault struck once the change held: the change is whole (once the next run has
          // cleared what the interrupted clean-up left).
          Exec(SIGMORA_PLATFORM_EXE, {"list"});
          const Snapshot now = Take(dir_);
          EXPECT_TRUE(same(after, now)) << "k=" << k << " " << report << Diff(after, now);
        }
      },
      [&](const RunResult& r) { EXPECT_EQ(r.code, 0u) << r.out; });
  EXPECT_GT(struck, 0) << "no file-changing call was counted: the preloaded library does not work";
  EXPECT_TRUE(retried) << "no fault failed the command";
}

class StateKillTable : public StateFaults, public ::testing::WithParamInterface<Case> {};

// For k = 1, 2, ... the process is killed at its k-th file-changing call, as a power cut would
// end it, until the run no longer reaches k. A command that only reads runs next (it undoes what
// the kill left); then every file is as before the run, or as after a clean one.
TEST_P(StateKillTable, AKillAtAnyStepLeavesTheStateBeforeOrAfter) {
  const Case& c = GetParam();
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  bool retried = false;
  const long struck = EachStep(
      [&](long k) { return RunCase(c, k, 0); },
      [&](long k, const RunResult&, const std::string& report) {
        const RunResult read = Exec(SIGMORA_PLATFORM_EXE, {"list"});
        EXPECT_EQ(read.status, 0) << "k=" << k << " " << read.out;
        const Snapshot now = Take(dir_);
        if (now == before_) {
          if (!retried) {
            retried = true;
            Restore(saved_);  // the same files (a test CA's besides: its request is pending again)
            RunResult retry = RunCase(c, 0, EIO);
            if (!c.fails) {
              EXPECT_EQ(retry.code, 0u) << "k=" << k << " retry: " << retry.out;
            }
            const Snapshot again = Take(dir_);
            EXPECT_TRUE(Same(c, after_, again)) << "k=" << k << " retry:" << Diff(after_, again);
          }
        } else {
          EXPECT_TRUE(Same(c, after_, now)) << "k=" << k << " " << report << " neither before nor after:"
                                           << Diff(before_, now) << " /" << Diff(after_, now);
        }
      },
      [&](const RunResult& r) {
        if (!c.fails) {
          EXPECT_EQ(r.code, 0u) << r.out;
        }
      });
  EXPECT_GT(struck, 0) << "no file-changing call was counted: the preloaded library does not work";
  EXPECT_TRUE(retried) << "no kill struck before the change held";
}

class StatePersistingFaultTable : public StateFaults, public ::testing::WithParamInterface<Case> {};

// For k = 1, 2, ... the k-th file-changing call fails, and so does every later one in the same
// folder, the run's own undo included, as on a disk that stays full or broken. Once the fault is
// gone the next run finishes what that run could not: every file is as before the run or as after
// a clean one, and a run that reported success left the change whole.
TEST_P(StatePersistingFaultTable, AFaultThatStaysLeavesTheStateBeforeOrAfter) {
  const Case& c = GetParam();
  if (c.fails) GTEST_SKIP() << "the command fails without a fault";
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  bool undone = false;
  const long struck = EachStep(
      [&](long k) {
        persist_ = true;
        RunResult r = RunCase(c, k, k % 2 ? EIO : ENOSPC);
        persist_ = false;
        return r;
      },
      [&](long k, const RunResult& r, const std::string& report) {
        // A state file is its change's to undo: never said to stand as an output would be.
        EXPECT_EQ(r.out.find("stands under its name"), std::string::npos) << "k=" << k << " " << report << "\n" << r.out;
        const RunResult next = ListKilledAt(0);
        EXPECT_EQ(next.status, 0) << "k=" << k << " " << report << "\n" << r.out << "\n" << next.out;
        const Snapshot now = Take(dir_);
        if (now == before_) {
          undone = true;
          EXPECT_NE(r.code, 0u) << "k=" << k << " " << report << ": reported done, but undone";
        } else {
          EXPECT_TRUE(Same(c, after_, now)) << "k=" << k << " " << report << " neither before nor after:"
                                           << Diff(before_, now) << " /" << Diff(after_, now) << "\n" << r.out;
        }
      },
      [&](const RunResult& r) { EXPECT_EQ(r.code, 0u) << r.out; });
  EXPECT_GT(struck, 0) << "no file-changing call was counted: the preloaded library does not work";
  EXPECT_TRUE(undone) << "no fault struck before the change held";
}

class StateRecoveryKillTable : public StateFaults, public ::testing::WithParamInterface<Case> {};

// A run killed in the middle of its change leaves journals; the next run that finishes them is
// killed in turn at each of its own steps, m = 1, 2, ...; then a run without a kill ends the
// recovery: every file is as before the first run or as after a clean one. The first run is
// killed where it left journals: at the first, a middle and the last such step.
TEST_P(StateRecoveryKillTable, AKillAtAnyStepOfARecoveryLeavesTheStateBeforeOrAfter) {
  const Case& c = GetParam();
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<long> left;  // the steps whose kill leaves journals
  EachStep([&](long k) { return RunCase(c, k, 0); },
           [&](long k, const RunResult&, const std::string&) {
             if (Journals()) left.push_back(k);
           });
  ASSERT_FALSE(left.empty()) << "no kill left a journal";
  long recovered = 0;
  for (const long k : {left.front(), left[left.size() / 2], left.back()}) {
    for (long m = 1;; ++m) {
      Restore(saved_);
      RunCase(c, k, 0);
      ListKilledAt(m);
      const bool hit = Report().find("hit=1") != std::string::npos;
      const RunResult last = ListKilledAt(0);
      EXPECT_EQ(last.status, 0) << "k=" << k << " m=" << m << " " << last.out;
      const Snapshot now = Take(dir_);
      EXPECT_TRUE(now == before_ || Same(c, after_, now))
          << "k=" << k << " m=" << m << " neither before nor after:" << Diff(before_, now) << " /" << Diff(after_, now);
      EXPECT_FALSE(Journals()) << "k=" << k << " m=" << m;
      if (!hit || HasFailure()) break;
      ++recovered;
    }
    if (HasFailure()) break;
  }
  EXPECT_GT(recovered, 0) << "no recovery was killed: it changed no file";
}

const Case kCases[] = {
    {"ImportWithAStoreEntry", nullptr, true,
     {"import", "--container", "alpha", "--key", "@alpha.key", "--cert", "@alpha.pem", "--store", "My"}, false},
    {"DeleteAContainer", [](StateFaults& t) { t.Import("alpha", "My"); }, true, {"delete", "--container", "alpha"}, false},
    {"CspCert", [](StateFaults& t) { t.Import("alpha", ""); }, false,
     {"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duMy"}, false},
    {"CopyCertOfTwoCertificates",
     [](StateFaults& t) {
       ASSERT_EQ(std::system(("openssl crl2pkcs7 -nocrl -certfile " + Quote(t.P("alpha.pem")) + " -certfile " +
                              Quote(t.P("gamma.pem")) + " -outform DER -out " + Quote((t.dir() / "both.p7b").string()))
                                 .c_str()),
                 0);
     },
     false, {"-copycert", "-f", "both.p7b", "-nochain", "-all", "-duAddressBook"}, false},
    {"DelCertOfTwoCertificates", [](StateFaults& t) { t.InstallPki({"alpha", "gamma"}); }, false,
     {"-delcert", "-dn", "O=Beta", "-uMy", "-norev", "-yes"}, false},
    // Over an older request file, which a clean run replaces (keeping its mode) and an undo puts back.
    {"CreatRqstWithItsNewContainer",
     [](StateFaults& t) {
       WriteFile(t.dir() / "r.der", "an older request");
       fs::permissions(t.dir() / "r.der", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                       fs::perm_options::replace);
     },
     false,
     {"-creatrqst", "r.der", "-der", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "rq", "-keysize", "1024"}, true},
    {"InstCert",
     [](StateFaults& t) {
       ASSERT_EQ(t.Run({"-copycert", "-f", t.P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
       ASSERT_EQ(
           t.Run({"-creatrqst", "r.der", "-der", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "rq", "-keysize", "1024"})
               .code,
           0u);
       t.IssueFor("r.der", "r.pem");
     },
     false, {"-instcert", "r.pem", "-provtype", "24", "-cont", "rq"}, false},
    // The CA road's installation of an answer (its files are put back with the folder before each
    // run, so the request is pending again).
    {"PendCertFromTheCa",
     [](StateFaults& t) {
       ASSERT_EQ(t.Run({"-copycert", "-f", t.P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
       t.StartCa();
       ASSERT_FALSE(t.HasFatalFailure());
       const RunResult r = t.Run({"-creatcert", "-CA", t.caUrl(), "-rdn", "CN=Fault", "-provtype", "24", "-cont", "w",
                                  "-keysize", "1024", "-FileID", "id.bin"});
       ASSERT_EQ(r.code, 0u) << r.out;
     },
     false, {"-pendcert", "-CA", "$CA", "-FileID", "id.bin", "-provtype", "24", "-cont", "w"}, true},
    {"ImportPfxWithItsChain",
     [](StateFaults& t) {
       ASSERT_EQ(std::system(("openssl pkcs12 -export -inkey " + Quote(t.P("alpha.key")) + " -in " +
                              Quote(t.P("alpha.pem")) + " -certfile " + Quote(t.P("root.pem")) +
                              " -passout pass:p -out " + Quote((t.dir() / "a.pfx").string()))
                                 .c_str()),
                 0);
     },
     true, {"import", "--container", "alpha", "--pfx", "a.pfx", "--password", "p", "--store", "My", "--machine"}, false},
    {"ImportAMachineRoot", nullptr, true, {"import", "--cert", "@root.pem", "--store", "Root", "--machine"}, false},
    // The store's index is brought along in the same change (a part and the head rewritten).
    {"ImportIntoAStoreWithItsIndex", [](StateFaults& t) { t.InstallPki({"alpha"}); }, true,
     {"import", "--cert", "@gamma.pem", "--store", "My"}, false},
    // An index of the first layout (256 parts) laid out anew for the store's size: one part
    // written, the old ones removed, in the same change.
    {"ImportLaysOutAnIndexOfTheFirstLayoutAnew",
     [](StateFaults& t) {
       t.InstallPki({"alpha", "old", "signer"});
       ToFirstIndexLayout(t.dir() / "user/stores/My");
     },
     true, {"import", "--cert", "@gamma.pem", "--store", "My"}, false},
    {"CreatRqstInTheMachinesFolder", nullptr, false,
     {"-creatrqst", "r.der", "-der", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "rq", "-keysize", "1024", "-km"},
     true},
    {"CreatCertFromACaThatAnswers",
     [](StateFaults& t) {
       ASSERT_EQ(t.Run({"-copycert", "-f", t.P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
       t.StartCa();
     },
     false, {"-creatcert", "-CA", "$CA", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "w", "-keysize", "1024"}, true},
    {"CreatCertFromACaThatIsDown", nullptr, false,
     {"-creatcert", "-CA", "http://127.0.0.1:9/certsrv", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "w",
      "-keysize", "1024"},
     true, true},
};

INSTANTIATE_TEST_SUITE_P(StateChanges, StateFaultTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(StateChanges, StateKillTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(StateChanges, StatePersistingFaultTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
// A change in one state folder, and one over both folders with the request file beside them.
INSTANTIATE_TEST_SUITE_P(StateChanges, StateRecoveryKillTable,
                         ::testing::Values(kCases[0], kCases[10]),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- Outputs: a failure after the new file took its name ----

class OutputFaultTable : public StateFaults, public ::testing::WithParamInterface<Case> {};

// For k = 1, 2, ... the k-th file-changing call fails; then again with every later call in the
// same folder failing too. A run that failed leaves every file as it was: a failure after the new
// file took its name (the folder's flush) puts back what the name held, so that a retry does not
// do the change twice (a co-signer added twice). Only where nothing can be put back (the folder
// stays broken) may the change stand behind a failure, whole, and a line says so.
TEST_P(OutputFaultTable, AFailedRunPutsBackWhatTheNameHeldOrSaysWhatStands) {
  const Case& c = GetParam();
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  for (const bool stays : {false, true}) {
    bool putBack = false;
    const long struck = EachStep(
        [&](long k) {
          persist_ = stays;
          RunResult r = RunCase(c, k, EIO);
          persist_ = false;
          return r;
        },
        [&](long k, const RunResult& r, const std::string& report) {
          const std::string what = "k=" + std::to_string(k) + (stays ? " staying " : " ") + report;
          // A temporary file the broken folder kept is named by the run; it is not the change.
          const std::string left = "A temporary file could not be removed: '";
          for (size_t at = r.out.find(left); at != std::string::npos; at = r.out.find(left, at + 1)) {
            const size_t from = at + left.size();
            fs::remove(r.out.substr(from, r.out.find('\'', from) - from));
          }
          const Snapshot now = Take(dir_);
          const bool stands = r.out.find("stands under its name") != std::string::npos;
          if (r.code == 0) {
            EXPECT_TRUE(Same(c, after_, now)) << what << " ended 0:" << Diff(after_, now) << "\n" << r.out;
          } else if (now == before_) {
            EXPECT_FALSE(stands) << what << "\n" << r.out;
            putBack = putBack || report.find("call=fsync") != std::string::npos;
          } else {
            EXPECT_TRUE(stays) << what << " failed, and changed:" << Diff(before_, now) << "\n" << r.out;
            EXPECT_TRUE(Same(c, after_, now)) << what << " neither before nor after:" << Diff(after_, now);
            EXPECT_TRUE(stands) << what << ": the change stands unsaid\n" << r.out;
          }
        },
        [&](const RunResult& r) { EXPECT_EQ(r.code, 0u) << r.out; });
    EXPECT_GT(struck, 0) << "no file-changing call was counted: the preloaded library does not work";
    if (!stays) {
      EXPECT_TRUE(putBack) << "no failed flush was met";
    }
  }
}

void SignedDocument(StateFaults& t) {
  t.InstallPki({"alpha", "gamma"});
  WriteFile(t.dir() / "doc.txt", "signed document\n");
  ASSERT_EQ(t.Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "doc.sig"}).code, 0u);
}

const Case kOutputCases[] = {
    {"AddSignInPlace", SignedDocument, false, {"-addsign", "-dn", "CN=Gamma", "doc.sig"}, true},
    // Over an older file of another mode, and to a name that was free.
    {"SignOverAnOlderFile",
     [](StateFaults& t) {
       SignedDocument(t);
       WriteFile(t.dir() / "out.sig", "an older signature");
       fs::permissions(t.dir() / "out.sig", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                       fs::perm_options::replace);
     },
     false, {"-sign", "-dn", "CN=Alpha", "doc.txt", "out.sig"}, true},
    {"SignToANewName", SignedDocument, false, {"-sign", "-dn", "CN=Alpha", "doc.txt", "new.sig"}, true},
    {"VerifyOverAnOlderFile",
     [](StateFaults& t) {
       SignedDocument(t);
       WriteFile(t.dir() / "out.txt", "an older content");
     },
     false, {"-verify", "-dn", "CN=Alpha", "doc.sig", "out.txt"}, false},
};
INSTANTIATE_TEST_SUITE_P(Outputs, OutputFaultTable, ::testing::ValuesIn(kOutputCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

#ifdef FAULT_SHIM_LIBRARY
// The checks and locks a change rests on, and a change short of descriptors: a check that cannot
// be made fails the run with the system's reason, never passes; a lock this run cannot let go is
// never waited for; and a failed change leaves no journal or lock file of its own behind.
class StateChecks : public StateFaults, public ::testing::WithParamInterface<Case> {
 protected:
  // Runs the case with its k-th call of `kind` failing with EIO (k 0: none, the calls counted):
  // what it said, and *calls the count of that kind. The state's waits are bounded well above
  // what any run here needs, so that a run waiting for itself shows as the line it ends with.
  RunResult Struck(const Case& c, const std::string& kind, long k, long* calls = nullptr, int error = EIO) {
    const fs::path report = dir_ / ".fault-calls";
    fs::remove(report);
    extraEnv_ = {"LD_PRELOAD=" + std::string(FAULT_SHIM_LIBRARY), "FAULT_KIND=" + kind, "FAULT_AT=" + std::to_string(k),
                 "FAULT_ERRNO=" + std::to_string(error), "FAULT_REPORT=" + report.string(),
                 "SIGMORA_STATE_LOCK_WAIT_MS=15000"};
    RunResult r = Exec(c.platformTool ? SIGMORA_PLATFORM_EXE : SIGMORA_EXE, Args(c));
    extraEnv_.clear();
    if (calls != nullptr) {
      // The program's own line (the first: a process it starts reports after it).
      const std::string line = ReadFile(report);
      const size_t at = line.find(" " + kind + "=");
      *calls = at == std::string::npos ? 0 : std::atol(line.c_str() + at + kind.size() + 2);
    }
    return r;
  }
  // Runs the case with at most `files` descriptors open.
  RunResult Short(const Case& c, int files) {
    std::vector<std::string> args = {"-c", "ulimit -n " + std::to_string(files) + " && exec \"$0\" \"$@\"",
                                      c.platformTool ? SIGMORA_PLATFORM_EXE : SIGMORA_EXE};
    for (const std::string& a : Args(c)) args.push_back(a);
    return Exec("/bin/sh", args);
  }
  std::vector<std::string> Args(const Case& c) const {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a[0] == '@' ? P(a.substr(1)) : a);
    return args;
  }
  // What the state folders hold of a journal or a lock file of a change's own.
  std::string Litter() const {
    std::string found;
    for (const char* home : {"user", "machine"})
      for (const char* name : {".journal", ".journal.new", ".state.lock.fresh"})
        if (fs::exists(fs::symlink_status(dir_ / home / name))) found += std::string(" ") + home + "/" + name;
    return found;
  }
  // The run left the state as it was (a failure) or as a clean run leaves it (success), and no
  // litter.
  void Judge(const Case& c, const RunResult& r, const std::string& what) {
    const Snapshot now = Take(dir_);
    if (r.status != 0) {
      EXPECT_TRUE(now == before_) << what << " changed:" << Diff(before_, now) << "\n" << r.out;
    } else {
      EXPECT_TRUE(Same(c, after_, now)) << what << " ended 0, not as a clean run:" << Diff(after_, now) << "\n" << r.out;
    }
    EXPECT_EQ(Litter(), "") << what << "\n" << r.out;
  }
};

// Each fstatfs and each flock of the change fails in turn. The file system's type that cannot be
// told refuses the change (the check guards the mounts where that call fails); a lock that cannot
// be taken or let go fails the run with its reason, never makes it wait for itself.
TEST_P(StateChecks, ACheckOrLockThatCannotBeMadeFailsTheRunWithItsReason) {
  const Case& c = GetParam();
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  for (const std::string kind : {"fstatfs", "flock"}) {
    long calls = 0;
    Restore(saved_);
    ASSERT_EQ(Struck(c, kind, 0, &calls).status, 0);
    ASSERT_GT(calls, 0) << kind << ": none counted";
    for (long k = 1; k <= calls; ++k) {
      Restore(saved_);
      const RunResult r = Struck(c, kind, k);
      const std::string what = kind + " " + std::to_string(k) + " of " + std::to_string(calls);
      if (kind == "fstatfs") {
        EXPECT_NE(r.status, 0) << what << ": the change was made without its file system known\n" << r.out;
      }
      if (r.status != 0) {
        std::string said = r.out;
        std::transform(said.begin(), said.end(), said.begin(), [](unsigned char ch) { return std::tolower(ch); });
        // In the system's words, or the program's own for an I/O error.
        EXPECT_TRUE(said.find("input/output error") != std::string::npos ||
                    said.find("cannot read from the specified device") != std::string::npos ||
                    said.find("cannot write to the specified device") != std::string::npos)
            << what << ": no reason\n" << r.out;
      }
      EXPECT_EQ(r.out.find("kept the state folder"), std::string::npos) << what << ": waited for itself\n" << r.out;
      Judge(c, r, what);
      if (HasFailure()) return;
    }
  }
}

// A lock the file system cannot take (ENOLCK), a lock file or another file that cannot be looked
// at (each fstat failing in turn), a rename that cannot promise not to replace a name (a file
// system without RENAME_NOREPLACE): the run fails with the reason as the system gives it, never
// with another (access denied, a file changed while it was read, a bare code), and leaves the
// state as it was.
TEST_P(StateChecks, AFailureSaysTheSystemsOwnReason) {
  const Case& c = GetParam();
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  const auto says = [](const std::string& out, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return out.find(w) != std::string::npos; });
  };
  const struct {
    const char* kind;
    int error;
  } rows[] = {{"flock", ENOLCK}, {"fstat", EIO}};
  for (const auto& row : rows) {
    long calls = 0;
    Restore(saved_);
    ASSERT_EQ(Struck(c, row.kind, 0, &calls).status, 0);
    for (long k = 1; k <= calls; ++k) {
      Restore(saved_);
      const RunResult r = Struck(c, row.kind, k, nullptr, row.error);
      const std::string what = std::string(row.kind) + " " + std::to_string(k) + " of " + std::to_string(calls);
      if (r.status != 0) {
        if (row.error == ENOLCK) {
          EXPECT_TRUE(says(r.out, {"No locks available"})) << what << "\n" << r.out;
        } else {
          EXPECT_TRUE(says(r.out, {"Input/output error", "input/output error", "cannot read from the specified device",
                                   "cannot write to the specified device"}))
              << what << ": no reason\n" << r.out;
        }
        EXPECT_FALSE(says(r.out, {"Access is denied", "Operation not permitted", "changed while it was read"}))
            << what << ": another reason\n" << r.out;
      }
      Judge(c, r, what);
      if (HasFailure()) return;
    }
  }
  // No rename that promises not to replace: the journal (a folder) cannot be made safely, and the
  // run says why.
  Restore(saved_);
  extraEnv_ = {"LD_PRELOAD=" + std::string(FILE_SHIM_LIBRARY), "SIGMORA_NO_RENAME_NOREPLACE=1"};
  const RunResult r = Exec(c.platformTool ? SIGMORA_PLATFORM_EXE : SIGMORA_EXE, Args(c));
  extraEnv_.clear();
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_TRUE(says(r.out, {"Invalid argument"})) << "no reason\n" << r.out;
  Judge(c, r, "no RENAME_NOREPLACE");
}

// The change runs with 8 to 24 descriptors: whatever it cannot do for want of them, it leaves the
// state as it was or as a clean run does, and no journal, half-made or whole, behind; but for one
// whose undo itself lacked them, which a line names and the next run finishes.
TEST_P(StateChecks, AChangeShortOfDescriptorsLeavesNoJournal) {
  const Case& c = GetParam();
  Prepare(c);
  ASSERT_FALSE(HasFatalFailure());
  bool failed = false;
  for (int files = 8; files <= 24; ++files) {
    Restore(saved_);
    const RunResult r = Short(c, files);
    const std::string what = "ulimit -n " + std::to_string(files);
    failed = failed || r.status != 0;
    const std::string litter = Litter();
    if (r.status != 0 && (litter == " user/.journal" || litter == " machine/.journal")) {
      const std::string journal = (dir_ / litter.substr(1)).string();
      EXPECT_NE(r.out.find(journal), std::string::npos) << what << ": " << journal << " left unsaid\n" << r.out;
      ListKilledAt(0);  // the next run
    }
    Judge(c, r, what);
    if (HasFailure()) return;
  }
  EXPECT_TRUE(failed) << "no limit failed the change";
}

const Case kCheckCases[] = {
    {"CopyCertIntoAddressBook", nullptr, false, {"-copycert", "-f", "@stray.pem", "-duAddressBook", "-nochain"}, false},
    {"ImportCertIntoAddressBook", nullptr, true, {"import", "--cert", "@stray.pem", "--store", "AddressBook"}, false},
    {"ImportCrl", nullptr, true, {"import", "--crl", "@root.crl.der"}, false},
    kCases[0],  // an import of a key with its certificate
    kCases[4],  // -delcert
    kCases[8],  // import --pfx
};
INSTANTIATE_TEST_SUITE_P(StateChanges, StateChecks, ::testing::ValuesIn(kCheckCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A lock file an admin opened to others is taken back by the next change: its counter never goes
// back (a reader without the lock could take a count it saw before for no change), and the old
// file, once exchanged out, is removed or named.
class StateTakeBack : public StateChecks {
 protected:
  static void OpenTheLockToOthers(StateFaults& t) {
    ASSERT_EQ(t.Run({"-copycert", "-f", t.P("alpha.pem"), "-duAddressBook", "-nochain"}).code, 0u);
    ASSERT_EQ(chmod((t.dir() / "user/.state.lock").c_str(), 0644), 0);
  }
  std::uintmax_t Count() const { return fs::file_size(dir_ / "user/.state.lock"); }
  const Case kCopy = {"CopyCertOverALockOpenedToOthers", &OpenTheLockToOthers, false,
                     {"-copycert", "-f", "@stray.pem", "-duAddressBook", "-nochain"}, false};
};

TEST_F(StateTakeBack, TheCounterNeverGoesBack) {
  Prepare(kCopy);
  ASSERT_FALSE(HasFatalFailure());
  Restore(saved_);
  const std::uintmax_t before = Count();
  long calls = 0;
  ASSERT_EQ(Struck(kCopy, "ftruncate", 0, &calls).status, 0);
  EXPECT_GT(Count(), before);
  ASSERT_GT(calls, 0);
  for (long k = 1; k <= calls; ++k) {
    Restore(saved_);
    const RunResult r = Struck(kCopy, "ftruncate", k);
    EXPECT_GE(Count(), before + (r.status == 0 ? 1 : 0)) << "ftruncate " << k << " of " << calls << "\n" << r.out;
    Judge(kCopy, r, "ftruncate " + std::to_string(k));
  }
}

TEST_F(StateTakeBack, TheOldLockFileIsRemovedOrNamed) {
  Prepare(kCopy);
  ASSERT_FALSE(HasFatalFailure());
  // The removal of the old file fails. It is struck by its name, not by the number of its call: a
  // run may take back the machine's lock too or not, as its reads go with or without a lock.
  Restore(saved_);
  const fs::path old = dir_ / "user/.state.lock.fresh";
  extraEnv_ = {"LD_PRELOAD=" + std::string(FILE_SHIM_LIBRARY),
               "SIGMORA_FAIL_REMOVE=" + std::to_string(EIO) + ":" + old.string()};
  const RunResult r = Exec(SIGMORA_EXE, Args(kCopy));
  extraEnv_.clear();
  EXPECT_EQ(r.code, 0u) << r.out;
  ASSERT_TRUE(fs::exists(old)) << "the old lock file was not taken back, or its removal not struck\n" << r.out;
  EXPECT_NE(r.out.find(old.string()), std::string::npos) << "left unsaid\n" << r.out;
  // The next run that takes the lock removes it.
  EXPECT_EQ(ListKilledAt(0).status, 0);
  EXPECT_FALSE(fs::exists(old));
}
#endif  // FAULT_SHIM_LIBRARY

// Journals found in a state folder, as a killed run leaves them or as someone planted them. No
// preloaded library: these run in every build.
class StateJournal : public Commands {
 protected:
  // A program run on a terminal of its own (the questions are asked there), answered key by key.
  class OnTerminal {
   public:
    OnTerminal(const char* program, const std::vector<std::string>& args, const std::vector<std::string>& env,
               const fs::path& dir) {
      Command cmd(program, args, env);
      pid = forkpty(&master, nullptr, nullptr, nullptr);
      if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        execve(cmd.argv[0], cmd.argv.data(), cmd.envp.data());
        _exit(127);
      }
    }
    ~OnTerminal() {
      if (pid <= 0) return;
      kill(pid, SIGKILL);  // a test that gave up on it
      Finish();
    }

    // Waits (bounded) until the question is on the terminal (`asked`) and the program reads its
    // answer; false when it never came.
    bool AwaitQuestion(const std::function<bool()>& asked) {
      for (int looks = 0; looks < 6000; ++looks) {
        Collect(20);
        if (asked() && WaitsInRead(pid)) return true;
      }
      return false;
    }
    void Type(const std::string& keys) {
      EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
    }
    // Reads what is left and waits for the end; the exit status.
    int Finish() {
      while (Collect(120000)) {
      }
      close(master);
      int st = 0;
      waitpid(pid, &st, 0);
      pid = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

    pid_t pid = -1;
    int master = -1;
    std::string out;

   private:
    bool Collect(int waitMs) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
      return true;
    }
  };
};

std::string HexOf(const std::string& s) {
  std::string out;
  for (unsigned char ch : s) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", ch);
    out += b;
  }
  return out.empty() ? "-" : out;
}

// A record line: kind, path below the state folder, the journal's own name, mode.
std::string Line(char kind, const std::string& a, const std::string& b = "", const char* mode = "0") {
  return std::string(1, kind) + " " + HexOf(a) + " " + HexOf(b) + " " + mode + "\n";
}

// A record line of a file written beside the state folders: its absolute path, the temporary
// name it may have beside it, the device, inode and size of the file `written` (its size changed
// by `grown`), and the device and inode of `before`, what the name held before (none: empty).
std::string OutsideLine(const fs::path& path, const fs::path& written, long grown = 0, const fs::path& before = {}) {
  struct stat w {}, b {};
  EXPECT_EQ(lstat(written.c_str(), &w), 0) << written;
  if (!before.empty()) {
    EXPECT_EQ(lstat(before.c_str(), &b), 0) << before;
  }
  return "O " + HexOf(path.string()) + " " + HexOf(".tmp-abcdefghijkl") + " 0 " + std::to_string(w.st_dev) + " " +
         std::to_string(w.st_ino) + " " + std::to_string(w.st_size + grown) + " " + std::to_string(b.st_dev) + " " +
         std::to_string(b.st_ino) + "\n";
}

TEST_F(StateJournal, AKilledChangeIsUndoneByTheNextRun) {
  Import("alpha", "");
  const Snapshot before = Take(dir_);
  // The journal of a run that stopped right after setting the container aside; its last line,
  // cut short by the kill, announced nothing that was done. One line of more than 10,000
  // characters (a long name of a file that was not there) is read whole.
  const fs::path journal = dir_ / "user/.journal";
  fs::create_directories(journal);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  fs::rename(dir_ / "user/keys/alpha", journal / "aside-0");
  std::string deep;
  while (deep.size() < 5000) deep += "stores/";
  WriteFile(journal / "record", Line('J', "t0") + Line('M', "keys/alpha", "aside-0") + Line('A', deep + "x.cer") + "F 41");
  RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"list"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("alpha"), std::string::npos) << r.out;
  EXPECT_TRUE(before == Take(dir_)) << Diff(before, Take(dir_));
}

// A request file written with a change that did not finish: the next run puts back the very file
// the name held before (same inode, mode and content), or removes the new one and its temporary
// name when the name was free; on a file system without a rename that never replaces a name too
// (a file is moved by a link and a removal there).
TEST_F(StateJournal, AnUndoPutsBackWhatAFileBesideTheStateReplaced) {
  const fs::path journal = dir_ / "user/.journal", req = dir_ / "r.der", temp = dir_ / ".tmp-abcdefghijkl";
  std::vector<bool> noReplace = {false};
#ifdef FILE_SHIM_LIBRARY
  noReplace.push_back(true);
#endif
  for (const bool without : noReplace)
  for (const bool held : {true, false}) {
    SCOPED_TRACE(std::string(held ? "the name held a file" : "the name was free") +
                 (without ? ", no RENAME_NOREPLACE" : ""));
    extraEnv_.clear();
#ifdef FILE_SHIM_LIBRARY
    if (without) extraEnv_ = {"LD_PRELOAD=" + std::string(FILE_SHIM_LIBRARY), "SIGMORA_NO_RENAME_NOREPLACE=1"};
#endif
    fs::create_directories(journal);
    fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
    struct stat old {};
    if (held) {
      WriteFile(req, "an older request");
      fs::permissions(req, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
      ASSERT_EQ(lstat(req.c_str(), &old), 0);
      fs::create_hard_link(req, journal / "keep-abcdefghijkl");  // kept aside, as the change does
      fs::remove(req);
    }
    WriteFile(req, "the new request");
    fs::create_hard_link(req, temp);  // a temporary name of the new file, left by a kill
    const fs::path kept = held ? journal / "keep-abcdefghijkl" : fs::path();
    WriteFile(journal / "record", Line('J', "t3") + OutsideLine(req, req, 0, kept));
    const RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"list"});
    extraEnv_.clear();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_FALSE(fs::exists(temp));
    struct stat now {};
    if (held) {
      ASSERT_EQ(lstat(req.c_str(), &now), 0);
      EXPECT_EQ(now.st_ino, old.st_ino);
      EXPECT_EQ(now.st_mode, old.st_mode);
      EXPECT_EQ(ReadFile(req), "an older request");
      fs::remove(req);
    } else {
      EXPECT_FALSE(fs::exists(req));
    }
  }
}

// A journal that names anything outside its state folder, or that this account may not trust,
// is not acted on: nothing outside changes, nothing inside is lost, the journal stays, and the
// command fails with a line naming it.
TEST_F(StateJournal, APlantedJournalActsOnNothingOutsideItsFolder) {
  struct Planted {
    const char* name;
    std::function<std::string(const fs::path& journal)> plant;  // the record; may add files
    const char* said;
    const char* home = "user";  // the state folder of the journal
    bool undone = false;  // the undo finishes (a file beside the state never wedges it), saying why it kept that file
  };
  const fs::path outside = dir_ / "outside";
  const std::vector<Planted> cases = {
      {"an absolute path", [&](const fs::path&) { return Line('J', "t1") + Line('A', (outside / "victim").string()); },
       "cannot be read whole"},
      {"a path up and out", [&](const fs::path&) { return Line('J', "t1") + Line('A', "../outside/victim"); },
       "cannot be read whole"},
      {"a copy name up and out",
       [&](const fs::path&) { return Line('J', "t1") + Line('F', "keys/stolen", "../../outside/victim", "600"); },
       "cannot be read whole"},
      {"a link inside pointing out",
       [&](const fs::path&) {
         fs::create_directory_symlink(outside, dir_ / "user/link");
         return Line('J', "t1") + Line('A', "link/victim");
       },
       "through a link"},
      {"a set-user-id mode",
       [&](const fs::path& journal) {
         WriteFile(journal / "0", "#!/bin/sh\n");
         return Line('J', "t1") + Line('F', "tool", "0", "4755");
       },
       "cannot be read whole"},
      {"a journal of another account",
       [&](const fs::path& journal) {
         EXPECT_EQ(chown(journal.c_str(), 65534, 65534), 0);
         return Line('J', "t1") + Line('A', "keys/alpha/exchange.pem");
       },
       "belongs to another account"},
      {"a journal others may write",
       [&](const fs::path& journal) {
         fs::permissions(journal, fs::perms::group_write, fs::perm_options::add);
         return Line('J', "t1") + Line('A', "keys/alpha/exchange.pem");
       },
       "may be written by other accounts"},
      {"a record that does not read", [&](const fs::path&) { return Line('J', "t1") + "A 4Z - 0\n" + Line('A', "x"); },
       "cannot be read whole"},
      // A file the change wrote beside the state folders is put back only while its name holds it.
      {"a file beside replaced by another",
       [&](const fs::path&) {
         WriteFile(outside / "other", "victim");
         return Line('J', "t1") + OutsideLine(outside / "victim", outside / "other");
       },
       "no longer holds the file the change wrote", "user", true},
      {"a file beside replaced by a link",
       [&](const fs::path&) {
         fs::create_symlink(outside / "victim", outside / "req");
         return Line('J', "t1") + OutsideLine(outside / "req", outside / "victim");
       },
       "no longer holds the file the change wrote", "user", true},
      {"a file beside of another size",
       [&](const fs::path&) { return Line('J', "t1") + OutsideLine(outside / "victim", outside / "victim", 1); },
       "no longer holds the file the change wrote", "user", true},
      {"a file beside reached through a link",
       [&](const fs::path&) {
         fs::create_directory_symlink(outside, dir_ / "user/link");
         return Line('J', "t1") + OutsideLine(dir_ / "user/link/victim", outside / "victim");
       },
       "without a link"},
      {"a file beside named by the machine's journal",
       [&](const fs::path&) { return Line('J', "t1") + OutsideLine(outside / "victim", outside / "victim"); },
       "outside the user's state folder", "machine"},
  };
  if (geteuid() != 0) GTEST_SKIP() << "a journal of another account needs root to plant";
  Import("alpha", "");
  WriteFile(dir_ / "h.txt", "text");
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(outside);
    WriteFile(outside / "victim", "victim");
    const fs::path journal = dir_ / c.home / ".journal";
    fs::create_directories(journal);
    fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
    const std::string record = c.plant(journal);
    WriteFile(journal / "record", record);
    const Snapshot before = Take(dir_);
    if (c.undone) {
      const std::string victim = ReadFile(outside / "victim");
      RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"list"});
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
      EXPECT_EQ(ReadFile(outside / "victim"), victim);
      EXPECT_FALSE(fs::exists(journal));
      fs::remove(outside / "req");
      fs::remove_all(outside);
      continue;
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"list"}}) {
      RunResult r = Exec(SIGMORA_PLATFORM_EXE, args);
      EXPECT_NE(r.status, 0) << r.out;
      EXPECT_NE(r.out.find(journal.string()), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    }
    RunResult sign = Run({"-sign", "-dn", "CN=Alpha", "h.txt", "h.sig"});
    EXPECT_NE(sign.code, 0u) << sign.out;
    EXPECT_TRUE(before == Take(dir_)) << Diff(before, Take(dir_));
    fs::remove_all(journal);
    fs::remove(dir_ / "user/link");
    fs::remove_all(outside);
  }
}

// The tool as another account runs it: a copy inside the test's folder (the build folder may lie
// under one that account cannot pass, a checkout in a private temporary folder), with an input it
// may read.
fs::path ToolForAnotherAccount(const fs::path& dir) {
  WriteFile(dir / ".stdin", "");
  fs::permissions(dir / ".stdin", fs::perms::others_read, fs::perm_options::add);
  const fs::path program = dir / "sigmora-platform";
  fs::copy_file(SIGMORA_PLATFORM_EXE, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  return program;
}

// Another account that reads the machine's state while the owner's change there is unfinished
// fails naming the folder; the owner's next run undoes the change.
TEST_F(StateJournal, AReaderOfAnotherAccountDoesNotTrustAnUnfinishedChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "Root", "--machine"}).status, 0);
  const Snapshot done = Take(dir_ / "machine");
  // The change that added the root, as a kill after its rename leaves it.
  const fs::path journal = dir_ / "machine/.journal";
  fs::create_directories(journal);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  std::string added;
  for (const auto& e : fs::directory_iterator(dir_ / "machine/stores/Root")) added = e.path().filename().string();
  WriteFile(journal / "record", Line('J', "t2") + Line('A', "stores/Root/" + added));
  fs::create_directories(dir_ / "user");
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(dir_, dir_ / "user"), "");
  // The machine's folder as an installation leaves it: every account reads it.
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "machine"))
    fs::permissions(e.path(), e.is_directory() ? fs::perms::others_read | fs::perms::others_exec : fs::perms::others_read,
                    fs::perm_options::add);
  fs::permissions(dir_ / "machine", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path program = ToolForAnotherAccount(dir_);
  const auto reader = testsupport::RunUnprivileged([&]() -> uint32_t {
    const RunResult r = Exec(program.string(), {"list", "--machine"});
    const bool named = r.out.find((dir_ / "machine").string()) != std::string::npos &&
                       r.out.find("sigmora-platform list") != std::string::npos;
    return r.status != 0 && named ? 0u : 1u;
  });
  ASSERT_EQ(reader.outcome, testsupport::UnprivilegedRun::kRan) << reader.why;
  EXPECT_EQ(reader.code, 0u) << "the reader trusted the unfinished change, or did not say where it is";
  EXPECT_TRUE(fs::exists(journal));
  // The owner's run undoes it (with a user folder of its own: root takes nothing from a folder
  // another account owns).
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "user")) ASSERT_EQ(lchown(e.path().c_str(), 0, 0), 0);
  ASSERT_EQ(lchown((dir_ / "user").c_str(), 0, 0), 0);
  const RunResult owner = Exec(SIGMORA_PLATFORM_EXE, {"list", "--machine"});
  EXPECT_EQ(owner.status, 0) << owner.out;
  EXPECT_FALSE(fs::exists(journal));
  EXPECT_FALSE(fs::exists(dir_ / "machine/stores/Root" / added));
  (void)done;
}

// Another account lists the machine's containers, which are root's (keys/ 0700): the list is not
// printed as empty, it fails and says whose they are.
TEST_F(StateJournal, AnotherAccountsListOfTheMachinesContainersSaysWhoseTheyAre) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "alpha", "--key", P("alpha.key"), "--machine"}).status, 0);
  fs::create_directories(dir_ / "user");
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(dir_, dir_ / "user"), "");
  fs::permissions(dir_ / "machine", fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  const fs::path program = ToolForAnotherAccount(dir_);
  const auto reader = testsupport::RunUnprivileged([&]() -> uint32_t {
    const RunResult r = Exec(program.string(), {"list", "--machine"});
    const bool named = r.out.find((dir_ / "machine").string()) != std::string::npos &&
                       r.out.find("not readable by this account") != std::string::npos;
    return r.status != 0 && named ? 0u : 1u;
  });
  ASSERT_EQ(reader.outcome, testsupport::UnprivilegedRun::kRan) << reader.why;
  EXPECT_EQ(reader.code, 0u) << "the list of root's containers was printed as empty, or did not say why";
}

// The user's `stores` a link to a folder elsewhere: an import with a store entry is refused with a
// line naming the link and leaves nothing; killed at any of its steps, the next command undoes
// what it began, and then refuses the link with the same line (a reader walks as a writer does):
// no journal is left.
TEST_F(StateJournal, AnImportThroughALinkedStoresFolderEndsBeforeAndStopsNothing) {
  SKIP_WITHOUT_PRELOAD();
  fs::create_directories(dir_ / "user");
  fs::create_directories(dir_ / "sync/stores/My");
  fs::create_directory_symlink(dir_ / "sync/stores", dir_ / "user/stores");
  const Snapshot before = Take(dir_);
  const std::vector<std::string> import = {"import", "--container", "alpha", "--key", P("alpha.key"),
                                           "--cert", P("alpha.pem"), "--store", "My"};
  RunResult r = Exec(SIGMORA_PLATFORM_EXE, import);
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find((dir_ / "user/stores").string() + " is a link"), std::string::npos) << r.out;
  EXPECT_TRUE(before == Take(dir_)) << Diff(before, Take(dir_));
  const fs::path report = dir_ / ".fault-report";
  long k = 1;
  for (;; ++k) {
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SHIM_AT=" + std::to_string(k), "SHIM_ACTION=kill",
                 "SHIM_REPORT=" + report.string()};
    Exec(SIGMORA_PLATFORM_EXE, import);
    extraEnv_.clear();
    if (ReadFile(report).find("hit=1") == std::string::npos) break;
    // The next reader undoes what the kill left, and then refuses the link as the import did.
    r = Exec(SIGMORA_PLATFORM_EXE, {"list"});
    EXPECT_NE(r.status, 0) << "k=" << k << " " << r.out;
    EXPECT_NE(r.out.find((dir_ / "user/stores").string() + " is a link"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "user/.journal")) << "k=" << k;
    EXPECT_TRUE(before == Take(dir_)) << "k=" << k << Diff(before, Take(dir_));
    if (HasFailure()) break;
  }
  // The import itself reads the state first, and refuses the link before any change begins: no
  // kill finds a step of it to strike.
  EXPECT_EQ(k, 1);
}

// A machine folder that another account can write is no way in: with the folder sticky and
// world-writable (as the system's temporary folder is) and a `keys` of that account's there,
// root's new key is not written there; with the folder writable by a group of that account, which
// moved `keys` to the journal's name, root's next run removes nothing. Each run fails with a line
// naming the folder, its owner and mode, and the chmod that mends it.
TEST_F(StateJournal, AMachineFolderOthersCanWriteIsNoWayIn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const fs::path machine = dir_ / "machine";
  fs::create_directories(dir_ / "user");
  fs::create_directories(dir_ / "other");
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(dir_, dir_ / "other"), "");
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "alpha", "--key", P("alpha.key"), "--machine"}).status, 0);
  const std::string key = ReadFile(machine / "keys/alpha/exchange.pem");
  ASSERT_FALSE(key.empty());
  const auto asOther = [&](const std::function<bool()>& act) {
    const auto run = testsupport::RunUnprivileged([&]() -> uint32_t { return act() ? 0u : 1u; });
    ASSERT_EQ(run.outcome, testsupport::UnprivilegedRun::kRan) << run.why;
    ASSERT_EQ(run.code, 0u) << "the other account could not make its move";
  };

  // Sticky and world-writable, with no keys yet (root's are kept aside): the other account makes
  // `keys` for everyone to write.
  fs::rename(machine / "keys", dir_ / "root-keys");
  ASSERT_EQ(chmod(machine.c_str(), 01777), 0);
  asOther([&] { return mkdir((machine / "keys").c_str(), 0777) == 0 && chmod((machine / "keys").c_str(), 0777) == 0; });
  RunResult r = Run({"-creatrqst", "r.der", "-der", "-rdn", "CN=Taken", "-provtype", "24", "-cont", "rq", "-keysize",
                     "1024", "-km"});
  EXPECT_NE(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find(machine.string() + " (owner root (uid 0), mode 1777)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("chmod o-w " + machine.string()), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_empty(machine / "keys"));
  EXPECT_FALSE(fs::exists(dir_ / "r.der"));

  // Root's own keys back; the folder writable by the group of the other account, which moves
  // `keys` to the journal's name.
  fs::remove_all(machine / "keys");
  fs::rename(dir_ / "root-keys", machine / "keys");
  ASSERT_EQ(chown(machine.c_str(), 0, testsupport::kUnprivilegedId), 0);
  ASSERT_EQ(chmod(machine.c_str(), 02775), 0);
  asOther([&] { return rename((machine / "keys").c_str(), (machine / ".journal").c_str()) == 0; });
  r = Exec(SIGMORA_PLATFORM_EXE, {"list", "--machine"});
  EXPECT_NE(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("chmod g-w " + machine.string()), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(machine / ".journal/alpha/exchange.pem"), key);
}

// Why the state was not acted on is said once, on the error stream, by the program that met it,
// under its own name and in its language, which both programs take from the locale.
TEST_F(StateJournal, ARefusalOfTheStateIsSaidOnceByTheProgram) {
  const fs::path user = dir_ / "user";
  fs::create_directories(user);
  ASSERT_EQ(chmod(user.c_str(), 0757), 0);
  WriteFile(dir_ / "h.txt", "text");
  // The whole line, in the words each program has always used for it.
  const passwd* pw = getpwuid(geteuid());
  const std::string owner = (pw ? std::string(pw->pw_name) + " " : "") + "(uid " + std::to_string(geteuid()) + ")";
  const std::string line = "the state folder " + user.string() + " (owner " + owner +
                           ", mode 0757) may be changed by another account; nothing is read or changed there. Mend it "
                           "with: chmod o-w " + user.string() + "\n";
  const std::string russian = "папка состояния " + user.string() + " (владелец " + owner +
                              ", режим 0757) может быть изменена другой учётной записью; в ней ничего не читается и не "
                              "меняется. Исправьте так: chmod o-w " + user.string() + "\n";
  const struct {
    const char* exe;
    std::vector<std::string> args;
    std::string lang, line, said;
  } runs[] = {
      {SIGMORA_EXE, {"-sign", "-dn", "CN=Alpha", "h.txt", "h.sig"}, "C", line, "sigmora: " + line},
      {SIGMORA_EXE, {"-creatrqst", "r.der", "-der", "-rdn", "CN=Refused", "-provtype", "24", "-cont", "rq"}, "C", line,
       "sigmora: " + line},
      {SIGMORA_EXE, {"-sign", "-dn", "CN=Alpha", "h.txt", "h.sig"}, "ru_RU.UTF-8", russian, "sigmora: " + russian},
      {SIGMORA_PLATFORM_EXE, {"list"}, "C", line, "sigmora-platform: " + line},
      {SIGMORA_PLATFORM_EXE, {"list"}, "ru_RU.UTF-8", russian, "sigmora-platform: " + russian},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args[0] + " " + run.lang);
    const RunResult r = Exec(run.exe, run.args, "", run.lang);
    EXPECT_NE(r.status, 0) << r.out;
    const size_t at = r.out.find(run.line);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(run.line, at + 1), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(run.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(run.line == line ? russian : line), std::string::npos) << r.out;
  }
  ASSERT_EQ(chmod(user.c_str(), 0700), 0);
}

// A user's folder whose name is about 2,000 characters long: a delete killed at any step is
// undone with the key back, or done whole. A request written in a folder whose name is nearly as
// long as a path may be gets a record line of about 8,000 characters (its absolute path), read
// back whole: a run killed once that line is written is undone, request file and key; one killed
// later keeps them all.
TEST_F(StateJournal, AKilledDeleteUnderALongHomeGetsItsKeyBack) {
  SKIP_WITHOUT_PRELOAD();
  fs::path home = dir_ / "h";
  while (home.string().size() < 2000) home /= std::string(200, 'd');
  fs::create_directories(home);
  std::vector<std::string> env;
  for (const std::string& v : Env("C"))
    env.push_back(v.rfind("SIGMORA_HOME=", 0) == 0 ? "SIGMORA_HOME=" + home.string() : v);
  // Runs the program in the long home; `at` > 0 kills it at that file-changing call, or (with
  // `stopped`) stops it there, calls `stopped`, and then kills it.
  auto run = [&](const std::vector<std::string>& args, long at, const char* program = SIGMORA_PLATFORM_EXE,
                 const std::function<void()>& stopped = {}) {
    std::vector<std::string> all = env;
    all.insert(all.end(), {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SHIM_AT=" + std::to_string(at),
                           std::string("SHIM_ACTION=") + (stopped ? "stop" : "kill"),
                           "SHIM_REPORT=" + (dir_ / ".fault-report").string(), MadeKeys()});
    return RunQuietly(Command(program, args, all), dir_, {}, stopped);
  };
  ASSERT_EQ(run({"import", "--container", "alpha", "--key", P("alpha.key"), "--cert", P("alpha.pem")}, 0), 0);
  const std::string key = ReadFile(home / "keys/alpha/exchange.pem");
  ASSERT_FALSE(key.empty());
  bool undone = false;
  for (long k = 1; k < 200; ++k) {
    fs::remove(dir_ / ".fault-report");
    run({"delete", "--container", "alpha"}, k);
    if (ReadFile(dir_ / ".fault-report").find("hit=1") == std::string::npos) break;
    EXPECT_EQ(run({"list"}, 0), 0) << "k=" << k;
    if (fs::exists(home / "keys/alpha")) {
      EXPECT_EQ(ReadFile(home / "keys/alpha/exchange.pem"), key) << "k=" << k;
      undone = true;
    } else {
      ASSERT_EQ(run({"import", "--container", "alpha", "--key", P("alpha.key"), "--cert", P("alpha.pem")}, 0), 0);
    }
    EXPECT_FALSE(fs::exists(home / ".journal")) << "k=" << k;
    if (HasFailure()) break;
  }
  EXPECT_TRUE(undone);

  fs::path deep = dir_ / "r";
  while (deep.string().size() < 3800) deep /= std::string(200, 'r');
  fs::create_directories(deep);
  const fs::path request = deep / "r.der";
  const std::vector<std::string> creatrqst = {"-creatrqst", request.string(), "-der", "-rdn", "CN=Long", "-provtype",
                                              "24", "-cont", "rq", "-keysize", "1024"};
  fs::remove(dir_ / ".fault-report");
  ASSERT_EQ(run(creatrqst, 0, SIGMORA_EXE), 0);
  long k = std::atol(ReadFile(dir_ / ".fault-report").c_str() + 6);  // "calls=N ..."
  ASSERT_GT(k, 1);
  // From the last call back, each run stopped and killed there, until one stops with the line written.
  size_t longest = 0;
  for (; k > 0 && longest < 7000; --k) {
    for (const fs::path& p : {home / "keys/rq", home / "stores/Request", request}) fs::remove_all(p);
    run(creatrqst, k, SIGMORA_EXE, [&] {
      std::istringstream record(ReadFile(home / ".journal/record"));
      for (std::string line; std::getline(record, line);) longest = std::max(longest, line.size());
    });
    EXPECT_EQ(run({"list"}, 0), 0) << "k=" << k;
    const bool kept = fs::exists(home / "keys/rq");
    EXPECT_EQ(kept, longest < 7000) << "k=" << k << ", the longest record line " << longest;
    EXPECT_EQ(fs::exists(request), kept) << "k=" << k;
    EXPECT_EQ(fs::exists(home / "stores/Request") && !fs::is_empty(home / "stores/Request"), kept) << "k=" << k;
    EXPECT_EQ(std::distance(fs::directory_iterator(deep), fs::directory_iterator()), kept ? 1 : 0)
        << "k=" << k << ": a temporary file stays beside the request";
    EXPECT_FALSE(fs::exists(home / ".journal")) << "k=" << k;
    if (HasFailure()) break;
  }
  EXPECT_GE(longest, 7000u) << "no run stopped with the request's record line written";
}

// A request file that a change killed before its commit had named, then rewritten in place by
// its user (the same size and inode, other bytes): the next run does not take it for the file the
// change wrote. The user's bytes stay, the line says so, and the rest of the change is undone: the
// file never wedges the state.
TEST_F(StateJournal, TheUsersRewriteOfARequestFileIsKept) {
  SKIP_WITHOUT_PRELOAD();
  fs::create_directories(dir_ / "user");
  const std::vector<std::string> creatrqst = {"-creatrqst", "r.der", "-der", "-rdn", "CN=Kept", "-provtype", "24",
                                              "-cont", "rq", "-keysize", "1024"};
  const fs::path report = dir_ / ".fault-report";
  auto runKilledAt = [&](long at) {
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SHIM_AT=" + std::to_string(at), "SHIM_ACTION=kill",
                 "SHIM_REPORT=" + report.string(), MadeKeys()};
    const RunResult r = Run(creatrqst);
    extraEnv_.clear();
    return r;
  };
  ASSERT_EQ(runKilledAt(0).code, 0u);
  const long calls = std::atol(ReadFile(report).c_str() + 6);  // "calls=N ..."
  ASSERT_GT(calls, 1);
  bool found = false;
  for (long k = calls; k > 0 && !found; --k) {  // from the last call back, to a kill with the request named
    fs::remove_all(dir_ / "user");
    fs::create_directories(dir_ / "user");
    fs::remove(dir_ / "r.der");
    runKilledAt(k);
    found = fs::exists(dir_ / "r.der") && fs::exists(dir_ / "user/.journal/record") &&
            ReadFile(dir_ / "user/.journal/record").find("\nO ") != std::string::npos;
  }
  ASSERT_TRUE(found) << "no kill left the request named with its journal";
  const std::string written = ReadFile(dir_ / "r.der");
  {
    std::fstream rewrite(dir_ / "r.der", std::ios::in | std::ios::out | std::ios::binary);
    rewrite << std::string(written.size(), 'u');
  }
  // The user's file stays as it is; the rest of the change (the new container, its key) is undone,
  // and nothing is left to stop the commands after it.
  const RunResult next = Exec(SIGMORA_PLATFORM_EXE, {"list"});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_NE(next.out.find("no longer holds the file the change wrote"), std::string::npos) << next.out;
  EXPECT_EQ(ReadFile(dir_ / "r.der"), std::string(written.size(), 'u'));
  EXPECT_FALSE(fs::exists(dir_ / "user/.journal"));
  EXPECT_FALSE(fs::exists(dir_ / "user/keys/rq"));
  EXPECT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"list"}).status, 0);
}

// A command that reads state while a change runs waits for it to end, instead of showing what a
// kill might still undo.
TEST_F(StateJournal, AReaderWaitsForARunningChange) {
  SKIP_WITHOUT_PRELOAD();
  fs::create_directories(dir_ / "user");
  const std::vector<std::string> import = {"import", "--container", "alpha", "--key", P("alpha.key"),
                                           "--cert", P("alpha.pem"), "--store", "My"};
  // The import, stopped in the middle of its change (its container there, not yet final).
  extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SHIM_AT=30", "SHIM_ACTION=stop"};
  Started writer = Start(SIGMORA_PLATFORM_EXE, import);
  extraEnv_.clear();
  int status = 0;
  ASSERT_EQ(waitpid(writer.pid, &status, WUNTRACED), writer.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  ASSERT_TRUE(fs::exists(dir_ / "user/.journal"));
  Started reader = Start(SIGMORA_PLATFORM_EXE, {"list"});
  // Once the reader sits waiting (bounded: a reader that did not wait has ended), the import goes on.
  for (int looks = 0; looks < 6000; ++looks) {
    std::ifstream in("/proc/" + std::to_string(reader.pid) + "/syscall");
    long number = -1;
    if (!(in >> number) || number == SYS_nanosleep || number == SYS_clock_nanosleep) break;
    usleep(20000);
  }
  kill(writer.pid, SIGCONT);
  const RunResult wrote = Finish(writer), read = Finish(reader);
  EXPECT_EQ(wrote.status, 0) << wrote.out;
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(read.out, Exec(SIGMORA_PLATFORM_EXE, {"list"}).out) << "the reader saw the change before it was final";
}

// Two changes over both state folders, started together, both end (the folders are locked in
// one order); a -delcert waiting for its answer, or an import waiting for the trust in a new root
// of the user's, keeps no change waiting.
TEST_F(StateJournal, ChangesOverBothFoldersAndAQuestionKeepNoneWaiting) {
  // Another change of the user's folder is not kept waiting by the question (its wait for the
  // lock is bounded; a lock not had fails it).
  auto AnotherChangeGoesThrough = [this, n = 0]() mutable {
    const RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"import", "--container", "other" + std::to_string(++n), "--key",
                                                    P("alpha.key"), "--cert", P("alpha.pem")});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.status == 0;
  };
  fs::create_directories(dir_ / "user");
  fs::create_directories(dir_ / "machine");
  auto a = Start(SIGMORA_EXE, {"-creatrqst", "a.der", "-der", "-rdn", "CN=A", "-provtype", "24", "-cont", "qa",
                               "-keysize", "1024", "-km"});
  auto b = Start(SIGMORA_EXE, {"-creatrqst", "b.der", "-der", "-rdn", "CN=B", "-provtype", "24", "-cont", "qb",
                               "-keysize", "1024"});
  const RunResult ra = Finish(a), rb = Finish(b);
  EXPECT_EQ(ra.code, 0u) << ra.out;
  EXPECT_EQ(rb.code, 0u) << rb.out;

  InstallPki({"alpha", "gamma"});
  OnTerminal delcert(SIGMORA_EXE, {"-delcert", "-dn", "O=Beta", "-uMy", "-norev"}, Env("C"), dir_);
  const auto keyWanted = [&] {
    termios t{};
    return tcgetattr(delcert.master, &t) == 0 && (t.c_lflag & ECHO) == 0;
  };
  ASSERT_TRUE(delcert.AwaitQuestion(keyWanted)) << delcert.out;
  delcert.Type("D");  // the first certificate goes
  ASSERT_TRUE(delcert.AwaitQuestion(keyWanted)) << delcert.out;  // ... and at the second question:
  EXPECT_TRUE(AnotherChangeGoesThrough());
  delcert.Type("C");
  delcert.Finish();
  EXPECT_EQ(StoreCount("My"), 1u) << delcert.out;  // the one confirmed before the cancel stays deleted

  // The question about a new root of the user's (one the machine does not trust already), for a
  // store whose folder is not there yet.
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=Asked -days 2 -keyout " +
                         Quote((dir_ / "asked.key").string()) + " -out " + Quote((dir_ / "asked.pem").string()) +
                         " 2>/dev/null")
                            .c_str()),
            0);
  ASSERT_FALSE(fs::exists(dir_ / "user/stores/Root"));
  OnTerminal root(SIGMORA_PLATFORM_EXE, {"import", "--cert", "asked.pem", "--store", "Root"}, Env("C"), dir_);
  ASSERT_TRUE(root.AwaitQuestion([&] { return root.out.find("Install?") != std::string::npos; })) << root.out;
  EXPECT_TRUE(AnotherChangeGoesThrough());
  root.Type("y\n");
  EXPECT_EQ(root.Finish(), 0) << root.out;
  EXPECT_EQ(StoreCount("Root"), 1u) << root.out;
}


// ---- Readers: what they trust is final, and they hold nothing while they wait ----

class StateReaders : public Commands {
 protected:
  // The system call the process `pid` sits in (its number); -2 while it runs; -1 once it has
  // ended.
  static long SystemCall(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    if (!(in >> first)) return -1;
    if (first.empty() || first.find_first_not_of("0123456789") != std::string::npos) return -2;
    return std::atol(first.c_str());
  }
  // Waits (bounded) until the process sits in one of `calls`; false when it never does.
  static bool AwaitCall(pid_t pid, std::initializer_list<long> calls) {
    for (int looks = 0; looks < 6000; ++looks) {
      const long now = SystemCall(pid);
      for (long c : calls)
        if (now == c) return true;
      if (now == -1) return false;
      usleep(20000);
    }
    return false;
  }
  bool RootInMachineStore() const {
    const fs::path root = dir_ / "machine/stores/Root";
    if (!fs::exists(root)) return false;
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().extension() == ".cer") return true;
    return false;
  }
};

// A -verify in the middle of its pass over the message while the import of the signer's root into
// the machine's Root store is killed just before its commit: the chain is built under a read of
// the state, which undoes the import first; the root that never became final is not trusted, and
// the run fails as it does without it.
TEST_F(StateReaders, AVerifyNeverTrustsARootWhoseImportDidNotCommit) {
  SKIP_WITHOUT_PRELOAD();
  fs::create_directories(dir_ / "user");
  fs::create_directories(dir_ / "machine");
  Import("alpha", "My");
  WriteFile(dir_ / "doc.txt", "signed text\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-nochain", "doc.txt", "doc.sig"}).code, 0u);
  const std::string message = ReadFile(dir_ / "doc.sig");
  const std::vector<std::string> import = {"import", "--cert", P("root.pem"), "--store", "Root", "--machine"};
  // The verify stopped in the middle of its pass (after its first read of the message),
  // while the import is killed just before its commit; then it goes on.
  extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SIGMORA_STOP_AFTER_READ=1:doc.sig"};
  Started verify = Start(SIGMORA_EXE, {"-verify", "-verall", "-errchain", "-norev", "doc.sig", "out.txt"});
  extraEnv_.clear();
  int status = 0;
  ASSERT_EQ(waitpid(verify.pid, &status, WUNTRACED), verify.pid);
  ASSERT_TRUE(WIFSTOPPED(status));
  // The import as a kill just before its commit leaves it: the store's folder and the root's
  // files named, the change's record standing.
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, import).status, 0);
  ASSERT_TRUE(RootInMachineStore());
  const fs::path journal = dir_ / "machine/.journal";
  fs::create_directories(journal);
  fs::permissions(journal, fs::perms::owner_all, fs::perm_options::replace);
  std::string record = Line('J', "t1") + Line('D', "stores/Root");
  for (const auto& e : fs::directory_iterator(dir_ / "machine/stores/Root"))
    record += Line('A', "stores/Root/" + e.path().filename().string());
  WriteFile(journal / "record", record);
  kill(verify.pid, SIGCONT);
  const RunResult r = Finish(verify);
  EXPECT_NE(r.code, 0u) << "a root whose import never committed was trusted:\n" << r.out;
  EXPECT_EQ(r.out.find("Signature's verified"), std::string::npos) << r.out;
  EXPECT_FALSE(RootInMachineStore()) << "the import that did not commit is still there:\n" << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "machine/.journal"));
  // The same root imported whole is trusted.
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, import).status, 0);
  EXPECT_EQ(Run({"-verify", "-verall", "-errchain", "-norev", "doc.sig", "out.txt"}).code, 0u);
}

// A -copycert -all of the machine's "CA" while a -delcert of the same certificates commits, at
// each of the copy's lock calls in turn (the copy stopped before its k-th flock, the deletion run
// then with no wait for a lock, so that it either commits at once or is refused): the bundle holds
// the store as it was before the deletion or the copy finds nothing, never some of the
// certificates (a state that never was).
TEST_F(StateReaders, ACopyOfAStoreIsOneSnapshotBesideADeletion) {
  SKIP_WITHOUT_PRELOAD();
  fs::create_directories(dir_ / "user");
  fs::create_directories(dir_ / "machine");
  const std::vector<std::string> names = {"hctest1", "hctest2", "hctest3", "hctest4"};
  for (const std::string& n : names) {
    ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=" + n + " -days 2 -keyout " +
                           Quote((dir_ / (n + ".key")).string()) + " -out " + Quote((dir_ / (n + ".pem")).string()) +
                           " 2>/dev/null")
                              .c_str()),
              0);
    ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", n + ".pem", "--store", "CA", "--machine"}).status, 0);
  }
  const fs::path store = dir_ / "machine/stores/CA", kept = dir_ / "kept-CA";
  fs::copy(store, kept);
  // The names of the certificates the bundle holds.
  auto inBundle = [&] {
    std::set<std::string> found;
    const std::string bytes = fs::exists(dir_ / "o.p7b") ? ReadFile(dir_ / "o.p7b") : "";
    for (const std::string& n : names)
      if (bytes.find(n) != std::string::npos) found.insert(n);
    return found;
  };
  const std::set<std::string> all(names.begin(), names.end());
  int stops = 0, deletedBeside = 0;
  for (int k = 1; k < 400; ++k) {
    for (const auto& e : fs::directory_iterator(kept))
      if (!fs::exists(store / e.path().filename())) fs::copy_file(e.path(), store / e.path().filename());
    fs::remove(dir_ / "o.p7b");
    extraEnv_ = {std::string("LD_PRELOAD=") + FILE_SHIM_LIBRARY, "SIGMORA_STOP_AT_FLOCK=" + std::to_string(k)};
    Started copy = Start(SIGMORA_EXE, {"-copycert", "-dn", "hctest", "-mCA", "-all", "-nochain", "-df", "o.p7b", "-der"});
    extraEnv_.clear();
    int status = 0;
    ASSERT_EQ(waitpid(copy.pid, &status, WUNTRACED), copy.pid);
    if (!WIFSTOPPED(status)) {  // no k-th lock call: every point has been tried
      close(copy.out);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      EXPECT_EQ(inBundle(), all);
      break;
    }
    ++stops;
    extraEnv_ = {"SIGMORA_STATE_LOCK_WAIT_MS=0"};
    const RunResult deleted = Exec(SIGMORA_EXE, {"-delcert", "-dn", "hctest", "-mCA", "-yes", "-nochain"});
    extraEnv_.clear();
    deletedBeside += deleted.code == 0;
    kill(copy.pid, SIGCONT);
    const RunResult copied = Finish(copy);
    const std::set<std::string> got = inBundle();
    if (copied.code == 0) {
      EXPECT_EQ(got, all) << "stopped at lock call " << k << ", the deletion " << (deleted.code == 0 ? "done" : "refused")
                          << ":\n" << copied.out;
    } else {
      EXPECT_TRUE(got.empty()) << k;
      EXPECT_NE(copied.out.find("No certificate found"), std::string::npos) << k << ":\n" << copied.out;
      EXPECT_EQ(deleted.code, 0u) << k << ": the copy found nothing, yet nothing was deleted:\n" << copied.out;
    }
  }
  EXPECT_GT(stops, 0);
  EXPECT_GT(deletedBeside, 0) << "the deletion never ran beside the copy";
}

// A -sign waiting for its input (a pipe nobody has opened yet) holds no lock of the state: an
// import into the same user's store goes through at once, and the -sign then signs.
TEST_F(StateReaders, ASignWaitingForItsInputBlocksNoChange) {
  fs::create_directories(dir_ / "user");
  Import("alpha", "My");
  ASSERT_EQ(mkfifo((dir_ / "ff").c_str(), 0600), 0);
  Started sign = Start(SIGMORA_EXE, {"-sign", "-dn", "CN=Alpha", "-nochain", "ff", "out.sig"});
  ASSERT_TRUE(AwaitCall(sign.pid, {SYS_openat, SYS_open, SYS_read, SYS_poll, SYS_ppoll}))
      << "the sign did not wait for its input";
  extraEnv_ = {"SIGMORA_STATE_LOCK_WAIT_MS=3000"};
  const RunResult imported = Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "CA"});
  extraEnv_.clear();
  EXPECT_EQ(imported.status, 0) << imported.out;
  const int fifo = open((dir_ / "ff").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fifo, 0);
  ASSERT_EQ(write(fifo, "content\n", 8), 8);
  close(fifo);
  const RunResult signed_ = Finish(sign);
  EXPECT_EQ(signed_.code, 0u) << signed_.out;
}

// Another account that can open the machine's folder (mode 755, as an installation leaves it)
// cannot hold the lock that root's changes wait for: its flock on the folder holds nothing, and
// the lock file is not its to open. Root's imports go through meanwhile; that account still
// reads the machine's stores, without a lock.
TEST_F(StateReaders, AnotherAccountCanReadButNeverHoldTheState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  fs::create_directories(dir_ / "user");
  fs::create_directories(dir_ / "machine");
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("root.pem"), "--store", "Root", "--machine"}).status, 0);
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "machine"))
    if (e.is_directory()) fs::permissions(e.path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
  ASSERT_EQ(chmod((dir_ / "machine").c_str(), 0755), 0);
  fs::create_directories(dir_ / "other");
  ASSERT_EQ(testsupport::GiveToUnprivilegedUser(dir_, dir_ / "other"), "");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(report[0]);
    if (setgroups(0, nullptr) != 0 || setgid(testsupport::kUnprivilegedId) != 0 ||
        setuid(testsupport::kUnprivilegedId) != 0)
      _exit(1);
    const int folder = open((dir_ / "machine").c_str(), O_RDONLY | O_DIRECTORY);
    const bool folderLocked = folder >= 0 && flock(folder, LOCK_EX) == 0;
    const int lock = open((dir_ / "machine/.state.lock").c_str(), O_RDONLY);
    const char said[2] = {folderLocked ? 'y' : 'n', lock >= 0 ? 'y' : 'n'};
    if (write(report[1], said, 2) != 2) _exit(1);
    pause();
    _exit(0);
  }
  close(report[1]);
  char said[2] = {};
  ASSERT_EQ(read(report[0], said, 2), 2);
  close(report[0]);
  EXPECT_EQ(said[1], 'n') << "another account opened the machine's lock file";
  extraEnv_ = {"SIGMORA_STATE_LOCK_WAIT_MS=3000"};
  const RunResult machine = Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("alpha.pem"), "--store", "CA", "--machine"});
  const RunResult user = Exec(SIGMORA_PLATFORM_EXE, {"import", "--cert", P("alpha.pem"), "--store", "CA"});
  extraEnv_.clear();
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  EXPECT_EQ(machine.status, 0) << machine.out;
  EXPECT_EQ(user.status, 0) << user.out;
  // That account reads the machine's stores: without a lock, nothing in its way.
  const fs::path program = dir_ / "sigmora-platform";
  fs::copy_file(SIGMORA_PLATFORM_EXE, program, fs::copy_options::overwrite_existing);
  fs::permissions(program, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace);
  WriteFile(dir_ / ".stdin", "");
  fs::permissions(dir_ / ".stdin", fs::perms::others_read, fs::perm_options::add);
  const auto reader = testsupport::RunUnprivileged([&]() -> uint32_t {
    const RunResult r = Exec(program.string(), {"list", "--machine"});
    return r.status == 0 ? 0u : 1u;
  });
  ASSERT_EQ(reader.outcome, testsupport::UnprivilegedRun::kRan) << reader.why;
  EXPECT_EQ(reader.code, 0u) << "another account could not read the machine's stores";
}

// The user's Root store a link to a folder everyone can write, holding a planted root: a reader
// refuses the link as a change does, and trusts nothing there.
TEST_F(StateReaders, AReaderRefusesALinkWhereAStoreStands) {
  fs::create_directories(dir_ / "user/stores");
  Import("alpha", "My");
  WriteFile(dir_ / "doc.txt", "signed text\n");
  ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "-nochain", "doc.txt", "doc.sig"}).code, 0u);
  fs::create_directories(dir_ / "open");
  ASSERT_EQ(chmod((dir_ / "open").c_str(), 0777), 0);
  fs::copy_file(P("root.der"), dir_ / "open" / (Thumb("root") + ".cer"));
  fs::create_directory_symlink(dir_ / "open", dir_ / "user/stores/Root");
  const RunResult r = Run({"-verify", "-verall", "-errchain", "-norev", "doc.sig", "out.txt"});
  EXPECT_NE(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find((dir_ / "user/stores/Root").string() + " is a link"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Signature's verified"), std::string::npos) << r.out;
}

// A command that reads no state touches no state folder: -hash works with both folders refused
// (others may write them) and leaves nothing in them. A command that reads state is refused there
// and ends with the code of that refusal, not one of a later step.
TEST_F(StateReaders, ACommandThatReadsNoStateTouchesNone) {
  for (const char* home : {"user", "machine"}) {
    fs::create_directories(dir_ / home);
    ASSERT_EQ(chmod((dir_ / home).c_str(), 0777), 0);
  }
  WriteFile(dir_ / "h.txt", "text");
  const RunResult hash = Run({"-hash", "h.txt"});
  EXPECT_EQ(hash.code, 0u) << hash.out;
  EXPECT_EQ(hash.out.find("state folder"), std::string::npos) << hash.out;
  for (const char* home : {"user", "machine"}) EXPECT_TRUE(fs::is_empty(dir_ / home)) << home;
  const RunResult sign = Run({"-sign", "-dn", "CN=Alpha", "-nochain", "h.txt", "h.sig"});
  EXPECT_NE(sign.out.find("may be changed by another account"), std::string::npos) << sign.out;
  EXPECT_EQ(sign.code, 5u) << "the run did not end with the refusal's own code (access denied):\n" << sign.out;
  for (const char* home : {"user", "machine"}) ASSERT_EQ(chmod((dir_ / home).c_str(), 0700), 0);
}

// Without /proc (a container, a chroot), changes that replace or remove state files work: no read
// of the state goes through /proc.
TEST_F(StateReaders, ChangesNeedNoProc) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run without /proc";
  if (kSanitized) GTEST_SKIP() << "the sanitizer build's leak check reads /proc when the program ends";
  fs::create_directories(dir_ / "user");
  Import("alpha", "My");
  const auto withoutProc = [&](const std::vector<std::string>& args) {
    const int st = RunQuietly(Command(SIGMORA_PLATFORM_EXE, args, Env("C")), dir_, [] {
      return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             umount2("/proc", MNT_DETACH) == 0;
    });
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  };
  const int first = withoutProc({"import", "--cert", P("alpha.pem"), "--store", "My"});
  if (first == 125) GTEST_SKIP() << "cannot take /proc away here";
  EXPECT_EQ(first, 0) << "a certificate imported again (its file replaced)";
  EXPECT_EQ(withoutProc({"delete", "--container", "alpha"}), 0);
  EXPECT_FALSE(fs::exists(dir_ / "user/keys/alpha"));
  EXPECT_FALSE(fs::exists(dir_ / "user/.journal"));
}

}  // namespace
}  // namespace e2e
