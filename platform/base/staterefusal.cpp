/*
 * Turns a refusal about a state folder, its lock, a journal or a state file into one message in
 * English or Russian. The refusal's kind picks a row of a constant table by number, and
 * StateRefusalText walks that row's format once, filling in the arguments and the error's text as
 * it goes. Checks made at compile time tie the rows to the enum's order and to the expected
 * argument counts, so the lookup needs no search. FinishedByItsAccount answers from the same
 * table, which keeps a kind's wording and its flag in one place.
 */
#include "platform/base/staterefusal.h"

#include <cstring>
#include <iterator>
#include <string_view>

#include "platform/base/linecheck.h"

namespace platform {
namespace {

using K = StateRefusalKind;

// One row of kLines. The two texts draw on the same argument list, and "%s" carries no number, so
// a translation has to name the arguments in the same order as the English does, even where the
// other order would read better. "%m" takes no argument and may stand elsewhere in the sentence.
struct Line {
  // Not consulted when a message is made: the row is found by its position. It is there for
  // TableIsWhole to compare with that position, and it shows which kind a row belongs to.
  K kind;
  const char* english;
  const char* russian;
  // Rows that leave this out get false, so a new row has to end in an explicit true to be counted
  // by FinishedByItsAccount.
  bool finishedByAccount = false;
};

// What a journal written beside the state folders says after its refusal.
#define SIGMORA_OUTSIDE_KEPT_EN " (the file the change wrote beside the state folders); nothing is undone and the journal is kept"
// The shared tails are macros because only adjacent string literals are joined by the compiler; a
// constexpr pointer could not be appended to a row's text this way. A "%s" added to a tail would
// raise the argument count of every row that uses it and stop the build at the static_assert.
#define SIGMORA_OUTSIDE_KEPT_RU " (файл, записанный изменением вне папок состояния); ничего не отменено, журнал сохранён"
#define SIGMORA_STATE_FILE_EN \
  ", not a file of its own; a change does not write through it, and nothing was changed: put the file itself in its place"
// Follows a noun that the row itself supplies (link, pipe, socket or device), so it has to begin
// with the comma and read on grammatically from each of them.
#define SIGMORA_STATE_FILE_RU \
  ", а не отдельный файл; изменение не пишет через него, и ничего не изменено: поставьте на его место сам файл"

// "%s" takes the next argument, "%m" the error's text; "%[" ... "%]" holds one "%s" and is left
// out, with its argument, when that argument is empty.
constexpr Line kLines[] = {
    {K::kUnsafeFolder,
     "the state folder %s (owner %s, mode %s%[, group %s%]%[, ACL %s%]) may be changed by another account; nothing "
     "is read or changed there. Mend it with: %s%[, then %s%]%[, then %s%]",
     "папка состояния %s (владелец %s, режим %s%[, группа %s%]%[, ACL %s%]) может быть изменена другой учётной "
     "записью; в ней ничего не читается и не меняется. Исправьте так: %s%[, затем %s%]%[, затем %s%]"},
    {K::kLinkedFolder,
     "the state folder %s is a link or not a folder; a change does not pass through it, and nothing was changed "
     "there: put the folder itself in its place",
     "папка состояния %s — ссылка или не папка; изменение не проходит через неё, и там ничего не изменено: поставьте "
     "на её место саму папку"},
    {K::kStateFileIsLink, "the state file %s is a link" SIGMORA_STATE_FILE_EN,
     "файл состояния %s — ссылка" SIGMORA_STATE_FILE_RU},
    {K::kStateFileIsPipe, "the state file %s is a pipe" SIGMORA_STATE_FILE_EN,
     "файл состояния %s — канал" SIGMORA_STATE_FILE_RU},
    {K::kStateFileIsSocket, "the state file %s is a socket" SIGMORA_STATE_FILE_EN,
     "файл состояния %s — сокет" SIGMORA_STATE_FILE_RU},
    {K::kStateFileIsDevice, "the state file %s is a device" SIGMORA_STATE_FILE_EN,
     "файл состояния %s — устройство" SIGMORA_STATE_FILE_RU},
    {K::kFolderLocked,
     "another run kept the state folder %s locked for %s s; nothing was done. Its lock is %s (mode %s); see who "
     "holds it with: fuser -v %s",
     "другой запуск держал папку состояния %s заблокированной %s с; ничего не сделано. Её замок — %s (режим %s); "
     "кто его держит, покажет: fuser -v %s"},
    {K::kFolderKeptChanging, "another run kept changing the state folder %s for %s s; nothing was done",
     "другой запуск менял папку состояния %s дольше %s с; ничего не сделано"},
    {K::kLockCannotOpen, "the lock of the state folder %s (%s) cannot be opened: %m",
     "замок папки состояния %s (%s) нельзя открыть: %m"},
    {K::kLockNotOwn,
     "the lock of the state folder %s, %s, belongs to %s with mode %s, so this account cannot hold it and changes "
     "nothing there (%m). Mend it (as root when it is another account's) with: %s",
     "замок папки состояния %s, %s, принадлежит %s и имеет режим %s, поэтому эта учётная запись не может его взять и "
     "ничего там не меняет (%m). Исправьте (от имени root, если он чужой) так: %s"},
    {K::kLockKeptReplaced, "the lock of the state folder %s (%s) kept being replaced; nothing was done",
     "замок папки состояния %s (%s) всё время заменяли; ничего не сделано"},
    {K::kLockCannotTake, "the lock of the state folder %s (%s) cannot be taken: %m; nothing was done",
     "замок папки состояния %s (%s) нельзя взять: %m; ничего не сделано"},
    {K::kLockCannotLetGo,
     "the lock of the state folder %s (%s) cannot be let go: %m; this run does nothing more with the state",
     "замок папки состояния %s (%s) нельзя отпустить: %m; этот запуск больше ничего не делает с состоянием"},
    {K::kLockCannotReplace, "the lock of the state folder %s (%s) cannot be put anew: %m; nothing was done",
     "замок папки состояния %s (%s) нельзя создать заново: %m; ничего не сделано"},
    {K::kLockCannotCount, "the change counter of the state folder %s (%s) cannot be moved on: %m; nothing was done",
     "счётчик изменений папки состояния %s (%s) нельзя увеличить: %m; ничего не сделано"},
    {K::kLockLeftBeside,
     "a lock file this run put aside could not be removed (%m): it is left as %s, and the next run that takes "
     "the lock removes it",
     "файл замка, отложенный этим запуском, не удалось удалить (%m): он оставлен как %s, его удалит следующий "
     "запуск, взявший замок"},
    {K::kFolderCannotOpen, "the state folder %s cannot be opened: %m", "папку состояния %s нельзя открыть: %m"},
    {K::kFolderCannotCheck,
     "the state folder %s cannot be checked for what other accounts may change (%s: %m); nothing is read or changed "
     "there",
     "папку состояния %s нельзя проверить на то, что могут менять другие учётные записи (%s: %m); в ней ничего не "
     "читается и не меняется"},
    {K::kMadeFolderHeld, "another run holds the state folder %s, made while this change ran; nothing more is done",
     "другой запуск держит папку состояния %s, созданную, пока шло это изменение; больше ничего не делается"},
    {K::kNotMadeFinal,
     "the change in %s could not be made final (%m), and whether it holds depends on what reached the disk; its "
     "journals are kept, and the next run keeps the change or undoes it as a whole",
     "изменение в %s не удалось сделать окончательным (%m), и останется ли оно, зависит от того, что дошло до диска; "
     "его журналы сохранены, и следующий запуск сохранит изменение или отменит его целиком"},
    {K::kChangesKeptAppearing, "unfinished changes kept appearing in the state folders; nothing was read",
     "в папках состояния всё время появлялись незавершённые изменения; ничего не прочитано"},
    {K::kChangedWhileRead,
     "the state folder %s was changed while it was read (%s times in a row); what was read is not trusted: run the "
     "command again later",
     "папку состояния %s меняли, пока она читалась (%s раз подряд); прочитанному доверия нет: повторите команду "
     "позже"},
    {K::kJournalOfOther,
     "the unfinished change in %s (journal %s) belongs to another account (uid %s); what stands there is not trusted",
     "незавершённое изменение в %s (журнал %s) принадлежит другой учётной записи (uid %s); тому, что там лежит, "
     "доверия нет",
     true},
    {K::kJournalNotFolder, "the journal %s is not a folder; nothing is undone", "журнал %s — не папка; ничего не отменено",
     true},
    {K::kJournalWritableByOthers, "the journal %s may be written by other accounts; it is not acted on",
     "журнал %s могут изменять другие учётные записи; по нему ничего не делается", true},
    {K::kJournalCannotOpen, "the journal %s cannot be opened: %m", "журнал %s нельзя открыть: %m"},
    {K::kJournalCannotRead, "the journal %s cannot be read: %m", "журнал %s нельзя прочитать: %m"},
    {K::kJournalRecordNotOwn, "the record of the journal %s is not this account's own file; it is not acted on",
     "запись журнала %s — не собственный файл этой учётной записи; по ней ничего не делается", true},
    {K::kJournalRecordUnreadable,
     "the journal %s holds a record that cannot be read whole%[ (line %s)%]; it is kept and nothing is undone",
     "в журнале %s запись, которую нельзя прочитать целиком%[ (строка %s)%]; он сохранён, и ничего не отменено"},
    {K::kJournalNamesOutside,
     "the journal %s names %s, outside the user's state folder; it is kept and nothing is undone",
     "журнал %s указывает на %s вне папки состояния пользователя; он сохранён, и ничего не отменено"},
    {K::kJournalNamesThroughLink,
     "the journal %s names %s through a link or a file; it is kept and nothing more is undone",
     "журнал %s указывает на %s через ссылку или файл; он сохранён, и больше ничего не отменяется"},
    {K::kJournalHoldsForeign,
     "the journal %s holds %s, which it did not make; it is kept as it is: move it away, then remove %s",
     "в журнале %s есть %s, которого он не создавал; журнал оставлен как есть: уберите это оттуда, затем удалите %s"},
    {K::kPutBackFailed, "putting back %s from the journal %s failed: %m; the journal is kept for the next run",
     "не удалось вернуть %s из журнала %s: %m; журнал сохранён для следующего запуска"},
    {K::kPutBackFolderGone, "the journal %s cannot put back %s: a folder that held it is gone; the journal is kept",
     "журнал %s не может вернуть %s: папки, в которой он был, больше нет; журнал сохранён"},
    {K::kMadeFolderNotEmpty,
     "the journal %s cannot remove the folder %s its change made: it still holds %s; the journal is kept for the next "
     "run",
     "журнал %s не может убрать созданную изменением папку %s: в ней осталось %s; журнал сохранён для следующего "
     "запуска"},
    {K::kFlushAfterPutBackFailed,
     "flushing %s after putting back the journal %s failed: %m; the journal is kept for the next run",
     "не удалось записать на диск %s после возврата по журналу %s: %m; журнал сохранён для следующего запуска"},
    {K::kOutsideUnreachable,
     "the journal %s cannot reach %s without a link, or its folder is gone" SIGMORA_OUTSIDE_KEPT_EN,
     "журнал %s не может добраться до %s без ссылки, или его папки больше нет" SIGMORA_OUTSIDE_KEPT_RU},
    {K::kOutsideCannotLook, "the journal %s cannot look at %s: %m" SIGMORA_OUTSIDE_KEPT_EN,
     "журнал %s не может проверить %s: %m" SIGMORA_OUTSIDE_KEPT_RU},
    {K::kOutsideCannotPutBeside, "the journal %s cannot put what %s held before beside it (%s): %m" SIGMORA_OUTSIDE_KEPT_EN,
     "журнал %s не может вернуть прежнее содержимое %s рядом с ним (%s): %m" SIGMORA_OUTSIDE_KEPT_RU},
    {K::kOutsideBeforeGone, "the journal %s no longer holds what %s held before" SIGMORA_OUTSIDE_KEPT_EN,
     "в журнале %s больше нет прежнего содержимого %s" SIGMORA_OUTSIDE_KEPT_RU},
    {K::kKeptAsIs,
     "%s no longer holds the file the change wrote; it is kept as it is%[, what it held before is put beside it as "
     "%s%], and the rest of the change is undone",
     "под именем %s уже не тот файл, что записало изменение; он оставлен как есть%[, а прежнее содержимое положено "
     "рядом, в %s%], остальное изменение отменено"},
    {K::kRecordOfChangeUnreadable,
     "the record %s of the same change cannot be read: %s; both journals are kept and nothing is undone",
     "запись %s того же изменения не читается: %s; оба журнала сохранены, и ничего не отменено"},
    {K::kRecordOfChangeShort, "the record %s of the same change cannot be read whole; both journals are kept and nothing is undone",
     "запись %s того же изменения не читается целиком; оба журнала сохранены, и ничего не отменено"},
    {K::kChangeAlsoElsewhere, "the change of %s is also recorded in %s, which is not undone yet; both are kept",
     "изменение из %s записано также в %s, а там оно ещё не отменено; оба журнала сохранены"},
    {K::kNetworkFileSystem,
     "the state folder %s is on a network file system (%s), whose locks and renames do not hold a change together; "
     "nothing was changed there",
     "папка состояния %s лежит в сетевой файловой системе (%s), чьи замки и переименования не удерживают изменение "
     "целым; там ничего не изменено"},
    {K::kFileSystemUnknown,
     "the file system of the state folder %s cannot be told (%m), and a change is made only where its locks and "
     "renames hold it together; nothing was changed there",
     "нельзя узнать файловую систему папки состояния %s (%m), а изменение делается только там, где её замки и "
     "переименования удерживают его целым; там ничего не изменено"},
    {K::kJournalLeft, "the change is made, but its journal %s could not be removed: %m; the next run removes it",
     "изменение сделано, но его журнал %s не удалось удалить: %m; его удалит следующий запуск"},
    {K::kUnfinishedJournalLeft,
     "the journal %s of a change that failed before it changed anything could not be removed (%m); the next run "
     "removes it",
     "журнал %s изменения, которое не удалось до того, как что-либо изменило, удалить не получилось (%m); его удалит "
     "следующий запуск"},
    {K::kStateFileCannotRead, "the state file %s cannot be read: %m",
     "файл состояния %s нельзя прочитать: %m"},
};

#undef SIGMORA_OUTSIDE_KEPT_EN
#undef SIGMORA_OUTSIDE_KEPT_RU
#undef SIGMORA_STATE_FILE_EN
#undef SIGMORA_STATE_FILE_RU

// The "%s" of a format.
constexpr size_t Arguments(std::string_view format) {
  // Counts by scanning for pairs of '%' and a letter. "%m", "%[" and "%]" use up no argument and
  // are passed over, while a "%s" inside an optional part does count, because the caller must
  // supply that argument even when it is empty. The English kLockNotOwn text has five "%s" and one
  // "%m" and gives 5; kUnsafeFolder gives 8, four of them optional.
  size_t count = 0;
  // Stopping one short of the end keeps format[i + 1] in range. With the sum on the left an empty
  // format ends the loop at once, where size() - 1 would wrap round to a huge number.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    if (format[i + 1] == 's') ++count;
    // Stepping over the second character keeps it from starting a conversion of its own: in "%%s"
    // the second '%' is skipped and the 's' is plain text, so the count stays 0.
    ++i;  // "%%" and every other conversion
  }
  return count;
}

// Runs in the compiler through the static_assert below. A kind added to the enum without a row
// fails on the size; two rows swapped, or one given twice, fail on the position; a text that gains
// or loses a "%s" fails on the count.
constexpr bool TableIsWhole() {
  // Compared first, because the loop only visits rows that exist and would not notice kinds
  // missing at the end. Equality also means that kCount itself is the first number past the table.
  if (std::size(kLines) != static_cast<size_t>(K::kCount)) return false;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    // This is the rule that lets the functions below use the kind as an index without looking at
    // the row's own kind.
    if (kLines[i].kind != static_cast<K>(i)) return false;
    if (!SameConversions(kLines[i].english, kLines[i].russian)) return false;
    // Only the English text is counted here; the Russian one is held to it by the comparison just
    // before.
    if (Arguments(kLines[i].english) != StateRefusalArgCount(kLines[i].kind)) return false;
  }
  return true;
}
static_assert(TableIsWhole(), "each kind once, in the order of StateRefusalKind, with the same arguments in both languages, as many as "
              "StateRefusalArgCount says");

}  // namespace

