// Changes of the stores and key containers are all or nothing, tested as a database tests its
// commits: each state-changing command runs with a preloaded library that fails its k-th
// file-changing call (k = 1, 2, ... until the run no longer reaches k). A run the fault failed
// must leave every file as it was (the state folders and the files beside them, compared file by
// file), and the same command without a fault must then succeed; a run that succeeded in spite of
// the fault (it struck after the change held) must leave the change whole.
#include <sys/stat.h>

#include <functional>
#include <map>

#include "tests/commands/e2e_fixture.h"

namespace e2e {
namespace {

// What a folder holds: each file and folder below it by relative path, with its mode and content.
using Snapshot = std::map<std::string, std::string>;

Snapshot Take(const fs::path& root) {
  Snapshot s;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const std::string name = it->path().filename().string();
    // The fixture's own files and the advisory lock files (which hold nothing) are not state.
    if (rel.rfind(".fault", 0) == 0 || name == ".stdin" || (name.size() > 5 && name.substr(name.size() - 5) == ".lock"))
      continue;
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) entry += ":" + ReadFile(it->path());
    s[rel] = entry;
  }
  return s;
}

// The difference of two snapshots, for the failure message.
std::string Diff(const Snapshot& a, const Snapshot& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k)) out += " -" + k;
    else if (b.at(k) != v) out += " ~" + k;
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += " +" + k;
  return out;
}

// The names only, with thumbprints and generated container names masked: for commands that make
// new keys, whose files differ from run to run.
Snapshot Shape(const Snapshot& s) {
  Snapshot out;
  for (const auto& [k, v] : s)
    out[std::regex_replace(k, std::regex("[0-9A-F]{40}"), "X")] = v.substr(0, v.find(':'));
  return out;
}

struct Case {
  const char* name;
  std::function<void()> setUp;
  bool platformTool;  // sigmora-platform rather than sigmora
  std::vector<std::string> args;
  std::string input;
  bool newKeys;  // the command makes keys: a retry's files are compared by name only
};

class StateFaults : public Commands {
 protected:
  void SetUp() override {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "skipped in the sanitizer build: its run-time does not take a preloaded library before it";
#endif
#endif
    Commands::SetUp();
  }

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

  RunResult RunCase(const Case& c, long failAt, int error) {
    extraEnv_ = {"LD_PRELOAD=" + std::string(FAULT_SHIM_LIBRARY), "FAULT_SHIM_AT=" + std::to_string(failAt),
                 "FAULT_SHIM_ERRNO=" + std::to_string(error), "FAULT_SHIM_REPORT=" + (dir_ / ".fault-report").string()};
    RunResult r = Exec(c.platformTool ? SIGMORA_PLATFORM_EXE : SIGMORA_EXE, c.args, c.input);
    extraEnv_.clear();
    if (c.platformTool) r.code = r.status == 0 ? 0 : 0xFFFFFFFF;
    return r;
  }

  std::string Report() { return ReadFile(dir_ / ".fault-report"); }

