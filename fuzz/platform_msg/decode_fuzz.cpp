// A decoding message on untrusted bytes: the input is fed in chunks whose sizes come from the
// input itself, streamed or not, attached or detached; then every parameter is read with the size
// protocol and the controls are tried. Every failure must be a platform code, never a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/base/lasterror.h"
#include "platform/msg/wincrypt_msg.h"

namespace {

constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

BOOL Discard(const void*, BYTE*, DWORD, BOOL) { return TRUE; }

void ReadParams(HCRYPTMSG h) {
  static const DWORD params[] = {
      CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM,
      CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM, CMSG_SIGNER_HASH_ALGORITHM_PARAM,
      CMSG_SIGNER_AUTH_ATTR_PARAM, CMSG_SIGNER_UNAUTH_ATTR_PARAM, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM,
      CMSG_CRL_COUNT_PARAM, CMSG_CRL_PARAM, CMSG_ENCRYPTED_DIGEST, CMSG_ENCODED_SIGNER, CMSG_ENCODED_MESSAGE,
      CMSG_VERSION_PARAM, CMSG_SIGNER_CERT_ID_PARAM, CMSG_CMS_SIGNER_INFO_PARAM};
  for (DWORD p : params) {
    for (DWORD index = 0; index < 2; ++index) {
      DWORD cb = 0;
      if (!CryptMsgGetParam(h, p, index, nullptr, &cb)) {
        if (GetLastError() == 0) std::abort();  // a failure always says why
        continue;
      }
      std::vector<uint64_t> buf(cb / 8 + 1);
      if (!CryptMsgGetParam(h, p, index, buf.data(), &cb)) std::abort();  // the size it asked for fits
    }
  }
  CERT_INFO ci{};
  CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, &ci);
  BYTE attr[] = {0x30, 0x07, 0x06, 0x02, 0x2a, 0x03, 0x31, 0x01, 0x05};
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA ua{sizeof(ua), 0, {sizeof attr, attr}};
  if (CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &ua)) {
    DWORD cb = 0;
    CryptMsgGetParam(h, CMSG_ENCODED_MESSAGE, 0, nullptr, &cb);
  }
  DWORD index = 0;
  CryptMsgControl(h, 0, CMSG_CTRL_DEL_SIGNER, &index);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = 1 + data[1] % 97;
  data += 2;
  size -= 2;
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &Discard, nullptr};
  const DWORD flags = (mode & 1) ? CMSG_DETACHED_FLAG : 0;
  HCRYPTMSG h = CryptMsgOpenToDecode(kEnc, flags, 0, 0, nullptr, (mode & 2) ? &stream : nullptr);
  if (!h) std::abort();
  size_t off = 0;
  bool ok = true;
  while (ok) {
    size_t k = size - off < chunk ? size - off : chunk;
    ok = CryptMsgUpdate(h, data + off, static_cast<DWORD>(k), off + k == size) != 0;
    off += k;
    if (off == size) break;
  }
  if (ok && (mode & 1)) {
    static const BYTE detached[] = "detached content";
    CryptMsgUpdate(h, detached, sizeof detached - 1, TRUE);
  }
  ReadParams(h);
  CryptMsgClose(h);
  return 0;
}
