// Certificate and CRL contexts: parsing the DER into CERT_INFO/CRL_INFO, reference counting,
// properties with the size protocol, and the comparison helpers.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/engine.h>
#include <openssl/x509.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/base/lasterror.h"
#include "platform/cert/store_internal.h"

namespace platform::cert {

namespace {
PFN_SIGMORA_RELEASE_PROV g_releaseProv = nullptr;
}  // namespace

void SetBlobExternal(FlatBuilder* fb, size_t off, const Der& d) {
  fb->Set<DWORD>(off + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(d.size()));
  fb->Ref(off + offsetof(CRYPTOAPI_BLOB, pbData), d.data(), d.size());
}

void SetBlobOwned(FlatBuilder* fb, size_t off, const Bytes& b) {
  fb->Set<DWORD>(off + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(b.size()));
  if (!b.empty()) fb->Point(off + offsetof(CRYPTOAPI_BLOB, pbData), fb->AddBytes(b.data(), b.size()));
}

bool SetOid(FlatBuilder* fb, size_t slot, const Der& oidContent) {
  std::string text;
  if (!OidToText(oidContent, &text)) return false;
  fb->Point(slot, fb->AddString(text));
  return true;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
bool ParseAlgorithm(Der* in, FlatBuilder* fb, size_t off) {
  Der seq, oid;
  if (!in->Read(tag::kSequence, &seq) || !seq.Read(tag::kOid, &oid)) return false;
  if (!SetOid(fb, off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), oid)) return false;
  if (!seq.empty()) {
    uint8_t t;
    Der c;
    Der whole;
    if (!seq.ReadAny(&t, &c, &whole) || !seq.empty()) return false;
    SetBlobExternal(fb, off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), whole);
  }
  return true;
}

bool ParseTime(Der* in, FILETIME* ft) {
  uint8_t t;
  Der c;
  return in->ReadAny(&t, &c) && DerTimeToFileTime(t, c, ft);
}

bool ParseName(Der* in, FlatBuilder* fb, size_t off) {
  Der content, whole;
  if (!in->Read(tag::kSequence, &content, &whole)) return false;
  if (!ValidateName(whole.data(), whole.size())) return false;
  SetBlobExternal(fb, off, whole);
  return true;
}

bool ParseBitString(const Der& c, FlatBuilder* fb, size_t off) {
  if (c.size() < 1 || c.data()[0] > 7 || (c.size() == 1 && c.data()[0] != 0)) return false;
  fb->Set<DWORD>(off + offsetof(CRYPT_BIT_BLOB, cbData), static_cast<DWORD>(c.size() - 1));
  fb->Ref(off + offsetof(CRYPT_BIT_BLOB, pbData), c.data() + 1, c.size() - 1);
  fb->Set<DWORD>(off + offsetof(CRYPT_BIT_BLOB, cUnusedBits), c.data()[0]);
  return true;
}

// Extensions ::= SEQUENCE OF SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool ParseExtensions(Der exts, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  std::vector<Der> items;
  while (!exts.empty()) {
    Der e;
    if (!exts.Read(tag::kSequence, &e)) return false;
    items.push_back(e);
    if (items.size() > 10000) return false;
  }
  fb->Set<DWORD>(countSlot, static_cast<DWORD>(items.size()));
  if (items.empty()) return true;
  size_t arr = fb->Alloc(sizeof(CERT_EXTENSION) * items.size());
  fb->Point(arraySlot, arr);
  for (size_t i = 0; i < items.size(); ++i) {
    size_t off = arr + i * sizeof(CERT_EXTENSION);
    Der e = items[i], oid, crit, value;
    bool present;
    if (!e.Read(tag::kOid, &oid) || !e.ReadOptional(tag::kBoolean, &crit, &present)) return false;
    if (present && crit.size() != 1) return false;
    if (!e.Read(tag::kOctetString, &value) || !e.empty()) return false;
    if (!SetOid(fb, off + offsetof(CERT_EXTENSION, pszObjId), oid)) return false;
    fb->Set<BOOL>(off + offsetof(CERT_EXTENSION, fCritical), present && crit.data()[0] ? TRUE : FALSE);
    SetBlobExternal(fb, off + offsetof(CERT_EXTENSION, Value), value);
  }
  return true;
}

