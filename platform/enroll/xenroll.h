// The enrollment control CEnroll and its interfaces ICEnroll3 and ICEnroll4, as the program calls
// them: key and store settings, PKCS #10 requests and the installation of a CA's answer, all on
// the enrollment engine. Requests are Base64 without armour, in lines of 76 characters.
#pragma once

#include "platform/com/com.h"

extern const CLSID CLSID_CEnroll;
extern const IID IID_ICEnroll3;
extern const IID IID_ICEnroll4;

// Request kinds of ICEnroll4::createRequest.
constexpr LONG XECR_PKCS10_V2_0 = 1;
constexpr LONG XECR_PKCS10_V1_5 = 4;

class ICEnroll3 : public IUnknown {
 public:
  virtual HRESULT put_EnableSMIMECapabilities(BOOL value) = 0;
  virtual HRESULT put_UseExistingKeySet(BOOL value) = 0;
  virtual HRESULT put_HashAlgorithm(BSTR oid) = 0;
  virtual HRESULT put_ContainerName(BSTR name) = 0;
  virtual HRESULT get_ContainerName(BSTR* name) = 0;
  virtual HRESULT put_ProviderType(LONG type) = 0;
  virtual HRESULT put_ProviderName(BSTR name) = 0;
  virtual HRESULT put_GenKeyFlags(LONG flags) = 0;
  virtual HRESULT put_RequestStoreFlags(LONG flags) = 0;
  virtual HRESULT put_ProviderFlags(LONG flags) = 0;
  virtual HRESULT put_KeySpec(LONG spec) = 0;
  virtual HRESULT put_LimitExchangeKeyToEncipherment(BOOL value) = 0;
  virtual HRESULT put_CAStoreFlags(LONG flags) = 0;
  virtual HRESULT put_MyStoreFlags(LONG flags) = 0;
  virtual HRESULT put_RootStoreFlags(LONG flags) = 0;
  virtual HRESULT put_MyStoreName(BSTR name) = 0;
  virtual HRESULT put_DeleteRequestCert(BOOL value) = 0;
  virtual HRESULT put_WriteCertToCSP(BOOL value) = 0;
  virtual HRESULT createPKCS10(BSTR subject, BSTR usage, BSTR* request) = 0;
  virtual HRESULT acceptPKCS7(BSTR pkcs7) = 0;
  virtual HRESULT InstallPKCS7(BSTR pkcs7) = 0;
};

class ICEnroll4 : public ICEnroll3 {
 public:
  virtual HRESULT addExtensionToRequest(LONG flags, BSTR oid, BSTR value) = 0;
  virtual HRESULT createRequest(LONG flags, BSTR subject, BSTR usage, BSTR* request) = 0;
};

// A CEnroll that offers ICEnroll3 only (an older control), for the callers' fallbacks.
extern const CLSID CLSID_CEnrollLegacy;
