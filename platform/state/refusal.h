// The reasons why the state was not acted on, kept for the caller (TakeStateRefusals), who words
// and prints them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/staterefusal.h"

namespace platform::state {

// What a refusal concerns: the folder or journal, and the account that can finish it (a uid), or
// -1.
struct RefusalOf {
  std::string folder;
  long account = -1;
};

// Keeps `refusal` for the program (TakeStateRefusals). False, errno set to its error.
bool KeepRefusal(StateRefusal refusal);

// Keeps a refusal of kind `K` (a journal not acted on, a lock not had, a folder not trusted) with
// what its line names, in the order of the line's arguments: as many as the line takes, or the
// call does not build. False, errno set to `error`.
template <StateRefusalKind K, typename... Args>
bool Refuse(const RefusalOf& of, int error, const Args&... args) {
  static_assert(sizeof...(Args) == StateRefusalArgCount(K), "a refusal names what its line takes, no more and no less");
  return KeepRefusal(StateRefusal{K, of.folder, of.account, error, {std::string(args)...}});
}
// The same for a refusal that concerns no folder or account of its own.
template <StateRefusalKind K, typename... Args>
bool Refuse(int error, const Args&... args) {
  return Refuse<K>(RefusalOf{}, error, args...);
}

// The account's name and number, as the refusals name an owner ("alice (uid 1000)").
std::string AccountName(uid_t uid);

}  // namespace platform::state