bool ParseSerial(Der* in, FlatBuilder* fb, size_t off) {
  Der c;
  if (!in->Read(tag::kInteger, &c) || c.empty()) return false;
  SetBlobOwned(fb, off, LittleEndianFromIntegerContent(c));
  return true;
}

namespace {

std::unique_ptr<uint8_t[]> Finish(const FlatBuilder& fb) {
  // operator new[] memory is suitably aligned for the structures laid out in it.
  std::unique_ptr<uint8_t[]> block(new uint8_t[fb.size() ? fb.size() : 1]);
  fb.CopyTo(block.get());
  return block;
}

}  // namespace

bool ParseTbsCertificate(Der tbs, FlatBuilder* fb) {
  size_t ci = fb->Alloc(sizeof(CERT_INFO));
  Der verWrap, ver;
  bool present;
  DWORD version = 0;
  if (!tbs.ReadOptional(0xA0, &verWrap, &present)) return false;
  if (present) {
    if (!verWrap.Read(tag::kInteger, &ver) || !verWrap.empty() || ver.size() != 1 || ver.data()[0] > 2) return false;
    version = ver.data()[0];
  }
  fb->Set<DWORD>(ci + offsetof(CERT_INFO, dwVersion), version);
  if (!ParseSerial(&tbs, fb, ci + offsetof(CERT_INFO, SerialNumber))) return false;
  if (!ParseAlgorithm(&tbs, fb, ci + offsetof(CERT_INFO, SignatureAlgorithm))) return false;
  if (!ParseName(&tbs, fb, ci + offsetof(CERT_INFO, Issuer))) return false;
  Der validity;
  FILETIME nb, na;
  if (!tbs.Read(tag::kSequence, &validity) || !ParseTime(&validity, &nb) || !ParseTime(&validity, &na) ||
      !validity.empty())
    return false;
  fb->Set(ci + offsetof(CERT_INFO, NotBefore), nb);
  fb->Set(ci + offsetof(CERT_INFO, NotAfter), na);
  if (!ParseName(&tbs, fb, ci + offsetof(CERT_INFO, Subject))) return false;
  Der spki, key;
  size_t pk = ci + offsetof(CERT_INFO, SubjectPublicKeyInfo);
  if (!tbs.Read(tag::kSequence, &spki) || !ParseAlgorithm(&spki, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm)) ||
      !spki.Read(tag::kBitString, &key) || !spki.empty() ||
      !ParseBitString(key, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey)))
    return false;
  Der uid;
  if (!tbs.ReadOptional(0x81, &uid, &present)) return false;
  if (present && !ParseBitString(uid, fb, ci + offsetof(CERT_INFO, IssuerUniqueId))) return false;
  if (!tbs.ReadOptional(0x82, &uid, &present)) return false;
  if (present && !ParseBitString(uid, fb, ci + offsetof(CERT_INFO, SubjectUniqueId))) return false;
  Der extWrap, exts;
  if (!tbs.ReadOptional(0xA3, &extWrap, &present)) return false;
  if (present) {
    if (!extWrap.Read(tag::kSequence, &exts) || !extWrap.empty()) return false;
    if (!ParseExtensions(exts, fb, ci + offsetof(CERT_INFO, cExtension), ci + offsetof(CERT_INFO, rgExtension)))
      return false;
  }
  return tbs.empty();
}

