/*
 * Converts text between narrow encodings and UTF-16, with UTF-8 coded by hand and the three
 * single-byte code pages looked up in tables that iconv fills once. The two code-page functions
 * run alike: they check arguments and flags, choose a table (null stands for UTF-8), convert the
 * whole input into a local string and then apply the caller's buffer size. Output is thus copied
 * only once the conversion has succeeded and fits. The namespace functions at the end use the same
 * UTF-8 routines without a code page or a size limit. Throughout, a strict flag decides whether
 * bad input fails or is replaced.
 */
#include "platform/base/codepage.h"

#include <iconv.h>

#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/securebuffer.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A single-byte code page: byte -> code point (0 when the byte is unassigned) and back.
struct SingleByteTable {
  // Byte 0 legitimately maps to 0 as well, so a reader must check the byte too before taking 0 for
  // unassigned.
  std::array<char32_t, 256> toUnicode{};
  // Filled with emplace: if two bytes gave the same code point, the lower byte would be kept.
  std::unordered_map<char32_t, unsigned char> fromUnicode;
};

// The code pages served by tables. Null for another number becomes ERROR_INVALID_PARAMETER in both
// conversions.
const char* IconvName(UINT codePage) {
  switch (codePage) {
    case 1251: return "CP1251";
    case 866: return "CP866";
    case 20866: return "KOI8-R";
    default: return nullptr;
  }
}

// Built once per code page from iconv, one byte at a time, so the conversions themselves need no
// iconv state and cannot stop half-way.
const SingleByteTable* TableFor(UINT codePage) {
  static std::mutex lock;
  // Entries are not erased, and an unordered_map keeps its elements in place when it grows, so the
  // pointer handed out stays valid and is read without the lock.
  static std::unordered_map<UINT, SingleByteTable> tables;
  const char* name = IconvName(codePage);
  if (name == nullptr) return nullptr;
  // Held while a table is built too, so a second thread asking for the same page waits and then
  // finds it ready.
  std::lock_guard<std::mutex> guard(lock);
  auto found = tables.find(codePage);
  if (found != tables.end()) return &found->second;
  iconv_t cd = iconv_open("UTF-32LE", name);
  // A failed open is not remembered; the next call for this page tries again.
  if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
  SingleByteTable table;
  for (int b = 0; b < 256; ++b) {
    char in = static_cast<char>(b);
    unsigned char out[8] = {};
    char* inp = &in;
    size_t inLeft = 1;
    char* outp = reinterpret_cast<char*>(out);
    size_t outLeft = sizeof(out);
    // Returns the descriptor to its initial state, so a byte that failed cannot affect the next
    // one.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // Exactly 4 bytes out means one code point. Any other outcome leaves the entry at 0, that is,
    // unassigned.
    if (iconv(cd, &inp, &inLeft, &outp, &outLeft) != static_cast<size_t>(-1) && sizeof(out) - outLeft == 4) {
      char32_t cp = static_cast<char32_t>(out[0] | (out[1] << 8) | (out[2] << 16) | (out[3] << 24));
      table.toUnicode[b] = cp;
      table.fromUnicode.emplace(cp, static_cast<unsigned char>(b));
    }
  }
  iconv_close(cd);
  return &tables.emplace(codePage, std::move(table)).first->second;
}

bool IsUtf8(UINT codePage) { return codePage == CP_ACP || codePage == CP_THREAD_ACP || codePage == CP_OEMCP || codePage == CP_UTF8; }

