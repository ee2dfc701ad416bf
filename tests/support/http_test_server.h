// Starts and stops tests/support/http_test_server.py: a loopback HTTP(S) server (or forward
// proxy) on a free port, owned by one test. The script's header lists what it answers.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class HttpTestServer {
 public:
  // `folder` holds the port file; `extra` are the script's options (--tls cert key, --proxy, ...);
  // `script` is another server of tests/support that takes --port-file the same way.
  HttpTestServer(const std::string& folder, const std::vector<std::string>& extra = {},
                 const std::string& script = "http_test_server.py") {
    static int serial = 0;
    portFile_ = folder + "/http-server-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".port";
    std::vector<std::string> args = {"python3", std::string(SIGMORA_SOURCE_DIR) + "/tests/support/" + script,
                                     "--port-file", portFile_};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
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
  ~HttpTestServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    unlink(portFile_.c_str());
  }
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // 0 when the server did not start.
  int port() const { return port_; }
  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = 0;
  int port_ = 0;
  std::string portFile_;
};

// A loopback port nobody listens on (bound, then released).
inline int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace testsupport
