// The SHA-1 and MD5 hashes of certificates and CRLs (thumbprints, file names, find by hash).
#pragma once

#include <cstddef>
#include <cstdint>

struct evp_md_st;

namespace platform::cert {

// Both throw std::bad_alloc when the hash cannot be computed (the library out of memory).
void Sha1(const uint8_t* p, size_t n, uint8_t out[20]);
void Md5(const uint8_t* p, size_t n, uint8_t out[16]);
// The SHA-1 of `count` pieces of 20 bytes hashed one after the other, the i-th at piece(i) (a list
// of thumbprints that lie apart, hashed without a copy of them all).
void Sha1Of20s(size_t count, const uint8_t* (*piece)(const void* of, size_t i), const void* of, uint8_t out[20]);
// The sum, as numbers of 160 bits (big-endian, modulo 2^160), of the first 20 bytes of the SHA-256
// of each of `count` pieces of 20 bytes, added to *sum: a digest of a set that one member more or
// less changes by one term (SetSumOf20 with `less`), whatever the others are.
void SetSumOf20s(size_t count, const uint8_t* (*piece)(const void* of, size_t i), const void* of, uint8_t sum[20]);
void SetSumOf20(const uint8_t piece[20], bool less, uint8_t sum[20]);

// SHA-1, fetched from the library once per run (a digest named without a fetch is looked up
// anew at every use); null when the fetch failed (tried again at the next call).
const evp_md_st* Sha1Digest();

}  // namespace platform::cert
