// The tool's own lines in English and in Russian. The language and the console's codeset are the
// ones sigmora takes from the locale (platform/base/locale.h), so that the two programs speak one
// language on one terminal. Each line is a printf format; both languages of a line take the same
// arguments in the same order, which the build checks.
#pragma once

#include <string>

namespace sigmora_platform {

enum class Line {
  kUsage,
  kFinishJournalAs,
  kFailedWithCode,
  kFailedWithReason,
  kOpeningTheStore,
  kAddingTheCrl,
  kAddingTheCertificate,
  kImportingTheKeyPair,
  kCreatingTheContainer,
  kDeletingTheContainer,
  kListingTheContainers,
  kContainersNotThisAccounts,
  kRootNeedsTerminal,
  kNoPasswordFor,
  kNoProviderTakesKey,
  kStoreNeedsCertificate,
  kCannotOpen,
  kCannotReadFile,
  kKeyMatchesNoCertificate,
  kWrongPassword,
  kPfxNeedsPassword,
  kUsesAlgorithm,
  kNotPfx,
  kCannotReadPfx,
  kKeyNeedsPassword,
  kCannotReadKey,
  kNotAKey,
  kCannotReadCertificate,
  kCannotReadCrl,
  kLargerThanAnyObject,
  kKeyDoesNotMatch,
  kFamilyRsa,
  kFamilyGost2001,
  kFamilyGost2012_256,
  kFamilyGost2012_512,
  kKeyTypeMismatch,
  kUserStore,
  kMachineStore,
  kCrlPresent,
  kCertificatePresent,
  kCrlAdded,
  kCertificateAdded,
  kNotCaCertificate,
  kChainCertificateAdded,
  kChainCertificatePresent,
  kRootNotTrusted,
  kChainCertificateFailed,
  kPasswordPrompt,
  kPinPrompt,
  kUserContainerExists,
  kMachineContainerExists,
  kImportedUser,
  kImportedMachine,
  kExchangeKey,
  kSignatureKey,
  kWithCertificate,
  kRebound,
  kListType,
  kListExchange,
  kListSignature,
  kListCertificate,
  kListPin,
  kListNoKeys,
  kNoUserContainer,
  kNoMachineContainer,
  kDeleted,
  kSameAgain,
  kCannotBeRead,
  kLineTooLong,
  kZeroByteInLine,
  kWhatWasTyped,
  kGivesNoLine,
  kInputEnded,
  kNoTerminal,
  kEntriesDiffer,
  kFileCannotBeOpened,
  kTheFile,
  kDescriptor,
  kNotDescriptor,
  kNotASource,
  kCount
};

// Whether the run speaks Russian.
bool Russian();
// The format of `line` in the run's language, UTF-8.
const char* Text(Line line);
// `line` with its arguments in the run's language, UTF-8.
std::string Format(Line line, ...);
// UTF-8 text in the console's codeset.
std::string ForConsole(const std::string& utf8);
// A complaint: "sigmora-platform: ", `line` with its arguments and a line end on the standard
// error, in the console's codeset.
void Complain(Line line, ...);
// The same for a text composed already.
void ComplainText(const std::string& text);
// `line` with its arguments and a line end on the standard output, in the console's codeset.
void Tell(Line line, ...);

}  // namespace sigmora_platform
