/*
 * Plain substring searches pull a refusal, a request ID and Base64 text out of a server's reply.
 * The readers share no state and don't call one another. Both text readers clear their output
 * first, and a false return can leave earlier pieces in it.
 */
#include "enroll/WebCaAnswer.h"

#include <cstdint>

namespace {

bool Holds(std::string_view body, std::string_view marker) { return body.find(marker) != std::string_view::npos; }

}  // namespace

WebCaRefusal WebCaRefusalIn(std::string_view body) {
  // Order decides when a page holds several markers: denied wins over revoked, revoked over
  // failed.
  if (Holds(body, "locDenied")) return WebCaRefusal::kDenied;
  if (Holds(body, "locIssRev")) return WebCaRefusal::kRevoked;
  if (Holds(body, "locReqFailed")) return WebCaRefusal::kFailed;
  return WebCaRefusal::kNone;
}

LONG WebCaRequestId(std::string_view cookie, std::string_view friendly) {
  const size_t at = cookie.find(friendly);
  if (at == std::string_view::npos) return 0;
  size_t pos = at;
  while (pos > 0 && cookie.compare(pos, 3, "%5B") != 0) --pos;
  if (pos == 0) return 0;
  int64_t value = 0;
  // The bound stops the loop before 64 bits can overflow: 2147483648 ends it whatever digits
  // follow, and the range check below then gives 0.
  for (size_t i = pos + 3; i < cookie.size() && cookie[i] >= '0' && cookie[i] <= '9' && value <= 0x7FFFFFFF; ++i)
    value = value * 10 + (cookie[i] - '0');
  if (value <= 0 || value > 0x7FFFFFFF) return 0;
  return static_cast<LONG>(value);
}

bool WebCaIssuedText(std::string_view body, std::string* text) {
  text->clear();
  for (size_t pos = body.find("=sPKCS7", 1); pos != std::string_view::npos; pos = body.find("=sPKCS7", pos)) {
    const size_t open = body.find('"', pos + 7);
    if (open == std::string_view::npos) return false;
    const size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    text->append(body, open + 1, close - open - 1);
    *text += '\n';
    pos = close + 1;
  }
  // A page without the marker also ends here, with empty text.
  return true;
}

bool WebCaPendingText(std::string_view body, std::string* text) {
  text->clear();
  size_t pos = body.find("vbNewLine", 1);
  if (pos == std::string_view::npos) return false;
  for (;;) {
    const size_t open = body.find('"', pos);
    if (open == std::string_view::npos) return false;
    // Tested before the closing quote is sought, so the END line needs none.
    if (open + 1 < body.size() && body[open + 1] == '-') return true;
    const size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    text->append(body, open + 1, close - open - 1);
    *text += '\n';
    pos = body.find("vbNewLine", close + 1);
    if (pos == std::string_view::npos) return false;
  }
}
