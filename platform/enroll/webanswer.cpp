/*
 * Turns the HTTP status, cookie and page text of a CA's web answer into a WebAnswer by plain
 * substring search; no HTML or script is parsed. ReadWebAnswer is the entry: it settles the status
 * first, then the request ID, then the page's verdict, and calls IssuedPieces only when no other
 * marker matched. The readers keep no state between calls.
 */
#include "platform/enroll/webanswer.h"

#include <cstdint>

#include "platform/base/errors.h"
#include "platform/enroll/certcli.h"
#include "platform/http/wininet.h"

namespace platform::enroll {

namespace {

constexpr HRESULT kBadAnswer = HRESULT_FROM_WIN32(ERROR_HTTP_INVALID_SERVER_RESPONSE);

bool Holds(std::string_view body, std::string_view marker) { return body.find(marker) != std::string_view::npos; }

}  // namespace

bool IssuedPieces(std::string_view body, std::string& base64) {
  base64.clear();
  // Each piece is the next quoted string after a marker, joined in page order: =sPKCS7 & "MIIB"
  // then =sPKCS7 & "Qw==" gives MIIBQw==. A missing quote fails the whole page, leaving earlier
  // pieces in `base64` for the caller to clear.
  for (size_t pos = body.find("=sPKCS7"); pos != std::string_view::npos; pos = body.find("=sPKCS7", pos)) {
    const size_t open = body.find('"', pos + 7);
    const size_t close = open == std::string_view::npos ? open : body.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    base64.append(body, open + 1, close - open - 1);
    pos = close + 1;
  }
  if (!base64.empty()) return true;
  const size_t begin = body.find("-BEGIN ");
  if (begin == std::string_view::npos) return false;
  for (size_t pos = body.find("vbNewLine", begin); pos != std::string_view::npos; pos = body.find("vbNewLine", pos)) {
    const size_t open = body.find('"', pos);
    if (open == std::string_view::npos || open + 1 >= body.size()) return false;
    // A quoted line starting with a dash ends the block, since Base64 has no dash.
    if (body[open + 1] == '-') return !base64.empty();
    const size_t close = body.find('"', open + 1);
    if (close == std::string_view::npos) return false;
    base64.append(body, open + 1, close - open - 1);
    pos = close + 1;
  }
  // The lines ran out before a closing armour line, so a truncated page is not taken as whole.
  return false;
}

LONG RequestIdInCookie(std::string_view cookie) {
  const size_t at = cookie.find("%5B");
  if (at == std::string_view::npos) return 0;
  // Read digit by digit, bounded: a number past 2^31-1 names no request (strtol's long would have
  // wrapped to another request's ID on the way to a LONG).
  int64_t value = 0;
  size_t i = at + 3;
  // Stops at the first non-digit: "%5B17%5D" gives 17.
  for (; i < cookie.size() && cookie[i] >= '0' && cookie[i] <= '9'; ++i) {
    value = value * 10 + (cookie[i] - '0');
    if (value > 0x7FFFFFFF) return 0;
  }
  return static_cast<LONG>(value);
}

HRESULT ReadWebAnswer(DWORD status, std::string_view cookie, std::string_view body, WebAnswer* out) {
  *out = WebAnswer();
  if (status == 401 || status == 403) return E_ACCESSDENIED;
  if (status != 200) return kBadAnswer;
  out->requestId = RequestIdInCookie(cookie);
  // S_OK means only that the page was understood, so callers must check the disposition even then.
  const auto verdict = [out](LONG disposition, const char* message) {
    out->disposition = disposition;
    out->message = message;
    return S_OK;
  };
  if (Holds(body, "locTimeoutWarning")) return verdict(CR_DISP_UNDER_SUBMISSION, "Taken Under Submission");
  if (Holds(body, "locDenied")) return verdict(CR_DISP_DENIED, "Denied by Policy Module");
  if (Holds(body, "locIssRev")) return verdict(CR_DISP_REVOKED, "Revoked");
  if (Holds(body, "locReqFailed")) return verdict(CR_DISP_ERROR, "Error");
  if (!IssuedPieces(body, out->certificate)) {
    out->certificate.clear();
    return kBadAnswer;
  }
  return verdict(CR_DISP_ISSUED, "Issued");
}

}  // namespace platform::enroll
