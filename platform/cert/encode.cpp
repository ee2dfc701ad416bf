// CryptEncodeObject / CryptDecodeObject for the structures the program encodes and decodes:
// certificates and their to-be-signed part, requests, extensions, public keys, key usage,
// attributes, multi-byte integers, SEQUENCE OF ANY and enhanced key usage. Decoded structures are
// flat: their pointers stay inside the output buffer.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/base/lasterror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/cert_info.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {
namespace {

// With this flag the signature bytes of a Cert pass through in the order given; without it both
// encoding and decoding reverse them.
constexpr DWORD kNoSignatureByteReversal = CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG;

// One internal name for a structure, whether the caller asked for it by number or by OID text, so
// that the encoder and the decoder switch over the same set.
enum class Type { Cert, CertTbs, RequestTbs, Extensions, PublicKeyInfo, KeyUsage, Attribute, MultiByteInteger,
                  SequenceOfAny, EnhancedKeyUsage, CmsSignerInfo, Unknown };

// A structure type is either a small number carried in the pointer or a real string. Values up to
// 0xFFFF are taken as numbers and must not be dereferenced, so the string comparisons come after
// that test.
Type TypeOf(LPCSTR structType) {
  auto id = reinterpret_cast<uintptr_t>(structType);
  if (id <= 0xFFFF) {
    switch (id) {
      case 1: return Type::Cert;
      case 2: return Type::CertTbs;
      case 4: return Type::RequestTbs;
      case 5: return Type::Extensions;
      case 8: return Type::PublicKeyInfo;
      case 14: return Type::KeyUsage;
      case 22: return Type::Attribute;
      case 28: return Type::MultiByteInteger;
      case 34: return Type::SequenceOfAny;
      case 36: return Type::EnhancedKeyUsage;
      case 501: return Type::CmsSignerInfo;
      default: return Type::Unknown;
    }
  }
  if (!std::strcmp(structType, szOID_KEY_USAGE)) return Type::KeyUsage;
  if (!std::strcmp(structType, szOID_ENHANCED_KEY_USAGE)) return Type::EnhancedKeyUsage;
  if (!std::strcmp(structType, "1.3.6.1.4.1.311.2.1.14")) return Type::Extensions;
  return Type::Unknown;
}

// ---- Encoding ----
struct Enc {
  // The first failure is kept; later calls to Fail do not replace it, so the caller sees the root
  // cause.
  HRESULT error = 0;
  bool Fail(HRESULT hr) {
    if (!error) error = hr;
    return false;
  }
  // An empty blob may have a null pointer; a length without a pointer is an argument error.
  bool Blob(const CRYPTOAPI_BLOB& b) { return b.cbData == 0 || b.pbData || Fail(E_INVALIDARG); }
  bool Oid(LPCSTR text, Bytes* out) {
    Bytes oid;
    if (!text || !TextToOid(text, &oid)) return Fail(CRYPT_E_OID_FORMAT);
    PutTlv(out, tag::kOid, oid);
    return true;
  }
  // One whole element given by the caller (a name, parameters, a value).
  bool Element(const CRYPTOAPI_BLOB& b, Bytes* out) {
    if (!Blob(b)) return false;
    Der d(b.pbData, b.cbData);
    uint8_t t;
    // The blob must be exactly one element. An empty blob, a cut-off one or trailing bytes would
    // shift the fields that follow it in the enclosing SEQUENCE.
    if (!d.ReadAny(&t, nullptr) || !d.empty()) return Fail(CRYPT_E_ASN1_CORRUPT);
    PutRaw(out, b.pbData, b.cbData);
    return true;
  }
  bool Algorithm(const CRYPT_ALGORITHM_IDENTIFIER& a, Bytes* out) {
    Bytes c;
    if (!Oid(a.pszObjId, &c)) return false;
    // Without parameters the field is left out altogether; a caller who wants an explicit NULL has
    // to pass its two bytes, 05 00.
    if (a.Parameters.cbData && !Element(a.Parameters, &c)) return false;
    PutTlv(out, tag::kSequence, c);
    return true;
  }
  // The tag is a parameter so that the same contents can go out as a plain BIT STRING or under a
  // context tag, as the unique identifiers of a certificate do.
  bool BitString(const CRYPT_BIT_BLOB& b, uint8_t t, Bytes* out) {
    if ((b.cbData && !b.pbData) || b.cUnusedBits > 7 || (b.cbData == 0 && b.cUnusedBits)) return Fail(E_INVALIDARG);
    Bytes c{static_cast<uint8_t>(b.cUnusedBits)};
    PutRaw(&c, b.pbData, b.cbData);
    // Clears the unused low bits, as DER wants them zero: with 3 unused bits the mask is 0xF8.
    // Without data the last byte of c is the count itself, so it is left alone.
    if (b.cbData) c.back() &= static_cast<uint8_t>(0xFF << b.cUnusedBits);
    PutTlv(out, t, c);
    return true;
  }
  bool PublicKey(const CERT_PUBLIC_KEY_INFO& k, Bytes* out) {
    Bytes c;
    if (!Algorithm(k.Algorithm, &c) || !BitString(k.PublicKey, tag::kBitString, &c)) return false;
    PutTlv(out, tag::kSequence, c);
    return true;
  }
  bool Integer(const CRYPT_INTEGER_BLOB& b, Bytes* out) {
    if (!Blob(b)) return false;
    PutTlv(out, tag::kInteger, IntegerContentFromLittleEndian(b.pbData, b.cbData));
    return true;
  }
  bool Extensions(DWORD count, const CERT_EXTENSION* exts, Bytes* out) {
    if (count && !exts) return Fail(E_INVALIDARG);
    Bytes c;
    for (DWORD i = 0; i < count; ++i) {
      Bytes e;
      if (!Oid(exts[i].pszObjId, &e) || !Blob(exts[i].Value)) return false;
      // fCritical defaults to FALSE in the encoding, and DER leaves out default values, so the
      // BOOLEAN is written just for critical extensions.
      if (exts[i].fCritical) {
        const uint8_t t[] = {0x01, 0x01, 0xFF};
        PutRaw(&e, t, 3);
      }
      // The value goes into the OCTET STRING as it stands; unlike the values of an attribute it is
      // not checked to be one element.
      PutTlv(&e, tag::kOctetString, exts[i].Value.pbData, exts[i].Value.cbData);
      PutTlv(&c, tag::kSequence, e);
    }
    PutTlv(out, tag::kSequence, c);
    return true;
  }
  bool Attribute(const CRYPT_ATTRIBUTE& a, Bytes* out) {
    if (a.cValue && !a.rgValue) return Fail(E_INVALIDARG);
    Bytes c;
    if (!Oid(a.pszObjId, &c)) return false;
    // Values are encoded one by one, not straight into the set, because the sort needs to move
    // whole encodings.
    std::vector<Bytes> values;
    for (DWORD i = 0; i < a.cValue; ++i) {
      Bytes v;
      if (!Element(a.rgValue[i], &v)) return false;
      values.push_back(std::move(v));
    }
    std::sort(values.begin(), values.end(), DerLess);  // DER orders the members of a SET OF
    Bytes set;
    for (const auto& v : values) PutRaw(&set, v.data(), v.size());
    PutTlv(&c, tag::kSet, set);
    PutTlv(out, tag::kSequence, c);
    return true;
  }
  // FileTimeToDerTime reports no error code of its own, so one is recorded here.
  bool Time(const FILETIME& ft, Bytes* out) { return FileTimeToDerTime(ft, out) || Fail(E_INVALIDARG); }
};

// Appends the encoding of *pv to *out as the last step of each case, so *out gains nothing when a
// part fails. A case that stops early leaves ok false. *err is set on success too and means
// something only when the result is false.
bool EncodeStruct(Type type, const void* pv, DWORD flags, Bytes* out, HRESULT* err) {
  Enc e;
  bool ok = false;
  switch (type) {
    case Type::Cert: {
      const auto* s = static_cast<const CERT_SIGNED_CONTENT_INFO*>(pv);
      Bytes c, sig;
      CRYPT_BIT_BLOB bits = s->Signature;
      if (bits.cbData && bits.pbData) {
        // The signature is reversed in a private copy, as the caller's structure is const. sig
        // must live until BitString has read it through bits.
        sig.assign(bits.pbData, bits.pbData + bits.cbData);
        if (!(flags & kNoSignatureByteReversal)) std::reverse(sig.begin(), sig.end());
        bits.pbData = sig.data();
      }
      // The order of these calls is the order of the fields in the SEQUENCE, and && stops at the
      // first failure.
      ok = e.Element(s->ToBeSigned, &c) && e.Algorithm(s->SignatureAlgorithm, &c) && e.BitString(bits, tag::kBitString, &c);
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    case Type::CertTbs: {
      const auto* s = static_cast<const CERT_INFO*>(pv);
      Bytes c, validity;
      if (s->dwVersion > CERT_V3) {
        e.Fail(E_INVALIDARG);
        break;
      }
      // Version 0 is the default and is not encoded. Others go out as an INTEGER inside an
      // explicit [0]: dwVersion 2 gives A0 03 02 01 02. The check above keeps the value within one
      // byte.
      if (s->dwVersion) {
        const uint8_t v[] = {0xA0, 0x03, 0x02, 0x01, static_cast<uint8_t>(s->dwVersion)};
        PutRaw(&c, v, sizeof v);
      }
      // Both times gather in validity, which becomes a SEQUENCE of its own between issuer and
      // subject. c therefore stays incomplete until the wrap below.
      ok = e.Integer(s->SerialNumber, &c) && e.Algorithm(s->SignatureAlgorithm, &c) && e.Element(s->Issuer, &c) &&
           e.Time(s->NotBefore, &validity) && e.Time(s->NotAfter, &validity);
      if (!ok) break;
      PutTlv(&c, tag::kSequence, validity);
      ok = e.Element(s->Subject, &c) && e.PublicKey(s->SubjectPublicKeyInfo, &c);
      // Optional fields are written when they hold data. 0x81 and 0x82 are implicit tags that
      // replace the BIT STRING tag, while the extensions below keep their SEQUENCE header inside
      // an explicit 0xA3.
      if (ok && s->IssuerUniqueId.cbData) ok = e.BitString(s->IssuerUniqueId, 0x81, &c);
      if (ok && s->SubjectUniqueId.cbData) ok = e.BitString(s->SubjectUniqueId, 0x82, &c);
      if (ok && s->cExtension) {
        Bytes exts;
        ok = e.Extensions(s->cExtension, s->rgExtension, &exts);
        if (ok) PutTlv(&c, 0xA3, exts);
      }
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    case Type::RequestTbs: {
      const auto* s = static_cast<const CERT_REQUEST_INFO*>(pv);
      Bytes c;
      const uint8_t v[] = {0x02, 0x01, static_cast<uint8_t>(s->dwVersion)};
      // The version is a one-byte INTEGER, and a byte above 0x7F would read back as negative.
      // Version 0 is written out here, unlike in a certificate.
      if (s->dwVersion > 0x7F || (s->cAttribute && !s->rgAttribute)) {
        e.Fail(E_INVALIDARG);
        break;
      }
      PutRaw(&c, v, sizeof v);
      ok = e.Element(s->Subject, &c) && e.PublicKey(s->SubjectPublicKeyInfo, &c);
      Bytes attrs;
      for (DWORD i = 0; ok && i < s->cAttribute; ++i) ok = e.Attribute(s->rgAttribute[i], &attrs);
      if (ok) {
        // The [0] element is written even without attributes, as A0 00. It is an implicit tag: the
        // attributes follow directly, with no SET header inside.
        PutTlv(&c, 0xA0, attrs);
        PutTlv(out, tag::kSequence, c);
      }
      break;
    }
    case Type::Extensions: {
      const auto* s = static_cast<const CERT_EXTENSIONS*>(pv);
      ok = e.Extensions(s->cExtension, s->rgExtension, out);
      break;
    }
    case Type::PublicKeyInfo:
      ok = e.PublicKey(*static_cast<const CERT_PUBLIC_KEY_INFO*>(pv), out);
      break;
    case Type::KeyUsage: {
      // A named bit list: trailing zero bits are not encoded.
      const auto* b = static_cast<const CRYPT_BIT_BLOB*>(pv);
      if (b->cbData && !b->pbData) {
        e.Fail(E_INVALIDARG);
        break;
      }
      Bytes bits(b->pbData, b->pbData + b->cbData);
      // Unused bits are cleared before the trim, or stray bits there would keep a byte that
      // carries no usage.
      if (!bits.empty() && b->cUnusedBits < 8) bits.back() &= static_cast<uint8_t>(0xFF << b->cUnusedBits);
      while (!bits.empty() && bits.back() == 0) bits.pop_back();
      DWORD unused = 0;
      // Counts the zero bits at the low end of the last byte, which is nonzero after the trim, so
      // the loop ends. The byte A0 gives 5 unused bits and is encoded as 03 02 05 A0; no bits at
      // all give 03 01 00.
      if (!bits.empty())
        while (!(bits.back() & (1u << unused))) ++unused;
      CRYPT_BIT_BLOB trimmed{static_cast<DWORD>(bits.size()), bits.data(), unused};
      ok = e.BitString(trimmed, tag::kBitString, out);
      break;
    }
    case Type::Attribute:
      ok = e.Attribute(*static_cast<const CRYPT_ATTRIBUTE*>(pv), out);
      break;
    case Type::MultiByteInteger:
      ok = e.Integer(*static_cast<const CRYPT_INTEGER_BLOB*>(pv), out);
      break;
    case Type::SequenceOfAny: {
      const auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(pv);
      if (s->cValue && !s->rgValue) {
        e.Fail(E_INVALIDARG);
        break;
      }
      Bytes c;
      // Set first so that an empty list succeeds and gives an empty SEQUENCE, 30 00.
      ok = true;
      for (DWORD i = 0; ok && i < s->cValue; ++i) ok = e.Element(s->rgValue[i], &c);
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    case Type::EnhancedKeyUsage: {
      const auto* s = static_cast<const CERT_ENHKEY_USAGE*>(pv);
      if (s->cUsageIdentifier && !s->rgpszUsageIdentifier) {
        e.Fail(E_INVALIDARG);
        break;
      }
      Bytes c;
      ok = true;
      for (DWORD i = 0; ok && i < s->cUsageIdentifier; ++i) ok = e.Oid(s->rgpszUsageIdentifier[i], &c);
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    // Signer infos are supported for decoding but not here, so asking to encode one fails like an
    // unknown type.
    case Type::CmsSignerInfo:
    case Type::Unknown:
      e.Fail(CRYPT_E_NOT_FOUND);
      break;
  }
  *err = e.error ? e.error : E_INVALIDARG;
  return ok;
}

// ---- Decoding ----
bool DecodeOidList(Der seq, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  // countSlot and arraySlot are offsets in the builder's output, not addresses. One element of
  // another tag makes the whole list fail.
  std::vector<Der> oids;
  if (!seq.Items(tag::kOid, false, &oids)) return false;
  fb->Set<DWORD>(countSlot, static_cast<DWORD>(oids.size()));
  // Nothing is allocated for an empty list, and the array slot is not written; readers go by the
  // count.
  if (oids.empty()) return true;
  // The pointer array is allocated in one piece before the strings are added, so that its entries
  // lie side by side and the i-th is at arr + i * sizeof(LPSTR).
  size_t arr = fb->Alloc(sizeof(LPSTR) * oids.size());
  fb->Point(arraySlot, arr);
  for (size_t i = 0; i < oids.size(); ++i)
    if (!SetOid(fb, arr + i * sizeof(LPSTR), oids[i])) return false;
  return true;
}

// Attribute ::= SEQUENCE { type OID, values SET OF ANY }, laid out at `off`.
bool DecodeAttribute(Der* in, FlatBuilder* fb, size_t off) {
  // Reads from *in and moves it on, but does not ask that *in be empty afterwards; the SEQUENCE
  // itself must hold nothing after the set.
  Der seq, oid, set;
  if (!in->Read(tag::kSequence, &seq) || !seq.Read(tag::kOid, &oid) || !seq.Read(tag::kSet, &set) || !seq.empty())
    return false;
  if (!SetOid(fb, off + offsetof(CRYPT_ATTRIBUTE, pszObjId), oid)) return false;
  std::vector<Der> values;
  // Tag 0 takes values of any type, and whole encodings are kept because the tag is what tells the
  // reader how to decode a value.
  if (!set.Items(0, true, &values)) return false;
  fb->Set<DWORD>(off + offsetof(CRYPT_ATTRIBUTE, cValue), static_cast<DWORD>(values.size()));
  if (values.empty()) return true;
  size_t arr = fb->Alloc(sizeof(CRYPT_ATTR_BLOB) * values.size());
  fb->Point(off + offsetof(CRYPT_ATTRIBUTE, rgValue), arr);
  for (size_t i = 0; i < values.size(); ++i) SetBlobExternal(fb, arr + i * sizeof(CRYPT_ATTR_BLOB), values[i]);
  return true;
}

// SET OF Attribute content laid out as a count at `countSlot` and an array at `arraySlot`.
bool DecodeAttributes(Der set, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  std::vector<Der> items;
  // Whole elements are asked for, since DecodeAttribute reads the SEQUENCE header itself.
  if (!set.Items(tag::kSequence, true, &items)) return false;
  fb->Set<DWORD>(countSlot, static_cast<DWORD>(items.size()));
  if (items.empty()) return true;
  size_t arr = fb->Alloc(sizeof(CRYPT_ATTRIBUTE) * items.size());
  fb->Point(arraySlot, arr);
  for (size_t i = 0; i < items.size(); ++i)
    if (!DecodeAttribute(&items[i], fb, arr + i * sizeof(CRYPT_ATTRIBUTE))) return false;
  return true;
}

// The attributes of a signer info at offset `at` (a CRYPT_ATTRIBUTES).
bool DecodeSignerAttributes(Der set, FlatBuilder* fb, size_t at) {
  return DecodeAttributes(set, fb, at + offsetof(CRYPT_ATTRIBUTES, cAttr), at + offsetof(CRYPT_ATTRIBUTES, rgAttr));
}

// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, [0] signedAttrs OPTIONAL,
//   signatureAlgorithm, signature OCTET STRING, [1] unsignedAttrs OPTIONAL }
bool DecodeSignerInfo(Der* in, FlatBuilder* fb) {
  Der seq, ver;
  // The version must be a single content byte, which is then stored as it stands.
  if (!in->Read(tag::kSequence, &seq) || !seq.Read(tag::kInteger, &ver) || ver.size() != 1) return false;
  size_t off = fb->Alloc(sizeof(CMSG_CMS_SIGNER_INFO));
  fb->Set<DWORD>(off + offsetof(CMSG_CMS_SIGNER_INFO, dwVersion), ver.data()[0]);
  size_t sid = off + offsetof(CMSG_CMS_SIGNER_INFO, SignerId);
  // The tag tells which form of signer identifier is present: a SEQUENCE holds issuer and serial
  // number, and otherwise it must be a key identifier under [0]. dwIdChoice records the form, so a
  // reader knows which member of the identifier to use.
  if (seq.PeekTag() == tag::kSequence) {
    Der isn;
    size_t at = sid + offsetof(CERT_ID, IssuerSerialNumber);
    if (!seq.Read(tag::kSequence, &isn) || !ParseName(&isn, fb, at + offsetof(CERT_ISSUER_SERIAL_NUMBER, Issuer)) ||
        !ParseSerial(&isn, fb, at + offsetof(CERT_ISSUER_SERIAL_NUMBER, SerialNumber)) || !isn.empty())
      return false;
    fb->Set<DWORD>(sid + offsetof(CERT_ID, dwIdChoice), CERT_ID_ISSUER_SERIAL_NUMBER);
  } else {
    Der kid;
    if (!seq.Read(0x80, &kid)) return false;
    fb->Set<DWORD>(sid + offsetof(CERT_ID, dwIdChoice), CERT_ID_KEY_IDENTIFIER);
    SetBlobExternal(fb, sid + offsetof(CERT_ID, KeyId), kid);
  }
  if (!ParseAlgorithm(&seq, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, HashAlgorithm))) return false;
  Der attrs, sig;
  bool present;
  // The [0] contents are the attributes themselves, so they go to the decoder without another
  // header to read. Absence is allowed.
  if (!seq.ReadOptional(0xA0, &attrs, &present) ||
      (present && !DecodeSignerAttributes(attrs, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, AuthAttrs))))
    return false;
  if (!ParseAlgorithm(&seq, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, HashEncryptionAlgorithm)) ||
      !seq.Read(tag::kOctetString, &sig))
    return false;
  SetBlobExternal(fb, off + offsetof(CMSG_CMS_SIGNER_INFO, EncryptedHash), sig);
  // attrs still holds the signed attributes when [1] is absent, so present has to be tested before
  // it is decoded.
  if (!seq.ReadOptional(0xA1, &attrs, &present) ||
      (present && !DecodeSignerAttributes(attrs, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, UnauthAttrs))))
    return false;
  return seq.empty();
}

// Checks the outside of the input first so that the error tells the cases apart: unknown type, no
// input, wrong first octet, element that cannot be read, bytes after the element. Then it lays the
// structure out in *fb. On failure *fb may be partly filled and is to be dropped.
bool DecodeStruct(Type type, const uint8_t* p, size_t n, DWORD flags, FlatBuilder* fb, HRESULT* err) {
  Der in(p, n);
  uint8_t want = 0;
  switch (type) {
    case Type::Cert: want = 0x30; break;
    case Type::CertTbs: want = 0x30; break;
    case Type::RequestTbs: want = 0x30; break;
    case Type::Extensions: want = 0x30; break;
    case Type::PublicKeyInfo: want = 0x30; break;
    case Type::KeyUsage: want = tag::kBitString; break;
    case Type::Attribute: want = 0x30; break;
    case Type::MultiByteInteger: want = tag::kInteger; break;
    case Type::SequenceOfAny: want = 0x30; break;
    case Type::EnhancedKeyUsage: want = 0x30; break;
    case Type::CmsSignerInfo: want = 0x30; break;
    case Type::Unknown: *err = CRYPT_E_NOT_FOUND; return false;
  }
  // The length is tested first, which also keeps a null p with n = 0 from being read.
  if (n == 0 || p[0] != want) {
    *err = n == 0 ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_BADTAG;
    return false;
  }
  {
    // A separate view, so that in still stands at the start of the element for the real decoding.
    Der probe(p, n);
    uint8_t t;
    if (!probe.ReadAny(&t, nullptr)) {
      *err = CRYPT_E_ASN1_EOD;
      return false;
    }
    if (!probe.empty()) {
      *err = CRYPT_E_ASN1_CORRUPT;
      return false;
    }
  }
  *err = CRYPT_E_ASN1_CORRUPT;
  // From here on a plain return false reports corrupt data, as *err has just been set.
  switch (type) {
    case Type::Cert: {
      Der seq, tbs, whole, sig;
      if (!in.Read(tag::kSequence, &seq) || !seq.Read(tag::kSequence, &tbs, &whole)) return false;
      // The structure itself is allocated before the data it points to, because callers read it
      // from the start of the output.
      size_t off = fb->Alloc(sizeof(CERT_SIGNED_CONTENT_INFO));
      // The to-be-signed part is kept with its tag and length: the signature is computed over the
      // whole element, not over its contents.
      SetBlobExternal(fb, off + offsetof(CERT_SIGNED_CONTENT_INFO, ToBeSigned), whole);
      // The first byte of a BIT STRING is its count of unused bits, at most 7. The emptiness test
      // has to come before that byte is read.
      if (!ParseAlgorithm(&seq, fb, off + offsetof(CERT_SIGNED_CONTENT_INFO, SignatureAlgorithm)) ||
          !seq.Read(tag::kBitString, &sig) || !seq.empty() || sig.empty() || sig.data()[0] > 7)
        return false;
      size_t so = off + offsetof(CERT_SIGNED_CONTENT_INFO, Signature);
      // Skips the count byte. The bytes are then reversed unless the caller declined, the mirror
      // of what encoding does.
      Bytes bits(sig.data() + 1, sig.data() + sig.size());
      if (!(flags & kNoSignatureByteReversal)) std::reverse(bits.begin(), bits.end());
      fb->Set<DWORD>(so + offsetof(CRYPT_BIT_BLOB, cbData), static_cast<DWORD>(bits.size()));
      fb->Set<DWORD>(so + offsetof(CRYPT_BIT_BLOB, cUnusedBits), sig.data()[0]);
      // bits is local and goes away on return, so its bytes are added to the output, not referred
      // to as the other blobs are.
      if (!bits.empty()) fb->Point(so + offsetof(CRYPT_BIT_BLOB, pbData), fb->AddBytes(bits.data(), bits.size()));
      return true;
    }
    case Type::CertTbs: {
      Der tbs;
      // The field layout is left to ParseTbsCertificate, which gets the contents without the outer
      // header.
      return in.Read(tag::kSequence, &tbs) && ParseTbsCertificate(tbs, fb);
    }
    case Type::RequestTbs: {
      Der seq, ver, attrs;
      if (!in.Read(tag::kSequence, &seq) || !seq.Read(tag::kInteger, &ver) || ver.size() != 1) return false;
      size_t off = fb->Alloc(sizeof(CERT_REQUEST_INFO));
      fb->Set<DWORD>(off + offsetof(CERT_REQUEST_INFO, dwVersion), ver.data()[0]);
      Der spki, key;
      // Offset of the nested key structure; the offsets of its own members are added to it below.
      size_t pk = off + offsetof(CERT_REQUEST_INFO, SubjectPublicKeyInfo);
      if (!ParseName(&seq, fb, off + offsetof(CERT_REQUEST_INFO, Subject)) || !seq.Read(tag::kSequence, &spki) ||
          !ParseAlgorithm(&spki, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm)) ||
          !spki.Read(tag::kBitString, &key) || !spki.empty() ||
          !ParseBitString(key, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey)))
        return false;
      bool present;
      // Requests without the [0] element are accepted. attrs is then still an empty view, which
      // decodes as zero attributes.
      if (!seq.ReadOptional(0xA0, &attrs, &present) || !seq.empty()) return false;
      return DecodeAttributes(attrs, fb, off + offsetof(CERT_REQUEST_INFO, cAttribute),
                              off + offsetof(CERT_REQUEST_INFO, rgAttribute));
    }
    case Type::Extensions: {
      Der seq;
      // Allocated before the input is read; a failure after this costs nothing, as the caller
      // gives up the builder.
      size_t off = fb->Alloc(sizeof(CERT_EXTENSIONS));
      return in.Read(tag::kSequence, &seq) &&
             ParseExtensions(seq, fb, off + offsetof(CERT_EXTENSIONS, cExtension), off + offsetof(CERT_EXTENSIONS, rgExtension));
    }
    case Type::PublicKeyInfo: {
      Der spki, key;
      size_t off = fb->Alloc(sizeof(CERT_PUBLIC_KEY_INFO));
      return in.Read(tag::kSequence, &spki) && ParseAlgorithm(&spki, fb, off + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm)) &&
             spki.Read(tag::kBitString, &key) && spki.empty() &&
             ParseBitString(key, fb, off + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey));
    }
    case Type::KeyUsage: {
      Der bits;
      size_t off = fb->Alloc(sizeof(CRYPT_BIT_BLOB));
      return in.Read(tag::kBitString, &bits) && ParseBitString(bits, fb, off);
    }
    case Type::Attribute: {
      size_t off = fb->Alloc(sizeof(CRYPT_ATTRIBUTE));
      return DecodeAttribute(&in, fb, off);
    }
    case Type::MultiByteInteger: {
      Der c;
      // An INTEGER needs at least one content byte, so an empty one is refused, not taken as zero.
      if (!in.Read(tag::kInteger, &c) || c.empty()) return false;
      size_t off = fb->Alloc(sizeof(CRYPT_INTEGER_BLOB));
      // The reversed bytes are a temporary, so the blob has to own them. 02 02 00 80 yields the
      // blob 80 00, and encoding that blob gives the same INTEGER again.
      SetBlobOwned(fb, off, LittleEndianFromIntegerContent(c));
      return true;
    }
    case Type::SequenceOfAny: {
      Der seq;
      if (!in.Read(tag::kSequence, &seq)) return false;
      std::vector<Der> items;
      // Elements keep their headers, so each can be passed on to a decoder of its own type.
      if (!seq.Items(0, true, &items)) return false;
      size_t off = fb->Alloc(sizeof(CRYPT_SEQUENCE_OF_ANY));
      fb->Set<DWORD>(off + offsetof(CRYPT_SEQUENCE_OF_ANY, cValue), static_cast<DWORD>(items.size()));
      if (!items.empty()) {
        size_t arr = fb->Alloc(sizeof(CRYPT_DER_BLOB) * items.size());
        fb->Point(off + offsetof(CRYPT_SEQUENCE_OF_ANY, rgValue), arr);
        for (size_t i = 0; i < items.size(); ++i) SetBlobExternal(fb, arr + i * sizeof(CRYPT_DER_BLOB), items[i]);
      }
      return true;
    }
    case Type::EnhancedKeyUsage: {
      Der seq;
      size_t off = fb->Alloc(sizeof(CERT_ENHKEY_USAGE));
      return in.Read(tag::kSequence, &seq) &&
             DecodeOidList(seq, fb, off + offsetof(CERT_ENHKEY_USAGE, cUsageIdentifier),
                           off + offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier));
    }
    case Type::CmsSignerInfo:
      return DecodeSignerInfo(&in, fb);
    case Type::Unknown:
      break;
  }
  return false;
}

