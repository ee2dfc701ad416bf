// Temporary files removed when SIGINT, SIGTERM or SIGHUP ends the process: the handler removes
// every file registered, then lets the signal take its course as it would have.
#pragma once

#include <fcntl.h>
#include <signal.h>

#include <string>

namespace platform {

// The temporary files the signal handler removes (as many as a batch leaves pending): a name in
// the folder open as `folder` (which stays open while registered), or a path. The name is copied;
// Register gives a slot number (-1 when out of memory) for Unregister. Installs the handlers on
// first use.
int RegisterTemporary(int folder, const std::string& name);
inline int RegisterTemporaryPath(const std::string& path) { return RegisterTemporary(AT_FDCWD, path); }
void UnregisterTemporaryPath(int slot);


// Installs the handlers (once; a signal the process ignores stays ignored).
void InstallCleanupHandlers();

// Holds the cleanup signals back while a temporary file changes hands (made and registered, or
// exchanged with what the name held and checked), so that the handler never removes a file that
// is not ours and never misses one that is.
class CleanupSignalsHeld {
 public:
  CleanupSignalsHeld();
  ~CleanupSignalsHeld();
  CleanupSignalsHeld(const CleanupSignalsHeld&) = delete;
  CleanupSignalsHeld& operator=(const CleanupSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

}  // namespace platform
