// Certificate and CRL contexts: made from DER (parsed into a flat CERT_INFO / CRL_INFO over the
// element's own copy of the bytes), duplicated and freed, compared, and their extensions read.
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

#include "platform/crypto/gost_engine.h"
#include "platform/base/lasterror.h"
#include "platform/cert/cert_info.h"
#include "platform/cert/digest.h"
#include "platform/cert/element.h"
#include "platform/cert/guard.h"
#include "platform/cert/key_id.h"
#include "platform/cert/store.h"

namespace platform::cert {

namespace {

std::unique_ptr<uint8_t[]> Finish(const FlatBuilder& fb) {
  // operator new[] memory is suitably aligned for the structures laid out in it.
  std::unique_ptr<uint8_t[]> block(new uint8_t[fb.size() ? fb.size() : 1]);
  fb.CopyTo(block.get());
  return block;
}

// Little-endian integer length without redundant sign bytes.
size_t SignificantLength(const CRYPT_INTEGER_BLOB* b) {
  size_t n = b->cbData;
  if (n == 0) return 0;
  bool negative = b->pbData[n - 1] & 0x80;
  uint8_t pad = negative ? 0xFF : 0x00;
  while (n > 1 && b->pbData[n - 1] == pad && ((b->pbData[n - 2] & 0x80) != 0) == negative) --n;
  return n;
}

}  // namespace

Element* NewElement(const uint8_t* p, size_t n, bool crl) {
  if (!p || n == 0) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // Parse over a private copy, so the blobs can point into the element's own bytes.
  return NewElement(Bytes(p, p + n), crl);
}

Element* NewElement(Bytes bytes, bool crl) {
  if (bytes.empty()) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  FlatBuilder fb;
  size_t used = 0;
  const size_t n = bytes.size();
  bool ok = crl ? ParseCrl(bytes.data(), n, &used, &fb) : ParseCertificate(bytes.data(), n, &used, &fb);
  if (!ok) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  auto* e = new Element;
  e->magic = crl ? kCrlMagic : kCertMagic;
  e->refs = 1;
  e->encoded = std::move(bytes);  // the buffer moves: the blobs still point into it
  e->info = Finish(fb);
  if (crl) {
    e->ctx.crl.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    e->ctx.crl.pbCrlEncoded = e->encoded.data();
    e->ctx.crl.cbCrlEncoded = static_cast<DWORD>(used);
    e->ctx.crl.pCrlInfo = reinterpret_cast<PCRL_INFO>(e->info.get());
  } else {
    e->ctx.cert.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    e->ctx.cert.pbCertEncoded = e->encoded.data();
    e->ctx.cert.cbCertEncoded = static_cast<DWORD>(used);
    e->ctx.cert.pCertInfo = reinterpret_cast<PCERT_INFO>(e->info.get());
  }
  return e;
}

const uint8_t* Element::Sha1Hash() {
  if (!haveSha1) {
    Sha1(encoded.data(), Size(), sha1);
    haveSha1 = true;
  }
  return sha1;
}


void DestroyElement(Element* e) {
  ReleaseHandleProperties(e);
  if (e->x509) X509_free(e->x509);
  if (e->x509crl) X509_CRL_free(e->x509crl);
  e->magic = 0xDEADBEEF;  // poison: a stale pointer shows up as an invalid context
  delete e;
}

namespace {

// The certificates decoded last in this process, by their encoding. One certificate is often held by
// several elements at once (the copy in a message, in the personal store, in Root), and each chain
// build asks for the parsed form of every one; decoding it once (its public key through the crypto
// library's decoders, the dearest part) serves them all. The parsed form is shared by reference, as
// the crypto library's own stores share it. Kept for the whole run, never destroyed (a run ends with
// the cache whole, reachable, and at most kSlots certificates).
class DecodedCertificates {
 public:
  X509* Find(const uint8_t* der, size_t n) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Slot& s : slots_) {
      if (s.der.size() == n && std::memcmp(s.der.data(), der, n) == 0 && X509_up_ref(s.x509) == 1) return s.x509;
    }
    return nullptr;
  }
  void Keep(const uint8_t* der, size_t n, X509* x509) {
    if (n > kMostBytes || X509_up_ref(x509) != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Slot& s = slots_[next_];
    if (s.x509 != nullptr) X509_free(s.x509);
    s.der.assign(der, der + n);
    s.x509 = x509;
    next_ = (next_ + 1) % kSlots;
  }

 private:
  static constexpr size_t kSlots = 16;
  static constexpr size_t kMostBytes = 64 * 1024;
  struct Slot {
    Bytes der;
    X509* x509 = nullptr;
  };
  std::mutex mutex_;
  Slot slots_[kSlots];
  size_t next_ = 0;
};

DecodedCertificates& Decoded() {
  static auto* cache = new DecodedCertificates;
  return *cache;
}

}  // namespace

X509* ElementX509(Element* e) {
  if (!e->x509) {
    const uint8_t* der = e->encoded.data();
    const size_t n = e->Size();
    e->x509 = Decoded().Find(der, n);
    if (e->x509 == nullptr) {
      platform::EnsureGostEngineFor(der, n);
      const unsigned char* p = der;
      e->x509 = d2i_X509(nullptr, &p, static_cast<long>(n));
      if (e->x509 != nullptr) Decoded().Keep(der, n, e->x509);
    }
  }
  return e->x509;
}

X509_CRL* ElementX509Crl(Element* e) {
  if (!e->x509crl) {
    platform::EnsureGostEngineFor(e->encoded.data(), e->Size());
    const unsigned char* p = e->encoded.data();
    e->x509crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(e->Size()));
  }
  return e->x509crl;
}

