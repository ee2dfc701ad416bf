// Message digests fetched from the library explicitly: a digest named without a fetch is looked up
// anew at every use, so callers keep what this returns (one fetch per run for each name).
#pragma once

struct evp_md_st;

namespace platform {

// The digest the library knows by `name`, or null when no provider has it; a failed fetch leaves
// nothing on the library's error queue.
const evp_md_st* FetchDigest(const char* name);

}  // namespace platform