// Serves encoding and decoding. The caller's allocator is used when cbSize shows that the
// structure reaches as far as pfnAlloc. malloc(0) may return null, which would pass for lack of
// memory, hence at least one byte.
void* Allocate(const CRYPT_ENCODE_PARA* para, size_t n) {
  if (para && para->cbSize >= sizeof(CRYPT_ENCODE_PARA) && para->pfnAlloc) return para->pfnAlloc(n);
  return std::malloc(n ? n : 1);
}

}  // namespace
}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, DWORD dwFlags,
                         PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded) {
  if (!lpszStructType || !pvStructInfo || !pcbEncoded || !(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // The structure is encoded in full before pvEncoded is looked at, so a bad structure is reported
  // first, whichever way the result is returned.
  Bytes out;
  HRESULT err = 0;
  if (!EncodeStruct(TypeOf(lpszStructType), pvStructInfo, dwFlags, &out, &err)) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
  }
  // With this flag pvEncoded is the address of a pointer, which receives a new block that the
  // caller then owns. Without it pvEncoded is the output buffer itself.
  if (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) {
    if (!pvEncoded) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return FALSE;
    }
    void* mem = Allocate(pEncodePara, out.size());
    if (!mem) {
      SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
      return FALSE;
    }
    std::memcpy(mem, out.data(), out.size());
    *static_cast<void**>(pvEncoded) = mem;
    *pcbEncoded = static_cast<DWORD>(out.size());
    return TRUE;
  }
  return CopyOut(out.data(), out.size(), static_cast<BYTE*>(pvEncoded), pcbEncoded);
}

