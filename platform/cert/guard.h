// The one lock over every context, store and chain of the certificate layer, and keeping the
// thread's last error across work whose own failures are not the caller's.
#pragma once

#include <mutex>

#include "platform/base/lasterror.h"

namespace platform::cert {

inline std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}

// Keeps the thread's last error across work whose own failures are not the caller's (skipped
// files, searches that end): Restore() on the successful way out, or always on leaving the scope.
class KeepLastError {
 public:
  explicit KeepLastError(bool always = false) : saved_(GetLastError()), always_(always) {}
  ~KeepLastError() {
    if (always_) Restore();
  }
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  void Restore() const { SetLastError(saved_); }

 private:
  DWORD saved_;
  bool always_;
};

}  // namespace platform::cert
