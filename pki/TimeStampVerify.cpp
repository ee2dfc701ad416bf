// Verification of a parsed time stamp: which certificate is the authority's (through the signed
// certificate identifiers, or the signer's identifier), whether the token's signature, content
// type and extensions hold, and whether the authority's chain was valid at the stamp's time.
#include <cstring>

#include "pki/TimeStampResponse.h"
#include "pki/TimeStampResponseImpl.h"
#include "pki/TimeStampToken.h"
#include "pki/TimeStampVerify.h"
#include "pki/TspErrors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/der.h"
#include "platform/csp/wincrypt_csp.h"

namespace Tessaviro::PKI {

using namespace Tessaviro::ASN1;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The typed value of the single value of an attribute, or none when the attribute is absent.
template <typename T>
std::optional<CTypedAttribute<T>> ReadTyped(const CRYPT_ATTRIBUTES* attributes) {
  // The value is read at rgValue[0] straight away, so this counts on FindSingleAttribute to return
  // an attribute that has a value.
  const CRYPT_ATTRIBUTE* a = FindSingleAttribute(attributes, TypedAttributeTraits<T>::type);
  if (!a) return std::nullopt;
  return CTypedAttribute<T>(CBlob(a->rgValue[0].pbData, a->rgValue[0].cbData));
}

// The first identifier of a list; an attribute that names no certificate is malformed.
template <typename Id>
const Id& First(const std::list<Id>& certs) {
  if (certs.empty()) throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  return certs.front();
}

COtherCertID WithIssuerSerial(COtherCertID id, const std::optional<CIssuerSerial>& issuerSerial) {
  id.issuerSerial = issuerSerial;
  return id;
}

struct Refs {
  std::optional<COtherCertID> v1, other, v2;
};

Refs ReadRefs(const CRYPT_ATTRIBUTES* attributes) {
  // An absent attribute leaves its member empty; a malformed one throws from its reader, so no
  // reference is silently skipped.
  Refs r;
  r.v1 = ReadSigningCertificateRef(attributes);
  r.other = ReadOtherSigningCertificateRef(attributes);
  r.v2 = ReadSigningCertificateV2Ref(attributes);
  return r;
}

}  // namespace

std::optional<COtherCertID> ReadSigningCertificateRef(const CRYPT_ATTRIBUTES* attributes) {
  auto a = ReadTyped<CSigningCertificate>(attributes);
  if (!a) return std::nullopt;
  const CESSCertID& id = First(a->Typed().certs);
  // This older form of the identifier carries no algorithm of its own: its hash is SHA-1 by
  // definition, which is stated here so that all forms can be compared in the same way.
  return WithIssuerSerial(COtherCertID(id.certHash, CAlgorithmIdentifier(szOID_SHA1)), id.issuerSerial);
}

std::optional<COtherCertID> ReadSigningCertificateV2Ref(const CRYPT_ATTRIBUTES* attributes) {
  auto a = ReadTyped<CSigningCertificateV2>(attributes);
  if (!a) return std::nullopt;
  const CESSCertIDv2& id = First(a->Typed().certs);
  return WithIssuerSerial(COtherCertID(id.certHash, id.hashAlgorithm), id.issuerSerial);
}

std::optional<COtherCertID> ReadOtherSigningCertificateRef(const CRYPT_ATTRIBUTES* attributes) {
  auto a = ReadTyped<COtherSigningCertificate>(attributes);
  if (!a) return std::nullopt;
  return First(a->Typed().certs);
}

COtherCertID SelectSigningCertificateRef(const CRYPT_ATTRIBUTES* attributes) {
  Refs r = ReadRefs(attributes);
  if (!r.v1 && !r.other && !r.v2) throw ATL::CAtlException(CRYPT_E_NOT_FOUND);
  // The `other` reference is accepted only beside v2 and without v1, and is never the one
  // returned. So v1 alone gives v1; v1 with v2, or other with v2, gives v2; other alone, other
  // with v1, or all three together throw ERROR_BAD_FORMAT.
  if (r.other && (!r.v2 || r.v1)) throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  return r.v2 ? *r.v2 : *r.v1;
}

