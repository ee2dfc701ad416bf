// Integers of any size: parsing texts in radix 2, 8, 10 and 16, two's complement form,
// decimal and hexadecimal output, comparison. Magnitudes are big-endian without leading zeros.
#include <cstdlib>
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"
#include "asn1/runtime/rtsrc/rtvalue.h"

// Converts integers of any size between text, two's complement octets and a working form of sign
// plus magnitude. Parsers reserve room, fill the magnitude and finish in Normalise, which strips
// leading zero octets and gives zero its single form; the length, output and compare functions
// depend on that. Storage is either a caller's inline block or a data-heap block, told apart by
// the dynamic flag. A value must be initialised before its first use and released with
// rtBigIntFree.
static const char kModule[] = "asn1/runtime/rtsrc/rtBigInt";

namespace {

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any radix accepted here, so the caller's single "digit >= radix" test also rejects
  // characters that are not digits.
  return 99;
}

// Room for n magnitude octets; the contents need not survive.
int Reserve(ASN1RunContext* ctxt, ASN1BigInt* v, uint32_t n) {
  // A block that is large enough is reused, inline or not. Otherwise the new block is obtained
  // before the old one is freed, so a failed allocation leaves the value as it was.
  if (n <= v->capacity && v->mag != nullptr) return 0;
  if (ctxt == nullptr) return ASN_E_INV_PARAM;
  auto* block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, n == 0 ? 1 : n));
  if (block == nullptr) return ASN_E_NO_MEM;
  // An inline block belongs to the caller and is merely dropped.
  if (v->dynamic && v->mag != nullptr) rtHeapFree(&ctxt->dataHeap, v->mag);
  v->mag = block;
  v->capacity = n == 0 ? 1 : n;
  v->dynamic = 1;
  return 0;
}

// Drops leading zero octets of mag[0..n) by moving the rest to the front; sets the length.
void Normalise(ASN1BigInt* v, uint32_t n) {
  uint32_t lead = 0;
  while (lead < n && v->mag[lead] == 0) ++lead;
  // When every octet is zero there is nothing to move; the length becomes 0 and the sign is
  // cleared with it.
  if (lead > 0 && lead < n) std::memmove(v->mag, v->mag + lead, n - lead);
  v->numocts = n - lead;
  if (v->numocts == 0) v->sign = 0;
}

// Two's complement negation in place.
void Negate(uint8_t* m, uint32_t n) {
  unsigned carry = 1;
  for (uint32_t i = n; i-- > 0;) {
    // Inverts and adds one from the last octet up: 01 00 becomes FF 00, the carry passing from the
    // low octet into the high one.
    unsigned x = static_cast<uint8_t>(~m[i]) + carry;
    m[i] = static_cast<uint8_t>(x);
    carry = x >> 8;
  }
}

// Detects magnitudes such as 80 or 80 00, the only ones with the top bit set whose negative needs
// no extra octet.
bool IsEightyThenZeros(const ASN1BigInt* v) {
  if (v->numocts == 0 || v->mag[0] != 0x80) return false;
  for (uint32_t i = 1; i < v->numocts; ++i) {
    if (v->mag[i] != 0) return false;
  }
  return true;
}

}  // namespace

void rtBigIntInit(ASN1BigInt* v) {
  if (v == nullptr) return;
  v->numocts = 0;
  v->mag = nullptr;
  v->sign = 0;
  v->capacity = 0;
  v->dynamic = 0;
}

void rtBigIntInitInline(ASN1BigInt* v, uint8_t* block, uint32_t capacity) {
  rtBigIntInit(v);
  // Dynamic stays 0, so the block is never handed to the heap. Numbers that outgrow it move to the
  // data heap, which needs a context.
  v->mag = block;
  v->capacity = capacity;
}

