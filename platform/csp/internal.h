// Shared pieces of the provider stand-in: the provider table, handle objects, the GOST engine,
// digests and key containers on disk. Not for use outside platform/csp and its tools and tests.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"  // Fail
#include "platform/base/sizeprotocol.h"  // CopyOut
#include "platform/csp/wincrypt_csp.h"

namespace platform::csp {

using platform::BeginOut;
using platform::CopyOut;
using platform::Fail;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::shared_ptr<EVP_PKEY>;
inline PkeyPtr WrapPkey(EVP_PKEY* k) { return PkeyPtr(k, PkeyFree()); }

// ---- GOST algorithms and digests (the engine: platform/crypto/gost_engine.h) ----
bool IsGostAlg(ALG_ID alg);
// The digest of a hash ALG_ID, or null when unknown or unsupported here.
const EVP_MD* DigestFor(ALG_ID alg);

// ---- Providers ----
enum class Family { kRsa, kGost2001, kGost2012_256, kGost2012_512 };

struct AlgEntry {
  ALG_ID id;
  DWORD defaultLen, minLen, maxLen;
  DWORD protocols;
  const char* name;
  const char* longName;
};

struct ProviderInfo {
  const char* name;
  DWORD type;
  Family family;
  const AlgEntry* algs;
  size_t algCount;
};

const ProviderInfo* ProviderByName(const std::string& name);
size_t ProviderCount();
const ProviderInfo& ProviderAt(size_t i);
bool IsGostFamily(Family f);
bool SameKeyFamily(DWORD typeA, DWORD typeB);
// The algorithms a provider offers now (none for GOST providers without the engine).
size_t OfferedAlgCount(const ProviderInfo& p);
bool Offers(const ProviderInfo& p, ALG_ID alg);

// ---- Key containers ----
class Container;

struct KeyPair {
  PkeyPtr pub;        // always
  PkeyPtr priv;       // loaded on first use
  ALG_ID alg = 0;
  std::vector<BYTE> spki;  // a container's pair: the DER SubjectPublicKeyInfo it stores
};

struct Provider {
  const ProviderInfo* info = nullptr;
  bool verifyContext = false;
  bool machine = false;
  bool silent = false;
  std::shared_ptr<Container> container;  // null for verify contexts
  std::atomic<int> refs{1};
  std::mutex mutex;                       // guards the cursors and the verify context's keys
  DWORD algCursor = 0;
  std::vector<std::string> containerNames;
  bool containersListed = false;
  size_t containerCursor = 0;
  std::shared_ptr<KeyPair> ephemeral[2];  // key pairs of a verify context, by key spec - 1
};
using ProviderPtr = std::shared_ptr<Provider>;

struct Key {
  ProviderPtr provider;
  DWORD spec = 0;  // 0 for an imported public key
  ALG_ID alg = 0;
  std::shared_ptr<KeyPair> pair;
};
using KeyPtr = std::shared_ptr<Key>;

struct Hash {
  ProviderPtr provider;
  ALG_ID alg = 0;
  const EVP_MD* md = nullptr;
  EVP_MD_CTX* ctx = nullptr;
  bool anyData = false;
  bool finished = false;
  std::vector<BYTE> value;
  ~Hash() { EVP_MD_CTX_free(ctx); }
};
using HashPtr = std::shared_ptr<Hash>;

// Handles: provider handles count references; key and hash handles are owned once.
HCRYPTPROV NewProviderHandle(ProviderPtr p);
ProviderPtr GetProvider(HCRYPTPROV h);  // sets NTE_BAD_UID when invalid
HCRYPTKEY NewKeyHandle(KeyPtr k);
KeyPtr GetKey(HCRYPTKEY h);  // sets NTE_BAD_KEY when invalid
bool DropKeyHandle(HCRYPTKEY h);
HCRYPTHASH NewHashHandle(HashPtr h);
HashPtr GetHash(HCRYPTHASH h);  // sets NTE_BAD_HASH when invalid
bool DropHashHandle(HCRYPTHASH h);
bool ReleaseProviderHandle(HCRYPTPROV h);
bool AddProviderRef(HCRYPTPROV h);

// Finishes a hash (GOST R 34.11-94 of no data gives the standard value) and returns its value.
bool FinishHash(Hash& h);

// The key algorithms of a family, and the family of a key.
ALG_ID SignAlgFor(Family f);
ALG_ID ExchangeAlgFor(Family f);
// Signs a finished digest; returns the signature in OpenSSL's (big-endian) form.
DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest, bool noHashOid,
                 std::vector<BYTE>& signature);
// An RSA public key from its DER SubjectPublicKeyInfo, read without the library's decoders (the
// caller frees it); null when `der` is not an rsaEncryption key in the usual form.
EVP_PKEY* ReadRsaPublicKey(const BYTE* der, size_t size);
// The public key of a CERT_PUBLIC_KEY_INFO (the caller frees it), null when not readable.
EVP_PKEY* ImportPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info);
// 0 when the key pair of (provider, key spec) holds the public key `info` (a certificate's), else
// the platform's code (NTE_BAD_PUBLIC_KEY when it holds another).
DWORD MatchPublicKeyInfo(HCRYPTPROV prov, DWORD spec, const CERT_PUBLIC_KEY_INFO& info);
// The key pair of (provider, key spec): its public key, and with `unlock` its private key (which may
// ask for the container's PIN). 0 or the platform's code.
DWORD KeyPairFor(HCRYPTPROV prov, DWORD spec, bool unlock, PkeyPtr* pub, PkeyPtr* priv);
// 0 when the signature is valid, else the platform's code.
DWORD VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest, bool noHashOid,
                   const std::vector<BYTE>& signature);

}  // namespace platform::csp
