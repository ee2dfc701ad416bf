// How the -creatcert and -pendcert commands read a Windows CA's pages on the plain HTTP road: the
// refusal a page says, the request ID its Set-Cookie header carries, and the Base64 of the answer
// an issued page holds. Apart from the exchange and its messages so that each reader of the
// server's bytes can be fuzzed on its own.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/types.h"

enum class WebCaRefusal { kNone, kDenied, kRevoked, kFailed };

// The refusal the page's markers say (denied, issued then revoked, failed), kNone for none.
WebCaRefusal WebCaRefusalIn(std::string_view body);

// The request ID in the cookie: the number after the nearest "%5B" before our friendly type; 0 when
// the friendly type is not there, no "%5B" comes before it, or the number is not from 1 to 2^31-1.
LONG WebCaRequestId(std::string_view cookie, std::string_view friendly);

// The answer to a new request: every quoted piece after "=sPKCS7", in order, each followed by a
// newline. False when a piece is not quoted whole.
bool WebCaIssuedText(std::string_view body, std::string* text);

// The answer to a pending request, polled: the quoted lines after the first "vbNewLine", each
// followed by a newline, up to the one that begins with '-' (the END line). False when the page
// ends first.
bool WebCaPendingText(std::string_view body, std::string* text);
