// What a state folder holds, as the fault and power-cut tests compare it before and after a run.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>

#include "tests/commands/e2e_fixture.h"

// The sanitizer build's run-time does not take a preloaded library before it: the tests that
// need the file-call library skip there.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SKIP_WITHOUT_PRELOAD() \
  GTEST_SKIP() << "skipped in the sanitizer build: its run-time does not take a preloaded library before it"
#endif
#endif
#ifndef SKIP_WITHOUT_PRELOAD
#define SKIP_WITHOUT_PRELOAD() static_cast<void>(0)
#endif

namespace e2e {

// Each file and folder below a root by relative path, with its mode and, for a file, its content.
using Snapshot = std::map<std::string, std::string>;

// Takes what `root` holds, leaving out the advisory lock files (which hold nothing) and whatever
// `skip` names by its relative path and file name (a skipped folder is not walked).
inline Snapshot TakeSnapshot(const std::filesystem::path& root,
                             const std::function<bool(const std::string& rel, const std::string& name)>& skip) {
  namespace fs = std::filesystem;
  Snapshot s;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    const std::string name = it->path().filename().string();
    if (skip(rel, name) || (name.size() > 5 && name.substr(name.size() - 5) == ".lock")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    lstat(it->path().c_str(), &st);
    std::string entry = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) entry += ":" + ReadFile(it->path());
    s[rel] = entry;
  }
  return s;
}

// The difference of two snapshots, for a failure message.
inline std::string Diff(const Snapshot& a, const Snapshot& b) {
  std::string out;
  for (const auto& [k, v] : a)
    if (!b.count(k)) out += " -" + k;
    else if (b.at(k) != v) out += " ~" + k;
  for (const auto& [k, v] : b)
    if (!a.count(k)) out += " +" + k;
  return out;
}

// The names and modes only, thumbprints masked: for commands whose files differ from run to run.
inline Snapshot Shape(const Snapshot& s) {
  Snapshot out;
  for (const auto& [k, v] : s) out[std::regex_replace(k, std::regex("[0-9A-F]{40}"), "X")] = v.substr(0, v.find(':'));
  return out;
}

}  // namespace e2e
