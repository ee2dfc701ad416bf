#include "pki/TimeStampRequest.h"

#include "asn1data/PKIXTSP.h"
#include "pki/Asn1Wrap.h"
#include "pki/TspErrors.h"
#include "platform/csp/wincrypt_csp.h"

namespace Tessaviro::PKI {

using namespace Tessaviro::ASN1;

CBlob CTimeStampRequest::Encode() const {
  asn1data::ASN1T_TimeStampReq req;
  std::string version = IntegerTextFromUInt32(1);
  req.version = version.c_str();
  m_hashAlgorithm.FillRecord(req.messageImprint.hashAlgorithm);
  req.messageImprint.hashedMessage.numocts = m_hashValue.cbData();
  req.messageImprint.hashedMessage.data = m_hashValue.pbData();
  if (!m_policyId.empty()) {
    OidFromTextOrThrow(m_policyId.c_str(), &req.reqPolicy, E_INVALIDARG);
    req.m |= asn1data::ASN1T_TimeStampReq::reqPolicyPresent;
  }
  std::string nonce;
  if (m_nonce.cbData()) {
    nonce = BlobToIntegerText(m_nonce);
    req.nonce = nonce.c_str();
    req.m |= asn1data::ASN1T_TimeStampReq::noncePresent;
  }
  req.certReq = m_certReq ? 1 : 0;
  return EncodeDer<asn1data::ASN1T_TimeStampReq, asn1data::ASN1C_TimeStampReq>(req);
}

CBlob GenRandomBytes(DWORD count) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) ThrowLastError();
  CBlob out(count);
  if (count && !CryptGenRandom(prov, count, out.pbData())) {
    HRESULT hr = LastErrorHr();
    CryptReleaseContext(prov, 0);
    throw ATL::CAtlException(hr);
  }
  CryptReleaseContext(prov, 0);
  return out;
}

}  // namespace Tessaviro::PKI
