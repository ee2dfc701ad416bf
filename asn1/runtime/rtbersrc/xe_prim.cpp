// DER encoding of typed values, written backwards in front of what the buffer holds. Each
// returns the bytes it wrote (with the universal tag under explicit tagging) or a status.
#include <bit>
#include <cstring>

#include "asn1/runtime/rtbersrc/xe_internal.h"
#include "asn1/runtime/rtsrc/rtvalue.h"

using asn1rt::BuildHeader;
using asn1rt::Front;
using asn1rt::kMaxHeader;

// Turns C values into DER contents octets and puts them, with a header when tagging is explicit,
// directly in front of what the context's buffer holds. Integers, booleans and byte strings are
// shaped in a local or heap array and go through PutValue, while object identifiers, bit strings
// and wide strings first work out their exact length and then fill the reserved room in place.
// Either way room is taken once, after the input checks, so rejected input leaves byteIndex where
// it was. Failures are pushed to the context's errInfo and returned as the status.
static const char kModule[] = "asn1/runtime/rtbersrc/xe_prim";

#define PUSH(stat) rtErrPush(&ctxt->errInfo, (stat), kModule, __LINE__)

namespace {

// Writes contents[0..n) and, under explicit tagging, the tag and length in front, with one
// room check. Returns the bytes written or a status (pushed).
int PutValue(ASN1RunContext* ctxt, const uint8_t* contents, uint32_t n, ASN1Tagging tagging,
             ASN1Tag tag, int line) {
  if (n > 0x7FFFFFF0u) return rtErrPush(&ctxt->errInfo, ASN_E_INV_LEN, kModule, line);
  uint8_t hdr[kMaxHeader];
  uint32_t h = tagging == ASN1EXPL ? BuildHeader(hdr, tag, static_cast<int32_t>(n)) : 0;
  int stat = 0;
  asn1rt::Anchor anchor(ctxt, contents);
  uint8_t* w = Front(ctxt, h + n, &stat);
  if (w == nullptr) return rtErrPush(&ctxt->errInfo, stat, kModule, line);
  contents = anchor.get(ctxt, contents);
  asn1rt::CopyHeader(w, hdr, h);
  // An empty value may come with a null pointer, as from xe_null, which memmove must not be given
  // even for zero bytes.
  if (n > 0) std::memmove(w + h, contents, n);
  return static_cast<int>(h + n);
}

// Minimal two's complement of a signed value, right-aligned in buf[8]; returns the count.
uint32_t SignedOctets(int64_t value, uint8_t* buf) {
  // Stops once the rest is pure sign and the octet just stored has the same sign in its top bit.
  // 128 stores 80 and leaves 0, but the top bit is set, so 00 is added in front; -128 also stores
  // 80, leaves -1 and stops at one octet. Zero still gives one octet, because the test comes after
  // the store.
  uint32_t n = 0;
  do {
    buf[7 - n] = static_cast<uint8_t>(value);
    value >>= 8;  // arithmetic shift keeps the sign
    ++n;
  } while (!((value == 0 && (buf[8 - n] & 0x80) == 0) || (value == -1 && (buf[8 - n] & 0x80) != 0)));
  return n;
}

// An INTEGER or ENUMERATED value in the fewest two's complement octets.
int PutInteger(ASN1RunContext* ctxt, int64_t value, ASN1Tagging tagging, ASN1Tag tag, int line) {
  uint8_t buf[8];
  uint32_t n = SignedOctets(value, buf);
  return PutValue(ctxt, buf + 8 - n, n, tagging, tag, line);
}

}  // namespace

int xe_boolean(ASN1RunContext* ctxt, const uint8_t* value, ASN1Tagging tagging) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  // DER allows only FF for true, so any non-zero input becomes FF.
  uint8_t b = *value ? 0xFF : 0x00;
  return PutValue(ctxt, &b, 1, tagging, ASN_ID_BOOL, __LINE__);
}

int xe_integer(ASN1RunContext* ctxt, const int32_t* value, ASN1Tagging tagging) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutInteger(ctxt, *value, tagging, ASN_ID_INT, __LINE__);
}

int xe_unsigned(ASN1RunContext* ctxt, const uint32_t* value, ASN1Tagging tagging) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  // The value widens to int64_t, so it cannot turn negative: 0xFFFFFFFF becomes 00 FF FF FF FF,
  // five octets.
  return PutInteger(ctxt, *value, tagging, ASN_ID_INT, __LINE__);
}

int xe_uint16(ASN1RunContext* ctxt, const uint16_t* value, ASN1Tagging tagging) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutInteger(ctxt, *value, tagging, ASN_ID_INT, __LINE__);
}

