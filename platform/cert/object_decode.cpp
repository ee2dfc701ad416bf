// CryptDecodeObject for the structures the program decodes: those it encodes and the CMS signer
// info. Decoded structures are flat: their pointers stay inside the output buffer (or, without a
// copy, point into the input).
#include <algorithm>
#include <cstring>

#include "platform/base/lasterror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/cert_info.h"
#include "platform/cert/object_types.h"

namespace platform::cert {
namespace {

// Fills a blob record with an element's bytes (a value of a SET OF ANY or SEQUENCE OF ANY).
auto SetBlobAt(FlatBuilder* fb) {
  // The lambda holds the builder pointer by value, so it can be used after this function returns,
  // for as long as the builder lives. It reports success for each element because the type and
  // meaning of an ANY value are left to the caller.
  return [fb](const Der& whole, size_t off) {
    SetBlobExternal(fb, off, whole);
    return true;
  };
}

// Items is asked for bare contents here (false), the same form that DecodeAttribute gets from Read
// and hands to SetOid. A member that isn't an OID fails the whole list.
bool DecodeOidList(Der seq, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  std::vector<Der> oids;
  if (!seq.Items(tag::kOid, false, &oids)) return false;
  return LayOutArray(fb, countSlot, arraySlot, oids, sizeof(LPSTR),
                     [fb](const Der& oid, size_t off) { return SetOid(fb, off, oid); });
}

// Attribute ::= SEQUENCE { type OID, values SET OF ANY }, laid out at `off`.
bool DecodeAttribute(Der* in, FlatBuilder* fb, size_t off) {
  Der seq, oid, set;
  // The closing empty() test rejects an attribute with anything after its value set.
  if (!in->Read(tag::kSequence, &seq) || !seq.Read(tag::kOid, &oid) || !seq.Read(tag::kSet, &set) || !seq.empty())
    return false;
  if (!SetOid(fb, off + offsetof(CRYPT_ATTRIBUTE, pszObjId), oid)) return false;
  std::vector<Der> values;
  // Tag 0 takes members of any type, and true keeps each one whole, with its tag and length, since
  // the caller needs the tag to know how to decode the value.
  if (!set.Items(0, true, &values)) return false;
  return LayOutArray(fb, off + offsetof(CRYPT_ATTRIBUTE, cValue), off + offsetof(CRYPT_ATTRIBUTE, rgValue), values,
                     sizeof(CRYPT_ATTR_BLOB), SetBlobAt(fb));
}

// SET OF Attribute content laid out as a count at `countSlot` and an array at `arraySlot`.
bool DecodeAttributes(Der set, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  std::vector<Der> items;
  // The items are kept whole because DecodeAttribute reads the SEQUENCE header itself.
  if (!set.Items(tag::kSequence, true, &items)) return false;
  // The item is taken by value: DecodeAttribute moves the reader it is given, and here it moves a
  // private copy.
  return LayOutArray(fb, countSlot, arraySlot, items, sizeof(CRYPT_ATTRIBUTE),
                     [fb](Der item, size_t off) { return DecodeAttribute(&item, fb, off); });
}

// The attributes of a signer info at offset `at` (a CRYPT_ATTRIBUTES).
bool DecodeSignerAttributes(Der set, FlatBuilder* fb, size_t at) {
  return DecodeAttributes(set, fb, at + offsetof(CRYPT_ATTRIBUTES, cAttr), at + offsetof(CRYPT_ATTRIBUTES, rgAttr));
}

// SignerInfo ::= SEQUENCE { version, sid, digestAlgorithm, [0] signedAttrs OPTIONAL,
//   signatureAlgorithm, signature OCTET STRING, [1] unsignedAttrs OPTIONAL }
bool DecodeSignerInfo(Der* in, FlatBuilder* fb) {
  // Fields are read strictly in encoded order, each Read moving `seq` on to the next one. Places
  // in the output are kept as offsets, since the final address is known only when the builder is
  // copied out.
  Der seq, ver;
  // The version must fit one content byte, so 02 01 03 gives dwVersion 3, and a longer integer is
  // refused.
  if (!in->Read(tag::kSequence, &seq) || !seq.Read(tag::kInteger, &ver) || ver.size() != 1) return false;
  size_t off = fb->Alloc(sizeof(CMSG_CMS_SIGNER_INFO));
  fb->Set<DWORD>(off + offsetof(CMSG_CMS_SIGNER_INFO, dwVersion), ver.data()[0]);
  size_t sid = off + offsetof(CMSG_CMS_SIGNER_INFO, SignerId);
  // The signer identifier is a choice told apart by its tag alone: a plain SEQUENCE holds issuer
  // and serial number, while the primitive context tag 0x80 holds a key identifier.
  if (seq.PeekTag() == tag::kSequence) {
    Der isn;
    size_t at = sid + offsetof(CERT_ID, IssuerSerialNumber);
    if (!seq.Read(tag::kSequence, &isn) || !ParseName(&isn, fb, at + offsetof(CERT_ISSUER_SERIAL_NUMBER, Issuer)) ||
        !ParseSerial(&isn, fb, at + offsetof(CERT_ISSUER_SERIAL_NUMBER, SerialNumber)) || !isn.empty())
      return false;
    // Both forms share a union in CERT_ID, so dwIdChoice must match the member filled in, or the
    // caller would read the wrong one.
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
  // The implicit [0] tag stands in place of the SET tag, so `attrs` already holds the bare run of
  // attributes that DecodeAttributes expects. When the field is absent, reading goes on with the
  // signature algorithm.
  if (!seq.ReadOptional(0xA0, &attrs, &present) ||
      (present && !DecodeSignerAttributes(attrs, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, AuthAttrs))))
    return false;
  if (!ParseAlgorithm(&seq, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, HashEncryptionAlgorithm)) ||
      !seq.Read(tag::kOctetString, &sig))
    return false;
  // The signature keeps its encoded byte order here, unlike the certificate signature in
  // DecodeStruct, which is reversed by default.
  SetBlobExternal(fb, off + offsetof(CMSG_CMS_SIGNER_INFO, EncryptedHash), sig);
  if (!seq.ReadOptional(0xA1, &attrs, &present) ||
      (present && !DecodeSignerAttributes(attrs, fb, off + offsetof(CMSG_CMS_SIGNER_INFO, UnauthAttrs))))
    return false;
  return seq.empty();
}

// Works in two stages: the outer tag and length are checked first with their own error codes, then
// the case for the type fills the builder. A false return can leave a half-filled builder, which
// must not be output. Each case allocates its main record before anything that hangs from it,
// because the caller reads the start of the output as that structure.
bool DecodeStruct(ObjectType type, const uint8_t* p, size_t n, DWORD flags, FlatBuilder* fb, HRESULT* err) {
  Der in(p, n);
  uint8_t want = 0;
  switch (type) {
    case ObjectType::Cert: want = 0x30; break;
    case ObjectType::CertTbs: want = 0x30; break;
    case ObjectType::RequestTbs: want = 0x30; break;
    case ObjectType::Extensions: want = 0x30; break;
    case ObjectType::PublicKeyInfo: want = 0x30; break;
    case ObjectType::KeyUsage: want = tag::kBitString; break;
    case ObjectType::Attribute: want = 0x30; break;
    case ObjectType::MultiByteInteger: want = tag::kInteger; break;
    case ObjectType::SequenceOfAny: want = 0x30; break;
    case ObjectType::EnhancedKeyUsage: want = 0x30; break;
    case ObjectType::CmsSignerInfo: want = 0x30; break;
    case ObjectType::Unknown: *err = CRYPT_E_NOT_FOUND; return false;
  }
  // The length is tested before p[0] is read, because an empty input may come with a null pointer.
  // A key usage that starts with 04 instead of 03 ends here as a bad tag.
  if (n == 0 || p[0] != want) {
    *err = n == 0 ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_BADTAG;
    return false;
  }
  {
    // A separate reader measures the outer element, so `in` still stands at the start for the
    // cases below. For example, 30 05 02 is cut short and gives CRYPT_E_ASN1_EOD, while 30 00 00
    // has one byte left over and gives CRYPT_E_ASN1_CORRUPT.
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
  // The cases only return false: the error for a fault inside the structure has already been set.
  switch (type) {
    case ObjectType::Cert: {
      Der seq, tbs, whole, sig;
      // `whole` takes in the tag and length of the to-be-signed part, because the signature is
      // computed over the complete element, not just its content.
      if (!in.Read(tag::kSequence, &seq) || !seq.Read(tag::kSequence, &tbs, &whole)) return false;
      size_t off = fb->Alloc(sizeof(CERT_SIGNED_CONTENT_INFO));
      SetBlobExternal(fb, off + offsetof(CERT_SIGNED_CONTENT_INFO, ToBeSigned), whole);
      // The first content byte of a BIT STRING counts the unused bits in its last byte, so it must
      // exist and be at most 7.
      if (!ParseAlgorithm(&seq, fb, off + offsetof(CERT_SIGNED_CONTENT_INFO, SignatureAlgorithm)) ||
          !seq.Read(tag::kBitString, &sig) || !seq.empty() || sig.empty() || sig.data()[0] > 7)
        return false;
      size_t so = off + offsetof(CERT_SIGNED_CONTENT_INFO, Signature);
      Bytes bits(sig.data() + 1, sig.data() + sig.size());
      // CryptoAPI holds signatures with the least significant byte first. Content 00 11 22 33
      // means no unused bits and is given out as 33 22 11, or as 11 22 33 with the flag.
      if (!(flags & CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG)) std::reverse(bits.begin(), bits.end());
      fb->Set<DWORD>(so + offsetof(CRYPT_BIT_BLOB, cbData), static_cast<DWORD>(bits.size()));
      fb->Set<DWORD>(so + offsetof(CRYPT_BIT_BLOB, cUnusedBits), sig.data()[0]);
      // `bits` is a local that is gone on return, so its bytes are added to the builder even in
      // no-copy mode; an external blob would point at freed memory.
      if (!bits.empty()) fb->Point(so + offsetof(CRYPT_BIT_BLOB, pbData), fb->AddBytes(bits.data(), bits.size()));
      return true;
    }
    case ObjectType::CertTbs: {
      Der tbs;
      return in.Read(tag::kSequence, &tbs) && ParseTbsCertificate(tbs, fb);
    }
    case ObjectType::RequestTbs: {
      Der seq, ver, attrs;
      if (!in.Read(tag::kSequence, &seq) || !seq.Read(tag::kInteger, &ver) || ver.size() != 1) return false;
      size_t off = fb->Alloc(sizeof(CERT_REQUEST_INFO));
      fb->Set<DWORD>(off + offsetof(CERT_REQUEST_INFO, dwVersion), ver.data()[0]);
      Der spki, key;
      size_t pk = off + offsetof(CERT_REQUEST_INFO, SubjectPublicKeyInfo);
      // The order of these tests is the order of the encoding: subject, then the key's algorithm,
      // then its bits. Changing it would make the reads meet the wrong elements.
      if (!ParseName(&seq, fb, off + offsetof(CERT_REQUEST_INFO, Subject)) || !seq.Read(tag::kSequence, &spki) ||
          !ParseAlgorithm(&spki, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm)) ||
          !spki.Read(tag::kBitString, &key) || !spki.empty() ||
          !ParseBitString(key, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey)))
        return false;
      bool present;
      // `present` isn't consulted afterwards: a request without the [0] field is laid out through
      // the same call, which relies on `attrs` being empty then.
      if (!seq.ReadOptional(0xA0, &attrs, &present) || !seq.empty()) return false;
      return DecodeAttributes(attrs, fb, off + offsetof(CERT_REQUEST_INFO, cAttribute),
                              off + offsetof(CERT_REQUEST_INFO, rgAttribute));
    }
    case ObjectType::Extensions: {
      Der seq;
      size_t off = fb->Alloc(sizeof(CERT_EXTENSIONS));
      return in.Read(tag::kSequence, &seq) &&
             ParseExtensions(seq, fb, off + offsetof(CERT_EXTENSIONS, cExtension), off + offsetof(CERT_EXTENSIONS, rgExtension));
    }
    case ObjectType::PublicKeyInfo: {
      Der spki, key;
      size_t off = fb->Alloc(sizeof(CERT_PUBLIC_KEY_INFO));
      return in.Read(tag::kSequence, &spki) && ParseAlgorithm(&spki, fb, off + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm)) &&
             spki.Read(tag::kBitString, &key) && spki.empty() &&
             ParseBitString(key, fb, off + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey));
    }
    case ObjectType::KeyUsage: {
      Der bits;
      size_t off = fb->Alloc(sizeof(CRYPT_BIT_BLOB));
      return in.Read(tag::kBitString, &bits) && ParseBitString(bits, fb, off);
    }
    case ObjectType::Attribute: {
      size_t off = fb->Alloc(sizeof(CRYPT_ATTRIBUTE));
      // `in` is passed unread, since DecodeAttribute takes the outer SEQUENCE itself.
      return DecodeAttribute(&in, fb, off);
    }
    case ObjectType::MultiByteInteger: {
      Der c;
      // An INTEGER needs at least one content byte, so 02 00 is refused.
      if (!in.Read(tag::kInteger, &c) || c.empty()) return false;
      size_t off = fb->Alloc(sizeof(CRYPT_INTEGER_BLOB));
      // The content is big-endian and the blob little-endian, so 02 02 01 00 (256) becomes 00 01.
      // The converted bytes exist nowhere in the input, hence an owned blob.
      SetBlobOwned(fb, off, LittleEndianFromIntegerContent(c));
      return true;
    }
    case ObjectType::SequenceOfAny: {
      Der seq;
      if (!in.Read(tag::kSequence, &seq)) return false;
      std::vector<Der> items;
      if (!seq.Items(0, true, &items)) return false;
      size_t off = fb->Alloc(sizeof(CRYPT_SEQUENCE_OF_ANY));
      return LayOutArray(fb, off + offsetof(CRYPT_SEQUENCE_OF_ANY, cValue), off + offsetof(CRYPT_SEQUENCE_OF_ANY, rgValue),
                         items, sizeof(CRYPT_DER_BLOB), SetBlobAt(fb));
    }
    case ObjectType::EnhancedKeyUsage: {
      Der seq;
      size_t off = fb->Alloc(sizeof(CERT_ENHKEY_USAGE));
      return in.Read(tag::kSequence, &seq) &&
             DecodeOidList(seq, fb, off + offsetof(CERT_ENHKEY_USAGE, cUsageIdentifier),
                           off + offsetof(CERT_ENHKEY_USAGE, rgpszUsageIdentifier));
    }
    case ObjectType::CmsSignerInfo:
      return DecodeSignerInfo(&in, fb);
    case ObjectType::Unknown:
      break;
  }
  return false;
}

}  // namespace
}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                         DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo) {
  // The encoding type is tested as a bit, so it may be combined with the message encoding flag. A
  // null input with length 0 passes here and then fails as CRYPT_E_ASN1_EOD, or as
  // CRYPT_E_NOT_FOUND for an unknown type.
  if (!lpszStructType || (!pbEncoded && cbEncoded) || !pcbStructInfo || !(dwCertEncodingType & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // Without the no-copy flag the output holds copies of everything, so it outlives the input.
  FlatBuilder fb(!(dwFlags & CRYPT_DECODE_NOCOPY_FLAG) || (dwFlags & CRYPT_DECODE_ALLOC_FLAG));
  HRESULT err = 0;
  // The whole decode runs on a size query too, so malformed input already fails on that call.
  if (!DecodeStruct(ObjectTypeOf(lpszStructType), pbEncoded, cbEncoded, dwFlags, &fb, &err)) {
    SetLastError(static_cast<DWORD>(err));
    return FALSE;
  }
  // In this mode pvStructInfo receives a pointer to newly allocated memory; otherwise it is the
  // caller's own buffer, or null to ask for the size.
  if (dwFlags & CRYPT_DECODE_ALLOC_FLAG)
    return OutputAllocated(pDecodePara, fb.size(), [&](uint8_t* mem) { fb.CopyTo(mem); }, pvStructInfo, pcbStructInfo);
  return fb.Output(pvStructInfo, pcbStructInfo);
}

BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo) {
  // The allocate flag is cleared because this entry point has no decode parameters and treats
  // pvStructInfo as a plain buffer; with the flag set, a pointer would be written there instead.
  return CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded, cbEncoded,
                             dwFlags & ~CRYPT_DECODE_ALLOC_FLAG, nullptr, pvStructInfo, pcbStructInfo);
}
