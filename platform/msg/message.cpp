// The message functions: handles (reference counted), open, update, parameters with the size
// protocol and flat structures, and the controls that verify and edit a decoded signed message.
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstring>

#include "platform/crypto/gost_engine.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/der.h"
#include "platform/cert/key_id.h"
#include "platform/csp/internal.h"
#include "platform/msg/internal.h"

namespace platform::msg {

using platform::FlatBuilder;

Message::Message() = default;
Message::~Message() = default;

// A null handle sets E_INVALIDARG here, so callers only test the pointer and return. Any other
// value is cast unchecked, so it must be a handle that is still open. No reference or lock is
// taken.
Message* ToMessage(HCRYPTMSG h) {
  if (!h) Fail(E_INVALIDARG);
  return static_cast<Message*>(h);
}


namespace {

BOOL CopyDword(DWORD v, void* data, DWORD* cb) { return CopyOut(&v, sizeof(v), data, cb); }

// Copies a CRYPT_ATTRIBUTES into the builder at `slot`.
void FlatAttributes(FlatBuilder* fb, size_t slot, const CRYPT_ATTRIBUTES& a) {
  // Positions in the builder are offsets, so each field is written at slot plus its offsetof. With
  // no attributes only the count is written and rgAttr stays as Alloc left it.
  fb->Set<DWORD>(slot + offsetof(CRYPT_ATTRIBUTES, cAttr), a.cAttr);
  if (!a.cAttr) return;
  // The layout is one array of attributes, then for each attribute with values its own array of
  // blobs. Entry i starts at arr + i * sizeof(CRYPT_ATTRIBUTE); with 24-byte entries on a 64-bit
  // build, entry 2 starts at arr + 48.
  size_t arr = fb->Alloc(sizeof(CRYPT_ATTRIBUTE) * a.cAttr);
  fb->Point(slot + offsetof(CRYPT_ATTRIBUTES, rgAttr), arr);
  for (DWORD i = 0; i < a.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& at = a.rgAttr[i];
    size_t base = arr + i * sizeof(CRYPT_ATTRIBUTE);
    fb->Point(base + offsetof(CRYPT_ATTRIBUTE, pszObjId), fb->AddString(at.pszObjId ? at.pszObjId : ""));
    fb->Set<DWORD>(base + offsetof(CRYPT_ATTRIBUTE, cValue), at.cValue);
    if (!at.cValue) continue;
    size_t vals = fb->Alloc(sizeof(CRYPT_ATTR_BLOB) * at.cValue);
    fb->Point(base + offsetof(CRYPT_ATTRIBUTE, rgValue), vals);
    for (DWORD k = 0; k < at.cValue; ++k) {
      size_t b = vals + k * sizeof(CRYPT_ATTR_BLOB);
      fb->Set<DWORD>(b + offsetof(CRYPT_ATTR_BLOB, cbData), at.rgValue[k].cbData);
      fb->Ref(b + offsetof(CRYPT_ATTR_BLOB, pbData), at.rgValue[k].pbData, at.rgValue[k].cbData);
    }
  }
}

// The slot is the offset of the blob itself, so a blob nested in a larger structure is reached by
// adding its offsetof first. Names, serial numbers, key identifiers and signatures all pass
// through here because they share this one layout.
void FlatBlob(FlatBuilder* fb, size_t slot, const CRYPTOAPI_BLOB& b) {
  fb->Set<DWORD>(slot + offsetof(CRYPTOAPI_BLOB, cbData), b.cbData);
  fb->Ref(slot + offsetof(CRYPTOAPI_BLOB, pbData), b.pbData, b.cbData);
}

// A signer named by key identifier: the issuer name that carries it (the serial number stays empty).
void FlatKeyIdIssuer(FlatBuilder* fb, size_t slot, const CRYPT_HASH_BLOB& keyId) {
  const Bytes name = cert::KeyIdIssuerName(keyId.pbData, keyId.cbData);
  FlatBlob(fb, slot, {static_cast<DWORD>(name.size()), const_cast<BYTE*>(name.data())});
}

void FlatAlgorithm(FlatBuilder* fb, size_t slot, const CRYPT_ALGORITHM_IDENTIFIER& a) {
  fb->Point(slot + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), fb->AddString(a.pszObjId ? a.pszObjId : ""));
  FlatBlob(fb, slot + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), a.Parameters);
}

// CERT_ID is a union selected by dwIdChoice, so only the chosen member may be read. Every choice
// other than issuer and serial number takes the KeyId branch.
void FlatCertId(FlatBuilder* fb, size_t slot, const CERT_ID& id) {
  fb->Set<DWORD>(slot + offsetof(CERT_ID, dwIdChoice), id.dwIdChoice);
  if (id.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
    size_t is = slot + offsetof(CERT_ID, IssuerSerialNumber);
    FlatBlob(fb, is + offsetof(CERT_ISSUER_SERIAL_NUMBER, Issuer), id.IssuerSerialNumber.Issuer);
    FlatBlob(fb, is + offsetof(CERT_ISSUER_SERIAL_NUMBER, SerialNumber), id.IssuerSerialNumber.SerialNumber);
  } else {
    FlatBlob(fb, slot + offsetof(CERT_ID, KeyId), id.KeyId);
  }
}

