// Key pairs: generation, container keys, parameters, public-key export and import, signing and
// verification of hashes, and the import of existing key pairs.
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "platform/crypto/cryptoerrors.h"
#include "platform/crypto/gost_engine.h"
#include "platform/csp/container.h"

namespace platform::csp {
namespace {

// Drops, on leaving the scope, the library errors queued inside it. A return expression is
// evaluated before the destructor runs, so LibraryFailure in a return statement can still read the
// queue.
struct ErrMark {
  ErrMark() { ERR_set_mark(); }
  ~ErrMark() { ERR_pop_to_mark(); }
};

// The code of a failed call of the library since its error queue was emptied: the system's reason
// when its source of randomness failed, else `otherwise`.
DWORD LibraryFailure(HRESULT otherwise) { return platform::TakeCryptoFailure(static_cast<DWORD>(otherwise)); }

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// The key spec a CryptGenKey algorithm asks for; 0 when the provider makes no such key.
DWORD SpecFor(const ProviderInfo& p, ALG_ID alg) {
  // The two key specs are accepted as algorithms themselves and come back unchanged; otherwise the
  // family's signing or exchange algorithm decides.
  if (alg == AT_KEYEXCHANGE || alg == AT_SIGNATURE) return alg;
  if (alg == SignAlgFor(p.family)) return AT_SIGNATURE;
  if (alg == ExchangeAlgFor(p.family)) return AT_KEYEXCHANGE;
  return 0;
}

// Returns 0 with a new key that the caller must free, or an error code. `bits` counts for RSA
// only; the size of a GOST key follows from its family.
DWORD Generate(Family family, DWORD bits, EVP_PKEY** out) {
  ErrMark mark;
  // LibraryFailure looks at what was queued since the queue was emptied, so a leftover error from
  // earlier work must not be there to be taken for this call's reason.
  ERR_clear_error();
  int nid = EVP_PKEY_RSA;
  const char* paramset = nullptr;
  switch (family) {
    case Family::kRsa:
      break;
    case Family::kGost2001:
      nid = NID_id_GostR3410_2001;
      paramset = "A";
      break;
    case Family::kGost2012_256:
      nid = NID_id_GostR3410_2012_256;
      paramset = "A";
      break;
    case Family::kGost2012_512:
      nid = NID_id_GostR3410_2012_512;
      paramset = "A";
      break;
  }
  CtxPtr ctx(EVP_PKEY_CTX_new_id(nid, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return LibraryFailure(NTE_BAD_ALGID);
  if (family == Family::kRsa) {
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) != 1) return LibraryFailure(NTE_BAD_FLAGS);
  } else if (EVP_PKEY_CTX_ctrl_str(ctx.get(), "paramset", paramset) != 1) {
    return LibraryFailure(NTE_FAIL);
  }
  *out = nullptr;
  // With a null target the library allocates the key; otherwise it would write into the object
  // already there.
  if (EVP_PKEY_keygen(ctx.get(), out) != 1) return LibraryFailure(NTE_FAIL);
  return 0;
}

// The key pair of a spec in a provider (its container's, or a verify context's own).
DWORD PairOf(Provider& p, DWORD spec, std::shared_ptr<KeyPair>& out) {
  // This check also guards the index below: only specs 1 and 2 pass, giving slots 0 and 1.
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return static_cast<DWORD>(NTE_BAD_KEY);
  if (p.container) return p.container->GetPair(spec, out);
  // CryptGenKey replaces these slots under the same mutex. The shared pointer copied out keeps the
  // pair alive if its slot is replaced later.
  std::lock_guard<std::mutex> guard(p.mutex);
  out = p.ephemeral[spec - 1];
  return out ? 0 : static_cast<DWORD>(NTE_NO_KEY);
}

// The private key of a pair; a verify context's own pairs hold theirs from the start.
DWORD UnlockPair(Provider& p, DWORD spec, KeyPair& pair, PkeyPtr& priv) {
  // A verify context has no container and so no PIN; CryptGenKey put the private key into the pair
  // when it made it.
  if (!p.container) {
    priv = pair.priv;
    return priv ? 0 : static_cast<DWORD>(NTE_NO_KEY);
  }
  return p.container->Unlock(spec, pair, p.silent, priv);
}

// Signatures cross this API in little-endian order while OpenSSL works in big-endian, so the bytes
// 01 02 03 become 03 02 01. The caller's buffer is left as it was.
std::vector<BYTE> Reversed(const BYTE* data, size_t n) {
  std::vector<BYTE> out(data, data + n);
  std::reverse(out.begin(), out.end());
  return out;
}

// The length of a DER TLV at `p` (at most `max` bytes), 0 when malformed.
size_t TlvLength(const BYTE* p, size_t max) {
  // The cap keeps the size within 32 bits. The result counts header and content together: 06 03 55
  // 04 03 gives 5, which ExportInfo relies on to step over the OID.
  asn1rt::ByteView v{p, static_cast<uint32_t>(std::min<size_t>(max, 0x7FFFFFFF))}, whole;
  return asn1rt::ReadElement(v, nullptr, nullptr, &whole, false) == 0 ? whole.left : 0;
}

// The header is built backwards from the end of `hdr`, the length first and the tag in front of
// it, because the size of the length field depends on the content. With tag 0x30 and 200 bytes of
// content the header is 30 81 C8, so `n` is 3 and the result has 203 bytes.
std::vector<BYTE> Tlv(BYTE tag, const std::vector<BYTE>& content) {
  BYTE hdr[asn1rt::kMaxHeader];
  BYTE* end = hdr + asn1rt::kMaxHeader;
  uint32_t n = asn1rt::PutDefLen(end, content.size());
  n += asn1rt::PutTag(end - n, rtIdOctetToTag(tag));
  std::vector<BYTE> out(end - n, end);
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// Fills CERT_PUBLIC_KEY_INFO with everything it points at inside the caller's buffer.
BOOL ExportInfo(EVP_PKEY* key, CERT_PUBLIC_KEY_INFO* info, DWORD* cbInfo) {
  if (!cbInfo) return Fail(ERROR_INVALID_PARAMETER);
  ErrMark mark;
  X509_PUBKEY* xp = nullptr;
  if (X509_PUBKEY_set(&xp, key) != 1) return Fail(NTE_BAD_KEY);
  // `obj`, `bits` and `algor` below point into this object, so it must live until the last copy
  // into the caller's buffer.
  std::unique_ptr<X509_PUBKEY, decltype(&X509_PUBKEY_free)> holder(xp, X509_PUBKEY_free);
  ASN1_OBJECT* obj = nullptr;
  const unsigned char* bits = nullptr;
  int bitsLen = 0;
  X509_ALGOR* algor = nullptr;
  if (X509_PUBKEY_get0_param(&obj, &bits, &bitsLen, &algor, xp) != 1) return Fail(NTE_BAD_KEY);
  char oid[128];
  int oidLen = OBJ_obj2txt(oid, sizeof oid, obj, 1);
  // OBJ_obj2txt returns the full text length even when it had to cut the text, so a length of 128
  // or more means `oid` is incomplete.
  if (oidLen <= 0 || oidLen >= static_cast<int>(sizeof oid)) return Fail(NTE_BAD_KEY);
  // The parameters: what follows the OID inside the AlgorithmIdentifier.
  unsigned char* algDer = nullptr;
  int algLen = i2d_X509_ALGOR(algor, &algDer);
  if (algLen <= 0) return Fail(NTE_BAD_KEY);
  std::vector<BYTE> alg(algDer, algDer + algLen);
  OPENSSL_free(algDer);
  if (alg.size() < 2 || !TlvLength(alg.data(), alg.size())) return Fail(NTE_BAD_KEY);
  // A short-form length gives a 2-byte header, a long form adds its length bytes: 0x81 in the
  // second byte gives 3. For the usual RSA identifier, 30 0D, an 11-byte OID element and 05 00,
  // `seqHdr` is 2, `oidTlv` is 11 and `params` becomes 05 00.
  size_t seqHdr = (alg[1] & 0x80) ? 2 + (alg[1] & 0x7F) : 2;
  size_t oidTlv = TlvLength(alg.data() + seqHdr, alg.size() - seqHdr);
  if (!oidTlv) return Fail(NTE_BAD_KEY);
  std::vector<BYTE> params(alg.begin() + static_cast<long>(seqHdr + oidTlv), alg.end());

  // The sum must match the copies below piece by piece: the structure, the OID text with its
  // terminator, the parameters and the key bits. A 2048-bit RSA key with exponent 65537 needs 20 +
  // 1 + 2 + 270 = 293 bytes after the structure.
  size_t need = sizeof(CERT_PUBLIC_KEY_INFO) + static_cast<size_t>(oidLen) + 1 + params.size() +
                static_cast<size_t>(bitsLen);
  if (BOOL result; !BeginOut(need, info, cbInfo, &result)) return result;
  // `p` walks the space behind the structure. The pointers stored in `info` lead into this same
  // buffer, so a caller that copies the bytes elsewhere must set them again.
  BYTE* p = reinterpret_cast<BYTE*>(info) + sizeof(CERT_PUBLIC_KEY_INFO);
  std::memset(info, 0, sizeof *info);
  info->Algorithm.pszObjId = reinterpret_cast<LPSTR>(p);
  std::memcpy(p, oid, static_cast<size_t>(oidLen) + 1);
  p += oidLen + 1;
  info->Algorithm.Parameters.cbData = static_cast<DWORD>(params.size());
  info->Algorithm.Parameters.pbData = params.empty() ? nullptr : p;
  if (!params.empty()) std::memcpy(p, params.data(), params.size());
  p += params.size();
  info->PublicKey.cbData = static_cast<DWORD>(bitsLen);
  info->PublicKey.pbData = bitsLen ? p : nullptr;
  info->PublicKey.cUnusedBits = 0;
  if (bitsLen) std::memcpy(p, bits, static_cast<size_t>(bitsLen));
  *cbInfo = static_cast<DWORD>(need);
  return TRUE;
}

// The DER SubjectPublicKeyInfo of `info`; empty when it is not well formed.
std::vector<BYTE> InfoDer(const CERT_PUBLIC_KEY_INFO& info) {
  // A null pointer is accepted only with a zero length. A BIT STRING can leave at most 7 bits of
  // its last byte unused.
  if (!info.Algorithm.pszObjId || (info.PublicKey.cbData && !info.PublicKey.pbData) ||
      (info.Algorithm.Parameters.cbData && !info.Algorithm.Parameters.pbData) || info.PublicKey.cUnusedBits > 7) {
    return {};
  }
  ErrMark mark;
  ASN1_OBJECT* obj = OBJ_txt2obj(info.Algorithm.pszObjId, 1);
  if (!obj) return {};
  unsigned char* oidDer = nullptr;
  // With a null output pointer the library allocates the encoding, which is why it is copied and
  // then freed with OPENSSL_free.
  int oidLen = i2d_ASN1_OBJECT(obj, &oidDer);
  ASN1_OBJECT_free(obj);
  if (oidLen <= 0) return {};
  std::vector<BYTE> algContent(oidDer, oidDer + oidLen);
  OPENSSL_free(oidDer);
  // The parameters are already DER and go in byte for byte; absent ones add nothing. Two
  // descriptions of one key can therefore encode differently, a case MatchPublicKeyInfo has to
  // handle.
  algContent.insert(algContent.end(), info.Algorithm.Parameters.pbData,
                    info.Algorithm.Parameters.pbData + info.Algorithm.Parameters.cbData);
  // The content of a BIT STRING begins with its count of unused bits, ahead of the key bytes.
  std::vector<BYTE> bitString{static_cast<BYTE>(info.PublicKey.cUnusedBits)};
  bitString.insert(bitString.end(), info.PublicKey.pbData, info.PublicKey.pbData + info.PublicKey.cbData);
  // Built from the inside out, since each header needs the finished length of its content:
  // SEQUENCE { SEQUENCE { OID, parameters }, BIT STRING }.
  std::vector<BYTE> content = Tlv(0x30, algContent);
  std::vector<BYTE> bs = Tlv(0x03, bitString);
  content.insert(content.end(), bs.begin(), bs.end());
  return Tlv(0x30, content);
}

// Rebuilds the DER form and parses it. The RSA reader is tried first, so an RSA key it accepts
// never reaches the engine or the general decoder. The caller frees the result; null means the key
// could not be read.
EVP_PKEY* ImportInfo(const CERT_PUBLIC_KEY_INFO& info) {
  const std::vector<BYTE> spki = InfoDer(info);
  if (spki.empty()) return nullptr;
  ErrMark mark;
  if (EVP_PKEY* rsa = ReadRsaPublicKey(spki.data(), spki.size())) return rsa;
  // This must come before d2i_PUBKEY, which can decode a GOST key only once the engine has
  // registered its algorithms. The result is not checked, as the decoder returns null for a key it
  // cannot handle.
  platform::EnsureGostEngineFor(spki.data(), spki.size());
  const unsigned char* p = spki.data();
  return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

// Signs with the key pair of the provider the hash was created in; the caller names only the key
// spec. The body serves both the A and W entry points.
template <typename Ch>
BOOL SignHash(HCRYPTHASH hash, DWORD keySpec, DWORD flags, BYTE* signature, DWORD* cbSignature) {
  HashPtr h = GetHash(hash);
  if (!h) return FALSE;
  if (!cbSignature) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~CRYPT_NOHASHOID) return Fail(NTE_BAD_FLAGS);
  std::shared_ptr<KeyPair> pair;
  if (DWORD rc = PairOf(*h->provider, keySpec, pair)) return Fail(rc);
  size_t size = static_cast<size_t>(EVP_PKEY_get_size(pair->pub.get()));
  // Settled before UnlockPair and FinishHash, so a call that ends here, such as a size query, does
  // not unlock the key and leaves the hash open for more data.
  if (BOOL result; !BeginOut(size, signature, cbSignature, &result)) return result;
  PkeyPtr priv;
  if (DWORD rc = UnlockPair(*h->provider, keySpec, *pair, priv)) return Fail(rc);
  // From here the hash is closed to new data, even if signing fails. Its stored value can be
  // signed again.
  if (!FinishHash(*h)) return Fail(NTE_FAIL);
  std::vector<BYTE> sig;
  if (DWORD rc = SignDigest(priv.get(), h->alg, h->value, (flags & CRYPT_NOHASHOID) != 0, sig)) return Fail(rc);
  // OpenSSL's big-endian result is turned into the little-endian order callers of this API expect;
  // VerifySignature turns it back.
  std::reverse(sig.begin(), sig.end());
  std::memcpy(signature, sig.data(), sig.size());
  *cbSignature = static_cast<DWORD>(sig.size());
  return TRUE;
}

// Closes the hash as SignHash does, whether or not the signature is valid. The value stays, so the
// same hash can be checked against further signatures or keys.
BOOL VerifySignature(HCRYPTHASH hash, const BYTE* signature, DWORD cbSignature, HCRYPTKEY pubKey, DWORD flags) {
  HashPtr h = GetHash(hash);
  if (!h) return FALSE;
  KeyPtr k = GetKey(pubKey);
  if (!k) return FALSE;
  if (!signature && cbSignature) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~CRYPT_NOHASHOID) return Fail(NTE_BAD_FLAGS);
  if (!FinishHash(*h)) return Fail(NTE_FAIL);
  std::vector<BYTE> sig = Reversed(signature, cbSignature);
  if (DWORD rc = VerifyDigest(k->pair->pub.get(), h->alg, h->value, (flags & CRYPT_NOHASHOID) != 0, sig)) {
    return Fail(rc);
  }
  return TRUE;
}

// A GOST key signs only digests of its own size from the hashes that go with it; anything else
// would reach an assertion inside the engine.
bool GostPairingOk(EVP_PKEY* key, ALG_ID hashAlg, size_t digestLen) {
  Family f;
  if (!KeyFamily(key, f)) return false;
  if (f == Family::kGost2012_512) return hashAlg == CALG_GR3411_2012_512 && digestLen == 64;
  // PrepareContext calls this for GOST keys only, so this line covers the 2001 and 2012 256-bit
  // families, which both take 32-byte digests.
  return (hashAlg == CALG_GR3411 || hashAlg == CALG_GR3411_2012_256) && digestLen == 32;
}

}  // namespace

namespace {

// Sets up a signing or verifying context: PKCS #1 padding with the digest's DigestInfo for RSA,
// and for GOST only the digests the key takes.
DWORD PrepareContext(EVP_PKEY_CTX* ctx, EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest, bool noHashOid) {
  Family f;
  if (!KeyFamily(key, f)) return static_cast<DWORD>(NTE_BAD_KEY);
  if (f != Family::kRsa) return GostPairingOk(key, hashAlg, digest.size()) ? 0 : static_cast<DWORD>(NTE_BAD_ALGID);
  const EVP_MD* md = DigestFor(hashAlg);
  // The value may have come from CryptSetHashParam or directly from a caller of SignDigest, so its
  // length is compared with the algorithm's, for example 32 bytes for SHA-256.
  if (!md || static_cast<size_t>(EVP_MD_get_size(md)) != digest.size()) return static_cast<DWORD>(NTE_BAD_ALGID);
  // Setting the signature digest makes the library wrap the value in a DigestInfo before padding:
  // for SHA-256, 19 bytes of prefix and 32 of digest. With CRYPT_NOHASHOID that step is left out
  // and the bare 32 bytes are padded, so signer and verifier must use the same flag.
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1 ||
      (!noHashOid && EVP_PKEY_CTX_set_signature_md(ctx, md) != 1)) {
    return static_cast<DWORD>(NTE_BAD_ALGID);
  }
  return 0;
}

}  // namespace

