// SHA256_Init and its kin (SetSumOf20s) are kept by the library as deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "platform/cert/digest.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/crypto/digests.h"

namespace platform::cert {


const EVP_MD* Sha1Digest() {
  static std::atomic<const EVP_MD*> md{nullptr};
  return FetchDigestOnce(md, "SHA1");
}

namespace {

// A hash that could not be computed (the library could not fetch the digest or make its context:
// both digests are in every build of the library, so memory ran out) never passes as a value: a
// certificate would be stored under, found by or skipped for a name that is not its own.
void Digest(const uint8_t* p, size_t n, uint8_t* out, unsigned size, const EVP_MD* md) {
  if (md == nullptr) throw std::bad_alloc();
  unsigned len = size;
  if (EVP_Digest(p, n, out, &len, md, nullptr) != 1 || len != size) throw std::bad_alloc();
}

}  // namespace

void Sha1(const uint8_t* p, size_t n, uint8_t out[20]) { Digest(p, n, out, 20, Sha1Digest()); }

void Sha1Of20s(size_t count, const uint8_t* (*piece)(const void* of, size_t i), const void* of, uint8_t out[20]) {
  const EVP_MD* md = Sha1Digest();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(md != nullptr ? EVP_MD_CTX_new() : nullptr, EVP_MD_CTX_free);
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) throw std::bad_alloc();
  uint8_t batch[20 * 128];  // pieces handed to the library a batch at a time
  for (size_t i = 0; i < count;) {
    size_t n = 0;
    for (; n < 128 && i < count; ++n, ++i) std::memcpy(batch + 20 * n, piece(of, i), 20);
    if (EVP_DigestUpdate(ctx.get(), batch, 20 * n) != 1) throw std::bad_alloc();
  }
  unsigned len = 20;
  if (EVP_DigestFinal_ex(ctx.get(), out, &len) != 1 || len != 20) throw std::bad_alloc();
}

namespace {

// *sum plus (or minus) the number of 160 bits `term`, both big-endian.
void AddTerm(const uint8_t term[20], bool less, uint8_t sum[20]) {
  unsigned carry = less ? 1 : 0;  // minus: plus the complement, plus one
  for (int i = 19; i >= 0; --i) {
    const unsigned v = sum[i] + static_cast<unsigned>(less ? static_cast<uint8_t>(~term[i]) : term[i]) + carry;
    sum[i] = static_cast<uint8_t>(v);
    carry = v >> 8;
  }
}

const EVP_MD* Sha256Digest() {
  static std::atomic<const EVP_MD*> md{nullptr};
  return FetchDigestOnce(md, "SHA256");
}

}  // namespace

void SetSumOf20s(size_t count, const uint8_t* (*piece)(const void* of, size_t i), const void* of, uint8_t sum[20]) {
  // The library's own SHA-256 of each piece: a listing of many thousands is summed at each lookup,
  // and a context set up and cleared through the digest's provider for each 20 bytes costs twice
  // the hash itself.
  for (size_t i = 0; i < count; ++i) {
    uint8_t h[32];
    SHA256_CTX ctx;
    if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, piece(of, i), 20) != 1 || SHA256_Final(h, &ctx) != 1)
      throw std::bad_alloc();
    AddTerm(h, false, sum);
  }
}

void SetSumOf20(const uint8_t piece[20], bool less, uint8_t sum[20]) {
  uint8_t h[32];
  Digest(piece, 20, h, 32, Sha256Digest());
  AddTerm(h, less, sum);
}

void Md5(const uint8_t* p, size_t n, uint8_t out[16]) {
  static std::atomic<const EVP_MD*> md{nullptr};
  Digest(p, n, out, 16, FetchDigestOnce(md, "MD5"));
}

}  // namespace platform::cert
