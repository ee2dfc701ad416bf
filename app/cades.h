// Loading the CAdES signature library on first need: its file is looked for by absolute path beside
// the running program, then in the install's module folder (platform::ModuleFolders); it counts as available only
// when its stamp is of this build and all seven entry points resolve. It is never unloaded.
#pragma once

#include <string>
#include <vector>

#include "core/CadesApi.h"
#include "platform/crypto/modules.h"

struct CadesEntryPoints {
  OrvellMsgOpenToEncodeFn openToEncode = nullptr;
  OrvellFreeVerificationInfoFn freeVerificationInfo = nullptr;
  OrvellMsgVerifySignatureFn verifySignature = nullptr;
  OrvellMsgAddEnhancedSignatureFn addEnhancedSignature = nullptr;
  OrvellMsgEnhanceSignatureFn enhanceSignature = nullptr;
  OrvellMsgGetCertificateValuesFn getCertificateValues = nullptr;
  OrvellFreeBlobArrayFn freeBlobArray = nullptr;
};

// True when the library and its seven entry points are available (loaded once per process).
// Callers that need it report false as 0x20000065 with the argument kOrvellLibraryName.
bool LoadCAdESLibrary();
// The entry points; all set once LoadCAdESLibrary returned true.
const CadesEntryPoints& CadesEntries();

inline constexpr char kOrvellLibraryName[] = "orvell library";

// The absolute paths tried, in order.
std::vector<std::string> CadesLibraryCandidates();
// LoadCAdESLibrary over the given paths instead (tests); the count of files opened so far.
// A library that is missing, cannot be loaded or is of another build is refused, and said so
// once, naming its file (and why it cannot be loaded).
bool LoadCAdESLibraryFrom(const std::vector<std::string>& candidates);
int CadesLibraryOpenCount();

// Says which module file was refused and why (not found, cannot be loaded, another build's);
// nothing for a loaded one.
void PrintModuleRefusal(const platform::ModuleLoad& m);