// The CMS form of signer `index`, decoded into `buf`.
HRESULT CmsSignerInfo(const Message& m, DWORD index, Bytes* buf, const CMSG_CMS_SIGNER_INFO** out) {
  if (index >= m.sd.signers.size()) return CRYPT_E_INVALID_INDEX;
  const Bytes& der = m.sd.signers[index];
  DWORD cb = 0;
  // The first call only asks for the size and the second decodes into the buffer. Both errors go
  // back as codes, and the caller turns them into the last error.
  if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMS_SIGNER_INFO, der.data(),
                         static_cast<DWORD>(der.size()), 0, nullptr, &cb)) {
    return static_cast<HRESULT>(GetLastError());
  }
  buf->assign(cb + 16, 0);
  // The decoded structure holds pointers and must start on an aligned address. If data() ends in
  // hex 08, adding 15 and masking gives the next address ending in 0, which skips 8 bytes. At most
  // 15 are skipped, so the 16 spare bytes always leave room for cb. The result points into buf,
  // which must stay alive and unresized while it is used.
  auto* aligned = reinterpret_cast<BYTE*>((reinterpret_cast<uintptr_t>(buf->data()) + 15) & ~uintptr_t{15});
  if (!CryptDecodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, CMS_SIGNER_INFO, der.data(),
                         static_cast<DWORD>(der.size()), 0, aligned, &cb)) {
    return static_cast<HRESULT>(GetLastError());
  }
  *out = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(aligned);
  return 0;
}

// An encoder passes here whatever is asked, and its output is checked for presence later. A
// decoder must know that the message is signed and, for anything that depends on the signer infos,
// must have reached them.
bool SignedReady(const Message& m, bool needSigners) {
  if (m.encoding) return true;
  if (m.type != CMSG_SIGNED) return false;
  return !needSigners || m.signersReached;
}

BOOL BlobOut(const Bytes& b, void* data, DWORD* cb) { return CopyOut(b.data(), b.size(), data, cb); }

