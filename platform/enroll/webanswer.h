// How the CA client object reads a Windows CA's answer to a post of certfnsh.asp: the page's
// verdict (pending, denied, revoked, failed, issued), the Base64 of the issued PKCS #7, and the
// request ID the Set-Cookie header carries. Apart from the exchange so that each reader of the
// server's bytes can be fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

namespace platform::enroll {

struct WebAnswer {
  LONG disposition = 0;          // CR_DISP_*, when the answer reads
  const char* message = "";      // the disposition's words
  std::string certificate;       // issued: the Base64 of the PKCS #7
  LONG requestId = 0;            // the request ID the cookie names, 0 when it names none
};

// The Base64 pieces of an issued page: quoted after "=sPKCS7" (a new request) or quoted lines up to
// the END line (a pending one, polled). False when the page holds neither whole.
bool IssuedPieces(std::string_view body, std::string& base64);

// The request ID in a Set-Cookie header: the decimal number after the first "%5B", 0 when there is
// none or it is not a number from 1 to 2^31-1.
LONG RequestIdInCookie(std::string_view cookie);

// Reads the answer of HTTP status `status`: S_OK with its verdict, E_ACCESSDENIED for 401 and 403,
// the invalid-answer code for another status or a page that says nothing it knows. The request
// ID is read from the cookie of a 200 answer whatever the page says.
HRESULT ReadWebAnswer(DWORD status, std::string_view cookie, std::string_view body, WebAnswer* out);

}  // namespace platform::enroll
