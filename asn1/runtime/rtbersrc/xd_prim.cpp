// BER decoding of typed values into the run-time value forms. Contents lengths are checked
// against the data before anything is allocated or copied.
#include <cstring>

#include "asn1/runtime/rtbersrc/xd_internal.h"
#include "asn1/runtime/rtsrc/rtvalue.h"

using asn1rt::ByteView;
using asn1rt::Commit;
using asn1rt::ContextView;
using asn1rt::ReadLen;
using asn1rt::Remaining;
using asn1rt::SetConstructed;

// Decodes BER values at the context's cursor into plain C variables, caller buffers or blocks
// taken from the context's dataHeap. A decoder given ASN1EXPL consumes the identifier and length
// octets itself and replaces len with what it read; under other tagging the header must already be
// consumed and len passed in. String bodies depend on the ASN1CONSTAG flag to tell primitive from
// constructed contents, so that flag has to describe the current header when the body is read.
// Constructed contents go through WalkSegments, which moves the cursor only when the whole walk
// succeeds. The internal helpers hand back bare statuses, which leaves pushing them to the xd_
// functions.
static const char kModule[] = "asn1/runtime/rtbersrc/xd_prim";

// Has to be a macro: __LINE__ then records the line of the failing check, and the expansion uses
// the local variable named ctxt.
#define PUSH(stat) rtErrPush(&ctxt->errInfo, (stat), kModule, __LINE__)

