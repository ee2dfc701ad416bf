/*
 * Obtains one time stamp for data the caller feeds in piece by piece. The constructor reads the
 * policy and takes its defaults, HashData runs the bytes through an open CryptoAPI hash, and
 * GetStamp checks the settings against the policy, finishes the hash, encodes the request, posts
 * it and has the answer parsed. The parser gets this client as an argument and reads the hash and
 * nonce back through its getters. The encoded request is cached between calls. The algorithm must
 * be chosen before the first HashData, because the setters refuse while a hash is open.
 */
#include "pki/TimeStampClient.h"

#include "core/DateTime.h"
#include "core/Providers.h"
#include "pki/Asn1Wrap.h"
#include "pki/TimeStampRequest.h"
#include "pki/TspHttp.h"
#include "pki/TspPolicy.h"
#include "platform/base/codepage.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"

namespace Tessaviro::PKI {

namespace {

constexpr ALG_ID kGostR3411 = 0x801E;
constexpr ALG_ID kSha1 = 0x8004;
constexpr DWORD kMaxNonceLength = 64;
constexpr const char16_t* kUserAgent = u"Tessaviro vantrel.dll";
constexpr const char16_t* kRequestHeader = u"Content-type: application/timestamp-query";

// compare cuts the count down to the length of s, so a text shorter than the prefix, even an empty
// one, is simply unequal and needs no length check.
bool StartsWith(const std::u16string& s, const char16_t* prefix) {
  return s.compare(0, std::char_traits<char16_t>::length(prefix), prefix) == 0;
}

}  // namespace

class CTimeStampClientImpl {
 public:
  // Open from the first HashData until BuildRequest finishes it; from then on hashValue holds the
  // result and no more data is accepted.
  HCRYPTHASH hash = 0;
  bool certReq = false;
  bool useNonce = true;
  std::string policyId;
  ALG_ID hashAlgId = 0;
  std::string hashOid;
  CBlob hashValue;
  // The encoded request, empty when it has to be built. While it is filled, repeated GetStamp
  // calls send the same bytes with the same nonce.
  CBlob request;
  CBlob nonce;
  TspHttpSettings http;
  CTimeStampResponse stamp;
  HCRYPTPROV provider = 0;
  TspPolicy policy;

  // The hash goes first: it was created in the provider, and its handle is no longer valid once
  // that context is released.
  ~CTimeStampClientImpl() {
    if (hash) CryptDestroyHash(hash);
    if (provider) CryptReleaseContext(provider, 0);
  }

  // Makes the next BuildRequest encode again. hashValue stays, so a changed certReq or policy id
  // applies to the data already hashed.
  void ResetRequest() {
    request.clear();
    http.status = 0;
  }

