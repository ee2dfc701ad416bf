// What the message fuzz targets do with a message once fed: every parameter of the first two
// indexes read with the whole size protocol (null, one byte short, exact), then the controls
// that verify and edit. Any break of the protocol aborts, so the fuzzer reports it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/base/lasterror.h"
#include "platform/msg/wincrypt_msg.h"

namespace msgfuzz {

inline void ReadParams(HCRYPTMSG h, const CERT_PUBLIC_KEY_INFO* key = nullptr) {
  static const DWORD params[] = {
      CMSG_TYPE_PARAM, CMSG_CONTENT_PARAM, CMSG_INNER_CONTENT_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM,
      CMSG_SIGNER_INFO_PARAM, CMSG_SIGNER_CERT_INFO_PARAM, CMSG_SIGNER_HASH_ALGORITHM_PARAM,
      CMSG_SIGNER_AUTH_ATTR_PARAM, CMSG_SIGNER_UNAUTH_ATTR_PARAM, CMSG_CERT_COUNT_PARAM, CMSG_CERT_PARAM,
      CMSG_CRL_COUNT_PARAM, CMSG_CRL_PARAM, CMSG_ENCRYPTED_DIGEST, CMSG_ENCODED_SIGNER, CMSG_ENCODED_MESSAGE,
      CMSG_VERSION_PARAM, CMSG_SIGNER_CERT_ID_PARAM, CMSG_CMS_SIGNER_INFO_PARAM, CMSG_ENVELOPE_ALGORITHM_PARAM,
      CMSG_RECIPIENT_COUNT_PARAM, CMSG_RECIPIENT_INFO_PARAM};
  for (DWORD p : params) {
    for (DWORD index = 0; index < 2; ++index) {
      DWORD cb = 0;
      SetLastError(0);
      if (!CryptMsgGetParam(h, p, index, nullptr, &cb)) {
        if (GetLastError() == 0) std::abort();  // a failure always says why
        continue;
      }
      std::vector<uint64_t> buf(cb / 8 + 2);
      if (cb > 0) {
        DWORD shortCb = cb - 1;
        if (CryptMsgGetParam(h, p, index, buf.data(), &shortCb)) std::abort();  // a short buffer never fits
        if (GetLastError() != ERROR_MORE_DATA || shortCb != cb) std::abort();   // and it is told the size
      }
      DWORD exact = cb;
      if (!CryptMsgGetParam(h, p, index, buf.data(), &exact)) std::abort();  // the size it asked for fits
      if (exact > cb) std::abort();
    }
  }
  CERT_INFO ci{};
  CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE, &ci);
  if (key) {
    for (DWORD index = 0; index < 2; ++index) {
      CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA v{sizeof(v), 0, index, CMSG_VERIFY_SIGNER_PUBKEY,
                                           const_cast<CERT_PUBLIC_KEY_INFO*>(key)};
      CryptMsgControl(h, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &v);
    }
  }
  BYTE attr[] = {0x30, 0x07, 0x06, 0x02, 0x2a, 0x03, 0x31, 0x01, 0x05};
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA ua{sizeof(ua), 0, {sizeof attr, attr}};
  if (CryptMsgControl(h, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &ua)) {
    DWORD cb = 0;
    CryptMsgGetParam(h, CMSG_ENCODED_MESSAGE, 0, nullptr, &cb);
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA du{sizeof(du), 0, 0};
    CryptMsgControl(h, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &du);
  }
  DWORD index = 0;
  CryptMsgControl(h, 0, CMSG_CTRL_DEL_SIGNER, &index);
  CryptMsgControl(h, 0, CMSG_CTRL_DEL_CERT, &index);
}

}  // namespace msgfuzz
