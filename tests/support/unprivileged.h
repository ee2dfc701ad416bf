// Running one call as an unprivileged user, so that tests of read-only folders hold for root as
// well (file permissions do not stop root): the call runs in a forked child which, when the
// process is root, first drops to the user and group 65534 and then hands its result back
// through a pipe. Without root the child keeps the process's own user, whose permissions apply.
#pragma once

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace testsupport {

constexpr uid_t kUnprivilegedId = 65534;

struct UnprivilegedRun {
  enum { kRan, kCannotDrop, kBroken } outcome = kBroken;
  uint32_t code = 0;   // what the call returned (kRan)
  std::string why;     // otherwise: what went wrong
};

// When the process is root: lets the unprivileged user pass through top and every folder between
// it and tree (o+x), and gives it tree with everything in it. Nothing otherwise. Empty, or what
// could not be done (the user is not mapped in a user namespace, a file system refuses owners).
inline std::string GiveToUnprivilegedUser(const std::filesystem::path& top, const std::filesystem::path& tree) {
  namespace fs = std::filesystem;
  if (geteuid() != 0) return {};
  auto failed = [](const char* what, const fs::path& p) {
    return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
  };
  for (fs::path p = tree.parent_path();; p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0 || chmod(p.c_str(), (st.st_mode & 07777) | S_IXOTH) != 0) return failed("chmod", p);
    if (p == top || p == p.parent_path()) break;
  }
  if (lchown(tree.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return failed("chown", tree);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId) != 0) return failed("chown", it->path());
  }
  return ec ? "listing " + tree.string() + ": " + ec.message() : std::string();
}

inline UnprivilegedRun RunUnprivileged(const std::function<uint32_t()>& call) {
  UnprivilegedRun run;
  int fds[2];
  if (pipe(fds) != 0) {
    run.why = std::string("pipe: ") + std::strerror(errno);
    return run;
  }
  pid_t pid = fork();
  if (pid < 0) {
    run.why = std::string("fork: ") + std::strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return run;
  }
  if (pid == 0) {
    close(fds[0]);
    // message: outcome byte, then the code (or errno when privileges could not be dropped)
    uint8_t message[5] = {UnprivilegedRun::kRan, 0, 0, 0, 0};
    uint32_t value = 0;
    if (geteuid() == 0) {
      // the groups first (the user change takes away the right to change them), and no way back
      bool dropped = setgroups(0, nullptr) == 0 && setgid(kUnprivilegedId) == 0 && setuid(kUnprivilegedId) == 0;
      if (!dropped) {
        message[0] = UnprivilegedRun::kCannotDrop;
        value = static_cast<uint32_t>(errno);
      } else if (setuid(0) == 0) {
        message[0] = UnprivilegedRun::kBroken;
      }
    }
    if (message[0] == UnprivilegedRun::kRan) value = call();
    std::memcpy(message + 1, &value, sizeof value);
    ssize_t written = write(fds[1], message, sizeof message);
    _exit(written == sizeof message ? 0 : 1);
  }
  close(fds[1]);
  uint8_t message[5];
  size_t got = 0;
  while (got < sizeof message) {
    ssize_t n = read(fds[0], message + got, sizeof message - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (got != sizeof message || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.why = "the child ended without a result (wait status " + std::to_string(status) + ")";
    return run;
  }
  uint32_t value;
  std::memcpy(&value, message + 1, sizeof value);
  switch (message[0]) {
    case UnprivilegedRun::kRan:
      run.outcome = UnprivilegedRun::kRan;
      run.code = value;
      break;
    case UnprivilegedRun::kCannotDrop:
      run.outcome = UnprivilegedRun::kCannotDrop;
      run.why = std::string("cannot drop to user ") + std::to_string(kUnprivilegedId) + ": " +
                std::strerror(static_cast<int>(value));
      break;
    default:
      run.why = "the child could become root again after dropping its privileges";
  }
  return run;
}

}  // namespace testsupport
