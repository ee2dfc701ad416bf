// Enveloped messages: encoding streams the ciphertext as OCTET STRING segments of an
// indefinite-length message; decoding holds ciphertext only until the decrypt control names the
// recipient (the header comes first, so this is what one update brought), then decrypts as the
// message streams in. The final callback follows the last plaintext, inside the update or the
// control that completes it.
#include <algorithm>
#include <cstring>

#include "asn1/runtime/asn1rt.h"
#include "asn1data/CryptographicMessageSyntax.h"
#include "platform/base/securebuffer.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/der.h"
#include "platform/cert/key_id.h"
#include "platform/msg/envelope_crypto.h"
#include "platform/msg/internal.h"

namespace platform::msg {

using cert::Der;
using cert::PutRaw;
using cert::PutTlv;

// The deleter lives here because envelope_crypto.h makes ContentCipher complete: deleting it
// through a mere forward declaration would skip the destructor that wipes the content key.
void CipherFree::operator()(ContentCipher* c) const { delete c; }

namespace {

// One size serves three ends: how much input the cipher takes per step, how long an encoded
// segment may get before the cipher's rounding, and how much output Emit gathers before it calls
// back.
constexpr size_t kPiece = 64 * 1024;

// Callers read 0 as success, so a callback or cipher call that fails without setting the last
// error still has to yield a nonzero code.
HRESULT LastErrorOr(HRESULT fallback) {
  DWORD code = GetLastError();
  return code ? static_cast<HRESULT>(code) : fallback;
}

// Plaintext to the callback, or kept without a stream.
HRESULT Plain(Message& m, const uint8_t* p, size_t n) {
  // The cipher may hold back a partial or last block and produce nothing; the stream callback is
  // not bothered with an empty piece then.
  if (n == 0) return 0;
  if (m.hasStream) {
    // The final flag is always FALSE here, since more plaintext can follow until the padding has
    // been checked; FinishDecryption leaves the closing call to FinalCallback.
    if (!m.stream.pfnStreamOutput(m.stream.pvArg, const_cast<BYTE*>(p), static_cast<DWORD>(n), FALSE)) {
      return LastErrorOr(E_FAIL);
    }
    return 0;
  }
  if (m.content.size() + n > kMaxKeptContent) return E_OUTOFMEMORY;
  m.content.insert(m.content.end(), p, p + n);
  return 0;
}

// Runs once per message, because the cipher refuses a second Final. It is reached from
// EnvelopeFinished when the key was known before the message ended, or from Decrypt when the
// message ended first. The remaining plaintext must go out before the final callback.
HRESULT FinishDecryption(Message& m) {
  Bytes out;
  if (!m.cipher->Final(&out)) return LastErrorOr(NTE_BAD_DATA);
  if (HRESULT rc = Plain(m, out.data(), out.size())) return rc;
  return FinalCallback(m);
}

// A recipient info's identifier: issuer and serial number (INTEGER contents), or a key identifier.
struct RecipientId {
  bool byIssuerSerial = false;
  Der issuer, serial, keyId, keyAlg;
};

// Steps over the version, then tells the two identifier forms apart by tag. The encrypted key
// after the algorithm is not read here; UnwrapKey parses that itself.
bool ParseRecipient(const Bytes& der, RecipientId* out) {
  Der all(der.data(), der.size()), seq, ver, ridContent, ridWhole;
  uint8_t t = 0;
  if (!all.Read(cert::tag::kSequence, &seq) || !seq.Read(cert::tag::kInteger, &ver) ||
      !seq.ReadAny(&t, &ridContent, &ridWhole)) {
    return false;
  }
  // A SEQUENCE is issuer and serial number; another tag is taken as the key identifier, so 80 14
  // followed by 20 octets gives a keyId of those 20 octets.
  if (t == 0x30) {
    Der name, nameWhole;
    if (!ridContent.Read(cert::tag::kSequence, &name, &nameWhole) || !ridContent.Read(cert::tag::kInteger, &out->serial)) {
      return false;
    }
    // The issuer is kept with its own SEQUENCE header, as CERT_INFO expects an encoded name, while
    // the serial number is kept as bare contents.
    out->issuer = nameWhole;
    out->byIssuerSerial = true;
  } else {
    out->keyId = ridContent;
  }
  Der alg;
  return seq.Read(cert::tag::kSequence, &alg, &out->keyAlg);
}

}  // namespace

// Works in two modes, chosen by whether Decrypt has installed a cipher: before that it only stores
// ciphertext, afterwards it decrypts and delivers at once. Decrypt also calls it to replay what
// was stored.
HRESULT EnvelopeContent(Message& m, const uint8_t* p, size_t n) {
  if (!m.cipher) {
    // Checked before appending, so a message whose recipient is never named cannot make the held
    // ciphertext grow past the limit.
    if (m.pendingCipherText.size() + n > kMaxKeptContent) return E_OUTOFMEMORY;
    m.pendingCipherText.insert(m.pendingCipherText.end(), p, p + n);
    return 0;
  }
  // In pieces, so that ciphertext held until the recipient was named needs no scratch its size.
  while (n > 0) {
    // For example, 150000 held octets are decrypted as 65536, 65536 and 18928, each delivered
    // before the next piece asks for the scratch buffer.
    const size_t piece = std::min(n, kPiece);
    uint8_t* out = m.Scratch(m.cipher->MaxOutput(piece));
    size_t got = 0;
    if (!m.cipher->Update(p, piece, out, &got)) return LastErrorOr(NTE_BAD_DATA);
    if (HRESULT rc = Plain(m, out, got)) return rc;
    p += piece;
    n -= piece;
  }
  return 0;
}

HRESULT EnvelopeFinished(Message& m) {
  if (!m.cipher) return 0;  // the decrypt control finishes it
  return FinishDecryption(m);
}

// Unwraps the content key, installs the cipher, and catches up with the ciphertext that has
// already arrived. Failures before the cipher is installed leave the message as it was, so the
// caller may try another recipient or key.
HRESULT Decrypt(Message& m, const CMSG_CTRL_DECRYPT_PARA* para) {
  if (!para || para->cbSize < sizeof(*para)) return E_INVALIDARG;
  // An installed cipher is the mark of a decrypted message, even if decrypting the held ciphertext
  // failed afterwards.
  if (m.cipher) return CRYPT_E_ALREADY_DECRYPTED;
  if (m.envAlg.empty()) return CRYPT_E_STREAM_MSG_NOT_READY;
  // The index is unsigned, so this one comparison also rejects every index when there are no
  // recipients.
  if (para->dwRecipientIndex >= m.recipients.size()) return CRYPT_E_INVALID_INDEX;
  const Bytes& ri = m.recipients[para->dwRecipientIndex];
  std::vector<uint8_t> key;
  if (!UnwrapKey(ri.data(), ri.size(), m.envAlg.data(), m.envAlg.size(), para->hCryptProv, para->dwKeySpec, &key)) {
    return LastErrorOr(NTE_BAD_KEY);
  }
  std::unique_ptr<ContentCipher> c = ContentCipher::NewForDecrypt(m.envAlg.data(), m.envAlg.size(), key.data(), key.size());
  // The cipher has made its own copy of the key by now. Wiping comes before the null check so that
  // the failure path leaves no copy in this buffer either.
  SecureWipe(key.data(), key.size());
  if (!c) return LastErrorOr(NTE_BAD_ALGID);
  // Must come before the replay below: without a cipher EnvelopeContent would just store the same
  // ciphertext again.
  m.cipher.reset(c.release());
  Bytes held;
  // The swap empties the pending buffer and lets the held ciphertext be freed when this function
  // returns.
  held.swap(m.pendingCipherText);
  if (HRESULT rc = EnvelopeContent(m, held.data(), held.size())) return rc;
  // If the message has already ended, EnvelopeFinished returned without doing anything and no
  // later update will finish the decryption, so it happens here. Otherwise the following updates
  // carry on with the new cipher.
  if (m.phase == Message::Phase::kDone) return FinishDecryption(m);
  return 0;
}

BOOL EnvelopedParam(Message& m, DWORD param, DWORD index, void* data, DWORD* cb) {
  switch (param) {
    case CMSG_ENVELOPE_ALGORITHM_PARAM: {
      if (m.envAlg.empty()) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
      // The algorithm and its parameters (the DER after the OID).
      Der all(m.envAlg.data(), m.envAlg.size()), seq, oid;
      std::string text;
      if (!all.Read(cert::tag::kSequence, &seq) || !seq.Read(cert::tag::kOid, &oid) || !cert::OidToText(oid, &text)) {
        return Fail(CRYPT_E_ASN1_CORRUPT);
      }
      platform::FlatBuilder fb(true);
      size_t off = fb.Alloc(sizeof(CRYPT_ALGORITHM_IDENTIFIER));
      fb.Point(off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, pszObjId), fb.AddString(text));
      // Reading the OID has moved seq past it, so what is left is the parameters element: for AES
      // an OCTET STRING of the IV, 2 + 16 = 18 octets.
      fb.Set<DWORD>(off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters) + offsetof(CRYPTOAPI_BLOB, cbData),
                    static_cast<DWORD>(seq.size()));
      fb.Ref(off + offsetof(CRYPT_ALGORITHM_IDENTIFIER, Parameters) + offsetof(CRYPTOAPI_BLOB, pbData), seq.data(),
             seq.size());
      return fb.Output(data, cb) ? TRUE : FALSE;
    }
    case CMSG_RECIPIENT_COUNT_PARAM: {
      // A separate flag is needed because an empty list is ambiguous: the recipients may not have
      // been read yet, or the message may really have none.
      if (!m.recipientsReached) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
      DWORD n = static_cast<DWORD>(m.recipients.size());
      return CopyOut(&n, sizeof n, data, cb);
    }
    case CMSG_RECIPIENT_INFO_PARAM: {
      if (!m.recipientsReached) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
      if (index >= m.recipients.size()) return Fail(CRYPT_E_INVALID_INDEX);
      RecipientId id;
      const Bytes& ri = m.recipients[index];
      // Key agreement, key-encryption-key, password and other recipients name no certificate by
      // issuer and serial.
      const bool keyTransport = !ri.empty() && ri[0] == cert::tag::kSequence;
      if (keyTransport && !ParseRecipient(ri, &id)) return Fail(CRYPT_E_ASN1_CORRUPT);
      // Issuer and serial number (little-endian) of a recipient named by them; a recipient named
      // by a key identifier gets it in the issuer name and an empty serial number. Recipients of
      // other kinds name no certificate.
      platform::FlatBuilder fb(true);
      size_t off = fb.Alloc(sizeof(CERT_INFO));
      Bytes issuer, serial;
      if (id.byIssuerSerial) {
        issuer.assign(id.issuer.data(), id.issuer.data() + id.issuer.size());
        // INTEGER contents are big-endian, CERT_INFO blobs little-endian: 12 34 becomes 34 12.
        serial = cert::LittleEndianFromIntegerContent(id.serial);
      } else if (keyTransport) {
        issuer = cert::KeyIdIssuerName(id.keyId.data(), id.keyId.size());
      }
      size_t is = off + offsetof(CERT_INFO, Issuer);
      fb.Set<DWORD>(is + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(issuer.size()));
      fb.Ref(is + offsetof(CRYPTOAPI_BLOB, pbData), issuer.data(), issuer.size());
      size_t sn = off + offsetof(CERT_INFO, SerialNumber);
      fb.Set<DWORD>(sn + offsetof(CRYPTOAPI_BLOB, cbData), static_cast<DWORD>(serial.size()));
      fb.Ref(sn + offsetof(CRYPTOAPI_BLOB, pbData), serial.data(), serial.size());
      return fb.Output(data, cb) ? TRUE : FALSE;
    }
    case CMSG_CONTENT_PARAM:
      if (m.encoding) {
        // When encoding without a stream, the content is the encoded message itself, which is
        // whole only after the final update. With a stream it went to the callback and nothing is
        // kept.
        if (m.phase != Message::Phase::kDone || m.hasStream) return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
        return CopyOut(m.content.data(), m.content.size(), data, cb);
      }
      // The end of the message is not enough when decoding: without a cipher only ciphertext is
      // held, and no plaintext exists yet.
      if (!m.cipher || m.phase != Message::Phase::kDone || m.hasStream) return Fail(CRYPT_E_NOT_DECRYPTED);
      return CopyOut(m.content.data(), m.content.size(), data, cb);
    case CMSG_INNER_CONTENT_TYPE_PARAM:
      // The size includes the terminating zero.
      return CopyOut(m.sd.innerType.c_str(), m.sd.innerType.size() + 1, data, cb);
    default:
      return Fail(CRYPT_E_INVALID_MSG_TYPE);
  }
}

