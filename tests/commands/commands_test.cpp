// The certificate and hash commands as a user runs them: the built program in temporary user and
// machine folders, stores and key containers filled from a PKI that openssl makes at test time, and
// every result checked against openssl (certificates, bundles, digests).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/commands/e2e_fixture.h"
#include "tests/support/http_test_server.h"

namespace {

using namespace e2e;

// ---- Hash commands ----

TEST_F(Commands, HashFilesMatchOpensslDigests) {
  WriteFile(dir_ / "empty.bin", "");
  WriteFile(dir_ / "exact.bin", std::string(65536, 'x'));
  WriteFile(dir_ / "odd.bin", std::string(100000, 'y'));
  // A name full of shell metacharacters is a file name and nothing else.
  const std::string tricky = "a;touch pwned$(touch pwned2)`x` &.txt";
  WriteFile(dir_ / tricky, "quick brown fox");
  struct Case {
    std::string provtype, dgst;
    bool needsGost;
  };
  const Case cases[] = {
      {"24", "-sha256", false}, {"", "-engine gost -md_gost94", true}, {"80", "-engine gost -md_gost12_256", true}};
  for (const Case& c : cases) {
    if (c.needsGost && !gost_) continue;
    std::vector<std::string> args = {"-hash", "empty.bin", "exact.bin", "odd.bin", tricky, "-dir", "out"};
    if (!c.provtype.empty()) args.insert(args.end(), {"-provtype", c.provtype});
    RunResult r = Run(args);
    ASSERT_EQ(r.code, 0u) << r.out;
    for (std::string f : {"empty.bin", "exact.bin", "odd.bin", tricky.c_str()}) {
      // The GOST engine's R 34.11-94 digest of no bytes differs from other references; the
      // provider's value for it is pinned by the provider's own tests.
      if (f == "empty.bin" && c.dgst.find("md_gost94") != std::string::npos) continue;
      std::string expected = Shell("openssl dgst " + c.dgst + " -binary " + Quote(f));
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(ReadFile(dir_ / "out" / (f + ".hsh")), expected) << c.provtype << " " << f;
    }
    std::vector<std::string> verify = {"-vhash", "empty.bin", "exact.bin", "odd.bin", tricky, "-dir", "out"};
    if (!c.provtype.empty()) verify.insert(verify.end(), {"-provtype", c.provtype});
    EXPECT_EQ(Run(verify).code, 0u);
  }
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned2"));
}

// A command that contacts no server starts without the network stack: neither the HTTP module
// nor libcurl (nor anything it pulls in) is opened, as the dynamic loader's own log shows.
TEST_F(Commands, HashAndTheCommandListOpenNoHttpStack) {
  WriteFile(dir_ / "small.bin", std::string(4096, 'z'));
  const std::vector<std::vector<std::string>> runs = {{"-hash", "small.bin", "-provtype", "24", "-dir", "out"}, {}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args.empty() ? "bare" : args[0]);
    fs::remove_all(dir_ / "ld");
    fs::create_directories(dir_ / "ld");
    extraEnv_ = {"LD_DEBUG=files", "LD_DEBUG_OUTPUT=" + (dir_ / "ld" / "log").string()};
    RunResult r = Run(args);
    extraEnv_.clear();
    if (!args.empty()) {
      ASSERT_EQ(r.code, 0u) << r.out;
    }
    std::string log;
    for (const auto& e : fs::directory_iterator(dir_ / "ld")) log += ReadFile(e.path());
    ASSERT_NE(log.find("libcrypto"), std::string::npos) << "no loader log";
    // The program carries its layers: no symbol search through a shared copy of them at start.
    EXPECT_EQ(log.find("libsigmora.so"), std::string::npos);
    EXPECT_EQ(log.find("libsigmora_http"), std::string::npos);
    EXPECT_EQ(log.find("libcurl"), std::string::npos);
    EXPECT_EQ(log.find("libssl"), std::string::npos);
  }
}

