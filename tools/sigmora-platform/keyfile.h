// Reading a private key file as other tools write it: PEM or DER; PKCS #1 and the other
// traditional forms, encrypted the PEM way (DEK-Info); PKCS #8, plain or encrypted (PBES1 and
// PBES2 with whichever cipher and PRF a provider offers, the legacy ones included).
#pragma once

#include <openssl/evp.h>

#include <string>

#include "platform/base/securebuffer.h"

namespace sigmora_platform {

enum class KeyStatus {
  kRead,
  kUnreadable,       // not a private key in any form read here
  kNeedsPassword,    // encrypted, and no password was given
  kWrongPassword,    // encrypted, and the password given does not open it
  kUnknownAlgorithm,  // the key, or its encryption, is of an algorithm no provider offers
  kOutOfMemory,       // the reading found no memory: nothing is known of the file
  kFileUnread         // the file could not be opened or read (its errno given): nothing is known of it
};

// The key, decoded in the program's own context (the caller frees it). `password` is null when
// none was given; the empty password is a password like any other. For kUnknownAlgorithm,
// `algorithm` gets "name (dotted OID)". The library's own console prompt for a pass phrase is
// never shown. The file is read whole first: a read that fails is kFileUnread with its errno in
// *readError, never taken for a file that holds no key.
KeyStatus ReadKeyFile(const std::string& file, const char* password, EVP_PKEY** key, std::string* algorithm,
                      int* readError);

// The bytes of the file (a pipe too), up to 16 MiB, read in pieces into buffers that are wiped as
// they are let go: a key's bytes. False with *readError set (errno) when it cannot be opened or read.
bool ReadWholeFile(const std::string& file, platform::SecureBuffer* out, int* readError);

// Whether the key file is encrypted, told from its form alone (no pass phrase is asked for or
// tried): PEM "ENCRYPTED PRIVATE KEY", a traditional PEM key with "Proc-Type: 4,ENCRYPTED", or DER
// of an encrypted PKCS #8 structure. False for a file that cannot be read.
bool KeyFileIsEncrypted(const std::string& file);

}  // namespace sigmora_platform
