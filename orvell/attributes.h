// The CAdES attributes of a signer, made and read as DER: signing-certificate-v2, the complete
// certificate and revocation references, the certificate and revocation values, and the parts of
// a time-stamp token's TSTInfo that the checks need. Readers take untrusted bytes: every length is
// bounded by the view it sits in, and a malformed value is a false, never a crash.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"
#include "platform/cert/ocsp.h"

namespace orvell {

using Bytes = std::vector<uint8_t>;

// Attribute types.
inline constexpr char kOidContentType[] = "1.2.840.113549.1.9.3";
inline constexpr char kOidMessageDigest[] = "1.2.840.113549.1.9.4";
inline constexpr char kOidSigningTime[] = "1.2.840.113549.1.9.5";
inline constexpr char kOidSigningCertificateV2[] = "1.2.840.113549.1.9.16.2.47";
inline constexpr char kOidSignatureTimeStamp[] = "1.2.840.113549.1.9.16.2.14";
inline constexpr char kOidCertificateRefs[] = "1.2.840.113549.1.9.16.2.21";
inline constexpr char kOidRevocationRefs[] = "1.2.840.113549.1.9.16.2.22";
inline constexpr char kOidCertValues[] = "1.2.840.113549.1.9.16.2.23";
inline constexpr char kOidRevocationValues[] = "1.2.840.113549.1.9.16.2.24";
inline constexpr char kOidEscTimeStamp[] = "1.2.840.113549.1.9.16.2.25";
inline constexpr char kOidSha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char kOidOcspBasic[] = "1.3.6.1.5.5.7.48.1.1";

// The hash of a referenced object: the algorithm (SHA-1 when the short form was used) and value.
struct HashRef {
  std::string algOid;
  Bytes value;
};

struct CrlRef {
  HashRef hash;
};

struct OcspRef {
  Bytes responderId;  // the ResponderID element as it stands
  Bytes producedAt;   // the GeneralizedTime element as it stands
  bool hasHash = false;
  HashRef hash;
};

// The references for one certificate of the path.
struct RevocationRef {
  std::vector<CrlRef> crls;
  std::vector<OcspRef> ocsps;
};

struct RevocationValues {
  std::vector<Bytes> crls;   // CertificateList DER each
  std::vector<Bytes> ocsps;  // BasicOCSPResponse DER each
};

// The digest of `data` with the digest algorithm `oid`; false when it is unknown here.
bool Digest(const std::string& oid, const uint8_t* data, size_t size, Bytes* out);
inline bool Digest(const std::string& oid, const Bytes& data, Bytes* out) {
  return Digest(oid, data.data(), data.size(), out);
}

// A SEQUENCE around `content`.
Bytes DerSequence(const Bytes& content);

// One Attribute { type, SET { value } } as DER.
Bytes EncodeAttribute(const std::string& oid, const Bytes& value);

// SigningCertificateV2 with one ESSCertIDv2 for `certDer`, hashed with `hashOid`, with the
// issuer and serial number of the certificate.
bool EncodeSigningCertificateV2(const Bytes& certDer, const std::string& hashOid, Bytes* out);
// The first ESSCertIDv2 of a SigningCertificateV2 value: its hash (SHA-256 when the algorithm is
// left to its default).
bool DecodeSigningCertificateV2(const uint8_t* p, size_t n, HashRef* out);

// CompleteCertificateRefs: one OtherCertID per certificate, hashed with `hashOid`.
bool EncodeCertificateRefs(const std::vector<Bytes>& certs, const std::string& hashOid, Bytes* out);
bool DecodeCertificateRefs(const uint8_t* p, size_t n, std::vector<HashRef>* out);

// CompleteRevocationRefs: one CrlOcspRef per certificate of the path.
Bytes EncodeRevocationRefs(const std::vector<RevocationRef>& refs);
bool DecodeRevocationRefs(const uint8_t* p, size_t n, std::vector<RevocationRef>* out);

// CertificateValues: SEQUENCE OF Certificate.
Bytes EncodeCertificateValues(const std::vector<Bytes>& certs);
bool DecodeCertificateValues(const uint8_t* p, size_t n, std::vector<Bytes>* out);

// RevocationValues { crlVals [0], ocspVals [1] }.
Bytes EncodeRevocationValues(const RevocationValues& values);
bool DecodeRevocationValues(const uint8_t* p, size_t n, RevocationValues* out);

// The reference of a CRL or an OCSP answer, hashed with `hashOid`.
bool MakeCrlRef(const Bytes& crlDer, const std::string& hashOid, CrlRef* out);
bool MakeOcspRef(const Bytes& basicDer, const std::string& hashOid, OcspRef* out);
// The OCSPResponse a responder sends for a successful BasicOCSPResponse, which is what an OCSP
// reference hashes (rebuilt in DER, so that it is the same bytes on both sides).
Bytes WrapBasicOcspResponse(const Bytes& basicDer);
// The BasicOCSPResponse of an OCSPResponse; false unless the response is successful and basic.
using platform::cert::UnwrapOcspResponse;

// What the checks read out of a TSTInfo.
struct TstInfo {
  std::string imprintAlg;
  Bytes imprint;
  FILETIME genTime{};
  Bytes nonce;  // INTEGER content; empty when the token has none
};
bool DecodeTstInfo(const uint8_t* p, size_t n, TstInfo* out);

}  // namespace orvell
