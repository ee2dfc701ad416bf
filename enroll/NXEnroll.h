// The enrollment object: key and store settings, certificate requests and the installation of a
// CA's answer, behind one interface named after the enrollment control's properties. Two
// variants: over the CEnroll control (Win2003Enroll) and over the newer enrollment classes
// (VistaEnroll); CreateEnroll picks one by the Windows version. Every operation returns a 32-bit
// result; what a variant does not provide answers E_NOTIMPL.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "enroll/Pkcs10.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/com/com.h"
#include "platform/csp/wincrypt_csp.h"

class ICEnroll3;
class IX509CertificateRequestPkcs10;

// E_NOTIMPL, whatever the arguments: the answer of every operation a class does not provide.
HRESULT NotImplementedStub();

class NXEnroll {
 public:
  virtual ~NXEnroll() = default;
  virtual HRESULT put_EnableSMIMECapabilities(bool) { return NotImplementedStub(); }
  virtual HRESULT put_UseExistingKeySet(bool) { return NotImplementedStub(); }
  virtual HRESULT put_HashAlgorithm(BSTR) { return NotImplementedStub(); }
  virtual HRESULT put_ContainerName(BSTR) { return NotImplementedStub(); }
  virtual HRESULT put_ProviderType(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_ProviderName(BSTR) { return NotImplementedStub(); }
  virtual HRESULT put_GenKeyFlags(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_RequestStoreFlags(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_ProviderFlags(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_KeySpec(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_LimitExchangeKeyToEncipherment(BOOL) { return NotImplementedStub(); }
  virtual HRESULT put_CAStoreFlags(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_MyStoreFlags(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_RootStoreFlags(DWORD) { return NotImplementedStub(); }
  virtual HRESULT put_MyStoreName(BSTR) { return NotImplementedStub(); }
  virtual HRESULT put_DeleteRequestCert(bool) { return NotImplementedStub(); }
  virtual HRESULT put_WriteCertToCSP(bool) { return NotImplementedStub(); }
  virtual HRESULT Reserved1() { return NotImplementedStub(); }
  virtual HRESULT Reserved2() { return NotImplementedStub(); }
  virtual HRESULT addExtensionToRequest(DWORD, BSTR, BSTR) { return NotImplementedStub(); }
  virtual HRESULT Reserved3() { return NotImplementedStub(); }
  virtual HRESULT get_ContainerName(BSTR*) { return NotImplementedStub(); }
  virtual HRESULT createPKCS10(BSTR, BSTR, BSTR*) { return NotImplementedStub(); }
  virtual HRESULT createRequest(DWORD, BSTR, BSTR, BSTR*) { return NotImplementedStub(); }
  virtual HRESULT acceptPKCS7(BSTR) { return NotImplementedStub(); }
  virtual HRESULT InstallPKCS7(BSTR) { return NotImplementedStub(); }
  virtual HRESULT SetSignerCertificate(PCCERT_CONTEXT) { return NotImplementedStub(); }
};

// The settings both variants share with the own PKCS #10 builder, which reads them as its
// Pkcs10Settings.
class NXEnrollImpl : public NXEnroll, public Pkcs10Settings {
 public:
  NXEnrollImpl() = default;
  NXEnrollImpl(const NXEnrollImpl&) = delete;
  NXEnrollImpl& operator=(const NXEnrollImpl&) = delete;
  ~NXEnrollImpl() override;

  // Keeps `name` when the provider lists it as a hash OID, else the provider's first hash OID;
  // E_INVALIDARG when it lists none, the provider's error when it does not open.
  HRESULT put_HashAlgorithm(BSTR name) override;
  HRESULT SetSignerCertificate(PCCERT_CONTEXT cert) override;

 protected:
  // Replaces a kept BSTR with a copy of `value` (the old one is released).
  static HRESULT KeepCopy(BSTR& field, BSTR value);
};

// Over the CEnroll control: every setting is forwarded; the copies serve request type 2.
class Win2003Enroll final : public NXEnrollImpl {
 public:
  // Takes over one reference to the control.
  explicit Win2003Enroll(ICEnroll3* control) : control_(control) {}
  ~Win2003Enroll() override;

  HRESULT put_EnableSMIMECapabilities(bool value) override;
  HRESULT put_UseExistingKeySet(bool value) override;
  HRESULT put_HashAlgorithm(BSTR name) override;
  HRESULT put_ContainerName(BSTR name) override;
  HRESULT put_ProviderType(DWORD type) override;
  HRESULT put_ProviderName(BSTR name) override;
  HRESULT put_GenKeyFlags(DWORD flags) override;
  HRESULT put_RequestStoreFlags(DWORD flags) override;
  HRESULT put_ProviderFlags(DWORD flags) override;
  HRESULT put_KeySpec(DWORD spec) override;
  HRESULT put_LimitExchangeKeyToEncipherment(BOOL value) override;
  HRESULT put_CAStoreFlags(DWORD flags) override;
  HRESULT put_MyStoreFlags(DWORD flags) override;
  HRESULT put_RootStoreFlags(DWORD flags) override;
  HRESULT put_MyStoreName(BSTR name) override;
  HRESULT put_DeleteRequestCert(bool value) override;
  HRESULT put_WriteCertToCSP(bool value) override;
  HRESULT addExtensionToRequest(DWORD flags, BSTR oid, BSTR value) override;
  HRESULT get_ContainerName(BSTR* name) override;
  HRESULT createPKCS10(BSTR subject, BSTR usage, BSTR* request) override;
  HRESULT createRequest(DWORD type, BSTR subject, BSTR usage, BSTR* request) override;
  HRESULT acceptPKCS7(BSTR response) override;
  HRESULT InstallPKCS7(BSTR pkcs7) override;

 private:
  ICEnroll3* control_;
};

// Over the newer enrollment classes: the settings stay in the object until a request or an
// installation uses them.
class VistaEnroll final : public NXEnrollImpl {
 public:
  HRESULT put_EnableSMIMECapabilities(bool value) override;
  HRESULT put_UseExistingKeySet(bool value) override;
  HRESULT put_ContainerName(BSTR name) override;
  HRESULT put_ProviderType(DWORD type) override;
  HRESULT put_ProviderName(BSTR name) override;
  HRESULT put_GenKeyFlags(DWORD flags) override;
  HRESULT put_ProviderFlags(DWORD flags) override;
  HRESULT put_KeySpec(DWORD spec) override;
  HRESULT put_LimitExchangeKeyToEncipherment(BOOL value) override;
  HRESULT put_WriteCertToCSP(bool value) override;
  HRESULT addExtensionToRequest(DWORD flags, BSTR oid, BSTR value) override;
  HRESULT get_ContainerName(BSTR* name) override;
  HRESULT createPKCS10(BSTR subject, BSTR usage, BSTR* request) override;
  HRESULT createRequest(DWORD type, BSTR subject, BSTR usage, BSTR* request) override;
  HRESULT acceptPKCS7(BSTR response) override;
  HRESULT InstallPKCS7(BSTR pkcs7) override;
  // Adds the kept extensions to the request object.
  HRESULT ApplyExtensions(IX509CertificateRequestPkcs10* pkcs10);

  DWORD exportable = 0;
  DWORD signatureKey = 0;
  DWORD limitExchange = 0;
  DWORD smimeCapabilities = 0;
  DWORD keepCertOutOfCsp = 0;
  std::vector<std::pair<std::string, std::string>> extensions;
};

// The variant for the running Windows version (major 6: VistaEnroll), or null with the reason
// as the thread's last error (the control could not be made).
NXEnroll* CreateEnroll();
