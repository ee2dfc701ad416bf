// XML text decoders: convert an element's gathered character data, bound to the context by
// xerBindElementText (or setInputText), into the value forms of generated records. Reads stay
// within the context's buffer size and stop at the first NUL.
#include <cstring>

#include "asn1/runtime/rtxersrc/asn1xerprim.h"
#include "asn1/runtime/rtxersrc/xertext.h"

namespace {
constexpr const char* kModule = "asn1/runtime/rtxersrc/xerDecode";
// Longest decimal INTEGER text accepted: far beyond any real key or serial number, short enough
// that the quadratic conversion stays cheap on hostile input.
constexpr size_t kMaxBigIntDigits = 5000;

int Push(ASN1RunContext* ctxt, int stat, int line) {
  return rtErrPush(&ctxt->errInfo, stat, kModule, line);
}

xertext::View Text(const ASN1RunContext* ctxt) {
  if (ctxt->data == nullptr || ctxt->byteIndex >= ctxt->size) return {nullptr, 0};
  return xertext::MakeView(ctxt->data + ctxt->byteIndex, ctxt->size - ctxt->byteIndex);
}

bool Equals(xertext::View v, const char* word) {
  size_t n = std::strlen(word);
  return v.n == n && std::memcmp(v.p, word, n) == 0;
}

// Walks the UTF-8 text; -26 (parameter: byte index) for a malformed sequence. each(cp) returns
// 0 to go on or a status.
template <typename Each>
int ForEachChar(ASN1RunContext* ctxt, xertext::View v, int line, Each each) {
  for (size_t i = 0; i < v.n;) {
    uint32_t cp = 0;
    size_t len = xertext::DecodeUtf8(v.p + i, v.n - i, &cp);
    if (len == 0) {
      rtErrAddUIntParam(&ctxt->errInfo, static_cast<unsigned>(i));
      return Push(ctxt, ASN_E_INV_UTF8, line);
    }
    int stat = each(cp);
    if (stat != 0) return Push(ctxt, stat, line);
    i += len;
  }
  return 0;
}

int CountChars(ASN1RunContext* ctxt, xertext::View v, uint32_t maxCp, uint32_t* count, int line) {
  uint32_t n = 0;
  int stat = ForEachChar(ctxt, v, line, [&](uint32_t cp) {
    if (cp > maxCp) return static_cast<int>(ASN_E_INV_CHAR);
    ++n;
    return 0;
  });
  *count = n;
  return stat;
}

// Room for extra more octets; the buffer at least doubles when it grows, so that a long text
// gathered in small pieces costs a logarithmic number of copies.
int Room(ASN1MemBuf* mb, uint32_t extra) {
  if (uint64_t{mb->used} + extra <= mb->capacity) return 0;
  return rtMemBufReserve(mb, extra > mb->used ? extra : mb->used);
}

// Appends one bit (hex: 4 bits) after those already held; room for it is already reserved.
void AppendBits(ASN1MemBuf* mb, unsigned value, unsigned width) {
  if (mb->pendingBits == 0 || mb->used == 0) {
    mb->pendingBits = 0;
    mb->data[mb->used++] = 0;
  }
  mb->data[mb->used - 1] |= static_cast<uint8_t>(value << (8 - mb->pendingBits - width));
  mb->pendingBits = (mb->pendingBits + width) % 8;
}

// Bits of a chunk of '0'/'1' digits (width 1) or hex digits (width 4), white space skipped.
int AppendDigits(ASN1MemBuf* mb, const char* chars, uint32_t n, unsigned width, int badStatus, int line) {
  if (mb == nullptr || mb->owner == nullptr || (chars == nullptr && n > 0)) return ASN_E_INV_PARAM;
  int stat = Room(mb, static_cast<uint32_t>((uint64_t{n} * width + 7) / 8 + 1));
  if (stat != 0) return Push(mb->owner, stat, line);
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(chars[i]);
    if (xertext::IsSpace(c)) continue;
    int digit = width == 4 ? xertext::HexValue(c) : (c == '0' || c == '1') ? c - '0' : -1;
    if (digit < 0) return Push(mb->owner, badStatus, line);
    AppendBits(mb, static_cast<unsigned>(digit), width);
  }
  return 0;
}

// Gathered octets of a bit or hex string as bound to the context.
struct Gathered {
  const uint8_t* data;
  uint32_t n;
};
Gathered GatheredOctets(const ASN1RunContext* ctxt) {
  if (ctxt->data == nullptr || ctxt->byteIndex >= ctxt->size) return {nullptr, 0};
  return {ctxt->data + ctxt->byteIndex, ctxt->size - ctxt->byteIndex};
}

uint32_t BitCount(uint32_t nocts, uint32_t pendingBits) {
  if (nocts == 0) return 0;
  return 8 * (nocts - 1) + (pendingBits % 8 ? pendingBits % 8 : 8);
}

