// Fuzz target: BerDecode_Certificate and BerDecode_CertificateList on arbitrary bytes. A value
// that decodes is encoded again (and must decode again), copied and freed; every failure must be
// a status with its error stack.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "asn1data/PKIX1Explicit88.h"

namespace {

template <typename T, typename C>
void exercise(const uint8_t* data, size_t size, int (*copy)(ASN1RunContext*, const T*, T*),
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  using namespace asn1data;
  exercise<ASN1T_Certificate, ASN1C_Certificate>(data, size, &Copy_Certificate, &Free_Certificate);
  exercise<ASN1T_CertificateList, ASN1C_CertificateList>(data, size, &Copy_CertificateList,
                                                         &Free_CertificateList);
  return 0;
}
