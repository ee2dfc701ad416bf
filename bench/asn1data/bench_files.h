// Helpers of the asn1data benchmarks: running openssl in a scratch folder and reading what it made.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace asn1bench {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Runs a shell command line in dir, its output discarded; true on exit status 0.
inline bool sh(const fs::path& dir, const std::string& cmd) {
  std::string line = "cd '" + dir.string() + "' && (" + cmd + ") >/dev/null 2>&1";
  return std::system(line.c_str()) == 0;
}

inline Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace asn1bench