// ---- Encoding ----

namespace {

// Emits bytes through the callback in pieces (or into the kept output without a stream).
HRESULT Emit(Message& m, const uint8_t* p, size_t n, bool final) {
  if (!m.hasStream) {
    if (m.content.size() + n > kMaxKeptContent) return E_OUTOFMEMORY;
    m.content.insert(m.content.end(), p, p + n);
    return 0;
  }
  // When encoding, this buffer holds output waiting for the callback rather than ciphertext
  // waiting for a key.
  Bytes& pending = m.pendingCipherText;
  pending.insert(pending.end(), p, p + n);
  // Small writes gather until 64 KiB are waiting. The message header therefore usually travels
  // with the first segment, and a full segment pushes the buffer over the threshold and empties
  // it.
  if (!final && pending.size() < kPiece) return 0;
  BOOL ok = m.stream.pfnStreamOutput(m.stream.pvArg, pending.data(), static_cast<DWORD>(pending.size()),
                                     final ? TRUE : FALSE);
  pending.clear();
  return ok ? 0 : LastErrorOr(E_FAIL);
}

// Segments what the cipher's Final returns, at most one block, so one short segment in practice;
// empty data yields no segment at all.
HRESULT EmitSegments(Message& m, const Bytes& data) {
  for (size_t off = 0; off < data.size(); off += kPiece) {
    size_t k = std::min(kPiece, data.size() - off);
    Bytes hdr{cert::tag::kOctetString};
    cert::PutLength(&hdr, k);
    if (HRESULT rc = Emit(m, hdr.data(), hdr.size(), false)) return rc;
    if (HRESULT rc = Emit(m, data.data() + off, k, false)) return rc;
  }
  return 0;
}

// Encrypts the content in pieces of 64 KiB, each an OCTET STRING segment. The cipher writes into
// the scratch buffer behind room for the segment header, so that a segment goes to the callback
// as it is, without a copy, whenever nothing is waiting before it.
constexpr size_t kHeaderRoom = 8;

HRESULT EncryptSegments(Message& m, const uint8_t* p, size_t n) {
  while (n > 0) {
    const size_t piece = std::min(n, kPiece);
    uint8_t* buffer = m.Scratch(kHeaderRoom + m.cipher->MaxOutput(piece));
    size_t got = 0;
    if (!m.cipher->Update(p, piece, buffer + kHeaderRoom, &got)) return LastErrorOr(NTE_FAIL);
    p += piece;
    n -= piece;
    // Input shorter than a block may stay inside the cipher, as with 10 octets under AES-CBC; no
    // empty segment is written for it.
    if (got == 0) continue;
    Bytes hdr{cert::tag::kOctetString};
    cert::PutLength(&hdr, got);
    // The header is placed so that it ends exactly where the ciphertext begins. For 65536 octets
    // it is 04 83 01 00 00, five octets, so the segment starts at buffer + 3. A header longer than
    // kHeaderRoom would start before the buffer.
    uint8_t* segment = buffer + kHeaderRoom - hdr.size();
    std::memcpy(segment, hdr.data(), hdr.size());
    const size_t length = hdr.size() + got;
    // The direct call is allowed only with nothing pending; otherwise this segment would overtake
    // earlier output, such as the message header.
    if (m.hasStream && m.pendingCipherText.empty()) {
      if (!m.stream.pfnStreamOutput(m.stream.pvArg, segment, static_cast<DWORD>(length), FALSE)) {
        return LastErrorOr(E_FAIL);
      }
    } else if (HRESULT rc = Emit(m, segment, length, false)) {
      return rc;
    }
  }
  return 0;
}

}  // namespace