EVP_PKEY* ImportPublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) { return ImportInfo(info); }

DWORD MatchPublicKeyInfo(HCRYPTPROV prov, DWORD spec, const CERT_PUBLIC_KEY_INFO& info) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return GetLastError();
  std::shared_ptr<KeyPair> pair;
  if (DWORD rc = PairOf(*p, spec, pair)) return rc;
  // The same encoding is the same key, found without building a second key object; another
  // encoding (parameters written out or left implicit) is compared key to key.
  if (!pair->spki.empty() && InfoDer(info) == pair->spki) return 0;
  ErrMark mark;
  PkeyPtr theirs = WrapPkey(ImportInfo(info));
  // A key that cannot be read gets the same code as one that differs.
  if (!theirs || EVP_PKEY_eq(pair->pub.get(), theirs.get()) != 1) return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
  return 0;
}

// `pub` may be null, but `priv` must be given when `unlock` is set. `*pub` is already filled if
// unlocking then fails.
DWORD KeyPairFor(HCRYPTPROV prov, DWORD spec, bool unlock, PkeyPtr* pub, PkeyPtr* priv) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return static_cast<DWORD>(NTE_BAD_UID);
  std::shared_ptr<KeyPair> pair;
  if (DWORD rc = PairOf(*p, spec, pair)) return rc;
  if (pub) *pub = pair->pub;
  if (!unlock) return 0;
  return UnlockPair(*p, spec, *pair, *priv);
}

