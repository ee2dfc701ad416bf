// The CA client object CCertRequest with ICertRequest, ICertRequest2 and ICertRequest3. Ours
// speaks a Windows CA's web enrollment pages over HTTPS: the configuration is the address of the
// CA's pages ("https://host[:port]/certsrv"). A "\\host\CA" configuration would need DCOM, which
// does not exist here: such calls fail with REGDB_E_CLASSNOTREG.
#pragma once

#include "platform/com/com.h"

extern const CLSID CLSID_CCertRequest;
extern const IID IID_ICertRequest;
extern const IID IID_ICertRequest2;
extern const IID IID_ICertRequest3;

// Dispositions.
constexpr LONG CR_DISP_INCOMPLETE = 0;
constexpr LONG CR_DISP_ERROR = 1;
constexpr LONG CR_DISP_DENIED = 2;
constexpr LONG CR_DISP_ISSUED = 3;
constexpr LONG CR_DISP_ISSUED_OUT_OF_BAND = 4;
constexpr LONG CR_DISP_UNDER_SUBMISSION = 5;
constexpr LONG CR_DISP_REVOKED = 6;
// Output forms.
constexpr LONG CR_OUT_BASE64HEADER = 0;
constexpr LONG CR_OUT_BASE64 = 1;
constexpr LONG CR_OUT_BINARY = 2;
constexpr LONG CR_OUT_CHAIN = 0x100;

class ICertRequest : public IUnknown {
 public:
  virtual HRESULT Submit(LONG flags, BSTR request, BSTR attributes, BSTR config, LONG* disposition) = 0;
  virtual HRESULT RetrievePending(LONG requestId, BSTR config, LONG* disposition) = 0;
  virtual HRESULT GetLastStatus(LONG* status) = 0;
  virtual HRESULT GetRequestId(LONG* requestId) = 0;
  virtual HRESULT GetDispositionMessage(BSTR* text) = 0;
  virtual HRESULT GetCACertificate(LONG exchange, BSTR config, LONG flags, BSTR* certificate) = 0;
  virtual HRESULT GetCertificate(LONG flags, BSTR* certificate) = 0;
};

class ICertRequest2 : public ICertRequest {
 public:
  virtual HRESULT GetCAProperty(BSTR config, LONG propId, LONG propIndex, LONG propType, LONG flags, VARIANT* value) = 0;
};

class ICertRequest3 : public ICertRequest2 {
 public:
  virtual HRESULT SetCredential(LONG hwnd, LONG authType, BSTR credential, BSTR password) = 0;
};
