// Encoding signed messages: streamed as indefinite-length BER through the output callback in
// bounded pieces (content as OCTET STRING segments, signer infos made at the final update), or
// as DER in memory without a stream. Also the DER of a decoded message with its parts as kept.
#include <algorithm>
#include <cstring>

#include "platform/cert/der.h"
#include "platform/msg/internal.h"

namespace platform::msg {

using cert::PutRaw;
using cert::PutTlv;

namespace {

constexpr size_t kPiece = 64 * 1024;  // output pieces and content segments


// One signer of the encode information, copied so the caller's records need not outlive the open.
struct OwnedSigner {
  CMSG_SIGNER_ENCODE_INFO info{};
  CERT_INFO certInfo{};
  Bytes issuer, serial, hashParams;
  std::string hashOid;
  std::vector<std::string> attrOids;
  std::vector<std::vector<Bytes>> attrValues;
  std::vector<std::vector<CRYPT_ATTR_BLOB>> attrBlobs;
  std::vector<CRYPT_ATTRIBUTE> auth, unauth;

  bool CopyFrom(const CMSG_SIGNER_ENCODE_INFO& si) {
    if (si.cbSize < CMSG_SIGNER_ENCODE_INFO_BASE_SIZE || !si.pCertInfo || !si.HashAlgorithm.pszObjId) return false;
    info = si;
    issuer.assign(si.pCertInfo->Issuer.pbData, si.pCertInfo->Issuer.pbData + si.pCertInfo->Issuer.cbData);
    serial.assign(si.pCertInfo->SerialNumber.pbData,
                  si.pCertInfo->SerialNumber.pbData + si.pCertInfo->SerialNumber.cbData);
    hashOid = si.HashAlgorithm.pszObjId;
    hashParams.assign(si.HashAlgorithm.Parameters.pbData,
                      si.HashAlgorithm.Parameters.pbData + si.HashAlgorithm.Parameters.cbData);
    size_t total = si.cAuthAttr + si.cUnauthAttr;
    attrOids.reserve(total);
    attrValues.reserve(total);
    attrBlobs.reserve(total);
    for (DWORD i = 0; i < si.cAuthAttr; ++i) {
      if (!Add(si.rgAuthAttr[i], &auth)) return false;
    }
    for (DWORD i = 0; i < si.cUnauthAttr; ++i) {
      if (!Add(si.rgUnauthAttr[i], &unauth)) return false;
    }
    certInfo.Issuer = {static_cast<DWORD>(issuer.size()), issuer.data()};
    certInfo.SerialNumber = {static_cast<DWORD>(serial.size()), serial.data()};
    info.pCertInfo = &certInfo;
    info.HashAlgorithm.pszObjId = hashOid.data();
    info.HashAlgorithm.Parameters = {static_cast<DWORD>(hashParams.size()), hashParams.data()};
    info.rgAuthAttr = auth.data();
    info.cAuthAttr = static_cast<DWORD>(auth.size());
    info.rgUnauthAttr = unauth.data();
    info.cUnauthAttr = static_cast<DWORD>(unauth.size());
    return true;
  }

  bool Add(const CRYPT_ATTRIBUTE& a, std::vector<CRYPT_ATTRIBUTE>* to) {
    if (!a.pszObjId || (a.cValue && !a.rgValue)) return false;
    attrOids.emplace_back(a.pszObjId);
    attrValues.emplace_back();
    attrBlobs.emplace_back();
    for (DWORD k = 0; k < a.cValue; ++k) {
      attrValues.back().emplace_back(a.rgValue[k].pbData, a.rgValue[k].pbData + a.rgValue[k].cbData);
    }
    for (Bytes& v : attrValues.back()) attrBlobs.back().push_back({static_cast<DWORD>(v.size()), v.data()});
    to->push_back({attrOids.back().data(), a.cValue, attrBlobs.back().data()});
    return true;
  }
};

}  // namespace

class Encoder {
 public:
  std::vector<std::unique_ptr<OwnedSigner>> signers;
  std::vector<std::unique_ptr<Digest>> digests;  // one per signer, in signer order
  std::string innerType = kOidData;
  bool detached = false;
  bool started = false;
  bool finished = false;
  Bytes pending;  // streamed output not yet handed over
  Bytes output;   // the whole message, without a stream