namespace {

// Another identifier octet than the one expected: -3 with both tags as its parameters, the
// expected one first, as xd_match1 gives them.
inline int UnexpectedTag(ASN1RunContext* ctxt, uint8_t expected, uint8_t found) {
  rtErrAddTagParam(&ctxt->errInfo, rtIdOctetToTag(expected));
  rtErrAddTagParam(&ctxt->errInfo, rtIdOctetToTag(found));
  return ASN_E_UNEXP_TAG;
}

// Explicit tagging of a primitive type: the identifier octet must be id exactly and the length
// definite. Statuses unpushed.
inline int PrimitiveHeader(ASN1RunContext* ctxt, uint8_t id, int32_t* len) {
  // Reading goes through a local view and Commit is what moves the context, so a wrong tag or a
  // bad length leaves the cursor at the identifier octet.
  ByteView v = ContextView(ctxt);
  uint8_t o;
  if (!v.get(o)) return ASN_E_END_OF_BUF;
  if (o != id) return UnexpectedTag(ctxt, id, o);
  int stat = ReadLen(v, len);
  if (stat != 0) return stat;
  if (*len == ASN_K_INDEFLEN) return ASN_E_INV_LEN;
  SetConstructed(ctxt, false);
  Commit(ctxt, v);
  return 0;
}

// Explicit tagging of a string type: identifier octet id in either form (its constructed flag
// recorded), any length form. Statuses unpushed.
inline int StringHeader(ASN1RunContext* ctxt, uint8_t id, int32_t* len) {
  ByteView v = ContextView(ctxt);
  uint8_t o;
  if (!v.get(o)) return ASN_E_END_OF_BUF;
  // Bit 0x20 marks the constructed form. Setting it on both sides lets id 0x04 match 0x04 as well
  // as 0x24.
  if ((o | 0x20) != (id | 0x20)) return UnexpectedTag(ctxt, id, o);
  int stat = ReadLen(v, len);
  if (stat != 0) return stat;
  // Primitive contents have no inner structure in which an end marker could be recognised, so an
  // indefinite length is accepted with the constructed form alone.
  if (*len == ASN_K_INDEFLEN && (o & 0x20) == 0) return ASN_E_INV_LEN;
  SetConstructed(ctxt, (o & 0x20) != 0);
  Commit(ctxt, v);
  return 0;
}

// The contents bytes of a primitive value of len octets at the cursor (advanced).
inline int TakeContents(ASN1RunContext* ctxt, int32_t len, const uint8_t** bytes) {
  // The sign is tested first because a negative length would become a huge value in the unsigned
  // comparison that follows.
  if (len < 0) return ASN_E_INV_LEN;
  if (static_cast<uint32_t>(len) > Remaining(ctxt)) return ASN_E_END_OF_BUF;
  *bytes = ctxt->data + ctxt->byteIndex;
  // The caller gets a pointer into the message buffer, not a copy, so bytes that must outlive the
  // buffer have to be copied out.
  ctxt->byteIndex += static_cast<uint32_t>(len);
  return 0;
}

// Octets of an OCTET STRING-like value whose header was consumed (primitive or constructed,
// definite or indefinite) into a new block with `extra` spare bytes behind them.
int ReadOctets(ASN1RunContext* ctxt, uint32_t segId, int32_t len, uint32_t extra, uint8_t** out,
               uint32_t* count) {
  *out = nullptr;
  *count = 0;
  // Primitive contents are one run of len octets, so a single copy is enough.
  if ((ctxt->flags & ASN1CONSTAG) == 0) {
    const uint8_t* bytes;
    int stat = TakeContents(ctxt, len, &bytes);
    if (stat != 0) return stat;
    uint32_t n = static_cast<uint32_t>(len);
    // With no octets and no spare bytes nothing is allocated, and the caller receives nullptr with
    // a count of 0. The sum is made in 64 bits so that it cannot wrap to 0.
    if (n + uint64_t{extra} > 0) {
      auto* block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, n + extra));
      if (block == nullptr) return ASN_E_NO_MEM;
      if (n > 0) std::memcpy(block, bytes, n);
      *out = block;
    }
    *count = n;
    return 0;
  }
  // Constructed: measure first (a definite length bounds the total; an indefinite one is
  // walked without copying), then allocate once and copy the segments.
  uint64_t total = 0;
  // An indefinite length says nothing about the size, so a first walk adds up the segment lengths.
  if (len == ASN_K_INDEFLEN) {
    const uint32_t start = ctxt->byteIndex;
    int stat = asn1rt::WalkSegments(ctxt, segId, len, [&](const uint8_t*, uint32_t n) {
      total += n;
      return 0;
    });
    // The cursor goes back before the status is looked at: the copying walk must start at the
    // first segment again, and a failure must not leave it moved.
    ctxt->byteIndex = start;
    if (stat != 0) return stat;
  } else {
    // The definite length also counts the segment headers, so it is an upper bound. Contents 04 02
    // AA BB 04 01 CC have len 7: 7 bytes plus extra are allocated, while used ends at 3.
    if (len < 0 || static_cast<uint32_t>(len) > Remaining(ctxt)) return ASN_E_INV_LEN;
    total = static_cast<uint32_t>(len);
  }
  uint8_t* block = nullptr;
  if (total + extra > 0) {
    block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(total + extra)));
    if (block == nullptr) return ASN_E_NO_MEM;
  }
  uint32_t used = 0;
  int stat = asn1rt::WalkSegments(ctxt, segId, len, [&](const uint8_t* p, uint32_t n) {
    // The block can be nullptr when total and extra are both 0; the segments are then empty, and
    // the test keeps memcpy from being called.
    if (n > 0) std::memcpy(block + used, p, n);
    used += n;
    return 0;
  });
  if (stat != 0) {
    // A tag or length error may turn up after some segments were copied. The block is released
    // here, and the outputs keep the nullptr and 0 set at the start.
    rtHeapFree(&ctxt->dataHeap, block);
    return stat;
  }
  *out = block;
  *count = used;
  return 0;
}

// Sign-extended value of 1 to 4 contents octets.
inline int32_t SignedValue(const uint8_t* p, uint32_t n) {
  // Starting from all ones for a negative number makes the shifts carry the sign along: the single
  // octet 80 gives 0xFFFFFF80, which is -128, while 00 80 gives 128.
  uint32_t v = (p[0] & 0x80) ? 0xFFFFFFFFu : 0;
  for (uint32_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return static_cast<int32_t>(v);
}

}  // namespace

// The contents octet is stored as it stands and not reduced to 0 or 1, so an encoded FF yields
// 255. Compare the result with zero, not with 1.
int xd_boolean(ASN1RunContext* ctxt, uint8_t* value, ASN1Tagging tagging, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = PrimitiveHeader(ctxt, 0x01, &len)) != 0) return PUSH(stat);
  if (len != 1) return PUSH(ASN_E_INV_LEN);
  const uint8_t* p;
  if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
  *value = p[0];
  return 0;
}

