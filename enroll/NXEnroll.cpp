#include "enroll/NXEnroll.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "enroll/Pkcs10.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/version.h"
#include "platform/enroll/engine.h"
#include "platform/enroll/xenroll.h"

namespace {

HRESULT AsHresult(DWORD code) { return HRESULT_FROM_WIN32(code); }

// Calls `call` on ICEnroll4 when the control offers it, else on ICEnroll3, else E_NOTIMPL.
template <typename Call>
HRESULT OnNewestInterface(ICEnroll3* control, Call call) {
  void* p = nullptr;
  if (SUCCEEDED(control->QueryInterface(IID_ICEnroll4, &p)) && p) {
    auto* four = static_cast<ICEnroll4*>(p);
    const HRESULT hr = call(static_cast<ICEnroll3*>(four));
    four->Release();
    return hr;
  }
  if (SUCCEEDED(control->QueryInterface(IID_ICEnroll3, &p)) && p) {
    auto* three = static_cast<ICEnroll3*>(p);
    const HRESULT hr = call(three);
    three->Release();
    return hr;
  }
  return E_NOTIMPL;
}

}  // namespace

HRESULT NotImplementedStub() { return E_NOTIMPL; }

std::string WideToAnsiString(const WCHAR* text) {
  if (!text) return std::string();
  const int n = WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(0, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(std::strlen(out.c_str()));
  return out;
}

int SplitCommaList(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(text.substr(start, comma - start));
  out.push_back(text.substr(start));
  return 0;
}

// ---- NXEnrollImpl ----

NXEnrollImpl::~NXEnrollImpl() {
  SysFreeString(hashAlgorithm);
  SysFreeString(containerName);
  SysFreeString(providerName);
  SysFreeString(myStoreName);
  if (provider) CryptReleaseContext(provider, 0);
  if (signerCertificate) CertFreeCertificateContext(signerCertificate);
}

HRESULT NXEnrollImpl::KeepCopy(BSTR& field, BSTR value) {
  BSTR copy = value ? SysAllocStringLen(value, SysStringLen(value)) : nullptr;
  if (value && !copy) return E_OUTOFMEMORY;
  SysFreeString(field);
  field = copy;
  return S_OK;
}

HRESULT NXEnrollImpl::put_HashAlgorithm(BSTR name) {
  const std::string wanted = BstrUtf8(name);
  const std::string provName = providerName ? BstrUtf8(providerName) : std::string();
  HCRYPTPROV prov = 0;
  if (!CryptAcquireContextA(&prov, nullptr, providerName ? provName.c_str() : nullptr, providerType, CRYPT_VERIFYCONTEXT))
    return static_cast<HRESULT>(GetLastError());
  std::vector<std::string> hashes;
  PROV_ENUMALGS alg{};
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD n = sizeof alg;
    if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&alg), &n, flags)) break;
    if ((alg.aiAlgid & 0xE000) != 0x8000) continue;
    if (LPCSTR oid = CertAlgIdToOID(alg.aiAlgid)) hashes.emplace_back(oid);
  }
  CryptReleaseContext(prov, 0);
  std::string chosen;
  if (std::find(hashes.begin(), hashes.end(), wanted) != hashes.end()) chosen = wanted;
  else if (!hashes.empty()) chosen = hashes.front();
  else return E_INVALIDARG;
  BSTR copy = SysAllocStringUtf8(chosen);
  if (!copy) return E_OUTOFMEMORY;
  SysFreeString(hashAlgorithm);
  hashAlgorithm = copy;
  return S_OK;
}

HRESULT NXEnrollImpl::SetSignerCertificate(PCCERT_CONTEXT cert) {
  PCCERT_CONTEXT copy = cert ? CertDuplicateCertificateContext(cert) : nullptr;
  if (signerCertificate) CertFreeCertificateContext(signerCertificate);
  signerCertificate = copy;
  return S_OK;
}

// ---- Win2003Enroll ----

