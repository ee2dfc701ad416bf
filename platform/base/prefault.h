// Mapping in one call, at the start of a run, the pages a run is about to touch one by one.
//
// A short run (one small file signed, verified or hashed) touches a few hundred pages of code,
// read-only data and heap for the first time, and each first touch is a page fault: a trap into
// the kernel that costs far more than the page's own work on a virtual machine, where most
// programs run. Asking the kernel to map those ranges ahead (MADV_POPULATE_READ for the program's
// and the crypto library's read-only segments, MADV_POPULATE_WRITE for the first stretch of the
// heap) does the same work in a handful of calls. It changes nothing a run computes; on a kernel
// without these requests (before Linux 5.14) the pages are faulted in as before.
#pragma once

#include <cstddef>

namespace platform {

// Maps the read-only segments (code and constant data) of the program and of the crypto library,
// and makes the heap hold `heapBytes` ready for use (0: leaves the heap as it is).
void PrefaultStartPages(size_t heapBytes);

}  // namespace platform
