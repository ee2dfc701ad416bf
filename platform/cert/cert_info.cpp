// CERT_INFO and CRL_INFO read from DER into flat structures whose blobs point into the
// element's own bytes; the pieces are shared with the object decoders.
#include "platform/cert/cert_info.h"

#include "platform/cert/names.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

namespace {

// Walks a certificate or CRL field by field: each reader takes the next element from a Der cursor
// and writes its result at an offset in a FlatBuilder. ParseCertificate and ParseCrl open the
// outer SEQUENCE, then fill one top structure from its signed part, and the smaller parsers fill
// nested structures at offsets added to the top one. The calls have to follow the field order of
// the encoding, because each read moves the cursor on. A false return stops the parse at once and
// can leave the builder partly filled, so its content counts only after success.
bool ParseTime(Der* in, FILETIME* ft) {
  uint8_t t;
  Der c;
  return in->ReadAny(&t, &c) && DerTimeToFileTime(t, c, ft);
}

// Extensions under an explicit context tag (`wrap`), when present.
bool ParseTaggedExtensions(Der* in, uint8_t wrap, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  Der extWrap, exts;
  bool present;
  if (!in->ReadOptional(wrap, &extWrap, &present)) return false;
  // Absent extensions are a success, and the count and array slots are then not written at all.
  if (!present) return true;
  return extWrap.Read(tag::kSequence, &exts) && extWrap.empty() && ParseExtensions(exts, fb, countSlot, arraySlot);
}

}  // namespace

// The blob refers to the bytes of the encoding, so those bytes have to outlive the finished
// structure.
void SetBlobExternal(FlatBuilder* fb, size_t off, const Der& d) {
  fb->Set<DWORD>(off + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(d.size()));
  fb->Ref(off + offsetof(CRYPTOAPI_BLOB, pbData), d.data(), d.size());
}

// For bytes that do not exist in the encoding in this form, such as a reversed serial number: they
// are placed in the builder itself. An empty value sets only the length and leaves the pointer
// unwritten.
void SetBlobOwned(FlatBuilder* fb, size_t off, const Bytes& b) {
  fb->Set<DWORD>(off + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(b.size()));
  if (!b.empty()) fb->Point(off + offsetof(CRYPTOAPI_BLOB, pbData), fb->AddBytes(b.data(), b.size()));
}

bool SetOid(FlatBuilder* fb, size_t slot, const Der& oidContent) {
  std::string text;
  if (!OidToText(oidContent, &text)) return false;
  fb->Point(slot, fb->AddString(text));
  return true;
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OID, parameters ANY OPTIONAL }
bool ParseAlgorithm(Der* in, FlatBuilder* fb, size_t off) {
  Der seq, oid;
  if (!in->Read(tag::kSequence, &seq) || !seq.Read(tag::kOid, &oid)) return false;
  if (!SetOid(fb, off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), oid)) return false;
  if (!seq.empty()) {
    uint8_t t;
    Der c;
    Der whole;
    // The parameters may be of any type, so the blob keeps their tag and length too: a NULL (05
    // 00) gives cbData 2. Absent parameters leave the blob unwritten.
    if (!seq.ReadAny(&t, &c, &whole) || !seq.empty()) return false;
    SetBlobExternal(fb, off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters), whole);
  }
  return true;
}

bool ParseName(Der* in, FlatBuilder* fb, size_t off) {
  Der content, whole;
  if (!in->Read(tag::kSequence, &content, &whole)) return false;
  if (!ValidateName(whole.data(), whole.size())) return false;
  // The blob is the whole encoded Name, header included; chain.cpp matches issuer to subject by
  // comparing these bytes.
  SetBlobExternal(fb, off, whole);
  return true;
}

bool ParseBitString(const Der& c, FlatBuilder* fb, size_t off) {
  // The first content byte counts the unused bits of the last byte, so it is 0 to 7, and must be 0
  // when no data follows. Content 04 B0 gives cbData 1, cUnusedBits 4 and pbData at B0.
  if (c.size() < 1 || c.data()[0] > 7 || (c.size() == 1 && c.data()[0] != 0)) return false;
  fb->Set<DWORD>(off + offsetof(CRYPT_BIT_BLOB, cbData), static_cast<DWORD>(c.size() - 1));
  fb->Ref(off + offsetof(CRYPT_BIT_BLOB, pbData), c.data() + 1, c.size() - 1);
  fb->Set<DWORD>(off + offsetof(CRYPT_BIT_BLOB, cUnusedBits), c.data()[0]);
  return true;
}

