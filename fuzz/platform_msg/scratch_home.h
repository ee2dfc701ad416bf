// The user and machine folders of a message fuzz target: a fresh scratch folder per process, so
// that the key containers it makes never meet a user's own.
#pragma once

#include <stdlib.h>

#include <string>

namespace msgfuzz {

// False when no scratch folder could be made.
inline bool UseScratchHome(const char* name) {
  std::string tmpl = std::string("/tmp/sigmora-") + name + "-XXXXXX";
  if (!mkdtemp(tmpl.data())) return false;
  setenv("SIGMORA_HOME", (tmpl + "/user").c_str(), 1);
  setenv("SIGMORA_MACHINE_HOME", (tmpl + "/machine").c_str(), 1);
  return true;
}

}  // namespace msgfuzz