BOOL SignedParam(Message& m, DWORD param, DWORD index, void* data, DWORD* cb) {
  // Certificates and CRLs come before the signer infos in a SignedData, so a count taken before
  // the signers are reached could still grow. The content, the inner type and the version are not
  // listed: the content has its own test below, and the other two are answered from what is held
  // at that moment.
  const bool needSigners = param == CMSG_SIGNER_COUNT_PARAM || param == CMSG_SIGNER_INFO_PARAM ||
                           param == CMSG_SIGNER_CERT_INFO_PARAM || param == CMSG_SIGNER_HASH_ALGORITHM_PARAM ||
                           param == CMSG_SIGNER_AUTH_ATTR_PARAM || param == CMSG_SIGNER_UNAUTH_ATTR_PARAM ||
                           param == CMSG_ENCRYPTED_DIGEST || param == CMSG_ENCODED_SIGNER ||
                           param == CMSG_SIGNER_CERT_ID_PARAM || param == CMSG_CMS_SIGNER_INFO_PARAM ||
                           param == CMSG_ENCODED_MESSAGE || param == CMSG_CERT_COUNT_PARAM ||
                           param == CMSG_CERT_PARAM || param == CMSG_CRL_COUNT_PARAM || param == CMSG_CRL_PARAM;
  if (!SignedReady(m, needSigners)) {
    // A type that is known and different can never become right, while an unknown type may be
    // settled by more input. The two cases therefore get different errors.
    if (m.type && m.type != CMSG_SIGNED) return Fail(CRYPT_E_INVALID_MSG_TYPE);
    return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
  }
  switch (param) {
    case CMSG_CONTENT_PARAM: {
      if (m.encoding) {
        const Bytes* out = EncoderOutput(m);
        if (!out) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
        return BlobOut(*out, data, cb);
      }
      if (m.phase != Message::Phase::kDone) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
      // The content can be returned only when it was inside the message and was kept. Detached
      // content and content handed to a stream callback both end in this error, even though the
      // message is complete.
      if (!m.sd.eContentPresent || !m.keepContent) return Fail(CRYPT_E_MSG_ERROR);
      return BlobOut(m.content, data, cb);
    }
    case CMSG_INNER_CONTENT_TYPE_PARAM:
      // The added one covers the terminating zero: the text 1.2.840.113549.1.7.1 has 20 characters
      // and needs 21 bytes.
      return CopyOut(m.sd.innerType.c_str(), m.sd.innerType.size() + 1, data, cb);
    case CMSG_VERSION_PARAM:
      return CopyDword(m.sd.version, data, cb);
    case CMSG_SIGNER_COUNT_PARAM:
      return CopyDword(static_cast<DWORD>(m.sd.signers.size()), data, cb);
    case CMSG_CERT_COUNT_PARAM:
      return CopyDword(static_cast<DWORD>(m.sd.certs.size()), data, cb);
    case CMSG_CRL_COUNT_PARAM:
      return CopyDword(static_cast<DWORD>(m.sd.crls.size()), data, cb);
    case CMSG_CERT_PARAM:
      if (index >= m.sd.certs.size()) return Fail(CRYPT_E_INVALID_INDEX);
      return BlobOut(m.sd.certs[index], data, cb);
    case CMSG_CRL_PARAM:
      if (index >= m.sd.crls.size()) return Fail(CRYPT_E_INVALID_INDEX);
      return BlobOut(m.sd.crls[index], data, cb);
    case CMSG_ENCODED_SIGNER:
      if (index >= m.sd.signers.size()) return Fail(CRYPT_E_INVALID_INDEX);
      return BlobOut(m.sd.signers[index], data, cb);
    case CMSG_ENCRYPTED_DIGEST: {
      if (index >= m.sd.signers.size()) return Fail(CRYPT_E_INVALID_INDEX);
      SignerView v;
      // The signature is not stored separately, so the SignerInfo is parsed on each request.
      if (HRESULT rc = ParseSigner(m.sd.signers[index], &v)) return Fail(rc);
      return BlobOut(v.signature, data, cb);
    }
    case CMSG_ENCODED_MESSAGE: {
      if (m.encoding) {
        const Bytes* out = EncoderOutput(m);
        if (!out) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
        return BlobOut(*out, data, cb);
      }
      // The message is built again from the kept parts, so signers, certificates and attributes
      // changed by the controls appear in it. Waiting for detached content is no obstacle, because
      // by then the message itself has been read.
      if (m.phase == Message::Phase::kMessage) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
      Bytes out;
      if (HRESULT rc = EncodeSignedMessage(m, true, &out)) return Fail(rc);
      return BlobOut(out, data, cb);
    }
    default:
      break;
  }
  // The flat structures of one signer.
  Bytes buf;
  // This points into buf, and the builder is filled from it, so buf has to live until Output has
  // run at the end. Parameters not answered by the first switch all come this way, which means
  // that the index is checked and the signer decoded before an unknown parameter is refused.
  const CMSG_CMS_SIGNER_INFO* si = nullptr;
  if (HRESULT rc = CmsSignerInfo(m, index, &buf, &si)) return Fail(rc);
  FlatBuilder fb(true);
  switch (param) {
    case CMSG_CMS_SIGNER_INFO_PARAM: {
      size_t off = fb.Alloc(sizeof(CMSG_CMS_SIGNER_INFO));
      fb.Set<DWORD>(off + offsetof(CMSG_CMS_SIGNER_INFO, dwVersion), si->dwVersion);
      FlatCertId(&fb, off + offsetof(CMSG_CMS_SIGNER_INFO, SignerId), si->SignerId);
      FlatAlgorithm(&fb, off + offsetof(CMSG_CMS_SIGNER_INFO, HashAlgorithm), si->HashAlgorithm);
      FlatAlgorithm(&fb, off + offsetof(CMSG_CMS_SIGNER_INFO, HashEncryptionAlgorithm), si->HashEncryptionAlgorithm);
      FlatBlob(&fb, off + offsetof(CMSG_CMS_SIGNER_INFO, EncryptedHash), si->EncryptedHash);
      FlatAttributes(&fb, off + offsetof(CMSG_CMS_SIGNER_INFO, AuthAttrs), si->AuthAttrs);
      FlatAttributes(&fb, off + offsetof(CMSG_CMS_SIGNER_INFO, UnauthAttrs), si->UnauthAttrs);
      break;
    }
    case CMSG_SIGNER_INFO_PARAM: {
      size_t off = fb.Alloc(sizeof(CMSG_SIGNER_INFO));
      fb.Set<DWORD>(off + offsetof(CMSG_SIGNER_INFO, dwVersion), si->dwVersion);
      // CMSG_SIGNER_INFO has fields for issuer and serial number only. A signer named by key
      // identifier is therefore expressed through a special issuer name, and its serial number is
      // left unset.
      if (si->SignerId.dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        FlatBlob(&fb, off + offsetof(CMSG_SIGNER_INFO, Issuer), si->SignerId.IssuerSerialNumber.Issuer);
        FlatBlob(&fb, off + offsetof(CMSG_SIGNER_INFO, SerialNumber), si->SignerId.IssuerSerialNumber.SerialNumber);
      } else if (si->SignerId.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        FlatKeyIdIssuer(&fb, off + offsetof(CMSG_SIGNER_INFO, Issuer), si->SignerId.KeyId);
      }
      FlatAlgorithm(&fb, off + offsetof(CMSG_SIGNER_INFO, HashAlgorithm), si->HashAlgorithm);
      FlatAlgorithm(&fb, off + offsetof(CMSG_SIGNER_INFO, HashEncryptionAlgorithm), si->HashEncryptionAlgorithm);
      FlatBlob(&fb, off + offsetof(CMSG_SIGNER_INFO, EncryptedHash), si->EncryptedHash);
      FlatAttributes(&fb, off + offsetof(CMSG_SIGNER_INFO, AuthAttrs), si->AuthAttrs);
      FlatAttributes(&fb, off + offsetof(CMSG_SIGNER_INFO, UnauthAttrs), si->UnauthAttrs);
      break;
    }
    case CMSG_SIGNER_CERT_INFO_PARAM: {
      // Only the fields that identify the signer's certificate are filled in this CERT_INFO; the
      // others stay as Alloc left them. A caller must not read a key or validity dates from it.
      size_t off = fb.Alloc(sizeof(CERT_INFO));
      if (si->SignerId.dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        FlatKeyIdIssuer(&fb, off + offsetof(CERT_INFO, Issuer), si->SignerId.KeyId);
        break;
      }
      if (si->SignerId.dwIdChoice != CERT_ID_ISSUER_SERIAL_NUMBER) return Fail(CRYPT_E_NOT_FOUND);
      FlatBlob(&fb, off + offsetof(CERT_INFO, Issuer), si->SignerId.IssuerSerialNumber.Issuer);
      FlatBlob(&fb, off + offsetof(CERT_INFO, SerialNumber), si->SignerId.IssuerSerialNumber.SerialNumber);
      break;
    }
    case CMSG_SIGNER_CERT_ID_PARAM:
      FlatCertId(&fb, fb.Alloc(sizeof(CERT_ID)), si->SignerId);
      break;
    case CMSG_SIGNER_HASH_ALGORITHM_PARAM:
      FlatAlgorithm(&fb, fb.Alloc(sizeof(CRYPT_ALGORITHM_IDENTIFIER)), si->HashAlgorithm);
      break;
    case CMSG_SIGNER_AUTH_ATTR_PARAM:
    case CMSG_SIGNER_UNAUTH_ATTR_PARAM: {
      const CRYPT_ATTRIBUTES& a = param == CMSG_SIGNER_AUTH_ATTR_PARAM ? si->AuthAttrs : si->UnauthAttrs;
      // Asking for an empty attribute set by itself is an error, whereas the whole-signer
      // structures above report the same case as a count of zero.
      if (!a.cAttr) return Fail(CRYPT_E_ATTRIBUTES_MISSING);
      FlatAttributes(&fb, fb.Alloc(sizeof(CRYPT_ATTRIBUTES)), a);
      break;
    }
    default:
      return Fail(CRYPT_E_INVALID_INDEX);
  }
  return fb.Output(data, cb) ? TRUE : FALSE;
}