namespace {

bool ParseCertificate(const uint8_t* enc, size_t n, size_t* used, FlatBuilder* fb) {
  Der in(enc, n), cert, whole;
  if (!in.Read(tag::kSequence, &cert, &whole)) return false;
  *used = whole.size();
  Der tbs, sigAlg, sig;
  if (!cert.Read(tag::kSequence, &tbs) || !cert.Read(tag::kSequence, &sigAlg) ||
      !cert.Read(tag::kBitString, &sig) || !cert.empty())
    return false;
  return ParseTbsCertificate(tbs, fb);
}

bool ParseCrl(const uint8_t* enc, size_t n, size_t* used, FlatBuilder* fb) {
  Der in(enc, n), crl, whole;
  if (!in.Read(tag::kSequence, &crl, &whole)) return false;
  *used = whole.size();
  Der tbs, sigAlg, sig;
  if (!crl.Read(tag::kSequence, &tbs) || !crl.Read(tag::kSequence, &sigAlg) || !crl.Read(tag::kBitString, &sig) ||
      !crl.empty())
    return false;
  size_t ci = fb->Alloc(sizeof(CRL_INFO));
  Der ver;
  bool present;
  if (!tbs.ReadOptional(tag::kInteger, &ver, &present)) return false;
  if (present) {
    if (ver.size() != 1 || ver.data()[0] > 1) return false;
    fb->Set<DWORD>(ci + offsetof(CRL_INFO, dwVersion), ver.data()[0]);
  }
  if (!ParseAlgorithm(&tbs, fb, ci + offsetof(CRL_INFO, SignatureAlgorithm))) return false;
  if (!ParseName(&tbs, fb, ci + offsetof(CRL_INFO, Issuer))) return false;
  FILETIME tu{}, nu{};
  if (!ParseTime(&tbs, &tu)) return false;
  fb->Set(ci + offsetof(CRL_INFO, ThisUpdate), tu);
  uint8_t t = tbs.PeekTag();
  if (t == tag::kUtcTime || t == tag::kGeneralizedTime) {
    if (!ParseTime(&tbs, &nu)) return false;
    fb->Set(ci + offsetof(CRL_INFO, NextUpdate), nu);
  }
  Der revoked;
  if (!tbs.ReadOptional(tag::kSequence, &revoked, &present)) return false;
  if (present) {
    std::vector<Der> items;
    while (!revoked.empty()) {
      Der e;
      if (!revoked.Read(tag::kSequence, &e)) return false;
      items.push_back(e);
    }
    fb->Set<DWORD>(ci + offsetof(CRL_INFO, cCRLEntry), static_cast<DWORD>(items.size()));
    if (!items.empty()) {
      size_t arr = fb->Alloc(sizeof(CRL_ENTRY) * items.size());
      fb->Point(ci + offsetof(CRL_INFO, rgCRLEntry), arr);
      for (size_t i = 0; i < items.size(); ++i) {
        size_t off = arr + i * sizeof(CRL_ENTRY);
        Der e = items[i];
        FILETIME rd;
        if (!ParseSerial(&e, fb, off + offsetof(CRL_ENTRY, SerialNumber)) || !ParseTime(&e, &rd)) return false;
        fb->Set(off + offsetof(CRL_ENTRY, RevocationDate), rd);
        if (!e.empty()) {
          Der exts;
          if (!e.Read(tag::kSequence, &exts) || !e.empty()) return false;
          if (!ParseExtensions(exts, fb, off + offsetof(CRL_ENTRY, cExtension), off + offsetof(CRL_ENTRY, rgExtension)))
            return false;
        }
      }
    }
  }
  Der extWrap, exts;
  if (!tbs.ReadOptional(0xA0, &extWrap, &present)) return false;
  if (present) {
    if (!extWrap.Read(tag::kSequence, &exts) || !extWrap.empty()) return false;
    if (!ParseExtensions(exts, fb, ci + offsetof(CRL_INFO, cExtension), ci + offsetof(CRL_INFO, rgExtension)))
      return false;
  }
  return tbs.empty();
}

Element* NewElement(const uint8_t* p, size_t n, bool crl) {
  if (!p || n == 0) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // Parse over a private copy, so the blobs can point into the element's own bytes.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[n]);
  std::memcpy(copy.get(), p, n);
  FlatBuilder fb;
  size_t used = 0;
  bool ok = crl ? ParseCrl(copy.get(), n, &used, &fb) : ParseCertificate(copy.get(), n, &used, &fb);
  if (!ok) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return nullptr;
  }
  auto* e = new Element;
  e->magic = crl ? kCrlMagic : kCertMagic;
  e->refs = 1;
  e->encoded = std::move(copy);
  e->info = Finish(fb);
  if (crl) {
    e->ctx.crl.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    e->ctx.crl.pbCrlEncoded = e->encoded.get();
    e->ctx.crl.cbCrlEncoded = static_cast<DWORD>(used);
    e->ctx.crl.pCrlInfo = reinterpret_cast<PCRL_INFO>(e->info.get());
  } else {
    e->ctx.cert.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    e->ctx.cert.pbCertEncoded = e->encoded.get();
    e->ctx.cert.cbCertEncoded = static_cast<DWORD>(used);
    e->ctx.cert.pCertInfo = reinterpret_cast<PCERT_INFO>(e->info.get());
  }
  return e;
}