DWORD SignDigest(EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest, bool noHashOid,
                 std::vector<BYTE>& signature) {
  ErrMark mark;
  ERR_clear_error();
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1) return LibraryFailure(NTE_BAD_KEY);
  if (DWORD rc = PrepareContext(ctx.get(), key, hashAlg, digest, noHashOid)) return rc;
  // `len` goes in as the buffer's capacity and comes back as the bytes written, so the vector is
  // trimmed after signing.
  size_t len = static_cast<size_t>(EVP_PKEY_get_size(key));
  signature.resize(len);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &len, digest.data(), digest.size()) != 1) {
    return LibraryFailure(NTE_FAIL);
  }
  signature.resize(len);
  return 0;
}

DWORD VerifyDigest(EVP_PKEY* key, ALG_ID hashAlg, const std::vector<BYTE>& digest, bool noHashOid,
                   const std::vector<BYTE>& signature) {
  ErrMark mark;
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return static_cast<DWORD>(NTE_BAD_KEY);
  if (DWORD rc = PrepareContext(ctx.get(), key, hashAlg, digest, noHashOid)) return rc;
  // A GOST signature of another size would reach an assertion inside the engine.
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA && signature.size() != static_cast<size_t>(EVP_PKEY_get_size(key))) {
    return static_cast<DWORD>(NTE_BAD_SIGNATURE);
  }
  // The library returns 0 for a mismatch and a negative number for other failures; both count as a
  // bad signature, so only 1 passes.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) != 1) {
    return static_cast<DWORD>(NTE_BAD_SIGNATURE);
  }
  return 0;
}

