// Console transcripts of the program as a user runs it: the command list, every command's usage
// and the parser's error reports, in English, in Russian (UTF-8) and in a CP1251 console, compared
// byte for byte with tests/front/golden/. The line numbers in report trailers are masked, so that
// editing a source does not rewrite the goldens. SIGMORA_REGEN_GOLDENS=1 rewrites the goldens
// instead of comparing (review the diff before committing it).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_home.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct RunResult {
  std::string out, err;
  int status = -1;
};

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs the program with `args` in `home` under the given LANG, with only the environment a test
// controls: the locale variables are not inherited, the state folders are temporary.
RunResult Run(const std::vector<std::string>& args, const std::string& lang, const testsupport::TempHome& home) {
  const fs::path& dir = home.path();
  std::vector<std::string> env = home.Env();
  env.insert(env.end(), {"LANG=" + lang, "PATH=/usr/bin:/bin"});
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = SIGMORA_EXE;
  argv.push_back(exe.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  const std::string cwd = dir.string();
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  RunResult r;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(rc, 0) << "cannot start " << exe;
  // Standard error is small (sanitizer reports at most); read it after standard output.
  r.out = ReadAll(out[0]);
  r.err = ReadAll(err[0]);
  close(out[0]);
  close(err[0]);
  int ws = 0;
  if (rc == 0 && waitpid(pid, &ws, 0) == pid) r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 1000 + WTERMSIG(ws);
  return r;
}

std::string Shown(const std::vector<std::string>& args) {
  std::string s = "$ sigmora";
  for (const auto& a : args) {
    s += ' ';
    for (unsigned char c : a) {
      if (c >= 0x20 && c < 0x7F) {
        s += static_cast<char>(c);
      } else {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        s += hex;
      }
    }
  }
  return s;
}

std::string MaskLines(const std::string& out) {
  static const std::regex trailer(R"(^(\.\\[A-Za-z]+):[0-9]+: 0x)", std::regex::multiline);
  return std::regex_replace(out, trailer, "$1:N: 0x");
}

const std::vector<std::vector<std::string>>& Cases() {
  static const std::vector<std::vector<std::string>> cases = [] {
    std::vector<std::vector<std::string>> c = {{}, {"-help"}};
    for (const char* word :
         {"encr",     "decr",    "sign",      "addsign", "delsign",  "verify",    "hash",     "vhash",
          "signf",    "vsignf",  "copycert",  "CSPcert", "delcert",  "creatrqst", "instcert", "creatcert",
          "pendcert", "addattr", "creatuser", "listDN",  "checkreg", "addsignf"})
      c.push_back({std::string("-") + word, "-help"});
    const std::vector<std::vector<std::string>> errors = {
        {"-x"},           // unknown key
        {"-sign", "-s"},  // only the beginning of a glued key's name
        {"-sign", "-d", "a.txt"},
        {"-sign", "-"},                     // a dash alone
        {"-sign", "-enable-install-root"},  // named in usage texts, not a key
        {"-sign", "-%s%n%x"},               // a key holding format directives
        {"-sign", "-verify"},               // a second command
        {"-sign", "-SIGN"},
        {"-sign", "-dn", "x", "-pin"},              // no value for the last key
        {"-dn", "x"},                               // no command
        {"-sign", "-help", "a.txt"},                // -help with a file
        {"-sign", "-help", "-der"},                 // -help with a key
        {"-Sign", "-HELP", "-help"},                // the same flag twice is one
        {"\x96hash", "\x96help"},                   // the code-page-1251 dash
        {"\xE2\x80\x93vhash", "\xE2\x80\x93help"},  // the UTF-8 en dash
    };
    c.insert(c.end(), errors.begin(), errors.end());
    return c;
  }();
  return cases;
}

std::string Transcript(const std::string& lang) {
  const testsupport::TempHome home("sigmora-front", testsupport::TempHome::kChildrenOnly);
  std::string t;
  for (const auto& args : Cases()) {
    const RunResult r = Run(args, lang, home);
    EXPECT_EQ(r.err, "") << Shown(args) << " under " << lang;
    t += Shown(args) + "\n" + MaskLines(r.out) + "[exit " + std::to_string(r.status) + "]\n\n";
  }
  return t;
}

void CheckGolden(const std::string& lang, const std::string& name) {
  const fs::path golden = fs::path(SIGMORA_SOURCE_DIR) / "tests/front/golden" / name;
  const std::string actual = Transcript(lang);
  if (std::getenv("SIGMORA_REGEN_GOLDENS") != nullptr) {
    std::ofstream(golden, std::ios::binary) << actual;
    GTEST_SKIP() << "rewrote " << golden << "; review the diff, then run again without SIGMORA_REGEN_GOLDENS";
  }
  std::ifstream in(golden, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str()) << "transcript differs from " << golden;
}

TEST(FrontGolden, English) { CheckGolden("C.UTF-8", "en.txt"); }
TEST(FrontGolden, RussianUtf8) { CheckGolden("ru_RU.UTF-8", "ru.txt"); }
TEST(FrontGolden, RussianCp1251) { CheckGolden("ru_RU.CP1251", "ru-cp1251.txt"); }

}  // namespace