// ---- Controls ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct CertFree {
  void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};
using CertPtr = std::unique_ptr<const CERT_CONTEXT, CertFree>;

constexpr const char* kOidDsa = "1.2.840.10040.4.1";

// Parameters count as missing when they have no bytes or are the DER NULL, 05 00. The OID must
// also be DSA, so an RSA key, which normally carries that NULL, gives false.
bool IsDsaWithoutParameters(const CERT_PUBLIC_KEY_INFO& info) {
  const CRYPT_OBJID_BLOB& p = info.Algorithm.Parameters;
  const bool absent = p.cbData == 0 || (p.cbData == 2 && p.pbData[0] == 0x05 && p.pbData[1] == 0x00);
  return info.Algorithm.pszObjId && std::strcmp(info.Algorithm.pszObjId, kOidDsa) == 0 && absent;
}

// The certificate whose subject is `name`: among the message's certificates, else in `store`.
CertPtr IssuerByName(const Message& m, HCERTSTORE store, const CERT_NAME_BLOB& name) {
  // The message's own certificates are tried in order and the first with a matching subject wins;
  // the store is asked only when none matches. The comparison is by name alone. Elements that do
  // not parse as certificates are passed over. The caller owns the returned context.
  for (const Bytes& der : m.sd.certs) {
    CertPtr c(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (c && CertCompareCertificateName(X509_ASN_ENCODING, &c->pCertInfo->Subject, const_cast<CERT_NAME_BLOB*>(&name)))
      return c;
  }
  if (!store) return nullptr;
  return CertPtr(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &name, nullptr));
}

// A DSA key may leave its domain parameters to its issuer: they are taken from the nearest
// certificate up the chain that states them. Empty when none does.
Bytes InheritedDsaParameters(const Message& m, HCERTSTORE store, const CERT_INFO& info) {
  const CERT_INFO* at = &info;
  CertPtr holder;
  // The limit ends the walk when certificates name each other in a circle, such as A issued by B
  // and B issued by A, where the self-issued test below would never stop it.
  for (int depth = 0; depth < 8; ++depth) {
    // A self-issued certificate has nothing above it.
    if (CertCompareCertificateName(X509_ASN_ENCODING, const_cast<CERT_NAME_BLOB*>(&at->Issuer),
                                   const_cast<CERT_NAME_BLOB*>(&at->Subject))) {
      break;
    }
    CertPtr issuer = IssuerByName(m, store, at->Issuer);
    if (!issuer) break;
    const CERT_PUBLIC_KEY_INFO& key = issuer->pCertInfo->SubjectPublicKeyInfo;
    // Domain parameters can only be inherited from another DSA key, so an issuer with a different
    // key type ends the search without a result.
    if (!key.Algorithm.pszObjId || std::strcmp(key.Algorithm.pszObjId, kOidDsa) != 0) break;
    if (!IsDsaWithoutParameters(key)) {
      const CRYPT_OBJID_BLOB& p = key.Algorithm.Parameters;
      // The bytes are copied because the issuer's context is freed on return.
      return Bytes(p.pbData, p.pbData + p.cbData);
    }
    // The move frees the previous holder, whose CERT_INFO may be what `at` still points to. That
    // is harmless only because `at` is set to the new holder before it is read again; keep these
    // two lines together.
    holder = std::move(issuer);
    at = holder->pCertInfo;
  }
  return {};
}

// For a DSA key without parameters, the key information is copied shallowly and given the
// inherited ones. The copy borrows the bytes of params, so the import must happen while params is
// in scope. When no parameters are found the result is null, which the verify controls report as
// NTE_BAD_PUBLIC_KEY.
Pkey KeyOfInfo(const Message& m, HCERTSTORE store, const CERT_INFO& info) {
  EnsureGostEngine();
  if (IsDsaWithoutParameters(info.SubjectPublicKeyInfo)) {
    Bytes params = InheritedDsaParameters(m, store, info);
    if (params.empty()) return nullptr;
    CERT_PUBLIC_KEY_INFO withParams = info.SubjectPublicKeyInfo;
    withParams.Algorithm.Parameters = {static_cast<DWORD>(params.size()), params.data()};
    return Pkey(csp::ImportPublicKeyInfo(withParams));
  }
  return Pkey(csp::ImportPublicKeyInfo(info.SubjectPublicKeyInfo));
}

