/*
 * Decodes a server's answer or a stored token, checks it against the client that asked, and serves
 * the result through getters. Parse resets all state, tells the two input forms apart, copies the
 * token's fields, compares hash and nonce, and only then stores the token bytes. Those bytes act
 * as the mark of a usable stamp: getters for token data throw without them, while status, text and
 * failure bits stay readable after a refusal. Certificates from the token and from its certValues
 * attribute are collected in one in-memory store.
 */
#include "pki/TimeStampResponse.h"

#include <cstring>
#include <new>

#include "pki/Asn1Wrap.h"
#include "pki/GeneralNames.h"
#include "pki/TimeStampClient.h"
#include "pki/TimeStampResponseImpl.h"
#include "pki/TimeStampToken.h"
#include "pki/TspErrors.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"

namespace Tessaviro::PKI {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr const char* szOID_CERT_VALUES = "1.2.840.113549.1.9.16.2.23";

[[noreturn]] void ThrowInvalidState() { throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_INVALID_STATE)); }

// The needed size is reported in any case, even when the buffer is too small. For a 32-byte value
// and a given size of 20, *size becomes 32 and ERROR_MORE_DATA is thrown; a null buffer just asks
// for the size.
void CopyOut(const CBlob& value, BYTE* buffer, DWORD* size) {
  if (!size) throw ATL::CAtlException(E_INVALIDARG);
  DWORD given = *size;
  *size = value.cbData();
  if (!buffer) return;
  if (value.cbData() > given) throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  if (value.cbData()) std::memcpy(buffer, value.pbData(), value.cbData());
}

void AddCertificate(const CSharedCertStore& store, const BYTE* data, DWORD length) {
  CCertContextHolder ctx(CertCreateCertificateContext(kEncoding, data, length));
  if (!ctx.Get()) ThrowLastError();
  if (!store.Get()) throw ATL::CAtlException(E_FAIL);
  // The store takes its own reference, so the holder may free ctx on return. ADD_ALWAYS accepts a
  // certificate that is already there, as one listed in two places of a token would be.
  if (!CertAddCertificateContextToStore(store.Get(), ctx.Get(), CERT_STORE_ADD_ALWAYS, nullptr)) ThrowLastError();
}

// The authority's name is only shown: a name that cannot be printed leaves the text empty.
std::u16string TsaNameText(const CBlob& encoded) {
  try {
    ASN1::CGeneralName name;
    ASN1::DecodeValue<asn1data::ASN1T_GeneralName>(encoded, name);
    return ASN1::GeneralNameToString(name);
  } catch (...) {
    return std::u16string();
  }
}

}  // namespace

void CTimeStampResponseImpl::Reset() {
  // The new store is opened before any field is touched, so a failure here leaves the object as it
  // was. The old store is replaced rather than emptied, because a copy of this response may still
  // use it.
  CSharedCertStore fresh;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!s) ThrowLastError();
  fresh.Set(s);
  store = fresh;
  status = 0;
  statusText.clear();
  failInfo = 0;
  hasStatus = false;
  tsaCertificate.Reset();
  policy.clear();
  nonce.clear();
  serialNumber.clear();
  genTime = CDateTime::Now();
  // Means that the token gives no accuracy; Parse keeps real values below it.
  accuracy = 0xFFFFFFFF;
  ordering = false;
  version = 0;
  extensions = ASN1::CExtensions();
  hashAlgId = 0;
  hashOid.clear();
  signatureAlgorithm.clear();
  tsaName.clear();
  tsaNameEncoded.clear();
  hashedMessage.clear();
  token.clear();
  signature.clear();
  message.Reset();
}

// The open message and the signer certificate found so far are not copied. The token bytes are,
// and OpenMessage can decode the message from them again.
void CTimeStampResponseImpl::CopyFrom(const CTimeStampResponseImpl& o) {
  status = o.status;
  statusText = o.statusText;
  failInfo = o.failInfo;
  hasStatus = o.hasStatus;
  store = o.store;
  policy = o.policy;
  nonce = o.nonce;
  serialNumber = o.serialNumber;
  genTime = o.genTime;
  accuracy = o.accuracy;
  ordering = o.ordering;
  version = o.version;
  extensions = ASN1::CExtensions();
  for (const auto& e : o.extensions) extensions.Set(e);
  hashAlgId = o.hashAlgId;
  hashOid = o.hashOid;
  signatureAlgorithm = o.signatureAlgorithm;
  tsaName = o.tsaName;
  tsaNameEncoded = o.tsaNameEncoded;
  hashedMessage = o.hashedMessage;
  token = o.token;
  signature = o.signature;
}

void CTimeStampResponseImpl::RequireToken() const {
  if (token.cbData() == 0) ThrowInvalidState();
}

// Decodes the token in one final update. When the update fails the handle stays in message, which
// AddCertificateValues relies on.
HRESULT CTimeStampResponseImpl::OpenMessage() {
  if (message.Get()) return E_FAIL;
  message.Reset(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!message.Get()) return LastErrorHr(E_FAIL);
  if (!CryptMsgUpdate(message.Get(), token.pbData(), token.cbData(), TRUE)) return LastErrorHr(E_FAIL);
  return S_OK;
}