int xe_enum(ASN1RunContext* ctxt, const int32_t* value, ASN1Tagging tagging) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutInteger(ctxt, *value, tagging, ASN_ID_ENUM, __LINE__);
}

int xe_enum(ASN1RunContext* ctxt, const uint32_t* value, ASN1Tagging tagging) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutInteger(ctxt, *value, tagging, ASN_ID_ENUM, __LINE__);
}

int xe_boolean(ASN1RunContext* ctxt, uint8_t value, ASN1Tagging tagging) {
  return xe_boolean(ctxt, &value, tagging);
}
int xe_integer(ASN1RunContext* ctxt, int32_t value, ASN1Tagging tagging) {
  return xe_integer(ctxt, &value, tagging);
}
int xe_unsigned(ASN1RunContext* ctxt, uint32_t value, ASN1Tagging tagging) {
  return xe_unsigned(ctxt, &value, tagging);
}
int xe_uint16(ASN1RunContext* ctxt, uint16_t value, ASN1Tagging tagging) {
  return xe_uint16(ctxt, &value, tagging);
}

int xe_null(ASN1RunContext* ctxt, ASN1Tagging tagging) {
  if (tagging != ASN1EXPL) return 0;
  return PutValue(ctxt, nullptr, 0, tagging, ASN_ID_NULL, __LINE__);
}

namespace {

int DigitOf(char c, int radix) {
  int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
        : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
  return d < radix ? d : -1;
}

}  // namespace

// Plain "0" and texts starting with 0x or 0b are converted here; the others, decimal ones among
// them, go through ASN1BigInt. In the direct forms the digits are the two's complement pattern
// itself, so 0xFF is -1 while 0x0FF, which does not fill whole octets, is 255.
int xe_bigint(ASN1RunContext* ctxt, const char* text, ASN1Tagging tagging) {
  if (text == nullptr || *text == '\0') return PUSH(ASN_E_INV_VALUE);
  size_t textLen = std::strlen(text);
  // Keeps bitPos below, which grows by 4 for each hex digit, within 32 bits.
  if (textLen > 0x3FFFFFFF) return PUSH(ASN_E_INV_VALUE);
  bool direct = (textLen == 1 && text[0] == '0') ||
                (textLen >= 3 && text[0] == '0' && (text[1] == 'x' || text[1] == 'b'));
  if (!direct) {
    ASN1BigInt v;
    rtBigIntInit(&v);
    int stat = rtBigIntFromText(ctxt, &v, text, 0);
    if (stat != 0) return PUSH(stat);
    uint32_t n = rtBigIntTwosCompLength(&v);
    auto* buf = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, n));
    if (buf == nullptr) {
      rtBigIntFree(ctxt, &v);
      return PUSH(ASN_E_NO_MEM);
    }
    rtBigIntToTwosComp(ctxt, &v, buf, n);
    rtBigIntFree(ctxt, &v);
    int written = PutValue(ctxt, buf, n, tagging, ASN_ID_INT, __LINE__);
    rtHeapFree(&ctxt->dataHeap, buf);
    return written;
  }
  if (textLen == 1) {
    uint8_t zero = 0;
    return PutValue(ctxt, &zero, 1, tagging, ASN_ID_INT, __LINE__);
  }
  // "0x" / "0b" texts are written from their digits, which are already two's complement.
  const int radix = text[1] == 'x' ? 16 : 2;
  const uint32_t perOctet = radix == 16 ? 2 : 8;
  const uint32_t bits = radix == 16 ? 4 : 1;
  const char* digits = text + 2;
  uint32_t nd = static_cast<uint32_t>(textLen - 2);
  for (uint32_t i = 0; i < nd; ++i) {
    if (DigitOf(digits[i], radix) < 0) return PUSH(ASN_E_INV_VALUE);
  }
  const uint32_t topBit = radix == 16 ? 8 : 1;
  // Only digits that fill whole octets can carry a sign bit; with a leading partial octet the bits
  // above it count as zero.
  bool negative = nd % perOctet == 0 && DigitOf(digits[0], radix) >= static_cast<int>(topBit);
  if (!negative) {
    while (nd > 0 && digits[0] == '0') ++digits, --nd;
  } else {
    const char full = radix == 16 ? 'f' : '1';
    // Drops leading FF octets whole to reach the shortest form; the sign is put back below if this
    // went too far. FFFF80 shrinks to 80, still negative; FF7F shrinks to 7F and gets its FF
    // again; FFFF shrinks to nothing and ends as FF.
    while (nd >= perOctet) {
      bool allFull = true;
      for (uint32_t i = 0; i < perOctet; ++i) {
        if ((digits[i] | 0x20) != full) allFull = false;
      }
      if (!allFull) break;
      digits += perOctet;
      nd -= perOctet;
    }
  }
  // Octets from the digits; a leading partial octet keeps its value as it is.
  uint32_t octets = (nd + perOctet - 1) / perOctet;
  bool partial = nd % perOctet != 0;
  // The extra octet in front of out is room for a sign octet, needed even when all digits were
  // dropped.
  auto* buf = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, octets + 1));
  if (buf == nullptr) return PUSH(ASN_E_NO_MEM);
  uint8_t* out = buf + 1;
  for (uint32_t k = 0; k < octets; ++k) out[k] = 0;
  uint32_t bitPos = 0;
  for (uint32_t i = nd; i-- > 0;) {
    // bitPos counts from the least significant digit. For 1234 in hex, digits 4 and 3 fill octet 1
    // and digits 2 and 1 fill octet 0; the octets start at zero because each digit is ORed in.
    uint32_t octet = octets - 1 - bitPos / 8;
    out[octet] = static_cast<uint8_t>(out[octet] | (DigitOf(digits[i], radix) << (bitPos % 8)));
    bitPos += bits;
  }
  uint8_t* start = out;
  uint32_t n = octets;
  // A partial octet has zero bits on top and is positive already. Otherwise the top bit must agree
  // with the sign: 0x0080 drops to 80 and becomes 00 80, which is 128, and 0x00 drops to nothing
  // and becomes 00.
  if (!partial) {
    if (!negative && (n == 0 || (out[0] & 0x80) != 0)) {
      *--start = 0x00;
      ++n;
    } else if (negative && (n == 0 || (out[0] & 0x80) == 0)) {
      *--start = 0xFF;
      ++n;
    }
  }
  int written = PutValue(ctxt, start, n, tagging, ASN_ID_INT, __LINE__);
  rtHeapFree(&ctxt->dataHeap, buf);
  return written;
}

