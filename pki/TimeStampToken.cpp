#include "pki/TimeStampToken.h"

#include <cstring>

#include "asn1data/PKIXTSP.h"
#include "pki/Asn1Wrap.h"
#include "pki/TspErrors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/der.h"

namespace Tessaviro::PKI {

using namespace Tessaviro::ASN1;
using platform::cert::Der;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A parameter of signer 0 or of the message, size first; false with the last error set.
bool GetParam(HCRYPTMSG m, DWORD parameter, DWORD index, CBlob& out) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(m, parameter, index, nullptr, &cb)) return false;
  CBlob value(cb);
  if (cb && !CryptMsgGetParam(m, parameter, index, value.pbData(), &cb)) return false;
  value.resize(cb);
  out.swap(value);
  return true;
}

std::optional<std::vector<CAttribute>> ReadAttributes(HCRYPTMSG m, DWORD parameter) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(m, parameter, 0, nullptr, &cb)) {
    if (LastErrorHr() == CRYPT_E_ATTRIBUTES_MISSING) return std::nullopt;
    ThrowLastError();
  }
  if (cb == 0) return std::nullopt;
  GrowableBuffer buffer(cb);
  if (!CryptMsgGetParam(m, parameter, 0, buffer.data(), &cb)) ThrowLastError();
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
  std::vector<CAttribute> list;
  for (DWORD i = 0; i < attrs->cAttr; ++i) {
    CAttribute a;
    a.oid = attrs->rgAttr[i].pszObjId ? attrs->rgAttr[i].pszObjId : "";
    for (DWORD v = 0; v < attrs->rgAttr[i].cValue; ++v)
      a.values.emplace_back(attrs->rgAttr[i].rgValue[v].pbData, attrs->rgAttr[i].rgValue[v].cbData);
    list.push_back(std::move(a));
  }
  return list;
}

// The [0] tsa element of a TSTInfo, sliced from its encoding (it is only shown, never rebuilt).
std::optional<CBlob> SliceTsa(const CBlob& tstInfo) {
  Der in(tstInfo.pbData(), tstInfo.cbData()), seq;
  if (!in.Read(platform::cert::tag::kSequence, &seq)) return std::nullopt;
  while (!seq.empty()) {
    uint8_t t = 0;
    Der content, whole;
    if (!seq.ReadAny(&t, &content, &whole)) return std::nullopt;
    if (t == 0xA0) {
      Der inner = content, name;
      if (!inner.ReadAny(nullptr, nullptr, &name)) return std::nullopt;
      return CBlob(name.data(), static_cast<DWORD>(name.size()));
    }
  }
  return std::nullopt;
}

}  // namespace

