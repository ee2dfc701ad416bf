// Certificates of the commands: the store commands (-copycert, -CSPcert, -delcert) and the PIN
// options of the commands that use a private key; the search itself is in core/CertSearch.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/CertSearch.h"
#include "core/Msgs.h"
#include "core/SecureBuffer.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"

// Copies every certificate of FoundCertList into a system store or into a file. With `binding`, a
// certificate the store holds already is bound to that key container in the store.
ErrorCode AddCertificatesToStore(bool der, bool toFile, bool currentUser, const char* name,
                                 const CRYPT_KEY_PROV_INFO* binding = nullptr);

// PIN options ("pin", "askpin").
bool HasPinOption();
bool ReadPin(const char* containerName, CSecureBuffer& pin);
ErrorCode SetProviderPin(HCRYPTPROV provider, DWORD keySpec);

// Reports (by `module`, at `line`) that the private key of `cert` could not be taken
// (0x20000136), after the system's reason its last error carries when there is one (no
// descriptor free, no memory, an input/output error in or no space left on the state folder of its
// container).
ErrorCode ReportNoPrivateKey(const char* module, uint32_t line, PCCERT_CONTEXT cert);