Bytes KeyIdentifier(const CERT_INFO* info) {
  PCERT_EXTENSION ext = CertFindExtension("2.5.29.14", info->cExtension, info->rgExtension);
  if (ext) {
    Der in(ext->Value.pbData, ext->Value.cbData), c;
    if (in.Read(tag::kOctetString, &c) && in.empty()) return Bytes(c.data(), c.data() + c.size());
  }
  uint8_t h[20];
  Sha1(info->SubjectPublicKeyInfo.PublicKey.pbData, info->SubjectPublicKeyInfo.PublicKey.cbData, h);
  return Bytes(h, h + 20);
}

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

using namespace platform;
using namespace platform::cert;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  Element* e = NewElement(pbCertEncoded, cbCertEncoded, false);
  return e ? &e->ctx.cert : nullptr;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return nullptr;
  std::lock_guard<std::recursive_mutex> g(Lock());
  AddCallerRef(ElemOf(pCertContext));
  return pCertContext;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (!pCertContext) return TRUE;
  std::lock_guard<std::recursive_mutex> g(Lock());
  ReleaseCallerRef(ElemOf(pCertContext));
  return TRUE;
}

PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded) {
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  Element* e = NewElement(pbCrlEncoded, cbCrlEncoded, true);
  return e ? &e->ctx.crl : nullptr;
}

PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext) {
  if (!pCrlContext) return nullptr;
  std::lock_guard<std::recursive_mutex> g(Lock());
  AddCallerRef(ElemOf(pCrlContext));
  return pCrlContext;
}

BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext) {
  if (!pCrlContext) return TRUE;
  std::lock_guard<std::recursive_mutex> g(Lock());
  ReleaseCallerRef(ElemOf(pCrlContext));
  return TRUE;
}

BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2) {
  if (!pInt1 || !pInt2) return FALSE;
  size_t n1 = SignificantLength(pInt1), n2 = SignificantLength(pInt2);
  if (n1 != n2) return FALSE;
  return n1 == 0 || std::memcmp(pInt1->pbData, pInt2->pbData, n1) == 0;
}

BOOL CertCompareCertificateName(DWORD, PCERT_NAME_BLOB pCertName1, PCERT_NAME_BLOB pCertName2) {
  if (!pCertName1 || !pCertName2) return FALSE;
  if (pCertName1->cbData != pCertName2->cbData) return FALSE;
  return pCertName1->cbData == 0 || std::memcmp(pCertName1->pbData, pCertName2->pbData, pCertName1->cbData) == 0;
}

BOOL CertCompareCertificate(DWORD enc, PCERT_INFO pCertId1, PCERT_INFO pCertId2) {
  if (!pCertId1 || !pCertId2) return FALSE;
  // A reference by key identifier matches the certificate whose key identifier it is; two such
  // references compare as names, like any other pair.
  Bytes id1, id2;
  const bool byKey1 = KeyIdOfCertId(*pCertId1, &id1), byKey2 = KeyIdOfCertId(*pCertId2, &id2);
  if (byKey1 != byKey2) {
    Bytes other;
    return CertificateKeyId(byKey1 ? *pCertId2 : *pCertId1, &other) && other == (byKey1 ? id1 : id2);
  }
  return CertCompareCertificateName(enc, &pCertId1->Issuer, &pCertId2->Issuer) &&
         CertCompareIntegerBlob(&pCertId1->SerialNumber, &pCertId2->SerialNumber);
}

BOOL CertComparePublicKeyInfo(DWORD, PCERT_PUBLIC_KEY_INFO a, PCERT_PUBLIC_KEY_INFO b) {
  if (!a || !b || !a->Algorithm.pszObjId || !b->Algorithm.pszObjId) return FALSE;
  if (std::strcmp(a->Algorithm.pszObjId, b->Algorithm.pszObjId) != 0) return FALSE;
  if (a->PublicKey.cbData != b->PublicKey.cbData || a->PublicKey.cUnusedBits != b->PublicKey.cUnusedBits)
    return FALSE;
  return a->PublicKey.cbData == 0 || std::memcmp(a->PublicKey.pbData, b->PublicKey.pbData, a->PublicKey.cbData) == 0;
}

PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]) {
  if (!pszObjId || !rgExtensions) return nullptr;
  for (DWORD i = 0; i < cExtensions; ++i)
    if (rgExtensions[i].pszObjId && std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0) return &rgExtensions[i];
  return nullptr;  // not an error: the last error stays as it was
}

BOOL CertGetIntendedKeyUsage(DWORD, PCERT_INFO pCertInfo, BYTE* pbKeyUsage, DWORD cbKeyUsage) {
  if (!pCertInfo) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if (pbKeyUsage && cbKeyUsage) std::memset(pbKeyUsage, 0, cbKeyUsage);
  PCERT_EXTENSION ext = CertFindExtension(szOID_KEY_USAGE, pCertInfo->cExtension, pCertInfo->rgExtension);
  if (!ext) {
    SetLastError(0);
    return FALSE;
  }
  Der in(ext->Value.pbData, ext->Value.cbData), c;
  if (!in.Read(tag::kBitString, &c) || !in.empty() || c.size() < 1 || c.data()[0] > 7) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return FALSE;
  }
  for (size_t i = 1; i < c.size() && i - 1 < cbKeyUsage && pbKeyUsage; ++i) pbKeyUsage[i - 1] = c.data()[i];
  return TRUE;
}