int xd_integer(ASN1RunContext* ctxt, int32_t* value, ASN1Tagging tagging, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = PrimitiveHeader(ctxt, 0x02, &len)) != 0) return PUSH(stat);
  // Only the length is judged here: five or more octets are refused even if the leading ones are
  // mere padding, as in 00 00 00 00 05.
  if (len >= 5) return PUSH(ASN_E_TOO_BIG);
  if (len <= 0) return PUSH(ASN_E_INV_LEN);
  const uint8_t* p;
  if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
  *value = SignedValue(p, static_cast<uint32_t>(len));
  return 0;
}

int xd_unsigned(ASN1RunContext* ctxt, uint32_t* value, ASN1Tagging tagging, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = PrimitiveHeader(ctxt, 0x02, &len)) != 0) return PUSH(stat);
  if (len < 0) return PUSH(ASN_E_INV_LEN);
  if (len >= 6) return PUSH(ASN_E_TOO_BIG);
  const uint8_t* p;
  if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
  // Values from 0x80000000 up need a leading zero octet to stay positive, so five octets are
  // allowed if the first is 0: 00 FF FF FF FF gives 4294967295. Without that zero, FF FF FF FF
  // means -1 and is refused below.
  if (len == 5 && p[0] != 0) return PUSH(ASN_E_TOO_BIG);
  // A negative encoding has no unsigned value.
  if (len > 0 && len < 5 && (p[0] & 0x80) != 0) return PUSH(ASN_E_TOO_BIG);
  uint32_t v = 0;
  for (int32_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  *value = v;
  return 0;
}

int xd_uint16(ASN1RunContext* ctxt, uint16_t* value, ASN1Tagging tagging, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL) {
    // The shortest INTEGER with contents takes three octets, such as 02 01 05, so with fewer left
    // the end of the buffer is reported before the tag is even compared.
    if (Remaining(ctxt) < 3) return PUSH(ASN_E_END_OF_BUF);
    if ((stat = PrimitiveHeader(ctxt, 0x02, &len)) != 0) return PUSH(stat);
  }
  if (len <= 0) return PUSH(ASN_E_INV_LEN);
  if (len >= 4) return PUSH(ASN_E_TOO_BIG);
  const uint8_t* p;
  if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
  // A third octet is there just to hold a zero sign octet: 00 80 00 gives 32768, whereas 80 00 is
  // negative and fails the next test.
  if (len == 3 && p[0] != 0) return PUSH(ASN_E_TOO_BIG);
  if (len < 3 && (p[0] & 0x80) != 0) return PUSH(ASN_E_TOO_BIG);
  uint32_t v = 0;
  for (int32_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  *value = static_cast<uint16_t>(v);
  return 0;
}

int xd_enum(ASN1RunContext* ctxt, int32_t* value, ASN1Tagging tagging, int32_t len) {
  if (tagging == ASN1EXPL) {
    int stat = PrimitiveHeader(ctxt, 0x0A, &len);
    // A tag mismatch is returned without being pushed, unlike other failures, although
    // UnexpectedTag has already added its two tag parameters to errInfo.
    if (stat == ASN_E_UNEXP_TAG) return stat;
    if (stat != 0) return PUSH(stat);
  }
  // The header is gone by now, so ASN1IMPL makes xd_integer read just the contents and not look
  // for a tag of its own.
  return xd_integer(ctxt, value, ASN1IMPL, len);
}

int xd_enum(ASN1RunContext* ctxt, uint32_t* value, ASN1Tagging tagging, int32_t len) {
  int32_t v = 0;
  int stat = xd_enum(ctxt, &v, tagging, len);
  // On failure *value keeps its old content. A negative enumeration value wraps, so contents FF
  // become 0xFFFFFFFF.
  if (stat == 0) *value = static_cast<uint32_t>(v);
  return stat;
}

