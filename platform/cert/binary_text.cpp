// Binary data as text: Base64 (bare or in PEM blocks) and hexadecimal, both ways, and the
// CryptBinaryToString / CryptStringToBinary functions over them.
#include "platform/cert/binary_text.h"

#include <cstring>

#include "platform/base/base64.h"
#include "platform/base/lasterror.h"
#include "platform/base/pem.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/wide_text.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

using Bytes = std::vector<uint8_t>;

namespace {

// Blanks may stand even between the two digits of a byte: "4 1" gives 0x41. Empty text succeeds
// with no bytes; after a failure, out may hold the bytes read so far.
bool HexDecode(std::string_view text, Bytes* out) {
  out->clear();
  // The first digit of a pair, waiting for its second, or -1.
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) return false;
    if (high < 0) {
      high = v;
    } else {
      out->push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return high < 0;
}

// Decodes by the form in the low 16 bits of flags. The optional skip and usedFlags are written
// only once a form has succeeded, so a failed attempt leaves them untouched for the next one.
bool StringToBinary(std::string_view text, DWORD flags, Bytes* out, DWORD* skip, DWORD* usedFlags) {
  DWORD kind = flags & 0xFFFF;
  auto tryHeader = [&] {
    // The first PEM block, read as every file's PEM is (platform::pem).
    pem::TextForm form;
    if (!pem::Decode(text, pem::AnyLabel, pem::Kind::kPem, out, nullptr, &form)) return false;
    if (skip) *skip = static_cast<DWORD>(form.begin);
    if (usedFlags) *usedFlags = CRYPT_STRING_BASE64HEADER;
    return true;
  };
  auto tryBase64 = [&] {
    // Text that decodes to nothing does not count as Base64, so under CRYPT_STRING_ANY it can
    // still be taken as binary.
    if (!Base64Decode(text, out) || out->empty()) return false;
    if (skip) *skip = 0;
    if (usedFlags) *usedFlags = CRYPT_STRING_BASE64;
    return true;
  };
  switch (kind) {
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER:
      // The three header forms are read alike, and usedFlags reports CRYPT_STRING_BASE64HEADER
      // whichever was asked for.
      return tryHeader();
    case CRYPT_STRING_BASE64:
      return tryBase64();
    case CRYPT_STRING_BASE64_ANY:
      return tryHeader() || tryBase64();
    // The order matters, as raw bytes accept anything and must come last. Text that happens to be
    // valid Base64, such as "abcd", comes back decoded.
    case CRYPT_STRING_ANY:
      if (tryHeader() || tryBase64()) return true;
      out->assign(text.begin(), text.end());
      if (usedFlags) *usedFlags = CRYPT_STRING_BINARY;
      if (skip) *skip = 0;
      return true;
    case CRYPT_STRING_BINARY:
      out->assign(text.begin(), text.end());
      if (usedFlags) *usedFlags = CRYPT_STRING_BINARY;
      if (skip) *skip = 0;
      return true;
    case CRYPT_STRING_HEX:
    case CRYPT_STRING_HEXRAW:
      if (!HexDecode(text, out)) return false;
      if (usedFlags) *usedFlags = kind;
      if (skip) *skip = 0;
      return true;
    default:
      return false;
  }
}

bool BinaryToString(const uint8_t* p, size_t n, DWORD flags, std::string* out) {
  DWORD kind = flags & 0xFFFF;
  // NOCRLF wins when both flags are set.
  const char* eol = flags & CRYPT_STRING_NOCRLF ? "" : flags & CRYPT_STRING_NOCR ? "\n" : "\r\n";
  switch (kind) {
    case CRYPT_STRING_BASE64:
      *out = Base64Encode(p, n, eol, *eol ? 64 : 0);
      return true;
    case CRYPT_STRING_BASE64HEADER:
    case CRYPT_STRING_BASE64REQUESTHEADER:
    case CRYPT_STRING_BASE64X509CRLHEADER: {
      const char* label = kind == CRYPT_STRING_BASE64HEADER ? "CERTIFICATE"
                          : kind == CRYPT_STRING_BASE64REQUESTHEADER ? "NEW CERTIFICATE REQUEST"
                                                                      : "X509 CRL";
      // PEM cannot do without its lines, so CRYPT_STRING_NOCRLF still gives CR LF here.
      std::string nl = *eol ? eol : "\r\n";
      out->assign("-----BEGIN ");
      out->append(label);
      out->append("-----");
      out->append(nl);
      // The END line follows directly, so this relies on the encoder closing the last line, even a
      // short one.
      out->append(Base64Encode(p, n, nl.c_str(), 64));
      out->append("-----END ");
      out->append(label);
      out->append("-----");
      out->append(nl);
      return true;
    }
    case CRYPT_STRING_HEXRAW: {
      static const char kHex[] = "0123456789abcdef";
      out->clear();
      for (size_t i = 0; i < n; ++i) {
        out->push_back(kHex[p[i] >> 4]);
        out->push_back(kHex[p[i] & 15]);
      }
      *out += eol;
      return true;
    }
    case CRYPT_STRING_HEX: {
      static const char kHex[] = "0123456789abcdef";
      out->clear();
      for (size_t i = 0; i < n; ++i) {
        // Sixteen bytes a line: at i = 8 the gap is two spaces, at i = 16 a new line starts with
        // none.
        if (i % 16) *out += (i % 8 == 0) ? "  " : " ";
        out->push_back(kHex[p[i] >> 4]);
        out->push_back(kHex[p[i] & 15]);
        if (i % 16 == 15 || i + 1 == n) *out += eol;
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

// Works in two steps: DecodeSkippingBlanks takes the whole groups, and the loop checks what is
// left from d.read on. Blank text succeeds with no bytes; after a failure the contents of out mean
// nothing.
bool Base64Decode(std::string_view text, Bytes* out) {
  // Room for the whole groups and one more: 10 characters give 2 * 3 + 3 = 9 bytes.
  out->resize(text.size() / 4 * 3 + 3);
  const base64::Decoded d = base64::DecodeSkippingBlanks(text.data(), text.size(), out->data());
  // After the whole groups: a last group of 2 or 3 letters padded to 4 with "=", and blanks.
  base64::Group last;
  int pads = 0;
  for (size_t i = d.read; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++pads;
      continue;
    }
    const uint8_t v = base64::Value(c);
    if (v == base64::kNotLetter || pads > 0 || last.Add(v)) return false;
  }
  const bool none = last.count() == 0 && pads == 0;
  // Padding is required: "QQ==" (2 letters, 2 pads) gives one byte and "QUI=" two, while a bare
  // "QQ" is refused.
  const bool padded = last.count() >= 2 && last.count() + pads == 4;
  if (!none && !padded) return false;
  // Take runs before the resize, while the buffer still has its full size.
  out->resize(d.written + last.Take(out->data() + d.written));
  return true;
}

std::string Base64Encode(const uint8_t* p, size_t n, const char* eol, size_t lineLen) {
  const size_t eolLength = std::strlen(eol);
  // EncodeLines writes straight into the string, so the length must be computed from the same line
  // length and line end.
  std::string out(base64::LinesLength(n, lineLen, eolLength), '\0');
  base64::EncodeLines(p, n, lineLen, eol, eolLength, out.data());
  return out;
}

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

namespace {
// Text through the size protocol of the string functions: the count includes the NUL when the
// size is asked for or too small, and excludes it once the text is written.
BOOL TextOut(const std::string& text, LPSTR psz, DWORD* pcch) {
  BOOL result;
  // When BeginOut returns false, result already holds the answer for the caller.
  if (!BeginOut(text.size() + 1, psz, pcch, &result)) return result;
  std::memcpy(psz, text.data(), text.size());
  psz[text.size()] = 0;
  *pcch = static_cast<DWORD>(text.size());
  return TRUE;
}
}  // namespace

BOOL CryptBinaryToStringA(const BYTE* pb, DWORD cb, DWORD dwFlags, LPSTR psz, DWORD* pcch) {
  std::string text;
  // A null buffer is accepted only with a zero count. A form BinaryToString does not write ends
  // here as E_INVALIDARG too.
  if (!pcch || (cb && !pb) || !BinaryToString(pb, cb, dwFlags, &text)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  return TextOut(text, psz, pcch);
}

BOOL CryptStringToBinaryA(LPCSTR psz, DWORD cch, DWORD dwFlags, BYTE* pb, DWORD* pcb, DWORD* pdwSkip,
                          DWORD* pdwFlags) {
  if (!psz || !pcb) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // A count of zero means the text ends at its NUL.
  std::string_view text(psz, cch ? cch : std::strlen(psz));
  Bytes out;
  if (!StringToBinary(text, dwFlags, &out, pdwSkip, pdwFlags)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  // Skip and form are already set here, so a call that only asks for the size receives them too.
  return CopyOut(out.data(), out.size(), static_cast<BYTE*>(pb), pcb);
}

BOOL CryptStringToBinaryW(LPCWSTR psz, DWORD cch, DWORD dwFlags, BYTE* pb, DWORD* pcb, DWORD* pdwSkip,
                          DWORD* pdwFlags) {
  if (!psz || !pcb) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  std::u16string_view w(psz, cch ? cch : WLen(psz));
  std::string text;
  Bytes out;
  // Binary takes the UTF-16 units as they lie in memory, 3 units giving 6 bytes, so it must branch
  // off before the conversion to UTF-8 changes them. The other forms share StringToBinary with the
  // narrow function.
  if ((dwFlags & 0xFFFF) == CRYPT_STRING_BINARY) {
    out.assign(reinterpret_cast<const uint8_t*>(w.data()), reinterpret_cast<const uint8_t*>(w.data()) + w.size() * 2);
    if (pdwSkip) *pdwSkip = 0;
    if (pdwFlags) *pdwFlags = CRYPT_STRING_BINARY;
  } else if (!Utf16ToUtf8Strict(w, &text) || !StringToBinary(text, dwFlags, &out, pdwSkip, pdwFlags)) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  return CopyOut(out.data(), out.size(), static_cast<BYTE*>(pb), pcb);
}
