// Short of descriptors, a check of the state folders that cannot be made refuses with the system's
// reason, and a command that cannot read or change the state fails with a line saying why: no run
// trusts a folder it did not look at, lists fewer containers than there are, takes a container it
// could not read for one that is missing, or ends without a word. Each command runs under every
// descriptor limit from one too few to start to one that lets it finish.
#include "tests/commands/e2e_fixture.h"

namespace e2e {
namespace {

constexpr const char* kPrlimit = "/usr/bin/prlimit";

class FailClosed : public Commands {
 protected:
  void SetUp() override {
    if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs prlimit (util-linux)";
    Commands::SetUp();
  }

  // Runs `exe` with `args` where at most `n` descriptors may be open.
  RunResult AtDescriptors(int n, const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--nofile=" + std::to_string(n), "--", exe};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(kPrlimit, all);
  }

  // Whether `out` says why the run failed: the state folder's refusal, or the system's reason (the
  // dynamic loader's own, "Error 24", with the fewest descriptors).
  static bool SaysWhy(const std::string& out) {
    for (const char* why : {"may be changed by another account", "cannot be checked", "too many open files",
                            "Too many open files", "error while loading shared libraries"})
      if (out.find(why) != std::string::npos) return true;
    return false;
  }

  static constexpr int kFewest = 4;
  static constexpr int kMost = 16;
};

// A container folder others can write signs nothing at any descriptor limit: where the walk of the
// state folders could not look at every folder, it refuses with the system's reason instead of
// passing what it did not see.
TEST_F(FailClosed, AContainerFolderOthersCanWriteSignsAtNoLimit) {
  Import("signer", "My");
  ASSERT_EQ(chmod((dir_ / "user/keys/signer").c_str(), 0777), 0);
  for (const char* f : {"f1", "f2", "f3"}) WriteFile(dir_ / f, std::string("text of ") + f);
  const std::vector<std::string> sign = {"-sign", "-thumbprint", Thumb("signer"), "-nochain", "-dir", "o", "f1", "f2", "f3"};
  for (int n = kFewest; n <= kMost; ++n) {
    SCOPED_TRACE("descriptors " + std::to_string(n));
    fs::remove_all(dir_ / "o");
    fs::create_directories(dir_ / "o");
    const RunResult r = AtDescriptors(n, SIGMORA_EXE, sign);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(fs::is_empty(dir_ / "o")) << r.out;
    EXPECT_TRUE(SaysWhy(r.out)) << r.out;
  }
  // So is the tool's list of the containers.
  for (int n = kFewest; n <= kMost; ++n) {
    SCOPED_TRACE("descriptors " + std::to_string(n));
    const RunResult r = AtDescriptors(n, SIGMORA_PLATFORM_EXE, {"list"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("signer\t"), std::string::npos) << r.out;
    EXPECT_TRUE(SaysWhy(r.out)) << r.out;
  }
}

// The tool's list, delete and import at each limit: done whole (the list names the container, the
// delete removed it, the import made it), or failed with a line and the state as it was; a
// container that could not be read is never called missing.
TEST_F(FailClosed, TheToolDoesItAllOrSaysWhy) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' run-time needs descriptors of its own at so low a limit";
  Import("alpha", "");
  const fs::path alpha = dir_ / "user/keys/alpha", beta = dir_ / "user/keys/beta";
  int done = 0;
  for (int n = kFewest; n <= kMost; ++n) {
    SCOPED_TRACE("descriptors " + std::to_string(n));
    RunResult r = AtDescriptors(n, SIGMORA_PLATFORM_EXE, {"list"});
    if (r.status == 0) {
      EXPECT_NE(r.out.find("alpha\ttype 24"), std::string::npos) << r.out;
    } else {
      EXPECT_TRUE(SaysWhy(r.out)) << r.out;
    }

    r = AtDescriptors(n, SIGMORA_PLATFORM_EXE, {"delete", "--container", "alpha"});
    EXPECT_EQ(r.out.find("there is no user container"), std::string::npos) << r.out;
    if (r.status == 0) {
      EXPECT_FALSE(fs::exists(alpha)) << r.out;
      Import("alpha", "");
      ++done;
    } else {
      EXPECT_TRUE(SaysWhy(r.out)) << r.out;
      EXPECT_TRUE(fs::exists(alpha / "exchange.pem")) << r.out;
    }

    r = AtDescriptors(n, SIGMORA_PLATFORM_EXE, {"import", "--container", "beta", "--key", P("gamma.key")});
    if (r.status == 0) {
      EXPECT_TRUE(fs::exists(beta / "exchange.pem")) << r.out;
      ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"delete", "--container", "beta"}).status, 0);
    } else {
      // What the failed import made is undone by it, or (when the undo itself is short of
      // descriptors) by the next run, from the journal it kept.
      EXPECT_TRUE(SaysWhy(r.out)) << r.out;
      EXPECT_EQ(r.out.find("through a link"), std::string::npos) << r.out;
      ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"list"}).status, 0);
      EXPECT_FALSE(fs::exists(beta)) << r.out;
    }
  }
  // The range reaches a limit where the delete is done.
  EXPECT_GT(done, 0);
}

}  // namespace
}  // namespace e2e
