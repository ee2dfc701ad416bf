// Short of descriptors, a check of the state folders that cannot be made refuses with the system's
// reason, and a command that cannot read or change the state fails with a line saying why: no run
// trusts a folder it did not look at, lists fewer containers than there are, takes a container it
// could not read for one that is missing, or ends without a word. Each command runs under every
// descriptor limit from one too few to start to one that lets it finish.
#include <openssl/cms.h>
#include <openssl/evp.h>

#include <cstdio>
#include <memory>
#include <set>
#include <tuple>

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
                            "Too many open files", "error while loading shared libraries", "cannot allocate TLS data structures"})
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

// A state folder whose file system is full or read-only is named with the system's reason when a
// copy into a user store or a request cannot be stored there. The folder is a 64 KiB tmpfs of its
// own, in a mount namespace of the run.
TEST_F(FailClosed, AFullOrReadOnlyStateFolderIsNamed) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  if (std::system("unshare -m true 2>/dev/null") != 0) GTEST_SKIP() << "no mount namespace may be made here";
  const std::string exe = Quote(SIGMORA_EXE), folder = (dir_ / "user").string();
  const std::string copy = exe + " -copycert -f " + Quote(P("alpha.pem")) + " -du -nochain";
  const std::string stored = exe + " -copycert -f " + Quote(P("gamma.pem")) + " -du -nochain >/dev/null 2>&1 && ";
  const std::string fill = "head -c 100000 /dev/zero > user/fill 2>/dev/null; ";
  const std::string readOnly = "mount -o remount,ro user && ";
  const std::string full = "no space left on the device of " + folder, ro = folder + " is on a read-only file system";
  const struct {
    std::string before, command, said;
  } cases[] = {
      {fill, copy, full},                    // the store's folder cannot be made
      {stored + fill, copy, full},           // the certificate's file cannot be written
      {stored + readOnly, copy, ro},
      {stored + readOnly, exe + " -creatrqst req.p10 -rdn CN=Ro -provtype 24 -cont ro", ro},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before + c.command);
    fs::create_directories(dir_ / "user");
    const RunResult r = Exec("/usr/bin/unshare", {"-m", "sh", "-c",
                                                  "mount -t tmpfs -o size=64k,mode=0700 none user && " + c.before +
                                                      c.command + "; echo \"status $?\""});
    EXPECT_NE(r.code, 0u) << r.out;
    EXPECT_EQ(r.out.find("status 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sigmora: " + c.said + "\n"), std::string::npos) << r.out;
  }
}

// Runs with at most `kib` KiB of address space: where a run fails for it, the line says memory.
class ShortOfMemory : public FailClosed {
 protected:
  void SetUp() override {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve far more address space than the limits tried";
    FailClosed::SetUp();
  }
  RunResult AtAddressSpace(long kib, const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--as=" + std::to_string(kib * 1024), "--", exe};
    all.insert(all.end(), args.begin(), args.end());
    return Exec(kPrlimit, all);
  }
  // The program's line, or the dynamic loader's when the program could not even start.
  static bool SaysMemory(const std::string& out) {
    for (const char* why : {"out of memory", "Not enough memory", "No enough memory", "Cannot allocate memory",
                            "error while loading shared libraries", "cannot allocate TLS data structures"})
      if (out.find(why) != std::string::npos) return true;
    return false;
  }
};

// A good key or PKCS #12 file read with too little memory is never "not a private key" or "not a
// PKCS #12 file": from a limit too low to start to limits that import, every failure of a key file
// says memory.
TEST_F(ShortOfMemory, AKeyReadIsNeverCalledNoKey) {
  Shell("openssl pkcs12 -export -inkey " + Quote(P("gamma.key")) + " -in " + Quote(P("gamma.pem")) +
        " -out gamma.p12 -passout pass:pw");
  ASSERT_TRUE(fs::exists(dir_ / "gamma.p12"));
  const struct {
    std::vector<std::string> from;
    const char* never;
  } cases[] = {
      {{"--key", P("gamma.key")}, "not a private key"},
      {{"--pfx", "gamma.p12", "--password", "pw"}, "not a PKCS #12 file"},
  };
  for (const auto& c : cases) {
    int imported = 0;
    for (long kib = 6 * 1024; kib <= 64 * 1024 && imported < 3; kib += 256) {
      SCOPED_TRACE(std::string(c.never) + " at " + std::to_string(kib) + " KiB");
      std::vector<std::string> args = {"import", "--container", "k"};
      args.insert(args.end(), c.from.begin(), c.from.end());
      const RunResult r = AtAddressSpace(kib, SIGMORA_PLATFORM_EXE, args);
      if (r.status == 0) {
        ++imported;
        ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"delete", "--container", "k"}).status, 0);
        continue;
      }
      EXPECT_EQ(r.out.find(c.never), std::string::npos) << r.out;
      if (c.from[0] == "--key") {
        EXPECT_TRUE(SaysMemory(r.out)) << r.out;
      }
    }
    EXPECT_GT(imported, 0);
  }
}

