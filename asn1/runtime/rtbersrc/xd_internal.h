// Internal helpers shared by the BER decoding sources: reading identifier and length octets
// through a bounded view, and walking the segments of constructed strings.
#pragma once

#include "asn1/runtime/rtbersrc/asn1ber.h"
#include "asn1/runtime/rtsrc/rtcore.h"
#include "asn1/runtime/rtsrc/rtview.h"

namespace asn1rt {

// Identifier octets (low or high form). 0, -2 (data ended) or -21 (number too long or large).
inline int ReadTag(ByteView& v, ASN1Tag* tag) {
  uint8_t o;
  if (!v.get(o)) return ASN_E_END_OF_BUF;
  ASN1Tag head = (static_cast<ASN1Tag>(o & 0xE0u) << 24);
  if ((o & 0x1F) != 0x1F) {
    *tag = head | (o & 0x1Fu);
    return 0;
  }
  uint32_t number = 0;
  for (int count = 0;; ++count) {
    if (count >= 9) return ASN_E_INV_TAG;
    if (!v.get(o)) return ASN_E_END_OF_BUF;
    if (number > (TM_IDCODE_MASK >> 7)) return ASN_E_INV_TAG;
    number = (number << 7) | (o & 0x7Fu);
    if ((o & 0x80) == 0) break;
  }
  *tag = head | number;
  return 0;
}

// Length octets. -9999 for the indefinite form. A definite length must fit in what is left
// after the length octets (-5), long forms take at most 4 octets (-5); data ending is -2.
inline int ReadLen(ByteView& v, int32_t* len) {
  uint8_t o;
  if (!v.get(o)) return ASN_E_END_OF_BUF;
  if (o < 0x80) {
    if (o > v.left) return ASN_E_INV_LEN;
    *len = o;
    return 0;
  }
  if (o == 0x80) {
    *len = ASN_K_INDEFLEN;
    return 0;
  }
  uint32_t n = o & 0x7Fu;
  if (n > 4) return ASN_E_INV_LEN;
  uint32_t value = 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (!v.get(o)) return ASN_E_END_OF_BUF;
    value = (value << 8) | o;
  }
  if (value > 0x7FFFFFFFu || value > v.left) return ASN_E_INV_LEN;
  *len = static_cast<int32_t>(value);
  return 0;
}

inline void SetConstructed(ASN1RunContext* ctxt, bool constructed) {
  if (constructed) ctxt->flags |= ASN1CONSTAG;
  else ctxt->flags = static_cast<uint16_t>(ctxt->flags & ~ASN1CONSTAG);
}

// Walks the primitive segments (universal tag segId) of a constructed string whose header was
// just read, calling f(bytes, n) for each. Definite: exactly len bytes; indefinite: up to and
// including the end-of-contents octets. Statuses are returned unpushed.
template <class F>
int WalkSegments(ASN1RunContext* ctxt, uint32_t segId, int32_t len, F&& f) {
  ByteView v = ContextView(ctxt);
  bool indefinite = len == ASN_K_INDEFLEN;
  if (!indefinite) {
    if (len < 0 || static_cast<uint32_t>(len) > v.left) return ASN_E_INV_LEN;
    v.left = static_cast<uint32_t>(len);
  }
  for (;;) {
    if (indefinite) {
      if (v.left >= 2 && v.p[0] == 0 && v.p[1] == 0) {
        v.skip(2);
        break;
      }
    } else if (v.left == 0) {
      break;
    }
    if (v.left == 0) return ASN_E_END_OF_BUF;
    ASN1Tag tag;
    int32_t segLen;
    int stat = ReadTag(v, &tag);
    if (stat == 0) stat = ReadLen(v, &segLen);
    if (stat != 0) return stat == ASN_E_END_OF_BUF && !indefinite ? ASN_E_INV_LEN : stat;
    if ((tag & ~TM_CONS) != segId) return ASN_E_UNEXP_TAG;
    if ((tag & TM_CONS) != 0 || segLen < 0) return ASN_E_INV_TAG;
    const uint8_t* bytes = nullptr;
    if (!v.take(static_cast<uint32_t>(segLen), bytes)) return ASN_E_INV_LEN;
    stat = f(bytes, static_cast<uint32_t>(segLen));
    if (stat != 0) return stat;
  }
  Commit(ctxt, v);
  return 0;
}

}  // namespace asn1rt
