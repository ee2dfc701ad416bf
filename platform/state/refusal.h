// The reasons why the state was not acted on, kept for the caller (StateChangeProblem,
// TakeStateRefusals), who words and prints them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/base/staterefusal.h"

namespace platform::state {

// Keeps why a journal was not acted on (or a lock not had, a folder not trusted): the kind and
// what its line names (`args`, in the order of the line's arguments), the folder and the account
// it concerns. False, errno set to `error`.
bool Refuse(StateRefusalKind kind, const std::string& folder, long account, std::vector<std::string> args, int error);
// The same for a refusal that concerns no folder or account of its own.
bool Refuse(StateRefusalKind kind, std::vector<std::string> args, int error);
// Forgets the last line.
void ClearRefusal();
// The account's name and number, as the refusals name an owner ("alice (uid 1000)").
std::string AccountName(uid_t uid);

}  // namespace platform::state
