// How a program ends for want of memory: one ending for the whole run, installed by the program
// with its own line and status, and the terminate handler that takes a run the C++ run-time ends
// for want of memory to it instead of the run-time's abort.
#pragma once

namespace platform {

// A program's ending for want of memory. `report` says it (it may allocate; null when `line` is
// all there is to say); `line` says it without allocating: where nothing may allocate any more, or
// after a report that ran out of memory itself (what the report had written is the program's to
// know). The process then exits with `status`.
struct OutOfMemoryEnding {
  void (*report)();
  void (*line)();
  int status;
};

// Makes `ending` the run's, and the terminate handler the one below. To be called before anything
// else of the program is made (a static object of the lowest priority a program may take), so that
// an allocation that fails while the other static objects are made ends the run this way too.
void InstallOutOfMemoryEnding(const OutOfMemoryEnding& ending);

// Ends the run with its report of memory that ran out and its status; a report that runs out of
// memory itself (which ends here again) is finished by the line written without allocating. Safe
// to enter from several threads: the first says it, and the run ends.
[[noreturn]] void EndRunOutOfMemory();

// Ends the run with the line written without allocating and the status, at once: where the run is
// inside a library that an allocation failing left in no state to be called again.
[[noreturn]] void EndRunOutOfMemoryWithoutAllocating();

// Called from a terminate handler: whether the run ends because memory ran out. Either the
// exception that escaped is an allocation's (std::bad_alloc, std::bad_array_new_length), or no
// exception is active and a small allocation fails now too: the run-time could not make the
// exception object of a failed allocation (its emergency reserve is made while it starts, and a
// process started short of address space has none) and terminated without one. Nothing is
// thrown or rethrown here, which would need memory of its own.
bool TerminatedForWantOfMemory();

}  // namespace platform
