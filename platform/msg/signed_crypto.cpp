// Signer infos made and checked: the signed attributes (DER SET, sorted), the signature over
// them or over the content digest, and verification of a received signer with a public key
// (RSA PKCS #1 v1.5 and PSS, ECDSA, DSA, GOST R 34.10-2001/2012).
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>

#include "platform/cert/der.h"
#include "platform/cert/key_id.h"
#include "platform/csp/container.h"
#include "platform/csp/internal.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/msg/algorithm_params.h"
#include "platform/msg/internal.h"

namespace platform::msg {

using cert::Der;
using cert::PutRaw;
using cert::PutTlv;

namespace {

// Deleter for the context handle, so each early return and each failed step in the && chains below
// still frees the OpenSSL context.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// One-shot digest through a stack buffer of EVP_MAX_MD_SIZE bytes, cut to the length OpenSSL
// reports. On failure `out` keeps its old contents, so callers have to check the result.
bool HashBytes(const EVP_MD* md, const uint8_t* p, size_t n, Bytes* out) {
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(p, n, buf, &len, md, nullptr) != 1) return false;
  out->assign(buf, buf + len);
  return true;
}


// A key that KeyFamily cannot classify counts as not GOST; `f` is read only after that call has
// succeeded.
bool IsGostKey(EVP_PKEY* key) {
  csp::Family f;
  return csp::KeyFamily(key, f) && csp::IsGostFamily(f);
}

constexpr const char* kOidRsaPss = "1.2.840.113549.1.1.10";

// RSASSA-PSS parameters: hash, MGF1 hash and salt length (the defaults are SHA-1, SHA-1, 20).
struct PssParams {
  std::string hash = "1.3.14.3.2.26";
  std::string mgfHash = "1.3.14.3.2.26";
  int saltLength = 20;
};

// The outer SEQUENCE must fill the whole input. Each field is optional and explicitly tagged, read
// in the order [0], [1], [2]; an absent one leaves the default already in `out`, so an empty
// SEQUENCE yields SHA-1, SHA-1 and 20. Pass a fresh PssParams, because a failure midway can leave
// some fields changed.
bool ParsePss(const Bytes& der, PssParams* out) {
  Der all(der.data(), der.size()), seq;
  if (!all.Read(cert::tag::kSequence, &seq) || !all.empty()) return false;
  bool present = false;
  Der field;
  if (!seq.ReadOptional(0xA0, &field, &present) || (present && !ReadAlgorithmOid(&field, &out->hash))) return false;
  if (!seq.ReadOptional(0xA1, &field, &present)) return false;
  if (present && !ReadMgf1Hash(&field, &out->mgfHash)) return false;
  if (!seq.ReadOptional(0xA2, &field, &present)) return false;
  if (present) {
    Der salt;
    // The salt length must be a non-negative INTEGER of one or two content bytes; a set top bit
    // would make it negative in DER. The largest value accepted is therefore 0x7FFF, or 32767.
    if (!field.Read(cert::tag::kInteger, &salt) || salt.size() < 1 || salt.size() > 2 || (salt.data()[0] & 0x80)) {
      return false;
    }
    out->saltLength = 0;
    // Big-endian accumulation: content bytes 01 00 give (1 << 8) | 0 = 256, and a single byte 20
    // (hex) gives 32.
    for (size_t i = 0; i < salt.size(); ++i) out->saltLength = (out->saltLength << 8) | salt.data()[i];
  }
  return true;  // a trailer field other than 1 is left to the signature check
}

// Works on a finished digest: the parameters choose the padding, the MGF1 hash and the salt
// length, and nothing is hashed from the message here. Malformed parameters and unknown hashes
// have their own codes, while a failure in any OpenSSL step is reported as NTE_BAD_SIGNATURE.
HRESULT VerifyPss(EVP_PKEY* key, const std::string& digestOid, const Bytes& params, const Bytes& digest,
                  const Bytes& sig) {
  PssParams pss;
  if (!ParsePss(params, &pss)) return CRYPT_E_ASN1_CORRUPT;
  if (pss.hash != digestOid) return NTE_BAD_SIGNATURE;  // the signature is over another digest
  const EVP_MD* md = DigestForOid(pss.hash);
  const EVP_MD* mgfMd = DigestForOid(pss.mgfHash);
  if (!md || !mgfMd) return CRYPT_E_UNKNOWN_ALGO;
  // The mark lets ERR_pop_to_mark drop whatever a failed verification queues, while errors that
  // were there before the call stay in place.
  ERR_set_mark();
  CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  // The order matters: the context must be initialised for verification before any option is set,
  // and PSS padding must be chosen before the MGF1 hash and salt length, which OpenSSL refuses
  // under other paddings.
  bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgfMd) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), pss.saltLength) == 1 &&
            EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
  ERR_pop_to_mark();
  return ok ? 0 : NTE_BAD_SIGNATURE;
}

