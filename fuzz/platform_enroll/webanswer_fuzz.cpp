// A Windows CA's answer to a post of certfnsh.asp as the CA client object reads it: the HTTP status
// (from the first byte: 200 three times in four, else 401 or 500), the Set-Cookie header up to
// the first zero byte, and the page after it. The reading's promises are held: a request ID is a
// number from 0 to 2^31-1, an issued answer carries its Base64, no other does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/enroll/certcli.h"
#include "platform/enroll/webanswer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const DWORD status = data[0] % 4 != 3 ? 200 : (data[0] & 0x10) ? 401 : 500;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const size_t zero = rest.find('\0');
  const std::string_view cookie = rest.substr(0, zero);
  const std::string_view body = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  platform::enroll::WebAnswer answer;
  const HRESULT hr = platform::enroll::ReadWebAnswer(status, cookie, body, &answer);
  if (answer.requestId < 0) std::abort();
  if (SUCCEEDED(hr) && (answer.disposition == CR_DISP_ISSUED) == answer.certificate.empty()) std::abort();
  if (FAILED(hr) && !answer.certificate.empty()) std::abort();
  std::string pieces;
  platform::enroll::IssuedPieces(rest, pieces);
  if (platform::enroll::RequestIdInCookie(rest) < 0) std::abort();
  return 0;
}
