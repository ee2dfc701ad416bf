#include "platform/base/shown.h"

#include <iconv.h>

#include <cstdint>

#include "platform/base/locale.h"

namespace platform {
namespace {

// The length of the UTF-8 sequence at the start of `s` and its code point; 0 when it is not one
// (a stray byte, an overlong form, a surrogate, a value above U+10FFFF, a sequence cut short).
size_t Decode(std::string_view s, char32_t* cp) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    v = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    v = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10FFFF)) || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Characters shown as "\u" escapes: the C1 controls, the bidi controls and the line and paragraph
// separators.
bool IsHiddenControl(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

bool IsShownAsItIs(char32_t cp) { return cp >= 0x20 && cp != 0x7F && !IsHiddenControl(cp); }

// Whether the console of an 8-bit `codeset` prints the byte `b` (not UTF-8 here) as a character.
bool PrintsStrayByte(unsigned char b, const std::string& codeset) {
  if (codeset == "UTF-8") return false;
  const iconv_t cd = iconv_open("UTF-8", codeset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  char in[1] = {static_cast<char>(b)};
  char out[8];
  char* ip = in;
  char* op = out;
  size_t inLeft = 1, outLeft = sizeof out;
  const bool converted = iconv(cd, &ip, &inLeft, &op, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  iconv_close(cd);
  char32_t cp = 0;
  return converted && Decode(std::string_view(out, sizeof out - outLeft), &cp) == sizeof out - outLeft &&
         IsShownAsItIs(cp);
}

void AppendHex(std::string* out, char kind, uint32_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  *out += '\\';
  *out += kind;
  for (int i = digits - 1; i >= 0; --i) *out += kHex[(value >> (4 * i)) & 0xF];
}

// What the character at `at` becomes: 0 shown as it is, 1 a "\x" or "\u" escape. `length` gets
// the bytes it takes, `cp` its code point (the byte, for a stray one). Newlines and tabs are kept
// in the program's own text (its lines and columns), escaped in data.
int Classify(std::string_view text, size_t at, const std::string& codeset, bool keepLineBreaks, size_t* length,
             char32_t* cp) {
  *length = Decode(text.substr(at), cp);
  if (*length == 0) {
    *length = 1;
    *cp = static_cast<unsigned char>(text[at]);
    return PrintsStrayByte(static_cast<unsigned char>(text[at]), codeset) ? 0 : 1;
  }
  if ((*cp == '\n' || *cp == '\t') && keepLineBreaks) return 0;
  return IsShownAsItIs(*cp) ? 0 : 1;
}

std::string Escape(std::string_view text, const std::string& codeset, bool data) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    size_t length = 0;
    char32_t cp = 0;
    const int escaped = Classify(text, at, codeset, !data, &length, &cp);
    if (data && cp == '\\' && length == 1) {
      // A run of backslashes: doubled where what follows it would read as an escape.
      size_t end = at;
      while (end < text.size() && text[end] == '\\') ++end;
      bool doubled = false;
      if (end < text.size()) {
        size_t nextLength = 0;
        char32_t next = 0;
        doubled = text[end] == 'x' || text[end] == 'u' || Classify(text, end, codeset, false, &nextLength, &next) != 0;
      }
      out.append((end - at) * (doubled ? 2 : 1), '\\');
      at = end;
      continue;
    }
    if (escaped == 0) {
      out.append(text, at, length);
    } else if (cp < 0x80 || Decode(text.substr(at), &cp) == 0) {
      AppendHex(&out, 'x', static_cast<uint32_t>(cp), 2);
    } else {
      AppendHex(&out, 'u', static_cast<uint32_t>(cp), 4);
    }
    at += length;
  }
  return out;
}

}  // namespace

std::string ShownAsData(std::string_view text, const std::string& codeset) { return Escape(text, codeset, true); }

std::string ShownAsData(std::string_view text) { return ShownAsData(text, ProcessLocale().codeset); }

std::string Quoted(std::string_view text) {
  std::string out = "'";
  out += ShownAsData(text);
  out += '\'';
  return out;
}

std::string ConsoleText(std::string_view text, const std::string& codeset) {
  return ConvertFromUtf8(Escape(text, codeset, false), codeset);
}

}  // namespace platform
