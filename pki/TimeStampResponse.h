// A parsed time stamp: the status of the server's answer, the TSTInfo values, the certificates that
// came with the token (in a store of its own, shared by copies) and the token itself, byte for
// byte as received. Filled from a server's answer (checked against the client that asked) or from
// a stored token; verified against its authority's certificate and chain.
#pragma once

#include <memory>
#include <string>

#include "core/AtlException.h"
#include "core/Blob.h"
#include "core/DateTime.h"
#include "pki/Attributes.h"
#include "pki/CertHelpers.h"

namespace Tessaviro::PKI {

class CTimeStampClient;
class CTimeStampResponseImpl;

class CTimeStampResponse {
 public:
  CTimeStampResponse();
  CTimeStampResponse(const CTimeStampResponse& other);
  CTimeStampResponse& operator=(const CTimeStampResponse&) = delete;
  ~CTimeStampResponse();

  // A TimeStampResp, or a bare token when the bytes are not one. With a client: the hashed message
  // must be the client's hash value (CRYPT_E_HASH_VALUE) and the nonces must agree
  // (TSP_E_NONCE_MISMATCH).
  void Parse(const BYTE* data, DWORD length, const CTimeStampClient* client);

  // ERROR_INVALID_STATE (as an HRESULT) for a bare token.
  DWORD GetStatus() const;
  const std::u16string& GetStatusText() const;
  DWORD GetFailInfo() const;
  // The copy-out protocol: a null buffer asks for the size; a short one throws ERROR_MORE_DATA
  // with the size set. Without a token: ERROR_INVALID_STATE.
  void GetEncodedToken(BYTE* buffer, DWORD* size) const;
  void GetHashedMessage(BYTE* buffer, DWORD* size) const;
  ALG_ID GetHashAlgId() const;
  const std::string& GetHashOid() const;
  const CDateTime& GetGenTime() const;
  bool HasNonce() const;
  const CBlob& GetNonce() const;
  const CBlob& GetSerialNumber() const;
  const std::string& GetPolicy() const;
  // Accuracy in microseconds; 0xFFFFFFFF when the token has none.
  DWORD GetAccuracy() const;
  // The authority's name as text; empty when the token names none or it cannot be shown.
  const std::u16string& GetTsaName() const;
  // The authority's certificate, owned by the stamp; null when it cannot be found.
  PCCERT_CONTEXT GetSignerCertificate() const;
  HCERTSTORE GetStore() const;

  // The token's signature, content type, signing-certificate reference and extensions: S_OK or
  // the first failure.
  HRESULT VerifySignature() const;
  // The authority's chain at genTime under the time-stamp chain policy: 0 or its error. Other
  // failures throw.
  HRESULT VerifyTsaChain(DWORD reserved = 0) const;

 private:
  std::unique_ptr<CTimeStampResponseImpl> m_impl;
};

}  // namespace Tessaviro::PKI
