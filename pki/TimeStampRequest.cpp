/*
 * Builds the DER of a time-stamp request by copying the members into the generated record and
 * running the encoder over it, and supplies random bytes for nonces.
 */
#include "pki/TimeStampRequest.h"

#include "asn1data/PKIXTSP.h"
#include "pki/Asn1Wrap.h"
#include "pki/TspErrors.h"
#include "platform/csp/wincrypt_csp.h"

namespace Tessaviro::PKI {

using namespace Tessaviro::ASN1;

void CTimeStampRequest::FillRecord(ASN1RunContext* arena, asn1data::ASN1T_TimeStampReq& req) const {
  // Starts with no optional field marked present; the policy id and nonce set their bit only after
  // their value is in place.
  req.m = 0;
  req.version = CopyTextToArena(arena, IntegerTextFromUInt32(1));
  m_hashAlgorithm.FillRecord(arena, req.messageImprint.hashAlgorithm);
  CopyBlobToArena(arena, req.messageImprint.hashedMessage, m_hashValue);
  if (m_policyId) {
    OidFromTextOrThrow(m_policyId->c_str(), &req.reqPolicy, E_INVALIDARG);
    req.m |= asn1data::ASN1T_TimeStampReq::reqPolicyPresent;
  }
  if (m_nonce) {
    // no bytes would be written as the text "0x00", a nonce nobody asked for
    if (m_nonce->cbData() == 0) ThrowHr(E_INVALIDARG);
    req.nonce = CopyTextToArena(arena, BlobToIntegerText(*m_nonce));
    req.m |= asn1data::ASN1T_TimeStampReq::noncePresent;
  }
  // Has no presence bit, so it is filled in either way.
  req.certReq = m_certReq ? 1 : 0;
}

CBlob CTimeStampRequest::Encode() const {
  return EncodeRecord<asn1data::ASN1T_TimeStampReq, asn1data::ASN1C_TimeStampReq>(
      [&](ASN1RunContext* arena, asn1data::ASN1T_TimeStampReq& req) { FillRecord(arena, req); });
}

CBlob GenRandomBytes(DWORD count) {
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) ThrowLastError();
  CBlob out(count);
  // For a count of 0 the generator is not called and the blob stays empty.
  if (count && !CryptGenRandom(prov, count, out.pbData())) {
    // Read before the context is released, as that call may replace the last error.
    HRESULT hr = LastErrorHr();
    CryptReleaseContext(prov, 0);
    throw ATL::CAtlException(hr);
  }
  CryptReleaseContext(prov, 0);
  return out;
}

}  // namespace Tessaviro::PKI
