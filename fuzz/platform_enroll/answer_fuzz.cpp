// A CA's answer as the enrollment engine reads it before installing: DER, Base64 or PEM text of a
// certificate or a PKCS #7 bundle.
#include <cstddef>
#include <cstdint>

#include "platform/enroll/engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t count = 0;
  platform::enroll::CountAnswerCertificates(data, size, &count);
  return 0;
}
