// Starts and stops tests/support/http_test_server.py: a loopback HTTP(S) server (or forward
// proxy) on a free port, owned by one test. The script's header lists what it answers.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/script_server.h"

namespace testsupport {

class HttpTestServer : public ScriptServer {
 public:
  // `folder` holds the port file; `extra` are the script's options (--tls cert key, --proxy, ...).
  // Another server script of the tree that takes --port-file alike may be named instead.
  HttpTestServer(const std::string& folder, const std::vector<std::string>& extra = {},
                 const char* script = "tests/support/http_test_server.py")
      : ScriptServer(std::string(SIGMORA_SOURCE_DIR) + "/" + script, PortFile(folder), extra) {}

  std::string hostPort() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  static std::string PortFile(const std::string& folder) {
    static int serial = 0;
    return folder + "/http-server-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + ".port";
  }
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
