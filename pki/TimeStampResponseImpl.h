// The state of a parsed time stamp, shared by the parsing and the verification sources.
#pragma once

#include <string>

#include "core/Blob.h"
#include "core/DateTime.h"
#include "pki/Attributes.h"
#include "pki/CertHelpers.h"
#include "pki/SigningCertificate.h"

namespace Tessaviro::PKI {

class CTimeStampResponseImpl {
 public:
  DWORD status = 0;
  std::u16string statusText;
  DWORD failInfo = 0;
  bool hasStatus = false;
  CSharedCertStore store;
  CCertContextHolder tsaCertificate;
  std::string policy;
  CBlob nonce;
  CBlob serialNumber;
  CDateTime genTime;
  DWORD accuracy = 0xFFFFFFFF;
  bool ordering = false;
  DWORD version = 0;
  ASN1::CExtensions extensions;
  ALG_ID hashAlgId = 0;
  std::string hashOid;
  std::string signatureAlgorithm;
  std::u16string tsaName;
  CBlob tsaNameEncoded;
  CBlob hashedMessage;
  CBlob token;
  CBlob signature;
  CMsgHolder message;

  // Empty: a fresh memory store, every field cleared, genTime now.
  void Reset();
  void CopyFrom(const CTimeStampResponseImpl& other);
  void RequireToken() const;
  HRESULT OpenMessage();
  HRESULT AddCertificateValues();

  HRESULT FindTsaCertificateByRef();
  HRESULT FindTsaCertificateBySignerId();
  HRESULT GetSignerCertRef(ASN1::COtherCertID& out);
  HRESULT CheckContentType();
};


}  // namespace Tessaviro::PKI
