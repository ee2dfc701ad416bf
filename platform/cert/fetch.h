// Downloads of CRLs named by distribution points.
#pragma once

#include <string>

#include "platform/cert/der.h"
#include "platform/http/core.h"

namespace platform::cert {

// True for an http:// or https:// URL of printable ASCII that is not absurdly long.
bool IsFetchableUrl(const std::string& url);
// The body of a 200 answer to a GET of `url`: at most 64 MiB within 15 seconds (5 to connect);
// false on any failure, with `out` empty.
bool FetchUrl(const std::string& url, Bytes* out);

// The rest of a transfer's body appended to `out`, which holds at most `cap` bytes (the
// transfer's own limit): its buffer grows in powers of two up to the cap and never past it, so a
// body at its cap costs the cap and the copy of half of it, not the next doubling. False with
// `out` empty on any failure.
bool ReadBodyWithin(http::Transfer& transfer, size_t cap, Bytes* out);

}  // namespace platform::cert
