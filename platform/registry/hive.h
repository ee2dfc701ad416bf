// The in-memory form of one registry hive and its text file (.reg export format, version 5.00):
// parsing with bounded sizes and depth, and writing. Used by the Reg* functions and the fuzz target.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace platform::registry {

// Orders names as the registry does: without regard to ASCII case.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
bool NameEquals(const std::string& a, const std::string& b);

struct Value {
  std::string name;  // UTF-8; empty for the default value
  DWORD type = 0;
  std::vector<BYTE> data;  // string types hold UTF-16LE, as stored
};

struct Key {
  std::string name;
  std::vector<Value> values;
  std::map<std::string, std::unique_ptr<Key>, NameLess> subkeys;
  // Supplied by the built-in defaults and not (yet) part of the file.
  bool builtin = false;

  Value* FindValue(const std::string& valueName);
  Key* Find(const std::vector<std::string>& path);
};

// Limits on what a hive may hold; larger files count as damaged.
constexpr size_t kMaxHiveBytes = 64u << 20;
constexpr size_t kMaxDepth = 64;
constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

// Splits "A\B\C" into its components; false for empty components.
bool SplitPath(const std::string& path, std::vector<std::string>& parts);

// Parses the file text for the hive whose root is `rootName` ("HKEY_LOCAL_MACHINE" or
// "HKEY_CURRENT_USER"). False when the text is not a well-formed hive of that root.
bool ParseHive(const char* text, size_t size, const std::string& rootName, Key& root);
// Writes the hive as file text (the keys marked built-in are left out).
std::string WriteHive(const Key& root, const std::string& rootName);

// Adds the default "Provider Types" key of the machine hive when the hive has none.
void AddBuiltinDefaults(Key& machineRoot);
// The built-in key's path below HKEY_LOCAL_MACHINE.
extern const char* const kProviderTypesPath;

}  // namespace platform::registry