  void Check(const Case& c, int error) {
    SCOPED_TRACE(c.name);
    // The state folders themselves are there (they hold the journal of a change, so it cannot
    // undo their making).
    for (const char* home : {"user", "machine"}) fs::create_directories(dir_ / home);
    if (c.setUp) c.setUp();
    const Snapshot before = Take(dir_);
    const fs::path saved = dir_ / ".fault-saved";
    fs::create_directories(saved);
    for (auto& e : fs::directory_iterator(dir_))
      if (e.path().filename().string().rfind(".fault", 0) != 0 && e.path().filename() != ".stdin")
        fs::copy(e.path(), saved / e.path().filename(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);

    // The run without a fault: what success leaves.
    RunResult clean = RunCase(c, 0, error);
    ASSERT_EQ(clean.code, 0u) << clean.out;
    const Snapshot after = Take(dir_);
    ASSERT_FALSE(before == after) << "the command changed nothing";

    long k = 1;
    for (;; ++k) {
      Restore(saved);
      RunResult r = RunCase(c, k, error);
      const std::string report = Report();
      if (report.find("hit=1") == std::string::npos) {
        EXPECT_EQ(r.code, 0u) << "k=" << k << " " << r.out;
        break;
      }
      if (r.code != 0) {
        // Failed: not a file changed; the same command then succeeds.
        EXPECT_TRUE(before == Take(dir_)) << "k=" << k << " " << report << " changed:" << Diff(before, Take(dir_))
                                          << "\n" << r.out;
        RunResult retry = RunCase(c, 0, error);
        EXPECT_EQ(retry.code, 0u) << "k=" << k << " retry: " << retry.out;
        const Snapshot again = Take(dir_);
        if (c.newKeys)
          EXPECT_TRUE(Shape(after) == Shape(again)) << "k=" << k << " retry:" << Diff(Shape(after), Shape(again));
        else
          EXPECT_TRUE(after == again) << "k=" << k << " retry:" << Diff(after, again);
      } else {
        // The fault struck once the change held: the change is whole (once the next run has
        // cleared what the interrupted clean-up left).
        Exec(SIGMORA_PLATFORM_EXE, {"list"});
        const Snapshot now = Take(dir_);
        if (c.newKeys)
          EXPECT_TRUE(Shape(after) == Shape(now)) << "k=" << k << " " << report << Diff(Shape(after), Shape(now));
        else
          EXPECT_TRUE(after == now) << "k=" << k << " " << report << Diff(after, now);
      }
      if (::testing::Test::HasFailure()) break;  // one report of a broken step is enough
    }
    EXPECT_GT(k, 1) << "no file-changing call was counted: the preloaded library does not work";
    fs::remove_all(saved);
    Clear();
  }

  void IssueFor(const std::string& request, const std::string& out) {
    ASSERT_EQ(std::system(("openssl x509 -req -inform DER -in " + Quote((dir_ / request).string()) + " -CA " +
                           Quote(P("root.pem")) + " -CAkey " + Quote(P("root.key")) + " -set_serial 77 -days 10 -out " +
                           Quote((dir_ / out).string()) + " 2>/dev/null")
                              .c_str()),
              0);
  }

  std::vector<Case> Cases() {
    const std::string bundle = (dir_ / "both.p7b").string();
    return {
        {"import with a store entry", nullptr, true,
         {"import", "--container", "alpha", "--key", P("alpha.key"), "--cert", P("alpha.pem"), "--store", "My"}, "", false},
        {"delete a container", [&] { Import("alpha", "My"); }, true, {"delete", "--container", "alpha"}, "", false},
        {"-CSPcert", [&] { Import("alpha", ""); }, false, {"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duMy"}, "",
         false},
        {"-copycert of two certificates into a store",
         [&, bundle] {
           ASSERT_EQ(std::system(("openssl crl2pkcs7 -nocrl -certfile " + Quote(P("alpha.pem")) + " -certfile " +
                                  Quote(P("gamma.pem")) + " -outform DER -out " + Quote(bundle))
                                     .c_str()),
                     0);
         },
         false, {"-copycert", "-f", "both.p7b", "-nochain", "-all", "-duAddressBook"}, "", false},
        {"-delcert of two certificates", [&] { InstallPki({"alpha", "gamma"}); }, false,
         {"-delcert", "-dn", "O=Beta", "-uMy", "-norev", "-yes"}, "", false},
        {"-creatrqst with its new container", nullptr, false,
         {"-creatrqst", "r.der", "-der", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "rq"}, "", true},
        {"-instcert", [&] {
           ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
           ASSERT_EQ(Run({"-creatrqst", "r.der", "-der", "-rdn", "CN=Fault", "-provtype", "24", "-cont", "rq"}).code, 0u);
           IssueFor("r.der", "r.pem");
         },
         false, {"-instcert", "r.pem", "-provtype", "24", "-cont", "rq"}, "", false},
    };
  }
};

// Every state-changing command, faults of a failing disk and of a full one.
TEST_F(StateFaults, EveryStepOfEveryChangeIsAllOrNothing) {
  for (int error : {EIO, ENOSPC}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(error == EIO ? "EIO" : "ENOSPC");
      Check(c, error);
      if (HasFailure()) return;
    }
  }
}

// A run that was killed in the middle of a change (its journal left behind) is undone by the
// next one before that reads anything.
TEST_F(StateFaults, AKilledChangeIsUndoneByTheNextRun) {
  Import("alpha", "");
  const Snapshot before = Take(dir_);
  // The journal of a run that stopped right after setting the container's certificate aside.
  const fs::path container = dir_ / "user/keys/alpha";
  const fs::path journal = dir_ / "user/.journal";
  fs::create_directories(journal);
  fs::rename(container, journal / "aside-0");
  std::string hexFrom, hexTo;
  for (unsigned char ch : container.string()) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", ch);
    hexFrom += b;
  }
  for (unsigned char ch : (journal / "aside-0").string()) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", ch);
    hexTo += b;
  }
  // A last line cut short by the crash is ignored.
  WriteFile(journal / "record", "M " + hexFrom + " " + hexTo + " 0\nF 41");
  RunResult r = Exec(SIGMORA_PLATFORM_EXE, {"list"});
  EXPECT_NE(r.out.find("alpha"), std::string::npos) << r.out;
  EXPECT_TRUE(before == Take(dir_)) << Diff(before, Take(dir_));
}

}  // namespace
}  // namespace e2e
