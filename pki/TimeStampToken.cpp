/*
 * Decodes a time-stamp server's answer and the token in it, and checks the token's one signature
 * against a given certificate. CTimeStampResp::DecodeStatus takes the status and the token's
 * bytes, brought to DER by TokenAsDer; ParseToken hands those bytes to CTimeStampToken::Parse,
 * which opens them as a signed message and lifts the TSTInfo, attributes and certificates into
 * plain members. The message handle stays open in the token because VerifySigner works on it, so
 * Parse must have succeeded first.
 */
#include "pki/TimeStampToken.h"

#include <cstring>

#include "asn1data/PKIXTSP.h"
#include "pki/Asn1Wrap.h"
#include "pki/TspErrors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/der.h"

namespace Tessaviro::PKI {

using namespace Tessaviro::ASN1;
using platform::cert::Der;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// A parameter of signer 0 or of the message, size first; false with the last error set.
bool GetParam(HCRYPTMSG m, DWORD parameter, DWORD index, CBlob& out) {
  // The second call may write fewer bytes than the first announced, so the value is cut to the
  // final count. `out` is replaced only on success; a size of zero gives an empty value, not a
  // failure.
  DWORD cb = 0;
  if (!CryptMsgGetParam(m, parameter, index, nullptr, &cb)) return false;
  CBlob value(cb);
  if (cb && !CryptMsgGetParam(m, parameter, index, value.pbData(), &cb)) return false;
  value.resize(cb);
  out.swap(value);
  return true;
}

// The signer's attributes of one kind; none when the signer has none.
std::optional<std::vector<CAttribute>> GetAttributes(HCRYPTMSG m, DWORD parameter) {
  DWORD cb = 0;
  if (!CryptMsgGetParam(m, parameter, 0, nullptr, &cb)) {
    // Only this error means that the signer has no such attributes; any other is a real failure
    // and is thrown, so that it can't pass for an absent list.
    if (LastErrorHr() == CRYPT_E_ATTRIBUTES_MISSING) return std::nullopt;
    ThrowLastError();
  }
  if (cb == 0) return std::nullopt;
  // The CRYPT_ATTRIBUTES written here holds pointers into this same buffer, so the list has to be
  // read before the buffer goes away.
  GrowableBuffer buffer(cb);
  if (!CryptMsgGetParam(m, parameter, 0, buffer.data(), &cb)) ThrowLastError();
  return ReadAttributes(*reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data()));
}

// The [0] tsa element of a TSTInfo, sliced from its encoding (it is only shown, never rebuilt).
std::optional<CBlob> SliceTsa(const CBlob& tstInfo) {
  Der in(tstInfo.pbData(), tstInfo.cbData()), seq;
  if (!in.Read(platform::cert::tag::kSequence, &seq)) return std::nullopt;
  while (!seq.empty()) {
    uint8_t t = 0;
    Der content, whole;
    if (!seq.ReadAny(&t, &content, &whole)) return std::nullopt;
    // Only direct children of the SEQUENCE are looked at, so a 0xA0 deeper inside another field
    // isn't mistaken for the tsa. The slice is the whole inner element with its own tag and
    // length, without the [0] wrapper.
    if (t == 0xA0) {
      Der inner = content, name;
      if (!inner.ReadAny(nullptr, nullptr, &name)) return std::nullopt;
      return CBlob(name.data(), static_cast<DWORD>(name.size()));
    }
  }
  return std::nullopt;
}

// Bounds the recursion of JoinSegments and AppendAsDer together, since each passes its depth on:
// levels 0 to 64 are read, the next one is refused.
constexpr int kMaxDerDepth = 64;

// The universal string types, whose constructed (segmented) form DER writes in one piece.
bool IsStringType(uint8_t id) {
  // The low five bits are the tag number and the top two the class. 0x24 gives number 4 in the
  // universal class, a segmented OCTET STRING; 0xA4 has number 4 too but is context-specific, so
  // its content is handled as nested elements.
  const uint8_t n = id & 0x1F;
  return (id & 0xC0) == 0 &&
         (n == 3 || n == 4 || n == 12 || (n >= 18 && n <= 22) || (n >= 25 && n <= 30));
}

