// The open-type path: elements taken as bytes (copied and in place), embedded again with
// xe_OpenType, and decoded as a fresh buffer the way generated open-type decoders do.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "asn1/runtime/asn1rt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  ASN1RunContext c;
  if (rtContextInitDefault(&c, nullptr) != 0) return 0;
  ASN1RunContext enc;
  rtContextInitDefault(&enc, nullptr);
  xe_setBuffer(&enc);
  rtContextSetBuffer(&c, size > 0 ? data : reinterpret_cast<const uint8_t*>(""), static_cast<uint32_t>(size));
  for (int round = 0; round < 2; ++round) {
    c.byteIndex = 0;
    if (round == 1) rtContextSetFlag(&c, ASN1OPENTYPEINMSG);
    for (int i = 0; i < 64; ++i) {
      const uint8_t* ot = nullptr;
      uint32_t n = 0;
      uint32_t before = c.byteIndex;
      int stat = xd_OpenType(&c, &ot, &n);
      if (stat != 0 || n == 0) break;
      if (c.byteIndex - before != n) abort();
      // Embedding the same bytes must accept exactly what was taken.
      if (xe_OpenType(&enc, ot, n) != static_cast<int>(n)) abort();
      if (n > 1 && xe_OpenType(&enc, ot, n - 1) >= 0) abort();
      // Decode the element as its own buffer, as an open-type decoder does.
      ASN1RunContext saved;
      rtContextCopyBuffer(&saved, &c);
      ASN1Tag tag;
      int32_t total;
      if (xd_setBuffer(&c, ot, static_cast<int32_t>(n), &tag, &total) == 0) {
        int count;
        xd_count(&c, static_cast<int32_t>(n), &count);
        int32_t len;
        xd_match(&c, TM_CTXT | 0, &len, XM_SKIP | XM_SEEK_FIRST);
      }
      rtContextCopyBuffer(&c, &saved);
    }
  }
  rtContextFree(&enc);
  rtContextFree(&c);
  return 0;
}