// The cases are tried from the most specific to the most general: DSA lacking parameters, with the
// certificate's own store as a further source of issuers, then RSA from the decoded key
// information, then a full parse by OpenSSL. An RSA key that fails to import goes on to the full
// parse.
Pkey KeyOfCertificate(const Message& m, PCCERT_CONTEXT cert) {
  if (!cert || !cert->pbCertEncoded) return nullptr;
  if (cert->pCertInfo && IsDsaWithoutParameters(cert->pCertInfo->SubjectPublicKeyInfo))
    return KeyOfInfo(m, cert->hCertStore, *cert->pCertInfo);
  // An RSA key is read from the certificate's decoded key information, without parsing the whole
  // certificate again or loading the GOST engine.
  const CERT_PUBLIC_KEY_INFO* spki = cert->pCertInfo ? &cert->pCertInfo->SubjectPublicKeyInfo : nullptr;
  if (spki && spki->Algorithm.pszObjId && std::strcmp(spki->Algorithm.pszObjId, "1.2.840.113549.1.1.1") == 0)
    if (EVP_PKEY* k = csp::ImportPublicKeyInfo(*spki)) return Pkey(k);
  EnsureGostEngine();  // GOST certificates need the engine's key methods
  // A failed parse leaves entries in OpenSSL's error queue. The mark and the pop remove just
  // those, so errors queued earlier by other code survive.
  ERR_set_mark();
  const unsigned char* p = cert->pbCertEncoded;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(cert->cbCertEncoded));
  // X509_get_pubkey returns a reference of its own, so the key outlives the certificate freed on
  // the next line.
  EVP_PKEY* k = x ? X509_get_pubkey(x) : nullptr;
  X509_free(x);
  ERR_pop_to_mark();
  if (!k && cert->pCertInfo) k = csp::ImportPublicKeyInfo(cert->pCertInfo->SubjectPublicKeyInfo);
  return Pkey(k);
}

// A bare public key has no issuer to look up, so this overload cannot supply missing DSA
// parameters and imports the key as given.
Pkey KeyOfInfo(const CERT_PUBLIC_KEY_INFO& info) {
  EnsureGostEngine();
  return Pkey(csp::ImportPublicKeyInfo(info));
}

// Adds a signature to a decoded message without needing the caller to supply the content again.
// Every failing return comes before the first change to the signed parts, so a refused signer
// leaves the signer list, digest algorithms and version as they were.
HRESULT AddSigner(Message& m, const CMSG_SIGNER_ENCODE_INFO* si) {
  if (!si || si->cbSize < CMSG_SIGNER_ENCODE_INFO_BASE_SIZE || !si->HashAlgorithm.pszObjId) return E_INVALIDARG;
  if (m.phase != Message::Phase::kDone) return CRYPT_E_STREAM_MSG_NOT_READY;
  const EVP_MD* md = DigestForOid(si->HashAlgorithm.pszObjId);
  if (!md) return NTE_BAD_ALGID;
  Bytes digest;
  // A digest computed while the content passed is preferred. Otherwise the content is hashed now
  // if it is still held, in the spool for detached content or in the kept content. With neither
  // there is nothing left to hash.
  if (const Bytes* d = DigestValue(m, si->HashAlgorithm.pszObjId)) {
    digest = *d;
  } else if ((m.keepContent && m.sd.eContentPresent) || m.spoolComplete) {
    const Bytes& held = m.spoolComplete ? m.spool : m.content;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(held.data(), held.size(), buf, &len, md, nullptr) != 1) return NTE_FAIL;
    digest.assign(buf, buf + len);
  } else {
    return CRYPT_E_UNKNOWN_ALGO;  // the content went by without this digest
  }
  Bytes signer;
  if (HRESULT rc = MakeSigner(*si, m.sd.innerType, digest, &signer)) return rc;
  // The digest algorithm joins the set when it is new.
  SignerView v;
  // The new signer is parsed back to get its digest AlgorithmIdentifier exactly as encoded. The
  // comparison is byte for byte, so the same algorithm with NULL parameters and with none counts
  // as two entries.
  if (HRESULT rc = ParseSigner(signer, &v)) return rc;
  bool have = false;
  for (const Bytes& a : m.sd.digestAlgs) have = have || a == v.digestAlgDer;
  if (!have) m.sd.digestAlgs.push_back(v.digestAlgDer);
  // CMS requires at least version 3 when the inner type is not plain data. The version is only
  // ever raised here, never lowered.
  if (m.sd.innerType != kOidData && m.sd.version < CMSG_SIGNED_DATA_V3) m.sd.version = CMSG_SIGNED_DATA_V3;
  m.sd.signers.push_back(std::move(signer));
  return 0;
}

// Adds or removes one unsigned attribute of a signer; the rest of the SignerInfo stays as received.
HRESULT EditUnsigned(Message& m, DWORD index, const Bytes* add, DWORD removeIndex) {
  // The SignerInfo is split into its fields, the unsigned attributes are collected in a list, and
  // the structure is put together again. A non-null `add` appends and ignores removeIndex; a null
  // one removes the attribute at removeIndex.
  if (index >= m.sd.signers.size()) return CRYPT_E_INVALID_INDEX;
  const Bytes& der = m.sd.signers[index];
  cert::Der all(der.data(), der.size()), seq;
  if (!all.Read(cert::tag::kSequence, &seq)) return CRYPT_E_ASN1_CORRUPT;
  Bytes head;
  std::vector<Bytes> attrs;
  while (!seq.empty()) {
    uint8_t t;
    cert::Der content, whole;
    if (!seq.ReadAny(&t, &content, &whole)) return CRYPT_E_ASN1_CORRUPT;
    // The context tag 1, byte A1, marks the unsigned attributes. All other fields are copied as
    // raw bytes, since encoding the signed attributes anew could change what the signature covers.
    if (t == 0xA1) {
      while (!content.empty()) {
        cert::Der c, w;
        uint8_t at;
        if (!content.ReadAny(&at, &c, &w)) return CRYPT_E_ASN1_CORRUPT;
        attrs.emplace_back(w.data(), w.data() + w.size());
      }
    } else {
      cert::PutRaw(&head, whole.data(), whole.size());
    }
  }
  if (add) {
    cert::Der check(add->data(), add->size()), c;
    // The addition must be exactly one SEQUENCE; bytes after it would otherwise end up as a stray
    // element inside the set.
    if (!check.Read(cert::tag::kSequence, &c) || !check.empty()) return CRYPT_E_ASN1_BADTAG;
    attrs.push_back(*add);
  } else {
    if (removeIndex >= attrs.size()) return CRYPT_E_INVALID_INDEX;
    attrs.erase(attrs.begin() + removeIndex);
  }
  // The field is optional but may not be an empty set, so removing the last attribute drops the
  // field entirely. Appending it after the other fields keeps the order, because it is the last
  // one of a SignerInfo.
  if (!attrs.empty()) {
    Bytes set;
    for (const Bytes& a : attrs) cert::PutRaw(&set, a.data(), a.size());
    cert::PutTlv(&head, 0xA1, set);
  }
  Bytes out;
  cert::PutTlv(&out, cert::tag::kSequence, head);
  SignerView v;
  // The result must parse before it replaces the old signer, so a bad attribute leaves the message
  // untouched. The assignment also has to come last, because `der` and the readers made from it
  // look into the bytes being replaced.
  if (HRESULT rc = ParseSigner(out, &v)) return rc;
  m.sd.signers[index] = std::move(out);
  return 0;
}

