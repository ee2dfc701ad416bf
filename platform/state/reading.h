// The read of the state inside the state layer (stateread.cpp): the process's read and its locks.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "platform/state/locks.h"

namespace platform {

// The read of the state this process has open (StateRead): its folders, held with shared locks
// or, for another account's folder, without a lock, compared before and after. `depth` counts the
// StateRead objects alive; the locks are let go when the outermost one ends, while a SuspendedRead
// lets a change of this process run (the read takes them back when it ends), or when the run waits
// on the user.
struct Reading {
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
  // When the outermost read began: its waits, made again or not, end by one deadline after it.
  std::chrono::steady_clock::time_point began{};
};

namespace state {

// The read of this process (one per process).
Reading& Read();
// Lets the read's locks go; the folders stay open for the next read unless `close`.
void ReleaseReadingLocked(Reading& g, bool close = false);

}  // namespace state
}  // namespace platform