Win2003Enroll::~Win2003Enroll() {
  if (control_) control_->Release();
  CoUninitialize();
}

HRESULT Win2003Enroll::put_EnableSMIMECapabilities(bool v) {
  return OnNewestInterface(control_, [&](ICEnroll3* c) { return c->put_EnableSMIMECapabilities(v ? TRUE : FALSE); });
}
HRESULT Win2003Enroll::put_UseExistingKeySet(bool v) {
  useExistingKeySet = v;
  return control_->put_UseExistingKeySet(v ? TRUE : FALSE);
}
HRESULT Win2003Enroll::put_HashAlgorithm(BSTR name) {
  KeepCopy(hashAlgorithm, name);
  return control_->put_HashAlgorithm(name);
}
HRESULT Win2003Enroll::put_ContainerName(BSTR name) {
  KeepCopy(containerName, name);
  return control_->put_ContainerName(name);
}
HRESULT Win2003Enroll::put_ProviderType(DWORD type) {
  providerType = type;
  return control_->put_ProviderType(static_cast<LONG>(type));
}
HRESULT Win2003Enroll::put_ProviderName(BSTR name) {
  KeepCopy(providerName, name);
  return control_->put_ProviderName(name);
}
HRESULT Win2003Enroll::put_GenKeyFlags(DWORD flags) {
  genKeyFlags = flags;
  return control_->put_GenKeyFlags(static_cast<LONG>(flags));
}
HRESULT Win2003Enroll::put_RequestStoreFlags(DWORD flags) {
  requestStoreFlags = flags;
  return control_->put_RequestStoreFlags(static_cast<LONG>(flags));
}
HRESULT Win2003Enroll::put_ProviderFlags(DWORD flags) {
  providerFlags |= flags;
  return control_->put_ProviderFlags(static_cast<LONG>(flags));
}
HRESULT Win2003Enroll::put_KeySpec(DWORD spec) {
  keySpec = spec;
  return control_->put_KeySpec(static_cast<LONG>(spec));
}
HRESULT Win2003Enroll::put_LimitExchangeKeyToEncipherment(BOOL v) {
  limitExchangeKey = v != 0;
  return OnNewestInterface(control_, [&](ICEnroll3* c) { return c->put_LimitExchangeKeyToEncipherment(v); });
}
HRESULT Win2003Enroll::put_CAStoreFlags(DWORD flags) {
  caStoreFlags = flags;
  return control_->put_CAStoreFlags(static_cast<LONG>(flags));
}
HRESULT Win2003Enroll::put_MyStoreFlags(DWORD flags) {
  myStoreFlags = flags;
  return control_->put_MyStoreFlags(static_cast<LONG>(flags));
}
HRESULT Win2003Enroll::put_RootStoreFlags(DWORD flags) {
  rootStoreFlags = flags;
  return control_->put_RootStoreFlags(static_cast<LONG>(flags));
}
HRESULT Win2003Enroll::put_MyStoreName(BSTR name) {
  KeepCopy(myStoreName, name);
  return control_->put_MyStoreName(name);
}
HRESULT Win2003Enroll::put_DeleteRequestCert(bool v) {
  deleteRequestCert = v;
  return control_->put_DeleteRequestCert(v ? TRUE : FALSE);
}
HRESULT Win2003Enroll::put_WriteCertToCSP(bool v) {
  writeCertToCSP = v;
  return control_->put_WriteCertToCSP(v ? TRUE : FALSE);
}
HRESULT Win2003Enroll::addExtensionToRequest(DWORD flags, BSTR oid, BSTR value) {
  void* p = nullptr;
  if (FAILED(control_->QueryInterface(IID_ICEnroll4, &p)) || !p) return E_NOTIMPL;
  auto* four = static_cast<ICEnroll4*>(p);
  const HRESULT hr = four->addExtensionToRequest(static_cast<LONG>(flags), oid, value);
  four->Release();
  return hr;
}
HRESULT Win2003Enroll::get_ContainerName(BSTR* name) { return control_->get_ContainerName(name); }
HRESULT Win2003Enroll::createPKCS10(BSTR subject, BSTR usage, BSTR* request) {
  return control_->createPKCS10(subject, usage, request);
}
HRESULT Win2003Enroll::createRequest(DWORD type, BSTR subject, BSTR usage, BSTR* request) {
  if (type == 1 || type == 4) {
    void* p = nullptr;
    if (SUCCEEDED(control_->QueryInterface(IID_ICEnroll4, &p)) && p) {
      auto* four = static_cast<ICEnroll4*>(p);
      const HRESULT hr = four->createRequest(static_cast<LONG>(type), subject, usage, request);
      four->Release();
      return hr;
    }
    return control_->createPKCS10(subject, usage, request);
  }
  if (type == 2) return BuildPkcs10Request(*this, subject, usage, request);
  return E_NOTIMPL;
}
HRESULT Win2003Enroll::acceptPKCS7(BSTR response) { return control_->acceptPKCS7(response); }
HRESULT Win2003Enroll::InstallPKCS7(BSTR pkcs7) {
  return OnNewestInterface(control_, [&](ICEnroll3* c) { return c->InstallPKCS7(pkcs7); });
}

