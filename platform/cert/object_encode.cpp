// CryptEncodeObject for the structures the program encodes: certificates and their to-be-signed
// part, requests, extensions, public keys, key usage, attributes, multi-byte integers, SEQUENCE OF
// ANY and enhanced key usage, written as DER.
#include <algorithm>
#include <cstring>

#include "platform/base/lasterror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/der.h"
#include "platform/cert/object_types.h"

namespace platform::cert {
namespace {

// Writers that append one DER element to `out` and return false on failure, so they can be chained
// with && in field order. Nested content is built in a local buffer first, because an element's
// length stands before its content. `error` is shared by all calls on one object.
struct Enc {
  HRESULT error = 0;
  bool Fail(HRESULT hr) {
    // The first failure is kept, so the code reported is that of the root cause. The constant
    // false lets callers write `return Fail(...)`.
    if (!error) error = hr;
    return false;
  }
  // A null pointer is fine for an empty blob and an error for any other.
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
    // Exactly one element is accepted: 05 00 passes, but 05 00 05 00 leaves two bytes and fails.
    // An empty blob passes the Blob test and fails here, so a required name or value can't be left
    // out.
    if (!d.ReadAny(&t, nullptr) || !d.empty()) return Fail(CRYPT_E_ASN1_CORRUPT);
    PutRaw(out, b.pbData, b.cbData);
    return true;
  }
  bool Algorithm(const CRYPT_ALGORITHM_IDENTIFIER& a, Bytes* out) {
    Bytes c;
    if (!Oid(a.pszObjId, &c)) return false;
    // Empty parameters are omitted, not written as NULL; a caller who needs NULL passes the bytes
    // 05 00. The size test also keeps Element from refusing the empty blob.
    if (a.Parameters.cbData && !Element(a.Parameters, &c)) return false;
    PutTlv(out, tag::kSequence, c);
    return true;
  }
  // `t` is a parameter so that the unique identifiers can be written with their implicit tags in
  // place of the BIT STRING tag.
  bool BitString(const CRYPT_BIT_BLOB& b, uint8_t t, Bytes* out) {
    // An empty string has no last byte, so it can't have unused bits.
    if ((b.cbData && !b.pbData) || b.cUnusedBits > 7 || (b.cbData == 0 && b.cUnusedBits)) return Fail(E_INVALIDARG);
    Bytes c{static_cast<uint8_t>(b.cUnusedBits)};
    PutRaw(&c, b.pbData, b.cbData);
    // DER wants the unused bits to be zero. One byte FF with 3 unused bits is masked with F8 and
    // written as 03 02 03 F8. With no data, c.back() would be the count byte, hence the test.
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
    // The blob is little-endian and the content big-endian: 00 01 (256) is written as 02 02 01 00.
    PutTlv(out, tag::kInteger, IntegerContentFromLittleEndian(b.pbData, b.cbData));
    return true;
  }
  bool Extensions(DWORD count, const CERT_EXTENSION* exts, Bytes* out) {
    if (count && !exts) return Fail(E_INVALIDARG);
    Bytes c;
    for (DWORD i = 0; i < count; ++i) {
      Bytes e;
      if (!Oid(exts[i].pszObjId, &e) || !Blob(exts[i].Value)) return false;
      // The critical flag defaults to FALSE, and DER leaves default values out, so it is written
      // only when set. DER's TRUE is the byte FF.
      if (exts[i].fCritical) {
        const uint8_t t[] = {0x01, 0x01, 0xFF};
        PutRaw(&e, t, 3);
      }
      // The value goes into the OCTET STRING as it is, without the check that Element makes; an
      // empty one gives 04 00.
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
    // Values are encoded into separate buffers because they can be put in order only once their
    // full encodings are known.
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
  // The conversion reports only success or failure, so a time it can't express is given an error
  // code here.
  bool Time(const FILETIME& ft, Bytes* out) { return FileTimeToDerTime(ft, out) || Fail(E_INVALIDARG); }
};

// `pv` must point to the structure that belongs to `type`, as it is cast without a check. `out` is
// complete only when true is returned.
bool EncodeStruct(ObjectType type, const void* pv, DWORD flags, Bytes* out, HRESULT* err) {
  Enc e;
  bool ok = false;
  switch (type) {
    case ObjectType::Cert: {
      const auto* s = static_cast<const CERT_SIGNED_CONTENT_INFO*>(pv);
      Bytes c, sig;
      // A copy of the blob record is changed, so the caller's signature stays as it was. `sig`
      // must live until BitString has run, since the copy points into it. A null pointer with a
      // nonzero size skips this step and is refused by BitString.
      CRYPT_BIT_BLOB bits = s->Signature;
      if (bits.cbData && bits.pbData) {
        sig.assign(bits.pbData, bits.pbData + bits.cbData);
        if (!(flags & CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) std::reverse(sig.begin(), sig.end());
        bits.pbData = sig.data();
      }
      // The to-be-signed part is copied byte for byte; encoding it afresh could change bytes that
      // the signature covers.
      ok = e.Element(s->ToBeSigned, &c) && e.Algorithm(s->SignatureAlgorithm, &c) && e.BitString(bits, tag::kBitString, &c);
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    case ObjectType::CertTbs: {
      const auto* s = static_cast<const CERT_INFO*>(pv);
      Bytes c, validity;
      if (s->dwVersion > CERT_V3) {
        e.Fail(E_INVALIDARG);
        break;
      }
      // Version 1 has the value 0 and is the default, so DER omits it. Version 3 has the value 2
      // and gives A0 03 02 01 02.
      if (s->dwVersion) {
        const uint8_t v[] = {0xA0, 0x03, 0x02, 0x01, static_cast<uint8_t>(s->dwVersion)};
        PutRaw(&c, v, sizeof v);
      }
      // The && chain follows the field order of the certificate. Both times go to a buffer of
      // their own because they need a SEQUENCE around them before the subject can follow.
      ok = e.Integer(s->SerialNumber, &c) && e.Algorithm(s->SignatureAlgorithm, &c) && e.Element(s->Issuer, &c) &&
           e.Time(s->NotBefore, &validity) && e.Time(s->NotAfter, &validity);
      if (!ok) break;
      PutTlv(&c, tag::kSequence, validity);
      ok = e.Element(s->Subject, &c) && e.PublicKey(s->SubjectPublicKeyInfo, &c);
      if (ok && s->IssuerUniqueId.cbData) ok = e.BitString(s->IssuerUniqueId, 0x81, &c);
      if (ok && s->SubjectUniqueId.cbData) ok = e.BitString(s->SubjectUniqueId, 0x82, &c);
      // With no extensions the [3] field is left out altogether. The tag is explicit, so the
      // SEQUENCE written by Extensions stays inside it.
      if (ok && s->cExtension) {
        Bytes exts;
        ok = e.Extensions(s->cExtension, s->rgExtension, &exts);
        if (ok) PutTlv(&c, 0xA3, exts);
      }
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    case ObjectType::RequestTbs: {
      const auto* s = static_cast<const CERT_REQUEST_INFO*>(pv);
      Bytes c;
      const uint8_t v[] = {0x02, 0x01, static_cast<uint8_t>(s->dwVersion)};
      // The version is written as a single content byte, and 0x80 or more would read back as
      // negative. The array above may hold a truncated value, but it is used only after this test.
      if (s->dwVersion > 0x7F || (s->cAttribute && !s->rgAttribute)) {
        e.Fail(E_INVALIDARG);
        break;
      }
      PutRaw(&c, v, sizeof v);
      ok = e.Element(s->Subject, &c) && e.PublicKey(s->SubjectPublicKeyInfo, &c);
      Bytes attrs;
      for (DWORD i = 0; ok && i < s->cAttribute; ++i) ok = e.Attribute(s->rgAttribute[i], &attrs);
      if (ok) {
        // The field is written even without attributes, as A0 00, because a certification request
        // always carries it. The [0] tag replaces the SET tag, so the attributes follow it
        // directly.
        PutTlv(&c, 0xA0, attrs);
        PutTlv(out, tag::kSequence, c);
      }
      break;
    }
    case ObjectType::Extensions: {
      const auto* s = static_cast<const CERT_EXTENSIONS*>(pv);
      ok = e.Extensions(s->cExtension, s->rgExtension, out);
      break;
    }
    case ObjectType::PublicKeyInfo:
      ok = e.PublicKey(*static_cast<const CERT_PUBLIC_KEY_INFO*>(pv), out);
      break;
    case ObjectType::KeyUsage: {
      // A named bit list: trailing zero bits are not encoded.
      const auto* b = static_cast<const CRYPT_BIT_BLOB*>(pv);
      if (b->cbData && !b->pbData) {
        e.Fail(E_INVALIDARG);
        break;
      }
      Bytes bits(b->pbData, b->pbData + b->cbData);
      // Bits the caller declared unused are cleared before trimming; otherwise a stray one would
      // count as a set usage bit.
      if (!bits.empty() && b->cUnusedBits < 8) bits.back() &= static_cast<uint8_t>(0xFF << b->cUnusedBits);
      while (!bits.empty() && bits.back() == 0) bits.pop_back();
      // The last byte is nonzero after trimming, so the search for its lowest set bit ends. Input
      // A0 00 loses the zero byte, A0 has five low zero bits, and the result is 03 02 05 A0. If no
      // bit is set, the result is 03 01 00.
      DWORD unused = 0;
      if (!bits.empty())
        while (!(bits.back() & (1u << unused))) ++unused;
      CRYPT_BIT_BLOB trimmed{static_cast<DWORD>(bits.size()), bits.data(), unused};
      ok = e.BitString(trimmed, tag::kBitString, out);
      break;
    }
    case ObjectType::Attribute:
      ok = e.Attribute(*static_cast<const CRYPT_ATTRIBUTE*>(pv), out);
      break;
    case ObjectType::MultiByteInteger:
      ok = e.Integer(*static_cast<const CRYPT_INTEGER_BLOB*>(pv), out);
      break;
    case ObjectType::SequenceOfAny: {
      const auto* s = static_cast<const CRYPT_SEQUENCE_OF_ANY*>(pv);
      if (s->cValue && !s->rgValue) {
        e.Fail(E_INVALIDARG);
        break;
      }
      Bytes c;
      // Starting from true lets an empty list succeed and come out as 30 00.
      ok = true;
      for (DWORD i = 0; ok && i < s->cValue; ++i) ok = e.Element(s->rgValue[i], &c);
      if (ok) PutTlv(out, tag::kSequence, c);
      break;
    }
    case ObjectType::EnhancedKeyUsage: {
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
    // Signer infos can be decoded but not encoded, so they are answered like an unknown type.
    case ObjectType::CmsSignerInfo:
    case ObjectType::Unknown:
      e.Fail(CRYPT_E_NOT_FOUND);
      break;
  }
  *err = e.error ? e.error : E_INVALIDARG;
  // `err` is filled in on success as well, so it means something only together with a false
  // return.
  return ok;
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
  Bytes out;
  HRESULT err = 0;
  if (!EncodeStruct(ObjectTypeOf(lpszStructType), pvStructInfo, dwFlags, &out, &err)) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
  }
  // Here pvEncoded receives the address of the new memory instead of the encoded bytes.
  if (dwFlags & CRYPT_ENCODE_ALLOC_FLAG) {
    return OutputAllocated(
        pEncodePara, out.size(), [&](uint8_t* mem) { std::memcpy(mem, out.data(), out.size()); }, pvEncoded,
        pcbEncoded);
  }
  return CopyOut(out.data(), out.size(), static_cast<BYTE*>(pvEncoded), pcbEncoded);
}

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo, BYTE* pbEncoded,
                       DWORD* pcbEncoded) {
  // Flags are fixed at 0, so through this call a certificate signature is always taken as
  // little-endian and reversed.
  return CryptEncodeObjectEx(dwCertEncodingType, lpszStructType, pvStructInfo, 0, nullptr, pbEncoded, pcbEncoded);
}