int rtBigIntFromText(ASN1RunContext* ctxt, ASN1BigInt* v, const char* text, int radix) {
  ASN1ErrorInfo* err = ctxt != nullptr ? &ctxt->errInfo : nullptr;
  if (radix != 0 && radix != 2 && radix != 8 && radix != 10 && radix != 16) {
    return rtErrPush(err, ASN_E_INV_PARAM, kModule, __LINE__);
  }
  if (v == nullptr || text == nullptr) return rtErrPush(err, ASN_E_INV_VALUE, kModule, __LINE__);
  const char* p = text;
  while (*p == ' ') ++p;
  if (radix == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) radix = 16, p += 2;
    else if (p[0] == '0' && (p[1] == 'b' || p[1] == 'B')) radix = 2, p += 2;
    else if (p[0] == '0' && (p[1] == 'o' || p[1] == 'O')) radix = 8, p += 2;
    else radix = 10;
  }
  if (*p == '\0') return rtErrPush(err, ASN_E_INV_VALUE, kModule, __LINE__);
  size_t digits = std::strlen(p);
  for (size_t i = 0; i < digits; ++i) {
    // A minus sign is accepted only for decimal and octal, and after a prefix, as in "0o-17"; hex
    // and binary texts carry the sign in their top bit.
    if (i == 0 && p[0] == '-' && (radix == 10 || radix == 8)) continue;
    if (DigitValue(p[i]) >= radix) return rtErrPush(err, ASN_E_INV_VALUE, kModule, __LINE__);
  }
  // Bounds the digit count so that the octet counts computed below fit in 32 bits.
  if (digits > 0x3FFFFFFF) return rtErrPush(err, ASN_E_NO_MEM, kModule, __LINE__);

  if (radix == 10 || radix == 8) {
    int sign = 1;
    if (*p == '-') {
      sign = -1;
      ++p;
      --digits;
      if (digits == 0) return rtErrPush(err, ASN_E_INV_VALUE, kModule, __LINE__);
    }
    while (*p == '0') ++p, --digits;
    if (digits == 0) {
      v->numocts = 0;
      v->sign = 0;
      return 0;
    }
    // Bits per digit scaled by 1024: 3402/1024 is just above log2(10), so the estimate does not
    // fall short. Ten decimal digits give 33 bits, then 4 + 2 = 6 octets, while 9999999999 needs
    // 5.
    uint64_t bitsPer1024 = radix == 10 ? 3402 : 3072;
    uint32_t n = static_cast<uint32_t>(((bitsPer1024 * digits) >> 10) / 8 + 2);
    int stat = Reserve(ctxt, v, n);
    if (stat != 0) return rtErrPush(err, stat, kModule, __LINE__);
    std::memset(v->mag, 0, n);
    // Multiply-add a group of up to 9 decimal (or 10 octal) digits at a time.
    uint32_t group = radix == 10 ? 9 : 10;
    for (size_t i = 0; i < digits;) {
      uint32_t take = static_cast<uint32_t>(digits - i < group ? digits - i : group);
      uint64_t mul = 1, add = 0;
      for (uint32_t k = 0; k < take; ++k, ++i) {
        // The multiplier follows the digits really taken, so a short last group scales correctly:
        // "12345678901" is 123456789 * 100 + 1.
        mul *= static_cast<uint64_t>(radix);
        add = add * static_cast<uint64_t>(radix) + static_cast<uint64_t>(p[i] - '0');
      }
      uint64_t carry = add;
      // Multiplies the whole magnitude by mul and adds the group in one pass from the low end;
      // each product plus carry fits in 64 bits.
      for (uint32_t j = n; j-- > 0;) {
        uint64_t x = uint64_t{v->mag[j]} * mul + carry;
        v->mag[j] = static_cast<uint8_t>(x);
        carry = x >> 8;
      }
    }
    v->sign = sign;
    Normalise(v, n);
    return 0;
  }

  // Radix 16 and 2: digits are shifted in so the last digit fills the low bits.
  uint32_t bits = radix == 16 ? 4 : 1;
  uint32_t n = static_cast<uint32_t>(radix == 16 ? (digits + 1) / 2 : (digits + 7) / 8);
  int stat = Reserve(ctxt, v, n);
  if (stat != 0) return rtErrPush(err, stat, kModule, __LINE__);
  std::memset(v->mag, 0, n);
  uint64_t bitPos = 0;   // counted from the least significant end
  for (size_t i = digits; i-- > 0;) {
    uint32_t d = static_cast<uint32_t>(DigitValue(p[i]));
    uint32_t octet = n - 1 - static_cast<uint32_t>(bitPos / 8);
    v->mag[octet] = static_cast<uint8_t>(v->mag[octet] | (d << (bitPos % 8)));
    bitPos += bits;
  }
  v->sign = 1;
  // A set top bit marks a negative number: "0xff" is -1, while "0x00ff" is 255.
  if (n > 0 && (v->mag[0] & 0x80) != 0 && p[0] != '0') {
    v->sign = -1;
    Negate(v->mag, n);
  }
  Normalise(v, n);
  return 0;
}

