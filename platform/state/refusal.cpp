#include "platform/state/refusal.h"

#include <pwd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/state/stateread.h"

namespace platform {
namespace {

// The refusals not yet taken by the program. A process that never takes them (a test) keeps only
// the latest ones.
constexpr size_t kKeptRefusals = 64;

std::mutex g_mutex;
std::vector<StateRefusal> g_pending;
std::atomic<unsigned long> g_made{0};

}  // namespace

std::vector<StateRefusal> TakeStateRefusals() {
  std::lock_guard<std::mutex> guard(g_mutex);
  std::vector<StateRefusal> lines;
  lines.swap(g_pending);
  return lines;
}

unsigned long StateRefusalsMade() { return g_made.load(); }

namespace state {

bool KeepRefusal(StateRefusal refusal) {
  const int error = refusal.error;
  {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_pending.size() == kKeptRefusals) g_pending.erase(g_pending.begin());
    g_pending.push_back(std::move(refusal));
    ++g_made;
  }
  errno = error;
  return false;
}

std::string AccountName(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return (pw ? std::string(pw->pw_name) + " " : std::string()) + "(uid " + std::to_string(uid) + ")";
}

}  // namespace state
}  // namespace platform
