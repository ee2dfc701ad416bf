// Test material that is costly to make (keys, certificates) and the same for every test: made once
// per build and shared by every test process. gtest runs each test in a process of its own, so a
// fixture's SetUpTestSuite alone would make it again for every test.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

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

// The folder `name` under the build's tests/shared/: made by `make` (given the empty folder; true
// when it made everything) under a lock that other test processes wait on, kept until it is a
// day old (so that no certificate in it runs out), and made again after a failed attempt. Empty
// when it could not be made. The callable runs while the lock is held, and may do more under it
// (`held`, given the folder, also when it was made before).
inline std::filesystem::path SharedBuildFolder(const std::string& name,
                                               const std::function<bool(const std::filesystem::path&)>& make,
                                               const std::function<void(const std::filesystem::path&)>& held = {}) {
  namespace fs = std::filesystem;
  const fs::path top = fs::path(SIGMORA_BINARY_DIR) / "tests/shared";
  const fs::path folder = top / name, done = top / (name + ".done");
  std::error_code ec;
  fs::create_directories(top, ec);
  const int lock = open((top / (name + ".lock")).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  if (lock < 0) return {};
  while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  const bool fresh =
      fs::exists(done, ec) && fs::last_write_time(done, ec) > fs::file_time_type::clock::now() - std::chrono::hours(24);
  bool ok = fresh;
  if (!fresh) {
    fs::remove(done, ec);
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    ok = make(folder);
    if (ok) std::ofstream(done) << "";
  }
  if (ok && held) held(folder);
  flock(lock, LOCK_UN);
  close(lock);
  return ok ? folder : fs::path();
}

// A shell line that copies distinct RSA keys of 2048 bits (unencrypted PKCS #8 PEM, as `openssl req
// -newkey rsa:2048 -nodes` writes them) into the current folder under `names`: the keys `first`,
// `first` + 1, ..., eight in all. A test makes its certificates with `openssl req -key` over them.
// Making such a key is most of the cost of a test's certificates, so the keys are made once per
// build and shared by every test process; each name of a line gets a key of its own, and lines
// that start at different keys share none. The line fails when the keys could not be made.
inline std::string CopyRsaKeys(const std::vector<std::string>& names, size_t first = 0) {
  constexpr size_t kKeys = 8;
  static const std::filesystem::path keys = SharedBuildFolder("test-rsa-keys", [](const std::filesystem::path& folder) {
    for (size_t i = 0; i < kKeys; ++i)
      if (RunProgram({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out",
                      (folder / ("rsa-" + std::to_string(i) + ".key")).string()}) != 0)
        return false;
    return true;
  });
  std::string line = keys.empty() || first + names.size() > kKeys ? "false" : "true";
  for (size_t i = 0; i < names.size() && first + i < kKeys; ++i)
    line += " && cp '" + (keys / ("rsa-" + std::to_string(first + i) + ".key")).string() + "' '" + names[i] + "'";
  return line;
}

// A copy of the shared folder `from` in `to` (made if missing), for a test process that changes
// what it holds (serial numbers, logs).
inline bool CopyFolder(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(to, ec);
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
  return !ec;
}

}  // namespace testsupport
