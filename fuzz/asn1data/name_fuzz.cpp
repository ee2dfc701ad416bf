// Fuzz target: BerDecode_Name (every attribute value through the attribute set) and
// BerDecode_ORAddress on arbitrary bytes, with the checks of exercise().
#include <cstddef>
#include <cstdint>

#include "asn1data/PKIX1Explicit88.h"
#include "fuzz/asn1data/exercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  using namespace asn1data;
  using asn1fuzz::exercise;
  exercise<ASN1T_Name, ASN1C_Name>(data, size, &Copy_Name, &Free_Name);
  exercise<ASN1T_ORAddress, ASN1C_ORAddress>(data, size, &Copy_ORAddress, &Free_ORAddress);
  return 0;
}