// The contents of a constructed string's segments (each of the string's own type, or constructed
// again), joined. A BIT STRING's segments each begin with their count of unused bits, which only
// the last may have; the joined contents begin with that count once.
bool JoinSegments(Der segments, uint8_t id, platform::cert::Bytes* out, bool* unusedSeen, int depth) {
  if (depth > kMaxDerDepth) return false;
  const bool bits = (id & 0x1F) == 3;
  while (!segments.empty()) {
    uint8_t t = 0;
    Der c;
    if (!segments.ReadBer(&t, &c)) return false;
    // With id 0x04, a 0x24 segment is itself segmented and is entered, a 0x04 segment is appended,
    // and another tag fails the whole string.
    if (t == (id | 0x20)) {
      if (!JoinSegments(c, id, out, unusedSeen, depth + 1)) return false;
      continue;
    }
    if (t != id) return false;
    if (!bits) {
      platform::cert::PutRaw(out, c.data(), c.size());
      continue;
    }
    // Refused are a segment without its count, a segment after one that had unused bits, a count
    // above 7, and unused bits without a data byte. The count goes into out->front(), so the
    // caller must have put one byte there. Segments 00 AB and 04 C0 turn 00 into 00 AB, then into
    // 04 AB C0.
    if (c.empty() || *unusedSeen || c.data()[0] > 7 || (c.data()[0] && c.size() == 1)) return false;
    if (c.data()[0]) *unusedSeen = true;
    out->front() = c.data()[0];
    platform::cert::PutRaw(out, c.data() + 1, c.size() - 1);
  }
  return true;
}

// Appends the element at the front of `in` (BER) in DER's lengths and string forms; order and
// values are kept.
bool AppendAsDer(Der* in, platform::cert::Bytes* out, int depth) {
  if (depth > kMaxDerDepth || in->empty()) return false;
  const uint8_t* start = in->data();
  uint8_t id = 0;
  Der content;
  if (!in->ReadBer(&id, &content)) return false;
  // Tag numbers of 31 and above continue in further bytes while the high bit is set: for 1F 81 01
  // the loop stops with idLength 3. The identifier is copied as it came; only the length is
  // written anew.
  size_t idLength = 1;
  if ((id & 0x1F) == 0x1F)
    while (start[idLength++] & 0x80) {
    }
  platform::cert::Bytes inner;
  if (!(id & 0x20)) {
    platform::cert::PutRaw(out, start, idLength);
    platform::cert::PutLength(out, content.size());
    platform::cert::PutRaw(out, content.data(), content.size());
    return true;
  }
  if (IsStringType(id)) {
    const uint8_t primitive = id & ~0x20;
    bool unusedSeen = false;
    // The placeholder for the unused-bits count, which JoinSegments overwrites.
    if ((primitive & 0x1F) == 3) inner.push_back(0);
    if (!JoinSegments(content, primitive, &inner, &unusedSeen, depth + 1)) return false;
    platform::cert::PutTlv(out, primitive, inner);
    return true;
  }
  // The children are converted into `inner` first because the definite length in front of them is
  // known only afterwards: 30 80 02 01 05 00 00 becomes 30 03 02 01 05.
  while (!content.empty())
    if (!AppendAsDer(&content, &inner, depth + 1)) return false;
  platform::cert::PutRaw(out, start, idLength);
  platform::cert::PutLength(out, inner.size());
  platform::cert::PutRaw(out, inner.data(), inner.size());
  return true;
}

}  // namespace

bool TokenAsDer(const CBlob& encoded, CBlob& out) {
  Der in(encoded.pbData(), encoded.cbData());
  platform::cert::Bytes der;
  // Bytes left over after the first element fail the call too, and `out` is then untouched.
  if (!AppendAsDer(&in, &der, 0) || !in.empty()) return false;
  if (der.size() == encoded.cbData() && std::memcmp(der.data(), encoded.pbData(), der.size()) == 0) {
    out = encoded;
    return true;
  }
  out.assign(der.data(), static_cast<DWORD>(der.size()));
  return true;
}

