// Internal helpers of the BER/DER encoders: room in front of what is written, and identifier
// and length octets built backwards in a small local array.
#pragma once

#include "asn1/runtime/rtbersrc/asn1ber.h"
#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "asn1/runtime/rtsrc/rtcore.h"

namespace asn1rt {

// Reserves n bytes in front of the written data (growing a dynamic buffer) and moves the
// index down; returns where they go, or null with *stat set.
inline uint8_t* Front(ASN1RunContext* ctxt, uint32_t n, int* stat) {
  if (n > ctxt->byteIndex) {
    int s = xe_expandBuffer(ctxt, n);
    if (s < 0) {
      *stat = s;
      return nullptr;
    }
  }
  ctxt->byteIndex -= n;
  return ctxt->data + ctxt->byteIndex;
}

// Source bytes that may lie in the buffer's written part stay valid across growth, which keeps
// their distance from the buffer's end: note that distance before Front, re-derive after it.
struct Anchor {
  uint64_t fromEnd = 0;
  bool inside = false;
  Anchor(const ASN1RunContext* ctxt, const uint8_t* p) {
    auto a = reinterpret_cast<uintptr_t>(p), d = reinterpret_cast<uintptr_t>(ctxt->data);
    if (p != nullptr && ctxt->data != nullptr && a >= d && a < d + ctxt->size) {
      inside = true;
      fromEnd = d + ctxt->size - a;
    }
  }
  const uint8_t* get(const ASN1RunContext* ctxt, const uint8_t* p) const {
    return inside ? ctxt->data + ctxt->size - fromEnd : p;
  }
};

// The last n header bytes of hdr[kMaxHeader] to w; a few bytes, cheaper inline than memcpy.
inline void CopyHeader(uint8_t* w, const uint8_t* hdr, uint32_t n) {
  const uint8_t* src = hdr + kMaxHeader - n;
  for (uint32_t i = 0; i < n; ++i) w[i] = src[i];
}

}  // namespace asn1rt