// Verifies `sig` over `digest` (made with the digest of `digestOid`) with `key`.
HRESULT VerifyWithKey(EVP_PKEY* key, const std::string& digestOid, const std::string& sigOid,
                      const Bytes& sigParams, const Bytes& digest, const Bytes& sig) {
  ALG_ID hashAlg = CertOIDToAlgId(digestOid.c_str());
  const EVP_MD* md = DigestForOid(digestOid);
  if (!md) return CRYPT_E_UNKNOWN_ALGO;
  int base = EVP_PKEY_get_base_id(key);
  // PSS is the one case picked by the signature OID, since a plain RSA key can carry either
  // padding. Below this line the key's type alone decides the route and `sigOid` is not looked at
  // again.
  if (sigOid == kOidRsaPss) return base == EVP_PKEY_RSA ? VerifyPss(key, digestOid, sigParams, digest, sig) : NTE_BAD_KEY;
  if (base == EVP_PKEY_RSA || IsGostKey(key)) {
    DWORD rc = csp::VerifyDigest(key, hashAlg, digest, false, sig);
    return rc ? static_cast<HRESULT>(rc) : 0;
  }
  // For these keys OpenSSL expects the signature as a DER SEQUENCE of the two integers r and s. No
  // signature digest is set on the context, so `digest` is used as given.
  if (base == EVP_PKEY_EC || base == EVP_PKEY_DSA) {
    ERR_set_mark();
    CtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
    bool ok = ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
              EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size()) == 1;
    ERR_pop_to_mark();
    return ok ? 0 : NTE_BAD_SIGNATURE;
  }
  return NTE_BAD_ALGID;
}

// The DER of one attribute: SEQUENCE { type, SET OF values (sorted) }.
bool EncodeAttribute(const CRYPT_ATTRIBUTE& a, Bytes* out) {
  Bytes oid;
  if (!OidElement(a.pszObjId, &oid)) return false;
  std::vector<Bytes> values;
  for (DWORD i = 0; i < a.cValue; ++i) {
    const CRYPT_ATTR_BLOB& v = a.rgValue[i];
    if (!v.pbData || !v.cbData) return false;
    Der check(v.pbData, v.cbData), content;
    uint8_t t;
    if (!check.ReadAny(&t, &content) || !check.empty()) return false;  // one whole element each
    values.emplace_back(v.pbData, v.pbData + v.cbData);
  }
  // DER fixes the order of the elements in a SET OF, so the order in which the caller listed the
  // values does not affect the encoding.
  std::sort(values.begin(), values.end(), cert::DerLess);
  Bytes set;
  for (const Bytes& v : values) PutRaw(&set, v.data(), v.size());
  Bytes content = oid;
  PutTlv(&content, cert::tag::kSet, set);
  out->clear();
  PutTlv(out, cert::tag::kSequence, content);
  return true;
}

// The contents of a DER SET OF the attributes (sorted).
bool EncodeAttributeSet(std::vector<Bytes> attrs, Bytes* out) {
  std::sort(attrs.begin(), attrs.end(), cert::DerLess);
  out->clear();
  for (const Bytes& a : attrs) PutRaw(out, a.data(), a.size());
  return true;
}