// Adds the certificates of the signer's unauthenticated certValues attributes to the store. Needs
// token to be set, since the message is opened from it. Bytes that do not decode are thrown by
// DecodeCertificateValues, while other failures come back as an HRESULT.
HRESULT CTimeStampResponseImpl::AddCertificateValues() {
  if (!message.Get()) {
    HRESULT hr = OpenMessage();
    // An algorithm this system does not know is tolerated: the message is still open and its
    // attributes are asked for all the same.
    if (hr < 0 && hr != CRYPT_E_UNKNOWN_ALGO && hr != NTE_BAD_ALGID) return hr;
  }
  GrowableBuffer buffer;
  // The attributes are optional, so failing to get them counts as having none.
  if (GetMsgParamBuffer(message.Get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM, buffer) != S_OK) return S_OK;
  // The structure's pointers lead into buffer, which therefore has to outlive the loop.
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
  for (DWORD i = 0; i < attrs->cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs->rgAttr[i];
    if (!a.pszObjId || std::strcmp(a.pszObjId, szOID_CERT_VALUES) != 0) continue;
    for (DWORD v = 0; v < a.cValue; ++v) {
      std::vector<CBlob> certs;
      ASN1::DecodeCertificateValues(CBlob(a.rgValue[v].pbData, a.rgValue[v].cbData), certs);
      for (const CBlob& c : certs) {
        CCertContextHolder ctx(CertCreateCertificateContext(kEncoding, c.pbData(), c.cbData()));
        if (!ctx.Get()) return LastErrorHr(E_FAIL);
        if (!store.Get()) return E_FAIL;
        if (!CertAddCertificateContextToStore(store.Get(), ctx.Get(), CERT_STORE_ADD_ALWAYS, nullptr))
          return LastErrorHr(E_FAIL);
      }
    }
  }
  return S_OK;
}

CTimeStampResponse::CTimeStampResponse() : m_impl(std::make_unique<CTimeStampResponseImpl>()) { m_impl->Reset(); }

CTimeStampResponse::CTimeStampResponse(const CTimeStampResponse& other)
    : m_impl(std::make_unique<CTimeStampResponseImpl>()) {
  m_impl->CopyFrom(*other.m_impl);
}

CTimeStampResponse::~CTimeStampResponse() = default;

void CTimeStampResponse::Parse(const BYTE* data, DWORD length, const CTimeStampClient* client) {
  CTimeStampResponseImpl& d = *m_impl;
  // Done first, so nothing of an earlier stamp remains, even when this input turns out to be
  // unusable.
  d.Reset();
  CBlob input(data, length);
  CTimeStampResp resp;
  // Declared out here because token will point into bare or resp, and both must live until the
  // fields are copied.
  CTimeStampToken bare;
  CTimeStampToken* token = nullptr;
  bool isResponse = true;
  try {
    resp.DecodeStatus(input);
  } catch (const ATL::CAtlException& e) {
    // Memory that ran out says nothing of what the input is.
    if (e.m_hr == CRYPT_E_ASN1_MEMORY || e.m_hr == E_OUTOFMEMORY) throw;
    isResponse = false;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (...) {
    isResponse = false;
  }
  if (!isResponse) {
    // Not an answer of a server: a stored token.
    bare.Parse(input);
    // hasStatus stays false on this path, so GetStatus throws, and GetStamp does not accept a bare
    // token as a server's answer.
    token = &bare;
  } else {
    const ASN1::CPKIStatusInfo& st = resp.Status();
    // The status fields are filled before anything below can throw, so they can still be read
    // after a failure.
    d.status = st.GetStatus();
    for (const auto& t : st.GetStatusString()) d.statusText += t.GetText();
    d.failInfo = st.GetFailInfo().Bits();
    d.hasStatus = true;
    // 6 is the highest PKIStatus value defined.
    if (d.status > 6) throw ATL::CAtlException(E_FAIL);
    // A token is looked at only in a granted answer. A granted answer without one ends below
    // without an error, and the getters for token data then throw.
    if (d.status <= 1 && resp.TokenBytes().cbData()) {
      // An unusable token inside an answer is reported as what it is.
      resp.ParseToken();
      token = resp.Token();
      // From here input holds the token alone, as it does for a stored token, so d.token has the
      // same form on both paths.
      input = resp.TokenBytes();
    }
  }
  if (!token) return;

  d.version = token->version;
  if (token->accuracy) {
    // The accuracy in microseconds: 1 second and 500 millis give 1,500,000. From 4,294,967,295 up,
    // as with 4295 seconds, the result is capped at 0xFFFFFFFE, since 0xFFFFFFFF stands for no
    // accuracy.
    uint64_t us = (uint64_t(token->accuracy->seconds) * 1000 + token->accuracy->millis) * 1000 + token->accuracy->micros;
    d.accuracy = us >= 0xFFFFFFFFu ? 0xFFFFFFFEu : static_cast<DWORD>(us);
  }
  d.genTime = token->GetGenTime();
  d.hashOid = token->hashAlgorithm.GetAlgorithm();
  PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, d.hashOid.c_str(), CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!info) ThrowLastError(NTE_BAD_ALGID);
  d.hashAlgId = info->Algid;
  d.hashedMessage = token->hashedMessage;
  if (token->nonce) d.nonce = *token->nonce;
  d.ordering = token->ordering;
  d.policy = token->policy;
  d.serialNumber = token->serialNumber;
  d.signatureAlgorithm = token->signerInfo.signatureAlgorithm.GetAlgorithm();
  d.signature = token->signerInfo.signature;
  if (token->tsaEncoded) {
    // The encoded name is kept even when it cannot be turned into text.
    d.tsaNameEncoded = *token->tsaEncoded;
    d.tsaName = TsaNameText(d.tsaNameEncoded);
  }
  d.extensions = ASN1::CExtensions();
  if (token->extensions)
    for (const auto& e : *token->extensions) d.extensions.Set(e);
  if (token->certificates)
    for (const CBlob& c : *token->certificates) AddCertificate(d.store, c.pbData(), c.cbData());

  // Without a client, as when a stored token is loaded, there is nothing to compare with and the
  // fields are taken as read.
  if (client) {
    const CBlob& sent = client->GetHashValue();
    if (sent != d.hashedMessage || client->GetHashOid() != d.hashOid) throw ATL::CAtlException(CRYPT_E_HASH_VALUE);
    const CBlob& clientNonce = client->GetNonce();
    // One nonce on either side is enough to start the comparison, so an answer that leaves out the
    // nonce sent, or brings one when none was sent, is held against an empty value instead of
    // being passed over.
    if ((clientNonce.cbData() || d.nonce.cbData()) && !ASN1::IntegerBlobsEqual(clientNonce, d.nonce))
      throw ATL::CAtlException(TSP_E_NONCE_MISMATCH);
  }
  // Set only after the comparisons, so the token getters keep throwing for an answer that failed
  // them, and before the next call, which opens the message from these bytes.
  d.token = input;
  ThrowIfFailed(d.AddCertificateValues());
}

