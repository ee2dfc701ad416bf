// Message digests fetched from the library explicitly: a digest named without a fetch is looked up
// anew at every use, so callers keep what this returns (one fetch per run for each name).
#pragma once

#include <atomic>

struct evp_md_st;

namespace platform {

// The digest the library knows by `name`, or null when no provider has it; a failed fetch leaves
// nothing on the library's error queue.
const evp_md_st* FetchDigest(const char* name);

// The digest `name` fetched once per run and kept in `kept`; a fetch that failed (the library out
// of memory) is not kept, so the next use tries again rather than finding none for the rest of
// the run.
const evp_md_st* FetchDigestOnce(std::atomic<const evp_md_st*>& kept, const char* name);

// A digest the library knows by name only (the GOST engine's), looked up once per run as above.
const evp_md_st* DigestByNameOnce(std::atomic<const evp_md_st*>& kept, const char* name);

}  // namespace platform