TEST_F(Commands, HashProgressAndPlacement) {
  fs::create_directories(dir_ / "in");
  WriteFile(dir_ / "in/a.txt", std::string(100000, 'a'));
  WriteFile(dir_ / "in/b.txt", std::string(65536, 'b'));
  WriteFile(dir_ / "in/e.txt", "");
  RunResult r = Run({"-hash", "in/a.txt", "in/b.txt", "in/e.txt", "in", "-provtype", "24"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Folder 'in/':"), std::string::npos);
  EXPECT_NE(r.out.find("in/a.txt...     \b\b\b\b  0%\b\b\b\b 65%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
  EXPECT_NE(r.out.find("in/b.txt...     \b\b\b\b  0%\b\b\b\b100%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
  EXPECT_NE(r.out.find("in/e.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
  // Into the current folder, not the input's; the folder argument is skipped silently.
  EXPECT_TRUE(fs::exists(dir_ / "a.txt.hsh"));
  EXPECT_FALSE(fs::exists(dir_ / "in/a.txt.hsh"));
  EXPECT_FALSE(fs::exists(dir_ / "in.hsh"));
  EXPECT_EQ(r.out.find("in..."), std::string::npos);

  // Hashing again replaces an older value; a folder in the hash file's place stays as it is.
  WriteFile(dir_ / "in/a.txt", "changed");
  fs::remove(dir_ / "b.txt.hsh");
  fs::create_directories(dir_ / "b.txt.hsh");
  r = Run({"-hash", "in/a.txt", "in/b.txt", "-provtype", "24"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "a.txt.hsh"), Shell("openssl dgst -sha256 -binary in/a.txt"));
  EXPECT_TRUE(fs::is_directory(dir_ / "b.txt.hsh"));
  EXPECT_EQ(Run({"-vhash", "in/a.txt", "-provtype", "24"}).code, 0u);
}

TEST_F(Commands, VerifyHashMismatchesAndFailures) {
  WriteFile(dir_ / "a.txt", "alpha");
  WriteFile(dir_ / "b.txt", "beta");
  WriteFile(dir_ / "c.txt", "gamma");
  ASSERT_EQ(Run({"-hash", "a.txt", "b.txt", "c.txt", "-provtype", "24"}).code, 0u);
  // One extra byte after a matching value; a missing hash file; a hash file that is a folder.
  WriteFile(dir_ / "a.txt.hsh", ReadFile(dir_ / "a.txt.hsh") + "!");
  fs::remove(dir_ / "b.txt.hsh");
  RunResult r = Run({"-vhash", "a.txt", "b.txt", "c.txt", "missing.txt", "-provtype", "24"});
  EXPECT_EQ(r.code, 0x20000194u) << r.out;
  EXPECT_EQ(r.status, 84);
  EXPECT_NE(r.out.find("a.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bHash differs."), std::string::npos);
  EXPECT_NE(r.out.find("Hash file reading error."), std::string::npos);
  EXPECT_NE(r.out.find("c.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bOK."), std::string::npos);
  EXPECT_NE(r.out.find("missing.txt... File reading error."), std::string::npos);
  // A provider name that does not exist is the platform's failure to acquire it, not a mismatch.
  r = Run({"-vhash", "c.txt", "-provtype", "1", "-provname", "nonexistent"});
  EXPECT_EQ(r.code, 0x80090019u) << r.out;  // NTE_KEYSET_NOT_DEF
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("Error: The keyset is not defined.\n.\\files:"), std::string::npos) << r.out;
  // Another provider's hash of the same file differs.
  if (gost_) {
    r = Run({"-vhash", "c.txt", "-provtype", "80"});
    EXPECT_EQ(r.code, 0x20000194u) << r.out;
    EXPECT_NE(r.out.find("c.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bHash differs."), std::string::npos) << r.out;
  }
}

TEST_F(Commands, HashOptionErrors) {
  WriteFile(dir_ / "a.txt", "alpha");
  struct Case {
    std::vector<std::string> args;
    uint32_t code;
    std::string text;
  } cases[] = {
      {{"-hash", "a.txt", "-der"}, 0x200000CE, "Wrong key: 'der'."},
      {{"-hash", "a.txt", "-dir", "x", "-dir", "y"}, 0x200000CE, "Wrong key: 'dir'."},
      {{"-hash", "-provtype", "24"}, 0x20000190, "No file mask."},
      {{"-hash", "a.txt", "-provtype", "24", "-dir"}, 0x200000CB, "No argument for '-dir' key."},
      {{"-hash", "a.txt", "-provtype", "24", "-dir", "no/such/dir"}, 0x20000065, "File writing error."},
      {{"-hash", "a.txt", "-provtype", "99"}, 0x80090017, ""},  // NTE_PROV_TYPE_NOT_DEF, exit status 255
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

TEST_F(Commands, HashFileNotWrittenLeavesNothingBehind) {
  WriteFile(dir_ / "a.txt", "alpha");
  WriteFile(dir_ / "b.txt", "beta");
  WriteFile(dir_ / "blocker", "a file where the output folder should be");
  RunResult r = Run({"-hash", "a.txt", "b.txt", "-dir", "blocker", "-provtype", "24"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("a.txt...     \b\b\b\b  0%\b\b\b\b    \b\b\b\bFile writing error."), std::string::npos);
  EXPECT_NE(r.out.find("b.txt..."), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ / "blocker"), "a file where the output folder should be");
  size_t entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) entries += e.path().filename() != ".stdin";
  EXPECT_EQ(entries, 3u);  // a.txt, b.txt, blocker: no temporary file is left
  // Only the output folder itself is made, not its parents.
  r = Run({"-hash", "a.txt", "-dir", "out/sub", "-provtype", "24"});
  EXPECT_EQ(r.code, 0x20000065u) << r.out;
  EXPECT_NE(r.out.find("File writing error."), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "out"));
}

TEST_F(Commands, HashWithoutGostNamesTheAlgorithm) {
  WriteFile(dir_ / "a.txt", "alpha");
  setenv("SIGMORA_NO_GOST", "1", 1);
  RunResult r = Run({"-hash", "a.txt"});
  RunResult rsa = Run({"-hash", "a.txt", "-provtype", "24"});
  unsetenv("SIGMORA_NO_GOST");
  EXPECT_EQ(r.code, 0x80090008u) << r.out;  // NTE_BAD_ALGID
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.out.find("GOST R 34.11-94 is not available"), std::string::npos) << r.out;
  EXPECT_EQ(rsa.code, 0u) << rsa.out;
}

// The system's texts speak the user's language, as the program's own do, in the locale's codeset.
TEST_F(Commands, SystemTextsInTheLocalesLanguage) {
  WriteFile(dir_ / "a.txt", "alpha");
  const struct {
    const char* lang;
    std::string said;
  } cases[] = {
      {"ru_RU.UTF-8", "Ошибка: Параметр задан неверно.\n"},
      {"ru_RU.CP1251", "\xCE\xF8\xE8\xE1\xEA\xE0: \xCF\xE0\xF0\xE0\xEC\xE5\xF2\xF0 \xE7\xE0\xE4\xE0\xED "
                       "\xED\xE5\xE2\xE5\xF0\xED\xEE.\n"},  // the same in code page 1251
      {"C.UTF-8", "Error: The parameter is incorrect.\n"},
  };
  for (const auto& c : cases) {
    extraEnv_ = {"SIGMORA_HTTP_DEADLINE=abc"};
    RunResult r = Run({"-hash", "a.txt"}, "", c.lang);
    extraEnv_.clear();
    EXPECT_EQ(r.code, 0x57u) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << c.lang << "\n" << r.out;
  }
}

// Each numeric setting of the environment: a value outside what it takes (the empty one too, a
// variable set to nothing) ends the run before its command, with a line naming the variable; one
// within it runs the command.
TEST_F(Commands, SettingsRefusedByName) {
  WriteFile(dir_ / "a.txt", "alpha");
  const struct {
    std::string setting;
    uint32_t code;
    const char* said;  // null: the command ran
  } cases[] = {
      {"SIGMORA_HTTP_DEADLINE=", 0x57, "The value \"\" of the environment variable SIGMORA_HTTP_DEADLINE is refused"},
      {"SIGMORA_HTTP_DEADLINE=0", 0x57, "variable SIGMORA_HTTP_DEADLINE is refused: it takes a whole number"},
      {"SIGMORA_HTTP_DEADLINE=86401", 0x57, "variable SIGMORA_HTTP_DEADLINE is refused"},
      {"SIGMORA_HTTP_DEADLINE=86400", 0, nullptr},
      {"SIGMORA_WINDOWS_VERSION=", 0x57, "The value \"\" of the environment variable SIGMORA_WINDOWS_VERSION is refused"},
      {"SIGMORA_WINDOWS_VERSION=5.2.1", 0x57, "variable SIGMORA_WINDOWS_VERSION is refused: it takes a version"},
      {"SIGMORA_WINDOWS_VERSION=5.2", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    extraEnv_ = {c.setting};
    RunResult r = Run({"-hash", "a.txt", "-provtype", "24"});
    extraEnv_.clear();
    EXPECT_EQ(r.code, c.code) << r.out;
    if (c.said != nullptr) {
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("Hash algorithm"), std::string::npos) << "the command ran:\n" << r.out;
    }
  }
}

// The GOST engine's file that cannot be loaded is named, with why; apart from GOST turned off.
TEST_F(Commands, HashWithoutTheEngineFileNamesTheFile) {
  WriteFile(dir_ / "a.txt", "alpha");
  WriteFile(dir_ / "junk.so", "not a shared object");
  const std::string junk = (dir_ / "junk.so").string();
  const struct {
    std::string setting;
    std::string said;
  } cases[] = {
      {"SIGMORA_GOST_ENGINE=/nonexistent/gost.so",
       "is not available: the GOST engine '/nonexistent/gost.so' (SIGMORA_GOST_ENGINE) cannot be loaded: the file "
       "does not exist.\n"},
      {"SIGMORA_GOST_ENGINE=" + junk,
       "is not available: the GOST engine '" + junk + "' (SIGMORA_GOST_ENGINE) cannot be loaded: the dynamic loader"},
      {"SIGMORA_GOST_ENGINE=",
       "is not available: the GOST engine '' (SIGMORA_GOST_ENGINE) cannot be loaded: the variable is empty, it "
       "names no file.\n"},
      {"SIGMORA_NO_GOST=1", "is not available: GOST is turned off by the environment variable SIGMORA_NO_GOST.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    RunResult r = Exec("/usr/bin/env", {"-u", "SIGMORA_NO_GOST", c.setting, SIGMORA_EXE, "-hash", "a.txt"});
    EXPECT_EQ(r.code, 0x80090008u) << r.out;
    EXPECT_NE(r.out.find("Hash algorithm GOST R 34.11-94 " + c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("GOST algorithms are not available"), std::string::npos) << "said twice:\n" << r.out;
  }
  // Where no line of its own says it, the report of the algorithm not offered does, once.
  RunResult r = Exec("/usr/bin/env", {"-u", "SIGMORA_NO_GOST", cases[0].setting, SIGMORA_EXE, "-creatrqst", "-rdn",
                                      "CN=x", "-provtype", "80", "-cont", "gost-less", "req.der"});
  EXPECT_EQ(r.code, 0x80090008u) << r.out;
  EXPECT_NE(r.out.find("The GOST algorithms are not available: the GOST engine '/nonexistent/gost.so' "
                       "(SIGMORA_GOST_ENGINE) cannot be loaded: the file does not exist.\nError: "),
            std::string::npos)
      << r.out;
  // An RSA run that never asks for the engine says nothing of it.
  r = Exec("/usr/bin/env", {cases[0].setting, SIGMORA_EXE, "-hash", "a.txt", "-provtype", "24"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(r.out.find("GOST"), std::string::npos) << r.out;
}

// The folders of the state never move with the current folder: a relative SIGMORA_HOME or
// SIGMORA_MACHINE_HOME, or a relative HOME the user's folder would come from, is refused by name
// before anything is read or written; a relative XDG_DATA_HOME is passed over, as the XDG rule has it.
// An empty one is refused the same way, never taken as unset (the default folders hold real keys).
TEST_F(Commands, RelativeStateFoldersAreRefusedByName) {
  const std::string cert = (pki_ / "alpha.der").string();
  const std::string home = (dir_ / "home").string();
  const struct {
    std::vector<std::string> env;
    const char* variable;  // nullptr: taken
  } cases[] = {
      {{"SIGMORA_HOME=relative/dir"}, "SIGMORA_HOME"},
      {{"SIGMORA_MACHINE_HOME=machine-rel"}, "SIGMORA_MACHINE_HOME"},
      {{"SIGMORA_HOME="}, "SIGMORA_HOME"},
      {{"SIGMORA_MACHINE_HOME="}, "SIGMORA_MACHINE_HOME"},
      {{"-u", "SIGMORA_HOME", "XDG_DATA_HOME=", "HOME="}, "HOME"},
      {{"-u", "SIGMORA_HOME", "XDG_DATA_HOME=", "HOME=hrel"}, "HOME"},
      {{"-u", "SIGMORA_HOME", "XDG_DATA_HOME=xdgrel", "HOME=hrel"}, "HOME"},
      {{"-u", "SIGMORA_HOME", "XDG_DATA_HOME=xdgrel", "HOME=" + home}, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<std::string> platform = c.env, sigmora = c.env;
    for (const std::string& a : {std::string(SIGMORA_PLATFORM_EXE), std::string("import"), std::string("--cert"), cert,
                                 std::string("--store"), std::string("CA")})
      platform.push_back(a);
    for (const std::string& a : {std::string(SIGMORA_EXE), std::string("-copycert"), std::string("-f"), cert,
                                 std::string("-duCA"), std::string("-nochain")})
      sigmora.push_back(a);
    SCOPED_TRACE(c.env.back());
    RunResult tool = Exec("/usr/bin/env", platform);
    RunResult program = Exec("/usr/bin/env", sigmora);
    if (c.variable == nullptr) {
      EXPECT_EQ(tool.status, 0) << tool.out;
      EXPECT_TRUE(fs::exists(fs::path(home) / ".local/share/sigmora/stores/CA")) << tool.out;
      EXPECT_FALSE(fs::exists(dir_ / "xdgrel"));
      continue;
    }
    const std::string value = c.env.back().substr(c.env.back().find('=') + 1);
    const std::string refused = std::string("The value \"") + value + "\" of the environment variable " + c.variable +
                                " is refused: it takes an absolute ";
    EXPECT_EQ(tool.status, 2) << tool.out;
    EXPECT_EQ(tool.out.rfind("sigmora-platform: " + refused, 0), 0u) << tool.out;
    EXPECT_EQ(program.code, 0x57u) << program.out;
    EXPECT_NE(program.out.find(refused), std::string::npos) << program.out;
    for (const char* made : {"relative", "machine-rel", "hrel", "xdgrel"}) EXPECT_FALSE(fs::exists(dir_ / made)) << made;
  }
}

// ---- Certificate search and chains ----

TEST_F(Commands, SearchRules) {
  InstallPki({"alpha", "gamma", "signer"});
  const std::string alpha = Thumb("alpha");
  std::string lower = alpha;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::string nonHex = alpha;
  nonHex[0] = 'G';
  std::string spaced = alpha.substr(0, 39);
  spaced[2] = ' ';
  struct Case {
    std::vector<std::string> search;
    uint32_t code;
    std::string text;  // expected in the output
  } cases[] = {
      {{"-dn", "CN=Alpha"}, 0, "The following certificate will be used:\nRDN:Beta, Alpha\n"},
      {{"-dn", "CN=Alpha, O=Beta"}, 0, "RDN:Beta, Alpha"},
      {{"-dn", "O=Beta"}, 0, "Certificates found: 3\n"},
      {{"-dn", "CN=Alpha", "-dn", "CN=Gamma"}, 0, "Certificates found: 2\n"},
      // A certificate that several name parts match is found once, as its store holds it once.
      {{"-dn", "CN=Alpha", "-dn", "O=Beta"}, 0, "Certificates found: 3\n"},
      {{"-dn", "CN=Alpha", "-dn", "Alpha", "-1"}, 0, "The following certificate will be used:\nRDN:Beta, Alpha\n"},
      {{"-dn", "O=Beta", "-1"}, 0x2000012E, "More than one certificate found."},
      {{"-dn", "CN=Nobody"}, 0x2000012D, "No certificate found."},
      {{"-dn", "cn=alpha"}, 0x2000012D, "No certificate found."},
      {{"-issuer", "-dn", "CN=Test Root"}, 0, "Certificates found: 3\n"},
      {{"-thumbprint", alpha}, 0, "RDN:Beta, Alpha"},
      {{"-thumbprint", lower}, 0, "RDN:Beta, Alpha"},
      {{"-thumbprint", alpha.substr(1)}, 0x2000012D, "No certificate found."},
      {{"-thumbprint", alpha + "0"}, 0x2000012D, "No certificate found."},
      {{"-thumbprint", nonHex}, 0x2000012D, "No certificate found."},
      {{"-thumbprint", spaced + "0"}, 0x2000012D, "No certificate found."},
      {{"-dn", "O=Beta", "-q0"}, 0x200000CF, "Integer is required for '-q' key"},
      {{"-dn", "O=Beta", "-q1x"}, 0x200000CF, "Integer is required for '-q' key"},
      {{"-dn", "O=Beta", "-all", "-1"}, 0x200000CE, "Wrong key: '1'."},
      {{"-dn", "O=Beta", "-nochain", "-norev"}, 0x200000CE, "Wrong key: 'norev'."},
      {{"-dn", "CN=Alpha", "-mMy"}, 0x2000012D, "Can't open certificate store: 'My'."},
      {{"-dn", "CN=Alpha", "-f", "nothing.p7b"}, 0x2000012D, "Can't open certificate store: 'nothing.p7b'."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-copycert", "-df", "out.cer", "-norev"};
    args.insert(args.end(), c.search.begin(), c.search.end());
    RunResult r = Run(args);
    EXPECT_EQ(r.code, c.code) << c.search[0] << " " << c.search[1] << "\n" << r.out;
    EXPECT_NE(r.out.find(c.text), std::string::npos) << r.out;
  }
}

// Arguments are read in the locale's codeset: in ru_RU.CP1251 a search, a certificate file and an
// output file named in CP1251 behave as the same UTF-8 text does in a UTF-8 locale, and a byte
// that CP1251 lacks ends the run before anything is written.
TEST_F(Commands, ArgumentsInTheLocalesCodeset) {
  if (Shell("locale -a | grep -ix 'ru_RU.cp1251'").empty())
    GTEST_SKIP() << "the locale ru_RU.CP1251 is not installed (scripts/bootstrap generates it)";
  ASSERT_FALSE(Shell(testsupport::CopyRsaKeys({"t.key"}) + " && openssl req -x509 -key t.key -out t.pem -days 30 -utf8 "
                     "-subj '/CN=\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82/O=Beta' 2>/dev/null && echo ok").empty());
  const std::string cp1251 = "\xD2\xE5\xF1\xF2", utf8 = "\xD0\xA2\xD0\xB5\xD1\x81\xD1\x82";  // "Тест"
  fs::copy_file(dir_ / "t.pem", dir_ / (cp1251 + ".pem"));
  fs::copy_file(dir_ / "t.pem", dir_ / (utf8 + ".pem"));
  struct Case {
    const char* lang;
    std::string name;  // the -dn part, the certificate file and the output file are named with it
    uint32_t code;
  } cases[] = {
      {"ru_RU.CP1251", cp1251, 0},
      {"C.UTF-8", utf8, 0},
      // UTF-8 bytes read as CP1251 are other letters: no subject holds them
      {"ru_RU.CP1251", utf8, 0x2000012D},
      // 0x98 is no character of CP1251
      {"ru_RU.CP1251", cp1251 + "\x98", 1113},
      // CP1251 bytes are no UTF-8 text
      {"C.UTF-8", cp1251, 1113},
  };
  int row = 0;
  for (const Case& c : cases) {
    const std::string pem = c.code == 1113 ? cp1251 + ".pem" : c.name + ".pem";
    const std::string out = std::to_string(++row) + c.name + ".cer";
    RunResult r = Run({"-copycert", "-dn", "CN=" + c.name, "-f", pem, "-df", out, "-der", "-nochain"}, "", c.lang);
    EXPECT_EQ(r.code, c.code) << c.lang << " " << r.out;
    EXPECT_EQ(fs::exists(dir_ / out), c.code == 0) << c.lang;
    if (c.code == 0) {
      EXPECT_EQ(ReadFile(dir_ / out), Shell("openssl x509 -in t.pem -outform DER")) << c.lang;
    }
  }
}

// Every command that reads, writes, locks, looks up or makes a file or folder the user names finds
// it by the name in the locale's codeset: Cyrillic names typed under CP1251 are the files (and
// folders) of those CP1251 bytes, and no file of another name is made.
TEST_F(Commands, FileCommandsOnNamesInTheLocalesCodeset) {
  if (Shell("locale -a | grep -ix 'ru_RU.cp1251'").empty())
    GTEST_SKIP() << "the locale ru_RU.CP1251 is not installed (scripts/bootstrap generates it)";
  InstallPki({"alpha", "gamma"});
  // CP1251: "Файл.txt", "Подпись.sig", "Атрибут.bin", "Папка", "Серт.cer", "Запрос.p10"
  const std::string file = "\xD4\xE0\xE9\xEB", data = file + ".txt", sig = "\xCF\xEE\xE4\xEF\xE8\xF1\xFC.sig",
                    attr = "\xC0\xF2\xF0\xE8\xE1\xF3\xF2.bin", folder = "\xCF\xE0\xEF\xEA\xE0",
                    cert = "\xD1\xE5\xF0\xF2.cer", request = "\xC7\xE0\xEF\xF0\xEE\xF1.p10";
  WriteFile(dir_ / data, "signed document\n");
  Shell("printf '\\014\\003abc' > " + Quote((dir_ / attr).string()));
  struct Step {
    std::vector<std::string> args;
    std::string made;  // the file (or folder) the step makes or rewrites
  } steps[] = {
      {{"-sign", "-dn", "CN=Alpha", data, sig}, sig},
      {{"-verify", "-dn", "CN=Alpha", sig, file + ".out"}, file + ".out"},
      {{"-addsign", "-dn", "CN=Gamma", sig}, sig},
      {{"-addattr", "-dn", "CN=Gamma", "-attr", "1.2.3," + attr, sig}, sig},
      {{"-delsign", "-dn", "CN=Gamma", sig}, sig},
      {{"-encr", "-dn", "CN=Alpha", data, file + ".p7m"}, file + ".p7m"},
      {{"-decr", "-dn", "CN=Alpha", file + ".p7m", file + ".dec"}, file + ".dec"},
      {{"-hash", data, "-dir", folder, "-provtype", "24"}, folder + "/" + data + ".hsh"},
      {{"-vhash", data, "-dir", folder, "-provtype", "24"}, folder + "/" + data + ".hsh"},
      {{"-signf", "-dn", "CN=Alpha", data, "-dir", folder}, folder + "/" + data + ".sgn"},
      {{"-vsignf", "-dn", "CN=Alpha", data, "-dir", folder}, folder + "/" + data + ".sgn"},
      {{"-copycert", "-dn", "CN=Alpha", "-df", cert, "-der", "-nochain"}, cert},
      {{"-creatrqst", request, "-rdn", "CN=Test", "-provtype", "24", "-cont", "rq", "-der"}, request},
  };
  auto names = [&] {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir_))
      if (e.path().string().find("/user/") == std::string::npos && e.path().string().find("/machine/") == std::string::npos)
        out.insert(fs::relative(e.path(), dir_).string());
    return out;
  };
  for (const Step& s : steps) {
    const std::set<std::string> before = names();
    RunResult r = Run(s.args, "", "ru_RU.CP1251");
    EXPECT_EQ(r.code, 0u) << s.args[0] << "\n" << r.out;
    EXPECT_TRUE(fs::exists(dir_ / s.made)) << s.args[0];
    // Nothing beside what the step names (no file of the name in UTF-8).
    for (const std::string& n : names())
      EXPECT_TRUE(before.count(n) || n == s.made || n == folder) << s.args[0] << ": made " << n;
  }
  EXPECT_EQ(ReadFile(dir_ / (file + ".out")), "signed document\n");
  EXPECT_EQ(ReadFile(dir_ / (file + ".dec")), "signed document\n");
  EXPECT_EQ(ReadFile(dir_ / cert), Shell("openssl x509 -in " + Quote(P("alpha.pem")) + " -outform DER"));
  EXPECT_FALSE(Shell("openssl req -inform DER -in " + Quote((dir_ / request).string()) + " -noout -verify 2>&1 | grep -i ok").empty());
}

// A subject that is not text of the locale is refused before a key or a request is made.
TEST_F(Commands, RequestSubjectNotInTheLocalesCodesetIsRefused) {
  RunResult r = Run({"-creatrqst", "req.p10", "-rdn", "CN=\xC8\xE2\xE0\xED", "-provtype", "24", "-cont", "rq"}, "",
                    "C.UTF-8");
  EXPECT_EQ(r.code, 1113u) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "req.p10"));
  EXPECT_FALSE(fs::exists(dir_ / "user/keys"));
}

TEST_F(Commands, NumberedChoiceOnTerminal) {
  if (!HaveTerminal()) GTEST_SKIP() << "no pseudo-terminal";
  InstallPki({"alpha", "gamma"});
  // Fewer found than the -q limit: the user picks the second of the list.
  RunResult r =
      RunOnTerminal({"-copycert", "-dn", "O=Beta", "-q", "-df", "picked.cer", "-der", "-norev"}, "Number:", "2\r");
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("#1: RDN:"), std::string::npos);
  EXPECT_NE(r.out.find("#2: RDN:"), std::string::npos);
  EXPECT_EQ(r.out.find("The following certificate will be used:"), std::string::npos);
  const std::string picked = ReadFile(dir_ / "picked.cer");
  EXPECT_TRUE(picked == ReadFile(pki_ / "alpha.der") || picked == ReadFile(pki_ / "gamma.der"));
  // The second line of the list is the certificate chosen.
  const size_t second = r.out.find("#2: RDN:Beta, ");
  ASSERT_NE(second, std::string::npos);
  const std::string name = r.out.substr(second + 14, 5);
  EXPECT_EQ(picked, ReadFile(pki_ / (name == "Alpha" ? "alpha.der" : "gamma.der")));

  RunResult esc = RunOnTerminal({"-copycert", "-dn", "O=Beta", "-q5", "-df", "x.cer", "-norev"}, "Number:", "\x1b");
  EXPECT_EQ(esc.code, 0x20000066u) << esc.out;
  // A number outside the list is refused, never replaced by one that fits ("52" is not "2").
  for (const char* keys : {"7\r", "52\r"}) {
    RunResult wrong = RunOnTerminal({"-copycert", "-dn", "O=Beta", "-q5", "-df", "x.cer", "-norev"}, "Number:", keys);
    EXPECT_EQ(wrong.code, 0x20000130u) << wrong.out;
    EXPECT_FALSE(fs::exists(dir_ / "x.cer"));
  }
  // With a command that needs one certificate and more found than the limit.
  RunResult many = Run({"-copycert", "-dn", "O=Beta", "-q2", "-df", "x.cer", "-norev"});
  EXPECT_EQ(many.code, 0u) << many.out;
}

TEST_F(Commands, ChainProblemsAreShownAndAsked) {
  InstallPki();
  struct Case {
    std::string leaf;
    std::string message;
  } cases[] = {
      {"old", "This certificate or one of the certificates in the certificate chain is not time valid."},
      {"revoked", "Trust for this certificate or one of the certificates in the certificate chain has been revoked."},
      {"stray", "The certificate or certificate chain is based on an untrusted root."},
  };
  for (const Case& c : cases) {
    // End of input answers "cancel" instead of asking forever.
    RunResult r = Run({"-copycert", "-thumbprint", Thumb(c.leaf), "-df", "x.cer"});
    EXPECT_EQ(r.code, 0x20000066u) << r.out;
    EXPECT_NE(r.out.find("Certificate chain is not checked for this certificate:\n"), std::string::npos);
    EXPECT_NE(r.out.find(c.message + "\nDo you want to use this certificate ([Y]es, [N]o, [C]ancel)?"),
              std::string::npos)
        << r.out;
    RunResult strict = Run({"-copycert", "-thumbprint", Thumb(c.leaf), "-df", "x.cer", "-errchain"});
    EXPECT_EQ(strict.code, 0x20000133u) << strict.out;
    EXPECT_EQ(strict.out.find("Do you want"), std::string::npos);
    RunResult yes = Run({"-copycert", "-thumbprint", Thumb(c.leaf), "-df", "x.cer", "-der"}, "x\ny\n");
    EXPECT_EQ(yes.code, 0u) << yes.out;
    EXPECT_EQ(ReadFile(dir_ / "x.cer"), ReadFile(pki_ / (c.leaf + ".der")));
    fs::remove(dir_ / "x.cer");
  }
  // "No" drops the certificate; with nothing left the search fails.
  RunResult no = Run({"-copycert", "-thumbprint", Thumb("old"), "-df", "x.cer"}, "n\n");
  EXPECT_EQ(no.code, 0x20000131u) << no.out;
  // A clean chain (the root is trusted, the CRL current) passes without a question; a
  // certificate for code signing only is fine for a search that asks for no usage.
  for (const char* leaf : {"alpha", "signer"}) {
    RunResult ok = Run({"-copycert", "-thumbprint", Thumb(leaf), "-df", "x.cer"});
    EXPECT_EQ(ok.code, 0u) << ok.out;
    EXPECT_NE(ok.out.find("Certificate chains are checked."), std::string::npos);
  }
  // Without revocation checking a revoked certificate passes.
  RunResult norev = Run({"-copycert", "-thumbprint", Thumb("revoked"), "-df", "x.cer", "-norev"});
  EXPECT_EQ(norev.code, 0u) << norev.out;
  // Without the CA's CRL the revocation is unknown (offline too): a combination of bits, named by
  // its value, then the question.
  fs::remove_all(dir_ / "user/stores/CA");
  RunResult unknown = Run({"-copycert", "-thumbprint", Thumb("alpha"), "-df", "x.cer"}, "y\n");
  EXPECT_EQ(unknown.code, 0u) << unknown.out;
  EXPECT_NE(unknown.out.find("Certificate chain is not checked for this certificate (error code 1000040):"),
            std::string::npos)
      << unknown.out;
  EXPECT_NE(unknown.out.find("Do you want to use this certificate"), std::string::npos);
}

// A distribution point that sends a CRL without end: the download stops at its cap (64 MiB) and
// holds no more than that, the revocation stays unknown, and the chain check fails on it.
TEST_F(Commands, AnEndlessCrlStopsAtItsCapWithinItsMemory) {
  testsupport::HttpTestServer server(dir_.string());
  ASSERT_NE(server.port(), 0);
  WriteFile(dir_ / "ext.cnf", "[leaf]\nbasicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
                              "crlDistributionPoints = URI:http://" + server.hostPort() + "/endless/ca.crl\n");
  Shell(testsupport::CopyRsaKeys({"ca.key", "leaf.key"}) +
        " && openssl req -x509 -key ca.key -subj /CN=Endless-CA -days 10 -out ca.pem "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
        "openssl req -new -key leaf.key -subj /CN=Endless-Leaf -out leaf.csr && "
        "openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -set_serial 7 -days 5 -extfile ext.cnf "
        "-extensions leaf -out leaf.pem");
  ASSERT_TRUE(fs::exists(dir_ / "leaf.pem"));
  ASSERT_EQ(Run({"-copycert", "-f", "ca.pem", "-dmRoot", "-nochain"}).code, 0u);
  RunResult r = Run({"-copycert", "-f", "leaf.pem", "-df", "leaf.cer", "-errchain"});
  EXPECT_EQ(r.code, 0x20000133u) << r.out;
  EXPECT_NE(r.out.find("(error code 1000040)"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "leaf.cer"));
  // An address sanitizer keeps freed blocks for a while, and its shadow grows with the heap.
  if (!kSanitized) {
    EXPECT_LT(r.peakKib, 96'000'000 / 1024) << "peak resident memory in KiB, at most 96 MB";
  }
}

// ---- Store commands ----

TEST_F(Commands, CopyToFilesReadByOpenssl) {
  InstallPki({"alpha", "gamma"});
  // One certificate: DER as is, or Base64 lines.
  ASSERT_EQ(Run({"-copycert", "-dn", "CN=Alpha", "-df", "one.der", "-der"}).code, 0u);
  EXPECT_EQ(ReadFile(dir_ / "one.der"), ReadFile(pki_ / "alpha.der"));
  ASSERT_EQ(Run({"-copycert", "-dn", "CN=Alpha", "-df", "one.b64"}).code, 0u);
  const std::string b64 = ReadFile(dir_ / "one.b64");
  EXPECT_EQ(b64.find('\r'), std::string::npos);
  EXPECT_EQ(b64.substr(64, 1), "\n");
  EXPECT_EQ(Shell("base64 -d one.b64 | openssl x509 -inform DER -noout -subject"), "subject=CN = Alpha, O = Beta\n");
  // Several: one PKCS #7 bundle, in the order found.
  RunResult r = Run({"-copycert", "-dn", "CN=Gamma", "-dn", "CN=Alpha", "-df", "two.p7b", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Shell("openssl pkcs7 -inform DER -in two.p7b -print_certs -noout | grep subject"),
            "subject=CN = Gamma, O = Beta\nsubject=CN = Alpha, O = Beta\n");
  // A certificate that two criteria match goes into the bundle once.
  r = Run({"-copycert", "-dn", "CN=Gamma", "-dn", "O=Beta", "-df", "once.p7b", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Shell("openssl pkcs7 -inform DER -in once.p7b -print_certs -noout | grep subject"),
            "subject=CN = Gamma, O = Beta\nsubject=CN = Alpha, O = Beta\n");
  ASSERT_EQ(Run({"-copycert", "-dn", "O=Beta", "-df", "two.b64"}).code, 0u);
  EXPECT_EQ(Shell("base64 -d two.b64 | openssl pkcs7 -inform DER -print_certs -noout | grep -c subject"), "2\n");
  // The bundle serves as a store for the next search.
  RunResult again = Run({"-copycert", "-f", "two.b64", "-dn", "CN=Alpha", "-df", "back.der", "-der"});
  EXPECT_EQ(again.code, 0u) << again.out;
  EXPECT_EQ(ReadFile(dir_ / "back.der"), ReadFile(pki_ / "alpha.der"));
  // An output that cannot be written leaves the old file as it was.
  fs::create_directories(dir_ / "ro");
  RunResult bad = Run({"-copycert", "-dn", "CN=Alpha", "-df", "ro/missing/x.der"});
  EXPECT_EQ(bad.code, 0x20000065u) << bad.out;
}

// A certificate file is read through the heap: an import runs under a 64 KiB stack.
TEST_F(Commands, ImportUnderASmallStack) {
  const RunResult r = Exec("/usr/bin/prlimit", {"--stack=65536", SIGMORA_PLATFORM_EXE, "import", "--cert",
                                                 P("root.pem"), "--store", "CA"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(StoreCount("CA"), 1u);
}

TEST_F(Commands, CopyToStores) {
  InstallPki({"alpha", "gamma"});
  RunResult r = Run({"-copycert", "-dn", "CN=Alpha", "-duAddressBook"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(StoreCount("AddressBook"), 1u);
  r = Run({"-copycert", "-dn", "O=Beta", "-duAddressBook"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Certificate's not been copied because the same one was in store.\nCertificate's been copied."),
            std::string::npos)
      << r.out;
  EXPECT_EQ(StoreCount("AddressBook"), 2u);
  // To the machine's store; "du" after "dm" is a wrong key, and so is "der" without "df".
  r = Run({"-copycert", "-dn", "CN=Alpha", "-dm"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_TRUE(fs::exists(dir_ / "machine/stores/My"));
  EXPECT_EQ(Run({"-copycert", "-dn", "CN=Alpha", "-dm", "-du"}).code, 0x200000CEu);
  RunResult der = Run({"-copycert", "-dn", "CN=Alpha", "-der"});
  EXPECT_EQ(der.code, 0x200000CEu);
  EXPECT_NE(der.out.find("Wrong key: 'der'."), std::string::npos);
  EXPECT_EQ(Run({"-copycert", "x.cer", "-dn", "CN=Alpha"}).code, 0x200000D2u);
}

TEST_F(Commands, BadCertificateFiles) {
  InstallPki({"alpha"});
  WriteFile(dir_ / "text.cer", "this is not a certificate\n");
  const std::string der = ReadFile(pki_ / "alpha.der");
  WriteFile(dir_ / "cut.cer", der.substr(0, der.size() / 2));
  // A bundle of two, to truncate.
  ASSERT_EQ(Run({"-copycert", "-f", P("gamma.pem"), "-f", P("alpha.pem"), "-df", "two.p7b", "-der", "-nochain"}).code,
            0u);
  const std::string p7 = ReadFile(dir_ / "two.p7b");
  WriteFile(dir_ / "cut.p7b", p7.substr(0, p7.size() - 100));
  // Files of a system store that hold no certificate are passed over.
  WriteFile(dir_ / "user/stores/My" / (std::string(40, '0') + ".cer"), "garbage");
  WriteFile(dir_ / "user/stores/My" / (std::string(40, '1') + ".cer"), der.substr(0, 100));
  RunResult store = Run({"-copycert", "-dn", "O=Beta", "-df", "fromstore.der", "-der", "-nochain"});
  EXPECT_EQ(store.code, 0u) << store.out;
  EXPECT_EQ(ReadFile(dir_ / "fromstore.der"), der);
  fs::create_directories(dir_ / "folder.cer");
  for (const char* bad : {"text.cer", "cut.cer", "cut.p7b", "folder.cer"}) {
    RunResult r = Run({"-copycert", "-f", bad, "-f", P("alpha.pem"), "-df", "out.der", "-der", "-nochain"});
    // The bad file is named, the good one is still searched.
    EXPECT_EQ(r.code, 0u) << bad << "\n" << r.out;
    EXPECT_NE(r.out.find(std::string("Can't open certificate store: '") + bad + "'."), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "out.der"), der);
  }
}

TEST_F(Commands, DeleteWithQuestions) {
  InstallPki({"alpha", "gamma"});
  Run({"-copycert", "-dn", "O=Beta", "-duAddressBook", "-norev"});
  ASSERT_EQ(StoreCount("My"), 2u);
  // Skip, then end of input: cancelled, nothing deleted.
  RunResult r = Run({"-delcert", "-dn", "O=Beta", "-uMy", "-norev"}, "s\n");
  EXPECT_EQ(r.code, 0x20000066u) << r.out;
  EXPECT_NE(r.out.find("Certificate's not been deleted."), std::string::npos);
  EXPECT_NE(r.out.find("[D]elete, [A]ll, [S]kip, [C]ancel?"), std::string::npos);
  EXPECT_EQ(StoreCount("My"), 2u);
  // Skip the first, delete the second.
  r = Run({"-delcert", "-dn", "O=Beta", "-uMy", "-norev"}, "q\ns\nd\n");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(StoreCount("My"), 1u);
  // A certificate that two name parts match is found, asked about and deleted once.
  r = Run({"-delcert", "-dn", "CN=Alpha", "-dn", "O=Beta", "-uAddressBook", "-norev", "-yes"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(r.out.find("[D]elete"), std::string::npos);
  EXPECT_EQ(StoreCount("AddressBook"), 0u);
  // Answering "All" deletes the rest; certificates of a file are removed from memory only.
  ASSERT_EQ(Run({"-copycert", "-dn", "O=Beta", "-df", "both.p7b", "-nochain"}).code, 0u);
  const std::string before = ReadFile(dir_ / "both.p7b");
  r = Run({"-delcert", "-f", "both.p7b", "-nochain", "-all"}, "a\n");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "both.p7b"), before);
}

TEST_F(Commands, CspCertBindsTheContainersCertificate) {
  fs::create_directories(dir_ / "user");
  Import("alpha", "");  // the container holds the certificate; no store has it yet
  RunResult r = Run({"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duAddressBook"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Openning container..."), std::string::npos);
  EXPECT_EQ(StoreCount("AddressBook"), 1u);
  const fs::path prop = dir_ / "user/stores/AddressBook" / (Thumb("alpha") + ".prop");
  EXPECT_TRUE(fs::exists(prop));
  // A store that holds the certificate already, unbound: the copy there gets the binding (what
  // it binds is checked in the unit tests).
  ASSERT_EQ(Run({"-copycert", "-f", P("alpha.pem"), "-duMy", "-nochain"}).code, 0u);
  const fs::path myProp = dir_ / "user/stores/My" / (Thumb("alpha") + ".prop");
  ASSERT_FALSE(fs::exists(myProp));
  r = Run({"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duMy"});
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_NE(r.out.find("Certificate's not been copied because the same one was in store."), std::string::npos);
  EXPECT_TRUE(fs::exists(myProp));
  // Without "cont" the container is chosen from a numbered list: typed on standard input, and
  // cancelled when the input ends.
  r = Run({"-CSPcert", "-provtype", "24", "-df", "piped.der", "-der"}, "1\n");
  EXPECT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(ReadFile(dir_ / "piped.der"), ReadFile(pki_ / "alpha.der"));
  r = Run({"-CSPcert", "-provtype", "24", "-df", "none.der", "-der"});
  EXPECT_EQ(r.code, 0x20000066u) << r.out;
  EXPECT_FALSE(fs::exists(dir_ / "none.der"));
  if (HaveTerminal()) {
    r = RunOnTerminal({"-CSPcert", "-provtype", "24", "-df", "chosen.der", "-der"}, "Number:", "1\r");
    ASSERT_EQ(r.code, 0u) << r.out;
    EXPECT_NE(r.out.find("#1: alpha"), std::string::npos) << r.out;
    EXPECT_EQ(ReadFile(dir_ / "chosen.der"), ReadFile(pki_ / "alpha.der"));
  }
  // No containers of that type; a machine container key without a destination is a wrong key.
  r = Run({"-CSPcert", "-provtype", "24", "-dm"});
  EXPECT_EQ(r.code, 0x200002BDu) << r.out;
  r = Run({"-CSPcert", "-cont", "alpha", "-provtype", "24", "-km"});
  EXPECT_EQ(r.code, 0x200000CEu) << r.out;
  EXPECT_NE(r.out.find("Wrong key: 'km'."), std::string::npos);
  EXPECT_EQ(Run({"-CSPcert", "-cont", "nosuch", "-provtype", "24"}).status, 255);
}

TEST_F(Commands, GostCertificatesWhenTheEngineIsPresent) {
  if (!gost_) GTEST_SKIP() << "no GOST engine";
  fs::create_directories(dir_ / "user");
  Import("gost", "", "80");
  RunResult r = Run({"-CSPcert", "-cont", "gost", "-provtype", "80", "-df", "gost.der", "-der"});
  ASSERT_EQ(r.code, 0u) << r.out;
  EXPECT_EQ(Shell("openssl x509 -inform DER -in gost.der -noout -subject"), "subject=CN = Gost Key, O = Beta\n");
  r = Run({"-CSPcert", "-cont", "gost", "-provtype", "80"});
  ASSERT_EQ(r.code, 0u) << r.out;
  RunResult found = Run({"-copycert", "-dn", "CN=Gost", "-df", "again.der", "-der", "-nochain"});
  EXPECT_EQ(found.code, 0u) << found.out;
  EXPECT_EQ(ReadFile(dir_ / "again.der"), ReadFile(dir_ / "gost.der"));
}

// ---- Transcripts ----

TEST_F(Commands, Transcripts) {
  // "stray" is self-signed: its chain ends in an untrusted root.
  InstallPki({"alpha", "gamma", "stray"});
  WriteFile(dir_ / "doc.txt", "document");
  std::ostringstream all;
  struct Step {
    std::vector<std::string> args;
    std::string input;
    bool emptyAddressBook = false;  // the run starts without the user's AddressBook store
  };
  for (const std::string lang : {"C", "ru_RU.UTF-8"}) {
    const std::vector<Step> runs = {
        {{"-hash", "doc.txt", "-provtype", "24"}, "", true},  // each language starts from the same stores
        {{"-vhash", "doc.txt", "-provtype", "24"}, ""},
        {{"-copycert", "-dn", "CN=Alpha", "-df", "a.der", "-der"}, ""},
        {{"-copycert", "-dn", "O=Beta", "-duAddressBook", "-norev"}, ""},
        {{"-copycert", "-thumbprint", Thumb("alpha").substr(1), "-df", "a.der"}, ""},
        {{"-delcert", "-dn", "CN=Gamma", "-uAddressBook"}, "s\n"},
        {{"-delcert", "-dn", "CN=Gamma", "-uAddressBook"}, ""},
        // A container's certificate into a store that does not hold it yet, then into a file.
        {{"-CSPcert", "-cont", "alpha", "-provtype", "24", "-duAddressBook"}, "", true},
        {{"-CSPcert", "-cont", "alpha", "-provtype", "24", "-df", "c.der", "-der"}, ""},
        // A chain problem: answered "no", answered "yes", and refused outright with -errchain.
        {{"-copycert", "-dn", "CN=Stray", "-df", "s.der"}, "n\n"},
        {{"-copycert", "-dn", "CN=Stray", "-df", "s.der", "-der"}, "y\n"},
        {{"-copycert", "-dn", "CN=Stray", "-df", "s.der", "-errchain"}, ""},
    };
    for (const auto& [args, input, emptyAddressBook] : runs) {
      if (emptyAddressBook) fs::remove_all(dir_ / "user/stores/AddressBook");
      all << "$ sigmora";
      for (const auto& a : args) all << ' ' << (a.size() == 39 ? "<thumbprint>" : a);
      all << "   [" << lang << "]\n" << Mask(Run(args, input, lang).out) << "\n";
    }
  }
  const fs::path golden = fs::path(SIGMORA_SOURCE_DIR) / "tests/commands/golden/transcripts.txt";
  // Rewriting is a run of its own: a run that writes the golden has checked nothing.
  if (std::getenv("SIGMORA_REGEN_GOLDENS")) {
    fs::create_directories(golden.parent_path());
    WriteFile(golden, all.str());
    GTEST_SKIP() << "rewrote " << golden << "; review the diff, then run again without SIGMORA_REGEN_GOLDENS";
  }
  EXPECT_EQ(all.str(), ReadFile(golden));
}

}  // namespace
