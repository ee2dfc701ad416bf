// The checks every BER fuzz target of the generated types makes on one input: a value that decodes
// is encoded again (and must decode again), copied and freed; every failure must be a status with
// its error stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "asn1/runtime/asn1rt.h"

namespace asn1fuzz {

template <typename T, typename C>
inline void exercise(const uint8_t* data, size_t size, int (*copy)(ASN1RunContext*, const T*, T*),
                     void (*release)(ASN1RunContext*, T*)) {
  ASN1BERDecodeBuffer in(data, static_cast<uint32_t>(size));
  T value;
  C decoder(in, value);
  if (decoder.Decode() < 0) {
    const ASN1ErrorInfo& err = in.getErrorInfo();
    if (err.firstStatus >= 0 || err.count == 0) std::abort();
    return;
  }
  ASN1BEREncodeBuffer out;
  C encoder(out, value);
  int len = encoder.Encode();
  if (len > 0) {
    ASN1BERDecodeBuffer again(out.getMsgPtr(), static_cast<uint32_t>(len));
    T second;
    C redecoder(again, second);
    if (redecoder.Decode() < 0) std::abort();
  }
  T duplicate;
  if (copy(out.getContext(), &value, &duplicate) == 0) release(out.getContext(), &duplicate);
  release(in.getContext(), &value);
}

}  // namespace asn1fuzz
