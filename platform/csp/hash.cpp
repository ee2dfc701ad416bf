// Hash objects and certificate hashing.
#include <openssl/err.h>

#include <cstring>

#include "platform/csp/internal.h"

namespace platform::csp {
namespace {

// GOST R 34.11-94 (CryptoPro parameters) of no input. The engine hashes an extra block for empty
// input and gives another value; this is the standard one.
constexpr BYTE kGost94Empty[32] = {0x98, 0x1e, 0x5f, 0x3c, 0xa3, 0x0c, 0x84, 0x14, 0x87, 0x83, 0x0f,
                                   0x84, 0xfb, 0x43, 0x3e, 0x13, 0xac, 0x11, 0x01, 0x56, 0x9b, 0x9c,
                                   0x13, 0x58, 0x4a, 0xc4, 0x83, 0x23, 0x4c, 0xd6, 0x56, 0xc0};

}  // namespace

// The first successful call stores the digest in `value` and sets `finished`; later calls return
// at once, because a digest context can be finalized only once. After a failure `finished` stays
// false and `value` is untouched.
bool FinishHash(Hash& h) {
  if (h.finished) return true;
  if (h.alg == CALG_GR3411 && !h.anyData) {
    h.value.assign(std::begin(kGost94Empty), std::end(kGost94Empty));
  } else {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The mark lets the pop below drop only errors this finalization queued, keeping older entries
    // in the caller's queue.
    ERR_set_mark();
    bool ok = EVP_DigestFinal_ex(h.ctx, out, &len) == 1;
    ERR_pop_to_mark();
    if (!ok) return false;
    h.value.assign(out, out + len);
  }
  h.finished = true;
  return true;
}

}  // namespace platform::csp

using namespace platform::csp;

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if (!hash) return Fail(ERROR_INVALID_PARAMETER);
  if (key) return Fail(NTE_BAD_KEY);
  if (flags) return Fail(NTE_BAD_FLAGS);
  // The provider's own list is asked first, so a digest that DigestFor knows but this provider
  // does not offer is refused like an unknown one.
  const EVP_MD* md = Offers(*p->info, algid) ? DigestFor(algid) : nullptr;
  if (!md) return Fail(NTE_BAD_ALGID);
  auto h = std::make_shared<Hash>();
  h->provider = p;
  h->alg = algid;
  h->md = md;
  h->ctx = EVP_MD_CTX_new();
  // On failure the Hash destructor frees the context, so nothing needs releasing here.
  if (!h->ctx || EVP_DigestInit_ex(h->ctx, md, nullptr) != 1) {
    ERR_clear_error();
    return Fail(NTE_NO_MEMORY);
  }
  *hash = NewHashHandle(std::move(h));
  return TRUE;
}

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags) {
  HashPtr h = GetHash(hash);
  if (!h) return FALSE;
  if (flags) return Fail(NTE_BAD_FLAGS);
  if (!data && len) return Fail(ERROR_INVALID_PARAMETER);
  if (h->finished) return Fail(NTE_BAD_HASH_STATE);
  // An empty piece leaves `anyData` false, so a CALG_GR3411 hash fed only empty pieces still gets
  // the empty-input value in FinishHash.
  if (len) {
    if (EVP_DigestUpdate(h->ctx, data, len) != 1) return Fail(NTE_FAIL);
    h->anyData = true;
  }
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* cbData, DWORD) {
  HashPtr h = GetHash(hash);
  if (!h) return FALSE;
  switch (param) {
    case HP_ALGID: {
      DWORD v = h->alg;
      return CopyOut(&v, sizeof v, data, cbData);
    }
    case HP_HASHSIZE: {
      DWORD v = static_cast<DWORD>(EVP_MD_get_size(h->md));
      return CopyOut(&v, sizeof v, data, cbData);
    }
    case HP_HASHVAL:
      if (!cbData) return Fail(ERROR_INVALID_PARAMETER);
      if (!data) {  // the size alone leaves the hash open
        *cbData = static_cast<DWORD>(EVP_MD_get_size(h->md));
        return TRUE;
      }
      // Reading the value closes the hash: CryptHashData then fails with NTE_BAD_HASH_STATE. The
      // value is kept before CopyOut runs, so a repeated call copies the same bytes.
      if (!FinishHash(*h)) return Fail(NTE_FAIL);
      return CopyOut(h->value.data(), h->value.size(), data, cbData);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  HashPtr h = GetHash(hash);
  if (!h) return FALSE;
  if (flags) return Fail(NTE_BAD_FLAGS);
  if (param != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  // The call passes no length, so `data` must hold a full digest of the hash's algorithm, for
  // example 32 bytes for CALG_SHA_256. A value already there is replaced, and setting `finished`
  // keeps FinishHash from touching the context.
  h->value.assign(data, data + EVP_MD_get_size(h->md));
  h->finished = true;
  return TRUE;
}

BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy) {
  HashPtr h = GetHash(hash);
  if (!h) return FALSE;
  if (reserved || !copy) return Fail(ERROR_INVALID_PARAMETER);
  if (flags) return Fail(NTE_BAD_FLAGS);
  auto c = std::make_shared<Hash>();
  c->provider = h->provider;
  c->alg = h->alg;
  c->md = h->md;
  // The flag must go with the copied context, or a copy of a CALG_GR3411 hash that has taken data
  // would finish with the empty-input value.
  c->anyData = h->anyData;
  c->finished = h->finished;
  c->value = h->value;
  c->ctx = EVP_MD_CTX_new();
  // A finished hash keeps only its value; its digest context is spent.
  bool ok = c->ctx && (h->finished ? EVP_DigestInit_ex(c->ctx, h->md, nullptr) == 1
                                   : EVP_MD_CTX_copy_ex(c->ctx, h->ctx) == 1);
  if (!ok) {
    ERR_clear_error();
    return Fail(NTE_NO_MEMORY);
  }
  *copy = NewHashHandle(std::move(c));
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (!DropHashHandle(hash)) return Fail(NTE_BAD_HASH);
  return TRUE;
}

// Hashes in one call without a hash handle. A provider handle is checked only when nonzero and
// does not limit the algorithm; an `algid` of 0 means SHA-1.
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY prov, ALG_ID algid, DWORD, const BYTE* encoded, DWORD cbEncoded,
                          BYTE* computedHash, DWORD* cbComputedHash) {
  if (prov && !GetProvider(prov)) return FALSE;
  if (!cbComputedHash || (!encoded && cbEncoded)) return Fail(ERROR_INVALID_PARAMETER);
  if (algid == 0) algid = CALG_SHA1;
  const EVP_MD* md = DigestFor(algid);
  if (!md) return Fail(NTE_BAD_ALGID);
  size_t size = static_cast<size_t>(EVP_MD_get_size(md));
  // The size is settled before any hashing, so a call that ends here computes no digest.
  if (BOOL result; !BeginOut(size, computedHash, cbComputedHash, &result)) return result;
  Hash h;
  h.alg = algid;
  h.md = md;
  h.ctx = EVP_MD_CTX_new();
  if (!h.ctx || EVP_DigestInit_ex(h.ctx, md, nullptr) != 1 || (cbEncoded && EVP_DigestUpdate(h.ctx, encoded, cbEncoded) != 1)) {
    ERR_clear_error();
    return Fail(NTE_FAIL);
  }
  // FinishHash reads this flag to choose the empty-input value for CALG_GR3411, so it must be set
  // before that call.
  h.anyData = cbEncoded > 0;
  if (!FinishHash(h)) return Fail(NTE_FAIL);
  return CopyOut(h.value.data(), h.value.size(), computedHash, cbComputedHash);
}
