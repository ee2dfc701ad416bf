// The encodings of stores: reading a file or blob that holds a DER certificate or CRL, PEM or
// bare Base64 text, a PKCS #7 signed-data bundle (BER, indefinite lengths included) or our
// serialized store; saving a store as a serialized store or as a degenerate signed-data.
#include "platform/cert/store_formats.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "platform/base/pem.h"
#include "platform/base/textkind.h"
#include "platform/cert/binary_text.h"
#include "platform/cert/guard.h"
#include "platform/cert/records.h"
#include "platform/cert/store_folder.h"

namespace platform::cert {

namespace {

constexpr uint32_t kSerialMagic = 0x54524543;  // "CERT"
constexpr uint32_t kCertElementId = 32, kCrlElementId = 33;

// The blocks a store file holds: certificates (openssl's trusted form too), CRLs, PKCS #7.
bool StoreLabel(std::string_view label) {
  return pem::CertificateLabel(label) || pem::CrlLabel(label) || label == "PKCS7" || label == "CMS";
}

const uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

}  // namespace

int LoadPkcs7(Store* s, const uint8_t* p, size_t n) {
  Der in(p, n), ci, oid;
  uint8_t t;
  if (!in.ReadBer(&t, &ci) || t != tag::kSequence) return 0;
  if (!ci.ReadBer(&t, &oid) || t != tag::kOid) return 0;
  if (oid.size() != sizeof kSignedDataOid || std::memcmp(oid.data(), kSignedDataOid, oid.size()) != 0) return 0;
  Der wrap, sd;
  if (!ci.ReadBer(&t, &wrap) || t != 0xA0 || !wrap.ReadBer(&t, &sd) || t != tag::kSequence) return -1;
  Der version, digests, encap;
  if (!sd.ReadBer(&t, &version) || t != tag::kInteger || !sd.ReadBer(&t, &digests) || t != tag::kSet ||
      !sd.ReadBer(&t, &encap) || t != tag::kSequence)
    return -1;
  while (sd.PeekTag() == 0xA0 || sd.PeekTag() == 0xA1) {
    bool certs = sd.PeekTag() == 0xA0;
    Der set;
    if (!sd.ReadBer(&t, &set)) return -1;
    while (!set.empty()) {
      Der item, whole;
      if (!set.ReadBer(&t, &item, &whole)) return -1;
      if (t != tag::kSequence) continue;  // other certificate choices are not kept
      Element* e = NewElement(whole.data(), whole.size(), !certs);
      if (e) ListElement(s, e);
    }
  }
  return 1;
}

bool LoadSerialized(Store* s, const uint8_t* p, size_t n) {
  if (n < 8 || GetU32(p) != 0 || GetU32(p + 4) != kSerialMagic) return false;
  RecordReader r{p + 8, n - 8};
  std::map<DWORD, Bytes> pending;
  while (r.n) {
    uint32_t id, encoding, len;
    const uint8_t* v;
    if (!r.U32(&id) || !r.U32(&encoding) || !r.U32(&len) || !r.Take(len, &v)) return false;
    if (id == 0) break;
    if (id == kCertElementId || id == kCrlElementId) {
      Element* e = NewElement(v, len, id == kCrlElementId);
      if (!e) return false;
      e->props = std::move(pending);
      pending.clear();
      ListElement(s, e);
    } else {
      pending[id] = Bytes(v, v + len);
    }
  }
  return true;
}

Bytes SerializeStore(Store* s) {
  Bytes out;
  PutU32(&out, 0);
  PutU32(&out, kSerialMagic);
  ForEachElement(s, [&out](Element* e, bool crl) {
    for (const auto& [id, v] : e->props) {
      PutU32(&out, id);
      PutU32(&out, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
      PutU32(&out, static_cast<uint32_t>(v.size()));
      PutRaw(&out, v.data(), v.size());
    }
    PutU32(&out, crl ? kCrlElementId : kCertElementId);
    PutU32(&out, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
    PutU32(&out, e->Size());
    PutRaw(&out, e->encoded.data(), e->Size());
  });
  PutU32(&out, 0);
  PutU32(&out, 0);
  PutU32(&out, 0);
  return out;
}

Bytes Pkcs7Store(Store* s) {
  Bytes certs, crls;
  ForEachElement(s, [&certs, &crls](Element* e, bool crl) {
    PutRaw(crl ? &crls : &certs, e->encoded.data(), e->Size());
  });
  Bytes sd;
  const uint8_t version[] = {0x02, 0x01, 0x01};
  PutRaw(&sd, version, sizeof version);
  PutTlv(&sd, tag::kSet, nullptr, 0);
  const uint8_t dataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  PutTlv(&sd, tag::kSequence, dataOid, sizeof dataOid);
  if (!certs.empty()) PutTlv(&sd, 0xA0, certs);
  if (!crls.empty()) PutTlv(&sd, 0xA1, crls);
  PutTlv(&sd, tag::kSet, nullptr, 0);
  Bytes sdSeq, wrap, ci;
  PutTlv(&sdSeq, tag::kSequence, sd);
  PutTlv(&wrap, 0xA0, sdSeq);
  PutTlv(&ci, tag::kOid, kSignedDataOid, sizeof kSignedDataOid);
  PutRaw(&ci, wrap.data(), wrap.size());
  Bytes out;
  PutTlv(&out, tag::kSequence, ci);
  return out;
}

bool LoadBytesIntoStore(Store* s, const uint8_t* p, size_t n) {
  if (n == 0) {
    Fail(CRYPT_E_NO_MATCH);
    return false;
  }
  if (n >= 8 && GetU32(p) == 0 && GetU32(p + 4) == kSerialMagic) {
    if (!LoadSerialized(s, p, n)) {
      Fail(CRYPT_E_FILE_ERROR);
      return false;
    }
    return true;
  }
  // PEM blocks (certificates, CRLs, PKCS #7), read as openssl reads them: text around them and
  // blocks of other labels (keys, requests) are passed over, a block without its END line (or
  // with another label's) fails the file. Bare Base64: one body.
  const std::string_view file(reinterpret_cast<const char*>(p), n);
  const pem::Kind kind = pem::Tell(file);
  if (kind == pem::Kind::kPem) {
    std::vector<pem::Block> blocks;
    pem::Failure why = pem::Failure::kNone;
    if (pem::DecodeAll(file, StoreLabel, &blocks, &why)) {
      // Each block is what its label says: a certificate's label holds a certificate, a CRL's a CRL.
      for (const pem::Block& block : blocks) {
        const uint8_t* der = block.der.data();
        const size_t size = block.der.size();
        bool loaded = size > 0 && der[0] == tag::kSequence;
        if (loaded && (pem::CertificateLabel(block.label) || pem::CrlLabel(block.label))) {
          Element* e = NewElement(der, size, pem::CrlLabel(block.label));
          if (e) ListElement(s, e);
          loaded = e != nullptr;
        } else if (loaded) {
          loaded = LoadPkcs7(s, der, size) > 0;
        }
        if (!loaded) {
          Fail(CRYPT_E_ASN1_CORRUPT);
          return false;
        }
      }
      return true;
    }
    // Armour that breaks the rules, or armour without a block a store takes: refused as every
    // text input is. Other bytes go on to tell what they are not.
    if (why != pem::Failure::kNoStartLine || file.find("-----BEGIN ") != std::string_view::npos ||
        file.find("-----END ") != std::string_view::npos) {
      Fail(CRYPT_E_BAD_ENCODE);
      return false;
    }
  } else if (kind == pem::Kind::kBare) {
    // Words that happen to be letters only are passed over as any other file without a
    // certificate is.
    Bytes der;
    if (pem::Decode(file, StoreLabel, pem::TextKind(file), &der) && !der.empty() && der[0] == tag::kSequence)
      return LoadBytesIntoStore(s, der.data(), der.size());
  }
  // DER, or bytes that are neither: a DER file cut short or damaged tells how.
  if (p[0] == tag::kSequence) {
    if (Element* e = NewElement(p, n, false)) {
      ListElement(s, e);
      return true;
    }
    if (Element* e = NewElement(p, n, true)) {
      ListElement(s, e);
      return true;
    }
    int r = LoadPkcs7(s, p, n);
    if (r > 0) return true;
    // A structure whose outer length runs past the end of the file was cut short.
    Der outer(p, n);
    uint8_t t;
    bool whole = outer.ReadBer(&t, nullptr);
    Fail(!whole ? CRYPT_E_ASN1_EOD : r < 0 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_NO_MATCH);
    return false;
  }
  Fail(CRYPT_E_NO_MATCH);
  return false;
}

}  // namespace platform::cert
