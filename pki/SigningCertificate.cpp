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

// Each identifier reader takes the contents of one identifier SEQUENCE.
CESSCertID ReadEssCertId(Der& in) {
  Der hash;
  if (!in.Read(tag::kOctetString, &hash)) Malformed();
  CESSCertID id;
  id.certHash = BlobOf(hash);
  id.issuerSerial = ReadOptionalIssuerSerial(in);
  return id;
}

CESSCertIDv2 ReadEssCertIdV2(Der& in) {
  CESSCertIDv2 id;
  if (in.PeekTag() == tag::kSequence) id.hashAlgorithm = ReadAlgorithm(in);
  Der hash;
  if (!in.Read(tag::kOctetString, &hash)) Malformed();
  id.certHash = BlobOf(hash);
  id.issuerSerial = ReadOptionalIssuerSerial(in);
  return id;
}

COtherCertID ReadOtherCertId(Der& in) {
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
}

CESSCertID ReadId(Der& in, CESSCertID*) { return ReadEssCertId(in); }
CESSCertIDv2 ReadId(Der& in, CESSCertIDv2*) { return ReadEssCertIdV2(in); }
COtherCertID ReadId(Der& in, COtherCertID*) { return ReadOtherCertId(in); }

// A signing-certificate value: SEQUENCE { SEQUENCE OF identifier, policies SEQUENCE OF
// PolicyInformation OPTIONAL }.
template <typename Id>
void ReadValue(const CBlob& value, std::list<Id>* ids, std::optional<std::list<std::string>>* policies) {
  Der in(value.pbData(), value.cbData()), outer, certs;
  if (!in.Read(tag::kSequence, &outer) || !in.empty() || !outer.Read(tag::kSequence, &certs)) Malformed();
  while (!certs.empty()) {
    Der one;
    if (!certs.Read(tag::kSequence, &one)) Malformed();
    ids->push_back(ReadId(one, static_cast<Id*>(nullptr)));
  }
  if (outer.empty()) return;
  Der list;
  if (!outer.Read(tag::kSequence, &list) || !outer.empty()) Malformed();
  policies->emplace();
  while (!list.empty()) {
    Der info, oid;
    std::string text;
    if (!list.Read(tag::kSequence, &info) || !info.Read(tag::kOid, &oid) || !platform::cert::OidToText(oid, &text))
      Malformed();
    if (!info.empty()) {
      Der qualifiers;
      if (!info.Read(tag::kSequence, &qualifiers) || !info.empty()) Malformed();
    }
    (*policies)->push_back(text);
  }
}

// The identifiers of a value as the verifier compares them: every hash in the otherHash form.
template <typename Id, typename Convert>
std::vector<COtherCertID> ReadList(const CBlob& value, Convert convert) {
  std::list<Id> ids;
  std::optional<std::list<std::string>> policies;
  ReadValue(value, &ids, &policies);
  if (ids.empty()) ThrowHr(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
  std::vector<COtherCertID> out;
  for (auto& id : ids) out.push_back(convert(id));
  return out;
}

using platform::cert::Bytes;
using platform::cert::PutRaw;
using platform::cert::PutTlv;

void PutBlob(Bytes* out, uint8_t t, const CBlob& b) { PutTlv(out, t, b.pbData(), b.cbData()); }

void PutOid(Bytes* out, const std::string& text) {
  Bytes oid;
  if (!platform::cert::TextToOid(text, &oid)) ThrowHr(E_INVALIDARG);
  PutTlv(out, tag::kOid, oid);
}

void PutAlgorithm(Bytes* out, const CAlgorithmIdentifier& alg) {
  Bytes content;
  PutOid(&content, alg.GetAlgorithm());
  PutRaw(&content, alg.GetParameters().pbData(), alg.GetParameters().cbData());
  PutTlv(out, tag::kSequence, content);
}

void PutIssuerSerial(Bytes* out, const std::optional<CIssuerSerial>& is) {
  if (!is) return;
  if (is->serialNumber.cbData() == 0) ThrowHr(E_INVALIDARG);
  Bytes names, content;
  for (const auto& name : is->issuer) {
    CBlob one = name.Encode();
    PutRaw(&names, one.pbData(), one.cbData());
  }
  PutTlv(&content, tag::kSequence, names);
  PutBlob(&content, tag::kInteger, is->serialNumber);
  PutTlv(out, tag::kSequence, content);
}

void PutId(Bytes* out, const CESSCertID& id) {
  Bytes content;
  PutBlob(&content, tag::kOctetString, id.certHash);
  PutIssuerSerial(&content, id.issuerSerial);
  PutTlv(out, tag::kSequence, content);
}

void PutId(Bytes* out, const CESSCertIDv2& id) {
  Bytes content;
  if (id.hashAlgorithm.GetAlgorithm() != szOID_SHA256) PutAlgorithm(&content, id.hashAlgorithm);
  PutBlob(&content, tag::kOctetString, id.certHash);
  PutIssuerSerial(&content, id.issuerSerial);
  PutTlv(out, tag::kSequence, content);
}

void PutId(Bytes* out, const COtherCertID& id) {
  Bytes content;
  switch (id.hash.GetKind()) {
    case COtherHash::kSha1Hash:
      PutBlob(&content, tag::kOctetString, id.hash.GetValue().value);
      break;
    case COtherHash::kOtherHash: {
      Bytes pair;
      PutAlgorithm(&pair, id.hash.GetValue().algorithm);
      PutBlob(&pair, tag::kOctetString, id.hash.GetValue().value);
      PutTlv(&content, tag::kSequence, pair);
      break;
    }
    default:
      ThrowHr(E_INVALIDARG);
  }
  PutIssuerSerial(&content, id.issuerSerial);
  PutTlv(out, tag::kSequence, content);
}

}  // namespace

