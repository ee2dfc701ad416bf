// The fixture of the end-to-end command tests: the built program run as a user runs it, in a
// temporary folder that holds its user and machine state folders, over a PKI that openssl makes
// once per build (make_pki.sh); helpers to run it (with standard input, or on a pseudo-terminal),
// to install the PKI into stores and key containers, and to mask the variable parts of transcripts.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/build_shared.h"
#include "tests/support/temp_home.h"

extern char** environ;

namespace e2e {

namespace fs = std::filesystem;

// An address sanitizer keeps freed blocks for a while, and its shadow grows with the heap: peak
// memory figures mean nothing under it.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIGMORA_TEST_SANITIZED 1
#endif
#elif defined(__SANITIZE_ADDRESS__)
#define SIGMORA_TEST_SANITIZED 1
#endif
#ifdef SIGMORA_TEST_SANITIZED
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

struct RunResult {
  std::string out;
  int status = -1;
  uint32_t code = 0xFFFFFFFF;  // from the final status line
  long peakKib = 0;              // the process's peak resident memory
};

inline std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

inline uint32_t FinalCode(const std::string& out) {
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(\[ErrorCode: 0x([0-9a-fA-F]{8})\])")))
    return static_cast<uint32_t>(std::stoul(m[1].str(), nullptr, 16));
  if (out.find("[ReturnCode: 0]") != std::string::npos) return 0;
  return 0xFFFFFFFF;
}

inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Rewrites the index of the store folder `store` as a release that knows only the first layout of
// an index (256 parts) writes it (tests/commands/index_layout.py).
inline void ToFirstIndexLayout(const std::filesystem::path& store) {
  ASSERT_EQ(std::system(("python3 " + Quote(std::string(SIGMORA_SOURCE_DIR) + "/tests/commands/index_layout.py") +
                         " first-layout " + Quote(store.string()))
                            .c_str()),
            0);
}

// Pseudo-terminals may be missing in a container.
inline bool HaveTerminal() {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// An argument vector and an environment that execve takes.
struct Command {
  Command(const std::string& exe, const std::vector<std::string>& args, std::vector<std::string> env)
      : strings(std::move(env)) {
    const size_t envCount = strings.size();
    strings.push_back(exe);
    strings.insert(strings.end(), args.begin(), args.end());
    for (size_t i = 0; i < strings.size(); ++i) (i < envCount ? envp : argv).push_back(strings[i].data());
    envp.push_back(nullptr);
    argv.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> envp, argv;
};

// One test folder with its own state folders; the PKI is made once for all tests.
class Commands : public ::testing::Test {
 protected:
  static inline fs::path pki_;
  static inline bool gost_ = false;

  // The PKI is made once per build and shared by every test process (see SharedBuildFolder).
  static void SetUpTestSuite() {
    pki_ = testsupport::SharedBuildFolder("commands-pki", [](const fs::path& folder) {
      return testsupport::RunProgram({std::string(SIGMORA_SOURCE_DIR) + "/tests/commands/make_pki.sh", folder.string()}) == 0;
    });
    ASSERT_FALSE(pki_.empty()) << "tests/commands/make_pki.sh failed";
    gost_ = fs::exists(pki_ / "gost.ok");
  }

  // For a run with the file shim preloaded: the environment entry that has it hand the program
  // RSA key pairs made once per build (1024 and 2048 bits) instead of generating one each run,
  // for tables that run a key-making command at every step.
  static std::string MadeKeys() {
    static const fs::path folder = testsupport::SharedBuildFolder("rsa-keys", [](const fs::path& f) {
      for (const char* bits : {"1024", "2048"})
        if (testsupport::RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                                     std::string("rsa_keygen_bits:") + bits, "-out",
                                     (f / (std::string("rsa-") + bits + ".pem")).string()}) != 0)
          return false;
      return true;
    });
    return "SHIM_RSA_KEYS=" + folder.string();
  }

  // The test's folder is the programs' working folder and holds their state folders; it is made
  // under `parent` (empty: the system's temporary folder).
  void SetUp() override { SetUpIn({}); }
  void SetUpIn(const fs::path& parent) {
    home_ = std::make_unique<testsupport::TempHome>("sigmora-cmd", testsupport::TempHome::kChildrenOnly, parent);
    dir_ = home_->path();
  }
  void TearDown() override { home_.reset(); }

  std::vector<std::string> Env(const std::string& lang) const {
    std::vector<std::string> env = home_->Env();
    env.insert(env.end(), {"LANG=" + lang, "PATH=" + searchPath_});
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "SIGMORA_NO_GOST"})
      if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    return env;
  }

  // A run started and not yet waited for: its process and the read end of its output.
  struct Started {
    pid_t pid = -1;
    int out = -1;
  };

  // Runs `exe` with `args` in the test folder, standard input from `input` (empty: at its end).
  RunResult Exec(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "",
                 const std::string& lang = "C") {
    return Finish(Start(exe, args, input, lang));
  }

  // Starts what Exec runs; Finish reads its output and waits for it.
  Started Start(const std::string& exe, const std::vector<std::string>& args, const std::string& input = "",
                const std::string& lang = "C") {
    WriteFile(dir_ / ".stdin", input);
    Command cmd(exe, args, Env(lang));
    char** argv = cmd.argv.data();
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string in = (dir_ / ".stdin").string(), cwd = dir_.string();
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // A session of its own, without a terminal: a question on the terminal fails at once instead
    // of waiting for the person who started the tests.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, &attr, argv, cmd.envp.data()), 0);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    return Started{pid, out[0]};
  }

  static RunResult Finish(Started run) {
    RunResult r;
    char buf[65536];
    for (ssize_t n; (n = read(run.out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<size_t>(n));
    close(run.out);
    int st = 0;
    rusage usage{};
    wait4(run.pid, &st, 0, &usage);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.code = FinalCode(r.out);
    r.peakKib = usage.ru_maxrss;
    return r;
  }

  RunResult Run(const std::vector<std::string>& args, const std::string& input = "", const std::string& lang = "C") {
    return Exec(SIGMORA_EXE, args, input, lang);
  }

  // Runs the program on a pseudo-terminal; once `prompt` shows and the program reads its answer,
  // types `keys`.
  // True while the process `pid` is blocked in read(2) (its main thread's system call, as the
  // kernel shows it).
  static bool WaitsInRead(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (in >> number) && number == SYS_read;
  }

  RunResult RunOnTerminal(const std::vector<std::string>& args, const std::string& prompt, const std::string& keys) {
    Command cmd(SIGMORA_EXE, args, Env("C"));
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      execve(cmd.argv[0], cmd.argv.data(), cmd.envp.data());
      _exit(127);
    }
    RunResult r;
    // The program drops keys typed ahead of its question, so the keys go once, when the prompt is
    // there and the program reads its answer: the terminal's echo is off (a key or a secret is
    // read) or the program sits in a read (a line is read with echo). Every wait is bounded by two
    // minutes, far beyond what a slow machine needs.
    bool prompted = false, typed = false;
    for (int looks = 0;;) {
      const bool waitingForReader = prompted && !typed;
      pollfd p{master, POLLIN, 0};
      const int ready = poll(&p, 1, waitingForReader ? 20 : 120000);
      if (ready > 0) {
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        r.out.append(buf, static_cast<size_t>(n));
        prompted = prompted || r.out.find(prompt) != std::string::npos;
      } else if (ready < 0 || !waitingForReader) {
        break;
      }
      if (prompted && !typed) {
        termios t{};
        if ((tcgetattr(master, &t) == 0 && (t.c_lflag & ECHO) == 0) || WaitsInRead(pid)) {
          EXPECT_EQ(write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
          typed = true;
        } else if (++looks > 6000) {
          ADD_FAILURE() << "the program never read its answer";
          break;
        }
      }
    }
    close(master);
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    r.code = FinalCode(r.out);
    return r;
  }

  // The root in the machine's Root store (one for the user's would be asked about), the CA's CRL in its CA store, and the leaves (each with
  // its key container) in its My store.
  void InstallPki(const std::vector<std::string>& leaves = {"alpha", "gamma", "old", "revoked", "signer", "stray"}) {
    ASSERT_EQ(Run({"-copycert", "-f", P("root.pem"), "-dmRoot", "-nochain"}).code, 0u);
    fs::create_directories(dir_ / "user/stores/CA");
    const std::string crlName = Sha1Upper(pki_ / "root.crl.der") + ".crl";
    fs::copy_file(pki_ / "root.crl.der", dir_ / "user/stores/CA" / crlName);
    for (const auto& c : leaves) Import(c, "My");
  }

  void Import(const std::string& name, const std::string& store, const std::string& type = "") {
    std::vector<std::string> args = {"import", "--container",   name, "--key", P(name + ".key"),
                                     "--cert", P(name + ".pem")};
    if (!store.empty()) args.insert(args.end(), {"--store", store});
    if (!type.empty()) args.insert(args.end(), {"--type", type});
    ASSERT_EQ(Exec(SIGMORA_PLATFORM_EXE, args).status, 0) << name;
  }

  std::string P(const std::string& name) const { return (pki_ / name).string(); }
  std::string Thumb(const std::string& name) const {
    std::string s = ReadFile(pki_ / (name + ".sha1"));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }
  std::string Sha1Upper(const fs::path& file) {
    std::string s = Shell("openssl dgst -sha1 -r " + Quote(file.string()) + " | cut -d' ' -f1 | tr a-f A-F");
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string Shell(const std::string& command) {
    std::string out;
    FILE* p = popen(("cd " + Quote(dir_.string()) + " && " + command + " 2>/dev/null").c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    if (p) pclose(p);
    return out;
  }
  size_t StoreCount(const std::string& store) {
    size_t n = 0;
    fs::path d = dir_ / "user/stores" / store;
    if (!fs::exists(d)) return 0;
    for (auto& e : fs::directory_iterator(d)) n += e.path().extension() == ".cer";
    return n;
  }

  std::unique_ptr<testsupport::TempHome> home_;
  fs::path dir_;
  // The PATH of the programs run.
  std::string searchPath_ = "/usr/bin:/bin";
  std::vector<std::string> extraEnv_;  // NAME=value pairs the programs get besides the fixture's
};

// ---- Secrets in a running program's memory ----

// Where each text has copies in the readable memory of process `pid` (its maps read through
// /proc/PID/mem), one list per text; false when that memory cannot be read here. Regions of a
// gigabyte and more (an address sanitizer's shadow) are passed over.
inline bool CopiesInMemory(pid_t pid, const std::vector<std::string>& texts, std::vector<std::vector<std::string>>* found) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream maps(proc + "/maps");
  const int mem = open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (!maps || mem < 0) return false;
  size_t longest = 0;
  for (const std::string& t : texts) longest = std::max(longest, t.size());
  found->assign(texts.size(), {});
  bool readAny = false;
  std::vector<char> buf(size_t{1} << 20);
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, name;
    fields >> range >> perms >> offset >> dev >> inode >> name;
    const uint64_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
    const uint64_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
    if (perms[0] != 'r' || name.rfind("[vvar", 0) == 0 || name == "[vsyscall]" || end - start >= (uint64_t{1} << 30))
      continue;
    // Pieces overlap by a text's length less one, so a copy across two pieces is seen once.
    for (uint64_t at = start; at < end;) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
      const ssize_t n = pread(mem, buf.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;
      readAny = true;
      const std::string_view piece(buf.data(), static_cast<size_t>(n));
      for (size_t i = 0; i < texts.size(); ++i)
        for (size_t pos = piece.find(texts[i]); pos != piece.npos; pos = piece.find(texts[i], pos + 1)) {
          std::ostringstream where;
          where << "0x" << std::hex << at + pos << " in " << (name.empty() ? "anonymous memory" : name);
          (*found)[i].push_back(where.str());
        }
      if (at + static_cast<uint64_t>(n) >= end || static_cast<size_t>(n) <= longest) break;
      at += static_cast<uint64_t>(n) - (longest - 1);
    }
  }
  close(mem);
  return readAny;
}

inline std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// True once `file` exists, false when the process `pid` ended first or two minutes passed.
inline bool AwaitFile(const fs::path& file, pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    if (fs::exists(file)) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string id, comm, state;
    stat >> id >> comm >> state;
    if (state == "Z") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

inline std::string Mask(std::string s) {
  s = std::regex_replace(s, std::regex(R"((\.\\[A-Za-z]+):[0-9]+:)"), "$1:N:");
  s = std::regex_replace(s, std::regex(R"([0-9]{2}\.[0-9]{2}\.[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2})"),
                         "DD.MM.YYYY hh:mm:ss");
  return s;
}

}  // namespace e2e