uint32_t rtBigIntTwosCompLength(const ASN1BigInt* v) {
  if (v == nullptr || v->numocts == 0 || v->sign == 0) return 1;
  // A positive magnitude with its top bit set needs a zero octet in front, or it would read as
  // negative: 255 is 00 FF.
  if (v->sign > 0) return v->numocts + ((v->mag[0] & 0x80) != 0 ? 1 : 0);
  // -128 (magnitude 80) fits in one octet, but -129 (magnitude 81) needs two, FF 7F.
  bool fits = v->mag[0] < 0x80 || IsEightyThenZeros(v);
  return v->numocts + (fits ? 0 : 1);
}

int rtBigIntToTwosComp(ASN1RunContext* ctxt, const ASN1BigInt* v, uint8_t* out, uint32_t outSize) {
  uint32_t count = rtBigIntTwosCompLength(v);
  if (out == nullptr || outSize < count) {
    return rtErrPush(ctxt != nullptr ? &ctxt->errInfo : nullptr, ASN_E_STR_OVERFLOW, kModule, __LINE__);
  }
  if (v == nullptr || v->numocts == 0 || v->sign == 0) {
    out[0] = 0;
    return 1;
  }
  // Pad is 0 or 1. The magnitude is placed behind it and negated there, then the pad octet gets
  // the sign.
  uint32_t pad = count - v->numocts;
  std::memcpy(out + pad, v->mag, v->numocts);
  if (v->sign < 0) {
    Negate(out + pad, v->numocts);
    if (pad) out[0] = 0xFF;
  } else if (pad) {
    out[0] = 0x00;
  }
  return static_cast<int>(count);
}

int rtBigIntFromTwosComp(ASN1RunContext* ctxt, ASN1BigInt* v, const uint8_t* octets, uint32_t n) {
  if (v == nullptr || (octets == nullptr && n != 0)) return ASN_E_INV_PARAM;
  if (n == 0) {
    v->numocts = 0;
    v->sign = 0;
    return 0;
  }
  int stat = Reserve(ctxt, v, n);
  if (stat != 0) return stat;
  std::memcpy(v->mag, octets, n);
  v->sign = 1;
  if ((octets[0] & 0x80) != 0) {
    v->sign = -1;
    // Negating gives the magnitude: FF 7F becomes 00 81, which Normalise cuts to 81. For a lone 80
    // the result is 80 again, correct as an unsigned 128.
    Negate(v->mag, n);
  }
  Normalise(v, n);
  return 0;
}

