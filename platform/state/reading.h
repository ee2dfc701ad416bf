// The read of the state inside the state layer (stateread.cpp): the process's read and its locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/state/locks.h"

namespace platform {

// The read of the state this process has open (StateRead): its folders, held with shared locks
// or, for another account's folder, without a lock, compared before and after. `depth` counts the
// StateRead objects alive; the locks are let go when the outermost one ends, while a SuspendedRead
// lets a change of this process run (the read takes them back when it ends), or when the run waits
// on the user.
struct ProcessRead {
  std::mutex mutex;
  int depth = 0;
  bool ok = true;
  bool held = false;  // the folders below are locked for this read
  // The state folders and their lock files, kept open from one read to the next (each read only
  // takes and lets go of the locks), and the folders' names they were opened under.
  state::HomeLocks locks;
  std::vector<std::string> names;
  pid_t owner = 0;  // the process that opened them (a forked child shares their locks: it only drops them)
  int suspended = 0;  // SuspendedRead objects alive: a change of this process may run meanwhile
  // Each folder's change counter as the read found it when it took its locks (another account's:
  // as noted when its round began); what it read stands while they stand.
  std::vector<std::pair<std::string, state::CommitStamp>> stamps;
  // The locks went while the run waited on a person (the console's hook), the read still open: they
  // are taken back, and the counters compared, before anything more is read.
  bool letGo = false;
  // Taken back after a change ran (or a journal was undone): what the outermost read read before
  // is not read with what comes after. Reads made within it fail until it is made again (Again()).
  bool stale = false;
  std::string changed;  // the folder that changed
};

namespace state {

// The read of this process (one per process).
ProcessRead& Read();
// Lets the read's locks go; the folders stay open for the next read unless `close`.
void ReleaseReadingLocked(ProcessRead& g, bool close = false);

}  // namespace state
}  // namespace platform
