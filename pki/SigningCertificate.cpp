#include "pki/SigningCertificate.h"

#include "pki/Asn1Wrap.h"
#include "platform/cert/der.h"

namespace Tessaviro::ASN1 {

using platform::cert::Der;
namespace tag = platform::cert::tag;

namespace {

[[noreturn]] void Malformed() { ThrowHr(CRYPT_E_ASN1_INTERNAL); }

CBlob BlobOf(const Der& d) { return CBlob(d.data(), static_cast<DWORD>(d.size())); }

CAlgorithmIdentifier ReadAlgorithm(Der& in) {
  Der seq, oid;
  std::string text;
  if (!in.Read(tag::kSequence, &seq) || !seq.Read(tag::kOid, &oid) || !platform::cert::OidToText(oid, &text))
    Malformed();
  CBlob parameters;
  if (!seq.empty()) {
    Der whole;
    if (!seq.ReadAny(nullptr, nullptr, &whole) || !seq.empty()) Malformed();
    parameters = BlobOf(whole);
  }
  return CAlgorithmIdentifier(text, parameters);
}

std::optional<CIssuerSerial> ReadOptionalIssuerSerial(Der& in) {
  if (in.empty()) return std::nullopt;
  Der seq, names, serial;
  if (!in.Read(tag::kSequence, &seq) || !in.empty() || !seq.Read(tag::kSequence, &names) ||
      !seq.Read(tag::kInteger, &serial) || serial.empty())
    Malformed();
  CIssuerSerial is;
  is.issuer = DecodeGeneralNamesContent(names.data(), static_cast<DWORD>(names.size()));
  is.serialNumber = BlobOf(serial);
  return is;
}

// The SEQUENCE OF identifiers that opens each signing-certificate value; policies are dropped.
template <typename ReadOne>
std::vector<COtherCertID> ReadList(const CBlob& value, ReadOne readOne) {
  Der in(value.pbData(), value.cbData()), outer, certs;
  if (!in.Read(tag::kSequence, &outer) || !in.empty() || !outer.Read(tag::kSequence, &certs)) Malformed();
  if (!outer.empty()) {
    Der policies;
    if (!outer.Read(tag::kSequence, &policies) || !outer.empty()) Malformed();
  }
  std::vector<COtherCertID> ids;
  while (!certs.empty()) {
    Der one;
    if (!certs.Read(tag::kSequence, &one)) Malformed();
    ids.push_back(readOne(one));
  }
  if (ids.empty()) ThrowHr(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  return ids;
}

}  // namespace

bool CIssuerSerial::operator==(const CIssuerSerial& o) const {
  return issuer == o.issuer && IntegerBlobsEqual(serialNumber, o.serialNumber);
}

std::vector<COtherCertID> ReadSigningCertificate(const CBlob& value) {
  return ReadList(value, [](Der& in) {
    Der hash;
    if (!in.Read(tag::kOctetString, &hash)) Malformed();
    COtherCertID id;
    id.hash = COtherHash::Other({CAlgorithmIdentifier(szOID_SHA1), BlobOf(hash)});
    id.issuerSerial = ReadOptionalIssuerSerial(in);
    return id;
  });
}

std::vector<COtherCertID> ReadSigningCertificateV2(const CBlob& value) {
  return ReadList(value, [](Der& in) {
    CAlgorithmIdentifier alg(szOID_SHA256);
    if (in.PeekTag() == tag::kSequence) alg = ReadAlgorithm(in);
    Der hash;
    if (!in.Read(tag::kOctetString, &hash)) Malformed();
    COtherCertID id;
    id.hash = COtherHash::Other({alg, BlobOf(hash)});
    id.issuerSerial = ReadOptionalIssuerSerial(in);
    return id;
  });
}

std::vector<COtherCertID> ReadOtherSigningCertificate(const CBlob& value) {
  return ReadList(value, [](Der& in) {
    COtherCertID id;
    if (in.PeekTag() == tag::kOctetString) {
      Der hash;
      in.Read(tag::kOctetString, &hash);
      id.hash = COtherHash::Sha1(BlobOf(hash));
    } else {
      Der pair;
      if (!in.Read(tag::kSequence, &pair)) Malformed();
      CAlgorithmIdentifier alg = ReadAlgorithm(pair);
      Der hash;
      if (!pair.Read(tag::kOctetString, &hash) || !pair.empty()) Malformed();
      id.hash = COtherHash::Other({alg, BlobOf(hash)});
    }
    id.issuerSerial = ReadOptionalIssuerSerial(in);
    return id;
  });
}

std::string DecodeContentType(const CBlob& value) {
  Der in(value.pbData(), value.cbData()), oid;
  std::string text;
  if (!in.Read(tag::kOid, &oid) || !in.empty() || !platform::cert::OidToText(oid, &text)) Malformed();
  return text;
}

void DecodeCertificateValues(const CBlob& value, std::vector<CBlob>& out) {
  Der in(value.pbData(), value.cbData()), seq;
  if (!in.Read(tag::kSequence, &seq) || !in.empty()) Malformed();
  std::vector<CBlob> certs;
  while (!seq.empty()) {
    Der whole;
    if (!seq.Read(tag::kSequence, nullptr, &whole)) Malformed();
    certs.push_back(BlobOf(whole));
  }
  out.swap(certs);
}

}  // namespace Tessaviro::ASN1