int rtBigIntToText(ASN1RunContext* ctxt, const ASN1BigInt* v, int radix, char* out, uint32_t outSize) {
  ASN1ErrorInfo* err = ctxt != nullptr ? &ctxt->errInfo : nullptr;
  if (v == nullptr || out == nullptr) return rtErrPush(err, ASN_E_INV_PARAM, kModule, __LINE__);
  static const char kHex[] = "0123456789abcdef";
  if (radix == 16) {
    uint32_t count = rtBigIntTwosCompLength(v);
    if (outSize < uint64_t{count} * 2 + 1) return rtErrPush(err, ASN_E_STR_OVERFLOW, kModule, __LINE__);
    // Write the octets at the end of the output, then expand them to digit pairs in front.
    uint8_t* octets = reinterpret_cast<uint8_t*>(out) + (outSize - count);
    rtBigIntToTwosComp(ctxt, v, octets, count);
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t o = octets[i];
      out[2 * i] = kHex[o >> 4];
      out[2 * i + 1] = kHex[o & 15];
    }
    out[2 * count] = '\0';
    return 0;
  }
  if (radix != 10) return rtErrPush(err, ASN_E_INV_PARAM, kModule, __LINE__);
  if (v->numocts == 0 || v->sign == 0) {
    if (outSize < 2) return ASN_E_STR_OVERFLOW;
    out[0] = '0';
    out[1] = '\0';
    return 0;
  }
  // Repeated division of a working copy by 10^9, nine digits per step, written from the end.
  uint8_t local[256];
  uint8_t* work = v->numocts <= sizeof local ? local : static_cast<uint8_t*>(std::malloc(v->numocts));
  if (work == nullptr) return rtErrPush(err, ASN_E_NO_MEM, kModule, __LINE__);
  std::memcpy(work, v->mag, v->numocts);
  uint32_t len = v->numocts, first = 0;
  uint32_t pos = outSize;   // digits go to out[pos..outSize-1), terminator handled at the end
  int stat = 0;
  if (pos == 0) stat = ASN_E_STR_OVERFLOW;
  else --pos;
  while (stat == 0 && first < len) {
    uint64_t rem = 0;
    for (uint32_t i = first; i < len; ++i) {
      uint64_t cur = (rem << 8) | work[i];
      // The remainder stays below 10^9, so each quotient digit fits in one octet.
      work[i] = static_cast<uint8_t>(cur / 1000000000u);
      rem = cur % 1000000000u;
    }
    while (first < len && work[first] == 0) ++first;
    for (int k = 0; k < 9; ++k) {
      // Only the leading group may stop early. Inner groups keep their zeros: 1000000005 writes
      // "000000005" first, then "1".
      if (first >= len && rem == 0) break;
      if (pos == 0) {
        stat = ASN_E_STR_OVERFLOW;
        break;
      }
      out[--pos] = static_cast<char>('0' + rem % 10);
      rem /= 10;
    }
  }
  if (work != local) std::free(work);
  if (stat == 0 && v->sign < 0) {
    if (pos == 0) stat = ASN_E_STR_OVERFLOW;
    else out[--pos] = '-';
  }
  if (stat != 0) return stat;
  uint32_t n = (outSize - 1) - pos;
  // The digit count is not known beforehand, so the text is built at the end of the buffer and
  // then moved to the front.
  std::memmove(out, out + pos, n);
  out[n] = '\0';
  return 0;
}

int rtBigIntCompare(const ASN1BigInt* a, const ASN1BigInt* b) {
  int sa = (a == nullptr || a->numocts == 0) ? 0 : a->sign;
  int sb = (b == nullptr || b->numocts == 0) ? 0 : b->sign;
  if (sa != sb) return sa > sb ? 1 : -1;
  if (sa == 0) return 0;
  int mag;
  // With no leading zeros, the longer magnitude is the larger one.
  if (a->numocts != b->numocts) {
    mag = a->numocts > b->numocts ? 1 : -1;
  } else {
    int c = std::memcmp(a->mag, b->mag, a->numocts);
    mag = c > 0 ? 1 : c < 0 ? -1 : 0;
  }
  // Multiplying by the sign reverses the order for negatives: -300 against -5 gives -1.
  return mag * sa;
}

int rtBigIntStrCompare(ASN1RunContext* ctxt, const char* a, const char* b) {
  uint8_t blockA[256], blockB[256];
  ASN1BigInt va, vb;
  rtBigIntInitInline(&va, blockA, sizeof blockA);
  rtBigIntInitInline(&vb, blockB, sizeof blockB);
  // Stays 1 when either text does not parse, so 1 means "greater" or "not comparable". Both values
  // are initialised before parsing, so freeing them is valid even if the second was never parsed.
  int result = 1;
  if (rtBigIntFromText(ctxt, &va, a, 0) == 0 && rtBigIntFromText(ctxt, &vb, b, 0) == 0) {
    result = rtBigIntCompare(&va, &vb);
  }
  rtBigIntFree(ctxt, &va);
  rtBigIntFree(ctxt, &vb);
  return result;
}

int rtBigIntStrCompare(ASN1RunContext* ctxt, const char* text) {
  return rtBigIntStrCompare(ctxt, text, "1");
}

void rtBigIntFree(ASN1RunContext* ctxt, ASN1BigInt* v) {
  if (v == nullptr) return;
  if (v->dynamic && v->mag != nullptr && v->capacity != 0 && ctxt != nullptr) {
    rtHeapFree(&ctxt->dataHeap, v->mag);
  }
  // The value then reads as zero, and with no capacity left its next use takes a new heap block.
  v->mag = nullptr;
  v->dynamic = 0;
  v->capacity = 0;
  v->numocts = 0;
}
