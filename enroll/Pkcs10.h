// The program's own PKCS #10 request for requests signed with a client certificate: the key in its
// container, the request with the extended key usages and the key usage, a placeholder certificate
// in the "Request" store, and the request wrapped in a PKCS #7 message signed by the client
// certificate, as Base64 text.
#pragma once

#include <string>
#include <vector>

#include "platform/cert/wincrypt_cert.h"
#include "platform/com/com.h"
#include "platform/csp/wincrypt_csp.h"

// What the builder reads of an enrollment object: the key, its container and provider, the hash,
// the stores' flags and the signer certificate. The enrollment object holds them and owns the
// BSTRs and the certificate context.
struct Pkcs10Settings {
  HCRYPTPROV provider = 0;
  DWORD keySpec = 0;
  BSTR hashAlgorithm = nullptr;
  BSTR containerName = nullptr;
  DWORD providerType = 0;
  BSTR providerName = nullptr;
  DWORD genKeyFlags = 0;
  DWORD requestStoreFlags = 0x10000;
  DWORD rootStoreFlags = 0x10000;
  DWORD myStoreFlags = 0x10000;
  DWORD caStoreFlags = 0x10000;
  DWORD providerFlags = 0;
  bool limitExchangeKey = false;
  BSTR myStoreName = nullptr;
  bool deleteRequestCert = true;
  bool writeCertToCSP = false;
  bool useExistingKeySet = false;
  PCCERT_CONTEXT signerCertificate = nullptr;
};

// The text in the ANSI code page.
std::string WideToAnsiString(const WCHAR* text);
// The pieces between commas, empty ones included; never empty.
int SplitCommaList(const std::string& text, std::vector<std::string>& out);

// 0 with a new BSTR in *request, or a platform error / HRESULT (the out argument is not written).
HRESULT BuildPkcs10Request(Pkcs10Settings& e, BSTR subject, BSTR usage, BSTR* request);

// The signature algorithm for a public-key algorithm, searched through the OID information: paired
// with the GOST R 34.11-94 hash, else with SHA-1, else the first signature entry of the key's
// algorithm; null when the key's algorithm has no signature-class entry.
PCCRYPT_OID_INFO FindSignatureOidForKey(const char* keyOid);
// The signature algorithm that pairs the key's algorithm with the hash, or null.
PCCRYPT_OID_INFO FindSignatureOidForKeyAndHash(const char* keyOid, const char* hashOid);
// The placeholder certificate of a request, stored with the key's provider information in the
// "Request" store: the machine's when the key is the machine's or the flags say so.
BOOL CreatePlaceholderCertificate(HCRYPTPROV prov, DWORD keySpec, const CERT_REQUEST_INFO& request, DWORD storeFlags,
                                  bool machineKey);
BOOL StorePlaceholderCertificate(HCRYPTPROV prov, DWORD keySpec, const BYTE* der, DWORD length, DWORD storeFlags,
                                 bool machineKey);
// Replaces `content` by a PKCS #7 signed message holding it, signed by the certificate's key in
// `prov` with GOST R 34.11-94, the certificate included.
HRESULT SignPkcs7WithCertificate(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD keySpec, std::vector<BYTE>& content);
// Replaces the DER request by the PKCS #7 message signed with the signer certificate.
HRESULT SignRequestPkcs7(Pkcs10Settings& e, std::vector<BYTE>& request);
