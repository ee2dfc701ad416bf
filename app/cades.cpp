/*
 * Finds the CAdES library on first need and resolves its functions into one process-wide table
 * that the signing code calls through. LoadCAdESLibrary passes the candidate paths to
 * LoadCAdESLibraryFrom, which opens and checks a module, looks up every name, and only then fills
 * Entries and sets Loaded. Until a load has returned true, the pointers CadesEntries hands out are
 * null. A failed attempt leaves Loaded false, so the next call starts over.
 */
#include "app/cades.h"

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/Msgs.h"
#include "platform/base/shown.h"
#include "platform/crypto/modules.h"

namespace {

bool Loaded = false;
CadesEntryPoints Entries;
int OpenCount = 0;
std::string LastRefusal;  // the last refusal said, not said again for the next file

}  // namespace

std::vector<std::string> CadesLibraryCandidates() {
  return platform::ModulePaths(platform::ModuleFolders(), kOrvellLibraryFile);
}

void PrintModuleRefusal(const platform::ModuleLoad& m) {
  const std::string path = platform::Quoted(m.path);
  std::string russian = "\nБиблиотека " + path + " ";
  std::string english = "\nThe library " + path + " ";
  switch (m.status) {
    case platform::ModuleStatus::kLoaded:
      return;
    case platform::ModuleStatus::kMissing:
      russian += "не найдена.";
      english += "was not found.";
      break;
    case platform::ModuleStatus::kUnloadable:
      russian += "не загружается: " + m.detail + ".";
      english += "cannot be loaded: " + m.detail + ".";
      break;
    case platform::ModuleStatus::kForeign:
      // No full stop here, unlike the other cases: the detail may be empty, and the lines below
      // end the sentence either way.
      russian += "не из этой сборки программы и не используется";
      english += "is not of this build of the program and is not used";
      russian += m.detail.empty() ? "." : ": " + m.detail + ".";
      english += m.detail.empty() ? "." : ": " + m.detail + ".";
      break;
  }
  PrintTextPair(russian.c_str(), english.c_str(), 1);
}

bool LoadCAdESLibraryFrom(const std::vector<std::string>& candidates) {
  // After one success the candidates are ignored, even if they differ from the first list.
  if (Loaded) return true;
  const platform::ModuleLoad m =
      platform::OpenModule(candidates, kOrvellModuleEntry, kOrvellModuleVersion, sizeof(platform::ModuleStamp),
                           platform::ModuleDigest(kOrvellLibraryFile));
  // Added before the status is checked, so refused attempts count too.
  OpenCount += m.opened;
  if (m.status != platform::ModuleStatus::kLoaded) {
    // Said once: a command over many files asks again for each.
    platform::ModuleLoad said = m;
    if (said.path.empty()) said.path = kOrvellLibraryFile;  // no folder to look in: the file by its name
    // Status, path and detail together identify a refusal, so the same file failing for a new
    // reason is reported again. Only the latest key is kept.
    const std::string key = std::to_string(static_cast<int>(said.status)) + said.path + said.detail;
    if (key != LastRefusal) PrintModuleRefusal(said);
    LastRefusal = key;
  }
  if (m.status != platform::ModuleStatus::kLoaded) return false;
  void* found[7] = {};
  for (int i = 0; i < 7; ++i) {
    // A missing entry point makes the library unusable; a later call tries again.
    found[i] = dlsym(m.handle, kOrvellEntryNames[i]);
    if (found[i] == nullptr) {
      dlclose(m.handle);
      return false;
    }
  }
  // Each index is the name's position in kOrvellEntryNames; reordering that array means reordering
  // these casts, which the compiler cannot check.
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
