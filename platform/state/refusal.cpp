#include "platform/state/refusal.h"

#include <pwd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/state/statechange.h"

namespace platform {
namespace {

// The refusals not yet taken by the program. A process that never takes them (a test) keeps only
// the latest ones.
constexpr size_t kKeptRefusals = 64;

std::mutex g_mutex;
std::string g_problem;  // the last refusal's line in English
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

bool Refuse(StateRefusalKind kind, const std::string& folder, long account, std::vector<std::string> args, int error) {
  {
    StateRefusal refusal{kind, folder, account, error, std::move(args)};
    std::string english = StateRefusalText(refusal, false);
    std::lock_guard<std::mutex> guard(g_mutex);
    g_problem = std::move(english);
    if (g_pending.size() == kKeptRefusals) g_pending.erase(g_pending.begin());
    g_pending.push_back(std::move(refusal));
  }
  errno = error;
  return false;
}

bool Refuse(StateRefusalKind kind, std::vector<std::string> args, int error) {
  return Refuse(kind, {}, -1, std::move(args), error);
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
