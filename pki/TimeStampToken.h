// A time-stamp token opened as a signed message: its TSTInfo as plain values, the first signer's
// information, its signed and unsigned attributes and its certificates, and the signature check
// against a certificate. CTimeStampResp is a whole answer of the time-stamp server: its status and
// the token, kept as the bytes the server sent when they are DER.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Blob.h"
#include "core/DateTime.h"
#include "pki/Attributes.h"
#include "pki/CertHelpers.h"
#include "pki/GeneralNames.h"

namespace asn1data {
struct ASN1T_Accuracy;
struct ASN1T_TSTInfo;
}  // namespace asn1data

namespace Tessaviro::PKI {

struct TspAccuracy {
  DWORD seconds = 0;
  DWORD millis = 0;
  DWORD micros = 0;
};

constexpr const char* szOID_TSTINFO = "1.2.840.113549.1.9.16.1.4";

class CTimeStampToken {
 public:
  CTimeStampToken() = default;
  CTimeStampToken(const CTimeStampToken&) = delete;
  CTimeStampToken& operator=(const CTimeStampToken&) = delete;

  // Replaces the token by the decoded bytes; throws.
  void Parse(const CBlob& encoded);
  // A copy of the token's bytes; an empty token: E_FAIL.
  void GetEncoded(CBlob& out) const;
  // Whether signer 0, the only signer, verifies with the certificate; throws CRYPT_E_UNKNOWN_ALGO
  // for a token whose digest algorithm was not known.
  bool VerifySigner(const CBlob& certificate) const;
  // Replaces every TSTInfo value by those of the decoded record (the optional ones are dropped
  // when the record has none). The authority's name is not read here: it is kept as the bytes of
  // the TSTInfo, which Parse slices.
  void SetTstInfo(const asn1data::ASN1T_TSTInfo& record);

  DWORD version = 0;
  std::string policy;
  ASN1::CAlgorithmIdentifierEx hashAlgorithm;
  CBlob hashedMessage;
  CBlob serialNumber;
  std::string genTime;
  bool ordering = false;
  std::optional<TspAccuracy> accuracy;
  std::optional<CBlob> nonce;
  std::optional<CBlob> tsaEncoded;  // the GeneralName as it stands in the TSTInfo
  std::optional<ASN1::CExtensions> extensions;
  std::optional<std::vector<ASN1::CAttribute>> signedAttributes;
  std::optional<std::vector<ASN1::CAttribute>> unsignedAttributes;
  std::optional<std::vector<CBlob>> certificates;
  ASN1::CSignerInfo signerInfo;
  bool unknownAlgorithm = false;

  CDateTime GetGenTime() const { return CDateTime(genTime.c_str()); }
  HCRYPTMSG Message() const { return m_message.Get(); }

 private:
  CBlob m_encoded;
  CMsgHolder m_message;
};

// The parts of an accuracy that are present; an absent part is 0.
TspAccuracy ReadAccuracy(const asn1data::ASN1T_Accuracy& record);
// The attributes of a flat attribute list, in order, each with its values' bytes in order.
std::vector<ASN1::CAttribute> ReadAttributes(const CRYPT_ATTRIBUTES& attributes);
// The DER of a SignerInfo through the generated decoder; bytes that are not one, or a signer
// identified by subject key identifier: CRYPT_E_ASN1_INTERNAL.
ASN1::CSignerInfo DecodeSignerInfo(const CBlob& der);

// A token's bytes in DER: every length definite and shortest, every segmented string in one piece,
// identifiers, values and order as they came (so a token already in DER comes back as the same
// bytes, and the signed parts of a BER one keep their signature). False when the bytes are not
// one whole BER element, or nest deeper than 64 levels.
bool TokenAsDer(const CBlob& encoded, CBlob& out);

class CTimeStampResp {
 public:
  // Empty input: E_INVALIDARG; not a TimeStampResp: CRYPT_E_ASN1_INTERNAL. The token, when the
  // answer has one, is parsed from the bytes the server sent when they are DER, else from their
  // DER form (TokenAsDer).
  void Decode(const CBlob& encoded);
  // The status and the token's bytes only; the token is then parsed by ParseToken.
  void DecodeStatus(const CBlob& encoded);
  void ParseToken();
  const ASN1::CPKIStatusInfo& Status() const { return m_status; }
  CTimeStampToken* Token() const { return m_token.get(); }
  // The token's bytes, in DER (empty when the answer carries none).
  const CBlob& TokenBytes() const { return m_tokenBytes; }

 private:
  ASN1::CPKIStatusInfo m_status;
  std::unique_ptr<CTimeStampToken> m_token;
  CBlob m_tokenBytes;
};

}  // namespace Tessaviro::PKI