// A module the dynamic loader cannot map for want of memory (the HTTP module a stamp needs, with
// the libraries it needs) is out of memory, not a library missing: its line names the module, and
// the run ends with the out-of-memory line and status.
TEST_F(ShortOfMemory, AModuleIsNeverCalledMissing) {
  Import("alpha", "My");
  WriteFile(dir_ / "doc.txt", "text\n");
  int refused = 0;
  for (long kib = 8 * 1024; kib <= 64 * 1024; kib += 1024) {
    SCOPED_TRACE(std::to_string(kib) + " KiB");
    const RunResult r = AtAddressSpace(kib, SIGMORA_EXE, {"-sign", "-thumbprint", Thumb("alpha"), "-nochain",
                                                          "-sdhttp://127.0.0.1:9/tsa", "doc.txt", "doc.sig"});
    EXPECT_EQ(r.out.find("winhttp.dll not found"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("cannot be found"), std::string::npos) << r.out;
    if (r.out.find("libsigmora_http") != std::string::npos) {
      ++refused;
      EXPECT_NE(r.out.find("cannot be loaded: out of memory ("), std::string::npos) << r.out;
      EXPECT_EQ(r.code, 0x20000064u) << r.out;
      EXPECT_NE(r.out.find("Error: No enough memory."), std::string::npos) << r.out;
    }
    if (r.code == 0x80072EFDu) break;  // the module is loaded: the server is tried
  }
  EXPECT_GT(refused, 0);
}

// The system's source of randomness failing (EIO) while a key is made says the system's reason,
// not an internal error, and makes no container.
TEST_F(FailClosed, ARandomSourceThatFailsSaysWhy) {
  constexpr const char* kStrace = "/usr/bin/strace";
  if (access(kStrace, X_OK) != 0 || Exec(kStrace, {"-o", "/dev/null", "true"}).status != 0)
    GTEST_SKIP() << "needs strace, and leave to trace";
  const RunResult r = Exec(kStrace, {"-f", "-o", "/dev/null", "-e", "inject=getrandom:error=EIO", SIGMORA_EXE,
                                     "-creatrqst", "r.p10", "-rdn", "CN=Random", "-provtype", "24", "-cont", "rnd",
                                     "-keysize", "1024"});
  EXPECT_EQ(FinalCode(r.out), 0x8007001Eu) << r.out;  // ERROR_READ_FAULT
  EXPECT_NE(r.out.find("cannot read from the specified device"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "user/keys/rnd")) << r.out;
}

#ifdef FAULT_SHIM_LIBRARY
// An allocation that fails while a failure is reported ends with one line of it, never "Error:
// Error: ...": the report's last allocations fail in turn.
TEST_F(FailClosed, AReportShortOfMemoryIsSaidOnce) {
  WriteFile(dir_ / "doc.txt", "text\n");
  const std::vector<std::string> args = {"-sign", "-dn", "CN=Nobody", "doc.txt", "doc.sig"};
  extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_REPORT=" + (dir_ / "calls").string()};
  ASSERT_EQ(Run(args).code, 0x2000012Du);
  std::smatch m;
  const std::string calls = ReadFile(dir_ / "calls");
  ASSERT_TRUE(std::regex_search(calls, m, std::regex(R"( mem=([0-9]+) )"))) << calls;
  const long total = std::stol(m[1].str());
  for (long k = std::max(1L, total - 60); k <= total; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(k)};
    const RunResult r = Run(args);
    EXPECT_NE(r.code, 0u) << r.out;
    EXPECT_NE(r.code, 0xFFFFFFFFu) << r.out;
    size_t errors = 0;
    for (size_t at = 0; (at = r.out.find("Error:", at)) != std::string::npos; ++at) ++errors;
    EXPECT_EQ(errors, 1u) << r.out;
  }
}