template <typename Id>
void CSigningCertificateT<Id>::Decode(const CBlob& der) {
  std::list<Id> ids;
  std::optional<std::list<std::string>> list;
  ReadValue(der, &ids, &list);
  certs.swap(ids);
  policies.swap(list);
}

template <typename Id>
CBlob CSigningCertificateT<Id>::Encode() const {
  Bytes list, content, out;
  for (const auto& id : certs) PutId(&list, id);
  PutTlv(&content, tag::kSequence, list);
  if (policies && !policies->empty()) {
    Bytes infos;
    for (const auto& text : *policies) {
      Bytes info;
      PutOid(&info, text);
      PutTlv(&infos, tag::kSequence, info);
    }
    PutTlv(&content, tag::kSequence, infos);
  }
  PutTlv(&out, tag::kSequence, content);
  return CBlob(out.data(), static_cast<DWORD>(out.size()));
}

template class CSigningCertificateT<CESSCertID>;
template class CSigningCertificateT<CESSCertIDv2>;
template class CSigningCertificateT<COtherCertID>;

bool CIssuerSerial::operator==(const CIssuerSerial& o) const {
  return issuer == o.issuer && IntegerBlobsEqual(serialNumber, o.serialNumber);
}

std::vector<COtherCertID> ReadSigningCertificate(const CBlob& value) {
  return ReadList<CESSCertID>(value, [](const CESSCertID& e) {
    COtherCertID id;
    id.hash = COtherHash::Other({CAlgorithmIdentifier(szOID_SHA1), e.certHash});
    id.issuerSerial = e.issuerSerial;
    return id;
  });
}

std::vector<COtherCertID> ReadSigningCertificateV2(const CBlob& value) {
  return ReadList<CESSCertIDv2>(value, [](const CESSCertIDv2& e) {
    COtherCertID id;
    id.hash = COtherHash::Other({e.hashAlgorithm, e.certHash});
    id.issuerSerial = e.issuerSerial;
    return id;
  });
}

std::vector<COtherCertID> ReadOtherSigningCertificate(const CBlob& value) {
  return ReadList<COtherCertID>(value, [](const COtherCertID& e) { return e; });
}

std::string DecodeContentType(const CBlob& value) {
  Der in(value.pbData(), value.cbData()), oid;
  std::string text;
  if (!in.Read(tag::kOid, &oid) || !in.empty() || !platform::cert::OidToText(oid, &text)) Malformed();
  return text;
}

CBlob CContentType::Encode() const {
  Bytes out;
  PutOid(&out, oid);
  return CBlob(out.data(), static_cast<DWORD>(out.size()));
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
