// The undo of a change and the recovery of what changes left: one routine, used by a run to undo
// its own change and by the next run to finish what a killed or failed one left, with one rule:
// each journal of a change is undone while the change's commit record stands, and the commit
// journal goes last, once every other journal of the change is gone.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "platform/state/record.h"

namespace platform::state {

// The SHA-256 digest of `size` bytes; empty when the library has none.
std::string DigestOf(const void* data, size_t size);
// Removes the journal of `home` (open as `homeFd`) and what it made: the record first, from then
// on nothing is undone; then the copies and the folders set aside (a link there is removed, never
// followed). Anything else found in the journal folder is not the journal's: it stays, and so does
// the folder, with a line that names it.
// `folder`: the journal's folder in `home`, if not the one of that name (one never named).
bool DropJournal(int homeFd, const std::string& home, const char* folder = kJournal);
// With every state folder locked (`locked`: each folder and its descriptor): undoes what changes
// that did not finish left, or this run's own change that did not commit.
bool RecoverAllLocked(const std::vector<std::pair<std::string, int>>& locked);

}  // namespace platform::state
