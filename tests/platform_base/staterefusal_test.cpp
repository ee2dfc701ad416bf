/*
 * Checks the sentences that tell a user why work on the state folder was refused, in English and
 * in Russian. A StateRefusal carries a kind, an error number and a list of arguments, and
 * StateRefusalText turns it into one line of the language asked for. One test runs over all kinds
 * and compares the two languages by structure, another compares chosen lines word for word, and
 * the last looks at which kinds the owning account can finish. A kind added before kCount comes
 * under the first test by itself.
 */
#include "platform/base/staterefusal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using platform::StateRefusal;
using platform::StateRefusalKind;
using platform::StateRefusalText;

// Every kind has a line in both languages, and both name the same arguments: each argument a
// line takes shows in both, none is left out of one, and no conversion is left unexpanded.
TEST(StateRefusalLines, EveryKindIsSaidInBothLanguagesWithTheSameArguments) {
  // The kinds are numbered from 0 without gaps up to kCount, which is the end mark and no refusal.
  for (int k = 0; k < static_cast<int>(StateRefusalKind::kCount); ++k) {
    SCOPED_TRACE(k);
    StateRefusal refusal{static_cast<StateRefusalKind>(k), "", -1, EIO, {}};
    // Ten markers, "<0>" to "<9>", are offered to each kind whatever its line uses. The angle
    // brackets make a marker easy to tell from the words around it.
    for (int i = 0; i < 10; ++i) refusal.args.push_back("<" + std::to_string(i) + ">");
    const std::string english = StateRefusalText(refusal, false), russian = StateRefusalText(refusal, true);
    ASSERT_FALSE(english.empty());
    ASSERT_FALSE(russian.empty());
    EXPECT_NE(english, russian);
    // The two searches are compared with each other, not with a fixed list: an argument may be
    // missing from both lines, but not from one alone.
    for (const std::string& arg : refusal.args)
      EXPECT_EQ(english.find(arg) == std::string::npos, russian.find(arg) == std::string::npos) << arg;
    // The arguments hold no percent sign, so one in the result would be a conversion left in the
    // template.
    EXPECT_EQ(english.find('%'), std::string::npos) << english;
    EXPECT_EQ(russian.find('%'), std::string::npos) << russian;
  }
  // The end mark has no sentence; it gives an empty text and must not read past the table of
  // lines.
  EXPECT_EQ(StateRefusalText(StateRefusal{StateRefusalKind::kCount, "", -1, 0, {}}, false), "");
}