// Decodes one UTF-8 sequence at `p` (n bytes left); returns its length, or 0 when it is invalid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeUtf8(const unsigned char* p, size_t n, char32_t& cp) {
  // Reads p[0] unconditionally, so n must be at least 1; the loop in DecodeUtf8Text ensures it.
  unsigned char c = p[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  size_t len;
  // The smallest value that needs this length, used to catch overlong forms: C0 AF decodes to
  // 0x2F, below 0x80, and is refused.
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; this check also keeps the loop below
  // inside the buffer.
  if (n < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each continuation byte adds 6 bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void AppendUtf16(std::u16string& out, char32_t cp) {
  if (cp >= 0x10000) {
    // What remains is 20 bits, split 10 and 10: U+1F600 leaves 0xF600, which gives D83D and DE00.
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(cp));
  }
}

// Expects a code point already checked, since surrogates are not refused here. U+044F becomes D1
// 8F: 0x44F >> 6 is 0x11, and the low six bits are 0x0F.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-8 to UTF-16; with `strict` the first invalid sequence fails, otherwise each bad byte
// becomes U+FFFD.
bool DecodeUtf8Text(std::string_view text, bool strict, std::u16string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // One to three bytes give one unit, four give two and a bad byte gives one, so the units never
  // outnumber the bytes. The string therefore does not reallocate while it grows, which would free
  // an unwiped copy of text that MultiByteToWideChar means to wipe.
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = DecodeUtf8(p + i, text.size() - i, cp);
    if (n == 0) {
      if (strict) return false;
      cp = kReplacement;
      // Moving on by one byte lets decoding resume at the next valid lead byte. A text ending in
      // the cut sequence E2 82 yields two U+FFFD.
      n = 1;
    }
    i += n;
    AppendUtf16(out, cp);
  }
  return true;
}

// Reads the code point at wide[i] (a surrogate pair counts as one); false for a lone surrogate.
bool NextCodePoint(const char16_t* wide, size_t length, size_t& i, char32_t& cp) {
  cp = wide[i];
  if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) {
    cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[i + 1] - 0xDC00);
    // Steps onto the low surrogate; the caller's own ++i then moves past the pair.
    ++i;
    return true;
  }
  // On false, cp still holds the lone surrogate, and the caller must replace it before encoding.
  return cp < 0xD800 || cp > 0xDFFF;
}

// UTF-16 to UTF-8; with `strict` a lone surrogate fails, otherwise it becomes U+FFFD.
bool EncodeUtf8Text(std::u16string_view text, bool strict, std::string& out) {
  // Only a starting size: a single unit can take up to three bytes.
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t cp;
    if (!NextCodePoint(text.data(), text.size(), i, cp)) {
      if (strict) return false;
      cp = kReplacement;
    }
    AppendUtf8(out, cp);
  }
  return true;
}

using platform::Fail;

// A conversion's working copy may hold a secret (a PIN given as an argument): it is wiped before
// it is freed.
struct WipedOnExit {
  std::u16string& text;
  ~WipedOnExit() { platform::SecureWipeString(text); }
};

}  // namespace