// The signature algorithm a key signs with, as CMS writes it.
bool SignatureAlgorithm(EVP_PKEY* key, Bytes* algDer) {
  Bytes content;
  csp::Family f;
  if (!csp::KeyFamily(key, f)) return false;
  const char* oid = nullptr;
  bool nullParams = false;
  switch (f) {
    case csp::Family::kRsa:
      oid = "1.2.840.113549.1.1.1";
      nullParams = true;
      break;
    case csp::Family::kGost2001:
      oid = "1.2.643.2.2.19";
      break;
    case csp::Family::kGost2012_256:
      oid = "1.2.643.7.1.1.1.1";
      break;
    case csp::Family::kGost2012_512:
      oid = "1.2.643.7.1.1.1.2";
      break;
  }
  if (!OidElement(oid, &content)) return false;
  // 05 00 is the DER NULL that RSA algorithm identifiers carry as parameters; for the GOST keys
  // the parameters are left out altogether.
  if (nullParams) {
    content.push_back(0x05);
    content.push_back(0x00);
  }
  algDer->clear();
  PutTlv(algDer, cert::tag::kSequence, content);
  return true;
}

}  // namespace

// Reads one AlgorithmIdentifier from `in`. When `params` is given, it receives what is left of the
// SEQUENCE after the OID, which is empty if there are no parameters; it is not touched on failure.
bool ReadAlgorithmOid(Der* in, std::string* oid, Der* params) {
  Der seq, o;
  if (!in->Read(cert::tag::kSequence, &seq) || !seq.Read(cert::tag::kOid, &o) || !cert::OidToText(o, oid)) {
    return false;
  }
  if (params) *params = seq;
  return true;
}

// MGF1 carries its hash as a nested AlgorithmIdentifier, so the parameters of the first read
// become the input of the second. Any other mask function is refused.
bool ReadMgf1Hash(Der* in, std::string* hash) {
  std::string mgf;
  Der params;
  return ReadAlgorithmOid(in, &mgf, &params) && mgf == kOidMgf1 && ReadAlgorithmOid(&params, hash);
}

// Produces the complete OBJECT IDENTIFIER element, tag and length included. Null or unparsable
// text returns false and leaves `out` as it was.
bool OidElement(const char* text, Bytes* out) {
  Bytes content;
  if (!text || !cert::TextToOid(text, &content)) return false;
  out->clear();
  PutTlv(out, cert::tag::kOid, content);
  return true;
}