// Accepts exactly one complete element of any tag and looks no deeper. For example 30 03 02 01 05
// is taken, while the same bytes followed by 00 give CRYPT_E_ASN1_BADTAG. An element already in
// the list is added a second time.
HRESULT AddBlob(std::vector<Bytes>* to, const CRYPTOAPI_BLOB* b) {
  if (!b || !b->pbData || !b->cbData) return E_INVALIDARG;
  cert::Der check(b->pbData, b->cbData), c;
  uint8_t t;
  if (!check.ReadAny(&t, &c) || !check.empty()) return CRYPT_E_ASN1_BADTAG;
  to->emplace_back(b->pbData, b->pbData + b->cbData);
  return 0;
}

// The controls change the kept parts in place, and later parameter requests see the result. An
// unknown message type is reported as not ready, since more input may settle it. The null test
// stands ahead of the switch because the cases read through para.
HRESULT SignedControl(Message& m, DWORD ctrl, const void* para) {
  if (m.type != CMSG_SIGNED) return m.type ? CRYPT_E_INVALID_MSG_TYPE : CRYPT_E_STREAM_MSG_NOT_READY;
  if (m.encoding) return CRYPT_E_CONTROL_TYPE;
  if (!para) return E_INVALIDARG;
  switch (ctrl) {
    case CMSG_CTRL_VERIFY_SIGNATURE: {
      const auto* ci = static_cast<const CERT_INFO*>(para);
      size_t index = 0;
      if (HRESULT rc = FindSignerByCertInfo(m, *ci, &index)) return rc;
      // The same CERT_INFO both selects the signer and supplies the key. There is no store to
      // consult here, so missing DSA parameters can only come from certificates inside the
      // message.
      Pkey key = KeyOfInfo(m, nullptr, *ci);
      if (!key) return NTE_BAD_PUBLIC_KEY;
      return VerifySigner(m, index, key.get());
    }
    case CMSG_CTRL_VERIFY_SIGNATURE_EX: {
      const auto* p = static_cast<const CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA*>(para);
      if (p->cbSize < sizeof(*p) || !p->pvSigner) return E_INVALIDARG;
      Pkey key;
      // Here the caller names the signer by index and brings the key, either in a certificate or
      // as bare key information. dwSignerType decides how pvSigner is cast, so the two must agree.
      if (p->dwSignerType == CMSG_VERIFY_SIGNER_CERT) {
        key = KeyOfCertificate(m, static_cast<PCCERT_CONTEXT>(p->pvSigner));
      } else if (p->dwSignerType == CMSG_VERIFY_SIGNER_PUBKEY) {
        key = KeyOfInfo(*static_cast<const CERT_PUBLIC_KEY_INFO*>(p->pvSigner));
      } else {
        return E_INVALIDARG;
      }
      if (!key) return NTE_BAD_PUBLIC_KEY;
      return VerifySigner(m, p->dwSignerIndex, key.get());
    }
    case CMSG_CTRL_ADD_SIGNER:
      return AddSigner(m, static_cast<const CMSG_SIGNER_ENCODE_INFO*>(para));
    case CMSG_CTRL_DEL_SIGNER: {
      DWORD index = *static_cast<const DWORD*>(para);
      if (index >= m.sd.signers.size()) return CRYPT_E_INVALID_INDEX;
      // Later signers move down: after deleting 0 of three, the former 1 and 2 are 0 and 1. A
      // caller deleting several should go from the highest index to the lowest. The digest
      // algorithm list is not reduced.
      m.sd.signers.erase(m.sd.signers.begin() + index);
      return 0;
    }
    case CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR: {
      const auto* p = static_cast<const CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA*>(para);
      if (p->cbSize < sizeof(*p) || !p->blob.pbData || !p->blob.cbData) return E_INVALIDARG;
      Bytes attr(p->blob.pbData, p->blob.pbData + p->blob.cbData);
      return EditUnsigned(m, p->dwSignerIndex, &attr, 0);
    }
    case CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR: {
      const auto* p = static_cast<const CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA*>(para);
      if (p->cbSize < sizeof(*p)) return E_INVALIDARG;
      return EditUnsigned(m, p->dwSignerIndex, nullptr, p->dwUnauthAttrIndex);
    }
    case CMSG_CTRL_ADD_CERT:
      return AddBlob(&m.sd.certs, static_cast<const CERT_BLOB*>(para));
    case CMSG_CTRL_ADD_CRL:
      return AddBlob(&m.sd.crls, static_cast<const CRL_BLOB*>(para));
    case CMSG_CTRL_DEL_CERT:
    case CMSG_CTRL_DEL_CRL: {
      auto& list = ctrl == CMSG_CTRL_DEL_CERT ? m.sd.certs : m.sd.crls;
      DWORD index = *static_cast<const DWORD*>(para);
      if (index >= list.size()) return CRYPT_E_INVALID_INDEX;
      list.erase(list.begin() + index);
      return 0;
    }
    default:
      return CRYPT_E_CONTROL_TYPE;
  }
}

