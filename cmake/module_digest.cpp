// Prints, one line each, the SHA-256 of what the dynamic loader maps of each module named on the
// command line (platform::LoadedDigest): the digests the program is built to accept. Fails, naming
// the file and why, for a file that cannot be read or is no shared object of this machine.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/crypto/modules.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
      std::fprintf(stderr, "%s: cannot be read\n", argv[i]);
      return 1;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::string problem = platform::ModuleImageProblem(data, bytes.size());
    const std::string digest = problem.empty() ? platform::LoadedDigest(data, bytes.size()) : std::string();
    if (digest.empty()) {
      std::fprintf(stderr, "%s: %s\n", argv[i], problem.empty() ? "no digest" : problem.c_str());
      return 1;
    }
    std::printf("%s\n", digest.c_str());
  }
  return 0;
}