int xd_bigint(ASN1RunContext* ctxt, const char** text, ASN1Tagging tagging, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = PrimitiveHeader(ctxt, 0x02, &len)) != 0) return PUSH(stat);
  const uint8_t* p;
  if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
  uint32_t n = static_cast<uint32_t>(len);
  // Leading zero octets are left out of the text, and contents made up of zeros alone are written
  // as 0x0.
  uint32_t dropped = 0;
  while (dropped < n && p[dropped] == 0) ++dropped;
  const uint8_t* q = p + dropped;
  uint32_t rest = n - dropped;
  // A value whose sign octet was dropped but whose next octet has its top bit set gets one extra 0
  // digit. Thus 00 8f becomes "0x08f", while the negative encoding 8f becomes "0x8f" and the two
  // stay distinguishable.
  bool padDigit = dropped > 0 && rest > 0 && q[0] >= 0x80;
  // Prefix, digits and terminator: for 00 8f that is 2 + (2 + 1) + 1 = 6 bytes. The sum is 64-bit
  // because doubling a large length could exceed 32 bits.
  uint64_t size = 2 + (rest == 0 ? 1 : uint64_t{rest} * 2 + (padDigit ? 1 : 0)) + 1;
  if (size > UINT32_MAX) return PUSH(ASN_E_NO_MEM);
  auto* out = static_cast<char*>(rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(size)));
  if (out == nullptr) return PUSH(ASN_E_NO_MEM);
  static const char kHex[] = "0123456789abcdef";
  char* w = out;
  *w++ = '0';
  *w++ = 'x';
  if (rest == 0 || padDigit) *w++ = '0';
  for (uint32_t i = 0; i < rest; ++i) {
    *w++ = kHex[q[i] >> 4];
    *w++ = kHex[q[i] & 15];
  }
  *w = '\0';
  *text = out;
  return 0;
}

int xd_null(ASN1RunContext* ctxt, ASN1Tagging tagging, int32_t len) {
  if (tagging == ASN1EXPL) {
    int stat = PrimitiveHeader(ctxt, 0x05, &len);
    if (stat != 0) return PUSH(stat);
  }
  // A NULL has no contents octets, so once the header is consumed there is nothing left to take.
  if (len != 0) return PUSH(ASN_E_INV_LEN);
  return 0;
}

int xd_objid(ASN1RunContext* ctxt, ASN1ObjIdValue* value, ASN1Tagging tagging, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = PrimitiveHeader(ctxt, 0x06, &len)) != 0) return PUSH(stat);
  if (len <= 0) return PUSH(ASN_E_INV_LEN);
  const uint8_t* p;
  if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
  const uint8_t* end = p + len;
  uint32_t n = 0;
  bool first = true;
  while (p < end) {
    // A subidentifier: base 128, minimal (no leading 0x80), ending inside the contents,
    // fitting 32 bits (the first one may carry 2 * 40 more).
    if (*p == 0x80) return PUSH(ASN_E_INV_OBJID);
    uint64_t v = 0;
    for (;;) {
      if (p == end) return PUSH(ASN_E_INV_OBJID);
      uint8_t o = *p++;
      v = (v << 7) | (o & 0x7Fu);
      // Testing after each octet keeps v small enough that the next shift by 7 cannot overflow 64
      // bits, however many continuation octets follow.
      if (v > 0xFFFFFFFFull + 80) return PUSH(ASN_E_INV_OBJID);
      if ((o & 0x80) == 0) break;
    }
    if (first) {
      // The first subidentifier packs two arcs as 40 * a + b, where a is at most 2 and b is below
      // 40 unless a is 2. So 2A (42) gives 1.2, and 88 37 (1079) gives 2.999.
      uint64_t a = v < 40 ? 0 : v < 80 ? 1 : 2;
      uint64_t b = v - 40 * a;
      if (b > 0xFFFFFFFFull) return PUSH(ASN_E_INV_OBJID);
      value->subid[0] = static_cast<uint32_t>(a);
      value->subid[1] = static_cast<uint32_t>(b);
      n = 2;
      first = false;
    } else {
      if (v > 0xFFFFFFFFull) return PUSH(ASN_E_INV_OBJID);
      if (n >= ASN_K_MAXSUBIDS) {
        // When the array is full, numids is set to the arcs stored so far before failing. The
        // other error paths leave numids alone although subid may already be partly overwritten.
        value->numids = n;
        return PUSH(ASN_E_INV_OBJID);
      }
      value->subid[n++] = static_cast<uint32_t>(v);
    }
  }
  value->numids = n;
  return 0;
}

