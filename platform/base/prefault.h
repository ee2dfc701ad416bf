// Mapping in a few calls, at the start of a run, the pages a short run would otherwise fault in one
// by one.
//
// A short run (one small file signed, verified or hashed) touches a few hundred pages of code and
// heap for the first time, and each first touch is a page fault: a trap into the kernel that costs
// more than the page's own work, and far more on a virtual machine or a busy one. Asking the kernel
// to map those ranges ahead (MADV_POPULATE_READ for the code of the program and of the crypto
// library, MADV_POPULATE_WRITE for their writable data and for a first stretch of heap) does the
// same work in a handful of calls. It changes nothing a run computes; a kernel without these
// requests (before Linux 5.14) refuses them and the pages are faulted in as before.
#pragma once

#include <cstddef>

namespace platform {

// Maps the code of the program and of the crypto library, and makes the heap hold about
// `heapBytes` of mapped free space for what the run allocates next (0: the heap is left as it is).
// A non-empty [`codeBegin`, `codeEnd`) inside the program's code is all of its code that is
// mapped: the part a short run executes, when the link put it side by side there; the rest is
// faulted in if a run reaches it.
void PrefaultStartPages(size_t heapBytes, const void* codeBegin = nullptr, const void* codeEnd = nullptr);

}  // namespace platform