int MultiByteToWideChar(UINT codePage, DWORD flags, LPCSTR multiByte, int cbMultiByte, LPWSTR wideChar,
                        int cchWideChar) {
  if (multiByte == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
      (wideChar == nullptr && cchWideChar != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // MB_PRECOMPOSED is accepted but changes nothing.
  if ((flags & ~(MB_PRECOMPOSED | MB_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  const SingleByteTable* table = nullptr;
  if (!IsUtf8(codePage)) {
    table = TableFor(codePage);
    if (table == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  }
  // With -1 the terminator is converted and counted like any other character; with an explicit
  // length none is added.
  size_t length = cbMultiByte == -1 ? std::strlen(multiByte) + 1 : static_cast<size_t>(cbMultiByte);
  const auto* p = reinterpret_cast<const unsigned char*>(multiByte);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  std::u16string out;
  // Declared after out, so it is destroyed first and wipes the text while the string still exists,
  // on the failing returns as well.
  WipedOnExit wipe{out};
  if (table == nullptr) {
    if (!DecodeUtf8Text(std::string_view(multiByte, length), strict, out)) return Fail(ERROR_NO_UNICODE_TRANSLATION);
  } else {
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
      char32_t cp = table->toUnicode[p[i]];
      if (cp == 0 && p[i] != 0) {
        if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        cp = kReplacement;
      }
      AppendUtf16(out, cp);
    }
  }
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  // The size query comes after the full conversion, so invalid input under the strict flag fails
  // here too, not just in the second call.
  if (cchWideChar == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cchWideChar)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(wideChar, out.data(), out.size() * sizeof(char16_t));
  return static_cast<int>(out.size());
}

int WideCharToMultiByte(UINT codePage, DWORD flags, LPCWSTR wideChar, int cchWideChar, LPSTR multiByte,
                        int cbMultiByte, LPCSTR defaultChar, BOOL* usedDefaultChar) {
  if (wideChar == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
      (multiByte == nullptr && cbMultiByte != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // WC_NO_BEST_FIT_CHARS needs no handling, because the table lookup matches exact code points and
  // does not approximate.
  if ((flags & ~(WC_NO_BEST_FIT_CHARS | WC_ERR_INVALID_CHARS)) != 0) return Fail(ERROR_INVALID_FLAGS);
  const SingleByteTable* table = nullptr;
  if (!IsUtf8(codePage)) {
    table = TableFor(codePage);
    if (table == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  } else if (defaultChar != nullptr || usedDefaultChar != nullptr) {
    // UTF-8 has no default character: the platform refuses the two arguments for it.
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t length = static_cast<size_t>(cchWideChar);
  if (cchWideChar == -1) {
    length = 0;
    while (wideChar[length] != 0) ++length;
    // Counts the terminator, so it is converted and included in the result.
    ++length;
  }
  const bool strict = (flags & WC_ERR_INVALID_CHARS) != 0;
  std::string out;
  out.reserve(length);
  bool usedDefault = false;
  for (size_t i = 0; i < length; ++i) {
    char32_t cp;
    // Moves i past a surrogate pair, so a character outside the code page costs one default
    // character, not two.
    const bool valid = NextCodePoint(wideChar, length, i, cp);
    if (table == nullptr) {
      if (!valid) {
        if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
        cp = kReplacement;
      }
      AppendUtf8(out, cp);
      continue;
    }
    // A lone surrogate takes the same path as a character the page lacks.
    auto found = valid ? table->fromUnicode.find(cp) : table->fromUnicode.end();
    if (found != table->fromUnicode.end()) {
      out.push_back(static_cast<char>(found->second));
    } else {
      if (strict) return Fail(ERROR_NO_UNICODE_TRANSLATION);
      // Just the first byte of defaultChar is used.
      out.push_back(defaultChar != nullptr ? *defaultChar : '?');
      usedDefault = true;
    }
  }
  // Set before the size checks, so a size query reports it as well.
  if (usedDefaultChar != nullptr) *usedDefaultChar = usedDefault ? TRUE : FALSE;
  if (out.size() > 0x7FFFFFFF) return Fail(ERROR_ARITHMETIC_OVERFLOW);
  if (cbMultiByte == 0) return static_cast<int>(out.size());
  if (out.size() > static_cast<size_t>(cbMultiByte)) return Fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(multiByte, out.data(), out.size());
  return static_cast<int>(out.size());
}

namespace platform {

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  DecodeUtf8Text(text, false, out);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  EncodeUtf8Text(text, false, out);
  return out;
}

bool Utf8ToUtf16Strict(std::string_view text, std::u16string* out) {
  // The decoder appends, so earlier contents must go first.
  out->clear();
  if (DecodeUtf8Text(text, true, *out)) return true;
  out->clear();
  return false;
}

bool Utf16ToUtf8Strict(std::u16string_view text, std::string* out) {
  out->clear();
  if (EncodeUtf8Text(text, true, *out)) return true;
  // Drops the part encoded before the bad unit, so a failure leaves no half-converted text.
  out->clear();
  return false;
}

}  // namespace platform
