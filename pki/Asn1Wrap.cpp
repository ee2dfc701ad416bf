/*
 * Converts object identifiers, INTEGER contents and byte strings between the forms the value
 * classes hold and those the ASN.1 records hold. Text is parsed strictly, and bad input is
 * reported by a false result or an HRESULT exception. Copies for records are allocated on the
 * caller's arena and live as long as it does.
 */
#include "pki/Asn1Wrap.h"

#include <cctype>
#include <cstring>

#include "platform/base/codepage.h"

namespace Tessaviro::ASN1 {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One arc at `p` and the white space around it; advances past them. False for no digits, a sign,
// or a value over 32 bits.
bool ReadArc(const char*& p, uint32_t* value) {
  while (IsBlank(*p)) ++p;
  unsigned base = 10;
  // A prefix counts only when a digit of its base follows. "0x1F" is 31 and "010" is 8, while "08"
  // stays decimal 8, and "0x" alone reads as 0 and leaves the x for the caller to refuse.
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && HexDigit(p[2]) >= 0) {
    base = 16;
    p += 2;
  } else if (p[0] == '0' && p[1] >= '0' && p[1] <= '7') {
    base = 8;
    ++p;
  }
  uint64_t v = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d = HexDigit(*p);
    if (d < 0 || static_cast<unsigned>(d) >= base) break;
    v = v * base + static_cast<unsigned>(d);
    // Checked after each digit, so v is below 2^32 before the next step and the 64-bit product
    // cannot overflow.
    if (v > 0xFFFFFFFFu) return false;
  }
  if (digits == 0) return false;
  while (IsBlank(*p)) ++p;
  *value = static_cast<uint32_t>(v);
  return true;
}

// Content bytes without the leading bytes that only extend the sign.
std::pair<const BYTE*, DWORD> Minimal(const CBlob& b) {
  const BYTE* p = b.pbData();
  DWORD n = b.cbData();
  // A leading 00 or FF goes only if the next byte has the same sign bit. 00 00 7F becomes 7F and
  // FF 80 becomes 80, but 00 80 stays, since 80 alone would be -128. One byte is always kept.
  while (n > 1 && ((p[0] == 0x00 && !(p[1] & 0x80)) || (p[0] == 0xFF && (p[1] & 0x80)))) {
    ++p;
    --n;
  }
  return {p, n};
}

}  // namespace

std::u16string NarrowToWide(const std::string& text) { return platform::Utf8ToUtf16(text); }

std::string WideToNarrow(const std::u16string& text) { return platform::Utf16ToUtf8(text); }

CBlob PositiveIntegerBlob(const CBlob& value) {
  CBlob out(value);
  if (out.cbData() > 0) out.pbData()[0] &= 0x7F;
  return out;
}