  void BuildRequest();
  void CheckPolicy() const;
};

// Turns the open hash into hashValue and that into the encoded request, or does nothing when a
// request is cached. The hash can be read out only once, so its value is kept apart from the
// request and serves later builds too.
void CTimeStampClientImpl::BuildRequest() {
  if (request.cbData()) return;
  if (hash) {
    // The first call only asks for the length, the second fetches the value into a buffer of that
    // size.
    DWORD cb = 0;
    if (!CryptGetHashParam(hash, HP_HASHVAL, nullptr, &cb, 0)) ThrowLastError();
    CBlob value(cb);
    if (!CryptGetHashParam(hash, HP_HASHVAL, value.pbData(), &cb, 0)) ThrowLastError();
    value.resize(cb);
    if (!CryptDestroyHash(hash)) ThrowLastError();
    hash = 0;
    hashValue = value;
  }
  // Reached with an empty value when HashData was never called: there is nothing to stamp.
  if (hashValue.cbData() == 0) throw ATL::CAtlException(TSP_E_NO_HASH);
  ASN1::CAlgorithmIdentifierEx algorithm;
  algorithm.SetAlgorithm(hashOid);
  CTimeStampRequest req(algorithm, hashValue, certReq);
  if (!policyId.empty()) req.SetPolicyId(policyId);
  if (useNonce) {
    // An empty nonce cannot be encoded and a huge one is no nonce a server takes.
    if (policy.nonceLength == 0 || policy.nonceLength > kMaxNonceLength) throw ATL::CAtlException(E_INVALIDARG);
    req.SetNonce(ASN1::PositiveIntegerBlob(GenRandomBytes(policy.nonceLength)));
  }
  CBlob encoded = req.Encode();
  // Stored only after the encoding succeeded, so a failed build leaves the cache empty and the
  // next call starts again from hashValue.
  request = encoded;
  // Read back from the request, so the answer is compared with the very bytes that were sent.
  if (req.HasNonce()) nonce = req.GetNonce();
}

// Throws at the first setting the policy forbids and changes nothing, so the caller can correct
// the setting and call GetStamp again with the hash still open.
void CTimeStampClientImpl::CheckPolicy() const {
  const TspPolicy& p = policy;
  if (p.allowedTsps.IsOn() && !p.allowedTsps.Contains(http.url)) throw ATL::CAtlException(TSP_E_NOT_ALLOWED);
  if (p.allowedProxies.IsOn() && !p.allowedProxies.Contains(p.defaultProxy))
    throw ATL::CAtlException(TSP_E_NOT_ALLOWED);
  if (!policyId.empty()) {
    if (p.disablePolicyId) throw ATL::CAtlException(TSP_E_POLICY_ID_DENIED);
    if (p.allowedPolicyId.IsOn() && !p.allowedPolicyId.Contains(platform::Utf8ToUtf16(policyId)))
      throw ATL::CAtlException(TSP_E_POLICY_ID_DENIED);
  }
  std::u16string oid = platform::Utf8ToUtf16(hashOid);
  if (p.hashAlgsAllowed.IsOn() && !p.hashAlgsAllowed.Contains(oid)) throw ATL::CAtlException(TSP_E_HASH_ALG_DENIED);
  // Tested even when the allowed list is on, so an algorithm on both lists is denied.
  if (p.hashAlgsDenied.Contains(oid)) throw ATL::CAtlException(TSP_E_HASH_ALG_DENIED);
  // A policy that both disables and requires the nonce refuses either choice.
  if ((useNonce && p.disableNonce) || (!useNonce && p.requireNonce)) throw ATL::CAtlException(TSP_E_NONCE_POLICY);
  if ((StartsWith(http.url, u"https://") && p.server.sslDeny.Denies(http.serverAuthScheme)) ||
      (StartsWith(http.url, u"http://") && p.server.deny.Denies(http.serverAuthScheme)))
    throw ATL::CAtlException(TSP_E_AUTH_DENIED);
  // With no proxy the text matches neither prefix and the proxy scheme is not tested.
  if ((StartsWith(http.proxy, u"https://") && p.proxy.sslDeny.Denies(http.proxyAuthScheme)) ||
      (StartsWith(http.proxy, u"http://") && p.proxy.deny.Denies(http.proxyAuthScheme)))
    throw ATL::CAtlException(TSP_E_PROXY_AUTH_DENIED);
}

CTimeStampClient::CTimeStampClient() : m_impl(std::make_unique<CTimeStampClientImpl>()) {
  CTimeStampClientImpl& d = *m_impl;
  d.policy = ReadTspPolicy();
  d.certReq = d.policy.defaultCertReq;
  d.useNonce = d.policy.useNonceByDefault;
  d.http.url = d.policy.defaultTspUrl;
  d.http.proxy = d.policy.defaultProxy;
  d.http.serverAuthScheme = StartsWith(d.http.url, u"https://") ? d.policy.server.sslTypeDefault
                                                                 : d.policy.server.typeDefault;
  d.http.proxyAuthScheme = !d.http.proxy.empty() && StartsWith(d.http.proxy, u"https://")
                               ? d.policy.proxy.sslTypeDefault
                               : d.policy.proxy.typeDefault;
  if (!d.policy.defaultHashAlg.empty()) {
    // Only the text before the first space is taken as the OID: "1.3.14.3.2.26 name" is cut at
    // index 13 to "1.3.14.3.2.26".
    std::u16string oid = d.policy.defaultHashAlg;
    size_t space = oid.find(u' ');
    if (space != std::u16string::npos && space != 0) oid.resize(space);
    SetHashAlgOid(oid);
  } else {
    // The lookup serves as a test of whether this system knows the algorithm; where it does not,
    // SHA-1 is the default.
    ALG_ID gost = kGostR3411;
    SetHashAlg(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &gost, CRYPT_HASH_ALG_OID_GROUP_ID) ? kGostR3411 : kSha1);
  }
  if (!d.policy.defaultPolicyId.empty()) SetPolicyId(d.policy.defaultPolicyId);
  if (!d.policy.defaultTspUrl.empty()) SetUrl(d.policy.defaultTspUrl);
}