// ---- VistaEnroll ----

HRESULT VistaEnroll::put_EnableSMIMECapabilities(bool v) {
  smimeCapabilities = v ? 1 : 0;
  return S_OK;
}
HRESULT VistaEnroll::put_UseExistingKeySet(bool v) {
  useExistingKeySet = v;
  return S_OK;
}
HRESULT VistaEnroll::put_ContainerName(BSTR name) {
  if (!name) return E_OUTOFMEMORY;
  return KeepCopy(containerName, name);
}
HRESULT VistaEnroll::put_ProviderType(DWORD type) {
  providerType = type;
  return S_OK;
}
HRESULT VistaEnroll::put_ProviderName(BSTR name) {
  if (!name) return E_OUTOFMEMORY;
  return KeepCopy(providerName, name);
}
HRESULT VistaEnroll::put_GenKeyFlags(DWORD flags) {
  exportable = flags & 1;
  return S_OK;
}
HRESULT VistaEnroll::put_ProviderFlags(DWORD flags) {
  providerFlags |= flags;
  return S_OK;
}
HRESULT VistaEnroll::put_KeySpec(DWORD spec) {
  keySpec = spec;
  signatureKey = spec == AT_SIGNATURE ? 1 : 0;
  return S_OK;
}
HRESULT VistaEnroll::put_LimitExchangeKeyToEncipherment(BOOL v) {
  limitExchange = static_cast<DWORD>(v);
  return S_OK;
}
HRESULT VistaEnroll::put_WriteCertToCSP(bool v) {
  keepCertOutOfCsp = v ? 0 : 1;
  return S_OK;
}
HRESULT VistaEnroll::addExtensionToRequest(DWORD, BSTR oid, BSTR value) {
  extensions.emplace_back(BstrUtf8(oid), BstrUtf8(value));
  return S_OK;
}
HRESULT VistaEnroll::get_ContainerName(BSTR* name) {
  if (!name) return E_POINTER;
  if (!containerName) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *name = SysAllocStringLen(containerName, SysStringLen(containerName));
  return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT VistaEnroll::createPKCS10(BSTR subject, BSTR usage, BSTR* request) {
  if (!request) return E_POINTER;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  platform::enroll::RequestSettings s;
  s.container = BstrText(containerName);
  s.providerName = BstrText(providerName);
  s.providerType = providerType;
  s.providerFlags = providerFlags;
  s.keySpec = signatureKey ? AT_SIGNATURE : AT_KEYEXCHANGE;
  s.genKeyFlags = exportable ? CRYPT_EXPORTABLE : 0;
  s.useExistingKey = useExistingKeySet;
  s.requestStoreFlags = (providerFlags & CRYPT_MACHINE_KEYSET) ? 0x20000u : 0x10000u;
  s.subject = BstrText(subject);
  // The usages: empty pieces dropped, duplicates once, in ascending order of their UTF-16 text.
  const std::u16string list = usage ? BstrText(usage) : std::u16string(u"1.3.6.1.5.5.7.3.4");
  std::set<std::u16string> pieces;
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(u',', start);
    if (comma == std::u16string::npos) comma = list.size();
    if (comma > start) pieces.insert(list.substr(start, comma - start));
    start = comma + 1;
  }
  for (const std::u16string& p : pieces) s.usages.push_back(platform::Utf16ToUtf8(p));
  s.keyUsage = limitExchange ? 0x30 : 0xF0;
  s.smimeCapabilities = smimeCapabilities == 1;
  s.hashOid = hashAlgorithm ? BstrUtf8(hashAlgorithm) : std::string();
  for (const auto& [oid, value] : extensions) {
    platform::enroll::RequestExtension e;
    e.oid = oid;
    if (!platform::enroll::DecodeAnyText(reinterpret_cast<const BYTE*>(value.data()), value.size(), e.value))
      return CRYPT_E_ASN1_BADTAG;
    s.extensions.push_back(std::move(e));
  }
  std::vector<BYTE> der;
  const DWORD rc = platform::enroll::CreateRequest(s, der);
  // A generated container keeps its key whatever happens next, so its name is reported.
  if (!containerName && !s.container.empty()) containerName = SysAllocStringLen(s.container.data(), static_cast<UINT>(s.container.size()));
  if (rc) return AsHresult(rc);
  *request = SysAllocStringUtf8(platform::enroll::Base64Lines76(der.data(), der.size()));
  return *request ? S_OK : E_OUTOFMEMORY;
}

