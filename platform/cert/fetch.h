// Downloads of CRLs named by distribution points, and the capped reading of a download's body
// that they share with the OCSP requests.
#pragma once

#include <string>

#include "platform/cert/der.h"

namespace platform::http {
class Transfer;
}

namespace platform::cert {

// True for an http:// or https:// URL of printable ASCII that is not absurdly long.
bool IsFetchableUrl(const std::string& url);
// The body of a 200 answer to a GET of `url`: at most 64 MiB within 15 seconds (5 to connect);
// false on any failure, with `out` empty.
bool FetchUrl(const std::string& url, Bytes* out);

// The rest of a transfer's body appended to `out`, which holds at most `cap` bytes (the
// transfer's own limit): its buffer grows in powers of two up to the cap and never past it, so a
// body at its cap takes the cap's memory, not the next doubling's. False with `out` emptied and
// its memory released on any failure.
bool ReadBodyWithin(http::Transfer& transfer, size_t cap, Bytes* out);

}  // namespace platform::cert