BOOL ImportKeyPair(HCRYPTPROV prov, DWORD keySpec, EVP_PKEY* key, const BYTE* cert, DWORD cbCert) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if (!key || (cbCert && !cert)) return Fail(ERROR_INVALID_PARAMETER);
  if (!p->container) return Fail(NTE_BAD_KEYSET);
  if (keySpec != AT_KEYEXCHANGE && keySpec != AT_SIGNATURE) return Fail(NTE_BAD_KEY);
  // The key goes first because CryptSetKeyParam compares the certificate with the pair in the
  // container. A certificate refused afterwards does not undo this store.
  if (DWORD rc = p->container->StorePair(keySpec, key)) return Fail(rc);
  if (cbCert) {
    HCRYPTKEY k = 0;
    if (!CryptGetUserKey(prov, keySpec, &k)) return FALSE;
    BOOL ok = CryptSetKeyParam(k, KP_CERTIFICATE, cert, 0);
    // Saved at once, since CryptDestroyKey can change the last error.
    DWORD err = GetLastError();
    CryptDestroyKey(k);
    if (!ok) return Fail(err);
  }
  return TRUE;
}

}  // namespace platform::csp

using namespace platform::csp;

BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if (!key) return Fail(ERROR_INVALID_PARAMETER);
  DWORD spec = SpecFor(*p->info, algid);
  // The engine has to be loaded before Generate asks the library for a GOST key context.
  if (!spec || (IsGostFamily(p->info->family) && !platform::EnsureGostEngine())) return Fail(NTE_BAD_ALGID);
  // The upper 16 bits of the flags carry the RSA key length: 0x10000000 asks for 4096 bits, and 0
  // there gives 2048. A length such as 2049 is refused because it is not a whole number of bytes.
  // GOST providers do not use the value.
  DWORD bits = flags >> 16;
  if (p->info->family == Family::kRsa) {
    if (bits == 0) bits = 2048;
    if (bits < 1024 || bits > 16384 || bits % 8 != 0) return Fail(NTE_BAD_FLAGS);
  }
  EVP_PKEY* made = nullptr;
  if (DWORD rc = Generate(p->info->family, bits, &made)) return Fail(rc);
  // From here the wrapper owns the key and frees it on each early return below.
  PkeyPtr holder = WrapPkey(made);
  std::shared_ptr<KeyPair> pair;
  if (p->container) {
    if (DWORD rc = p->container->StorePair(spec, made)) return Fail(rc);
    // The handle gets the pair as the container now holds it, not the object just generated.
    if (DWORD rc = p->container->GetPair(spec, pair)) return Fail(rc);
  } else {
    pair = std::make_shared<KeyPair>();
    pair->pub = holder;
    // Both halves share one key object, so UnlockPair finds the private key at once.
    pair->priv = holder;
    pair->alg = spec == AT_SIGNATURE ? SignAlgFor(p->info->family) : ExchangeAlgFor(p->info->family);
    std::lock_guard<std::mutex> guard(p->mutex);
    // An earlier pair of this spec is replaced, but key handles already given out keep the old one
    // through their shared pointer.
    p->ephemeral[spec - 1] = pair;
  }
  auto k = std::make_shared<Key>();
  k->provider = p;
  k->spec = spec;
  k->alg = pair->alg;
  k->pair = pair;
  *key = NewKeyHandle(std::move(k));
  return TRUE;
}

