#include "app/cades.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

namespace {

bool Loaded = false;
CadesEntryPoints Entries;
int OpenCount = 0;

std::string ExecutableFolder() {
  // The file of the code itself: the running program, found through the kernel's link.
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return {};
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

}  // namespace

std::vector<std::string> CadesLibraryCandidates() {
  // Only absolute paths: a bare name would be searched along LD_LIBRARY_PATH and the current folder.
  const std::string folder = ExecutableFolder();
  if (folder.empty()) return {};
  return {folder + "/" + kOrvellLibraryFile, folder + "/../lib/" + kOrvellLibraryFile};
}

bool LoadCAdESLibraryFrom(const std::vector<std::string>& candidates) {
  if (Loaded) return true;
  void* module = nullptr;
  for (const std::string& path : candidates) {
    if (path.empty() || path[0] != '/' || access(path.c_str(), F_OK) != 0) continue;
    ++OpenCount;
    module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module != nullptr) break;
  }
  if (module == nullptr) return false;
  void* found[7] = {};
  for (int i = 0; i < 7; ++i) {
    // A missing entry point makes the library unusable; it stays mapped and a later call tries again.
    found[i] = dlsym(module, kOrvellEntryNames[i]);
    if (found[i] == nullptr) return false;
  }
  Entries.openToEncode = reinterpret_cast<OrvellMsgOpenToEncodeFn>(found[0]);
  Entries.freeVerificationInfo = reinterpret_cast<OrvellFreeVerificationInfoFn>(found[1]);
  Entries.verifySignature = reinterpret_cast<OrvellMsgVerifySignatureFn>(found[2]);
  Entries.addEnhancedSignature = reinterpret_cast<OrvellMsgAddEnhancedSignatureFn>(found[3]);
  Entries.enhanceSignature = reinterpret_cast<OrvellMsgEnhanceSignatureFn>(found[4]);
  Entries.getCertificateValues = reinterpret_cast<OrvellMsgGetCertificateValuesFn>(found[5]);
  Entries.freeBlobArray = reinterpret_cast<OrvellFreeBlobArrayFn>(found[6]);
  Loaded = true;
  return true;
}

bool LoadCAdESLibrary() { return LoadCAdESLibraryFrom(CadesLibraryCandidates()); }

const CadesEntryPoints& CadesEntries() { return Entries; }

int CadesLibraryOpenCount() { return OpenCount; }
