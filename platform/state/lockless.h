// The read of another account's state folder, whose lock file this account cannot open: no lock is
// taken, and nothing this account does there can hold up a run of the folder's owner. The read
// notes the folder's change counter before it reads (the counter, then the journal) and compares it
// after (the journal, then the counter); a change that ran meanwhile makes it read again. A journal
// found there is judged by its owner file's lock alone: held, the change still runs and is waited
// for (until the run's deadline); free, and still the same file with its record, the run that made
// it is gone and the read refuses at once, naming the account that can finish it. A journal whose
// record is gone is final: what it changed holds, or was undone.
#pragma once

#include <functional>

#include "platform/state/locks.h"

namespace platform::state {

// The change counter of the state folder open as `homeFd`.
CommitStamp CommitStampOf(int homeFd);

// Whether the folder `h`, held without a lock, was changed since its stamp was noted: a journal
// stands there, or its counter moved (looked at in that order).
bool ChangedSince(const HeldHome& h);

// Notes the stamps of the folders of `locks` held without a lock (another account's), which `locks`
// holds `how` otherwise. Nothing waits while it holds a lock: when another account's change runs in
// such a folder, every lock is let go, that change waited for (until the run's deadline), the locks
// taken again in the order, `after` run (what the caller does after taking them: an undo of what
// earlier runs left), and the folders looked at again, a few times. A null `after` says the locks
// may not be let go (a change that has changed something): the change is then waited for holding
// them. False with errno set and the line when a change still runs then, or its run is gone.
bool HoldLockless(HomeLocks& locks, int how, const std::function<bool()>& after);
// How often a read or a change looks at the folders held without a lock before it gives up.
constexpr int kLocklessTries = 5;

}  // namespace platform::state
