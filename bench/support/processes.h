// Helpers of the benchmarks that run programs as processes: starting one quietly in a folder,
// measuring a program's peak memory from a small wrapper process, and filling large files with
// data that does not compress.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

// Runs args[0] (searched in PATH) with standard input and output on /dev/null and standard error
// into errPath, in the folder cwd; true when it exits with status 0.
inline bool SpawnQuiet(const std::vector<std::string>& args, const std::string& cwd,
                       const std::string& errPath = "/dev/null") {
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// "--peak FILE PROGRAM ARGS...": runs the program as it is (standard streams and folder
// inherited), writes its peak resident size in KiB and its processor time in seconds (user and
// system) to FILE and exits as the program did. The
// kernel counts the memory of the process that starts a program into the program's peak, so the
// measured program is started by this small process, not by a benchmark that may have grown.
inline int RunMeasured(const char* peakFile, char** argv) {
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) return 127;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return 127;
  const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  std::ofstream(peakFile, std::ios::trunc) << usage.ru_maxrss << " " << cpu << "\n";
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Pseudo-random bytes (xorshift), different for every seed.
inline void Fill(std::vector<char>& b, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
}

}  // namespace benchsupport
