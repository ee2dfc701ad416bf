// Encoding signed messages: streamed through the output callback in full pieces of one size,
// definite-length when the caller gives the content length and every signer's signature size is
// known in advance (the content as one OCTET STRING), indefinite-length BER otherwise (content as
// OCTET STRING segments); signer infos are made at the final update. Without a stream, DER in
// memory. Also the DER of a decoded message with its parts as kept, and its length computed
// without the content.
#include <algorithm>
#include <cstring>

#include "asn1/runtime/rtbersrc/rttaglen.h"
#include "platform/cert/der.h"
#include "platform/msg/internal.h"

namespace platform::msg {

using cert::PutRaw;
using cert::PutTlv;

namespace {

constexpr size_t kPiece = 64 * 1024;  // output pieces and content segments

// Identifier and length octets of a definite-length element, into hdr[asn1rt::kMaxHeader]
// right-aligned; returns their count.
size_t Header(uint8_t* hdr, uint8_t id, uint64_t len) {
  uint8_t* end = hdr + asn1rt::kMaxHeader;
  uint32_t n = asn1rt::PutDefLen(end, len);
  end[-1 - static_cast<int>(n)] = id;
  return n + 1;
}
void PutHeader(Bytes* out, uint8_t id, uint64_t len) {
  out->push_back(id);
  cert::PutLength(out, len);
}
// The size of a whole element of one identifier octet with `len` content octets.
uint64_t TlvSize(uint64_t len) {
  uint8_t hdr[asn1rt::kMaxHeader];
  return Header(hdr, 0, len) + len;
}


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
  // Definite length: the content length the caller announced and what came so far; the message
  // up to the content octets, made at the open; the size the certificates, CRLs and signer infos
  // after the content take (with each signature at its fixed size).
  bool definite = false;
  uint64_t declared = 0;
  uint64_t fed = 0;
  Bytes head;
  size_t tailSize = 0;
  Bytes output;  // the whole message, without a stream

  // Streamed output is gathered into one piece, handed over each time it is full: the callback
  // sees few, large writes, and the piece is allocated once and never cleared.
  std::unique_ptr<uint8_t[]> piece;
  size_t used = 0;