const char* CopyTextToArena(ASN1RunContext* arena, const std::string& text) {
  auto* copy = static_cast<char*>(rtxMemAlloc(arena, static_cast<uint32_t>(text.size() + 1)));
  if (!copy) ThrowHr(CRYPT_E_ASN1_MEMORY);
  // The extra byte copies the terminating NUL.
  std::memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

namespace {

const uint8_t* CopyBytesToArena(ASN1RunContext* arena, const CBlob& value) {
  if (value.cbData() == 0) return nullptr;
  auto* copy = static_cast<uint8_t*>(rtxMemAlloc(arena, value.cbData()));
  if (!copy) ThrowHr(CRYPT_E_ASN1_MEMORY);
  std::memcpy(copy, value.pbData(), value.cbData());
  return copy;
}

}  // namespace

void CopyBlobToArena(ASN1RunContext* arena, ASN1OctStrValue& record, const CBlob& value) {
  record.data = CopyBytesToArena(arena, value);
  record.numocts = value.cbData();
}

void CopyBlobToArena(ASN1RunContext* arena, ASN1OpenTypeValue& record, const CBlob& value) {
  record.data = CopyBytesToArena(arena, value);
  record.numocts = value.cbData();
}

void CopyBlobToArena(ASN1RunContext* arena, ASN1OpenTypeField& record, const CBlob& value) {
  record.data = CopyBytesToArena(arena, value);
  record.numocts = value.cbData();
  // Clears any decoded value left in the field, so that the bytes are what gets encoded.
  record.decoded = nullptr;
}

bool OidFromText(const char* text, ASN1ObjIdValue* out) {
  if (!text || !out) return false;
  // Arcs are gathered in a local value, so `out` is written only after the whole text has passed.
  ASN1ObjIdValue oid{};
  const char* p = text;
  for (;;) {
    // Tested before the arc is read, so an arc beyond the capacity is never stored.
    if (oid.numids == ASN_K_MAXSUBIDS) return false;
    if (!ReadArc(p, &oid.subid[oid.numids])) return false;
    ++oid.numids;
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  // The first two arcs are encoded as one number, 40 * first + second. With 1.40 allowed, it would
  // give 80, the same as 2.0; hence the limit of 39 under roots 0 and 1.
  if (oid.numids < 2 || oid.subid[0] > 2 || (oid.subid[0] < 2 && oid.subid[1] > 39)) return false;
  *out = oid;
  return true;
}

void OidFromTextOrThrow(const char* text, ASN1ObjIdValue* out, HRESULT failure) {
  if (!OidFromText(text, out)) ThrowHr(failure);
}

std::string OidToText(const ASN1ObjIdValue& oid) {
  std::string s;
  // The second bound keeps a count above the array's capacity from reading past it.
  for (uint32_t i = 0; i < oid.numids && i < ASN_K_MAXSUBIDS; ++i) {
    if (i) s += '.';
    s += std::to_string(oid.subid[i]);
  }
  return s;
}

CBlob IntegerTextToBlob(const char* text) {
  if (!text || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  const char* digits = text + 2;
  size_t n = std::strlen(digits);
  if (n == 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  // Digits are validated up front, so the conversion below never sees -1.
  for (size_t i = 0; i < n; ++i)
    if (HexDigit(digits[i]) < 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  CBlob out(static_cast<DWORD>((n + 1) / 2));
  size_t at = 0;
  size_t i = 0;
  // An odd count gives the first digit a byte of its own: "0xabc" has three digits, takes (3 + 1)
  // / 2 = 2 bytes and becomes 0a bc.
  if (n % 2) out.pbData()[at++] = static_cast<BYTE>(HexDigit(digits[i++]));
  for (; i < n; i += 2) out.pbData()[at++] = static_cast<BYTE>(HexDigit(digits[i]) * 16 + HexDigit(digits[i + 1]));
  return out;
}

std::string BlobToIntegerText(const CBlob& value) {
  static const char kHex[] = "0123456789abcdef";
  std::string s = "0x";
  if (value.cbData() == 0) return s + "00";
  for (DWORD i = 0; i < value.cbData(); ++i) {
    s += kHex[value.pbData()[i] >> 4];
    s += kHex[value.pbData()[i] & 15];
  }
  return s;
}

std::string IntegerTextFromUInt32(DWORD value) {
  // Always four bytes, so 5 becomes "0x00000005" and large values keep their top bit as it is.
  BYTE b[4] = {static_cast<BYTE>(value >> 24), static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 8),
               static_cast<BYTE>(value)};
  return BlobToIntegerText(CBlob(b, 4));
}

DWORD IntegerTextToUInt32(const char* text) {
  // The bytes as they stand, read as an unsigned number: 0xff is 255, 0xffffffff 4294967295.
  CBlob b = IntegerTextToBlob(text);
  // Four bytes are the most the shifts below can hold without losing bits.
  if (b.cbData() > 4) ThrowHr(E_INVALIDARG);
  DWORD v = 0;
  for (DWORD i = 0; i < b.cbData(); ++i) v = (v << 8) | b.pbData()[i];
  return v;
}

bool IntegerBlobsEqual(const CBlob& a, const CBlob& b) {
  // Empty contents equal only empty contents, not a zero byte. Returning here also keeps Minimal
  // and memcmp away from empty blobs.
  if (a.cbData() == 0 || b.cbData() == 0) return a.cbData() == b.cbData();
  auto [pa, na] = Minimal(a);
  auto [pb, nb] = Minimal(b);
  return na == nb && std::memcmp(pa, pb, na) == 0;
}

}  // namespace Tessaviro::ASN1