// Unlocks the private key ahead of its first use, so a PIN problem shows up here and not in the
// middle of signing. The local reference is dropped on return.
BOOL SigmoraOpenPrivateKey(HCRYPTPROV prov, DWORD keySpec) {
  PkeyPtr priv;
  if (DWORD rc = KeyPairFor(prov, keySpec, true, nullptr, &priv)) return Fail(rc);
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if (!key) return Fail(ERROR_INVALID_PARAMETER);
  std::shared_ptr<KeyPair> pair;
  // Only the pair is looked up; the private key is not unlocked until something needs it.
  if (DWORD rc = PairOf(*p, keySpec, pair)) return Fail(rc);
  auto k = std::make_shared<Key>();
  k->provider = p;
  k->spec = keySpec;
  k->alg = pair->alg;
  k->pair = pair;
  *key = NewKeyHandle(std::move(k));
  return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* cbData, DWORD) {
  KeyPtr k = GetKey(key);
  if (!k) return FALSE;
  if (!cbData) return Fail(ERROR_INVALID_PARAMETER);
  EVP_PKEY* pub = k->pair->pub.get();
  Family f = Family::kRsa;
  KeyFamily(pub, f);
  DWORD value = 0;
  switch (param) {
    case KP_ALGID:
      value = k->alg;
      break;
    case KP_KEYLEN:
      // GOST keys report twice the library's bit count, so a 256-bit key gives 512, while RSA 2048
      // stays 2048.
      value = static_cast<DWORD>(EVP_PKEY_get_bits(pub)) * (f == Family::kRsa ? 1 : 2);
      break;
    case KP_BLOCKLEN:
      value = f == Family::kRsa ? static_cast<DWORD>(EVP_PKEY_get_bits(pub)) : 0;
      break;
    case KP_CERTIFICATE: {
      // An imported public key has spec 0 and a verify context has no container, so neither has a
      // place to keep a certificate.
      if (!k->provider->container || !k->spec) return Fail(NTE_NOT_FOUND);
      std::vector<BYTE> der;
      if (DWORD rc = k->provider->container->GetCertificate(k->spec, der)) return Fail(rc);
      return CopyOut(der.data(), der.size(), data, cbData);
    }
    default:
      return Fail(NTE_BAD_TYPE);
  }
  return CopyOut(&value, sizeof value, data, cbData);
}

BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD) {
  KeyPtr k = GetKey(key);
  if (!k) return FALSE;
  if (param != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
  if (!data) return Fail(ERROR_INVALID_PARAMETER);
  if (!k->provider->container || !k->spec) return Fail(NTE_BAD_KEY);
  // The blob carries no length of its own: take the DER certificate's.
  size_t len = data[0] == 0x30 ? TlvLength(data, 1 << 20) : 0;
  if (!len) return Fail(NTE_BAD_DATA);
  ErrMark mark;
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(len));
  if (!cert) return Fail(NTE_BAD_DATA);
  // A certificate is accepted only for the public key of this very pair. The key returned by
  // X509_get0_pubkey belongs to `cert`, so the comparison must come before X509_free.
  bool match = X509_get0_pubkey(cert) && EVP_PKEY_eq(X509_get0_pubkey(cert), k->pair->pub.get()) == 1;
  X509_free(cert);
  if (!match) return Fail(NTE_BAD_PUBLIC_KEY);
  // The caller's own bytes are stored, cut to the certificate's length, and not a new encoding of
  // the parsed object.
  if (DWORD rc = k->provider->container->StoreCertificate(k->spec, std::vector<BYTE>(data, data + len))) {
    return Fail(rc);
  }
  return TRUE;
}

