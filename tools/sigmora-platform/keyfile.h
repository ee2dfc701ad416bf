// Reading a private key file as other tools write it: PEM or DER; PKCS #1 and the other
// traditional forms, encrypted the PEM way (DEK-Info); PKCS #8, plain or encrypted (PBES1 and
// PBES2 with whichever cipher and PRF a provider offers, the legacy ones included).
#pragma once

#include <openssl/evp.h>

#include <string>

namespace sigmora_platform {

enum class KeyStatus {
  kRead,
  kUnreadable,     // not a key, or a password that does not open it
  kNeedsPassword,  // encrypted, and no password was given
};

// The key, decoded in the program's own context (the caller frees it); the password may be empty.
// The library's own console prompt for a pass phrase is never shown.
KeyStatus ReadKeyFile(const std::string& file, const char* password, EVP_PKEY** key);

}  // namespace sigmora_platform