// The words of a few refusals, whole, with the parts a line leaves out when it has nothing to say
// there, and the error's text.
TEST(StateRefusalLines, RepresentativeLinesInBothLanguages) {
  // The first two cases show how a line shrinks. With all eight arguments it names owner, mode,
  // group, ACL and three commands joined by "then". With group, ACL and two commands empty, the
  // words around them go too, leaving "(owner root (uid 0), mode 0757)" and a single command. The
  // two kKeptAsIs cases do the same with the name of the copy put beside the file.
  const struct {
    StateRefusalKind kind;
    // Taken by position, so an absent part is passed as an empty string to keep the later ones in
    // place.
    std::vector<std::string> args;
    // Several cases set an error that their line does not mention: its text appears only where the
    // line asks for it.
    int error;
    const char* english;
    const char* russian;
  } cases[] = {
      {StateRefusalKind::kUnsafeFolder,
       {"/s/user", "nobody (uid 65534)", "0775", "users", "user:nobody:w", "chown root /s/user", "chmod g-w /s/user",
        "setfacl -b /s/user"},
       EPERM,
       "the state folder /s/user (owner nobody (uid 65534), mode 0775, group users, ACL user:nobody:w) may be changed "
       "by another account; nothing is read or changed there. Mend it with: chown root /s/user, then chmod g-w "
       "/s/user, then setfacl -b /s/user",
       "папка состояния /s/user (владелец nobody (uid 65534), режим 0775, группа users, ACL user:nobody:w) может быть "
       "изменена другой учётной записью; в ней ничего не читается и не меняется. Исправьте так: chown root /s/user, "
       "затем chmod g-w /s/user, затем setfacl -b /s/user"},
      {StateRefusalKind::kUnsafeFolder,
       {"/s/user", "root (uid 0)", "0757", "", "", "chmod o-w /s/user", "", ""},
       EPERM,
       "the state folder /s/user (owner root (uid 0), mode 0757) may be changed by another account; nothing is read or "
       "changed there. Mend it with: chmod o-w /s/user",
       "папка состояния /s/user (владелец root (uid 0), режим 0757) может быть изменена другой учётной записью; в ней "
       "ничего не читается и не меняется. Исправьте так: chmod o-w /s/user"},
      {StateRefusalKind::kKeptAsIs, {"/w/req.p10", "req.p10.before.1"}, 0,
       "/w/req.p10 no longer holds the file the change wrote; it is kept as it is, what it held before is put beside "
       "it as req.p10.before.1, and the rest of the change is undone",
       "под именем /w/req.p10 уже не тот файл, что записало изменение; он оставлен как есть, а прежнее содержимое "
       "положено рядом, в req.p10.before.1, остальное изменение отменено"},
      {StateRefusalKind::kKeptAsIs, {"/w/req.p10", ""}, 0,
       "/w/req.p10 no longer holds the file the change wrote; it is kept as it is, and the rest of the change is undone",
       "под именем /w/req.p10 уже не тот файл, что записало изменение; он оставлен как есть, остальное изменение "
       "отменено"},
      {StateRefusalKind::kJournalRecordUnreadable, {"/s/user/.journal", "3"}, EIO,
       "the journal /s/user/.journal holds a record that cannot be read whole (line 3); it is kept and nothing is "
       "undone",
       "в журнале /s/user/.journal запись, которую нельзя прочитать целиком (строка 3); он сохранён, и ничего не "
       "отменено"},
      {StateRefusalKind::kFolderKeptChanging, {"/s/machine", "0.5"}, EWOULDBLOCK,
       "another run kept changing the state folder /s/machine for 0.5 s; nothing was done",
       "другой запуск менял папку состояния /s/machine дольше 0.5 с; ничего не сделано"},
      {StateRefusalKind::kJournalOfOther, {"/s/machine", "/s/machine/.journal", "0"}, EACCES,
       "the unfinished change in /s/machine (journal /s/machine/.journal) belongs to another account (uid 0); what "
       "stands there is not trusted",
       "незавершённое изменение в /s/machine (журнал /s/machine/.journal) принадлежит другой учётной записи (uid 0); "
       "тому, что там лежит, доверия нет"},
      {StateRefusalKind::kJournalHoldsForeign, {"/s/user/.journal", "x", "/s/user/.journal"}, ENOTEMPTY,
       "the journal /s/user/.journal holds x, which it did not make; it is kept as it is: move it away, then remove "
       "/s/user/.journal",
       "в журнале /s/user/.journal есть x, которого он не создавал; журнал оставлен как есть: уберите это оттуда, "
       "затем удалите /s/user/.journal"},
  };
  // Both languages are made from the same refusal, so a changed order of arguments has to suit
  // both lines.
  for (const auto& c : cases) {
    const StateRefusal refusal{c.kind, "", -1, c.error, c.args};
    EXPECT_EQ(StateRefusalText(refusal, false), c.english);
    EXPECT_EQ(StateRefusalText(refusal, true), c.russian);
  }
  // "%m" is the text of the refusal's own error.
  const StateRefusal failed{StateRefusalKind::kFolderCannotOpen, "", -1, ENOENT, {"/s/user"}};
  // The expected end is taken from strerror at run time, because its wording depends on the C
  // library and not on the code under test.
  EXPECT_EQ(StateRefusalText(failed, false), "the state folder /s/user cannot be opened: " + std::string(std::strerror(ENOENT)));
  EXPECT_EQ(StateRefusalText(failed, true), "папку состояния /s/user нельзя открыть: " + std::string(std::strerror(ENOENT)));
}

// Only a journal's refusals name an account that can finish what was refused.
TEST(StateRefusalLines, OnlyAJournalIsFinishedByItsAccount) {
  // Both journal kinds tried here answer true. An unsafe or locked folder does not, as its refusal
  // names no account that could finish the work, and the end mark kCount answers false as well.
  EXPECT_TRUE(platform::FinishedByItsAccount(StateRefusalKind::kJournalOfOther));
  EXPECT_TRUE(platform::FinishedByItsAccount(StateRefusalKind::kJournalNotFolder));
  EXPECT_FALSE(platform::FinishedByItsAccount(StateRefusalKind::kUnsafeFolder));
  EXPECT_FALSE(platform::FinishedByItsAccount(StateRefusalKind::kFolderLocked));
  EXPECT_FALSE(platform::FinishedByItsAccount(StateRefusalKind::kCount));
}
