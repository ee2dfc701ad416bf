// The local time-stamp server of the tests (tests/support/tsa_server.py): TsaAuthorities makes the
// keys and certificates of the authorities once per test program (the script's header lists them);
// TsaTestServer starts the server on a free loopback port and stops it when the object goes.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/script_server.h"
#include "tests/support/temp_home.h"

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

class TsaTestServer : public ScriptServer {
 public:
  explicit TsaTestServer(bool tls = false) : ScriptServer(TsaScript(), PortFile(), Options(tls)) {}

  // "http://127.0.0.1:<port>/<path>" (https with TLS).
  std::string Url(const std::string& path, bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + "/" + path;
  }

 private:
  static std::string PortFile() {
    static int serial = 0;
    return (TsaAuthorities::Get().dir() / ("port-" + std::to_string(getpid()) + "-" + std::to_string(++serial))).string();
  }
  static std::vector<std::string> Options(bool tls) {
    const TsaAuthorities& a = TsaAuthorities::Get();
    std::vector<std::string> o = {"--dir", a.dir().string()};
    if (tls) o.insert(o.end(), {"--tls", (a / "tls.pem").string(), (a / "tls.key").string()});
    return o;
  }
};

}  // namespace testsupport