// The crypto library set up short of memory: a library whose default context could not be made is
// left without its locks, and the first call into it later crashed. Each of the programs' first
// allocations fails in turn (the library's set-up among them): every run ends by itself, and one
// that fails says so in a line.
TEST_F(FailClosed, ASetUpShortOfMemoryEndsWithALine) {
  const struct {
    const char* exe;
    std::vector<std::string> args;
    int allocations;
  } cases[] = {
      {SIGMORA_EXE, {"-hash", "doc.txt", "-provtype", "24"}, 400},
      {SIGMORA_PLATFORM_EXE, {"list"}, 160},
  };
  WriteFile(dir_ / "doc.txt", "text\n");
  constexpr int kAtOnce = 8;  // runs in flight: each is short and mostly waits on the loader
  for (const auto& c : cases) {
    for (int first = 1; first <= c.allocations; first += kAtOnce) {
      std::vector<std::pair<int, Started>> runs;
      for (int k = first; k < first + kAtOnce && k <= c.allocations; ++k) {
        extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(k)};
        runs.emplace_back(k, Start(c.exe, c.args));
      }
      for (auto& [k, started] : runs) {
        SCOPED_TRACE(std::string(c.exe) + ", allocation " + std::to_string(k));
        const RunResult r = Finish(started);
        EXPECT_GE(r.status, 0) << "ended by a signal:\n" << r.out;
        if (r.status != 0) {
          EXPECT_FALSE(r.out.empty());
        }
      }
    }
  }
}

// Memory that stays short from the k-th allocation on: the run-time cannot even make the exception
// of a failed allocation (its reserve for that is made as it starts), and the report of the
// failure finds no memory either. Both programs still end with a line, never by a signal or a hang.
TEST_F(FailClosed, MemoryThatStaysShortEndsWithALine) {
  WriteFile(dir_ / "doc.txt", "text\n");
  const struct {
    const char* exe;
    std::vector<std::string> args;
  } cases[] = {
      {SIGMORA_EXE, {"-hash", "doc.txt", "-provtype", "24"}},
      {SIGMORA_PLATFORM_EXE, {"import", "--container", "k", "--key", P("gamma.key")}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, Started>> runs;
    for (int k : {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233}) {
      extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(k), "FAULT_STAY=1"};
      runs.emplace_back(k, Start(c.exe, c.args));
    }
    for (auto& [k, started] : runs) {
      SCOPED_TRACE(std::string(c.exe) + ", allocations from " + std::to_string(k));
      const RunResult r = Finish(started);
      EXPECT_GT(r.status, 0) << r.out;
      EXPECT_FALSE(r.out.empty());
    }
  }
}

// A failed allocation while a request's options are taken (the first few hundred of the run) ends
// the run, never a request whose key went into a container of a name made up for it: every run that
// ends 0 made the container it names, and a failed one made none.
TEST_F(FailClosed, ARequestShortOfMemoryKeepsItsContainersName) {
  constexpr int kAllocations = 300, kAtOnce = 8;
  auto Name = [](int k) {
    char name[16];
    std::snprintf(name, sizeof name, "rq%03d", k);
    return std::string(name);
  };
  std::set<std::string> made;
  for (int first = 1; first <= kAllocations; first += kAtOnce) {
    std::vector<std::pair<int, Started>> runs;
    for (int k = first; k < first + kAtOnce && k <= kAllocations; ++k) {
      extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(k)};
      runs.emplace_back(k, Start(SIGMORA_EXE, {"-creatrqst", Name(k) + ".p10", "-rdn", "CN=Fault", "-provtype", "24",
                                               "-cont", Name(k), "-keysize", "1024"}));
    }
    for (auto& [k, started] : runs) {
      const RunResult r = Finish(started);
      EXPECT_GE(r.status, 0) << "allocation " << k << ": ended by a signal:\n" << r.out;
      if (r.status == 0) made.insert(Name(k));
    }
  }
  extraEnv_.clear();
  const RunResult list = Exec(SIGMORA_PLATFORM_EXE, {"list"});
  ASSERT_EQ(list.status, 0) << list.out;
  std::set<std::string> listed;
  for (size_t at = 0; at < list.out.size();) {
    const size_t end = list.out.find('\n', at);
    const std::string line = list.out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) listed.insert(line.substr(0, line.find('\t')));
    at = end == std::string::npos ? list.out.size() : end + 1;
  }
  EXPECT_EQ(listed, made);
}

