// The RFC 3161 request of one stamp: version 1, the hash algorithm and value, certReq, an optional
// policy id and an optional nonce, encoded to DER through the generated types. Also the source of
// the nonce's random bytes.
#pragma once

#include <string>

#include "core/Blob.h"
#include "pki/AlgorithmIdentifier.h"

namespace Tessaviro::PKI {

class CTimeStampRequest {
 public:
  CTimeStampRequest(const ASN1::CAlgorithmIdentifier& hashAlgorithm, const CBlob& hashValue, bool certReq)
      : m_hashAlgorithm(hashAlgorithm), m_hashValue(hashValue), m_certReq(certReq) {}

  // Empty text removes the policy id.
  void SetPolicyId(const std::string& oid) { m_policyId = oid; }
  // INTEGER content bytes; empty removes the nonce.
  void SetNonce(const CBlob& nonce) { m_nonce = nonce; }
  const CBlob& GetNonce() const { return m_nonce; }

  // The DER TimeStampReq. A policy id that is not an OID: E_INVALIDARG; encoder failures:
  // CRYPT_E_ASN1_INTERNAL.
  CBlob Encode() const;

 private:
  ASN1::CAlgorithmIdentifier m_hashAlgorithm;
  CBlob m_hashValue;
  bool m_certReq;
  std::string m_policyId;
  CBlob m_nonce;
};

// `count` random bytes from an ephemeral provider; failures are thrown as the last error.
CBlob GenRandomBytes(DWORD count);

}  // namespace Tessaviro::PKI
