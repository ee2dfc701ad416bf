#include "platform/state/refusal.h"

#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/state/statechange.h"

namespace platform {
namespace {

// The lines not yet taken by the program. A process that never takes them (a test) keeps only
// the latest ones.
constexpr size_t kKeptRefusals = 64;

std::mutex g_mutex;
std::string g_problem;
std::vector<StateRefusal> g_pending;

}  // namespace

const std::string& StateChangeProblem() { return g_problem; }

std::vector<StateRefusal> TakeStateRefusals() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::vector<StateRefusal> lines;
  lines.swap(g_pending);
  return lines;
}

namespace state {

// Keeps why a journal was not acted on (or a lock not had) for the caller, who says it.
bool Refuse(StateRefusalKind kind, const std::string& folder, long account, const std::string& russian,
            const std::string& english, int error) {
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    g_problem = english;
    if (g_pending.size() == kKeptRefusals) g_pending.erase(g_pending.begin());
    g_pending.push_back(StateRefusal{russian, english, kind, folder, account, error});
  }
  errno = error;
  return false;
}

bool Refuse(const std::string& russian, const std::string& english, int error) {
  return Refuse(StateRefusalKind::kOther, {}, -1, russian, english, error);
}

void ClearRefusal() {
  std::lock_guard<std::mutex> guard(g_mutex);
  g_problem.clear();
}

std::string AccountName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return (pw ? std::string(pw->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

}  // namespace state
}  // namespace platform
