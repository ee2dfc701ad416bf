// Deep copies of value forms into a context's data heap, OBJECT IDENTIFIER helpers, bit test.
#include <cstdio>
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"
#include "asn1/runtime/rtsrc/rtvalue.h"

namespace {

// A copy of n bytes on the data heap (null for n == 0); false without memory.
bool DupBytes(ASN1RunContext* ctxt, const void* src, uint64_t n, void** out) {
  *out = nullptr;
  if (n == 0) return true;
  // The size limit is tested before the cast below, which would otherwise cut a 64-bit length down
  // to a smaller block than memcpy then fills.
  if (src == nullptr || n > UINT32_MAX) return false;
  void* block = rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(n));
  if (block == nullptr) return false;
  std::memcpy(block, src, n);
  *out = block;
  return true;
}

// Copies a counted value {count, data}: count units of unitBits bits, rounded up to octets.
template <class V>
bool CopyCounted(ASN1RunContext* ctxt, const V* src, V* dst, uint32_t V::*count, uint64_t unitBits) {
  if (ctxt == nullptr || src == nullptr || dst == nullptr) return false;
  void* data;
  // The count is widened before multiplying, as 0x10000000 units of 16 bits would wrap to 0 in 32
  // bits. A 13-bit string takes (13 + 7) / 8 = 2 octets. dst is written only after the copy
  // succeeded, so a failure leaves it as it was.
  if (!DupBytes(ctxt, src->data, (uint64_t{src->*count} * unitBits + 7) / 8, &data)) return false;
  dst->*count = src->*count;
  dst->data = static_cast<decltype(dst->data)>(data);
  return true;
}

// Bounds arc counts taken from a structure, so that copies, compares and loops stay within the
// ASN_K_MAXSUBIDS arcs that rtOidFromText also stops at.
uint32_t ClampArcs(uint32_t n) { return n > ASN_K_MAXSUBIDS ? ASN_K_MAXSUBIDS : n; }

}  // namespace

// dst is the caller's and must have room for numbits rounded up to whole octets. The count is
// stored before the remaining checks, so *dstBits holds numbits even when the result is false, as
// it is for zero bits.
bool rtCopyBitStr(ASN1RunContext* ctxt, uint32_t numbits, const uint8_t* src, uint32_t* dstBits,
                  uint8_t* dst) {
  if (ctxt == nullptr || dstBits == nullptr) return false;
  *dstBits = numbits;
  if (numbits == 0 || src == nullptr || dst == nullptr) return false;
  std::memcpy(dst, src, (uint64_t{numbits} + 7) / 8);
  return true;
}

bool rtCopyOctStr(ASN1RunContext* ctxt, uint32_t numocts, const uint8_t* src, uint32_t* dstOcts,
                  uint8_t* dst) {
  if (ctxt == nullptr || dstOcts == nullptr) return false;
  *dstOcts = numocts;
  if (numocts == 0 || src == nullptr || dst == nullptr) return false;
  std::memcpy(dst, src, numocts);
  return true;
}

bool rtCopyDynBitStr(ASN1RunContext* ctxt, const ASN1BitStrValue* src, ASN1BitStrValue* dst) {
  return CopyCounted(ctxt, src, dst, &ASN1BitStrValue::numbits, 1);
}

bool rtCopyDynOctStr(ASN1RunContext* ctxt, const ASN1OctStrValue* src, ASN1OctStrValue* dst) {
  return CopyCounted(ctxt, src, dst, &ASN1OctStrValue::numocts, 8);
}

bool rtCopyCharStr(ASN1RunContext* ctxt, const char* src, const char** dst) {
  if (ctxt == nullptr || src == nullptr || dst == nullptr) return false;
  void* data;
  // The extra byte carries the terminator, so an empty string still gets a one-byte block and not
  // the null that DupBytes gives for a zero length.
  if (!DupBytes(ctxt, src, uint64_t{std::strlen(src)} + 1, &data)) return false;
  *dst = static_cast<const char*>(data);
  return true;
}

bool rtCopyBMPStr(ASN1RunContext* ctxt, const ASN1BMPStrValue* src, ASN1BMPStrValue* dst) {
  return CopyCounted(ctxt, src, dst, &ASN1BMPStrValue::nchars, 16);
}

bool rtCopyUnivStr(ASN1RunContext* ctxt, const ASN1UnivStrValue* src, ASN1UnivStrValue* dst) {
  return CopyCounted(ctxt, src, dst, &ASN1UnivStrValue::nchars, 32);
}

