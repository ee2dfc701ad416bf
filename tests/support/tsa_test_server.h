// The local time-stamp server of the tests (tests/support/tsa_server.py): TsaAuthorities makes the
// keys and certificates of the authorities once per test program (the script's header lists them);
// TsaTestServer starts the server on a free loopback port and stops it when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_home.h"

extern char** environ;

namespace testsupport {

inline std::string TsaScript() { return std::string(SIGMORA_SOURCE_DIR) + "/tests/support/tsa_server.py"; }

// Runs argv, waits, returns its exit status (-1 when it cannot start).
inline int RunProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TsaAuthorities {
 public:
  // Made on first use, kept until the program ends.
  static const TsaAuthorities& Get() {
    static TsaAuthorities a;
    return a;
  }
  bool ok() const { return ok_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& sub) const { return dir_ / sub; }
  bool HasGost() const { return std::filesystem::exists(dir_ / "gost" / "tsa.pem"); }

 private:
  TsaAuthorities() : dir_("sigmora-tsa") {
    ok_ = RunProgram({"python3", TsaScript(), "--make", "--dir", dir_.str()}) == 0;
  }
  TempDir dir_;
  bool ok_ = false;
};

class TsaTestServer {
 public:
  explicit TsaTestServer(bool tls = false) {
    const TsaAuthorities& a = TsaAuthorities::Get();
    static int serial = 0;
    portFile_ = (a.dir() / ("port-" + std::to_string(getpid()) + "-" + std::to_string(++serial))).string();
    std::vector<std::string> args = {"python3", TsaScript(), "--dir", a.dir().string(), "--port-file", portFile_};
    if (tls) {
      args.insert(args.end(), {"--tls", (a / "tls.pem").string(), (a / "tls.key").string()});
    }
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::ifstream in(portFile_);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TsaTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(portFile_.c_str());
  }
  TsaTestServer(const TsaTestServer&) = delete;
  TsaTestServer& operator=(const TsaTestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/<path>" (https with TLS).
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + "/" + path;
  }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string portFile_;
};

}  // namespace testsupport