int xd_octstr(ASN1RunContext* ctxt, const uint8_t** data, uint32_t* numocts, ASN1Tagging tagging,
              int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = xd_match1(ctxt, 0x04, &len)) != 0) return stat;
  uint8_t* block;
  uint32_t n;
  // The octets land in a dataHeap block that belongs to the context's heap, not in the message. An
  // empty primitive value gives nullptr and 0, and the outputs are written on success only.
  if ((stat = ReadOctets(ctxt, ASN_ID_OCTSTR, len, 0, &block, &n)) != 0) return PUSH(stat);
  *data = block;
  *numocts = n;
  return 0;
}

int xd_octstr_s(ASN1RunContext* ctxt, uint8_t* target, uint32_t* size, ASN1Tagging tagging,
                int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = StringHeader(ctxt, 0x04, &len)) != 0) return PUSH(stat);
  // On entry *size is the capacity of target in octets; on success it becomes the number of octets
  // stored.
  const uint32_t room = *size;
  if ((ctxt->flags & ASN1CONSTAG) == 0) {
    if (len < 0) return PUSH(ASN_E_INV_LEN);
    if (static_cast<uint32_t>(len) > room) return PUSH(ASN_E_STR_OVERFLOW);
    const uint8_t* p;
    if ((stat = TakeContents(ctxt, len, &p)) != 0) return PUSH(stat);
    if (len > 0) std::memcpy(target, p, static_cast<size_t>(len));
    *size = static_cast<uint32_t>(len);
    return 0;
  }
  uint32_t used = 0;
  stat = asn1rt::WalkSegments(ctxt, ASN_ID_OCTSTR, len, [&](const uint8_t* p, uint32_t n) {
    // Since used never exceeds room, the subtraction cannot wrap, whereas used + n might. If a
    // later segment does not fit, the earlier ones are already in target but *size is unchanged.
    if (n > room - used) return static_cast<int>(ASN_E_STR_OVERFLOW);
    if (n > 0) std::memcpy(target + used, p, n);
    used += n;
    return 0;
  });
  if (stat != 0) return PUSH(stat);
  *size = used;
  return 0;
}

namespace {

// Bits of a BIT STRING whose header was consumed, into storage from alloc(octets) (which may
// refuse with a status). Only the last segment may have unused bits.
template <class Alloc>
int ReadBits(ASN1RunContext* ctxt, int32_t len, Alloc&& alloc, uint32_t* numbits) {
  if ((ctxt->flags & ASN1CONSTAG) == 0) {
    const uint8_t* p;
    int stat = TakeContents(ctxt, len, &p);
    if (stat != 0) return stat;
    if (len == 0) {
      *numbits = 0;
      return 0;
    }
    // The first contents octet counts the unused low bits of the last data octet, so it can be at
    // most 7, and must be 0 if no data octet follows.
    uint32_t unused = p[0];
    if (len == 1) {
      if (unused != 0) return ASN_E_INV_LEN;
      *numbits = 0;
      return 0;
    }
    if (unused > 7) return ASN_E_INV_VALUE;
    // Contents 04 AB C0 hold 2 data octets, which makes 2 * 8 - 4 = 12 bits.
    uint32_t octets = static_cast<uint32_t>(len) - 1;
    uint8_t* target = nullptr;
    if ((stat = alloc(octets, &target)) != 0) return stat;
    std::memcpy(target, p + 1, octets);
    *numbits = octets * 8 - unused;
    return 0;
  }
  // Constructed: measure the data octets and check the segments, then copy.
  const uint32_t start = ctxt->byteIndex;
  const uint16_t flags = ctxt->flags;
  uint64_t octets = 0;
  uint32_t lastUnused = 0;
  bool closed = false;   // a segment with unused bits was seen: nothing may follow it
  // Each segment starts with its own unused-bits octet, which is not data. Segments 00 AA and 03
  // F8 add up to 2 octets and, with lastUnused 3, to 13 bits.
  int stat = asn1rt::WalkSegments(ctxt, ASN_ID_BITSTR, len, [&](const uint8_t* p, uint32_t n) {
    if (n == 0) return static_cast<int>(ASN_E_INV_LEN);
    if (closed || p[0] > 7 || (n == 1 && p[0] != 0)) return static_cast<int>(ASN_E_INV_VALUE);
    lastUnused = p[0];
    closed = lastUnused != 0;
    octets += n - 1;
    return 0;
  });
  if (stat != 0) return stat;
  // The measuring walk has moved the cursor past the value; the copying walk needs the state from
  // before it.
  ctxt->byteIndex = start;
  ctxt->flags = flags;
  uint8_t* target = nullptr;
  // Storage is requested once for the total, so a target that is too small is refused before any
  // bit is copied. With no data octets alloc is not called and target stays nullptr.
  if (octets > 0 && (stat = alloc(static_cast<uint32_t>(octets), &target)) != 0) return stat;
  uint32_t used = 0;
  stat = asn1rt::WalkSegments(ctxt, ASN_ID_BITSTR, len, [&](const uint8_t* p, uint32_t n) {
    if (n > 1) std::memcpy(target + used, p + 1, n - 1);  // a segment may hold only its unused-bits octet
    // The first walk rejected empty segments, so n is at least 1 and n - 1 cannot wrap.
    used += n - 1;
    return 0;
  });
  if (stat != 0) return stat;
  *numbits = static_cast<uint32_t>(octets * 8 - lastUnused);
  return 0;
}

}  // namespace