CTimeStampClient::~CTimeStampClient() = default;

void CTimeStampClient::SetUrl(const std::u16string& url) { m_impl->http.url = url; }
void CTimeStampClient::SetUrl(const char* url) { SetUrl(platform::Utf8ToUtf16(url ? url : "")); }

void CTimeStampClient::SetCertReq(bool certReq) {
  // Only a real change drops the cached request; setting the same value again keeps it, nonce
  // included.
  if (certReq != m_impl->certReq) m_impl->ResetRequest();
  m_impl->certReq = certReq;
}

void CTimeStampClient::SetPolicyId(const std::u16string& oid) { SetPolicyId(platform::Utf16ToUtf8(oid).c_str()); }

void CTimeStampClient::SetPolicyId(const char* oid) {
  // Null counts as empty text, and with an empty id BuildRequest leaves the policy out of the
  // request.
  std::string text = oid ? oid : "";
  if (text != m_impl->policyId) m_impl->ResetRequest();
  m_impl->policyId = text;
}

void CTimeStampClient::SetHashAlg(ALG_ID algId) {
  CTimeStampClientImpl& d = *m_impl;
  // Refused before the comparison below, so even naming the current algorithm fails while a hash
  // is open.
  if (d.hash) throw ATL::CAtlException(NTE_BAD_HASH_STATE);
  if (algId == d.hashAlgId) return;
  // Looked up first, so a failure leaves algorithm and OID as they were (never naming one
  // algorithm in the request while hashing with another).
  SetLastError(0);
  PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algId, CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!info) ThrowLastError(NTE_BAD_ALGID);
  d.ResetRequest();
  d.hashAlgId = algId;
  d.hashOid = info->pszOID;
}

void CTimeStampClient::SetHashAlgOid(const std::u16string& oid) { SetHashAlgOid(platform::Utf16ToUtf8(oid).c_str()); }

void CTimeStampClient::SetHashAlgOid(const char* oid) {
  CTimeStampClientImpl& d = *m_impl;
  if (d.hash) throw ATL::CAtlException(NTE_BAD_HASH_STATE);
  std::string text = oid ? oid : "";
  if (text == d.hashOid) return;
  // Cleared so that an error left behind by an earlier call is not reported as the reason for a
  // failed lookup.
  SetLastError(0);
  PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, text.c_str(), CRYPT_HASH_ALG_OID_GROUP_ID);
  if (!info) ThrowLastError(NTE_BAD_ALGID);
  if (info->Algid != d.hashAlgId) d.ResetRequest();
  d.hashOid = text;
  d.hashAlgId = info->Algid;
}

