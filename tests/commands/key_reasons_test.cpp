// A key container or a registry file that cannot be read for the system's reason (no descriptor
// free, an input/output error, no memory) ends the command with a line that names that reason, not
// only with the command's own "Can not get certificate private key." or the registry's "could not
// be read". Each row runs its command once to count its calls of one kind, then again with each
// of those calls failing in turn (the fault sweep's library, preloaded), and looks at every run
// that failed with the row's message.
#include "tests/commands/e2e_fixture.h"

namespace e2e {
namespace {

#ifdef FAULT_SHIM_LIBRARY

class KeyReasons : public Commands {
 protected:
  // How many calls of `kind` a clean run of `args` makes.
  long CallsOf(const std::string& kind, const std::vector<std::string>& args) {
    const fs::path report = dir_ / "calls";
    fs::remove(report);
    extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_REPORT=" + report.string()};
    const RunResult clean = Run(args);
    EXPECT_EQ(clean.code, 0u) << clean.out;
    std::smatch m;
    const std::string calls = ReadFile(report);
    if (!std::regex_search(calls, m, std::regex(" " + kind + "=([0-9]+) "))) {
      ADD_FAILURE() << calls;
      return 0;
    }
    return std::stol(m[1].str());
  }

  // Runs `args` with the k-th call of `kind` failing, for the k a clean run reaches from the first
  // one on (or, `late`, from the last one back), several at once (each run is short), until the
  // runs that fail with `message` are passed. The outputs of those runs.
  std::vector<std::string> FailedWith(const std::string& kind, const std::vector<std::string>& args,
                                      const std::string& message, bool late) {
    const long total = CallsOf(kind, args);
    std::vector<std::string> found;
    constexpr long kAtOnce = 8;
    for (long done = 0; done < total; done += kAtOnce) {
      std::vector<Started> runs;
      for (long i = done; i < done + kAtOnce && i < total; ++i) {
        const long k = late ? total - i : i + 1;
        extraEnv_ = {"LD_PRELOAD=" FAULT_SHIM_LIBRARY, "FAULT_KIND=" + kind, "FAULT_AT=" + std::to_string(k)};
        runs.push_back(Start(SIGMORA_EXE, args));
      }
      bool any = false;
      for (Started& started : runs) {
        const RunResult r = Finish(started);
        EXPECT_GE(r.status, 0) << "ended by a signal:\n" << r.out;
        if (r.status != 0 && r.out.find(message) != std::string::npos) {
          found.push_back(r.out);
          any = true;
        }
      }
      if (!any && !found.empty()) break;
    }
    extraEnv_.clear();
    return found;
  }
};

TEST_F(KeyReasons, AFailedReadSaysTheSystemsReason) {
  Import("alpha", "My");
  WriteFile(dir_ / "doc.txt", "text\n");
  ASSERT_EQ(Run({"-encr", "-thumbprint", Thumb("alpha"), "-nochain", "doc.txt", "doc.p7m"}).code, 0u);
  // The machine's registry file, read for the provider types.
  fs::create_directories(dir_ / "machine");
  WriteFile(dir_ / "machine/registry.reg", "Windows Registry Editor Version 5.00\n");
  const std::vector<std::string> sign = {"-sign", "-thumbprint", Thumb("alpha"), "-nochain", "doc.txt", "doc.sig"};
  const std::vector<std::string> decr = {"-decr", "-thumbprint", Thumb("alpha"), "-nochain", "doc.p7m", "out.txt"};
  const std::vector<std::string> hash = {"-hash", "doc.txt", "-provtype", "24"};
  const char* const kKey = "Can not get certificate private key.";
  const char* const kHive = "The configuration registry key could not be read.";
  const struct {
    const char* what;
    const char* kind;
    std::vector<std::string> args;
    const char* message;
    const char* reason;
    bool late;  // the file is read at the end of the run (the key), else at its start (the settings)
  } rows[] = {
      {"-sign, key container, descriptors", "open", sign, kKey, "too many open files", true},
      {"-sign, key container, reads", "read", sign, kKey, "an input/output error in ", true},
      {"-decr, key container, descriptors", "open", decr, kKey, "too many open files", true},
      {"-decr, key container, reads", "read", decr, kKey, "an input/output error in ", true},
      {"-hash, registry file, descriptors", "open", hash, kHive, "cannot be read: too many open files", false},
      {"-hash, registry file, reads", "read", hash, kHive, "cannot be read: an input/output error in ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<std::string> failed = FailedWith(row.kind, row.args, row.message, row.late);
    // The row's file is read in the run: some call of its kind fails its read.
    EXPECT_FALSE(failed.empty());
    for (const std::string& out : failed) EXPECT_NE(out.find(row.reason), std::string::npos) << out;
  }
}

#endif

}  // namespace
}  // namespace e2e
