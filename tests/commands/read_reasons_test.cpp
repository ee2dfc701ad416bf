// An input that could not be opened or read fails with a line that gives the system's reason: a
// read that failed is never judged as the file's content (a malformed message, a file with no
// certificate or key in it), and an open short of descriptors never ends with the file's name
// alone. Each call is struck through the fault sweep's library; the call that reaches the file is
// found at test time, from the calls a run makes before it stops at the same file missing.
#include "tests/commands/e2e_fixture.h"

namespace e2e {
namespace {

#ifdef FAULT_SHIM_LIBRARY

class ReadReasons : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    InstallPki({"alpha", "gamma"});
    WriteFile(dir_ / "doc.txt", std::string(200000, 'x'));
    ASSERT_EQ(Run({"-sign", "-dn", "CN=Alpha", "doc.txt", "doc.sig"}).code, 0u);
    fs::create_directories(dir_ / "sigs");
    ASSERT_EQ(Run({"-signf", "-dn", "CN=Alpha", "doc.txt", "-dir", "sigs"}).code, 0u);
    ASSERT_EQ(Run({"-hash", "doc.txt", "-provtype", "24"}).code, 0u);
    fs::copy_file(dir_ / "doc.sig", dir_ / "cosig.keep");
  }

  // The count of `kind` calls a run of `exe` makes, none failing.
  long Calls(const std::string& exe, const std::vector<std::string>& args, const std::string& kind) {
    const fs::path report = dir_ / ".calls";
    fs::remove(report);
    extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_REPORT=" + report.string()};
    Exec(exe, args);
    extraEnv_.clear();
    std::smatch m;
    const std::string calls = ReadFile(report);
    if (!std::regex_search(calls, m, std::regex(" " + kind + "=([0-9]+)"))) return -1;
    return std::stol(m[1].str());
  }

  RunResult Struck(const std::string& exe, const std::vector<std::string>& args, const std::string& kind, long k) {
    extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=" + kind, "FAULT_AT=" + std::to_string(k)};
    RunResult r = Exec(exe, args);
    extraEnv_.clear();
    return r;
  }

  // The system's reasons for the faults struck (EMFILE, EIO), as the programs word them.
  static bool NamesReason(const std::string& out) {
    for (const char* why : {"Too many open files", "too many open files", "cannot read from the specified device",
                            "Input/output error", "input/output error"})
      if (out.find(why) != std::string::npos) return true;
    return false;
  }
};

// Each row: the run, the same run with the file it reads missing, the kind of call struck there,
// and the file's name as the run shows it.
TEST_F(ReadReasons, AFileThatCannotBeReadIsNamedWithTheReason) {
  const std::string sigmora = SIGMORA_EXE, tool = SIGMORA_PLATFORM_EXE;
  const struct {
    const char* what;
    std::string exe;
    std::vector<std::string> args, missing;
    const char* kind;
    std::string shown;
  } rows[] = {
      {"the message read", sigmora, {"-verify", "-dn", "CN=Alpha", "doc.sig", "out.txt"},
       {"-verify", "-dn", "CN=Alpha", "gone.sig", "out.txt"}, "read", "doc.sig"},
      {"the message of an edit, read", sigmora, {"-addsign", "-dn", "CN=Gamma", "cosig.sig"},
       {"-addsign", "-dn", "CN=Gamma", "gone.sig"}, "read", "cosig.sig"},
      {"the message of an edit, opened", sigmora, {"-addsign", "-dn", "CN=Gamma", "cosig.sig"},
       {"-addsign", "-dn", "CN=Gamma", "gone.sig"}, "open", "cosig.sig"},
      {"the detached signature beside its file", sigmora, {"-vsignf", "-dn", "CN=Alpha", "doc.txt", "-dir", "sigs"},
       {"-vsignf", "-dn", "CN=Alpha", "doc.txt", "-dir", "."}, "open", "doc.txt.sgn"},
      {"the hash file", sigmora, {"-vhash", "doc.txt", "-provtype", "24"},
       {"-vhash", "doc.sig", "-provtype", "24"}, "open", ".hsh"},
      {"a file read as a store", sigmora, {"-copycert", "-f", P("gamma.pem"), "-duAddressBook", "-nochain"},
       {"-copycert", "-f", "gone.pem", "-duAddressBook", "-nochain"}, "read", "gamma.pem"},
      {"the key file of an import", tool, {"import", "--container", "delta", "--key", P("gamma.key")},
       {"import", "--container", "delta", "--key", "gone.key"}, "read", "gamma.key"},
      {"the key file of an import, opened", tool, {"import", "--container", "delta", "--key", P("gamma.key")},
       {"import", "--container", "delta", "--key", "gone.key"}, "open", "gamma.key"},
      {"a certificate file of an import", tool, {"import", "--cert", P("gamma.pem"), "--store", "CA"},
       {"import", "--cert", "gone.pem", "--store", "CA"}, "read", "gamma.pem"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const long before = Calls(row.exe, row.missing, row.kind);
    ASSERT_GT(before, 0);
    int struck = 0;
    // The calls about the one where the run with the file missing stopped.
    for (long k = std::max(1L, before - 3); k <= before + 5; ++k) {
      SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(k));
      fs::copy_file(dir_ / "cosig.keep", dir_ / "cosig.sig", fs::copy_options::overwrite_existing);
      const RunResult r = Struck(row.exe, row.args, row.kind, k);
      if (r.status == 0) {
        if (row.exe == tool) Exec(tool, {"delete", "--container", "delta"});
        continue;
      }
      // The signer's key, struck, is its own report's.
      if (r.out.find("Can not get certificate private key") != std::string::npos) continue;
      // Every other failure gives the system's reason, and no read that failed is taken for what
      // the file holds.
      EXPECT_TRUE(NamesReason(r.out)) << r.out;
      EXPECT_EQ(r.out.find("ASN1 bad tag"), std::string::npos) << r.out;
      if (r.out.find(row.shown) == std::string::npos) continue;
      ++struck;
    }
    // The file's own call was among them.
    EXPECT_GT(struck, 0);
  }
}

// Each fstat of a run fails in turn (an input, the state's lock file, a store file looked at): a
// run it fails says the system's reason, never that the file changed while it was read, nor that
// access was denied.
TEST_F(ReadReasons, AFileThatCannotBeLookedAtIsNamedWithTheReason) {
  const std::vector<std::vector<std::string>> runs = {{"-sign", "-dn", "CN=Alpha", "doc.txt", "out.sig"},
                                                      {"-addsign", "-dn", "CN=Gamma", "cosig.sig"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0]);
    const long calls = Calls(SIGMORA_EXE, args, "fstat");
    ASSERT_GT(calls, 0);
    int failed = 0;
    for (long k = 1; k <= calls; ++k) {
      SCOPED_TRACE("fstat " + std::to_string(k));
      fs::copy_file(dir_ / "cosig.keep", dir_ / "cosig.sig", fs::copy_options::overwrite_existing);
      const RunResult r = Struck(SIGMORA_EXE, args, "fstat", k);
      if (r.status == 0) continue;
      ++failed;
      // An output looked at says it as a write's fault.
      EXPECT_TRUE(NamesReason(r.out) || r.out.find("cannot write to the specified device") != std::string::npos)
          << r.out;
      EXPECT_EQ(r.out.find("changed while it was read"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Access is denied"), std::string::npos) << r.out;
    }
    EXPECT_GT(failed, 0);
  }
}

#endif

}  // namespace
}  // namespace e2e