// Prepares everything that can fail early: the content key, its IV and the wrapped key for each
// recipient. Nothing is emitted until the first update. The caller owns the returned message; on
// failure it is freed here and the last error is set.
HCRYPTMSG OpenEnvelopedEncoder(DWORD flags, const CMSG_ENVELOPED_ENCODE_INFO* info, LPSTR innerType,
                               PCMSG_STREAM_INFO stream) {
  if (!info || info->cbSize < sizeof(CMSG_ENVELOPED_ENCODE_INFO) || !info->ContentEncryptionAlgorithm.pszObjId ||
      (info->cRecipients && !info->rgpRecipients) || (flags & CMSG_DETACHED_FLAG)) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  if (stream && !stream->pfnStreamOutput) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  auto m = std::make_unique<Message>();
  m->encoding = true;
  m->type = CMSG_ENVELOPED;
  m->flags = flags;
  if (stream) {
    m->hasStream = true;
    m->stream = *stream;
  }
  if (innerType) {
    // Only the validity of the OID matters here; the element is built again when the header is
    // written.
    Bytes check;
    if (!OidElement(innerType, &check)) {
      Fail(CRYPT_E_OID_FORMAT);
      return nullptr;
    }
    m->sd.innerType = innerType;
  }
  // The cipher comes before the recipients because it generates the content key that is wrapped
  // for each of them.
  std::unique_ptr<ContentCipher> c =
      ContentCipher::NewForEncrypt(info->ContentEncryptionAlgorithm.pszObjId, &info->ContentEncryptionAlgorithm);
  if (!c) return nullptr;  // the cipher set the error
  m->envAlg = c->AlgorithmIdentifierDer();
  for (DWORD i = 0; i < info->cRecipients; ++i) {
    if (!info->rgpRecipients[i]) {
      Fail(E_INVALIDARG);
      return nullptr;
    }
    // A temporary context around the caller's CERT_INFO is enough, since WrapKeyForRecipient reads
    // nothing but pCertInfo.
    CERT_CONTEXT ctx{};
    ctx.dwCertEncodingType = X509_ASN_ENCODING;
    ctx.pCertInfo = info->rgpRecipients[i];
    std::vector<uint8_t> ri;
    if (!WrapKeyForRecipient(&ctx, *c, &ri)) return nullptr;
    m->recipients.push_back(std::move(ri));
  }
  m->cipher.reset(c.release());
  m->recipientsReached = true;
  return m.release();
}