namespace {

// v | 1 lets zero count as one bit and so one octet; 127 has 7 bits and takes one octet, 128 has 8
// and takes two.
inline uint32_t Base128Length(uint64_t v) {
  return (static_cast<uint32_t>(std::bit_width(v | 1)) + 6) / 7;
}

// Writes v base 128 ending just before end; returns the new start.
inline uint8_t* PutBase128(uint8_t* end, uint64_t v) {
  *--end = static_cast<uint8_t>(v & 0x7F);
  // Every octet but the last has its top bit set: 840 is written as 86 48.
  for (v >>= 7; v != 0; v >>= 7) *--end = static_cast<uint8_t>((v & 0x7F) | 0x80);
  return end;
}

}  // namespace

int xe_objid(ASN1RunContext* ctxt, const ASN1ObjIdValue* value, ASN1Tagging tagging) {
  if (value == nullptr || value->numids < 2 || value->numids > ASN_K_MAXSUBIDS ||
      value->subid[0] > 2 || (value->subid[0] < 2 && value->subid[1] > 39)) {
    return PUSH(ASN_E_INV_OBJID);
  }
  // The first subidentifier is computed in 64 bits: 2.(2^32 - 1) must not wrap.
  const uint64_t first = uint64_t{value->subid[0]} * 40 + value->subid[1];
  uint32_t n = Base128Length(first);
  // n has to equal what PutBase128 will write: the writing below starts at the end and runs down,
  // and with any other length the first subidentifier would not begin right behind the header.
  for (uint32_t i = 2; i < value->numids; ++i) n += Base128Length(value->subid[i]);
  uint8_t hdr[kMaxHeader];
  uint32_t h = tagging == ASN1EXPL ? BuildHeader(hdr, ASN_ID_OBJID, static_cast<int32_t>(n)) : 0;
  int stat = 0;
  uint8_t* w = Front(ctxt, h + n, &stat);
  if (w == nullptr) return PUSH(stat);
  asn1rt::CopyHeader(w, hdr, h);
  uint8_t* end = w + h + n;
  for (uint32_t i = value->numids; i-- > 2;) end = PutBase128(end, value->subid[i]);
  PutBase128(end, first);
  return static_cast<int>(h + n);
}