  HRESULT Emit(Message& m, const uint8_t* p, size_t n) {
    while (n) {
      size_t k = std::min(n, kPiece - used);
      std::memcpy(piece.get() + used, p, k);
      used += k;
      p += k;
      n -= k;
      if (used == kPiece) {
        if (HRESULT rc = Flush(m, false)) return rc;
      }
    }
    return 0;
  }
  HRESULT Flush(Message& m, bool final) {
    if (!final && !used) return 0;
    BOOL ok = m.stream.pfnStreamOutput(m.stream.pvArg, piece.get(), static_cast<DWORD>(used), final ? TRUE : FALSE);
    used = 0;
    if (!ok) {
      DWORD code = GetLastError();
      return code ? static_cast<HRESULT>(code) : E_FAIL;
    }
    return 0;
  }
};

void EncoderFree::operator()(Encoder* e) const { delete e; }

namespace {

// SignerInfos of every signer with a zero digest and a zero signature of the key's size: the size
// of the real ones when SignatureSizeFixed holds, an upper bound otherwise.
HRESULT EstimateSigners(const Encoder& enc, std::vector<Bytes>* out) {
  out->clear();
  Bytes digest;
  for (const auto& s : enc.signers) {
    const EVP_MD* md = DigestForOid(s->hashOid);
    if (!md) return NTE_BAD_ALGID;
    digest.assign(static_cast<size_t>(EVP_MD_get_size(md)), 0);
    Bytes signer;
    if (HRESULT rc = MakeSigner(s->info, enc.innerType, digest, &signer, true)) return rc;
    out->push_back(std::move(signer));
  }
  return 0;
}

// The certificates, CRLs and signer infos that follow the encapsulated content.
Bytes Tail(const SignedParts& sd, const std::vector<Bytes>& signers) {
  Bytes out, set;
  if (!sd.certs.empty()) {
    for (const Bytes& c : sd.certs) PutRaw(&set, c.data(), c.size());
    PutTlv(&out, 0xA0, set);
    set.clear();
  }
  if (!sd.crls.empty()) {
    for (const Bytes& c : sd.crls) PutRaw(&set, c.data(), c.size());
    PutTlv(&out, 0xA1, set);
    set.clear();
  }
  for (const Bytes& s : signers) PutRaw(&set, s.data(), s.size());
  PutTlv(&out, cert::tag::kSet, set);
  return out;
}

// The definite-length message around `contentLength` content octets held as one element
// (`contentId`, an OCTET STRING but in older messages), or without content when `withContent` is
// false: everything up to the content octets, given the size of the tail that follows them;
// returns the whole message's size.
uint64_t DefiniteHead(const SignedParts& sd, bool withContent, uint8_t contentId, uint64_t contentLength,
                      uint64_t tailSize, Bytes* head) {
  Bytes version, algs, set, signedOid, innerOid;
  PutTlv(&version, cert::tag::kInteger, Bytes{static_cast<uint8_t>(sd.version)});
  for (const Bytes& a : sd.digestAlgs) PutRaw(&set, a.data(), a.size());
  PutTlv(&algs, cert::tag::kSet, set);
  OidElement(kOidSigned, &signedOid);
  OidElement(sd.innerType.c_str(), &innerOid);
  const uint64_t octets = TlvSize(contentLength);
  const uint64_t encap = innerOid.size() + (withContent ? TlvSize(octets) : 0);
  const uint64_t signedData = version.size() + algs.size() + TlvSize(encap) + tailSize;
  const uint64_t info = signedOid.size() + TlvSize(TlvSize(signedData));
  head->clear();
  PutHeader(head, cert::tag::kSequence, info);
  PutRaw(head, signedOid.data(), signedOid.size());
  PutHeader(head, 0xA0, TlvSize(signedData));
  PutHeader(head, cert::tag::kSequence, signedData);
  PutRaw(head, version.data(), version.size());
  PutRaw(head, algs.data(), algs.size());
  PutHeader(head, cert::tag::kSequence, encap);
  PutRaw(head, innerOid.data(), innerOid.size());
  if (withContent) {
    PutHeader(head, 0xA0, octets);
    PutHeader(head, contentId, contentLength);
  }
  return TlvSize(info);
}

// With the content length known, the stream is definite-length when every signature's size is
// known now; a signer whose signature size varies (ECDSA, DSA) keeps the whole message
// indefinite-length, since its SignerInfo's length is not known before it is signed.
void PlanDefinite(Message& m) {
  Encoder& enc = *m.encoder;
  for (const auto& s : enc.signers) {
    if (!SignatureSizeFixed(s->info)) return;
  }
  std::vector<Bytes> signers;
  if (EstimateSigners(enc, &signers)) return;
  enc.tailSize = Tail(m.sd, signers).size();
  enc.declared = m.stream.cbContent;
  DefiniteHead(m.sd, !enc.detached, cert::tag::kOctetString, enc.declared, enc.tailSize, &enc.head);
  enc.definite = true;
}

}  // namespace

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
  if (m->hasStream) {
    m->encoder->piece.reset(new uint8_t[kPiece]);
    if (m->stream.cbContent != CMSG_INDEFINITE_LENGTH) PlanDefinite(*m);
  }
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
  if (enc.definite) return enc.Emit(m, enc.head.data(), enc.head.size());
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
  const Bytes tail = Tail(m.sd, m.sd.signers);
  if (enc.definite) {
    // The lengths went out at the start; the real signer infos must fill exactly what was reserved.
    if (tail.size() != enc.tailSize) return CRYPT_E_MSG_ERROR;
    return enc.Emit(m, tail.data(), tail.size());
  }
  Bytes out;
  EndOfContents(&out, enc.detached ? 1 : 3);  // [OCTET STRING, [0],] encapsulated content info
  PutRaw(&out, tail.data(), tail.size());
  EndOfContents(&out, 3);  // SignedData, [0], ContentInfo
  return enc.Emit(m, out.data(), out.size());
}

}  // namespace