Element* CheckedCert(PCCERT_CONTEXT c) {
  Element* e = ElemOf(c);
  if (!c || e->magic != kCertMagic) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  return e;
}

// Serial form of CRYPT_KEY_PROV_INFO inside the property map.
void PutU32(Bytes* b, uint32_t v) { b->insert(b->end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); }
void PutWide(Bytes* b, const WCHAR* s) {
  size_t n = WLen(s);
  PutU32(b, static_cast<uint32_t>(n));
  if (n) b->insert(b->end(), reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + n * 2);
}

struct Reader {
  const uint8_t* p;
  size_t n;
  bool U32(uint32_t* v) {
    if (n < 4) return false;
    std::memcpy(v, p, 4);
    p += 4;
    n -= 4;
    return true;
  }
  bool Take(size_t k, const uint8_t** out) {
    if (n < k) return false;
    *out = p;
    p += k;
    n -= k;
    return true;
  }
};

Bytes SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO* k) {
  Bytes b;
  PutU32(&b, k->dwProvType);
  PutU32(&b, k->dwFlags);
  PutU32(&b, k->dwKeySpec);
  PutWide(&b, k->pwszContainerName);
  PutWide(&b, k->pwszProvName);
  DWORD count = k->rgProvParam ? k->cProvParam : 0;
  PutU32(&b, count);
  for (DWORD i = 0; i < count; ++i) {
    const auto& pp = k->rgProvParam[i];
    PutU32(&b, pp.dwParam);
    PutU32(&b, pp.dwFlags);
    DWORD len = pp.pbData ? pp.cbData : 0;
    PutU32(&b, len);
    if (len) b.insert(b.end(), pp.pbData, pp.pbData + len);
  }
  return b;
}