// An import that runs out of memory part way leaves nothing of it: what it did is undone by it, or,
// where the allocation that failed ended the run at once (the crypto library's), by the next run
// from the journal it left. Allocations spread over the whole import fail in turn; each run either
// imports or says it lacked memory, and after the next run no journal and no container is left.
TEST_F(FailClosed, AnImportShortOfMemoryLeavesNothing) {
  InstallPki({"alpha"});
  auto Args = [&](const std::string& name) {
    return std::vector<std::string>{"import", "--container", name, "--key", P("gamma.key"), "--cert", P("gamma.pem"),
                                    "--store", "My"};
  };
  extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_REPORT=" + (dir_ / "calls").string()};
  ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, Args("counted")).status, 0);
  std::smatch m;
  const std::string calls = ReadFile(dir_ / "calls");
  ASSERT_TRUE(std::regex_search(calls, m, std::regex(R"( mem=([0-9]+) )"))) << calls;
  const long total = std::stol(m[1].str()), step = std::max(1L, total / 160);
  for (long k = step; k <= total; k += step) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    const std::string name = "k" + std::to_string(k);
    extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(k)};
    const RunResult r = Exec(SIGMORA_PLATFORM_EXE, Args(name));
    if (r.status == 0) continue;
    EXPECT_GT(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("memory"), std::string::npos) << r.out;
    extraEnv_.clear();
    ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, {"list"}).status, 0);
    EXPECT_FALSE(fs::exists(dir_ / "user/.journal")) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "user/.journal.new")) << r.out;
    EXPECT_FALSE(fs::exists(dir_ / "user/keys" / name)) << r.out;
  }
}

// The digest of the allocations a run asked for up to the one struck (the fault library's trail),
// from its report.
std::string TrailIn(const std::string& report) {
  std::smatch m;
  return std::regex_search(report, m, std::regex(R"( trail=([0-9a-f]+))")) ? m[1].str() : std::string("none");
}

// An allocation of the crypto library that fails and that the library gets over blames nothing
// that fails later: the run said a message whose content was changed was out of memory whenever
// any such allocation had failed before in the run. Every allocation of a run fails in turn (a
// sample spread over the run); where the good message still verifies and the changed one's run
// struck that same allocation (the runs' trails agree: they had not parted yet), the changed one
// must be called a bad signature, never out of memory. Where the runs had parted (where the
// messages are judged), the allocation struck in the changed one's run is another, which may end
// it out of memory: then it must say so.
TEST_F(FailClosed, ARecoveredAllocationBlamesNoLaterFailure) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "doc.txt", "signed document\n");
  Shell("openssl cms -sign -binary -nodetach -outform DER -in doc.txt -out good.der -signer " + Quote(P("alpha.pem")) +
        " -inkey " + Quote(P("alpha.key")));
  std::string tampered = ReadFile(dir_ / "good.der");
  ASSERT_NE(tampered.find("signed document"), std::string::npos);
  tampered[tampered.find("signed document")] = 'S';
  WriteFile(dir_ / "evil.der", tampered);
  auto Args = [&](const char* in) {
    return std::vector<std::string>{"-verify", "-thumbprint", Thumb("alpha"), "-norev", in, "out.bin"};
  };
  extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_REPORT=" + (dir_ / "calls").string()};
  ASSERT_EQ(Run(Args("evil.der")).code, 0x200001F9u);
  std::smatch m;
  const std::string calls = ReadFile(dir_ / "calls");
  ASSERT_TRUE(std::regex_search(calls, m, std::regex(R"( mem=([0-9]+) )"))) << calls;
  const long total = std::stol(m[1].str()), step = std::max(1L, total / 400);
  constexpr long kAtOnce = 8;
  int recovered = 0;
  for (long first = 1; first <= total; first += kAtOnce * step) {
    std::vector<std::tuple<long, Started, Started>> runs;
    for (long k = first; k < first + kAtOnce * step && k <= total; k += step) {
      const std::string at = std::to_string(k);
      extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + at,
                   "FAULT_REPORT=" + (dir_ / ("good-" + at)).string()};
      Started good = Start(SIGMORA_EXE, Args("good.der"));
      extraEnv_.back() = "FAULT_REPORT=" + (dir_ / ("evil-" + at)).string();
      runs.emplace_back(k, std::move(good), Start(SIGMORA_EXE, Args("evil.der")));
    }
    for (auto& [k, good, bad] : runs) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      const RunResult g = Finish(std::move(good)), b = Finish(std::move(bad));
      EXPECT_GE(b.status, 0) << b.out;
      if (g.status != 0) continue;
      const std::string at = std::to_string(k);
      if (TrailIn(ReadFile(dir_ / ("good-" + at))) != TrailIn(ReadFile(dir_ / ("evil-" + at)))) {
        if (b.code != 0x200001F9u) {
          EXPECT_NE(b.out.find("memory"), std::string::npos) << b.out;
        }
        continue;
      }
      ++recovered;
      EXPECT_EQ(b.code, 0x200001F9u) << b.out;
      EXPECT_EQ(b.out.find("memory"), std::string::npos) << b.out;
    }
  }
  EXPECT_GT(recovered, 0);
}

