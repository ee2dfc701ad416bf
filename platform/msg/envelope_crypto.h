// The cryptography of enveloped messages: streaming content encryption and decryption of one
// EncryptedContentInfo (AES-CBC, 3DES-CBC, GOST 28147-89 CFB with its parameter set) and the
// key transport that carries the content key to each recipient (RSA PKCS #1 v1.5, GOST R 34.10
// key transport with VKO and the CryptoPro key wrap). Content keys are wiped when dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base/crypttypes.h"
#include "platform/base/types.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::msg {

// Every function below that returns false has set the platform's last error (NTE_BAD_ALGID,
// NTE_BAD_KEY, NTE_BAD_DATA, NTE_BAD_LEN, CRYPT_E_*).
class ContentCipher {
 public:
  // A fresh random key and IV for the algorithm (OID text). For GOST 28147-89 the parameter set
  // is hint->Parameters when it holds an OBJECT IDENTIFIER (DER) or a whole Gost28147-89-
  // Parameters, else the default set of the cipher. Null on failure.
  static std::unique_ptr<ContentCipher> NewForEncrypt(const char* algOid, const CRYPT_ALGORITHM_IDENTIFIER* hint);
  // From the contentEncryptionAlgorithm as received (the whole AlgorithmIdentifier DER) and the
  // decrypted content key. Null on failure.
  static std::unique_ptr<ContentCipher> NewForDecrypt(const uint8_t* algIdDer, size_t algIdLen, const uint8_t* key,
                                                      size_t keyLen);
  virtual ~ContentCipher();
  ContentCipher(const ContentCipher&) = delete;
  ContentCipher& operator=(const ContentCipher&) = delete;

  // The contentEncryptionAlgorithm the message carries (DER).
  const std::vector<uint8_t>& AlgorithmIdentifierDer() const;
  // The algorithm's OID text ("2.16.840.1.101.3.4.1.42", ...).
  const char* AlgorithmOid() const;

  // Appends the output of `n` more bytes to *out; any chunking gives the same output.
  bool Update(const uint8_t* in, size_t n, std::vector<uint8_t>* out);
  // The same into the caller's buffer of at least MaxOutput(n) bytes; *got: the bytes written.
  bool Update(const uint8_t* in, size_t n, uint8_t* out, size_t* got);
  size_t MaxOutput(size_t n) const;
  // Appends the last bytes; on decryption the padding is checked (NTE_BAD_DATA when wrong).
  // The cipher takes no more input afterwards.
  bool Final(std::vector<uint8_t>* out);

  struct State;

 private:
  friend bool WrapKeyForRecipient(PCCERT_CONTEXT, const ContentCipher&, std::vector<uint8_t>*);
  explicit ContentCipher(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

// The whole RecipientInfo (DER, the KeyTransRecipientInfo choice, recipient identified by issuer
// and serial number) that carries the cipher's key to `recipient`, replacing *ri.
bool WrapKeyForRecipient(PCCERT_CONTEXT recipient, const ContentCipher& cipher, std::vector<uint8_t>* ri);

// The content key from one received RecipientInfo (DER), with the private key of (prov, keySpec).
// `contentAlgDer` is the message's contentEncryptionAlgorithm, which the key must fit. The key
// replaces *key; the caller wipes it when done (or uses it for NewForDecrypt and wipes it then).
bool UnwrapKey(const uint8_t* riDer, size_t riLen, const uint8_t* contentAlgDer, size_t algLen, HCRYPTPROV prov,
               DWORD keySpec, std::vector<uint8_t>* key);

}  // namespace platform::msg