bool FlattenKeyProvInfo(const Bytes& b, FlatBuilder* fb) {
  Reader r{b.data(), b.size()};
  uint32_t type, flags, spec, n1, n2, count;
  const uint8_t* s1;
  const uint8_t* s2;
  if (!r.U32(&type) || !r.U32(&flags) || !r.U32(&spec)) return false;
  if (!r.U32(&n1) || n1 > r.n / 2 || !r.Take(n1 * 2u, &s1)) return false;
  if (!r.U32(&n2) || n2 > r.n / 2 || !r.Take(n2 * 2u, &s2)) return false;
  if (!r.U32(&count) || count > r.n / 12) return false;
  size_t k = fb->Alloc(sizeof(CRYPT_KEY_PROV_INFO));
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, dwProvType), type);
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, dwFlags), flags);
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, dwKeySpec), spec);
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, cProvParam), count);
  std::u16string a(n1, u'\0'), c(n2, u'\0');
  if (n1) std::memcpy(a.data(), s1, n1 * 2u);
  if (n2) std::memcpy(c.data(), s2, n2 * 2u);
  fb->Point(k + offsetof(CRYPT_KEY_PROV_INFO, pwszContainerName), fb->AddWString(a));
  fb->Point(k + offsetof(CRYPT_KEY_PROV_INFO, pwszProvName), fb->AddWString(c));
  if (count) {
    size_t arr = fb->Alloc(sizeof(CRYPT_KEY_PROV_PARAM) * count);
    fb->Point(k + offsetof(CRYPT_KEY_PROV_INFO, rgProvParam), arr);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t param, pflags, len;
      const uint8_t* data;
      if (!r.U32(&param) || !r.U32(&pflags) || !r.U32(&len) || !r.Take(len, &data)) return false;
      size_t off = arr + i * sizeof(CRYPT_KEY_PROV_PARAM);
      fb->Set<DWORD>(off + offsetof(CRYPT_KEY_PROV_PARAM, dwParam), param);
      fb->Set<DWORD>(off + offsetof(CRYPT_KEY_PROV_PARAM, dwFlags), pflags);
      fb->Set<DWORD>(off + offsetof(CRYPT_KEY_PROV_PARAM, cbData), len);
      if (len) fb->Point(off + offsetof(CRYPT_KEY_PROV_PARAM, pbData), fb->AddBytes(data, len));
    }
  }
  return true;
}

BOOL OutputBytes(const uint8_t* p, size_t n, void* out, DWORD* cb) {
  if (!cb) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if (!out) {
    *cb = static_cast<DWORD>(n);
    return TRUE;
  }
  if (*cb < n) {
    *cb = static_cast<DWORD>(n);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  *cb = static_cast<DWORD>(n);
  if (n) std::memcpy(out, p, n);
  return TRUE;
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

KeepLastError::KeepLastError(bool always) : saved_(GetLastError()), always_(always) {}
KeepLastError::~KeepLastError() {
  if (always_) Restore();
}
void KeepLastError::Restore() const { SetLastError(saved_); }

std::recursive_mutex& Lock() {
  static std::recursive_mutex m;
  return m;
}

const uint8_t* Element::Sha1Hash() {
  if (!haveSha1) {
    Sha1(encoded.get(), Size(), sha1);
    haveSha1 = true;
  }
  return sha1;
}

Element* NewCertElement(const uint8_t* p, size_t n) { return NewElement(p, n, false); }
Element* NewCrlElement(const uint8_t* p, size_t n) { return NewElement(p, n, true); }

void AddCallerRef(Element* e) {
  ++e->refs;
  if (e->store) ++e->store->extRefs;
}

void DestroyElement(Element* e) {
  if (e->haveKeyProvHandle || e->haveKeyContext) {
    if (g_releaseProv && e->keyProv) g_releaseProv(e->keyProv);
  }
  if (e->x509) X509_free(e->x509);
  if (e->x509crl) X509_CRL_free(e->x509crl);
  e->magic = 0xDEADBEEF;  // poison: a stale pointer shows up as an invalid context
  delete e;
}

void ReleaseCallerRef(Element* e) {
  Store* s = e->store;
  if (s) --s->extRefs;
  if (--e->refs == 0) {
    if (s && e->index < (e->IsCert() ? s->certs.size() : s->crls.size())) {
      auto& list = e->IsCert() ? s->certs : s->crls;
      if (list[e->index].elem == e) list[e->index].elem = nullptr;
    }
    DestroyElement(e);
  }
  if (s) MaybeFreeStore(s);
}

X509* ElementX509(Element* e) {
  if (!e->x509) {
    EnsureGostEngine();
    const unsigned char* p = e->encoded.get();
    e->x509 = d2i_X509(nullptr, &p, static_cast<long>(e->Size()));
  }
  return e->x509;
}

X509_CRL* ElementX509Crl(Element* e) {
  if (!e->x509crl) {
    EnsureGostEngine();
    const unsigned char* p = e->encoded.get();
    e->x509crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(e->Size()));
  }
  return e->x509crl;
}

void EnsureGostEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    ERR_set_mark();
    ENGINE* e = ENGINE_by_id("gost");
    if (!e) {
      ENGINE_load_dynamic();
      e = ENGINE_by_id("dynamic");
      if (e) {
        std::string path = std::string(OPENSSL_info(OPENSSL_INFO_ENGINES_DIR) ? OPENSSL_info(OPENSSL_INFO_ENGINES_DIR) : "") + "/gost.so";
        if (!ENGINE_ctrl_cmd_string(e, "SO_PATH", path.c_str(), 0) || !ENGINE_ctrl_cmd_string(e, "ID", "gost", 0) ||
            !ENGINE_ctrl_cmd_string(e, "LIST_ADD", "1", 0) || !ENGINE_ctrl_cmd_string(e, "LOAD", nullptr, 0)) {
          ENGINE_free(e);
          e = nullptr;
        }
      }
    }
    if (e) {
      if (ENGINE_init(e)) {
        ENGINE_set_default(e, ENGINE_METHOD_ALL);
        ENGINE_finish(e);
      }
      ENGINE_free(e);
    }
    ERR_pop_to_mark();
  });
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

