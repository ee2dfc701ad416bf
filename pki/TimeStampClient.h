// The time-stamp client: one RFC 3161 stamp over the data the caller hashes into it, from the
// policy of the registry through the request, the exchange with the server and the checks of the
// answer (status, hash, nonce or time window, and on request signature and chain). Everything
// fails by throwing ATL::CAtlException with an HRESULT.
#pragma once

#include <memory>
#include <string>

#include "core/Blob.h"
#include "pki/TimeStampResponse.h"
#include "pki/TspErrors.h"

namespace Tessaviro::PKI {

class CTimeStampClientImpl;

class CTimeStampClient {
 public:
  CTimeStampClient();
  ~CTimeStampClient();
  CTimeStampClient(const CTimeStampClient&) = delete;
  CTimeStampClient& operator=(const CTimeStampClient&) = delete;

  void SetUrl(const std::u16string& url);
  void SetUrl(const char* url);
  void SetCertReq(bool certReq);
  void SetPolicyId(const std::u16string& oid);
  void SetPolicyId(const char* oid);
  void SetHashAlg(ALG_ID algId);
  void SetHashAlgOid(const std::u16string& oid);
  void SetHashAlgOid(const char* oid);
  void HashData(const BYTE* data, DWORD length);
  // The stamp stays valid until the next GetStamp or the client's end; callers copy it.
  CTimeStampResponse& GetStamp(bool verify);

  // What the answer is checked against.
  const CBlob& GetHashValue() const;
  const std::string& GetHashOid() const;
  const CBlob& GetNonce() const;
  ALG_ID GetHashAlgId() const;
  // The HTTP status of the last exchange (0 before the first).
  DWORD GetHttpStatus() const;

 private:
  std::unique_ptr<CTimeStampClientImpl> m_impl;
};

// The checks of a stamp asked for with verification: the token's signature and its authority's
// chain at the stamp's time. Any non-zero verdict of either is thrown (a positive one as the
// HRESULT of that Win32 code).
void VerifyStampOrThrow(const CTimeStampResponse& stamp);

}  // namespace Tessaviro::PKI
