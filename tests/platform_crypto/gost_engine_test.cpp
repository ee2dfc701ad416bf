/*
 * Checks when the GOST engine loads and what is said when it does not, as the environment decides.
 * LoadsIn and AbsenceIn each fork a child, which clears both variables, applies the case's setting
 * and only then asks for the engine. LoadsIn brings the answer back as an exit status, AbsenceIn
 * as text on a pipe. The parent's environment stays as it was, so the cases do not depend on their
 * order.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/crypto/gost_engine.h"

namespace {

// The engine is loaded once per process: each case runs in a child of its own.
int LoadsIn(const char* name, const char* value) {
  pid_t pid = fork();
  if (pid == 0) {
    // A setting inherited from the shell that runs the tests would otherwise decide the result.
    unsetenv("SIGMORA_NO_GOST");
    unsetenv("SIGMORA_GOST_ENGINE");
    if (name != nullptr) setenv(name, value, 1);
    // The second call must agree with the first. _exit leaves out the exit handlers and stdio
    // buffers the child inherited.
    _exit(platform::EnsureGostEngine() && platform::EnsureGostEngine() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, which matches neither expected answer.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(GostEngine, HonoursItsEnvironment) {
  EXPECT_EQ(LoadsIn(nullptr, nullptr), 1);
  EXPECT_EQ(LoadsIn("SIGMORA_NO_GOST", "1"), 0);
  EXPECT_EQ(LoadsIn("SIGMORA_NO_GOST", "0"), 1);
  EXPECT_EQ(LoadsIn("SIGMORA_NO_GOST", ""), 1);
  EXPECT_EQ(LoadsIn("SIGMORA_GOST_ENGINE", "/nonexistent/gost.so"), 0);
}

// Why the engine is missing, said by the child on a pipe: the file and what is wrong with it,
// or the variable that turned GOST off, each apart from the others.
std::string AbsenceIn(const char* name, const char* value) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    unsetenv("SIGMORA_NO_GOST");
    unsetenv("SIGMORA_GOST_ENGINE");
    setenv(name, value, 1);
    const platform::GostEngineAbsence why = platform::WhyNoGostEngine();
    const std::string both = why.english + "\n" + why.russian;
    (void)!write(fds[1], both.data(), both.size());
    _exit(0);
  }
  // While the parent holds a write end, read never reports the end and the loop below would hang.
  close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return said;
}

TEST(GostEngine, SaysWhyItIsMissing) {
  char folder[] = "/tmp/gost-engine-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  // This file exists but is not ELF, so the refusal comes from the loader and not from the path
  // checks.
  const std::string notElf = std::string(folder) + "/gost.so";
  FILE* f = std::fopen(notElf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fputs("not a shared object\n", f);
  std::fclose(f);
  const struct {
    const char* name;
    std::string value;
    std::string expected;
  } cases[] = {
      {"SIGMORA_GOST_ENGINE", "/nonexistent/gost.so",
       "the GOST engine '/nonexistent/gost.so' (SIGMORA_GOST_ENGINE) cannot be loaded: the file does not exist"},
      {"SIGMORA_GOST_ENGINE", folder,
       std::string("the GOST engine '") + folder + "' (SIGMORA_GOST_ENGINE) cannot be loaded: it is a folder"},
      {"SIGMORA_GOST_ENGINE", notElf,
       "the GOST engine '" + notElf + "' (SIGMORA_GOST_ENGINE) cannot be loaded: the dynamic loader refused it"},
      {"SIGMORA_GOST_ENGINE", "",
       "the GOST engine '' (SIGMORA_GOST_ENGINE) cannot be loaded: the variable is empty, it names no file"},
      {"SIGMORA_NO_GOST", "1", "GOST is turned off by the environment variable SIGMORA_NO_GOST"},
  };
  for (const auto& c : cases) {
    const std::string said = AbsenceIn(c.name, c.value.c_str());
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(said.rfind(c.expected, 0), 0u) << said;
    EXPECT_GT(said.size(), said.find('\n') + 1) << "no Russian beside: " << said;
  }
  EXPECT_EQ(AbsenceIn("SIGMORA_NO_GOST", "0"), "\n");  // loaded: nothing to say
  std::remove(notElf.c_str());
  rmdir(folder);
}

}  // namespace
