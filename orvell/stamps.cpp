#include "orvell/stamps.h"

#include <openssl/rand.h>

#include "orvell/paths.h"
#include "orvell/revocation.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/der.h"

namespace orvell {

namespace tag = platform::cert::tag;
using platform::cert::Der;
using platform::cert::PutTlv;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr char kOidTstInfo[] = "1.2.840.113549.1.9.16.1.4";

struct MsgClose {
  void operator()(void* m) const { CryptMsgClose(static_cast<HCRYPTMSG>(m)); }
};

// TimeStampReq { version 1, messageImprint, nonce, certReq TRUE }.
Bytes StampRequest(const Bytes& hash, Bytes* nonceOut) {
  Bytes oid, alg, imprint, body = {0x02, 0x01, 0x01};
  platform::cert::TextToOid(kOidSha256, &oid);
  PutTlv(&alg, tag::kOid, oid);
  alg.insert(alg.end(), {0x05, 0x00});
  imprint = DerSequence(alg);
  PutTlv(&imprint, tag::kOctetString, hash);
  Bytes im = DerSequence(imprint);
  body.insert(body.end(), im.begin(), im.end());
  uint8_t nonce[8];
  RAND_bytes(nonce, sizeof nonce);
  nonce[0] &= 0x7F;
  nonce[0] |= 0x01;
  PutTlv(&body, tag::kInteger, nonce, sizeof nonce);
  nonceOut->assign(nonce, nonce + sizeof nonce);
  body.insert(body.end(), {0x01, 0x01, 0xFF});
  return DerSequence(body);
}

}  // namespace

bool RequestStamp(const std::string& url, const Bytes& data, Bytes* token, std::string* why) {
  Bytes hash, answer, nonce, tokenNonce;
  if (!Digest(kOidSha256, data, &hash)) {
    platform::Fail(NTE_BAD_ALGID);
    return false;
  }
  if (!HttpPost(url, "application/timestamp-query", StampRequest(hash, &nonce), &answer, why)) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return false;
  }
  // TimeStampResp { status PKIStatusInfo, timeStampToken ContentInfo OPTIONAL }: granted (0) or
  // granted with modifications (1) with a token.
  Der in(answer.data(), answer.size()), resp, statusInfo, status, content, whole;
  if (!in.Read(tag::kSequence, &resp) || !resp.Read(tag::kSequence, &statusInfo) ||
      !statusInfo.Read(tag::kInteger, &status) || status.size() != 1 || status.data()[0] > 1 ||
      !resp.Read(tag::kSequence, &content, &whole)) {
    *why = url + " granted no time stamp";
    SetLastError(static_cast<DWORD>(CRYPT_E_BAD_MSG));
    return false;
  }
  token->assign(whole.data(), whole.data() + whole.size());
  time_t when = 0;
  if (!CheckStamp(*token, data, &when, &tokenNonce) || tokenNonce != nonce) {
    *why = url + " gave a time stamp that does not check or is not for this request";
    SetLastError(static_cast<DWORD>(CRYPT_E_BAD_MSG));
    return false;
  }
  return true;
}

bool CheckStamp(const Bytes& token, const Bytes& data, time_t* genTime, Bytes* nonce) {
  std::unique_ptr<void, MsgClose> msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), token.data(), static_cast<DWORD>(token.size()), TRUE)) return false;
  HCRYPTMSG m = msg.get();
  Bytes type, info, content;
  DWORD signers = 0, size = sizeof signers;
  if (!CryptMsgGetParam(m, CMSG_SIGNER_COUNT_PARAM, 0, &signers, &size) || signers != 1 ||
      !MsgParam(m, CMSG_INNER_CONTENT_TYPE_PARAM, 0, &type) || !MsgParam(m, CMSG_SIGNER_CERT_INFO_PARAM, 0, &info) ||
      !MsgParam(m, CMSG_CONTENT_PARAM, 0, &content))
    return false;
  if (type.back() != 0 || std::string(reinterpret_cast<const char*>(type.data())) != kOidTstInfo) return false;
  const std::vector<Bytes> pool = MessageCertificates(m);
  Bytes tsaDer;
  if (!FindCertificate(reinterpret_cast<const CERT_INFO*>(info.data()), pool, &tsaDer)) return false;
  PCCERT_CONTEXT tsa = CertCreateCertificateContext(kEncoding, tsaDer.data(), static_cast<DWORD>(tsaDer.size()));
  if (tsa == nullptr) return false;
  CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, 0, CMSG_VERIFY_SIGNER_CERT, const_cast<CERT_CONTEXT*>(tsa)};
  const bool signedOk = CryptMsgControl(m, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para) != FALSE;
  CertFreeCertificateContext(tsa);
  TstInfo tst;
  Bytes hash;
  if (!signedOk || !DecodeTstInfo(content.data(), content.size(), &tst) || !Digest(tst.imprintAlg, data, &hash) ||
      hash != tst.imprint)
    return false;
  *genTime = static_cast<time_t>(platform::cert::FileTimeToUnix(tst.genTime));
  if (nonce != nullptr) *nonce = tst.nonce;
  std::vector<Bytes> path;
  int error = 0;
  return BuildPath(tsaDer, pool, *genTime, &path, &error);
}

}  // namespace orvell
