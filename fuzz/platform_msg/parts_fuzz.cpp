// A valid signed message with one of its parts replaced by the input, so that mutations reach
// the code behind the outer structure: the signer info, its identifier, signed or unsigned
// attributes, the certificates or CRLs, the digest algorithms, the encapsulated content. The
// message is fed whole or in chunks, in DER or with every length indefinite, streamed or not,
// attached or detached; then every parameter is read and the signer verified with its real key.
// Input: one byte choosing the part and the form, one byte for the chunk size, the part's bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/platform_msg/read_params.h"
#include "fuzz/platform_msg/scratch_home.h"
#include "platform/cert/der.h"
#include "platform/csp/wincrypt_csp.h"

namespace {

using Bytes = std::vector<uint8_t>;
using platform::cert::Der;

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
const char kContent[] = "content of the skeleton message";

Bytes Of(const Der& d) { return Bytes(d.data(), d.data() + d.size()); }

Bytes Tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  platform::cert::PutLength(&out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

void Append(Bytes* to, const Bytes& b) { to->insert(to->end(), b.begin(), b.end()); }

// The skeleton's parts, made once per process by signing with a fresh key.
struct Skeleton {
  bool ok = false;
  Bytes version, digestAlgs, encap, detachedEncap, signerHead, sid, digestAlg, signedAttrs, sigAlg, signature;
  std::vector<uint64_t> keyInfo;  // CERT_PUBLIC_KEY_INFO with what it points to
  const CERT_PUBLIC_KEY_INFO* key() const { return reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyInfo.data()); }
};

const Skeleton& TheSkeleton() {
  static Skeleton sk = [] {
    Skeleton s;
    if (!msgfuzz::UseScratchHome("parts-fuzz")) return s;
    HCRYPTPROV prov = 0;
    HCRYPTKEY key = 0;
    if (!CryptAcquireContextA(&prov, "parts", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET) ||
        !CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key)) {
      return s;
    }
    CryptDestroyKey(key);
    DWORD cb = 0;
    if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEnc, nullptr, &cb)) return s;
    s.keyInfo.resize(cb / 8 + 1);
    if (!CryptExportPublicKeyInfo(prov, AT_SIGNATURE, kEnc, reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(s.keyInfo.data()),
                                  &cb)) {
      return s;
    }
    static BYTE issuer[] = {0x30, 0x0f, 0x31, 0x0d, 0x30, 0x0b, 0x06, 0x03, 0x55,
                            0x04, 0x03, 0x0c, 0x04, 'f',  'u',  'z',  'z'};
    static BYTE serial[] = {0x01};
    CERT_INFO ci{};
    ci.Issuer = {sizeof issuer, issuer};
    ci.SerialNumber = {sizeof serial, serial};
    BYTE timeValue[] = {0x17, 0x0d, '2', '6', '0', '1', '0', '1', '0', '0', '0', '0', '0', '0', 'Z'};
    CRYPT_ATTR_BLOB tv{sizeof timeValue, timeValue};
    CRYPT_ATTRIBUTE signingTime{const_cast<LPSTR>("1.2.840.113549.1.9.5"), 1, &tv};
    CMSG_SIGNER_ENCODE_INFO si{};
    si.cbSize = CMSG_SIGNER_ENCODE_INFO_BASE_SIZE;
    si.pCertInfo = &ci;
    si.hCryptProv = prov;
    si.dwKeySpec = AT_SIGNATURE;
    si.HashAlgorithm.pszObjId = const_cast<LPSTR>("2.16.840.1.101.3.4.2.1");
    si.cAuthAttr = 1;
    si.rgAuthAttr = &signingTime;
    CMSG_SIGNED_ENCODE_INFO info{sizeof(info), 1, &si, 0, nullptr, 0, nullptr};
    HCRYPTMSG h = CryptMsgOpenToEncode(kEnc, 0, CMSG_SIGNED, &info, nullptr, nullptr);
    Bytes m;
    if (h && CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(kContent), sizeof kContent - 1, TRUE) &&
        CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, nullptr, &cb)) {
      m.resize(cb);
      if (!CryptMsgGetParam(h, CMSG_CONTENT_PARAM, 0, m.data(), &cb)) m.clear();
    }
    CryptMsgClose(h);
    CryptReleaseContext(prov, 0);
    // ContentInfo { type, [0] SignedData { version, algs, encap, signer infos { signer } } }
    Der all(m.data(), m.size()), ci2, type, explicitContent, sd, vc, v, algs, encapContent, set, body, signer, tc, ctype;
    if (!all.Read(0x30, &ci2) || !ci2.Read(0x06, &type) || !ci2.Read(0xA0, &explicitContent) ||
        !explicitContent.Read(0x30, &sd) || !sd.Read(0x02, &vc, &v) || !sd.Read(0x31, &algs) ||
        !sd.Read(0x30, &encapContent) || !sd.Read(0x31, &set) || !set.Read(0x30, &body, &signer)) {
      return s;
    }
    s.version = Of(v);
    s.digestAlgs = Of(algs);
    s.encap = Of(encapContent);
    if (!encapContent.Read(0x06, &tc, &ctype)) return s;
    s.detachedEncap = Of(ctype);
    Der c, ver, sid, alg, attrs, sigAlg, sig;
    uint8_t t;
    if (!body.Read(0x02, &c, &ver) || !body.ReadAny(&t, &c, &sid) || !body.Read(0x30, &c, &alg) ||
        !body.Read(0xA0, &attrs) || !body.Read(0x30, &c, &sigAlg) || !body.Read(0x04, &c, &sig)) {
      return s;
    }
    s.signerHead = Of(ver);
    s.sid = Of(sid);
    s.digestAlg = Of(alg);
    s.signedAttrs = Of(attrs);
    s.sigAlg = Of(sigAlg);
    s.signature = Of(sig);
    s.ok = true;
    return s;
  }();
  return sk;
}

