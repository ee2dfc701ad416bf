// Fuzz target: BerDecode_Certificate and BerDecode_CertificateList on arbitrary bytes. A value
// that decodes is encoded again (and must decode again), copied and freed; every failure must be
// a status with its error stack.
#include <cstddef>
#include <cstdint>

#include "asn1data/PKIX1Explicit88.h"
#include "fuzz/asn1data/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  using namespace asn1data;
  using asn1fuzz::exercise;
  exercise<ASN1T_Certificate, ASN1C_Certificate>(data, size, &Copy_Certificate, &Free_Certificate);
  exercise<ASN1T_CertificateList, ASN1C_CertificateList>(data, size, &Copy_CertificateList,
                                                         &Free_CertificateList);
  return 0;
}