// Adds the certificates and CRLs of a message to a store (CERT_STORE_PROV_MSG).
BOOL LoadStoreFromMessage(HCRYPTMSG h, HCERTSTORE store) {
  // Runs under the message's lock and copies the certificates and CRLs held at that moment. Single
  // elements that the store refuses do not make the load fail, and CERT_STORE_ADD_ALWAYS keeps
  // duplicates.
  Message* m = ToMessage(h);
  if (!m) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  if (m->type != CMSG_SIGNED) return Fail(m->type ? CRYPT_E_INVALID_MSG_TYPE : CRYPT_E_STREAM_MSG_NOT_READY);
  for (const Bytes& c : m->sd.certs) {
    // Attribute and extended certificates have no place in a certificate store.
    if (c.empty() || c[0] != 0x30) continue;
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()),
                                          CERT_STORE_ADD_ALWAYS, nullptr)) {
      continue;  // a certificate our parser refuses stays in the message only
    }
  }
  for (const Bytes& c : m->sd.crls) {
    CertAddEncodedCRLToStore(store, X509_ASN_ENCODING, c.data(), static_cast<DWORD>(c.size()),
                             CERT_STORE_ADD_ALWAYS, nullptr);
  }
  return TRUE;
}

struct RegisterLoader {
  RegisterLoader() { SigmoraRegisterMsgStoreLoader(&LoadStoreFromMessage); }
};

}  // namespace

void RegisterMessageStore() {
  // The local static is constructed on the first call only, also when threads race for it. Both
  // open functions call this before anything else, so the loader is registered before either
  // returns a handle.
  static RegisterLoader once;
}

}  // namespace platform::msg

using platform::msg::Fail;
using platform::msg::Message;

HCRYPTMSG CryptMsgOpenToEncode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, const void* pvMsgEncodeInfo,
                               LPSTR pszInnerContentObjID, PCMSG_STREAM_INFO pStreamInfo) {
  platform::msg::RegisterMessageStore();
  // The encoding type is a set of bits and only the PKCS #7 bit is required: 0x00010001 passes,
  // while 0x00000001, X.509 alone, is refused.
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING)) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  if (dwMsgType == CMSG_SIGNED) {
    return platform::msg::OpenSignedEncoder(dwFlags, static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo),
                                            pszInnerContentObjID, pStreamInfo);
  }
  if (dwMsgType == CMSG_ENVELOPED) {
    return platform::msg::OpenEnvelopedEncoder(dwFlags,
                                               static_cast<const CMSG_ENVELOPED_ENCODE_INFO*>(pvMsgEncodeInfo),
                                               pszInnerContentObjID, pStreamInfo);
  }
  Fail(CRYPT_E_INVALID_MSG_TYPE);
  return nullptr;
}

DWORD CryptMsgCalculateEncodedLength(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType,
                                     const void* pvMsgEncodeInfo, LPSTR pszInnerContentObjID, DWORD cbData) {
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING)) {
    Fail(E_INVALIDARG);
    return 0;
  }
  if (dwMsgType == CMSG_SIGNED) {
    return platform::msg::SignedEncodedLength(
        dwFlags, static_cast<const CMSG_SIGNED_ENCODE_INFO*>(pvMsgEncodeInfo), pszInnerContentObjID, cbData);
  }
  // Lengths are calculated for signed messages only. Any other type, enveloped included, returns
  // 0, which callers must read as failure and not as a length.
  Fail(CRYPT_E_INVALID_MSG_TYPE);
  return 0;
}

HCRYPTMSG CryptMsgOpenToDecode(DWORD dwMsgEncodingType, DWORD dwFlags, DWORD dwMsgType, HCRYPTPROV_LEGACY hCryptProv,
                               PCERT_INFO, PCMSG_STREAM_INFO pStreamInfo) {
  platform::msg::RegisterMessageStore();
  if (!(dwMsgEncodingType & PKCS_7_ASN_ENCODING)) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  // Zero is allowed and leaves the type to be found from the message itself.
  if (dwMsgType && dwMsgType != CMSG_SIGNED && dwMsgType != CMSG_ENVELOPED) {
    Fail(CRYPT_E_INVALID_MSG_TYPE);
    return nullptr;
  }
  auto* m = new Message();
  m->flags = dwFlags;
  m->expectedType = dwMsgType;
  m->prov = hCryptProv;
  // Stream information without an output callback is treated as no stream at all. The content is
  // then kept in the message, where CMSG_CONTENT_PARAM can return it. The structure is copied, so
  // the caller's own need not outlive this call.
  if (pStreamInfo && pStreamInfo->pfnStreamOutput) {
    m->hasStream = true;
    m->stream = *pStreamInfo;
  }
  m->keepContent = !m->hasStream;
  return m;
}

HCRYPTMSG CryptMsgDuplicate(HCRYPTMSG hCryptMsg) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return nullptr;
  // The duplicate is the same pointer, so both handles share content, edits and lock. Each one
  // needs its own CryptMsgClose.
  m->refs.fetch_add(1);
  return hCryptMsg;
}