// Whether `base64` (lines of Base64, as -sign writes them) holds a signed message whose signature
// verifies, as `openssl cms -verify -binary -noverify` checks it: by the crypto library in this
// process, since the window below makes about a thousand signatures to check.
bool CmsVerifies(const std::string& base64) {
  std::string text;
  for (char c : base64)
    if (c != '\r' && c != '\n') text += c;
  if (text.empty() || text.size() % 4 != 0) return false;
  std::string der(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(der.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  der.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())), CMS_ContentInfo_free);
  return cms && CMS_verify(cms.get(), nullptr, nullptr, nullptr, nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) == 1;
}

// A signature made while an allocation fails is good or not made at all: the crypto library
// reported a key it could not wholly allocate as decoded, and the signature made with it (all
// zeros) was written with status 0. Every allocation from the file's turn to its signing, where the
// key is read, fails in turn (the window found at test time from runs whose allocations fail from
// k on); a run that ends 0 wrote a signature that verifies, one that fails says it lacked memory.
TEST_F(FailClosed, ASignatureShortOfMemoryIsGoodOrNone) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "doc.txt", "signed text\n");
  auto Args = [](const std::string& out) {
    return std::vector<std::string>{"-sign", "-dn", "CN=Alpha", "-nochain", "doc.txt", out};
  };
  extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_REPORT=" + (dir_ / "calls").string()};
  ASSERT_EQ(Run(Args("clean.sig")).code, 0u);
  std::smatch m;
  const std::string calls = ReadFile(dir_ / "calls");
  ASSERT_TRUE(std::regex_search(calls, m, std::regex(R"( mem=([0-9]+) )"))) << calls;
  // The first k from which on failing allocations still let the run print `seen`.
  auto FirstReaching = [&](const std::string& seen) {
    long lo = 1, hi = std::stol(m[1].str());
    while (lo < hi) {
      const long mid = lo + (hi - lo) / 2;
      extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(mid), "FAULT_STAY=1"};
      if (Run(Args("probe.sig")).out.find(seen) != std::string::npos) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  };
  const long from = FirstReaching("doc.txt..."), to = FirstReaching("Signing the data");
  ASSERT_LT(from, to);
  constexpr long kAtOnce = 8;
  for (long first = from; first <= to; first += kAtOnce) {
    std::vector<std::pair<long, Started>> runs;
    for (long k = first; k < first + kAtOnce && k <= to; ++k) {
      extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=mem", "FAULT_AT=" + std::to_string(k)};
      runs.emplace_back(k, Start(SIGMORA_EXE, Args("doc-" + std::to_string(k) + ".sig")));
    }
    for (auto& [k, started] : runs) {
      SCOPED_TRACE("allocation " + std::to_string(k));
      const RunResult r = Finish(started);
      const std::string sig = (dir_ / ("doc-" + std::to_string(k) + ".sig")).string();
      if (r.status != 0) {
        EXPECT_GT(r.status, 0) << r.out;
        EXPECT_NE(r.out.find("memory"), std::string::npos) << r.out;
        continue;
      }
      EXPECT_TRUE(CmsVerifies(ReadFile(sig))) << r.out;
    }
  }
}
#endif

}  // namespace
}  // namespace e2e
