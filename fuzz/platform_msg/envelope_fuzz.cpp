// The enveloped-data cryptography on untrusted bytes: a RecipientInfo unwrapped with an RSA or a
// GOST key, and a content-encryption algorithm identifier with a key and ciphertext.
// Input: one byte choosing the case, two bytes (big-endian) giving the length of the first part,
// the first part, then the second.
#include <stdlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/platform_msg/scratch_home.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/msg/envelope_crypto.h"

namespace {

struct Keys {
  HCRYPTPROV rsa = 0, gost = 0;
};

// Key pairs in a scratch home, made once per process.
const Keys& TheKeys() {
  static Keys keys = [] {
    Keys k;
    if (!msgfuzz::UseScratchHome("envelope-fuzz")) return k;
    HCRYPTKEY key = 0;
    if (CryptAcquireContextA(&k.rsa, "rsa", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET) &&
        CryptGenKey(k.rsa, AT_KEYEXCHANGE, 1024u << 16, &key)) {
      CryptDestroyKey(key);
    }
    if (CryptAcquireContextA(&k.gost, "gost", nullptr, PROV_GOST_2012_256, CRYPT_NEWKEYSET) &&
        CryptGenKey(k.gost, AT_KEYEXCHANGE, 0, &key)) {
      CryptDestroyKey(key);
    }
    return k;
  }();
  return keys;
}

void Decrypt(const uint8_t* alg, size_t algLen, const uint8_t* key, size_t keyLen, const uint8_t* data, size_t n) {
  auto c = platform::msg::ContentCipher::NewForDecrypt(alg, algLen, key, keyLen);
  if (!c) return;
  std::vector<uint8_t> out;
  size_t half = n / 2;
  if (c->Update(data, half, &out) && c->Update(data + half, n - half, &out)) c->Final(&out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!data || size < 3) return 0;
  const Keys& keys = TheKeys();
  const int mode = data[0] % 3;
  size_t firstLen = (size_t{data[1]} << 8) | data[2];
  data += 3;
  size -= 3;
  if (firstLen > size) firstLen = size;
  const uint8_t* second = data + firstLen;
  const size_t secondLen = size - firstLen;
  if (mode == 2) {
    // algorithm identifier | key length, key, ciphertext
    if (secondLen == 0) return 0;
    size_t keyLen = std::min<size_t>(second[0] % 40, secondLen - 1);
    Decrypt(data, firstLen, second + 1, keyLen, second + 1 + keyLen, secondLen - 1 - keyLen);
    return 0;
  }
  // recipient info | content algorithm identifier
  std::vector<uint8_t> key;
  HCRYPTPROV prov = mode == 0 ? keys.rsa : keys.gost;
  if (platform::msg::UnwrapKey(data, firstLen, second, secondLen, prov, AT_KEYEXCHANGE, &key)) {
    Decrypt(second, secondLen, key.data(), key.size(), data, firstLen);
  }
  return 0;
}