BOOL CryptMsgClose(HCRYPTMSG hCryptMsg) {
  if (!hCryptMsg) return TRUE;
  // Freeing the message may change the last error, so it is saved and restored. A caller can then
  // close the handle on a failure path and still report the original error.
  DWORD saved = GetLastError();
  auto* m = static_cast<Message*>(hCryptMsg);
  // fetch_sub returns the count before the subtraction: from 2 it returns 2 and the message lives
  // on, from 1 it returns 1 and this was the last reference.
  if (m->refs.fetch_sub(1) == 1) delete m;
  SetLastError(saved);
  return TRUE;
}

BOOL CryptMsgUpdate(HCRYPTMSG hCryptMsg, const BYTE* pbData, DWORD cbData, BOOL fFinal) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return FALSE;
  // A null pointer is fine with a zero length, which lets a caller finish a message with a final
  // call that brings no data.
  if (!pbData && cbData) return Fail(E_INVALIDARG);
  // The lock is held while stream callbacks run. Being recursive, it lets a callback query the
  // same message on its own thread, while other threads wait until the update is over.
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  const bool final = fFinal != FALSE;
  HRESULT rc = !m->encoding                ? platform::msg::DecodeUpdate(*m, pbData, cbData, final)
               : m->type == CMSG_ENVELOPED ? platform::msg::EnvelopeEncodeUpdate(*m, pbData, cbData, final)
                                           : platform::msg::EncodeUpdate(*m, pbData, cbData, final);
  return rc ? Fail(rc) : TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG hCryptMsg, DWORD dwParamType, DWORD dwIndex, void* pvData, DWORD* pcbData) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return FALSE;
  if (!pcbData) return Fail(E_INVALIDARG);
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  // The type is answered before the split by message kind, so it works alike for signed and
  // enveloped messages as soon as it is known.
  if (dwParamType == CMSG_TYPE_PARAM) {
    if (!m->type) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
    return platform::msg::CopyDword(m->type, pvData, pcbData);
  }
  if (!m->type) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
  // What only an enveloped message has: another message is of the wrong type, whatever the index.
  const bool envelopeParam = dwParamType == CMSG_ENVELOPE_ALGORITHM_PARAM || dwParamType == CMSG_RECIPIENT_COUNT_PARAM ||
                             dwParamType == CMSG_RECIPIENT_INDEX_PARAM || dwParamType == CMSG_RECIPIENT_INFO_PARAM;
  if (envelopeParam && m->type != CMSG_ENVELOPED) return Fail(CRYPT_E_INVALID_MSG_TYPE);
  if (m->type == CMSG_SIGNED) return platform::msg::SignedParam(*m, dwParamType, dwIndex, pvData, pcbData);
  return platform::msg::EnvelopedParam(*m, dwParamType, dwIndex, pvData, pcbData);
}

BOOL CryptMsgControl(HCRYPTMSG hCryptMsg, DWORD, DWORD dwCtrlType, const void* pvCtrlPara) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  HRESULT rc = 0;
  // A received enveloped message knows one control, decryption. Everything else goes to
  // SignedControl, which also turns away enveloped encoders and messages whose type is still
  // unknown, with the fitting error.
  if (m->type == CMSG_ENVELOPED && !m->encoding) {
    rc = dwCtrlType == CMSG_CTRL_DECRYPT
             ? platform::msg::Decrypt(*m, static_cast<const CMSG_CTRL_DECRYPT_PARA*>(pvCtrlPara))
             : CRYPT_E_CONTROL_TYPE;
  } else {
    rc = platform::msg::SignedControl(*m, dwCtrlType, pvCtrlPara);
  }
  return rc ? Fail(rc) : TRUE;
}

BOOL MsgAddContentDigest(HCRYPTMSG hCryptMsg, LPCSTR hashOid) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return FALSE;
  if (hashOid == nullptr) return Fail(E_INVALIDARG);
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  // A digest must see the content from its first byte, so this has to be called after opening and
  // before the content is reached. It also excludes MsgSkipContentDigests on the same message.
  if (m->encoding || m->contentStarted || m->skipDigests) return Fail(CRYPT_E_MSG_ERROR);
  const HRESULT rc = platform::msg::AddContentDigest(*m, hashOid);
  return rc ? Fail(rc) : TRUE;
}

BOOL MsgSkipContentDigests(HCRYPTMSG hCryptMsg) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return FALSE;
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  // Once a digest has started, or content has begun to pass, skipping would leave a digest over
  // part of the content, so the call is refused.
  if (m->encoding || m->contentStarted || !m->digests.empty()) return Fail(CRYPT_E_MSG_ERROR);
  m->skipDigests = true;
  return TRUE;
}

BOOL MsgEncodeAroundContent(HCRYPTMSG hCryptMsg, ULONGLONG contentLength, std::vector<BYTE>* head,
                            std::vector<BYTE>* tail) {
  Message* m = platform::msg::ToMessage(hCryptMsg);
  if (!m) return FALSE;
  if (head == nullptr || tail == nullptr) return Fail(E_INVALIDARG);
  std::lock_guard<std::recursive_mutex> lock(m->mu);
  // The signers, certificates and CRLs have to be final, because the lengths written in the head
  // cover the tail as well. Only the content's length is needed, not its bytes; the caller writes
  // head, content and tail in that order.
  if (m->encoding || m->type != CMSG_SIGNED || m->phase != Message::Phase::kDone) return Fail(CRYPT_E_MSG_ERROR);
  const HRESULT rc = platform::msg::EncodeAroundContent(*m, contentLength, head, tail);
  return rc ? Fail(rc) : TRUE;
}