void CTimeStampClient::HashData(const BYTE* data, DWORD length) {
  CTimeStampClientImpl& d = *m_impl;
  // The hash is finished and cannot take more data; a stamp over other data needs a new client.
  if (d.hashValue.cbData()) throw ATL::CAtlException(CRYPT_E_EXISTS);
  if (!d.hash) {
    if (d.provider) {
      // A provider without a hash is left over from a CryptCreateHash that failed. The member is
      // zeroed before the release, so the destructor cannot release the same handle a second time.
      HCRYPTPROV old = d.provider;
      d.provider = 0;
      if (!CryptReleaseContext(old, 0)) ThrowLastError();
    }
    d.provider = FindProviderForAlgId(d.hashAlgId);
    if (!d.provider) ThrowLastError(NTE_BAD_ALGID);
    if (!CryptCreateHash(d.provider, d.hashAlgId, 0, 0, &d.hash)) {
      d.hash = 0;
      ThrowLastError();
    }
  }
  if (!CryptHashData(d.hash, data, length, 0)) ThrowLastError();
}

// Policy comes first, then the request, then the URL: when only the URL is missing, the hash is
// already finished and the request cached, so SetUrl and another call are enough.
CTimeStampResponse& CTimeStampClient::GetStamp(bool verify) {
  CTimeStampClientImpl& d = *m_impl;
  d.CheckPolicy();
  d.BuildRequest();
  if (d.http.url.empty()) throw ATL::CAtlException(TSP_E_NO_URL);
  // Taken before the exchange, so the time window below is centred on the moment of sending.
  CDateTime sent = CDateTime::Now();
  CBlob body = TspHttpPost(d.http, kUserAgent, kRequestHeader, d.request);
  if (d.http.status != 200) throw ATL::CAtlException(TSP_E_HTTP_STATUS);
  d.stamp.Parse(body.pbData(), body.cbData(), this);
  // 0 is granted and 1 granted with modifications; anything higher carries no stamp. Without
  // verify the caller gets the refusal back to read its status, text and failure bits.
  if (d.stamp.GetStatus() > 1) {
    if (verify) throw ATL::CAtlException(TSP_E_NOT_GRANTED);
    return d.stamp;
  }
  // Parse has already compared the nonces when either side had one. With none on both sides, only
  // the stamp's time ties the answer to this request. The product needs 64 bits: an accuracy of
  // 500000 gives 5,000,000,000, above the 32-bit limit of 4,294,967,295.
  if (!d.stamp.HasNonce() && d.nonce.cbData() == 0) {
    // The half-width in 64 bits: any configured accuracy gives the window it names.
    CDateTime half(static_cast<uint64_t>(d.policy.stampAccuracy) * 10000u);
    CDateTime lower = sent;
    lower -= half;
    CDateTime upper = sent + half;
    if (d.stamp.GetGenTime() < lower || d.stamp.GetGenTime() > upper) throw ATL::CAtlException(TSP_E_TIME_WINDOW);
  }
  if (verify) VerifyStampOrThrow(d.stamp);
  return d.stamp;
}

void VerifyStampOrThrow(const CTimeStampResponse& stamp) {
  // Every non-zero verdict fails, whatever its sign.
  auto fail = [](HRESULT hr) {
    // A positive HRESULT would read as success, so it is converted as a Win32 code: 5 becomes
    // 0x80070005.
    if (hr != S_OK) throw ATL::CAtlException(hr > 0 ? HRESULT_FROM_WIN32(static_cast<DWORD>(hr)) : hr);
  };
  fail(stamp.VerifySignature());
  fail(stamp.VerifyTsaChain(0));
}

const CBlob& CTimeStampClient::GetHashValue() const { return m_impl->hashValue; }
const std::string& CTimeStampClient::GetHashOid() const { return m_impl->hashOid; }
const CBlob& CTimeStampClient::GetNonce() const { return m_impl->nonce; }
ALG_ID CTimeStampClient::GetHashAlgId() const { return m_impl->hashAlgId; }
DWORD CTimeStampClient::GetHttpStatus() const { return m_impl->http.status; }

}  // namespace Tessaviro::PKI
