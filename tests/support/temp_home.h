// Temporary folders of the tests: TempDir is a fresh folder under the system's temporary folder
// (or under `parent` when one is given), removed with everything in it when the object goes; TempHome is one that also holds the
// program's state folders, the user's (SIGMORA_HOME = <folder>/user) and the machine's
// (SIGMORA_MACHINE_HOME = <folder>/machine), so no test ever touches a real home. The state
// folders are not made here: the program makes them when it first writes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sigmora-test", const std::filesystem::path& parent = {}) {
    std::string name =
        ((parent.empty() ? std::filesystem::temp_directory_path() : parent) / (prefix + "-XXXXXX")).string();
    if (mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    path_ = name;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::filesystem::path& sub) const { return path_ / sub; }

 private:
  std::filesystem::path path_;
};

class TempHome : public TempDir {
 public:
  enum Scope { kProcess, kChildrenOnly };

  // kProcess points this process's state folders into the new folder until the object goes (the
  // previous values come back then); kChildrenOnly leaves this process alone, for tests that run
  // the program with Env().
  explicit TempHome(const std::string& prefix = "sigmora-home", Scope scope = kProcess,
                    const std::filesystem::path& parent = {})
      : TempDir(prefix, parent) {
    if (scope != kProcess) return;
    for (int i = 0; i < 2; ++i) {
      if (const char* old = std::getenv(kNames[i])) saved_[i] = old;
      setenv(kNames[i], (i == 0 ? user() : machine()).c_str(), 1);
    }
    ownsEnvironment_ = true;
  }
  ~TempHome() {
    if (!ownsEnvironment_) return;
    for (int i = 0; i < 2; ++i) {
      if (saved_[i])
        setenv(kNames[i], saved_[i]->c_str(), 1);
      else
        unsetenv(kNames[i]);
    }
  }

  std::filesystem::path user() const { return path() / "user"; }
  std::filesystem::path machine() const { return path() / "machine"; }
  // "SIGMORA_HOME=..." and "SIGMORA_MACHINE_HOME=...", for the environment of a child process.
  std::vector<std::string> Env() const {
    return {std::string(kNames[0]) + "=" + user().string(), std::string(kNames[1]) + "=" + machine().string()};
  }

 private:
  static constexpr const char* kNames[2] = {"SIGMORA_HOME", "SIGMORA_MACHINE_HOME"};
  std::optional<std::string> saved_[2];
  bool ownsEnvironment_ = false;
};

}  // namespace testsupport