void CTimeStampToken::Parse(const CBlob& encoded) {
  // A decoding error throws while the members still hold the previous token.
  CTimeStampToken fresh;  // filled here, moved in at the end
  CMsgHolder msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg.Get()) ThrowLastError();
  bool unknown = false;
  if (!CryptMsgUpdate(msg.Get(), encoded.pbData(), encoded.cbData(), TRUE)) {
    HRESULT hr = LastErrorHr();
    // A token with an unknown algorithm can still be opened and its values read; the flag set here
    // makes VerifySigner throw later.
    if (hr != CRYPT_E_UNKNOWN_ALGO && hr != NTE_BAD_ALGID) throw ATL::CAtlException(hr);
    unknown = true;
  }
  CBlob content;
  if (!GetParam(msg.Get(), CMSG_CONTENT_PARAM, 0, content)) ThrowLastError();
  if (content.cbData() == 0) throw ATL::CAtlException(TRUST_E_TIME_STAMP);
  // The content may still be wrapped in its OCTET STRING (tag 0x04). A TSTInfo is a SEQUENCE and
  // starts with 0x30, so the first byte tells the two apart.
  if (content.pbData()[0] == 0x04) content = DecodeOctetString(content);

  CBlob type;
  if (!GetParam(msg.Get(), CMSG_INNER_CONTENT_TYPE_PARAM, 0, type)) ThrowLastError();
  std::string typeText(reinterpret_cast<const char*>(type.pbData()), type.cbData());
  // The parameter's size counts the terminating NUL, which would make the comparison with
  // szOID_TSTINFO fail; going through c_str() cuts it off.
  typeText = typeText.c_str();
  if (typeText.empty()) throw ATL::CAtlException(TRUST_E_TIME_STAMP);
  if (typeText != szOID_TSTINFO) throw ATL::CAtlException(CRYPT_E_BAD_MSG);

  CBlob signer;
  if (!GetParam(msg.Get(), CMSG_ENCODED_SIGNER, 0, signer)) ThrowLastError();
  fresh.signerInfo = DecodeSignerInfo(signer);

  Decoded<asn1data::ASN1T_TSTInfo, asn1data::ASN1C_TSTInfo> tst(content.pbData(), content.cbData());
  tst.DecodeOrThrow();
  fresh.SetTstInfo(tst.value());
  if (tst.value().m & asn1data::ASN1T_TSTInfo::tsaPresent) fresh.tsaEncoded = SliceTsa(content);

  fresh.signedAttributes = GetAttributes(msg.Get(), CMSG_SIGNER_AUTH_ATTR_PARAM);
  fresh.unsignedAttributes = GetAttributes(msg.Get(), CMSG_SIGNER_UNAUTH_ATTR_PARAM);

  DWORD count = 0, cb = sizeof count;
  if (!CryptMsgGetParam(msg.Get(), CMSG_CERT_COUNT_PARAM, 0, &count, &cb)) ThrowLastError();
  // Without certificates the member stays empty as an optional, rather than holding an empty list.
  if (count) {
    std::vector<CBlob> certs;
    for (DWORD i = 0; i < count; ++i) {
      CBlob c;
      if (!GetParam(msg.Get(), CMSG_CERT_PARAM, i, c)) ThrowLastError();
      certs.push_back(std::move(c));
    }
    fresh.certificates = std::move(certs);
  }

  version = fresh.version;
  policy = std::move(fresh.policy);
  hashAlgorithm = fresh.hashAlgorithm;
  hashedMessage = fresh.hashedMessage;
  serialNumber = fresh.serialNumber;
  genTime = fresh.genTime;
  ordering = fresh.ordering;
  accuracy = fresh.accuracy;
  nonce = fresh.nonce;
  tsaEncoded = fresh.tsaEncoded;
  extensions = std::move(fresh.extensions);
  signedAttributes = std::move(fresh.signedAttributes);
  unsignedAttributes = std::move(fresh.unsignedAttributes);
  certificates = std::move(fresh.certificates);
  signerInfo = fresh.signerInfo;
  unknownAlgorithm = unknown;
  m_encoded = encoded;
  // The handle moves to the member together with the values above, so the message VerifySigner
  // checks is the one they were read from.
  m_message.Reset(msg.Release());
}

void CTimeStampToken::SetTstInfo(const asn1data::ASN1T_TSTInfo& r) {
  version = IntegerTextToUInt32(r.version);
  policy = OidToText(r.policy);
  hashAlgorithm.ReadRecord(r.messageImprint.hashAlgorithm);
  hashedMessage = BlobOf(r.messageImprint.hashedMessage);
  serialNumber = IntegerTextToBlob(r.serialNumber);
  genTime = r.genTime ? r.genTime : "";
  ordering = r.ordering != 0;
  // Each optional value is cleared before its presence bit is tested, so nothing from an earlier
  // record survives in a reused object.
  accuracy.reset();
  if (r.m & asn1data::ASN1T_TSTInfo::accuracyPresent) accuracy = ReadAccuracy(r.accuracy);
  nonce.reset();
  if (r.m & asn1data::ASN1T_TSTInfo::noncePresent) nonce = IntegerTextToBlob(r.nonce);
  extensions.reset();
  if (r.m & asn1data::ASN1T_TSTInfo::extensionsPresent) {
    CExtensions list;
    list.ReadRecord(r.extensions);
    extensions = std::move(list);
  }
}

