#include "platform/state/refusal.h"

#include <pwd.h>

#include <cerrno>
#include <cstdio>

#include "platform/state/statechange.h"

namespace platform {
namespace {

std::string g_problem;

}  // namespace

const std::string& StateChangeProblem() { return g_problem; }

namespace state {

// Says why a journal was not acted on (or a lock not had), on the error stream and for the caller.
bool Refuse(const std::string& line, int error) {
  g_problem = line;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
  errno = error;
  return false;
}

void ClearRefusal() { g_problem.clear(); }

std::string AccountName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return (pw ? std::string(pw->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

}  // namespace state
}  // namespace platform