using namespace platform::cert;

void SigmoraRegisterProvReleaser(PFN_SIGMORA_RELEASE_PROV release) { g_releaseProv = release; }

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  if (!(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  Element* e = NewCertElement(pbCertEncoded, cbCertEncoded);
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
  Element* e = NewCrlElement(pbCrlEncoded, cbCrlEncoded);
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

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = CheckedCert(pCertContext);
  if (!e) return 0;
  // Persistent properties in ascending order, then the computed hashes once they are known.
  std::vector<DWORD> ids;
  for (const auto& [id, v] : e->props) ids.push_back(id);
  if (e->haveSha1 && !e->props.count(CERT_SHA1_HASH_PROP_ID)) ids.push_back(CERT_SHA1_HASH_PROP_ID);
  std::sort(ids.begin(), ids.end());
  for (DWORD id : ids)
    if (id > dwPropId) return id;
  return 0;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = CheckedCert(pCertContext);
  if (!e) return FALSE;
  switch (dwPropId) {
    case CERT_SHA1_HASH_PROP_ID:
      return OutputBytes(e->Sha1Hash(), 20, pvData, pcbData);
    case CERT_MD5_HASH_PROP_ID: {
      uint8_t h[16];
      Md5(e->encoded.get(), e->Size(), h);
      return OutputBytes(h, 16, pvData, pcbData);
    }
    case CERT_KEY_IDENTIFIER_PROP_ID: {
      if (e->props.count(dwPropId)) break;
      Bytes id = KeyIdentifier(e->ctx.cert.pCertInfo);
      return OutputBytes(id.data(), id.size(), pvData, pcbData);
    }
    case CERT_KEY_PROV_HANDLE_PROP_ID:
      if (!e->haveKeyProvHandle) break;
      return OutputBytes(reinterpret_cast<const uint8_t*>(&e->keyProv), sizeof(HCRYPTPROV), pvData, pcbData);
    case CERT_KEY_CONTEXT_PROP_ID: {
      if (!e->haveKeyContext) break;
      CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), e->keyProv, e->keyContextSpec};
      return OutputBytes(reinterpret_cast<const uint8_t*>(&kc), sizeof kc, pvData, pcbData);
    }
    case CERT_KEY_SPEC_PROP_ID: {
      if (e->props.count(dwPropId)) break;
      DWORD spec;
      if (e->haveKeyContext) {
        spec = e->keyContextSpec;
      } else {
        auto it = e->props.find(CERT_KEY_PROV_INFO_PROP_ID);
        if (it == e->props.end() || it->second.size() < 12) break;
        std::memcpy(&spec, it->second.data() + 8, 4);
      }
      return OutputBytes(reinterpret_cast<const uint8_t*>(&spec), 4, pvData, pcbData);
    }
    case CERT_KEY_PROV_INFO_PROP_ID: {
      auto it = e->props.find(dwPropId);
      if (it == e->props.end()) break;
      FlatBuilder fb;
      if (!FlattenKeyProvInfo(it->second, &fb)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
      }
      return fb.Output(pvData, pcbData);
    }
    default:
      break;
  }
  auto it = e->props.find(dwPropId);
  if (it == e->props.end()) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  return OutputBytes(it->second.data(), it->second.size(), pvData, pcbData);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = CheckedCert(pCertContext);
  if (!e) return FALSE;
  if (dwPropId == 0 || dwPropId > CERT_LAST_USER_PROP_ID) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if (e->store && e->store->readOnly && e->listed && !IsHandleProperty(dwPropId) &&
      !(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
    SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
    return FALSE;
  }
  switch (dwPropId) {
    case CERT_KEY_PROV_HANDLE_PROP_ID: {
      HCRYPTPROV old = e->haveKeyProvHandle || e->haveKeyContext ? e->keyProv : 0;
      HCRYPTPROV now = pvData ? *static_cast<const HCRYPTPROV*>(pvData) : 0;
      if (old && old != now && g_releaseProv) g_releaseProv(old);
      e->keyProv = now;
      e->haveKeyProvHandle = pvData != nullptr;
      e->haveKeyContext = false;
      return TRUE;
    }
    case CERT_KEY_CONTEXT_PROP_ID: {
      HCRYPTPROV old = e->haveKeyProvHandle || e->haveKeyContext ? e->keyProv : 0;
      const auto* kc = static_cast<const CERT_KEY_CONTEXT*>(pvData);
      HCRYPTPROV now = kc ? kc->hCryptProv : 0;
      if (old && old != now && g_releaseProv) g_releaseProv(old);
      e->keyProv = now;
      e->keyContextSpec = kc ? kc->dwKeySpec : 0;
      e->haveKeyContext = kc != nullptr;
      e->haveKeyProvHandle = false;
      return TRUE;
    }
    case CERT_SHA1_HASH_PROP_ID:
    case CERT_MD5_HASH_PROP_ID:
      // Computed from the certificate; a value set by the caller is not kept.
      return TRUE;
    case CERT_KEY_PROV_INFO_PROP_ID:
      if (pvData)
        e->props[dwPropId] = SerializeKeyProvInfo(static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
      else
        e->props.erase(dwPropId);
      break;
    case CERT_KEY_SPEC_PROP_ID:
      if (pvData)
        e->props[dwPropId] = Bytes(static_cast<const uint8_t*>(pvData), static_cast<const uint8_t*>(pvData) + 4);
      else
        e->props.erase(dwPropId);
      break;
    default: {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
      if (!blob) {
        e->props.erase(dwPropId);
      } else {
        if (blob->cbData && !blob->pbData) {
          SetLastError(static_cast<DWORD>(E_INVALIDARG));
          return FALSE;
        }
        e->props[dwPropId] = Bytes(blob->pbData, blob->pbData + blob->cbData);
      }
    }
  }
  if (dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) return TRUE;
  return PersistProperties(e) ? TRUE : FALSE;
}

BOOL CertGetCRLContextProperty(PCCRL_CONTEXT pCrlContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = ElemOf(pCrlContext);
  if (!pCrlContext || e->magic != kCrlMagic) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  if (dwPropId == CERT_SHA1_HASH_PROP_ID) return OutputBytes(e->Sha1Hash(), 20, pvData, pcbData);
  auto it = e->props.find(dwPropId);
  if (it == e->props.end()) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  return OutputBytes(it->second.data(), it->second.size(), pvData, pcbData);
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