int xd_bitstr(ASN1RunContext* ctxt, const uint8_t** data, uint32_t* numbits, ASN1Tagging tagging,
              int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = xd_match1(ctxt, 0x03, &len)) != 0) return stat;
  uint8_t* block = nullptr;
  // The lambda also keeps the block in the outer variable, so that a failure after the allocation
  // can still release it.
  auto alloc = [&](uint32_t n, uint8_t** out) {
    block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, n));
    *out = block;
    return block != nullptr ? 0 : static_cast<int>(ASN_E_NO_MEM);
  };
  uint32_t bits = 0;
  if ((stat = ReadBits(ctxt, len, alloc, &bits)) != 0) {
    rtHeapFree(&ctxt->dataHeap, block);
    return PUSH(stat);
  }
  *data = block;
  *numbits = bits;
  return 0;
}

int xd_bitstr_s(ASN1RunContext* ctxt, uint8_t* target, uint32_t* numbits, ASN1Tagging tagging,
                int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = StringHeader(ctxt, 0x03, &len)) != 0) return PUSH(stat);
  // The capacity is given in bits and rounded up to whole octets, and target must really have that
  // many. With *numbits at 12 there are 2 octets of room, so a value of 16 bits is accepted too.
  const uint64_t roomOctets = (uint64_t{*numbits} + 7) / 8;
  auto alloc = [&](uint32_t n, uint8_t** out) {
    if (n > roomOctets) return static_cast<int>(ASN_E_STR_OVERFLOW);
    *out = target;
    return 0;
  };
  uint32_t bits = 0;
  if ((stat = ReadBits(ctxt, len, alloc, &bits)) != 0) return PUSH(stat);
  *numbits = bits;
  return 0;
}

int xd_charstrn(ASN1RunContext* ctxt, const char** text, uint32_t* nbytes, ASN1Tagging tagging,
                ASN1Tag tag, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL && (stat = xd_match1(ctxt, rtTagToIdOctet(tag), &len)) != 0) return stat;
  uint8_t* block;
  uint32_t n;
  // The one spare byte is for the terminator and also guarantees a block for an empty string.
  // Segments of a constructed character string carry the OCTET STRING tag, whatever the string's
  // own tag is.
  if ((stat = ReadOctets(ctxt, ASN_ID_OCTSTR, len, 1, &block, &n)) != 0) return PUSH(stat);
  block[n] = '\0';
  *text = reinterpret_cast<const char*>(block);
  // The text may contain zero octets itself, so its length is reliable only through nbytes, which
  // may be nullptr if it is not wanted.
  if (nbytes != nullptr) *nbytes = n;
  return 0;
}

int xd_charstr(ASN1RunContext* ctxt, const char** text, ASN1Tagging tagging, ASN1Tag tag,
               int32_t len) {
  return xd_charstrn(ctxt, text, nullptr, tagging, tag, len);
}