// Builds the text in a single pass over the format. Since an optional part is written before its
// argument is known to be empty, the pass remembers where the part began and cuts the output back
// there if need be. For kUnsafeFolder with mode 770, an empty group and ACL "x", the output grows
// to "mode 770, group ", is cut back to "mode 770", and goes on with ", ACL x".
std::string StateRefusalText(const StateRefusal& refusal, bool russian) {
  const size_t index = static_cast<size_t>(refusal.kind);
  // A number outside the table, kCount included, gives an empty string instead of a read past the
  // end.
  if (index >= std::size(kLines)) return {};
  const char* format = russian ? kLines[index].russian : kLines[index].english;
  std::string out;
  size_t next = 0;       // the next argument
  size_t optional = 0;   // where the open "%[" began in `out`
  // inOptional is set between "%[" and "%]"; dropped is set from the first empty argument in that
  // part until its "%]". There is one pair of flags and one saved position, so optional parts must
  // not be nested: an inner "%]" would close the outer part too.
  bool inOptional = false, dropped = false;
  // Going byte by byte suits the Russian texts as well, since in UTF-8 no byte of a multibyte
  // character equals '%'.
  for (const char* p = format; *p != '\0'; ++p) {
    // A lone '%' at the very end is copied as it is. This test also guarantees that the step onto
    // the conversion letter below does not land on the terminating zero.
    if (*p != '%' || p[1] == '\0') {
      if (!dropped) out += *p;
      continue;
    }
    switch (*++p) {
      case 's': {
        const std::string empty;
        // An argument the refusal does not supply is treated as empty, so a short list leaves gaps
        // or drops optional parts but never reads past its end.
        const std::string& arg = next < refusal.args.size() ? refusal.args[next] : empty;
        // Moves on even when the part is dropped. Otherwise the next "%s" would take the same
        // empty argument again, and in kUnsafeFolder a missing group would make the ACL disappear
        // too.
        ++next;
        // Outside an optional part an empty argument simply prints nothing and the words around it
        // stay.
        if (inOptional && arg.empty()) dropped = true;
        if (!dropped) out += arg;
        break;
      }
      case 'm':
        // Uses the error number stored in the refusal, not the current errno, which later calls
        // may have changed. The wording follows the process's locale and not the `russian` flag.
        if (!dropped) out += std::strerror(refusal.error);
        break;
      case '[':
        inOptional = true;
        optional = out.size();
        break;
      case ']':
        // Removes the words written between "%[" and the empty "%s", such as ", group "; what came
        // after that "%s" was never added.
        if (dropped) out.resize(optional);
        // Clearing dropped here matters as much as the cut: left set, it would swallow the rest of
        // the message.
        inOptional = dropped = false;
        break;
      default:
        if (!dropped) out += *p;  // "%%"
        break;
    }
  }
  return out;
}

// True for the four rows that end in true: kJournalOfOther, kJournalNotFolder,
// kJournalWritableByOthers and kJournalRecordNotOwn. A new kind gets its answer from its row, with
// nothing to change here.
bool FinishedByItsAccount(StateRefusalKind kind) {
  const size_t index = static_cast<size_t>(kind);
  // The range test has to come first, as && then skips the table read; a kind outside the table
  // answers false.
  return index < std::size(kLines) && kLines[index].finishedByAccount;
}

}  // namespace platform