// Only the handle goes away; the pair lives on while its container, its verify context or another
// handle refers to it.
BOOL CryptDestroyKey(HCRYPTKEY key) {
  if (!DropKeyHandle(key)) return Fail(NTE_BAD_KEY);
  return TRUE;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keySpec, DWORD encodingType,
                              CERT_PUBLIC_KEY_INFO* info, DWORD* cbInfo) {
  return CryptExportPublicKeyInfoEx(prov, keySpec, encodingType, nullptr, 0, nullptr, info, cbInfo);
}

BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keySpec, DWORD encodingType, LPSTR,
                                DWORD, void*, CERT_PUBLIC_KEY_INFO* info, DWORD* cbInfo) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if ((encodingType & X509_ASN_ENCODING) == 0) return Fail(CRYPT_E_UNKNOWN_ALGO);
  std::shared_ptr<KeyPair> pair;
  if (DWORD rc = PairOf(*p, keySpec, pair)) return Fail(rc);
  return ExportInfo(pair->pub.get(), info, cbInfo);
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encodingType, const CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* key) {
  return CryptImportPublicKeyInfoEx(prov, encodingType, info, 0, 0, nullptr, key);
}

BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV prov, DWORD encodingType, const CERT_PUBLIC_KEY_INFO* info, ALG_ID, DWORD,
                                void*, HCRYPTKEY* key) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if (!info || !key) return Fail(ERROR_INVALID_PARAMETER);
  if ((encodingType & X509_ASN_ENCODING) == 0) return Fail(CRYPT_E_UNKNOWN_ALGO);
  PkeyPtr pub = WrapPkey(ImportInfo(*info));
  Family f;
  if (!pub || !KeyFamily(pub.get(), f)) return Fail(NTE_BAD_PUBLIC_KEY);
  // RSA and GOST do not mix, but a GOST provider takes a public key of any GOST family, not just
  // its own.
  if (IsGostFamily(f) != IsGostFamily(p->info->family)) return Fail(NTE_BAD_ALGID);
  auto pair = std::make_shared<KeyPair>();
  pair->pub = pub;
  // The handle's algorithm comes from the imported key, not from the provider. `spec` stays 0 and
  // `priv` stays empty, so the handle can verify signatures but has no certificate.
  pair->alg = f == Family::kRsa ? CALG_RSA_KEYX : SignAlgFor(f);
  auto k = std::make_shared<Key>();
  k->provider = p;
  k->alg = pair->alg;
  k->pair = pair;
  *key = NewKeyHandle(std::move(k));
  return TRUE;
}

