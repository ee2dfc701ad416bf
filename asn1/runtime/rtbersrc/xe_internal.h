// Internal helpers of the BER/DER encoders: room in front of what is written, and identifier
// and length octets built backwards in a small local array.
#pragma once

#include "asn1/runtime/rtbersrc/asn1ber.h"
#include "asn1/runtime/rtsrc/rtcore.h"

namespace asn1rt {

constexpr uint32_t kMaxHeader = 12;   // 6 identifier octets + 5 length octets, rounded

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

// Writes the length octets ending just before end; returns their count.
inline uint32_t PutLen(uint8_t* end, int32_t len) {
  if (len == ASN_K_INDEFLEN) {
    end[-1] = 0x80;
    return 1;
  }
  uint32_t v = static_cast<uint32_t>(len);
  if (v < 0x80) {
    end[-1] = static_cast<uint8_t>(v);
    return 1;
  }
  uint32_t n = 0;
  while (v != 0) {
    end[-1 - static_cast<int>(n)] = static_cast<uint8_t>(v);
    v >>= 8;
    ++n;
  }
  end[-1 - static_cast<int>(n)] = static_cast<uint8_t>(0x80 | n);
  return n + 1;
}

// Writes the identifier octets ending just before end; returns their count.
inline uint32_t PutTag(uint8_t* end, ASN1Tag tag) {
  uint8_t head = static_cast<uint8_t>((tag >> 24) & 0xE0u);
  uint32_t number = tag & TM_IDCODE_MASK;
  if (number < 31) {
    end[-1] = static_cast<uint8_t>(head | number);
    return 1;
  }
  uint32_t n = 0;
  uint8_t more = 0;
  do {
    end[-1 - static_cast<int>(n)] = static_cast<uint8_t>((number & 0x7F) | more);
    number >>= 7;
    more = 0x80;
    ++n;
  } while (number != 0);
  end[-1 - static_cast<int>(n)] = static_cast<uint8_t>(head | 0x1F);
  return n + 1;
}

// Identifier and length octets into hdr[kMaxHeader], right-aligned; returns their count.
inline uint32_t BuildHeader(uint8_t* hdr, ASN1Tag tag, int32_t len) {
  uint8_t* end = hdr + kMaxHeader;
  uint32_t n = PutLen(end, len);
  return n + PutTag(end - n, tag);
}

// The last n header bytes of hdr[kMaxHeader] to w; a few bytes, cheaper inline than memcpy.
inline void CopyHeader(uint8_t* w, const uint8_t* hdr, uint32_t n) {
  const uint8_t* src = hdr + kMaxHeader - n;
  for (uint32_t i = 0; i < n; ++i) w[i] = src[i];
}

}  // namespace asn1rt
