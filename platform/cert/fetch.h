// Downloads of CRLs named by distribution points, and the capped reading of a download's body
// that they share with the OCSP requests.
#pragma once

#include <string>

#include "platform/cert/der.h"
#include "platform/http/core.h"

namespace platform::cert {

// Why a download gave nothing: words for a note ("too many open files (no descriptor was free
// for a connection)", "the server answered with status 404", the TLS library's reason), and the
// system's code when the want was the process's own rather than the server's: no descriptor free
// (ERROR_TOO_MANY_OPEN_FILES) or no memory (ERROR_NOT_ENOUGH_MEMORY); 0 otherwise.
struct FetchFailure {
  std::string text;
  DWORD localCode = 0;
};

// True for an http:// or https:// URL of printable ASCII that is not absurdly long.
bool IsFetchableUrl(const std::string& url);
// The body of a 200 answer to a GET of `url`: at most 64 MiB within 15 seconds (5 to connect);
// false on any failure, with `out` empty and `why` (when given) saying what failed.
bool FetchUrl(const std::string& url, Bytes* out, FetchFailure* why = nullptr);

// The rest of a transfer's body appended to `out`, which holds at most `cap` bytes (the
// transfer's own limit): its buffer grows in powers of two up to the cap and never past it, so a
// body at its cap takes the cap's memory, not the next doubling's. False with `out` emptied and
// its memory released on any failure, `why` (when given) saying what failed.
bool ReadBodyWithin(http::Transfer& transfer, size_t cap, Bytes* out, FetchFailure* why = nullptr);

// `why` filled for a transfer that failed with `failure` (the transport's own words from
// `transfer`).
void NoteTransferFailure(const http::Transfer& transfer, http::Failure failure, FetchFailure* why);

}  // namespace platform::cert
