// How the two programs tell, in their terminate handlers, a run the C++ run-time ends for want of
// memory from one it ends for a fault of the program.
#pragma once

namespace platform {

// Called from a terminate handler: whether the run ends because memory ran out. Either the
// exception that escaped is an allocation's (std::bad_alloc, std::bad_array_new_length), or no
// exception is active and a small allocation fails now too: the run-time could not make the
// exception object of a failed allocation (its emergency reserve is made while it starts, and a
// process started short of address space has none) and terminated without one. Nothing is
// thrown or rethrown here, which would need memory of its own.
bool TerminatedForWantOfMemory();

}  // namespace platform
