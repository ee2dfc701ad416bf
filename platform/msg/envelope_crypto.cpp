// Content encryption and key transport of enveloped messages (see envelope_crypto.h).
#include "platform/msg/envelope_crypto.h"

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace platform::msg {

struct ContentCipher::State {
  std::vector<uint8_t> algId;
  std::vector<uint8_t> key;
  bool encrypt = false;
};

ContentCipher::ContentCipher(std::unique_ptr<State> s) : s_(std::move(s)) {}
ContentCipher::~ContentCipher() = default;

std::unique_ptr<ContentCipher> ContentCipher::NewForEncrypt(const char*, const CRYPT_ALGORITHM_IDENTIFIER*) {
  SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
  return nullptr;
}

std::unique_ptr<ContentCipher> ContentCipher::NewForDecrypt(const uint8_t*, size_t, const uint8_t*, size_t) {
  SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
  return nullptr;
}

const std::vector<uint8_t>& ContentCipher::AlgorithmIdentifierDer() const { return s_->algId; }
const char* ContentCipher::AlgorithmOid() const { return ""; }

bool ContentCipher::Update(const uint8_t*, size_t, std::vector<uint8_t>*) {
  SetLastError(static_cast<DWORD>(NTE_BAD_KEY_STATE));
  return false;
}

bool ContentCipher::Final(std::vector<uint8_t>*) {
  SetLastError(static_cast<DWORD>(NTE_BAD_KEY_STATE));
  return false;
}

bool WrapKeyForRecipient(PCCERT_CONTEXT, const ContentCipher&, std::vector<uint8_t>*) {
  SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
  return false;
}

bool UnwrapKey(const uint8_t*, size_t, const uint8_t*, size_t, HCRYPTPROV, DWORD, std::vector<uint8_t>*) {
  SetLastError(static_cast<DWORD>(NTE_BAD_ALGID));
  return false;
}

}  // namespace platform::msg