CBlob HashCertificateWithOid(const CBlob& certificate, const std::string& oid) {
  PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid.c_str(), 0);
  if (!info) ThrowLastError(NTE_BAD_ALGID);
  // The first call only asks for the hash length, 20 for SHA-1, and the second fills a buffer of
  // that size.
  DWORD cb = 0;
  if (!CryptHashCertificate(0, info->Algid, 0, certificate.pbData(), certificate.cbData(), nullptr, &cb))
    ThrowLastError();
  CBlob out(cb);
  if (!CryptHashCertificate(0, info->Algid, 0, certificate.pbData(), certificate.cbData(), out.pbData(), &cb))
    ThrowLastError();
  out.resize(cb);
  return out;
}

CIssuerSerial IssuerSerialOfCertificate(const CBlob& certificate) {
  CCertContextHolder ctx(CertCreateCertificateContext(kEncoding, certificate.pbData(), certificate.cbData()));
  if (!ctx.Get()) ThrowLastError();
  const CERT_INFO* ci = ctx.Get()->pCertInfo;
  CBlob issuer(ci->Issuer.pbData, ci->Issuer.cbData);
  try {
    // The issuer is brought to the form in which this library writes names, so that an equal name
    // in another encoding doesn't fail the comparison with the attribute's issuer.
    issuer = NameDerAsWritten(issuer);
  } catch (const ATL::CAtlException&) {
    // a Name this library cannot read is compared as it stands (the attribute side could not
    // have been read either)
  }
  CIssuerSerial is;
  is.issuer.emplace_back();
  is.issuer.back().SetDirectoryName(issuer);
  // CERT_INFO keeps a serial number with the least significant byte first, a DER INTEGER the other
  // way round: 258 is 02 01 here and 01 02 in the attribute. Without the conversion equal numbers
  // would differ.
  platform::cert::Bytes serial = platform::cert::IntegerContentFromLittleEndian(ci->SerialNumber.pbData,
                                                                               ci->SerialNumber.cbData);
  is.serialNumber.assign(serial.data(), static_cast<DWORD>(serial.size()));
  return is;
}

COtherCertID CertIdForCertificate(const CBlob& certificate, const CAlgorithmIdentifier& hashAlgorithm,
                                  bool withIssuerSerial) {
  COtherCertID id(HashCertificateWithOid(certificate, hashAlgorithm.GetAlgorithm()), hashAlgorithm);
  // Left out unless asked for, so that the result has the same parts as the identifier it is
  // compared with.
  if (withIssuerSerial) id.issuerSerial = IssuerSerialOfCertificate(certificate);
  return id;
}

bool CheckContentTypeAttribute(HCRYPTMSG message) {
  CMsgHolder duplicate(CryptMsgDuplicate(message));
  GrowableBuffer type;
  ThrowIfFailed(GetMsgParamBuffer(duplicate.Get(), CMSG_INNER_CONTENT_TYPE_PARAM, type));
  // The length is bounded by the buffer, so the text ends at its NUL or at the last byte,
  // whichever comes first.
  std::string eContentType(reinterpret_cast<const char*>(type.data()),
                           strnlen(reinterpret_cast<const char*>(type.data()), type.size()));
  if (eContentType != szOID_TSTINFO) return false;
  GrowableBuffer buffer;
  // The attributes point into `buffer`, which therefore has to stay alive while they are read.
  auto contentType = ReadTyped<CContentType>(GetSignerAuthAttributes(duplicate.Get(), buffer));
  // The type stated by the content must also be the one the signer signed; a missing content-type
  // attribute counts as a mismatch.
  return contentType && contentType->Typed().oid == eContentType;
}

namespace {

// Walks a store for the certificate the identifier names; on a match the holder gets a copy of it
// that outlives the store.
bool FindByRefIn(HCERTSTORE store, const COtherCertID& id, CCertContextHolder& holder) {
  PCCERT_CONTEXT c = nullptr;
  // CertEnumCertificatesInStore frees the context passed in, so `continue` needs no release of its
  // own, while leaving the loop early does, hence the CertFreeCertificateContext before the
  // return.
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    if (!MatchesCertId(id, CBlob(c->pbCertEncoded, c->cbCertEncoded))) continue;
    CCertContextHolder copy(CertDuplicateCertificateContext(c));
    // A match that can't be copied is passed over and the search goes on; the holder changes only
    // once a copy is complete.
    if (CopyCertificateWithProperties(copy) != S_OK) continue;
    CertFreeCertificateContext(c);
    holder.Reset(copy.Release());
    return true;
  }
  return false;
}

HCERTSTORE OpenAddressBook() {
  // Opened read-only for the current user. The caller tests for null and closes the store.
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                       u"AddressBook");
}

}  // namespace

