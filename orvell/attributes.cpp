/*
 * Builds and parses the DER values of the CAdES attributes, plus the OCSP and time-stamp
 * structures they refer to. Encoders work from the inside out: a `Bytes` buffer gathers finished
 * elements, then is wrapped in a header whose length is known by then. Decoders narrow `Der` views
 * from the outer element inwards, each read moving its view past what it took, so reads must
 * follow the field order of the structure. References hash whole encoded objects, which is why
 * readers keep elements with their headers. No state is kept between calls; a decoder that returns
 * false may have filled part of its output.
 */
#include "orvell/attributes.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "platform/crypto/gost_engine.h"
#include "platform/cert/der.h"

namespace orvell {

using platform::cert::Der;
using platform::cert::PutRaw;
using platform::cert::PutTlv;
namespace tag = platform::cert::tag;

namespace {

// Context-specific constructed tags: 0xA0 plus the field number, so [1] is 0xA1 and [4] is 0xA4.
// The literal 0xA2 further down is [2] by the same rule.
constexpr uint8_t kCtx0 = 0xA0, kCtx1 = 0xA1, kCtx4 = 0xA4;
constexpr char kOidSha1[] = "1.3.14.3.2.26";

Bytes Whole(const Der& d) { return Bytes(d.data(), d.data() + d.size()); }

Bytes Oid(const std::string& text) {
  Bytes content, out;
  platform::cert::TextToOid(text, &content);
  PutTlv(&out, tag::kOid, content);
  return out;
}

Bytes Seq(const Bytes& content) { return DerSequence(content); }

// The issuer Name and serial INTEGER elements of a certificate.
bool IssuerAndSerial(const Bytes& certDer, Der* issuer, Der* serial) {
  // The third argument of `Read` receives the element with its header, the second only its
  // content. Issuer and serial are taken whole so that they can be copied into another structure
  // byte for byte.
  Der in(certDer.data(), certDer.size()), cert, tbs, skip;
  if (!in.Read(tag::kSequence, &cert) || !cert.Read(tag::kSequence, &tbs)) return false;
  bool present = false;
  // The version [0] is absent from a v1 certificate, so it is optional here. After it come the
  // serial, the signature algorithm (skipped) and the issuer.
  if (!tbs.ReadOptional(kCtx0, &skip, &present)) return false;
  Der content;
  return tbs.Read(tag::kInteger, &content, serial) && tbs.Read(tag::kSequence, &skip) &&
         tbs.Read(tag::kSequence, &content, issuer);
}

// IssuerSerial { GeneralNames { directoryName [4] Name }, serialNumber }.
bool EncodeIssuerSerial(const Bytes& certDer, Bytes* out) {
  Der issuer, serial;
  if (!IssuerAndSerial(certDer, &issuer, &serial)) return false;
  Bytes name, names, body;
  // Name is a CHOICE, so its [4] tag is explicit: it goes around the complete Name SEQUENCE
  // instead of replacing its tag.
  PutTlv(&name, kCtx4, Whole(issuer));
  PutTlv(&names, tag::kSequence, name);
  PutRaw(&body, names.data(), names.size());
  PutRaw(&body, serial.data(), serial.size());
  *out = Seq(body);
  return true;
}

bool ReadOid(Der* in, std::string* out) {
  Der c;
  return in->Read(tag::kOid, &c) && platform::cert::OidToText(c, out);
}

// AlgorithmIdentifier: its OID (parameters skipped).
bool ReadAlgorithm(Der* in, std::string* oid) {
  // `in` moves past the whole SEQUENCE whatever follows the OID inside it, so the caller carries
  // on at the next field.
  Der alg;
  return in->Read(tag::kSequence, &alg) && ReadOid(&alg, oid);
}

// OtherHash: the short SHA-1 form or OtherHashAlgAndValue.
bool ReadOtherHash(Der* in, HashRef* out) {
  Der c;
  // The tag alone tells the two forms apart: a bare OCTET STRING is the SHA-1 form, a SEQUENCE
  // names its algorithm.
  if (in->PeekTag() == tag::kOctetString) {
    if (!in->Read(tag::kOctetString, &c)) return false;
    out->algOid = kOidSha1;
    out->value = Whole(c);
    return true;
  }
  Der seq;
  if (!in->Read(tag::kSequence, &seq) || !ReadAlgorithm(&seq, &out->algOid) || !seq.Read(tag::kOctetString, &c))
    return false;
  out->value = Whole(c);
  return seq.empty();
}

// The long form is written even for SHA-1, and the algorithm has no parameters. With SHA-256 the
// OID element takes 11 bytes, its SEQUENCE 13 and the hash 34, so the result is 2 + 47 = 49 bytes.
Bytes EncodeOtherHash(const HashRef& h) {
  Bytes alg, body;
  PutTlv(&alg, tag::kSequence, Oid(h.algOid));
  body = alg;
  PutTlv(&body, tag::kOctetString, h.value);
  return Seq(body);
}

bool HashOf(const Bytes& der, const std::string& oid, HashRef* out) {
  out->algOid = oid;
  return Digest(oid, der, &out->value);
}

// Reads a SEQUENCE OF through `each`; the whole value must be one SEQUENCE.
template <class F>
bool ReadSequenceOf(const uint8_t* p, size_t n, F each) {
  // `each` gets the list view itself and must read at least one element from it or return false,
  // since the loop ends only when the view is empty. Bytes after the outer SEQUENCE are refused.
  Der in(p, n), list;
  if (!in.Read(tag::kSequence, &list) || !in.empty()) return false;
  while (!list.empty())
    if (!each(&list)) return false;
  return true;
}

}  // namespace

bool Digest(const std::string& oid, const uint8_t* data, size_t size, Bytes* out) {
  // Comes before the lookup, so that digests supplied by the engine can be found by it.
  platform::EnsureGostEngine();
  // The 1 makes OpenSSL accept dotted numbers only, not algorithm names. The object serves just
  // for the lookup and can be freed before `md` is used, because `md` does not belong to it.
  ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
  const EVP_MD* md = obj ? EVP_get_digestbyobj(obj) : nullptr;
  ASN1_OBJECT_free(obj);
  if (md == nullptr) return false;
  unsigned int len = 0;
  // Room for the largest digest, cut to the real length afterwards: 64 bytes become 32 for
  // SHA-256.
  out->resize(EVP_MAX_MD_SIZE);
  if (!EVP_Digest(data, size, out->data(), &len, md, nullptr)) return false;
  out->resize(len);
  return true;
}

Bytes DerSequence(const Bytes& content) {
  Bytes out;
  PutTlv(&out, tag::kSequence, content);
  return out;
}

// `value` must already be a complete DER element. The SET has this one member, so DER's ordering
// of set members does not arise.
Bytes EncodeAttribute(const std::string& oid, const Bytes& value) {
  Bytes set, body = Oid(oid);
  PutTlv(&set, tag::kSet, value);
  PutRaw(&body, set.data(), set.size());
  return Seq(body);
}

bool EncodeSigningCertificateV2(const Bytes& certDer, const std::string& hashOid, Bytes* out) {
  Bytes hash, issuerSerial, id;
  if (!Digest(hashOid, certDer, &hash) || !EncodeIssuerSerial(certDer, &issuerSerial)) return false;
  // SHA-256 is the default algorithm and is left out, as DER asks.
  if (hashOid != kOidSha256) PutTlv(&id, tag::kSequence, Oid(hashOid));
  PutTlv(&id, tag::kOctetString, hash);
  // The three wrappers that follow are, from the inside, the ESSCertIDv2, the list of them and the
  // SigningCertificateV2.
  PutRaw(&id, issuerSerial.data(), issuerSerial.size());
  *out = Seq(Seq(Seq(id)));
  return true;
}

bool DecodeSigningCertificateV2(const uint8_t* p, size_t n, HashRef* out) {
  Der in(p, n), value, certs, id, c;
  if (!in.Read(tag::kSequence, &value) || !in.empty() || !value.Read(tag::kSequence, &certs) ||
      !certs.Read(tag::kSequence, &id))
    return false;
  // Set before the optional algorithm is looked at, so it stands when the value starts straight
  // with the hash. Only the first identifier's algorithm and hash are read.
  out->algOid = kOidSha256;
  if (id.PeekTag() == tag::kSequence && !ReadAlgorithm(&id, &out->algOid)) return false;
  if (!id.Read(tag::kOctetString, &c)) return false;
  out->value = Whole(c);
  return true;
}

bool EncodeCertificateRefs(const std::vector<Bytes>& certs, const std::string& hashOid, Bytes* out) {
  Bytes list;
  for (const Bytes& cert : certs) {
    HashRef h;
    Bytes issuerSerial;
    if (!HashOf(cert, hashOid, &h) || !EncodeIssuerSerial(cert, &issuerSerial)) return false;
    Bytes id = EncodeOtherHash(h);
    PutRaw(&id, issuerSerial.data(), issuerSerial.size());
    Bytes one = Seq(id);
    PutRaw(&list, one.data(), one.size());
  }
  *out = Seq(list);
  return true;
}

bool DecodeCertificateRefs(const uint8_t* p, size_t n, std::vector<HashRef>* out) {
  out->clear();
  return ReadSequenceOf(p, n, [&](Der* list) {
    Der id, issuerSerial;
    HashRef h;
    bool present = false;
    // The issuer and serial may be missing and are not returned, but nothing may follow them in
    // the entry.
    if (!list->Read(tag::kSequence, &id) || !ReadOtherHash(&id, &h) ||
        !id.ReadOptional(tag::kSequence, &issuerSerial, &present) || !id.empty())
      return false;
    out->push_back(std::move(h));
    return true;
  });
}

Bytes EncodeRevocationRefs(const std::vector<RevocationRef>& refs) {
  Bytes list;
  for (const RevocationRef& r : refs) {
    // An entry with neither CRLs nor OCSP answers is still written, as the empty SEQUENCE 30 00.
    // `VerifySigner` compares the number of entries with the path length, so dropping one would
    // make the signature fail.
    Bytes body;
    if (!r.crls.empty()) {
      Bytes crls;
      for (const CrlRef& c : r.crls) {
        Bytes one = Seq(EncodeOtherHash(c.hash));  // CrlValidatedID without the optional identifier
        PutRaw(&crls, one.data(), one.size());
      }
      PutTlv(&body, kCtx0, Seq(Seq(crls)));  // [0] CRLListID { crls SEQUENCE OF }
    }
    if (!r.ocsps.empty()) {
      Bytes ocsps;
      for (const OcspRef& o : r.ocsps) {
        Bytes ident = o.responderId;
        PutRaw(&ident, o.producedAt.data(), o.producedAt.size());
        Bytes id = Seq(ident);
        // Without a hash the entry ends after the identifier, and the reader reports `hasHash`
        // false; matching then rests on responder and time alone.
        if (o.hasHash) {
          Bytes h = EncodeOtherHash(o.hash);
          PutRaw(&id, h.data(), h.size());
        }
        Bytes one = Seq(id);
        PutRaw(&ocsps, one.data(), one.size());
      }
      PutTlv(&body, kCtx1, Seq(Seq(ocsps)));  // [1] OcspListID { ocspResponses SEQUENCE OF }
    }
    Bytes one = Seq(body);
    PutRaw(&list, one.data(), one.size());
  }
  return Seq(list);
}

bool DecodeRevocationRefs(const uint8_t* p, size_t n, std::vector<RevocationRef>* out) {
  out->clear();
  return ReadSequenceOf(p, n, [&](Der* list) {
    Der ref, c;
    bool present = false;
    RevocationRef r;
    if (!list->Read(tag::kSequence, &ref)) return false;
    // `present` is shared by the three optional fields, so each must be acted on before the next
    // is read. They are accepted only in the order [0], [1], [2].
    if (!ref.ReadOptional(kCtx0, &c, &present)) return false;
    if (present) {
      Der listId, crls;
      if (!c.Read(tag::kSequence, &listId) || !c.empty() || !listId.Read(tag::kSequence, &crls) || !listId.empty())
        return false;
      while (!crls.empty()) {
        Der id, ident;
        CrlRef cr;
        bool hasIdent = false;
        if (!crls.Read(tag::kSequence, &id) || !ReadOtherHash(&id, &cr.hash) ||
            !id.ReadOptional(tag::kSequence, &ident, &hasIdent) || !id.empty())
          return false;
        r.crls.push_back(std::move(cr));
      }
    }
    if (!ref.ReadOptional(kCtx1, &c, &present)) return false;
    if (present) {
      Der listId, ocsps;
      if (!c.Read(tag::kSequence, &listId) || !c.empty() || !listId.Read(tag::kSequence, &ocsps) || !listId.empty())
        return false;
      while (!ocsps.empty()) {
        Der id, ident, responder, produced, t;
        OcspRef o;
        uint8_t rt = 0;
        // ResponderID is a CHOICE, by name [1] or by key hash [2]; any other tag is refused.
        // Responder and time are kept with their headers, because `ReferencesMatch` compares them
        // byte for byte with what `MakeOcspRef` cuts from the answer.
        if (!ocsps.Read(tag::kSequence, &id) || !id.Read(tag::kSequence, &ident) ||
            !ident.ReadAny(&rt, &t, &responder) || (rt != kCtx1 && rt != 0xA2) ||
            !ident.Read(tag::kGeneralizedTime, &t, &produced) || !ident.empty())
          return false;
        o.responderId = Whole(responder);
        o.producedAt = Whole(produced);
        if (!id.empty()) {
          if (!ReadOtherHash(&id, &o.hash)) return false;
          o.hasHash = true;
        }
        if (!id.empty()) return false;
        r.ocsps.push_back(std::move(o));
      }
    }
    if (!ref.ReadOptional(0xA2, &c, &present)) return false;  // other references: kept unread
    if (!ref.empty()) return false;
    out->push_back(std::move(r));
    return true;
  });
}

// Joins elements that are already encoded, in the order given. It looks at nothing inside them, so
// the revocation values use it for CRLs and OCSP answers too.
Bytes EncodeCertificateValues(const std::vector<Bytes>& certs) {
  Bytes list;
  for (const Bytes& c : certs) PutRaw(&list, c.data(), c.size());
  return Seq(list);
}

bool DecodeCertificateValues(const uint8_t* p, size_t n, std::vector<Bytes>* out) {
  out->clear();
  return ReadSequenceOf(p, n, [&](Der* list) {
    // `whole` is what is kept: a reference hashes the certificate including its header, so the
    // content alone would never match.
    Der c, whole;
    if (!list->Read(tag::kSequence, &c, &whole)) return false;
    out->push_back(Whole(whole));
    return true;
  });
}

Bytes EncodeRevocationValues(const RevocationValues& values) {
  // A kind with no values is left out altogether instead of being written as an empty list.
  Bytes body;
  if (!values.crls.empty()) PutTlv(&body, kCtx0, EncodeCertificateValues(values.crls));
  if (!values.ocsps.empty()) PutTlv(&body, kCtx1, EncodeCertificateValues(values.ocsps));
  return Seq(body);
}

bool DecodeRevocationValues(const uint8_t* p, size_t n, RevocationValues* out) {
  *out = {};
  Der in(p, n), value, c;
  bool present = false;
  if (!in.Read(tag::kSequence, &value) || !in.empty()) return false;
  if (!value.ReadOptional(kCtx0, &c, &present)) return false;
  // The content of [0] is itself a complete SEQUENCE OF, so the certificate reader takes it
  // unchanged and also refuses trailing bytes inside the tag.
  if (present && !DecodeCertificateValues(c.data(), c.size(), &out->crls)) return false;
  if (!value.ReadOptional(kCtx1, &c, &present)) return false;
  if (present && !DecodeCertificateValues(c.data(), c.size(), &out->ocsps)) return false;
  if (!value.ReadOptional(0xA2, &c, &present)) return false;  // other values: not used here
  return value.empty();
}

bool MakeCrlRef(const Bytes& crlDer, const std::string& hashOid, CrlRef* out) {
  return HashOf(crlDer, hashOid, &out->hash);
}

bool MakeOcspRef(const Bytes& basicDer, const std::string& hashOid, OcspRef* out) {
  Der in(basicDer.data(), basicDer.size()), basic, tbs, c, responder, produced;
  bool present = false;
  uint8_t t = 0;
  // Walks the start of the response data: optional version [0], responder, then production time.
  // The answers after them are not read, and no signature is checked here.
  if (!in.Read(tag::kSequence, &basic) || !basic.Read(tag::kSequence, &tbs) ||
      !tbs.ReadOptional(kCtx0, &c, &present) || !tbs.ReadAny(&t, &c, &responder) || (t != kCtx1 && t != 0xA2) ||
      !tbs.Read(tag::kGeneralizedTime, &c, &produced))
    return false;
  out->responderId = Whole(responder);
  out->producedAt = Whole(produced);
  out->hasHash = true;
  return HashOf(WrapBasicOcspResponse(basicDer), hashOid, &out->hash);
}

Bytes WrapBasicOcspResponse(const Bytes& basicDer) {
  // The status is ENUMERATED 0, successful. For a 100-byte basic response the OCTET STRING takes
  // 102 bytes and the OID 11; their SEQUENCE makes 115, the [0] tag 117, and with the 3 status
  // bytes the outer SEQUENCE is 122.
  Bytes status = {0x0A, 0x01, 0x00}, bytes = Oid(kOidOcspBasic), wrapped, body = status;
  PutTlv(&bytes, tag::kOctetString, basicDer);
  PutTlv(&wrapped, kCtx0, Seq(bytes));
  PutRaw(&body, wrapped.data(), wrapped.size());
  return Seq(body);
}

bool DecodeTstInfo(const uint8_t* p, size_t n, TstInfo* out) {
  Der in(p, n), info, c, imprint, policy;
  // `c` takes the version first and is then reused for the imprint hash; version and policy must
  // be there but are not returned.
  if (!in.Read(tag::kSequence, &info) || !info.Read(tag::kInteger, &c) || !info.Read(tag::kOid, &policy) ||
      !info.Read(tag::kSequence, &imprint) || !ReadAlgorithm(&imprint, &out->imprintAlg) ||
      !imprint.Read(tag::kOctetString, &c))
    return false;
  out->imprint = Whole(c);
  Der serial, time, skip, nonce;
  bool present = false;
  // Accuracy, ordering and nonce are optional and share `present`. The nonce is read last, so the
  // flag tells of the nonce when it is used below; another optional read in between would break
  // that.
  if (!info.Read(tag::kInteger, &serial) || !info.Read(tag::kGeneralizedTime, &time) ||
      !info.ReadOptional(tag::kSequence, &skip, &present) || !info.ReadOptional(tag::kBoolean, &skip, &present) ||
      !info.ReadOptional(tag::kInteger, &nonce, &present))
    return false;
  // The INTEGER content keeps its sign byte: a nonce of 200 is held as 00 C8, so a comparison must
  // use the same form.
  out->nonce = present ? Whole(nonce) : Bytes();
  return platform::cert::DerTimeToFileTime(tag::kGeneralizedTime, time, &out->genTime);
}

}  // namespace orvell
