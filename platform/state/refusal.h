// The lines that say why the state was not acted on, kept for the caller (StateChangeProblem,
// TakeStateRefusals), who prints them.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/state/statechange.h"

namespace platform::state {

// Says why a journal was not acted on (or a lock not had, a folder not trusted), in Russian and in
// English, for the program to print the one of its language: false, errno set.
bool Refuse(const std::string& russian, const std::string& english, int error);
// The same with what kind of refusal it is, and the folder and account it concerns.
bool Refuse(StateRefusalKind kind, const std::string& folder, long account, const std::string& russian,
            const std::string& english, int error);
// Forgets the last line.
void ClearRefusal();
// The account's name and number, as the refusals name an owner ("alice (uid 1000)").
std::string AccountName(uid_t uid);

}  // namespace platform::state
