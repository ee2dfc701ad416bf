// The enrollment commands: the choice of a key container, the request and installation settings
// read from the command line, request building and answer installation, and the command handlers.
#pragma once

#include "core/Msgs.h"
#include "platform/base/types.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/com/com.h"
#include "platform/csp/wincrypt_csp.h"

inline constexpr char kModuleEnroll[] = ".\\Enroll";

// Lists the key containers of the provider (type, name or null for the type's default provider,
// flags 0 or CRYPT_MACHINE_KEYSET), numbered from 1, and lets the user pick one. 0 with *container
// set to a new[] copy of the chosen name (the caller deletes it); otherwise a reported code:
// 0x200002BD without containers, 0x20000064, the provider's last error, or ReadChoiceNumber's code.
ErrorCode ChooseKeyContainer(DWORD provType, const char* provName, DWORD flags, char** container);

// The settings of one request or installation, taken from the command line. BSTR fields are
// owned by the record; the PIN and the token password are wiped when it is freed. The PIN is
// wiped as soon as it has opened the existing key: from then on the record keeps the open key
// container instead, until the installation.
struct EnrollRequestParams {
  DWORD useExistingKey = 0;
  DWORD exportable = 0;
  BSTR subject = nullptr;
  BSTR signerThumbprint = nullptr;
  BSTR token = nullptr;
  char* tokenPassword = nullptr;
  unsigned char keySpecChoice = 0;  // 0 both (exchange key), 1 signature ("sg"), 2 exchange ("ex")
  DWORD providerType = 75;
  BSTR providerName = nullptr;
  BSTR container = nullptr;
  BSTR storeName = nullptr;
  BSTR usage = nullptr;
  DWORD providerFlags = 0;
  DWORD currentUser = 1;
  DWORD smimeCapabilities = 0;
  DWORD noCsp = 0;
  DWORD keySize = 0;
  char* pin = nullptr;
  HCRYPTPROV unlockedKey = 0;  // the existing key's container, opened with the PIN
};

// Takes the enrollment options out of OptionList (request options, installation options) and
// refuses what is left but "ext". Reports its failures. The record is freed by the caller either way.
ErrorCode ParseEnrollOptions(EnrollRequestParams& record, bool requestOptions, bool installOptions);
void FreeEnrollRequestParams(EnrollRequestParams& record);
// With an existing key and a PIN: the container opened and unlocked into record.unlockedKey (kept
// until the record is freed, so that the installation finds the key open) and the PIN wiped.
// Otherwise nothing, and 0.
ErrorCode AcquireProviderWithPin(EnrollRequestParams& record);

// Request type 1 (PKCS #10) or 2 (signed with the client certificate) as Base64 text; the
// record's container is filled in when it was absent. Reports its failures.
ErrorCode BuildCertificateRequest(DWORD type, EnrollRequestParams& record, BSTR* request);
// Adds the extension of every "ext" option's file to the object and takes the options out.
class NXEnroll;
ErrorCode AddRequestExtensions(NXEnroll* e);
// Installs a CA's answer (Base64 text of a PKCS #7 or a certificate). Reports its failures.
ErrorCode AcceptCertificateResponse(const EnrollRequestParams& record, const char* response);
// 40 lower-case hexadecimal digits of the certificate's SHA-1 hash, or null.
BSTR GetCertThumbprintBstr(PCCERT_CONTEXT cert);

// The command handlers (code 16 to 19).
ErrorCode CmdCreateRequest();
ErrorCode CmdInstallCert();
ErrorCode CmdCreateCert();
ErrorCode CmdPendingCert();
// The user-registration commands (code 22 to 24).
ErrorCode CmdCreateUser();
ErrorCode CmdListDN();
ErrorCode CmdCheckReg();
