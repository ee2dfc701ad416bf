// Downloads of CRLs named by distribution points.
#pragma once

#include <string>

#include "platform/cert/der.h"

namespace platform::cert {

// True for an http:// or https:// URL of printable ASCII that is not absurdly long.
bool IsFetchableUrl(const std::string& url);
// The body of a 200 answer to a GET of `url`: at most 64 MiB within 15 seconds (5 to connect);
// false on any failure, with `out` empty.
bool FetchUrl(const std::string& url, Bytes* out);

}  // namespace platform::cert