// Builds one complete SignerInfo from the content digest. `contentDigest` must have been made with
// `si.HashAlgorithm`, as it is either signed directly or stored in the message digest attribute.
// With `estimate` the private key is not requested and the signature is filler, so the result
// serves only for its length. `signerDer` is written only on success.
HRESULT MakeSigner(const CMSG_SIGNER_ENCODE_INFO& si, const std::string& innerType, const Bytes& contentDigest,
                   Bytes* signerDer, bool estimate) {
  if (!si.pCertInfo || !si.HashAlgorithm.pszObjId) return E_INVALIDARG;
  const EVP_MD* md = DigestForOid(si.HashAlgorithm.pszObjId);
  if (!md) return NTE_BAD_ALGID;
  ALG_ID hashAlg = CertOIDToAlgId(si.HashAlgorithm.pszObjId);
  csp::PkeyPtr pub, priv;
  if (DWORD rc = csp::KeyPairFor(si.hCryptProv, si.dwKeySpec, !estimate, &pub, &priv)) {
    return static_cast<HRESULT>(rc);
  }
  Bytes sigAlg;
  if (!SignatureAlgorithm(pub.get(), &sigAlg)) return NTE_BAD_KEY;

  // Signed attributes: with any given, the content type and the message digest come first.
  Bytes signedSet;
  // The count as given decides, before any attribute is skipped. If the caller passes just one
  // attribute and it is a message digest, the signed set still holds the two made here.
  bool withAttrs = si.cAuthAttr > 0;
  if (withAttrs) {
    std::vector<Bytes> attrs;
    Bytes ctValue, mdValue, a;
    if (!OidElement(innerType.c_str(), &ctValue)) return CRYPT_E_OID_FORMAT;
    PutTlv(&mdValue, cert::tag::kOctetString, contentDigest);
    CRYPT_ATTR_BLOB ctBlob{static_cast<DWORD>(ctValue.size()), ctValue.data()};
    CRYPT_ATTR_BLOB mdBlob{static_cast<DWORD>(mdValue.size()), mdValue.data()};
    CRYPT_ATTRIBUTE ct{const_cast<LPSTR>(kOidContentType), 1, &ctBlob};
    CRYPT_ATTRIBUTE mdAttr{const_cast<LPSTR>(kOidMessageDigest), 1, &mdBlob};
    if (!EncodeAttribute(ct, &a)) return CRYPT_E_BAD_ENCODE;
    attrs.push_back(a);
    if (!EncodeAttribute(mdAttr, &a)) return CRYPT_E_BAD_ENCODE;
    attrs.push_back(a);
    for (DWORD i = 0; i < si.cAuthAttr; ++i) {
      const CRYPT_ATTRIBUTE& given = si.rgAuthAttr[i];
      if (!given.pszObjId) return E_INVALIDARG;
      // The engine's own content type and digest stand; a caller's copy would contradict them.
      if (!std::strcmp(given.pszObjId, kOidContentType) || !std::strcmp(given.pszObjId, kOidMessageDigest)) continue;
      if (!EncodeAttribute(given, &a)) return CRYPT_E_BAD_ENCODE;
      attrs.push_back(a);
    }
    EncodeAttributeSet(std::move(attrs), &signedSet);
  }
  Bytes toSign;
  if (withAttrs) {
    Bytes set;
    // CMS signs the attributes under the SET tag, although the message stores them under [0].
    // Hashing the [0] form would give a signature that other implementations reject.
    PutTlv(&set, cert::tag::kSet, signedSet);
    if (!HashBytes(md, set.data(), set.size(), &toSign)) return NTE_FAIL;
  } else {
    toSign = contentDigest;
  }
  Bytes sig;
  if (estimate) {
    // EVP_PKEY_get_size is the largest signature the key can make, for instance 256 zero bytes for
    // a 2048-bit RSA key.
    sig.assign(static_cast<size_t>(EVP_PKEY_get_size(pub.get())), 0);
  } else if (DWORD rc = csp::SignDigest(priv.get(), hashAlg, toSign, false, sig)) {
    return static_cast<HRESULT>(rc);
  }

  // SignerInfo v1: issuer and serial number of the certificate.
  Bytes content, sid, sidContent, serial, digestAlg, digestAlgContent;
  PutTlv(&content, cert::tag::kInteger, Bytes{1});
  PutRaw(&sidContent, si.pCertInfo->Issuer.pbData, si.pCertInfo->Issuer.cbData);
  // CERT_INFO holds the serial number with its lowest byte first, while a DER INTEGER is
  // big-endian: 34 12 becomes 12 34.
  serial = cert::IntegerContentFromLittleEndian(si.pCertInfo->SerialNumber.pbData, si.pCertInfo->SerialNumber.cbData);
  PutTlv(&sidContent, cert::tag::kInteger, serial);
  PutTlv(&content, cert::tag::kSequence, sidContent);
  if (!OidElement(si.HashAlgorithm.pszObjId, &digestAlgContent)) return CRYPT_E_OID_FORMAT;
  // The parameters are copied in unchanged, so the caller must supply them already DER-encoded; an
  // empty blob adds nothing.
  PutRaw(&digestAlgContent, si.HashAlgorithm.Parameters.pbData, si.HashAlgorithm.Parameters.cbData);
  PutTlv(&content, cert::tag::kSequence, digestAlgContent);
  // The same bytes that were hashed above, now under the implicit [0] tag. From here on the fields
  // must keep the CMS order: signature algorithm, signature, then unsigned attributes.
  if (withAttrs) PutTlv(&content, 0xA0, signedSet);
  PutRaw(&content, sigAlg.data(), sigAlg.size());
  PutTlv(&content, cert::tag::kOctetString, sig);
  // Unsigned attributes are outside the signature, so they go in as given, with no types filtered
  // out. With none, the [1] field is omitted rather than written empty.
  if (si.cUnauthAttr) {
    std::vector<Bytes> attrs;
    Bytes a, set;
    for (DWORD i = 0; i < si.cUnauthAttr; ++i) {
      if (!EncodeAttribute(si.rgUnauthAttr[i], &a)) return CRYPT_E_BAD_ENCODE;
      attrs.push_back(a);
    }
    EncodeAttributeSet(std::move(attrs), &set);
    PutTlv(&content, 0xA1, set);
  }
  signerDer->clear();
  PutTlv(signerDer, cert::tag::kSequence, content);
  return 0;
}

