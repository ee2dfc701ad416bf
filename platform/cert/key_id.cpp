// Key-identifier references: the issuer name that carries one, and reading it back.
#include "platform/cert/key_id.h"

#include "platform/cert/element.h"

namespace platform::cert {

namespace {

// The OID as a whole element, tag and length included, encoded on first use. Writing and
// recognising the name share it, so the two cannot drift apart.
const Bytes& KeyIdRdnOid() {
  static const Bytes oid = [] {
    Bytes content, element;
    TextToOid(kOidKeyIdRdn, &content);
    PutTlv(&element, tag::kOid, content);
    return element;
  }();
  return oid;
}

}  // namespace

// Wraps from the inside out: the OID and the OCTET STRING form a SEQUENCE, that goes into a SET,
// and the SET into the outer SEQUENCE.
Bytes KeyIdIssuerName(const uint8_t* id, size_t n) {
  Bytes atv = KeyIdRdnOid(), rdn, rdns, name;
  PutTlv(&atv, tag::kOctetString, id, n);
  PutTlv(&rdn, tag::kSequence, atv);
  PutTlv(&rdns, tag::kSet, rdn);
  PutTlv(&name, tag::kSequence, rdns);
  return name;
}

bool KeyIdOfCertId(const CERT_INFO& ci, Bytes* id) {
  // The serial number is empty: a real certificate always has one.
  if (ci.SerialNumber.cbData != 0 || !ci.Issuer.pbData) return false;
  // Each level must hold exactly one element, so the check for leftovers after each read rejects
  // names with further RDNs or attributes.
  Der name(ci.Issuer.pbData, ci.Issuer.cbData), rdns, rdn, atv, oid, value;
  if (!name.Read(tag::kSequence, &rdns) || !name.empty() || !rdns.Read(tag::kSet, &rdn) || !rdns.empty() ||
      !rdn.Read(tag::kSequence, &atv) || !rdn.empty()) {
    return false;
  }
  Der oidWhole;
  if (!atv.Read(tag::kOid, &oid, &oidWhole) || !atv.Read(tag::kOctetString, &value) || !atv.empty()) return false;
  const Bytes& want = KeyIdRdnOid();
  // Compares the encoded element, so both sides include the tag and length.
  if (oidWhole.size() != want.size() || std::memcmp(oidWhole.data(), want.data(), want.size()) != 0) return false;
  id->assign(value.data(), value.data() + value.size());
  return true;
}

bool CertificateKeyId(const CERT_INFO& ci, Bytes* id) {
  // Either source is enough for an identifier; without this check a CERT_INFO holding neither
  // would still reach KeyIdentifier.
  const bool hasKey = ci.SubjectPublicKeyInfo.PublicKey.cbData != 0;
  const bool hasExtension = CertFindExtension("2.5.29.14", ci.cExtension, ci.rgExtension) != nullptr;
  if (!hasKey && !hasExtension) return false;
  *id = KeyIdentifier(&ci);
  return true;
}

}  // namespace platform::cert
