// Hive files are read from folders other users or tools may write: the parser must reject anything
// malformed with a status, and what it accepts must write out and parse back to the same hive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/registry/hive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::registry;
  Key root;
  if (!ParseHive(reinterpret_cast<const char*>(data), size, "HKEY_CURRENT_USER", root)) return 0;
  std::string text = WriteHive(root, "HKEY_CURRENT_USER");
  Key again;
  if (!ParseHive(text.data(), text.size(), "HKEY_CURRENT_USER", again)) abort();
  if (WriteHive(again, "HKEY_CURRENT_USER") != text) abort();
  return 0;
}
