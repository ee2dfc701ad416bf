// Why the state was not acted on (a folder another account could change, a lock not had, a journal
// not undone), as the state layer hands it to the program: the kind of refusal and what it names,
// and the words of each kind in English and in Russian, for both programs to print in their
// language.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// One kind for each line. The arguments a kind takes are its line's "%s", in order; "%m" is the
// text of the refusal's error.
enum class StateRefusalKind {
  kUnsafeFolder,              // folder, owner, mode, group or "", ACL or "", up to three commands
  kLinkedFolder,              // folder
  kStateFileIsLink,           // file
  kStateFileIsPipe,           // file
  kStateFileIsSocket,         // file
  kStateFileIsDevice,         // file
  kFolderLocked,              // folder, seconds, lock file, its mode and owner, lock file
  kFolderKeptChanging,        // folder, seconds
  kLockCannotOpen,            // folder, lock file
  kLockNotOwn,                // folder, lock file, its owner, its mode, the command that mends it
  kLockKeptReplaced,          // folder, lock file
  kLockCannotTake,            // folder, lock file
  kLockCannotLetGo,           // folder, lock file
  kLockCannotReplace,         // folder, lock file
  kLockCannotCount,           // folder, lock file
  kLockLeftBeside,            // the file left (a notice: nothing failed)
  kFolderCannotOpen,          // folder
  kFolderCannotCheck,         // folder, the call that failed
  kMadeFolderHeld,            // folder
  kNotMadeFinal,              // folder
  kChangesKeptAppearing,      // -
  kChangedWhileRead,          // folder, times
  kJournalOfOther,            // folder, journal, uid
  kJournalNotFolder,          // journal
  kJournalWritableByOthers,   // journal
  kJournalCannotOpen,         // journal
  kJournalCannotRead,         // journal
  kJournalRecordNotOwn,       // journal
  kJournalRecordUnreadable,   // journal, line or ""
  kJournalNamesOutside,       // journal, file
  kJournalNamesThroughLink,   // journal, file
  kJournalHoldsForeign,       // journal, what, journal
  kPutBackFailed,             // file, journal
  kPutBackFolderGone,         // journal, file
  kMadeFolderNotEmpty,        // journal, folder, what it holds
  kFlushAfterPutBackFailed,   // folder, journal
  kOutsideUnreachable,        // journal, file
  kOutsideCannotLook,         // journal, file
  kOutsideCannotPutBeside,    // journal, file, name beside
  kOutsideBeforeGone,         // journal, file
  kKeptAsIs,                  // file, name beside or "" (a notice: nothing failed)
  kRecordOfChangeUnreadable,  // record, why
  kRecordOfChangeShort,       // record
  kChangeAlsoElsewhere,       // journal, other journal
  kNetworkFileSystem,         // folder, file system
  kFileSystemUnknown,         // folder
  kJournalLeft,               // journal (a notice: the change holds)
  kUnfinishedJournalLeft,     // journal
  kStateFileCannotRead,       // file
  kCount
};

// How many arguments a kind's line takes (its "%s", those in "%[" ... "%]" included, which are
// left out when empty). The table of lines is checked against it when it is built, and a refusal
// is made only with that many (platform/state/refusal.h).
constexpr size_t StateRefusalArgCount(StateRefusalKind kind) {
  using K = StateRefusalKind;
  switch (kind) {
    case K::kChangesKeptAppearing:
    case K::kCount:
      return 0;
    case K::kLinkedFolder:
    case K::kStateFileIsLink:
    case K::kStateFileIsPipe:
    case K::kStateFileIsSocket:
    case K::kStateFileIsDevice:
    case K::kFolderCannotOpen:
    case K::kMadeFolderHeld:
    case K::kNotMadeFinal:
    case K::kJournalNotFolder:
    case K::kJournalWritableByOthers:
    case K::kJournalCannotOpen:
    case K::kJournalCannotRead:
    case K::kJournalRecordNotOwn:
    case K::kRecordOfChangeShort:
    case K::kJournalLeft:
    case K::kStateFileCannotRead:
    case K::kFileSystemUnknown:
    case K::kLockLeftBeside:
    case K::kUnfinishedJournalLeft:
      return 1;
    case K::kJournalOfOther:
    case K::kJournalHoldsForeign:
    case K::kMadeFolderNotEmpty:
    case K::kOutsideCannotPutBeside:
      return 3;
    case K::kFolderLocked:
    case K::kLockNotOwn:
      return 5;
    case K::kUnsafeFolder:
      return 8;
    default:
      return 2;
  }
}

struct StateRefusal {
  StateRefusalKind kind = StateRefusalKind::kCount;
  std::string folder = {};              // the folder or journal it concerns
  long account = -1;                    // the account that can finish it (a uid), or -1
  int error = 0;                        // what the failure ends with
  std::vector<std::string> args = {};  // what the line names: paths, names, numbers
};

// The line of a refusal in English or in Russian, UTF-8.
std::string StateRefusalText(const StateRefusal& refusal, bool russian);
// Whether the account of a refusal of this kind can finish what it refused (its journal): the
// program then says how.
bool FinishedByItsAccount(StateRefusalKind kind);

}  // namespace platform
