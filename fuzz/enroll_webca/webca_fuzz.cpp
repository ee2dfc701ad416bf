// A Windows CA's pages as the -creatcert and -pendcert commands read them on the plain HTTP road:
// the first byte picks the reader, the rest is the page (or, for the cookie, the Set-Cookie header
// up to the first zero byte and the friendly type after it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "enroll/WebCaAnswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string text;
  switch (data[0] % 4) {
    case 0:
      WebCaRefusalIn(rest);
      break;
    case 1: {
      const size_t zero = rest.find('\0');
      const std::string_view cookie = rest.substr(0, zero);
      // An empty friendly type would match anywhere: the command's is never empty.
      const std::string_view friendly = zero == std::string_view::npos ? std::string_view("SigMora%3A") : rest.substr(zero + 1);
      if (WebCaRequestId(cookie, friendly) < 0) std::abort();
      break;
    }
    case 2:
      WebCaIssuedText(rest, &text);
      break;
    default:
      WebCaPendingText(rest, &text);
      break;
  }
  return 0;
}
