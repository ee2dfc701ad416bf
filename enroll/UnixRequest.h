// The CA client interface of the enrollment commands, named after the CA client object's methods
// (HRESULT results, BSTR texts): UnixRequestImpl keeps credentials and the last disposition;
// NXICertRequest adapts the CA client object (our CCertRequest, which speaks a Windows CA's web
// pages); CreateRequestByKind makes one by its kind text.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/SecureBuffer.h"
#include "enroll/NxcaPages.h"
#include "platform/com/com.h"

class ICertRequest;

// The disposition values of the CA.
enum RequestDisposition : int32_t {
  kDispIncomplete = 0, kDispError = 1, kDispDenied = 2, kDispIssued = 3,
  kDispIssuedSeparately = 4, kDispUnderSubmission = 5, kDispRevoked = 6,
};

class CredentialCallback {
 public:
  virtual ~CredentialCallback() = default;
  virtual HRESULT Reserved1() { return E_NOTIMPL; }
  virtual HRESULT Reserved2() { return E_NOTIMPL; }
  virtual HRESULT AskPassword(BSTR prompt, CSecureBuffer* password) = 0;
  virtual CredentialCallback* Clone() const = 0;
};

class UnixRequest {
 public:
  virtual ~UnixRequest() = default;
  virtual HRESULT SetCredential(LONG hwnd, LONG authType, BSTR credential, BSTR password) = 0;
  virtual HRESULT SetCredentialEx(const CredentialCallback* callback, LONG authType, LONG flags, BSTR credential,
                                  const CSecureBuffer* password) = 0;
  virtual HRESULT GetTemplateInfo(BSTR, BSTR, BSTR*, BSTR*, LONG*, std::vector<std::string>*) { return E_NOTIMPL; }
  virtual HRESULT ListRequests(BSTR, std::map<LONG, LONG>*) { return E_NOTIMPL; }
  virtual HRESULT GetUserPageTable(BSTR, UserPageTable*, LONG) { return E_NOTIMPL; }
  virtual HRESULT GetStringProperty(LONG, BSTR*) { return E_NOTIMPL; }
  virtual HRESULT Submit(LONG flags, BSTR request, BSTR attributes, BSTR config, LONG* disposition) = 0;
  virtual HRESULT RetrievePending(LONG requestId, BSTR config, LONG* disposition) = 0;
  virtual HRESULT ConfirmRequest(LONG, BSTR) { return E_NOTIMPL; }
  virtual HRESULT Reserved1() { return E_NOTIMPL; }
  virtual HRESULT GetRequestId(LONG* requestId) = 0;
  virtual HRESULT GetDispositionMessage(BSTR* text) = 0;
  virtual HRESULT GetCACertificate(LONG exchange, BSTR config, LONG flags, BSTR* certificate) = 0;
  virtual HRESULT GetCertificate(LONG flags, BSTR* certificate) = 0;
  virtual HRESULT Reserved2() { return E_NOTIMPL; }
  virtual HRESULT Reserved3() { return E_NOTIMPL; }
  virtual HRESULT RegisterUser(BSTR, RegistrationInfo*) { return E_NOTIMPL; }
  virtual HRESULT GetSubjectForm(BSTR, RegistrationInfo*) { return E_NOTIMPL; }
  virtual HRESULT GetRegistrationStatus(BSTR, LONG*, LONG*) { return E_NOTIMPL; }
  virtual HRESULT GetCAProperty(BSTR config, LONG propId, LONG propIndex, LONG propType, LONG flags, VARIANT* value) = 0;
};

class UnixRequestImpl : public UnixRequest {
 public:
  UnixRequestImpl() = default;
  UnixRequestImpl(const UnixRequestImpl&) = delete;
  UnixRequestImpl& operator=(const UnixRequestImpl&) = delete;
  ~UnixRequestImpl() override;
  HRESULT SetCredential(LONG hwnd, LONG authType, BSTR credential, BSTR password) override;
  HRESULT SetCredentialEx(const CredentialCallback* callback, LONG authType, LONG flags, BSTR credential,
                          const CSecureBuffer* password) override;
  HRESULT GetDispositionMessage(BSTR* text) override;

  CredentialCallback* callback = nullptr;
  int32_t disposition = -1;
  int32_t authType = 1;
  int32_t flags = 1;
  std::string credential;
  CSecureBuffer* password = nullptr;
};

// The CA client object behind the interface; deleting it releases the object and balances the
// initialisation of the factory.
class NXICertRequest final : public UnixRequest {
 public:
  explicit NXICertRequest(ICertRequest* object) : object_(object) {}
  NXICertRequest(const NXICertRequest&) = delete;
  NXICertRequest& operator=(const NXICertRequest&) = delete;
  ~NXICertRequest() override;
  HRESULT SetCredential(LONG hwnd, LONG authType, BSTR credential, BSTR password) override;
  HRESULT SetCredentialEx(const CredentialCallback*, LONG, LONG, BSTR, const CSecureBuffer*) override { return E_NOTIMPL; }
  HRESULT Submit(LONG flags, BSTR request, BSTR attributes, BSTR config, LONG* disposition) override;
  HRESULT RetrievePending(LONG requestId, BSTR config, LONG* disposition) override;
  HRESULT GetRequestId(LONG* requestId) override;
  HRESULT GetDispositionMessage(BSTR* text) override;
  HRESULT GetCACertificate(LONG exchange, BSTR config, LONG flags, BSTR* certificate) override;
  HRESULT GetCertificate(LONG flags, BSTR* certificate) override;
  HRESULT GetCAProperty(BSTR config, LONG propId, LONG propIndex, LONG propType, LONG flags, VARIANT* value) override;

 private:
  ICertRequest* object_;
};

// "MSCAstd": the CA client object; "NXCA15": the NXCA web client.
// Null otherwise, or when the object cannot be made; the reason is then the thread's last error.
UnixRequest* CreateRequestByKind(const char* kind);