void CTimeStampToken::Parse(const CBlob& encoded) {
  CTimeStampToken fresh;  // filled here, moved in at the end
  CMsgHolder msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg.Get()) ThrowLastError();
  bool unknown = false;
  if (!CryptMsgUpdate(msg.Get(), encoded.pbData(), encoded.cbData(), TRUE)) {
    HRESULT hr = LastErrorHr();
    if (hr != CRYPT_E_UNKNOWN_ALGO && hr != NTE_BAD_ALGID) throw ATL::CAtlException(hr);
    unknown = true;
  }
  CBlob content;
  if (!GetParam(msg.Get(), CMSG_CONTENT_PARAM, 0, content)) ThrowLastError();
  if (content.cbData() == 0) throw ATL::CAtlException(TRUST_E_TIME_STAMP);
  if (content.pbData()[0] == 0x04) content = DecodeOctetString(content);

  CBlob type;
  if (!GetParam(msg.Get(), CMSG_INNER_CONTENT_TYPE_PARAM, 0, type)) ThrowLastError();
  std::string typeText(reinterpret_cast<const char*>(type.pbData()), type.cbData());
  typeText = typeText.c_str();
  if (typeText.empty()) throw ATL::CAtlException(TRUST_E_TIME_STAMP);
  if (typeText != szOID_TSTINFO) throw ATL::CAtlException(CRYPT_E_BAD_MSG);

  CBlob signer;
  if (!GetParam(msg.Get(), CMSG_ENCODED_SIGNER, 0, signer)) ThrowLastError();
  fresh.signerInfo.Decode(signer.pbData(), signer.cbData());

  Decoded<asn1data::ASN1T_TSTInfo, asn1data::ASN1C_TSTInfo> tst(content.pbData(), content.cbData());
  tst.DecodeOrThrow();
  auto& r = tst.value();
  fresh.version = IntegerTextToUInt32(r.version);
  fresh.policy = OidToText(r.policy);
  fresh.hashAlgorithm.ReadRecord(r.messageImprint.hashAlgorithm);
  fresh.hashedMessage.assign(r.messageImprint.hashedMessage.data, r.messageImprint.hashedMessage.numocts);
  fresh.serialNumber = IntegerTextToBlob(r.serialNumber);
  fresh.genTime = r.genTime ? r.genTime : "";
  fresh.ordering = r.ordering != 0;
  if (r.m & asn1data::ASN1T_TSTInfo::accuracyPresent) {
    TspAccuracy a;
    if (r.accuracy.m & asn1data::ASN1T_Accuracy::secondsPresent) a.seconds = static_cast<DWORD>(r.accuracy.seconds);
    if (r.accuracy.m & asn1data::ASN1T_Accuracy::millisPresent) a.millis = r.accuracy.millis;
    if (r.accuracy.m & asn1data::ASN1T_Accuracy::microsPresent) a.micros = r.accuracy.micros;
    fresh.accuracy = a;
  }
  if (r.m & asn1data::ASN1T_TSTInfo::noncePresent) fresh.nonce = IntegerTextToBlob(r.nonce);
  if (r.m & asn1data::ASN1T_TSTInfo::tsaPresent) fresh.tsaEncoded = SliceTsa(content);
  if (r.m & asn1data::ASN1T_TSTInfo::extensionsPresent) {
    CExtensions list;
    for (ASN1DListNode* n = r.extensions.head; n; n = n->next) {
      const auto* e = static_cast<const asn1data::ASN1T_Extension*>(n->data);
      list.Set({OidToText(e->extnID), e->critical != 0, CBlob(e->extnValue.data, e->extnValue.numocts)});
    }
    fresh.extensions = std::move(list);
  }

  fresh.signedAttributes = ReadAttributes(msg.Get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
  fresh.unsignedAttributes = ReadAttributes(msg.Get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);

  DWORD count = 0, cb = sizeof count;
  if (!CryptMsgGetParam(msg.Get(), CMSG_CERT_COUNT_PARAM, 0, &count, &cb)) ThrowLastError();
  if (count) {
    std::vector<CBlob> certs;
    for (DWORD i = 0; i < count; ++i) {
      CBlob c;
      if (!GetParam(msg.Get(), CMSG_CERT_PARAM, i, c)) ThrowLastError();
      certs.push_back(std::move(c));
    }
    fresh.certificates = std::move(certs);
  }

  version = fresh.version;
  policy = std::move(fresh.policy);
  hashAlgorithm = fresh.hashAlgorithm;
  hashedMessage = fresh.hashedMessage;
  serialNumber = fresh.serialNumber;
  genTime = fresh.genTime;
  ordering = fresh.ordering;
  accuracy = fresh.accuracy;
  nonce = fresh.nonce;
  tsaEncoded = fresh.tsaEncoded;
  extensions = std::move(fresh.extensions);
  signedAttributes = std::move(fresh.signedAttributes);
  unsignedAttributes = std::move(fresh.unsignedAttributes);
  certificates = std::move(fresh.certificates);
  signerInfo = fresh.signerInfo;
  unknownAlgorithm = unknown;
  m_encoded = encoded;
  m_message.Reset(msg.Release());
}

void CTimeStampToken::GetEncoded(CBlob& out) const {
  if (m_encoded.cbData() == 0) throw ATL::CAtlException(E_FAIL);
  out = m_encoded;
}

bool CTimeStampToken::VerifySigner(const CBlob& certificate) const {
  if (unknownAlgorithm) throw ATL::CAtlException(CRYPT_E_UNKNOWN_ALGO);
  if (!m_message.Get()) throw ATL::CAtlException(E_FAIL);
  DWORD count = 0, cb = sizeof count;
  if (!CryptMsgGetParam(m_message.Get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &cb)) ThrowLastError();
  if (count != 1) return false;
  CCertContextHolder cert(CertCreateCertificateContext(kEncoding, certificate.pbData(), certificate.cbData()));
  if (!cert.Get()) ThrowLastError();
  return CryptMsgControl(m_message.Get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, cert.Get()->pCertInfo) != FALSE;
}

void CTimeStampResp::Decode(const CBlob& encoded) {
  DecodeStatus(encoded);
  ParseToken();
}

void CTimeStampResp::ParseToken() {
  if (m_tokenBytes.cbData() == 0) return;
  auto token = std::make_unique<CTimeStampToken>();
  token->Parse(m_tokenBytes);
  m_token = std::move(token);
}

void CTimeStampResp::DecodeStatus(const CBlob& encoded) {
  if (encoded.cbData() == 0 || !encoded.pbData()) throw ATL::CAtlException(E_INVALIDARG);
  m_status = CPKIStatusInfo();
  m_token.reset();
  m_tokenBytes.clear();
  Decoded<asn1data::ASN1T_TimeStampResp, asn1data::ASN1C_TimeStampResp> resp(encoded.pbData(), encoded.cbData());
  resp.DecodeOrThrow();
  m_status.ReadRecord(resp.value().status);
  if (resp.value().m & asn1data::ASN1T_TimeStampResp::timeStampTokenPresent) {
    const ASN1OpenTypeValue& kept = resp.value().timeStampTokenEncoded;
    if (!kept.data || kept.numocts == 0) throw ATL::CAtlException(CRYPT_E_ASN1_INTERNAL);
    m_tokenBytes.assign(kept.data, kept.numocts);
  }
}

}  // namespace Tessaviro::PKI
