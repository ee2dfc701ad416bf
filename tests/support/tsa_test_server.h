// The local time-stamp server of the tests (tests/support/tsa_server.py): TsaAuthorities makes the
// keys and certificates of the authorities once per build (the script's header lists them);
// TsaTestServer starts the server on a free loopback port and stops it when the object goes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/build_shared.h"
#include "tests/support/script_server.h"
#include "tests/support/temp_home.h"

namespace testsupport {

inline std::string TsaScript() { return std::string(SIGMORA_SOURCE_DIR) + "/tests/support/tsa_server.py"; }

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
  // The authorities are made once per build (their keys are most of a test's time), and each test
  // program serves a copy of its own (the servers count serial numbers in it).
  TsaAuthorities() : dir_("sigmora-tsa") {
    SharedBuildFolder(
        "tsa-authorities",
        [](const std::filesystem::path& made) {
          return RunProgram({"python3", TsaScript(), "--make", "--dir", made.string()}) == 0;
        },
        [&](const std::filesystem::path& made) { ok_ = CopyFolder(made, dir_.path()); });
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
