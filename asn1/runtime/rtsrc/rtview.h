// The bounded read view every decoder reads through, the run-time's and the platform's DER
// readers alike. A view is a (pointer, bytes left) pair; each read checks the bound and
// advances, so a length taken from the input can never carry a read past the data.
#pragma once

#include <cstdint>

#include "asn1/runtime/rtsrc/asn1type.h"

namespace asn1rt {

struct ByteView {
  const uint8_t* p;
  uint32_t left;

  bool empty() const { return left == 0; }
  bool peek(uint8_t& b) const {
    if (left == 0) return false;
    b = *p;
    return true;
  }
  bool get(uint8_t& b) {
    if (left == 0) return false;
    b = *p++;
    --left;
    return true;
  }
  bool skip(uint32_t n) {
    if (n > left) return false;
    p += n;
    left -= n;
    return true;
  }
  bool take(uint32_t n, const uint8_t*& out) {
    if (n > left) return false;
    out = p;
    p += n;
    left -= n;
    return true;
  }
};

// The unread part of a context's buffer, and moving the cursor to where a view stopped.
inline ByteView ContextView(const ASN1RunContext* c) {
  uint32_t left = c->size > c->byteIndex ? c->size - c->byteIndex : 0;
  return ByteView{c->data + c->byteIndex, left};
}
inline void Commit(ASN1RunContext* c, const ByteView& v) {
  c->byteIndex = static_cast<uint32_t>(v.p - c->data);
}
inline uint32_t Remaining(const ASN1RunContext* c) {
  return c->size > c->byteIndex ? c->size - c->byteIndex : 0;
}

}  // namespace asn1rt
