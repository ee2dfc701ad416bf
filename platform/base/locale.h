// The process locale and what stands for the console's output code page: the language of the
// messages and the codeset the console text is printed in. Texts are UTF-8 inside the program;
// ToConsoleText converts them for a console whose codeset is not UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace platform {

struct LocaleChoice {
  bool russian = false;
  std::string codeset;  // normalised: "UTF-8", "CP1251", "CP866", "KOI8-R", "ISO-8859-5", ...
};

// The choice for the given environment values (null or empty when unset) and the codeset of the
// loaded character-type locale (null when only the "C" locale is loaded). The language is Russian
// when the language of the first set of LC_ALL, LC_MESSAGES, LANG is "ru", or when the codeset is
// CP1251, CP866 or KOI8-R. The codeset is the loaded locale's, else the one named by the first set
// of LC_ALL, LC_CTYPE, LANG, else UTF-8 (the "C" and "POSIX" locales count as UTF-8).
LocaleChoice ChooseLocale(const char* lcAll, const char* lcMessages, const char* lcCtype, const char* lang,
                          const char* loadedCodeset);

// Sets the process locale for all categories from the environment, numbers staying "C", and
// settles the choice above for the rest of the run.
void InitProcessLocale();
// The settled choice (settled on first use when InitProcessLocale was not called).
const LocaleChoice& ProcessLocale();

// A message (UTF-8) as the console shows it, in the console's codeset: its newlines and tabs stay, any
// other control character is shown as an escape (see shown.h), characters the codeset lacks are
// transliterated or become '?'.
std::string ToConsoleText(std::string_view utf8);
// UTF-8 text in `codeset`, converted only: bytes that are not UTF-8 (a name in the console's own
// codeset) pass unchanged.
std::string ConvertFromUtf8(std::string_view utf8, const std::string& codeset);

}  // namespace platform

// The console's output code page: 65001 for UTF-8, 1251, 866, 20866 (KOI8-R), 28595
// (ISO-8859-5), 437 for any other codeset.
UINT GetConsoleOutputCP();