// Tells whether the length found with an estimate is also the final one. RSA and GOST signatures
// have a constant length for a given key; DER-encoded ECDSA and DSA ones vary with the size of r
// and s. A key that cannot be obtained counts as not fixed.
bool SignatureSizeFixed(const CMSG_SIGNER_ENCODE_INFO& si) {
  csp::PkeyPtr pub, priv;
  if (csp::KeyPairFor(si.hCryptProv, si.dwKeySpec, false, &pub, &priv) || !pub) return false;
  switch (EVP_PKEY_get_base_id(pub.get())) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
    case NID_id_GostR3410_2001:
    case NID_id_GostR3410_2012_256:
    case NID_id_GostR3410_2012_512:
      return true;
    default:
      return false;
  }
}

// Checks in two stages: the content digest against the signed attributes, then the signature over
// those attributes. Without signed attributes the signature is checked directly over the content
// digest. Returns 0 only if the signature verifies with `key`; choosing the right key for this
// signer is up to the caller.
HRESULT VerifySigner(Message& m, size_t index, EVP_PKEY* key) {
  if (index >= m.sd.signers.size()) return CRYPT_E_INVALID_INDEX;
  SignerView v;
  if (HRESULT rc = ParseSigner(m.sd.signers[index], &v)) return rc;
  if (m.phase != Message::Phase::kDone) return CRYPT_E_STREAM_MSG_NOT_READY;
  const EVP_MD* md = DigestForOid(v.digestOid);
  if (!md) return CRYPT_E_UNKNOWN_ALGO;
  // The content digest: computed as the content passed, or now from the kept content.
  Bytes computed;
  const Bytes* digest = DigestValue(m, v.digestOid);
  if (!digest) {
    // Not computed as the content passed: from what is held of it, if anything.
    const Bytes* held = m.spoolComplete                          ? &m.spool
                        : m.keepContent && m.sd.eContentPresent ? &m.content
                                                                : nullptr;
    if (!held) return CRYPT_E_UNKNOWN_ALGO;
    if (!HashBytes(md, held->data(), held->size(), &computed)) return NTE_FAIL;
    digest = &computed;
  }
  Bytes signedDigest;
  if (v.hasSignedAttrs) {
    if (!v.hasMessageDigest || !v.hasContentType) return CRYPT_E_AUTH_ATTR_MISSING;
    // The signature covers only the attributes, so this comparison is what ties them to the
    // content. Without it, altered content would still pass with an intact attribute set.
    if (v.messageDigest != *digest) return CRYPT_E_HASH_VALUE;
    if (!HashBytes(md, v.signedAttrs.data(), v.signedAttrs.size(), &signedDigest)) return NTE_FAIL;
  } else {
    signedDigest = *digest;
  }
  return VerifyWithKey(key, v.digestOid, v.sigOid, v.sigAlgParams, signedDigest, v.signature);
}

// Returns the first signer that matches, and sets `index` only then. A signer that does not parse
// is skipped, so one damaged entry does not hide the others.
HRESULT FindSignerByCertInfo(Message& m, const CERT_INFO& ci, size_t* index) {
  for (size_t i = 0; i < m.sd.signers.size(); ++i) {
    SignerView v;
    if (ParseSigner(m.sd.signers[i], &v)) continue;
    // The signer's identifier as a CERT_INFO, compared the way certificates are.
    CERT_INFO id{};
    Bytes name, serial;
    if (v.byIssuerSerial) {
      name = v.issuer;
      serial = cert::LittleEndianFromIntegerContent(Der(v.serial.data(), v.serial.size()));
    } else {
      // A signer named by key identifier has no issuer and serial number, so the identifier is
      // wrapped in a special issuer name and the serial stays empty. `ci` has to use the same form
      // to match.
      name = cert::KeyIdIssuerName(v.keyId.data(), v.keyId.size());
    }
    // `id` only points into `name` and `serial`, so both must stay alive and unchanged until the
    // comparison is done.
    id.Issuer = {static_cast<DWORD>(name.size()), name.data()};
    id.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    if (CertCompareCertificate(X509_ASN_ENCODING, &id, const_cast<CERT_INFO*>(&ci))) {
      *index = i;
      return 0;
    }
  }
  return CRYPT_E_SIGNER_NOT_FOUND;
}

}  // namespace platform::msg