bool MatchesCertId(const COtherCertID& id, const CBlob& certificate) {
  const CBlob* expected;
  // SHA-1 applies when the identifier holds a bare hash; one that names its algorithm replaces
  // this default.
  CAlgorithmIdentifier algorithm(szOID_SHA1);
  if (const COtherHashAlgAndValue* other = id.otherCertHash.OtherHash()) {
    algorithm = other->hashAlgorithm;
    expected = &other->hashValue;
  } else if (const CBlob* sha1 = id.otherCertHash.Sha1Hash()) {
    expected = sha1;
  } else {
    return false;
  }
  // The certificate is hashed with the identifier's own algorithm, and its issuer and serial are
  // worked out only when the identifier has them. That is why the last line can dereference
  // computed.issuerSerial once id.issuerSerial is known to be set.
  COtherCertID computed = CertIdForCertificate(certificate, algorithm, id.issuerSerial.has_value());
  if (computed.otherCertHash.OtherHash()->hashValue != *expected) return false;
  return !id.issuerSerial || *id.issuerSerial == *computed.issuerSerial;
}

bool CheckSigningCertificateRefs(const CRYPT_ATTRIBUTES* attributes, const CBlob& certificate) {
  Refs r = ReadRefs(attributes);
  if (!r.v1 && !r.other && !r.v2) return false;
  // Unlike SelectSigningCertificateRef, no reference is preferred: each one present has to fit the
  // certificate, and having none at all is a failure.
  for (const auto* id : {&r.v2, &r.other, &r.v1})
    if (*id && !MatchesCertId(**id, certificate)) return false;
  return true;
}

