// The line of the state layer's latest refusal, for a test that looks for it or prints it beside
// a failed assertion: the refusals are taken as the program takes them, and the last one's English
// line is kept until a newer one comes (or ForgetStateLines).
#pragma once

#include <string>
#include <vector>

#include "platform/base/staterefusal.h"
#include "platform/state/locks.h"
#include "platform/state/stateread.h"

namespace testsupport {

inline std::string& LastStateLine() {
  static std::string line;
  return line;
}

inline const std::string& StateLine() {
  const std::vector<platform::StateRefusal> taken = platform::TakeStateRefusals();
  if (!taken.empty()) LastStateLine() = platform::StateRefusalText(taken.back(), false);
  return LastStateLine();
}

// Also forgets the waits for the state so far: each test is a run of its own.
inline void ForgetStateLines() {
  platform::state::ForgetStateWaits();
  platform::TakeStateRefusals();
  LastStateLine().clear();
}

}  // namespace testsupport
