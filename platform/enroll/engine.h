// The enrollment engine behind the enrollment controls: it makes or opens the key in a container,
// builds and signs a PKCS #10 request, keeps a request certificate for it in the "Request" store
// with the key's provider information, and installs a CA's answer (a certificate or a PKCS #7
// bundle): the end-entity certificate to the personal store, self-signed certificates to "Root",
// other CA certificates to "CA", the certificate into the key container when asked. An
// installation that fails leaves every store and the container as they were.
#pragma once

#include <string>
#include <vector>

#include "platform/base/crypttypes.h"
#include "platform/base/types.h"

namespace platform::enroll {

struct RequestExtension {
  std::string oid;
  bool critical = false;
  std::vector<BYTE> value;  // the extnValue contents
};

struct RequestSettings {
  // Key and container. An empty container name makes a new unique one (written back).
  std::u16string container;
  std::u16string providerName;  // empty: the type's default provider
  DWORD providerType = 75;
  DWORD providerFlags = 0;  // CRYPT_MACHINE_KEYSET, CRYPT_SILENT
  DWORD keySpec = 1;        // AT_KEYEXCHANGE or AT_SIGNATURE
  DWORD genKeyFlags = 0;    // key length in the high 16 bits, CRYPT_EXPORTABLE
  bool useExistingKey = false;
  // Where the request certificate goes (CERT_SYSTEM_STORE_CURRENT_USER or _LOCAL_MACHINE). A key
  // of the machine always puts it into the machine's store.
  DWORD requestStoreFlags = 0x10000;
  // Contents.
  std::u16string subject;         // X.500 text
  std::vector<std::string> usages;  // extended key usage OIDs, in the order they go in
  BYTE keyUsage = 0;              // first byte of the key usage bits; 0: no key usage extension
  bool smimeCapabilities = false;
  std::vector<RequestExtension> extensions;  // after the usages and the key usage
  std::string hashOid;            // empty: the key's usual hash
  // "1.2.840.113549.1.9.14" or the older "1.3.6.1.4.1.311.2.1.14".
  std::string extensionAttributeOid = "1.2.840.113549.1.9.14";
};

// The DER request. 0, or the HRESULT / platform error; a new key stays in its container.
DWORD CreateRequest(RequestSettings& settings, std::vector<BYTE>& der);

struct InstallSettings {
  std::u16string myStoreName = u"My";
  DWORD myStoreFlags = 0x10000;
  DWORD caStoreFlags = 0x10000;
  DWORD rootStoreFlags = 0x10000;
  DWORD requestStoreFlags = 0x10000;
  // The key of the request certificate, found by the answer's public key, tells the container.
  // Without a matching request certificate: CRYPT_E_NOT_FOUND, unless a request is not required.
  bool requireRequest = true;
  bool deleteRequestCert = true;
  bool writeToContainer = false;
  DWORD providerFlags = 0;  // CRYPT_SILENT is honoured when the container is opened
};

// `data` is DER or Base64 text (any PEM label, CR LF or LF line ends). 0 or the error code; on a
// failure nothing is left installed.
// `installed`, when given, receives the end-entity certificate that was installed.
DWORD InstallResponse(const InstallSettings& settings, const BYTE* data, size_t length,
                      std::vector<BYTE>* installed = nullptr);

// The certificates an answer holds (what InstallResponse would read), without touching a store.
DWORD CountAnswerCertificates(const BYTE* data, size_t length, size_t* count);

// Base64 or PEM text (armour lines dropped, line ends ignored) or DER as it is. False for text
// that is not Base64.
bool DecodeAnyText(const BYTE* data, size_t length, std::vector<BYTE>& out);

// CryptEncodeObject's two calls (size, then bytes) into `out`; false with the last error set.
bool EncodeObject(LPCSTR type, const void* info, std::vector<BYTE>& out);

// A new unique container name.
std::u16string NewContainerName();

// A text parameter of the provider (PP_NAME, PP_UNIQUE_CONTAINER, ...) as UTF-16.
bool GetProvText(HCRYPTPROV prov, DWORD param, std::u16string& out);

// Base64 in lines of 76 characters separated by CR LF, none after the last.
std::string Base64Lines76(const BYTE* data, size_t length);

// The end of validity `years` after `start`; a start on 29 February ends on 28 February of a
// year that is not a leap year.
FILETIME AddYears(const SYSTEMTIME& start, int years);

}  // namespace platform::enroll