DWORD CTimeStampResponse::GetStatus() const {
  // Status 0 means granted, so a missing status needs its own flag and must not be read as 0.
  if (!m_impl->hasStatus) ThrowInvalidState();
  return m_impl->status;
}

const std::u16string& CTimeStampResponse::GetStatusText() const { return m_impl->statusText; }
DWORD CTimeStampResponse::GetFailInfo() const { return m_impl->failInfo; }

// Gives the token without the surrounding answer; Parse accepts these bytes again as a stored
// token.
void CTimeStampResponse::GetEncodedToken(BYTE* buffer, DWORD* size) const {
  m_impl->RequireToken();
  CopyOut(m_impl->token, buffer, size);
}

void CTimeStampResponse::GetHashedMessage(BYTE* buffer, DWORD* size) const {
  m_impl->RequireToken();
  CopyOut(m_impl->hashedMessage, buffer, size);
}

ALG_ID CTimeStampResponse::GetHashAlgId() const {
  m_impl->RequireToken();
  return m_impl->hashAlgId;
}

const std::string& CTimeStampResponse::GetHashOid() const {
  m_impl->RequireToken();
  return m_impl->hashOid;
}

const CDateTime& CTimeStampResponse::GetGenTime() const {
  m_impl->RequireToken();
  return m_impl->genTime;
}

bool CTimeStampResponse::HasNonce() const {
  m_impl->RequireToken();
  // A nonce of value zero still has a content byte, so only a missing one is empty.
  return m_impl->nonce.cbData() != 0;
}

const CBlob& CTimeStampResponse::GetNonce() const {
  m_impl->RequireToken();
  return m_impl->nonce;
}

const CBlob& CTimeStampResponse::GetSerialNumber() const {
  m_impl->RequireToken();
  return m_impl->serialNumber;
}

const std::string& CTimeStampResponse::GetPolicy() const {
  m_impl->RequireToken();
  return m_impl->policy;
}

// In microseconds, or 0xFFFFFFFF when the token states none.
DWORD CTimeStampResponse::GetAccuracy() const {
  m_impl->RequireToken();
  return m_impl->accuracy;
}

const std::u16string& CTimeStampResponse::GetTsaName() const {
  m_impl->RequireToken();
  return m_impl->tsaName;
}

// Works without a token. The handle belongs to the response, and the next Parse replaces the
// store.
HCERTSTORE CTimeStampResponse::GetStore() const { return m_impl->store.Get(); }

// Looks by the certificate reference first and by the signer identifier second, and keeps what it
// found for later calls. Null means neither search succeeded. The context stays owned by the
// response and is dropped by the next Parse.
PCCERT_CONTEXT CTimeStampResponse::GetSignerCertificate() const {
  m_impl->RequireToken();
  if (m_impl->tsaCertificate.Get()) return m_impl->tsaCertificate.Get();
  if (m_impl->FindTsaCertificateByRef() == S_OK) return m_impl->tsaCertificate.Get();
  if (m_impl->FindTsaCertificateBySignerId() == S_OK) return m_impl->tsaCertificate.Get();
  return nullptr;
}

}  // namespace Tessaviro::PKI