HRESULT EnvelopeEncodeUpdate(Message& m, const BYTE* p, DWORD n, bool final) {
  // The first error sticks: part of the output may already be with the callback, so the encoding
  // cannot be resumed.
  if (m.error) return m.error;
  if (m.phase == Message::Phase::kDone) return CRYPT_E_MSG_ERROR;
  HRESULT rc = 0;
  // The header is written on the first update even if that brings no content, so a single empty
  // final update still gives a complete message.
  if (!m.envStreamStarted) {
    m.envStreamStarted = true;
    // Each 0x80 length opened in this block needs its own two zero octets at the end; adding or
    // removing a level means changing the trailer below as well.
    Bytes out{0x30, 0x80}, oid, set;
    OidElement(kOidEnveloped, &oid);
    PutRaw(&out, oid.data(), oid.size());
    out.push_back(0xA0);
    out.push_back(0x80);
    out.push_back(0x30);
    out.push_back(0x80);
    PutTlv(&out, cert::tag::kInteger, Bytes{0});
    // A SET OF is ordered by encoding in DER. Sorting a copy keeps m.recipients in the caller's
    // order, which the index of CMSG_RECIPIENT_INFO_PARAM refers to.
    std::vector<Bytes> sorted = m.recipients;
    std::sort(sorted.begin(), sorted.end(), cert::DerLess);
    for (const Bytes& r : sorted) PutRaw(&set, r.data(), r.size());
    PutTlv(&out, cert::tag::kSet, set);
    out.push_back(0x30);
    out.push_back(0x80);
    OidElement(m.sd.innerType.c_str(), &oid);
    PutRaw(&out, oid.data(), oid.size());
    PutRaw(&out, m.envAlg.data(), m.envAlg.size());
    // The encrypted content is a constructed [0], which is what lets the ciphertext follow as
    // separate OCTET STRING segments of unknown total length.
    out.push_back(0xA0);
    out.push_back(0x80);
    rc = Emit(m, out.data(), out.size(), false);
  }
  if (!rc) rc = EncryptSegments(m, p, n);
  if (!rc && final) {
    Bytes cipherText;
    // Final adds the last padded block: 32 octets of content under AES-CBC give 32 octets from the
    // update and 16 more here.
    if (!m.cipher->Final(&cipherText)) rc = LastErrorOr(NTE_FAIL);
    if (!rc) rc = EmitSegments(m, cipherText);
    // Five indefinite lengths are open, so 5 x 2 = 10 zero octets close them, innermost first.
    Bytes end(10, 0);  // [0], EncryptedContentInfo, EnvelopedData, [0], ContentInfo
    // The one call with the final flag; it flushes whatever is still pending, however little, and
    // tells the callback that the message is complete.
    if (!rc) rc = Emit(m, end.data(), end.size(), true);
    if (!rc) m.phase = Message::Phase::kDone;
  }
  if (rc) m.error = rc;
  return rc;
}

}  // namespace platform::msg