HRESULT EncodeUpdate(Message& m, const BYTE* p, DWORD n, bool final) {
  Encoder& enc = *m.encoder;
  if (m.error) return m.error;
  if (enc.finished) return CRYPT_E_MSG_ERROR;
  HRESULT rc = 0;
  // With a definite length, content beyond the announced length, or short of it at the end, would
  // contradict the lengths already written.
  if (enc.definite && !enc.detached &&
      (n > enc.declared - enc.fed || (final && enc.fed + n != enc.declared))) {
    rc = CRYPT_E_MSG_ERROR;
  }
  for (auto& d : enc.digests) {
    if (!rc && n && EVP_DigestUpdate(d->ctx, p, n) != 1) rc = NTE_FAIL;
  }
  if (!rc && m.hasStream) {
    if (!enc.started) {
      enc.started = true;
      rc = StreamPrefix(m);
    }
    if (!rc && !enc.detached && enc.definite) {
      enc.fed += n;
      rc = enc.Emit(m, p, n);
    }
    for (size_t off = 0; !rc && !enc.detached && !enc.definite && off < n; off += kPiece) {
      size_t k = std::min<size_t>(kPiece, n - off);
      uint8_t hdr[asn1rt::kMaxHeader];
      size_t h = Header(hdr, cert::tag::kOctetString, k);
      rc = enc.Emit(m, hdr + asn1rt::kMaxHeader - h, h);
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
  Bytes oid;
  if (!OidElement(m.sd.innerType.c_str(), &oid)) return CRYPT_E_OID_FORMAT;
  const bool content = m.sd.eContentPresent && withContent;
  if (content && !m.keepContent && !m.encoding) return CRYPT_E_MSG_ERROR;  // streamed away
  const Bytes tail = Tail(m.sd, m.sd.signers);
  const uint8_t id = m.contentId == 0xFF ? cert::tag::kOctetString : m.contentId;
  DefiniteHead(m.sd, content, id, content ? m.content.size() : 0, tail.size(), out);
  if (content) PutRaw(out, m.content.data(), m.content.size());
  PutRaw(out, tail.data(), tail.size());
  return 0;
}

HRESULT EncodeAroundContent(const Message& m, uint64_t contentLength, Bytes* head, Bytes* tail) {
  Bytes oid;
  if (!OidElement(m.sd.innerType.c_str(), &oid)) return CRYPT_E_OID_FORMAT;
  *tail = Tail(m.sd, m.sd.signers);
  const uint8_t id = m.contentId == 0xFF ? cert::tag::kOctetString : m.contentId;
  head->clear();
  DefiniteHead(m.sd, m.sd.eContentPresent, id, m.sd.eContentPresent ? contentLength : 0, tail->size(), head);
  return 0;
}

DWORD SignedEncodedLength(DWORD flags, const CMSG_SIGNED_ENCODE_INFO* info, LPSTR innerType, DWORD cbData) {
  // The length is computed, not encoded: the content is never held. Exact for signers of a fixed
  // signature size; an upper bound with the others (their signatures counted at the largest).
  std::unique_ptr<Message> m(static_cast<Message*>(OpenSignedEncoder(flags, info, innerType, nullptr)));
  if (!m) return 0;
  std::vector<Bytes> signers;
  if (HRESULT rc = EstimateSigners(*m->encoder, &signers)) {
    Fail(rc);
    return 0;
  }
  Bytes head;
  const uint64_t total = DefiniteHead(m->sd, m->sd.eContentPresent, cert::tag::kOctetString, cbData,
                                     Tail(m->sd, signers).size(), &head);
  if (total > 0xFFFFFFFFu) {
    Fail(E_OUTOFMEMORY);
    return 0;
  }
  return static_cast<DWORD>(total);
}

}  // namespace platform::msg
