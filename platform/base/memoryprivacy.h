// What keeps the secrets a run holds (PINs, passwords, private keys) out of core files and out of
// other processes' reach, while the user's own debugger can still follow the program.
#pragma once

#include <cstddef>

namespace platform {

// Called first thing in a program's main, before any secret is read.
//
// The process: made non-dumpable (no core file at all, and no other process of the user may attach
// to it or read its memory through /proc), unless a tracer already traces it as it starts: a
// debugger, strace or ltrace that started the program. That tracer, running as the same user,
// needs the program's /proc files (its memory, its maps, its mount namespace) to follow it into
// its modules; it can read all its memory anyway.
void KeepMemoryPrivate();

// The process that traces this one as /proc/self/status shows it; 0 when none does or /proc
// cannot tell.
long TracerPid();

}  // namespace platform
