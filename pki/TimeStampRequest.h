// The RFC 3161 request of one stamp: version 1, the hash algorithm and value, certReq, an optional
// policy id and an optional nonce, encoded to DER through the generated types. Also the source of
// the nonce's random bytes.
#pragma once

#include <optional>
#include <string>

#include "asn1data/PKIXTSP.h"
#include "core/Blob.h"
#include "pki/AlgorithmIdentifier.h"

namespace Tessaviro::PKI {

class CTimeStampRequest {
 public:
  CTimeStampRequest(const ASN1::CAlgorithmIdentifier& hashAlgorithm, const CBlob& hashValue, bool certReq)
      : m_hashAlgorithm(hashAlgorithm), m_hashValue(hashValue), m_certReq(certReq) {}
  CTimeStampRequest(const CTimeStampRequest&) = delete;
  CTimeStampRequest& operator=(const CTimeStampRequest&) = delete;

  // A copy of the dotted text; null (or empty text) removes the policy id.
  void SetPolicyId(const char* oid) {
    if (oid && *oid)
      m_policyId = oid;
    else
      m_policyId.reset();
  }
  void SetPolicyId(const std::string& oid) { SetPolicyId(oid.c_str()); }
  // INTEGER content bytes of a non-negative number; null removes the nonce.
  void SetNonce(const CBlob* nonce) {
    if (nonce)
      m_nonce = *nonce;
    else
      m_nonce.reset();
  }
  void SetNonce(const CBlob& nonce) { SetNonce(&nonce); }
  // The nonce bytes; empty when there is none.
  const CBlob& GetNonce() const { return m_nonce ? *m_nonce : m_noNonce; }
  bool HasNonce() const { return m_nonce.has_value(); }

  // The DER TimeStampReq. A policy id that is not an OID: E_INVALIDARG; a hash OID text that is
  // not an OID: CRYPT_E_ASN1_INTERNAL; an empty nonce: E_INVALIDARG; encoder failures:
  // CRYPT_E_ASN1_INTERNAL.
  CBlob Encode() const;
  // The step of Encode that fills the record, everything on the arena.
  void FillRecord(ASN1RunContext* arena, asn1data::ASN1T_TimeStampReq& record) const;

 private:
  ASN1::CAlgorithmIdentifierEx m_hashAlgorithm;
  CBlob m_hashValue;
  bool m_certReq;
  std::optional<std::string> m_policyId;
  std::optional<CBlob> m_nonce;
  CBlob m_noNonce;
};

// `count` random bytes from an ephemeral provider; failures are thrown as the last error.
CBlob GenRandomBytes(DWORD count);

}  // namespace Tessaviro::PKI