// Every constructed element in indefinite form; false when the bytes are not DER throughout.
bool Indefinite(const Bytes& in, Bytes* out) {
  Der d(in.data(), in.size());
  while (!d.empty()) {
    uint8_t t;
    Der content, whole;
    if (!d.ReadAny(&t, &content, &whole)) return false;
    if (t & 0x20) {
      out->push_back(t);
      out->push_back(0x80);
      if (!Indefinite(Of(content), out)) return false;
      out->push_back(0);
      out->push_back(0);
    } else {
      Append(out, Of(whole));
    }
  }
  return true;
}

BOOL Discard(const void*, BYTE*, DWORD, BOOL) { return TRUE; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Skeleton& sk = TheSkeleton();
  if (!sk.ok) std::abort();
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = data[1] ? data[1] : SIZE_MAX;
  const Bytes part(data + 2, data + size);
  const bool detached = mode & 0x40;

  Bytes signer = sk.signerHead;
  Bytes encap = detached ? sk.detachedEncap : sk.encap;
  Bytes algs = sk.digestAlgs, certs, crls;
  switch (mode & 7) {
    case 0:  // the whole signer info
      signer = part;
      break;
    case 1:
      Append(&signer, part);  // in place of the identifier
      break;
    case 2:
      certs = Tlv(0xA0, part);
      break;
    case 3:
      crls = Tlv(0xA1, part);
      break;
    case 4:
      algs = part;
      break;
    case 5:
      encap = part;
      break;
    default:
      break;
  }
  if ((mode & 7) != 0) {
    if ((mode & 7) != 1) Append(&signer, sk.sid);
    Append(&signer, sk.digestAlg);
    Append(&signer, Tlv(0xA0, (mode & 7) == 6 ? part : sk.signedAttrs));
    Append(&signer, sk.sigAlg);
    Append(&signer, sk.signature);
    if ((mode & 7) == 7) Append(&signer, Tlv(0xA1, part));
    signer = Tlv(0x30, signer);
  }
  Bytes sd = sk.version;
  Append(&sd, Tlv(0x31, algs));
  Append(&sd, Tlv(0x30, encap));
  Append(&sd, certs);
  Append(&sd, crls);
  Append(&sd, Tlv(0x31, signer));
  Bytes content{0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  Append(&content, Tlv(0xA0, Tlv(0x30, sd)));
  Bytes message = Tlv(0x30, content);
  if (mode & 0x08) {
    Bytes ber;
    if (Indefinite(message, &ber)) message.swap(ber);
  }

  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Discard, nullptr};
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, detached ? CMSG_DETACHED_FLAG : 0, 0, 0, nullptr,
                                     (mode & 0x10) ? &stream : nullptr);
  if (!h) std::abort();
  bool ok = true;
  for (size_t off = 0; ok && off < message.size();) {
    size_t k = message.size() - off < chunk ? message.size() - off : chunk;
    ok = CryptMsgUpdate(h, message.data() + off, static_cast<DWORD>(k), off + k == message.size()) != 0;
    off += k;
  }
  if (ok && detached) CryptMsgUpdate(h, reinterpret_cast<const BYTE*>(kContent), sizeof kContent - 1, TRUE);
  msgfuzz::ReadParams(h, sk.key());
  CryptMsgClose(h);
  return 0;
}