// Extensions ::= SEQUENCE OF SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool ParseExtensions(Der exts, FlatBuilder* fb, size_t countSlot, size_t arraySlot) {
  std::vector<Der> items;
  if (!exts.Items(tag::kSequence, false, &items) || items.size() > 10000) return false;
  // Every extension is read from its own copy of the cursor, and a single malformed one fails the
  // whole list.
  return LayOutArray(fb, countSlot, arraySlot, items, sizeof(CERT_EXTENSION), [fb](Der e, size_t off) {
    Der oid, crit, value;
    bool present;
    if (!e.Read(tag::kOid, &oid) || !e.ReadOptional(tag::kBoolean, &crit, &present)) return false;
    if (present && crit.size() != 1) return false;
    if (!e.Read(tag::kOctetString, &value) || !e.empty()) return false;
    if (!SetOid(fb, off + offsetof(CERT_EXTENSION, pszObjId), oid)) return false;
    // An absent flag means not critical; when present, any nonzero byte is normalised to TRUE.
    fb->Set<BOOL>(off + offsetof(CERT_EXTENSION, fCritical), present && crit.data()[0] ? TRUE : FALSE);
    // Only the content of the OCTET STRING is kept, so a reader such as HasUsage in chain.cpp can
    // start directly at the extension's own SEQUENCE.
    SetBlobExternal(fb, off + offsetof(CERT_EXTENSION, Value), value);
    return true;
  });
}

bool ParseSerial(Der* in, FlatBuilder* fb, size_t off) {
  Der c;
  if (!in->Read(tag::kInteger, &c) || c.empty()) return false;
  // DER stores integers with the high byte first and CryptoAPI with the low byte first, so content
  // 01 02 03 becomes 03 02 01. The reversed bytes need storage of their own.
  SetBlobOwned(fb, off, LittleEndianFromIntegerContent(c));
  return true;
}


bool ParseTbsCertificate(Der tbs, FlatBuilder* fb) {
  size_t ci = fb->Alloc(sizeof(CERT_INFO));
  Der verWrap, ver;
  bool present;
  DWORD version = 0;
  if (!tbs.ReadOptional(0xA0, &verWrap, &present)) return false;
  if (present) {
    // The version is an INTEGER inside an explicit [0] wrapper and runs from 0 (v1) to 2 (v3). A0
    // 03 02 01 02 gives dwVersion 2, and a missing wrapper gives 0.
    if (!verWrap.Read(tag::kInteger, &ver) || !verWrap.empty() || ver.size() != 1 || ver.data()[0] > 2) return false;
    version = ver.data()[0];
  }
  fb->Set<DWORD>(ci + offsetof(CERT_INFO, dwVersion), version);
  if (!ParseSerial(&tbs, fb, ci + offsetof(CERT_INFO, SerialNumber))) return false;
  if (!ParseAlgorithm(&tbs, fb, ci + offsetof(CERT_INFO, SignatureAlgorithm))) return false;
  if (!ParseName(&tbs, fb, ci + offsetof(CERT_INFO, Issuer))) return false;
  Der validity;
  FILETIME nb, na;
  if (!tbs.Read(tag::kSequence, &validity) || !ParseTime(&validity, &nb) || !ParseTime(&validity, &na) ||
      !validity.empty())
    return false;
  fb->Set(ci + offsetof(CERT_INFO, NotBefore), nb);
  fb->Set(ci + offsetof(CERT_INFO, NotAfter), na);
  if (!ParseName(&tbs, fb, ci + offsetof(CERT_INFO, Subject))) return false;
  Der spki, key;
  // The key info is embedded in CERT_INFO by value, so its fields are reached by adding offsets,
  // not through a pointer.
  size_t pk = ci + offsetof(CERT_INFO, SubjectPublicKeyInfo);
  if (!tbs.Read(tag::kSequence, &spki) || !ParseAlgorithm(&spki, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, Algorithm)) ||
      !spki.Read(tag::kBitString, &key) || !spki.empty() ||
      !ParseBitString(key, fb, pk + offsetof(CERT_PUBLIC_KEY_INFO, PublicKey)))
    return false;
  Der uid;
  // The unique identifiers are implicitly tagged: 0x81 and 0x82 replace the BIT STRING tag, so the
  // content goes straight to ParseBitString with no inner element to read.
  if (!tbs.ReadOptional(0x81, &uid, &present)) return false;
  if (present && !ParseBitString(uid, fb, ci + offsetof(CERT_INFO, IssuerUniqueId))) return false;
  if (!tbs.ReadOptional(0x82, &uid, &present)) return false;
  if (present && !ParseBitString(uid, fb, ci + offsetof(CERT_INFO, SubjectUniqueId))) return false;
  // The emptiness test has to come after the extensions are consumed; it rejects unknown fields
  // left at the end.
  return ParseTaggedExtensions(&tbs, 0xA3, fb, ci + offsetof(CERT_INFO, cExtension),
                               ci + offsetof(CERT_INFO, rgExtension)) &&
         tbs.empty();
}