HRESULT CTimeStampResponseImpl::GetSignerCertRef(COtherCertID& out) {
  if (!message.Get()) {
    HRESULT hr = OpenMessage();
    if (hr < 0) return hr;
  }
  // The attributes are read in place from this buffer. Exceptions from reading them become
  // HRESULTs below, and `out` is assigned only when the reference is accepted.
  GrowableBuffer buffer;
  HRESULT hr = GetMsgParamBuffer(message.Get(), CMSG_SIGNER_AUTH_ATTR_PARAM, buffer);
  if (hr != S_OK) return hr;
  try {
    COtherCertID id = SelectSigningCertificateRef(reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data()));
    if (id.otherCertHash.Index() != COtherHash::kOtherHash) return CRYPT_E_NOT_FOUND;
    out = id;
  } catch (const ATL::CAtlException& e) {
    return e.m_hr;
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CTimeStampResponseImpl::FindTsaCertificateByRef() {
  COtherCertID id;
  HRESULT hr = GetSignerCertRef(id);
  if (hr != S_OK) return hr;
  // A certificate already held that fits the reference stays: callers may hold its pointer.
  if (const CERT_CONTEXT* held = tsaCertificate.Get();
      held && MatchesCertId(id, CBlob(held->pbCertEncoded, held->cbCertEncoded)))
    return S_OK;
  // The certificates that came with the token are searched before the user's address book, which
  // is opened only if they don't contain the authority's.
  if (store.Get() && FindByRefIn(store.Get(), id, tsaCertificate)) return S_OK;
  HCERTSTORE book = OpenAddressBook();
  if (!book) return CRYPT_E_NOT_FOUND;
  bool found = FindByRefIn(book, id, tsaCertificate);
  // The store can be closed at once because FindByRefIn put an independent copy in the holder.
  CertCloseStore(book, 0);
  return found ? S_OK : CRYPT_E_NOT_FOUND;
}

HRESULT CTimeStampResponseImpl::FindTsaCertificateBySignerId() {
  if (!message.Get()) {
    HRESULT hr = OpenMessage();
    if (hr < 0) return hr;
  }
  GrowableBuffer buffer;
  HRESULT hr = GetMsgParamBuffer(message.Get(), CMSG_SIGNER_CERT_ID_PARAM, buffer);
  if (hr != S_OK) return hr;
  const auto* id = reinterpret_cast<const CERT_ID*>(buffer.data());
  // In contrast to the search by reference, the held certificate is dropped before looking, so a
  // pointer taken from it earlier must not be used after this call, and a failed search leaves
  // none.
  tsaCertificate.Reset();
  if (FindCertificateById(store, tsaCertificate, id) == S_OK) return CopyCertificateWithProperties(tsaCertificate);
  CSharedCertStore book;
  book.Set(OpenAddressBook());
  if (!book.Get()) return CRYPT_E_NOT_FOUND;
  if (FindCertificateById(book, tsaCertificate, id) != S_OK) return CRYPT_E_NOT_FOUND;
  return CopyCertificateWithProperties(tsaCertificate);
}

HRESULT CTimeStampResponseImpl::CheckContentType() {
  if (!message.Get()) {
    HRESULT hr = OpenMessage();
    if (hr < 0) return hr;
  }
  return CheckContentTypeAttribute(message.Get()) ? S_OK : E_FAIL;
}

HRESULT CTimeStampResponse::VerifySignature() const {
  CTimeStampResponseImpl& d = *m_impl;
  // The certificate comes from the signed reference first, because the signature is then checked
  // with exactly that certificate. S_OK also means that tsaCertificate is set, which the code
  // below relies on.
  HRESULT hr = d.FindTsaCertificateByRef();
  if (hr != S_OK) return hr;
  try {
    if (d.CheckContentType() != S_OK) return E_FAIL;
  } catch (...) {
    return E_FAIL;
  }
  CTimeStampToken token;
  // The signature is checked on a message opened anew from the stored token bytes, not on
  // d.message.
  token.Parse(d.token);
  const CERT_CONTEXT* cert = d.tsaCertificate.Get();
  if (!token.VerifySigner(CBlob(cert->pbCertEncoded, cert->cbCertEncoded))) return NTE_BAD_SIGNATURE;
  // A critical extension must not be ignored by a reader that doesn't process it, so its presence
  // fails the stamp even though the signature holds.
  if (token.extensions && token.extensions->HasCritical()) return CERT_E_CRITICAL;
  return S_OK;
}

HRESULT CTimeStampResponse::VerifyTsaChain(DWORD) const {
  CTimeStampResponseImpl& d = *m_impl;
  // The next line reads d.tsaCertificate again, so GetSignerCertificate has to leave what it finds
  // there.
  if (!d.tsaCertificate.Get() && !GetSignerCertificate()) throw ATL::CAtlException(CRYPT_E_NOT_FOUND);
  const CERT_CONTEXT* cert = d.tsaCertificate.Get();
  // The certificate must be the one the signed attributes name, however it was found.
  if (!d.message.Get()) {
    HRESULT hr = d.OpenMessage();
    // An unknown algorithm is no obstacle here: only the signer's attributes are read from the
    // message, and its signature isn't checked.
    if (hr < 0 && hr != CRYPT_E_UNKNOWN_ALGO && hr != NTE_BAD_ALGID) throw ATL::CAtlException(hr);
  }
  GrowableBuffer attrs;
  if (!CheckSigningCertificateRefs(GetSignerAuthAttributes(d.message.Get(), attrs),
                                   CBlob(cert->pbCertEncoded, cert->cbCertEncoded)))
    return CRYPT_E_NOT_FOUND;

  CSharedCertStore collection;
  // The collection offers the token's own certificates to the chain engine, so intermediates that
  // are only in the token can be found.
  collection.Set(CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr));
  if (!collection.Get()) ThrowLastError();
  ThrowIfFailed(AddStoreToCollection(collection, d.store));

  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  CChainHolder chain;
  CCertContextHolder dup(CertDuplicateCertificateContext(cert));
  // No time is passed, so the chain is built for the current moment; the stamp's time enters only
  // through the policy parameter below. Revocation is checked for the chain except its root.
  if (!CertGetCertificateChain(nullptr, dup.Get(), nullptr, collection.Get(), &para,
                               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE,
                               nullptr, chain.Out()))
    ThrowLastError();
  dup.Reset();
  FILETIME genTime;
  d.genTime.ToFileTime(genTime);
  // `extra` holds a pointer to the local genTime and policyPara one to `extra`, so all three have
  // to live until the policy call returns.
  SIGMORA_TSP_POLICY_PARA extra{sizeof(SIGMORA_TSP_POLICY_PARA), &genTime};
  CERT_CHAIN_POLICY_PARA policyPara{sizeof(CERT_CHAIN_POLICY_PARA), 0x20000, &extra};
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  // A false return means that the check couldn't be carried out, and throws. The verdict itself is
  // in status.dwError: 0 comes back as S_OK, while an error such as CERT_E_EXPIRED is returned to
  // the caller, not thrown.
  if (!CertVerifyCertificateChainPolicy(SIGMORA_TSP_CHAIN_POLICY, chain.Get(), &policyPara, &status)) ThrowLastError();
  return static_cast<HRESULT>(status.dwError);
}

}  // namespace Tessaviro::PKI
