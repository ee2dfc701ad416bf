// The SHA-1 and MD5 hashes of certificates and CRLs (thumbprints, file names, find by hash).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::cert {

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]);
void Md5(const uint8_t* p, size_t n, uint8_t out[16]);

}  // namespace platform::cert