namespace {

// 16- or 32-bit big-endian characters of a string whose header was consumed.
int ReadWideChars(ASN1RunContext* ctxt, int32_t len, uint32_t width, void** out, uint32_t* nchars) {
  uint8_t* block;
  uint32_t n;
  int stat = ReadOctets(ctxt, ASN_ID_OCTSTR, len, 0, &block, &n);
  if (stat != 0) return stat;
  // Divisibility is checked on the joined octets, so a character may be split across two segments.
  if (n % width != 0) {
    rtHeapFree(&ctxt->dataHeap, block);
    return ASN_E_INV_LEN;
  }
  uint32_t count = n / width;
  // Heap blocks are 8-aligned, so the octets convert in place.
  if (width == 2) {
    // Each character overwrites exactly the octets it was just built from, so unread ones stay
    // intact. Combining by shifts gives the same value on any host byte order: 00 41 becomes
    // 0x0041.
    auto* chars = reinterpret_cast<char16_t*>(block);
    for (uint32_t i = 0; i < count; ++i) {
      chars[i] = static_cast<char16_t>((block[2 * i] << 8) | block[2 * i + 1]);
    }
  } else {
    auto* chars = reinterpret_cast<char32_t*>(block);
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* q = block + 4 * i;
      chars[i] = (char32_t{q[0]} << 24) | (char32_t{q[1]} << 16) | (char32_t{q[2]} << 8) | q[3];
    }
  }
  *out = count > 0 ? block : nullptr;
  // A block can exist without characters, for instance when a definite constructed string holds
  // only empty segments and was sized by their headers.
  if (count == 0) rtHeapFree(&ctxt->dataHeap, block);
  *nchars = count;
  return 0;
}

}  // namespace

int xd_16BitCharStr(ASN1RunContext* ctxt, ASN1BMPStrValue* value, ASN1Tagging tagging, ASN1Tag tag,
                    int32_t len) {
  int stat;
  if (tagging == ASN1EXPL) {
    // A tag of 0 selects the type's own universal tag. Under implicit tagging the argument is not
    // looked at.
    ASN1Tag own = tag != 0 ? tag : ASN_ID_BMPString;
    if ((stat = xd_match1(ctxt, rtTagToIdOctet(own), &len)) != 0) return stat;
  }
  void* chars;
  if ((stat = ReadWideChars(ctxt, len, 2, &chars, &value->nchars)) != 0) return PUSH(stat);
  value->data = static_cast<char16_t*>(chars);
  return 0;
}

int xd_32BitCharStr(ASN1RunContext* ctxt, ASN1UnivStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag, int32_t len) {
  int stat;
  if (tagging == ASN1EXPL) {
    // As for the 16-bit form, 0 stands for the universal tag of the type.
    ASN1Tag own = tag != 0 ? tag : ASN_ID_UniversalString;
    if ((stat = xd_match1(ctxt, rtTagToIdOctet(own), &len)) != 0) return stat;
  }
  void* chars;
  if ((stat = ReadWideChars(ctxt, len, 4, &chars, &value->nchars)) != 0) return PUSH(stat);
  value->data = static_cast<char32_t*>(chars);
  return 0;
}

int xd_OpenType(ASN1RunContext* ctxt, const uint8_t** data, uint32_t* numocts) {
  *data = nullptr;
  *numocts = 0;
  // Running out of data is not an error here: the value is reported as absent, with nullptr and 0.
  if (Remaining(ctxt) == 0) return 0;
  if (xd_atEOC(ctxt)) return PUSH(ASN_E_INV_VALUE);
  const uint32_t start = ctxt->byteIndex;
  int stat = xd_skipElement(ctxt);
  if (stat != 0) {
    // The cursor returns to the start of the element, so a malformed one is not left half skipped.
    ctxt->byteIndex = start;
    return PUSH(stat);
  }
  // The count covers the complete element, with its tag and length octets as well as the contents.
  uint32_t n = ctxt->byteIndex - start;
  const uint8_t* bytes = ctxt->data + start;
  // With this flag the result points into the message buffer and is valid only as long as that
  // buffer; otherwise the element is copied to the dataHeap.
  if (ctxt->flags & ASN1OPENTYPEINMSG) {
    *data = bytes;
  } else {
    auto* block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, n));
    if (block == nullptr) return PUSH(ASN_E_NO_MEM);
    std::memcpy(block, bytes, n);
    *data = block;
  }
  *numocts = n;
  return 0;
}

int xd_OpenType(ASN1RunContext* ctxt, ASN1OpenTypeValue* value) {
  return xd_OpenType(ctxt, &value->data, &value->numocts);
}
