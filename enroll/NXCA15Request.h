// The client of the NXCA web application: token (registration side) or client-certificate (user
// side) credentials, one page exchange per operation, the subject form and registration, request
// submission and polling through the user's request and certificate tables, and the PKCS #7 work
// around requests. It owns the client certificate, its key handle and the pages it keeps.
#pragma once

#include <string>
#include <vector>

#include "enroll/NxcaPages.h"
#include "enroll/UnixRequest.h"
#include "platform/cert/wincrypt_cert.h"

class NXCA15Request final : public UnixRequestImpl {
 public:
  NXCA15Request() = default;
  ~NXCA15Request() override;

  HRESULT SetCredentialEx(const CredentialCallback* callback, LONG authType, LONG flags, BSTR credential,
                          const CSecureBuffer* password) override;
  HRESULT ListRequests(BSTR config, std::map<LONG, LONG>* requests) override;
  HRESULT GetStringProperty(LONG kind, BSTR* text) override;
  HRESULT Submit(LONG flags, BSTR request, BSTR attributes, BSTR config, LONG* disposition) override;
  HRESULT RetrievePending(LONG requestId, BSTR config, LONG* disposition) override;
  HRESULT ConfirmRequest(LONG requestId, BSTR config) override;
  HRESULT GetRequestId(LONG* requestId) override;
  HRESULT GetCACertificate(LONG exchange, BSTR config, LONG flags, BSTR* certificate) override;
  HRESULT GetCertificate(LONG flags, BSTR* certificate) override;
  HRESULT RegisterUser(BSTR config, RegistrationInfo* record) override;
  HRESULT GetSubjectForm(BSTR config, RegistrationInfo* record) override;
  HRESULT GetRegistrationStatus(BSTR config, LONG* number, LONG* state) override;
  // The template list (property 29, string type) as a BSTR in the VARIANT.
  HRESULT GetCAProperty(BSTR config, LONG propId, LONG propIndex, LONG propType, LONG flags, VARIANT* value) override;
  // One template's subject, usages and key specification, by name or by "NUMBER=" position.
  HRESULT GetTemplateInfo(BSTR config, BSTR name, BSTR* subject, BSTR* usages, LONG* keySpec,
                          std::vector<std::string>* list) override;
  HRESULT LoadRequestPage(const std::string& base, RequestPage* page);

  // kind 1 certificates, 2 requests, 3 revocation requests; another kind reads the page only.
  HRESULT GetUserPageTable(BSTR config, UserPageTable* table, LONG kind) override;
  HRESULT CheckCredential() const;
  HRESULT BuildLoginBody(std::string* body);
  void ResetResult();

  // The PKCS #7 work, open for the tests.
  HRESULT SignPkcs7(std::vector<BYTE>& bytes);
  HRESULT DecodePkcs7Content(std::vector<BYTE>& bytes);
  // The public-key information of a stored or submitted request (a CERT_REQUEST_INFO block).
  HRESULT ParseRequestPem(const std::string& text, std::vector<BYTE>* info, int32_t mode);

  int32_t requestId = -1;
  int32_t certificateId = -1;
  std::string certificateText;
  std::string serialText;

 private:
  // One exchange with the page PAGE (its path, starting with "/") of the application at CONFIG.
  HRESULT Page(const std::string& config, const std::string& page, const std::string* body, bool clientCertificate,
               std::string* reply, bool serverCheckFlag = false, DWORD* status = nullptr);
  HRESULT InstallCertificate(const std::string& config);
  HRESULT LookupRequestId(const std::string& config, const std::string& pem);
  HRESULT SignRequestBase64(BSTR request, std::string* signedText);
  HRESULT FindSubmittedRequest(const std::string& config, BSTR request);
  HRESULT FetchViewPage(const std::string& config, bool certificate, const std::string& data);
  HRESULT ReadUserPage(const std::string& config, UserPageTable* certificates, UserPageTable* requests,
                       UserPageTable* revocations);
  void ReleaseCredential();

  HCERTSTORE credentialStore_ = nullptr;
  PCCERT_CONTEXT credentialCertificate_ = nullptr;
  BOOL releaseProvider_ = FALSE;
  DWORD keySpec_ = 0;
  HCRYPTPROV credentialProvider_ = 0;
  std::string certificateViewPage_;
  std::string requestViewPage_;
  bool hasCertificateView_ = false;
  bool hasRequestView_ = false;
};

// A BSTR whose storage holds `bytes` unchanged ((n + 1) / 2 characters).
BSTR BstrOfBytes(const std::string& bytes);
// Certificate byte order reversed into upper-case hexadecimal: the serial as usually shown.
std::string BytesToHexReversed(const CRYPT_INTEGER_BLOB& blob);
// The UTF-16LE text of a message content decoded to bytes.
HRESULT WideBufferToAscii(std::vector<BYTE>& bytes);
// The serial of the certificate in a PKCS #7 (text) that carries the request's public key.
HRESULT FindCertificateInPkcs7(const std::string& text, const CERT_REQUEST_INFO* info, std::string* serial);

// The NXCA road's first step of -creatcert: the CA chain page read without credentials and
// installed by an enrollment object. S_OK or the first failure.
HRESULT NxcaInstallChain(UnixRequest& ca, BSTR config);