// The description string takes no part in the signature, so the A and W forms sign the same value.
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR, DWORD flags, BYTE* signature, DWORD* cbSignature) {
  return SignHash<char>(hash, keySpec, flags, signature, cbSignature);
}
BOOL CryptSignHashW(HCRYPTHASH hash, DWORD keySpec, LPCWSTR, DWORD flags, BYTE* signature, DWORD* cbSignature) {
  return SignHash<char16_t>(hash, keySpec, flags, signature, cbSignature);
}
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD cbSignature, HCRYPTKEY pubKey, LPCSTR,
                           DWORD flags) {
  return VerifySignature(hash, signature, cbSignature, pubKey, flags);
}
BOOL CryptVerifySignatureW(HCRYPTHASH hash, const BYTE* signature, DWORD cbSignature, HCRYPTKEY pubKey, LPCWSTR,
                           DWORD flags) {
  return VerifySignature(hash, signature, cbSignature, pubKey, flags);
}

namespace platform::csp {

// Returns a reference of its own that the caller must free, or null with the last error set.
EVP_PKEY* CertificatePrivateKey(PCCERT_CONTEXT cert) {
  HCRYPTPROV prov = 0;
  DWORD spec = 0;
  BOOL callerFree = FALSE;
  // The silent flag rules out prompts, and the compare flag requires the key found to match the
  // certificate's public key.
  if (!CryptAcquireCertificatePrivateKey(cert, CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                         &prov, &spec, &callerFree))
    return nullptr;
  EVP_PKEY* out = nullptr;
  DWORD error = 0;
  if (ProviderPtr p = GetProvider(prov)) {
    std::shared_ptr<KeyPair> pair;
    PkeyPtr priv;
    error = PairOf(*p, spec, pair);
    if (!error) error = UnlockPair(*p, spec, *pair, priv);
    // The extra reference keeps the key valid after `priv` and the provider handle are gone.
    if (!error && priv && EVP_PKEY_up_ref(priv.get()) == 1) out = priv.get();
    if (!error && !out) error = static_cast<DWORD>(NTE_NO_KEY);
  } else {
    error = GetLastError();
  }
  // The handle is released only when the acquire call passed ownership to us. The last error is
  // set afterwards so that the release cannot overwrite it.
  if (callerFree) CryptReleaseContext(prov, 0);
  if (!out) SetLastError(error);
  return out;
}

}  // namespace platform::csp