HRESULT VistaEnroll::createRequest(DWORD type, BSTR subject, BSTR usage, BSTR* request) {
  if (type == 1) return createPKCS10(subject, usage, request);
  if (type == 2) return BuildPkcs10Request(*this, subject, usage, request);
  return E_NOTIMPL;
}

namespace {

HRESULT VistaInstall(const VistaEnroll& e, BSTR text, bool answerToRequest) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const DWORD location = (e.providerFlags & CRYPT_MACHINE_KEYSET) ? 0x20000u : 0x10000u;
  platform::enroll::InstallSettings s;
  s.myStoreFlags = s.caStoreFlags = s.rootStoreFlags = s.requestStoreFlags = location;
  s.requireRequest = answerToRequest;
  s.deleteRequestCert = answerToRequest;
  s.writeToContainer = answerToRequest && !e.keepCertOutOfCsp;
  s.providerFlags = e.providerFlags;
  const std::string narrow = BstrUtf8(text);
  const DWORD rc = platform::enroll::InstallResponse(s, reinterpret_cast<const BYTE*>(narrow.data()), narrow.size());
  return rc == static_cast<DWORD>(NTE_BAD_TYPE) ? S_OK : AsHresult(rc);
}

}  // namespace

HRESULT VistaEnroll::acceptPKCS7(BSTR response) { return VistaInstall(*this, response, true); }
HRESULT VistaEnroll::InstallPKCS7(BSTR pkcs7) { return VistaInstall(*this, pkcs7, false); }

// ---- The factory ----

NXEnroll* CreateEnroll() {
  if ((GetVersion() & 0xFF) == 6) return new VistaEnroll();
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (hr != S_OK && hr != S_FALSE) {
    SetLastError(static_cast<DWORD>(hr));
    return nullptr;
  }
  void* p = nullptr;
  hr = CoCreateInstance(CLSID_CEnroll, nullptr, CLSCTX_INPROC_SERVER, IID_ICEnroll3, &p);
  if (hr != S_OK) {
    CoUninitialize();
    SetLastError(static_cast<DWORD>(hr));
    return nullptr;
  }
  return new Win2003Enroll(static_cast<ICEnroll3*>(p));
}