// Passes no flags, so a signature is always reversed and pbEncoded is always taken as a buffer.
BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded) {
  return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr, pbEncoded, pcbEncoded);
}

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo) {
  // A null input of length zero gets past this test; for a known type DecodeStruct then reports it
  // as the end of the data.
  if (!lpszStructType || (!pbEncoded && cbEncoded) || !pcbStructInfo || !(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // Without the no-copy flag the output holds copies of everything, so it outlives the input.
  FlatBuilder fb(!(dwFlags & CRYPT_DECODE_NOCOPY_FLAG) || (dwFlags & CRYPT_DECODE_ALLOC_FLAG));
  HRESULT err = 0;
  if (!DecodeStruct(TypeOf(lpszStructType), pbEncoded, cbEncoded, dwFlags, &fb, &err)) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
  }
  // This flag also turned copying on above, even next to the no-copy flag, so the block handed out
  // does not depend on the caller's input.
  if (dwFlags & CRYPT_DECODE_ALLOC_FLAG) {
    if (!pvStructInfo) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return FALSE;
    }
    auto* mem = static_cast<uint8_t*>(Allocate(pDecodePara, fb.size()));
    if (!mem) {
      SetLastError(static_cast<DWORD>(E_OUTOFMEMORY));
      return FALSE;
    }
    // The builder writes the block itself, as the pointers in the structure have to address mem.
    fb.CopyTo(mem);
    *static_cast<void**>(pvStructInfo) = mem;
    *pcbStructInfo = static_cast<DWORD>(fb.size());
    return TRUE;
  }
  return fb.Output(pvStructInfo, pcbStructInfo);
}

// The allocation flag is masked out because pvStructInfo is a plain buffer here; left in, it would
// make the call store a block's address there instead of the structure.
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  return CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                             dwFlags & ~CRYPT_DECODE_ALLOC_FLAG, nullptr, pvStructInfo, pcbStructInfo);
}