int xe_bitstr(ASN1RunContext* ctxt, const uint8_t* data, uint32_t numbits, ASN1Tagging tagging) {
  if (numbits > 0 && data == nullptr) return 0;   // bits counted but none given: nothing written
  uint32_t octets = static_cast<uint32_t>((uint64_t{numbits} + 7) / 8);
  // The outer % 8 turns 8 into 0 for whole octets: 16 bits leave 0 unused, 10 bits take 2 octets
  // and leave 6.
  uint32_t unused = (8 - numbits % 8) % 8;
  if (octets > 0x7FFFFF00u) return PUSH(ASN_E_INV_LEN);
  uint32_t n = octets + 1;
  uint8_t hdr[kMaxHeader];
  uint32_t h = tagging == ASN1EXPL ? BuildHeader(hdr, ASN_ID_BITSTR, static_cast<int32_t>(n)) : 0;
  int stat = 0;
  asn1rt::Anchor anchor(ctxt, data);
  uint8_t* w = Front(ctxt, h + n, &stat);
  if (w == nullptr) return PUSH(stat);
  data = anchor.get(ctxt, data);
  asn1rt::CopyHeader(w, hdr, h);
  w[h] = static_cast<uint8_t>(unused);
  // The data starts behind the count octet, so its last octet is w[h + octets]. With 6 unused bits
  // the mask keeps C0, and it is applied to the copy, not to the caller's octets.
  if (octets > 0) {
    std::memmove(w + h + 1, data, octets);
    // DER: the unused bits of the last octet are zero.
    w[h + octets] = static_cast<uint8_t>(w[h + octets] & (0xFF << unused));
  }
  return static_cast<int>(h + n);
}

int xe_octstr(ASN1RunContext* ctxt, const uint8_t* data, uint32_t numocts, ASN1Tagging tagging) {
  if (numocts > 0 && data == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutValue(ctxt, data, numocts, tagging, ASN_ID_OCTSTR, __LINE__);
}

int xe_charstrn(ASN1RunContext* ctxt, const char* text, uint32_t nbytes, ASN1Tagging tagging,
                ASN1Tag tag) {
  if (text == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutValue(ctxt, reinterpret_cast<const uint8_t*>(text), nbytes, tagging, tag, __LINE__);
}

int xe_charstr(ASN1RunContext* ctxt, const char* text, ASN1Tagging tagging, ASN1Tag tag) {
  if (text == nullptr) return PUSH(ASN_E_INV_VALUE);
  size_t n = std::strlen(text);
  // Checked as size_t, since the cast to uint32_t would cut a longer length down to a small one.
  if (n > 0x7FFFFFF0u) return PUSH(ASN_E_INV_LEN);
  return PutValue(ctxt, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n), tagging,
                  tag, __LINE__);
}

namespace {

template <class Char>
int PutWide(ASN1RunContext* ctxt, const Char* chars, uint32_t nchars, ASN1Tagging tagging,
            ASN1Tag tag, int line) {
  constexpr uint32_t width = sizeof(Char);
  if (nchars > 0 && chars == nullptr) return rtErrPush(&ctxt->errInfo, ASN_E_INV_VALUE, kModule, line);
  // Needs 64 bits, because 0x80000000 two-byte characters would wrap to a length of 0.
  uint64_t n64 = uint64_t{nchars} * width;
  if (n64 > 0x7FFFFF00u) return rtErrPush(&ctxt->errInfo, ASN_E_INV_LEN, kModule, line);
  uint32_t n = static_cast<uint32_t>(n64);
  uint8_t hdr[kMaxHeader];
  uint32_t h = tagging == ASN1EXPL ? BuildHeader(hdr, tag, static_cast<int32_t>(n)) : 0;
  int stat = 0;
  uint8_t* w = Front(ctxt, h + n, &stat);
  if (w == nullptr) return rtErrPush(&ctxt->errInfo, stat, kModule, line);
  asn1rt::CopyHeader(w, hdr, h);
  uint8_t* p = w + h;
  for (uint32_t i = 0; i < nchars; ++i) {
    uint32_t c = static_cast<uint32_t>(chars[i]);
    // Most significant byte first, whatever the host's order: 0x20AC becomes 20 AC.
    for (uint32_t k = 0; k < width; ++k) p[i * width + k] = static_cast<uint8_t>(c >> (8 * (width - 1 - k)));
  }
  return static_cast<int>(h + n);
}

}  // namespace

int xe_16BitCharStr(ASN1RunContext* ctxt, const ASN1BMPStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutWide(ctxt, value->data, value->nchars, tagging, tag != 0 ? tag : ASN_ID_BMPString, __LINE__);
}

int xe_32BitCharStr(ASN1RunContext* ctxt, const ASN1UnivStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return PutWide(ctxt, value->data, value->nchars, tagging,
                 tag != 0 ? tag : ASN_ID_UniversalString, __LINE__);
}