// Octets of a hex string; an odd digit count reads as if a 0 digit came first.
void CopyHexOctets(uint8_t* out, Gathered g, uint32_t pendingBits) {
  if (pendingBits % 8 == 0) {
    std::memcpy(out, g.data, g.n);
    return;
  }
  uint8_t carry = 0;
  for (uint32_t i = 0; i < g.n; ++i) {
    out[i] = static_cast<uint8_t>(carry | (g.data[i] >> 4));
    carry = static_cast<uint8_t>(g.data[i] << 4);
  }
}
}  // namespace

bool xerTextEquals(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

bool xerNameMatches(const char* name, const char* given) {
  if (name == nullptr || given == nullptr) return false;
  for (; *name != 0; ++name, ++given) {
    if (*given != *name && !(*given == '-' && *name == '_')) return false;
  }
  return *given == 0;
}

int xerDecBool(ASN1RunContext* ctxt, uint8_t* value) {
  xertext::View v = xertext::SkipSpace(Text(ctxt));
  if (Equals(v, "true")) {
    *value = 1;
  } else if (Equals(v, "false")) {
    *value = 0;
  } else {
    return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  }
  return 0;
}

int xerDecInt(ASN1RunContext* ctxt, int32_t* value) {
  int stat = xertext::ParseInt32(Text(ctxt), value);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerDecUInt(ASN1RunContext* ctxt, uint32_t* value) {
  int stat = xertext::ParseUInt32(Text(ctxt), 0xFFFFFFFFu, value);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerDecUInt16(ASN1RunContext* ctxt, uint16_t* value) {
  uint32_t wide = 0;
  int stat = xertext::ParseUInt32(Text(ctxt), 0xFFFFu, &wide);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  *value = static_cast<uint16_t>(wide);
  return 0;
}

int xerDecBigInt(ASN1RunContext* ctxt, const char** value) {
  xertext::View v = xertext::SkipSpace(Text(ctxt));
  size_t token = 0;
  while (token < v.n && !xertext::IsSpace(v.p[token])) ++token;
  for (size_t i = token; i < v.n; ++i)
    if (!xertext::IsSpace(v.p[i])) return Push(ctxt, ASN_E_INV_CHAR, __LINE__);
  size_t sign = token > 0 && v.p[0] == '-' ? 1 : 0;
  if (token == sign) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  for (size_t i = sign; i < token; ++i)
    if (!xertext::IsDigit(v.p[i])) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  if (token - sign > kMaxBigIntDigits) return Push(ctxt, ASN_E_TOO_BIG, __LINE__);

  auto* digits = static_cast<char*>(rtxMemAlloc(ctxt, static_cast<uint32_t>(token + 1)));
  if (digits == nullptr) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  std::memcpy(digits, v.p, token);
  digits[token] = 0;
  ASN1BigInt big;
  rtBigIntInit(&big);
  int stat = rtBigIntFromText(ctxt, &big, digits, 10);
  rtxMemFree(ctxt, digits);
  if (stat != 0) return Push(ctxt, stat, __LINE__);

  uint32_t size = 2 + 2 * rtBigIntTwosCompLength(&big) + 1;
  auto* text = static_cast<char*>(rtxMemAlloc(ctxt, size));
  if (text == nullptr) {
    rtBigIntFree(ctxt, &big);
    return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  }
  text[0] = '0';
  text[1] = 'x';
  stat = rtBigIntToText(ctxt, &big, 16, text + 2, size - 2);
  rtBigIntFree(ctxt, &big);
  if (stat != 0) {
    rtxMemFree(ctxt, text);
    return Push(ctxt, stat, __LINE__);
  }
  *value = text;
  return 0;
}

int xerDecObjId(ASN1RunContext* ctxt, ASN1ObjIdValue* value) {
  uint32_t arcs[ASN_K_MAXSUBIDS];
  int count = xertext::ParseOid(Text(ctxt), arcs, ASN_K_MAXSUBIDS);
  if (count < 0) return Push(ctxt, count, __LINE__);
  if (!xertext::OidArcsValid(arcs, static_cast<uint32_t>(count))) return ASN_E_INV_OBJID;
  value->numids = static_cast<uint32_t>(count);
  std::memcpy(value->subid, arcs, sizeof(uint32_t) * value->numids);
  return 0;
}

int xerDecBitStrMemBuf(ASN1MemBuf* membuf, const char* chars, uint32_t n) {
  return AppendDigits(membuf, chars, n, 1, ASN_E_INV_BIN, __LINE__);
}

int xerDecOctStrMemBuf(ASN1MemBuf* membuf, const char* chars, uint32_t n) {
  return AppendDigits(membuf, chars, n, 4, ASN_E_INV_HEX, __LINE__);
}

namespace {
// Hex strings read an odd digit count as if a 0 digit came first; bit strings copy as gathered.
void CopyOut(uint8_t* out, Gathered g, bool hex, uint32_t pendingBits) {
  if (g.n == 0) return;
  if (hex) {
    CopyHexOctets(out, g, pendingBits);
  } else {
    std::memcpy(out, g.data, g.n);
  }
}

// The gathered octets into caller storage of bufsize octets.
int CopyFixed(ASN1RunContext* ctxt, uint8_t* data, uint32_t bufsize, bool hex, uint32_t pendingBits,
              uint32_t* nocts, int line) {
  Gathered g = GatheredOctets(ctxt);
  if (g.n > bufsize) return Push(ctxt, ASN_E_STR_OVERFLOW, line);
  CopyOut(data, g, hex, pendingBits);
  *nocts = g.n;
  return 0;
}

// The gathered octets into a new data-heap block (none for 0 octets).
int CopyDyn(ASN1RunContext* ctxt, bool hex, uint32_t pendingBits, uint32_t* nocts,
            const uint8_t** data, int line) {
  Gathered g = GatheredOctets(ctxt);
  uint8_t* block = nullptr;
  if (g.n > 0) {
    block = static_cast<uint8_t*>(rtxMemAlloc(ctxt, g.n));
    if (block == nullptr) return Push(ctxt, ASN_E_NO_MEM, line);
    CopyOut(block, g, hex, pendingBits);
  }
  *nocts = g.n;
  *data = block;
  return 0;
}
}  // namespace

int xerDecCopyBitStr(ASN1RunContext* ctxt, uint8_t* data, uint32_t* nbits, uint32_t bufsize,
                     uint32_t pendingBits) {
  uint32_t nocts = 0;
  int stat = CopyFixed(ctxt, data, bufsize, false, pendingBits, &nocts, __LINE__);
  if (stat == 0) *nbits = BitCount(nocts, pendingBits);
  return stat;
}

int xerDecCopyDynBitStr(ASN1RunContext* ctxt, ASN1BitStrValue* value, uint32_t pendingBits) {
  uint32_t nocts = 0;
  int stat = CopyDyn(ctxt, false, pendingBits, &nocts, &value->data, __LINE__);
  if (stat == 0) value->numbits = BitCount(nocts, pendingBits);
  return stat;
}

int xerDecCopyOctStr(ASN1RunContext* ctxt, uint8_t* data, uint32_t* nocts, uint32_t bufsize,
                     uint32_t pendingBits) {
  return CopyFixed(ctxt, data, bufsize, true, pendingBits, nocts, __LINE__);
}

int xerDecCopyDynOctStr(ASN1RunContext* ctxt, ASN1OctStrValue* value, uint32_t pendingBits) {
  return CopyDyn(ctxt, true, pendingBits, &value->numocts, &value->data, __LINE__);
}

int xerDecDynAscCharStr(ASN1RunContext* ctxt, const char** value) {
  xertext::View v = Text(ctxt);
  if (v.n >= UINT32_MAX) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  auto* text = static_cast<char*>(rtxMemAlloc(ctxt, static_cast<uint32_t>(v.n + 1)));
  if (text == nullptr) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  size_t n = 0;
  int stat = ForEachChar(ctxt, v, __LINE__, [&](uint32_t cp) {
    if (cp > 0xFF) return static_cast<int>(ASN_E_INV_CHAR);  // no 8-bit form
    text[n++] = static_cast<char>(cp);
    return 0;
  });
  if (stat != 0) {
    rtxMemFree(ctxt, text);
    return stat;
  }
  text[n] = 0;
  *value = text;
  return 0;
}

int xerDecDynUTF8Str(ASN1RunContext* ctxt, const char** value) {
  xertext::View v = Text(ctxt);
  int stat = ForEachChar(ctxt, v, __LINE__, [](uint32_t) { return 0; });
  if (stat != 0) return stat;
  if (v.n >= UINT32_MAX) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  auto* text = static_cast<char*>(rtxMemAlloc(ctxt, static_cast<uint32_t>(v.n + 1)));
  if (text == nullptr) return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  if (v.n > 0) std::memcpy(text, v.p, v.n);
  text[v.n] = 0;
  *value = text;
  return 0;
}

namespace {
// UTF-8 text into one Unit per character; a character above maxCp has no form in Unit (-34).
template <typename Unit>
int DecodeWide(ASN1RunContext* ctxt, uint32_t maxCp, uint32_t* nchars, Unit** data, int line) {
  xertext::View v = Text(ctxt);
  uint32_t count = 0;
  int stat = CountChars(ctxt, v, maxCp, &count, line);
  if (stat != 0) return stat;
  Unit* units = nullptr;
  if (count > 0) {
    if (count > UINT32_MAX / sizeof(Unit)) return Push(ctxt, ASN_E_NO_MEM, line);
    units = static_cast<Unit*>(rtxMemAlloc(ctxt, static_cast<uint32_t>(count * sizeof(Unit))));
    if (units == nullptr) return Push(ctxt, ASN_E_NO_MEM, line);
    uint32_t i = 0;
    ForEachChar(ctxt, v, line, [&](uint32_t cp) {
      units[i++] = static_cast<Unit>(cp);
      return 0;
    });
  }
  *nchars = count;
  *data = units;
  return 0;
}
}  // namespace

int xerDecBMPStr(ASN1RunContext* ctxt, ASN1BMPStrValue* value) {
  return DecodeWide(ctxt, 0xFFFF, &value->nchars, &value->data, __LINE__);
}

int xerDecUnivStr(ASN1RunContext* ctxt, ASN1UnivStrValue* value) {
  return DecodeWide(ctxt, 0x10FFFF, &value->nchars, &value->data, __LINE__);
}