// Bytes after the element are allowed, and *used tells the caller where it ends. It is set once
// the outer element is read, so it can be set even when the result is false.
bool ParseCertificate(const uint8_t* enc, size_t n, size_t* used, FlatBuilder* fb) {
  Der in(enc, n), cert, whole;
  if (!in.Read(tag::kSequence, &cert, &whole)) return false;
  *used = whole.size();
  Der tbs, sigAlg, sig;
  // The outer algorithm and signature must be present with the right tags, but are not decoded:
  // everything laid out comes from the signed part.
  if (!cert.Read(tag::kSequence, &tbs) || !cert.Read(tag::kSequence, &sigAlg) ||
      !cert.Read(tag::kBitString, &sig) || !cert.empty())
    return false;
  return ParseTbsCertificate(tbs, fb);
}

bool ParseCrl(const uint8_t* enc, size_t n, size_t* used, FlatBuilder* fb) {
  Der in(enc, n), crl, whole;
  if (!in.Read(tag::kSequence, &crl, &whole)) return false;
  *used = whole.size();
  Der tbs, sigAlg, sig;
  if (!crl.Read(tag::kSequence, &tbs) || !crl.Read(tag::kSequence, &sigAlg) || !crl.Read(tag::kBitString, &sig) ||
      !crl.empty())
    return false;
  size_t ci = fb->Alloc(sizeof(CRL_INFO));
  Der ver;
  bool present;
  if (!tbs.ReadOptional(tag::kInteger, &ver, &present)) return false;
  if (present) {
    // Unlike in a certificate, the version is a bare INTEGER with no wrapper, and only 0 (v1) and
    // 1 (v2) are accepted.
    if (ver.size() != 1 || ver.data()[0] > 1) return false;
    fb->Set<DWORD>(ci + offsetof(CRL_INFO, dwVersion), ver.data()[0]);
  }
  if (!ParseAlgorithm(&tbs, fb, ci + offsetof(CRL_INFO, SignatureAlgorithm))) return false;
  if (!ParseName(&tbs, fb, ci + offsetof(CRL_INFO, Issuer))) return false;
  FILETIME tu{}, nu{};
  if (!ParseTime(&tbs, &tu)) return false;
  fb->Set(ci + offsetof(CRL_INFO, ThisUpdate), tu);
  // nextUpdate is optional and may carry either of two time tags, so the tag is peeked at before
  // reading. ReadCrl in chain.cpp takes a zero NextUpdate as no end date.
  uint8_t t = tbs.PeekTag();
  if (t == tag::kUtcTime || t == tag::kGeneralizedTime) {
    if (!ParseTime(&tbs, &nu)) return false;
    fb->Set(ci + offsetof(CRL_INFO, NextUpdate), nu);
  }
  Der revoked;
  if (!tbs.ReadOptional(tag::kSequence, &revoked, &present)) return false;
  if (present) {
    std::vector<Der> items;
    // Fills one CRL_ENTRY. Its extensions are a plain SEQUENCE without a context tag, hence the
    // direct call to ParseExtensions, which allocates more space while the entry array is still
    // being filled; offsets, unlike pointers, stay usable through that.
    auto entry = [fb](Der e, size_t off) {
      FILETIME rd;
      if (!ParseSerial(&e, fb, off + offsetof(CRL_ENTRY, SerialNumber)) || !ParseTime(&e, &rd)) return false;
      fb->Set(off + offsetof(CRL_ENTRY, RevocationDate), rd);
      if (e.empty()) return true;
      Der exts;
      return e.Read(tag::kSequence, &exts) && e.empty() &&
             ParseExtensions(exts, fb, off + offsetof(CRL_ENTRY, cExtension), off + offsetof(CRL_ENTRY, rgExtension));
    };
    if (!revoked.Items(tag::kSequence, false, &items) ||
        !LayOutArray(fb, ci + offsetof(CRL_INFO, cCRLEntry), ci + offsetof(CRL_INFO, rgCRLEntry), items,
                     sizeof(CRL_ENTRY), entry))
      return false;
  }
  // CRL extensions sit under [0], where a certificate uses [3].
  return ParseTaggedExtensions(&tbs, 0xA0, fb, ci + offsetof(CRL_INFO, cExtension),
                               ci + offsetof(CRL_INFO, rgExtension)) &&
         tbs.empty();
}

}  // namespace platform::cert
