#include "platform/base/locale.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "platform/base/shown.h"

namespace platform {
namespace {

const char* FirstSet(std::initializer_list<const char*> values) {
  for (const char* v : values)
    if (v != nullptr && *v != '\0') return v;
  return nullptr;
}

bool IsCLocale(std::string_view name) {
  return name == "C" || name == "POSIX" || name.starts_with("C.") || name.starts_with("POSIX.");
}

std::string NormaliseCodeset(std::string_view name) {
  std::string key;
  for (char c : name) {
    if (c == '-' || c == '_') continue;
    key += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  if (key == "UTF8") return "UTF-8";
  if (key == "CP1251" || key == "WINDOWS1251") return "CP1251";
  if (key == "CP866" || key == "IBM866") return "CP866";
  if (key == "KOI8R") return "KOI8-R";
  if (key == "ISO88595") return "ISO-8859-5";
  return std::string(name);
}

// The codeset named in a locale name "language_territory.codeset@modifier".
std::string CodesetOfName(std::string_view name) {
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return {};
  std::string_view cs = name.substr(dot + 1);
  cs = cs.substr(0, cs.find('@'));
  return NormaliseCodeset(cs);
}

bool LanguageIsRussian(std::string_view name) {
  return name.starts_with("ru") && (name.size() == 2 || name[2] == '_' || name[2] == '.' || name[2] == '@');
}


LocaleChoice ChooseFromEnvironment() {
  const char* ctype = std::setlocale(LC_CTYPE, nullptr);
  const char* loaded = (ctype != nullptr && !IsCLocale(ctype)) ? nl_langinfo(CODESET) : nullptr;
  return ChooseLocale(std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LC_CTYPE"), std::getenv("LANG"),
                      loaded);
}

// Length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  else
    return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((b(i) & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
  if (c == 0xED && b(1) > 0x9F) return 0;  // surrogates
  if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
  if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
  return n;
}

// The process's choice, made once. A static of the function rather than std::call_once: an
// allocation that fails while it is made throws through C++ frames only (the next call tries
// again), where through call_once it would cross the C library's pthread_once, whose unwinding
// needs a library loaded at that moment, and with no memory for that the process aborts.
const LocaleChoice& Choice() {
  static const LocaleChoice choice = ChooseFromEnvironment();
  return choice;
}

}  // namespace

LocaleChoice ChooseLocale(const char* lcAll, const char* lcMessages, const char* lcCtype, const char* lang,
                          const char* loadedCodeset) {
  LocaleChoice choice;
  if (loadedCodeset != nullptr && *loadedCodeset != '\0') {
    choice.codeset = NormaliseCodeset(loadedCodeset);
  } else if (const char* name = FirstSet({lcAll, lcCtype, lang}); name && !IsCLocale(name)) {
    choice.codeset = CodesetOfName(name);
  }
  if (choice.codeset.empty()) choice.codeset = "UTF-8";
  const char* messages = FirstSet({lcAll, lcMessages, lang});
  choice.russian = (messages != nullptr && LanguageIsRussian(messages)) || choice.codeset == "CP1251" ||
                   choice.codeset == "CP866" || choice.codeset == "KOI8-R";
  return choice;
}

void InitProcessLocale() {
  // Only the categories the program reads: the codeset of its input and output, and the language
  // of the system's own texts. Numbers, times and sorting keep the C forms, and the other
  // categories' files are never loaded.
  std::setlocale(LC_CTYPE, "");
  // The texts of the C and POSIX locales (C.UTF-8 among them) are those the process starts with:
  // their files are not read for nothing.
  const char* messages = FirstSet({std::getenv("LC_ALL"), std::getenv("LC_MESSAGES"), std::getenv("LANG")});
  if (messages != nullptr && !IsCLocale(messages)) std::setlocale(LC_MESSAGES, "");
  Choice();
}

const LocaleChoice& ProcessLocale() { return Choice(); }

std::string ConvertFromUtf8(std::string_view utf8, const std::string& codeset) {
  if (codeset == "UTF-8") return std::string(utf8);
  const iconv_t cd = iconv_open((codeset + "//TRANSLIT").c_str(), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(utf8);
  std::string out;
  out.reserve(utf8.size());
  size_t pos = 0;
  while (pos < utf8.size()) {
    // A run of valid UTF-8 goes through the converter; a stray byte is copied as it is.
    size_t end = pos;
    while (end < utf8.size()) {
      const size_t n = Utf8SequenceLength(utf8.substr(end));
      if (n == 0) break;
      end += n;
    }
    if (end == pos) {
      out += utf8[pos++];
      continue;
    }
    char* in = const_cast<char*>(utf8.data() + pos);
    size_t inLeft = end - pos;
    while (inLeft > 0) {
      char buf[512];
      char* o = buf;
      size_t oLeft = sizeof buf;
      const size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
      out.append(buf, static_cast<size_t>(o - buf));
      if (r == static_cast<size_t>(-1) && errno != E2BIG) {
        // A character the codeset cannot hold even by transliteration.
        const size_t n = Utf8SequenceLength(std::string_view(in, inLeft));
        const size_t skip = n == 0 ? 1 : n;
        out += '?';
        in += skip;
        inLeft -= skip;
      }
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    pos = end;
  }
  iconv_close(cd);
  return out;
}

std::string ToConsoleText(std::string_view utf8) { return ConsoleText(utf8, ProcessLocale().codeset); }

}  // namespace platform

UINT GetConsoleOutputCP() {
  const std::string& cs = platform::ProcessLocale().codeset;
  if (cs == "UTF-8") return 65001;
  if (cs == "CP1251") return 1251;
  if (cs == "CP866") return 866;
  if (cs == "KOI8-R") return 20866;
  if (cs == "ISO-8859-5") return 28595;
  return 437;
}