  HRESULT Emit(Message& m, const uint8_t* p, size_t n) {
    PutRaw(&pending, p, n);
    if (pending.size() >= kPiece) return Flush(m, false);
    return 0;
  }
  HRESULT Flush(Message& m, bool final) {
    if (!final && pending.empty()) return 0;
    BOOL ok = m.stream.pfnStreamOutput(m.stream.pvArg, pending.data(), static_cast<DWORD>(pending.size()),
                                       final ? TRUE : FALSE);
    pending.clear();
    if (!ok) {
      DWORD code = GetLastError();
      return code ? static_cast<HRESULT>(code) : E_FAIL;
    }
    return 0;
  }
};

void EncoderFree::operator()(Encoder* e) const { delete e; }

HCRYPTMSG OpenSignedEncoder(DWORD flags, const CMSG_SIGNED_ENCODE_INFO* info, LPSTR innerType,
                            PCMSG_STREAM_INFO stream) {
  if (!info || info->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO) || (info->cSigners && !info->rgSigners) ||
      (info->cCertEncoded && !info->rgCertEncoded) || (info->cCrlEncoded && !info->rgCrlEncoded)) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  auto m = std::make_unique<Message>();
  m->encoding = true;
  m->type = CMSG_SIGNED;
  m->flags = flags;
  if (stream) {
    if (!stream->pfnStreamOutput) {
      Fail(E_INVALIDARG);
      return nullptr;
    }
    m->hasStream = true;
    m->stream = *stream;
  }
  std::unique_ptr<Encoder, EncoderFree> enc(new Encoder());
  enc->detached = (flags & CMSG_DETACHED_FLAG) != 0;
  if (innerType) {
    Bytes check;
    if (!OidElement(innerType, &check)) {
      Fail(CRYPT_E_OID_FORMAT);
      return nullptr;
    }
    enc->innerType = innerType;
  }
  for (DWORD i = 0; i < info->cSigners; ++i) {
    auto s = std::make_unique<OwnedSigner>();
    if (!s->CopyFrom(info->rgSigners[i])) {
      Fail(E_INVALIDARG);
      return nullptr;
    }
    const EVP_MD* md = DigestForOid(s->hashOid);
    if (!md) {
      Fail(NTE_BAD_ALGID);
      return nullptr;
    }
    auto d = std::make_unique<Digest>();
    d->oid = s->hashOid;
    d->ctx = EVP_MD_CTX_new();
    if (!d->ctx || EVP_DigestInit_ex(d->ctx, md, nullptr) != 1) {
      Fail(NTE_FAIL);
      return nullptr;
    }
    // The digest algorithm set: each algorithm once, as given.
    Bytes alg, algContent;
    OidElement(s->hashOid.c_str(), &algContent);
    PutRaw(&algContent, s->hashParams.data(), s->hashParams.size());
    PutTlv(&alg, cert::tag::kSequence, algContent);
    if (std::find(m->sd.digestAlgs.begin(), m->sd.digestAlgs.end(), alg) == m->sd.digestAlgs.end()) {
      m->sd.digestAlgs.push_back(alg);
    }
    enc->signers.push_back(std::move(s));
    enc->digests.push_back(std::move(d));
  }
  std::sort(m->sd.digestAlgs.begin(), m->sd.digestAlgs.end(), cert::DerLess);
  for (DWORD i = 0; i < info->cCertEncoded; ++i) {
    const CERT_BLOB& b = info->rgCertEncoded[i];
    m->sd.certs.emplace_back(b.pbData, b.pbData + b.cbData);
  }
  for (DWORD i = 0; i < info->cCrlEncoded; ++i) {
    const CRL_BLOB& b = info->rgCrlEncoded[i];
    m->sd.crls.emplace_back(b.pbData, b.pbData + b.cbData);
  }
  m->sd.innerType = enc->innerType;
  m->sd.eContentPresent = !enc->detached;
  m->sd.version = enc->innerType == kOidData ? CMSG_SIGNED_DATA_V1 : CMSG_SIGNED_DATA_V3;
  m->keepContent = !m->hasStream;
  m->phase = Message::Phase::kMessage;
  m->encoder = std::move(enc);
  return m.release();
}

