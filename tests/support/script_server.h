// A test server written as a script (Python) run as a child process: started with its options and
// a port file, waited for until it writes the free loopback port it listens on, stopped (SIGTERM)
// when the object goes.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class ScriptServer {
 public:
  // Runs `python3 <script> --port-file <portFile> <extra...>`.
  ScriptServer(const std::string& script, const std::string& portFile, const std::vector<std::string>& extra)
      : portFile_(portFile) {
    std::vector<std::string> args = {"python3", script, "--port-file", portFile_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = 0;
      return;
    }
    for (int i = 0; i < 3000 && port_ == 0; ++i) {  // a minute for a slow start
      std::ifstream in(portFile_);
      if (!(in >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ScriptServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(portFile_.c_str());
  }
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // 0 when the server did not start.
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string portFile_;
};

}  // namespace testsupport