// The arcs live inside the value itself, so nothing is taken from the heap and ctxt is only
// checked for null.
bool rtCopyOID(ASN1RunContext* ctxt, const ASN1ObjIdValue* src, ASN1ObjIdValue* dst) {
  if (ctxt == nullptr || src == nullptr || dst == nullptr) return false;
  rtOidAssign(dst, src);
  return true;
}

bool rtCopyOpenType(ASN1RunContext* ctxt, const ASN1OpenTypeValue* src, ASN1OpenTypeValue* dst) {
  return CopyCounted(ctxt, src, dst, &ASN1OpenTypeValue::numocts, 8);
}

// The bytes only: the decoded value is the information object's to copy.
bool rtCopyOpenType(ASN1RunContext* ctxt, const ASN1OpenTypeField* src, ASN1OpenTypeField* dst) {
  return CopyCounted(ctxt, src, dst, &ASN1OpenTypeField::numocts, 8);
}

ASN1ObjIdValue* rtOidCopy(ASN1ObjIdValue* dst, const ASN1ObjIdValue* src) {
  rtOidAssign(dst, src);
  return dst;
}

void rtOidAssign(ASN1ObjIdValue* dst, const ASN1ObjIdValue* src) {
  // Self-assignment has to stop here, since memcpy does not allow overlapping ranges.
  if (dst == nullptr || src == nullptr || dst == src) return;
  uint32_t n = ClampArcs(src->numids);
  dst->numids = n;
  std::memcpy(dst->subid, src->subid, n * sizeof(uint32_t));
}

bool rtOidEquals(const ASN1ObjIdValue* a, const ASN1ObjIdValue* b) {
  // Two null pointers count as equal, one null and one value do not.
  if (a == nullptr || b == nullptr) return a == b;
  if (a->numids != b->numids) return false;
  uint32_t n = ClampArcs(a->numids);
  return std::memcmp(a->subid, b->subid, n * sizeof(uint32_t)) == 0;
}

int rtOidFromText(ASN1ObjIdValue* oid, const char* text) {
  if (oid == nullptr || text == nullptr) return ASN_E_INV_OBJID;
  uint32_t n = 0;
  const char* p = text;
  while (true) {
    // Each arc must start with a digit, which also rejects an empty text, "1..2" and the trailing
    // dot of "1.2.".
    if (*p < '0' || *p > '9') return ASN_E_INV_OBJID;
    uint64_t v = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<uint64_t>(*p - '0');
      // Testing after each digit keeps v within 32 bits before the next multiplication, so the
      // 64-bit sum cannot overflow however long the digit run: 4294967295 passes, 4294967296
      // fails.
      if (v > UINT32_MAX) return ASN_E_INV_OBJID;
      ++p;
    }
    if (n >= ASN_K_MAXSUBIDS) return ASN_E_INV_OBJID;
    oid->subid[n++] = static_cast<uint32_t>(v);
    if (*p == '\0') break;
    if (*p != '.') return ASN_E_INV_OBJID;
    ++p;
  }
  // X.660 allows only 0, 1 and 2 as first arc, and a second arc of at most 39 under 0 and 1:
  // "1.40" is refused, "2.999" is accepted.
  if (n < 2 || oid->subid[0] > 2 || (oid->subid[0] < 2 && oid->subid[1] > 39)) {
    return ASN_E_INV_OBJID;
  }
  oid->numids = n;
  return 0;
}

int rtOidToText(const ASN1ObjIdValue* oid, char* out, uint32_t outSize) {
  if (oid == nullptr || out == nullptr || outSize == 0) return ASN_E_INV_PARAM;
  uint32_t pos = 0;
  out[0] = '\0';
  for (uint32_t i = 0; i < ClampArcs(oid->numids); ++i) {
    // Fits the longest arc: a dot, ten digits and the terminator.
    char arc[12];
    int n = std::snprintf(arc, sizeof arc, i == 0 ? "%u" : ".%u", oid->subid[i]);
    // Counts the terminator too: "1.2.840" needs outSize 8, as its last arc arrives with pos 3 and
    // n 4. On overflow, out keeps the arcs that did fit, terminated.
    if (pos + static_cast<uint32_t>(n) + 1 > outSize) return ASN_E_STR_OVERFLOW;
    std::memcpy(out + pos, arc, static_cast<size_t>(n) + 1);
    pos += static_cast<uint32_t>(n);
  }
  return static_cast<int>(pos);
}

// Bit 0 is the top bit of the first octet. The result is the masked bit and not 1: index 10 tests
// 0x20 in octet 1, so compare it with zero only.
int rtTestBit(const uint8_t* bits, uint32_t numbits, uint32_t index) {
  if (bits == nullptr || index >= numbits) return 0;
  return bits[index / 8] & (0x80 >> (index % 8));
}