TspAccuracy ReadAccuracy(const asn1data::ASN1T_Accuracy& record) {
  TspAccuracy a;
  if (record.m & asn1data::ASN1T_Accuracy::secondsPresent) a.seconds = static_cast<DWORD>(record.seconds);
  if (record.m & asn1data::ASN1T_Accuracy::millisPresent) a.millis = record.millis;
  if (record.m & asn1data::ASN1T_Accuracy::microsPresent) a.micros = record.micros;
  return a;
}

std::vector<CAttribute> ReadAttributes(const CRYPT_ATTRIBUTES& attributes) {
  std::vector<CAttribute> list;
  for (DWORD i = 0; i < attributes.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& in = attributes.rgAttr[i];
    CAttribute a(in.pszObjId ? in.pszObjId : "");
    for (DWORD v = 0; v < in.cValue; ++v) a.AddValue(CBlob(in.rgValue[v].pbData, in.rgValue[v].cbData));
    list.push_back(std::move(a));
  }
  return list;
}

CSignerInfo DecodeSignerInfo(const CBlob& der) {
  CSignerInfo out;
  DecodeRecord<asn1data::ASN1T_SignerInfo, asn1data::ASN1C_SignerInfo>(
      der.pbData(), der.cbData(), [&](const asn1data::ASN1T_SignerInfo& record) { ReadSignerInfo(record, out); });
  return out;
}

void CTimeStampToken::GetEncoded(CBlob& out) const {
  if (m_encoded.cbData() == 0) throw ATL::CAtlException(E_FAIL);
  out = m_encoded;
}

bool CTimeStampToken::VerifySigner(const CBlob& certificate) const {
  // Tested before the message is touched, so an unknown algorithm is reported as such and not as a
  // bad signature.
  if (unknownAlgorithm) throw ATL::CAtlException(CRYPT_E_UNKNOWN_ALGO);
  if (!m_message.Get()) throw ATL::CAtlException(E_FAIL);
  DWORD count = 0, cb = sizeof count;
  if (!CryptMsgGetParam(m_message.Get(), CMSG_SIGNER_COUNT_PARAM, 0, &count, &cb)) ThrowLastError();
  // Only signer 0 is checked below, so a message with no signer or with several is turned down
  // instead of being judged by its first.
  if (count != 1) return false;
  CCertContextHolder cert(CertCreateCertificateContext(kEncoding, certificate.pbData(), certificate.cbData()));
  if (!cert.Get()) ThrowLastError();
  // The CERT_INFO supplies the public key and also the issuer and serial number by which the
  // signer is matched.
  return CryptMsgControl(m_message.Get(), 0, CMSG_CTRL_VERIFY_SIGNATURE, cert.Get()->pCertInfo) != FALSE;
}

void CTimeStampResp::Decode(const CBlob& encoded) {
  // The status is stored before the token is parsed, so Status() and TokenBytes() remain usable
  // when ParseToken throws.
  DecodeStatus(encoded);
  ParseToken();
}

void CTimeStampResp::ParseToken() {
  if (m_tokenBytes.cbData() == 0) return;
  // m_token is set only after a successful Parse, so Token() doesn't return a half-read token.
  auto token = std::make_unique<CTimeStampToken>();
  token->Parse(m_tokenBytes);
  m_token = std::move(token);
}

void CTimeStampResp::DecodeStatus(const CBlob& encoded) {
  if (encoded.cbData() == 0 || !encoded.pbData()) throw ATL::CAtlException(E_INVALIDARG);
  // Old results go before decoding starts, so a failed decode can't leave the previous answer's
  // token beside a new status. Empty input is rejected earlier and leaves the object as it was.
  m_status = CPKIStatusInfo();
  m_token.reset();
  m_tokenBytes.clear();
  Decoded<asn1data::ASN1T_TimeStampResp, asn1data::ASN1C_TimeStampResp> resp(encoded.pbData(), encoded.cbData());
  resp.DecodeOrThrow();
  m_status.ReadRecord(resp.value().status);
  if (resp.value().m & asn1data::ASN1T_TimeStampResp::timeStampTokenPresent) {
    const ASN1OpenTypeValue& kept = resp.value().timeStampTokenEncoded;
    if (!kept.data || kept.numocts == 0) throw ATL::CAtlException(CRYPT_E_ASN1_INTERNAL);
    // A token in DER is handed on as the server sent it; one in another BER form (indefinite
    // lengths, segmented strings) is written again in DER, which is what an attribute value of a
    // signature must be.
    if (!TokenAsDer(CBlob(kept.data, kept.numocts), m_tokenBytes)) throw ATL::CAtlException(CRYPT_E_ASN1_INTERNAL);
  }
}

}  // namespace Tessaviro::PKI
