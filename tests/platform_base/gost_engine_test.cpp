#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/base/gost_engine.h"

namespace {

// The engine is loaded once per process: each case runs in a child of its own.
int LoadsIn(const char* name, const char* value) {
  pid_t pid = fork();
  if (pid == 0) {
    unsetenv("SIGMORA_NO_GOST");
    unsetenv("SIGMORA_GOST_ENGINE");
    if (name != nullptr) setenv(name, value, 1);
    _exit(platform::EnsureGostEngine() && platform::EnsureGostEngine() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GostEngine, HonoursItsEnvironment) {
  EXPECT_EQ(LoadsIn(nullptr, nullptr), 1);
  EXPECT_EQ(LoadsIn("SIGMORA_NO_GOST", "1"), 0);
  EXPECT_EQ(LoadsIn("SIGMORA_NO_GOST", "0"), 1);
  EXPECT_EQ(LoadsIn("SIGMORA_NO_GOST", ""), 1);
  EXPECT_EQ(LoadsIn("SIGMORA_GOST_ENGINE", "/nonexistent/gost.so"), 0);
}

}  // namespace