namespace {

// The header of an element of indefinite length.
void Indefinite(Bytes* out, uint8_t id) {
  out->push_back(id);
  out->push_back(0x80);
}
// End-of-contents octets closing `count` elements.
void EndOfContents(Bytes* out, size_t count) { out->resize(out->size() + 2 * count, 0); }

HRESULT MakeSigners(Message& m) {
  Encoder& enc = *m.encoder;
  m.sd.signers.clear();
  for (size_t i = 0; i < enc.signers.size(); ++i) {
    const Bytes* digest = nullptr;
    Digest& d = *enc.digests[i];
    if (d.value.empty()) {
      unsigned char out[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      if (EVP_DigestFinal_ex(d.ctx, out, &len) != 1) return NTE_FAIL;
      d.value.assign(out, out + len);
    }
    digest = &d.value;
    Bytes signer;
    if (HRESULT rc = MakeSigner(enc.signers[i]->info, enc.innerType, *digest, &signer)) return rc;
    m.sd.signers.push_back(std::move(signer));
  }
  return 0;
}

HRESULT StreamPrefix(Message& m) {
  Encoder& enc = *m.encoder;
  Bytes out, oid, set;
  Indefinite(&out, 0x30);
  OidElement(kOidSigned, &oid);
  PutRaw(&out, oid.data(), oid.size());
  Indefinite(&out, 0xA0);
  Indefinite(&out, 0x30);
  PutTlv(&out, cert::tag::kInteger, Bytes{static_cast<uint8_t>(m.sd.version)});
  for (const Bytes& a : m.sd.digestAlgs) PutRaw(&set, a.data(), a.size());
  PutTlv(&out, cert::tag::kSet, set);
  Indefinite(&out, 0x30);
  OidElement(enc.innerType.c_str(), &oid);
  PutRaw(&out, oid.data(), oid.size());
  if (!enc.detached) {
    Indefinite(&out, 0xA0);
    Indefinite(&out, 0x24);
  }
  return enc.Emit(m, out.data(), out.size());
}

HRESULT StreamSuffix(Message& m) {
  Encoder& enc = *m.encoder;
  Bytes out, set;
  EndOfContents(&out, enc.detached ? 1 : 3);  // [OCTET STRING, [0],] encapsulated content info
  if (!m.sd.certs.empty()) {
    for (const Bytes& c : m.sd.certs) PutRaw(&set, c.data(), c.size());
    PutTlv(&out, 0xA0, set);
    set.clear();
  }
  if (!m.sd.crls.empty()) {
    for (const Bytes& c : m.sd.crls) PutRaw(&set, c.data(), c.size());
    PutTlv(&out, 0xA1, set);
    set.clear();
  }
  for (const Bytes& s : m.sd.signers) PutRaw(&set, s.data(), s.size());
  PutTlv(&out, cert::tag::kSet, set);
  EndOfContents(&out, 3);  // SignedData, [0], ContentInfo
  return enc.Emit(m, out.data(), out.size());
}

}  // namespace

HRESULT EncodeUpdate(Message& m, const BYTE* p, DWORD n, bool final) {
  Encoder& enc = *m.encoder;
  if (m.error) return m.error;
  if (enc.finished) return CRYPT_E_MSG_ERROR;
  HRESULT rc = 0;
  for (auto& d : enc.digests) {
    if (n && EVP_DigestUpdate(d->ctx, p, n) != 1) rc = NTE_FAIL;
  }
  if (!rc && m.hasStream) {
    if (!enc.started) {
      enc.started = true;
      rc = StreamPrefix(m);
    }
    for (size_t off = 0; !rc && !enc.detached && off < n; off += kPiece) {
      size_t k = std::min<size_t>(kPiece, n - off);
      Bytes hdr;
      hdr.push_back(cert::tag::kOctetString);
      cert::PutLength(&hdr, k);
      rc = enc.Emit(m, hdr.data(), hdr.size());
      if (!rc) rc = enc.Emit(m, p + off, k);
    }
    if (!rc && final) {
      enc.finished = true;
      rc = MakeSigners(m);
      if (!rc) rc = StreamSuffix(m);
      if (!rc) rc = enc.Flush(m, true);
    }
  } else if (!rc) {
    if (!enc.detached) {
      if (m.content.size() + n > kMaxKeptContent) rc = E_OUTOFMEMORY;
      else m.content.insert(m.content.end(), p, p + n);
    }
    if (!rc && final) {
      enc.finished = true;
      rc = MakeSigners(m);
      if (!rc) rc = EncodeSignedMessage(m, true, &enc.output);
    }
  }
  if (final && !rc) m.phase = Message::Phase::kDone;
  if (rc) m.error = rc;
  return rc;
}

const Bytes* EncoderOutput(const Message& m) {
  if (!m.encoder || !m.encoder->finished || m.hasStream) return nullptr;
  return &m.encoder->output;
}

HRESULT EncodeSignedMessage(const Message& m, bool withContent, Bytes* out) {
  Bytes sd, set, encap, oid;
  PutTlv(&sd, cert::tag::kInteger, Bytes{static_cast<uint8_t>(m.sd.version)});
  for (const Bytes& a : m.sd.digestAlgs) PutRaw(&set, a.data(), a.size());
  PutTlv(&sd, cert::tag::kSet, set);
  if (!OidElement(m.sd.innerType.c_str(), &oid)) return CRYPT_E_OID_FORMAT;
  encap = oid;
  if (m.sd.eContentPresent && withContent) {
    if (!m.keepContent && !m.encoding) return CRYPT_E_MSG_ERROR;  // streamed away
    Bytes inner;
    inner.push_back(m.contentId == 0xFF ? cert::tag::kOctetString : m.contentId);
    cert::PutLength(&inner, m.content.size());
    PutRaw(&inner, m.content.data(), m.content.size());
    PutTlv(&encap, 0xA0, inner);
  }
  PutTlv(&sd, cert::tag::kSequence, encap);
  if (!m.sd.certs.empty()) {
    set.clear();
    for (const Bytes& c : m.sd.certs) PutRaw(&set, c.data(), c.size());
    PutTlv(&sd, 0xA0, set);
  }
  if (!m.sd.crls.empty()) {
    set.clear();
    for (const Bytes& c : m.sd.crls) PutRaw(&set, c.data(), c.size());
    PutTlv(&sd, 0xA1, set);
  }
  set.clear();
  for (const Bytes& s : m.sd.signers) PutRaw(&set, s.data(), s.size());
  PutTlv(&sd, cert::tag::kSet, set);
  Bytes seq, wrapped, content;
  PutTlv(&seq, cert::tag::kSequence, sd);
  OidElement(kOidSigned, &content);
  PutTlv(&content, 0xA0, seq);
  out->clear();
  PutTlv(out, cert::tag::kSequence, content);
  return 0;
}

DWORD SignedEncodedLength(DWORD flags, const CMSG_SIGNED_ENCODE_INFO* info, LPSTR innerType, DWORD cbData) {
  if (cbData > kMaxKeptContent) {
    Fail(E_OUTOFMEMORY);
    return 0;
  }
  std::unique_ptr<Message> m(static_cast<Message*>(OpenSignedEncoder(flags, info, innerType, nullptr)));
  if (!m) return 0;
  Bytes digest;
  for (auto& s : m->encoder->signers) {
    const EVP_MD* md = DigestForOid(s->hashOid);
    digest.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    Bytes signer;
    if (HRESULT rc = MakeSigner(s->info, m->encoder->innerType, digest, &signer, true)) {
      Fail(rc);
      return 0;
    }
    m->sd.signers.push_back(std::move(signer));
  }
  if (!(flags & CMSG_DETACHED_FLAG)) m->content.assign(cbData, 0);
  Bytes out;
  if (HRESULT rc = EncodeSignedMessage(*m, true, &out)) {
    Fail(rc);
    return 0;
  }
  return static_cast<DWORD>(out.size());
}

}  // namespace platform::msg
