/*
 * Drives certificate enrollment through two generations of Windows COM objects behind one set of
 * calls, chosen by the system's major version in CreateEnroll. A caller sets properties first,
 * then has a request built, and later hands the CA's response to acceptPKCS7, or a bare chain to
 * InstallPKCS7. Win2003Enroll passes settings straight to the control and mostly keeps a copy in
 * the shared base fields. VistaEnroll only records them, and they take effect when createPKCS10 or
 * acceptPKCS7 builds its COM objects. A type 2 request goes to BuildPkcs10Request in both classes,
 * which is handed the enrollment object itself.
 */
#include "enroll/NXEnroll.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "enroll/Pkcs10.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/version.h"
#include "platform/enroll/certenroll.h"
#include "platform/enroll/engine.h"
#include "platform/enroll/xenroll.h"

namespace {

// Calls `call` on ICEnroll4 when the control offers it, else on ICEnroll3, else E_NOTIMPL.
template <typename Call>
HRESULT OnNewestInterface(ICEnroll3* control, Call call) {
  void* p = nullptr;
  if (SUCCEEDED(control->QueryInterface(IID_ICEnroll4, &p)) && p) {
    auto* four = static_cast<ICEnroll4*>(p);
    // The cast to the older interface lets one lambda serve both branches. The HRESULT is saved
    // before Release, so the caller gets the call's own result.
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

// ---- NXEnrollImpl ----

NXEnrollImpl::~NXEnrollImpl() {
  // SysFreeString accepts null, so strings that were never set need no test, unlike the provider
  // handle and the certificate context.
  SysFreeString(hashAlgorithm);
  SysFreeString(containerName);
  SysFreeString(providerName);
  SysFreeString(myStoreName);
  if (provider) CryptReleaseContext(provider, 0);
  if (signerCertificate) CertFreeCertificateContext(signerCertificate);
}

// Replaces an owned string. The copy is made before the old one is freed, so running out of memory
// leaves the field as it was, and passing the field's own value works. A null value clears the
// field. Copying by SysStringLen keeps embedded zero characters.
HRESULT NXEnrollImpl::KeepCopy(BSTR& field, BSTR value) {
  BSTR copy = value ? SysAllocStringLen(value, SysStringLen(value)) : nullptr;
  if (value && !copy) return E_OUTOFMEMORY;
  SysFreeString(field);
  field = copy;
  return S_OK;
}

// Chooses a hash the provider really offers, comparing dotted OID text. It reads providerName and
// providerType, so both must be set before this call. A hash the provider lacks is replaced by the
// first one it lists and still gives S_OK; E_INVALIDARG means it lists none.
HRESULT NXEnrollImpl::put_HashAlgorithm(BSTR name) {
  const std::string wanted = BstrUtf8(name);
  const std::string provName = providerName ? BstrUtf8(providerName) : std::string();
  HCRYPTPROV prov = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without a key container, which is enough to list
  // algorithms and creates no key.
  if (!CryptAcquireContextA(&prov, nullptr, providerName ? provName.c_str() : nullptr, providerType, CRYPT_VERIFYCONTEXT))
    return static_cast<HRESULT>(GetLastError());
  std::vector<std::string> hashes;
  PROV_ENUMALGS alg{};
  // CRYPT_FIRST restarts the provider's enumeration and zero moves it on, so the flag must drop to
  // zero after the first pass, including after a continue. The end of the list shows up as a
  // failed call.
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD n = sizeof alg;
    if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&alg), &n, flags)) break;
    // The top three bits of an ALG_ID are its class, and 0x8000 is the hash class. SHA-1, 0x8004,
    // gives 0x8000 and stays; RSA key exchange, 0xA400, gives 0xA000 and is skipped.
    if ((alg.aiAlgid & 0xE000) != 0x8000) continue;
    // Some hash-class algorithms have no OID; those are left out, since the chosen value must be
    // one.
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
  // The new reference is taken before the old one is dropped, so setting the certificate already
  // held cannot free it. The caller keeps its own reference, and null clears the field.
  PCCERT_CONTEXT copy = cert ? CertDuplicateCertificateContext(cert) : nullptr;
  if (signerCertificate) CertFreeCertificateContext(signerCertificate);
  signerCertificate = copy;
  return S_OK;
}

// ---- Win2003Enroll ----

Win2003Enroll::~Win2003Enroll() {
  // The control must go before CoUninitialize, which may unload the library its code lives in. The
  // uninitialize balances the CoInitializeEx in CreateEnroll, so the object has to be destroyed on
  // the thread that created it.
  if (control_) control_->Release();
  CoUninitialize();
}

HRESULT Win2003Enroll::put_EnableSMIMECapabilities(bool v) {
  return OnNewestInterface(control_, [&](ICEnroll3* c) { return c->put_EnableSMIMECapabilities(v ? TRUE : FALSE); });
}
HRESULT Win2003Enroll::put_UseExistingKeySet(bool v) {
  // The setters that keep a value store it before calling the control, so the base field changes
  // even when the control refuses, and the result returned is the control's. BuildPkcs10Request
  // receives this object rather than the control, hence the second copy.
  useExistingKeySet = v;
  return control_->put_UseExistingKeySet(v ? TRUE : FALSE);
}
HRESULT Win2003Enroll::put_HashAlgorithm(BSTR name) {
  // Unlike the base version, the name is not checked against the provider's list; the control
  // decides whether it is acceptable.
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
  // ICEnroll3 has no such method, so there is no older interface to fall back to, and a control
  // without ICEnroll4 gives E_NOTIMPL.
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
    // createPKCS10 takes no type, so on a control without ICEnroll4 types 1 and 4 lead to the same
    // call.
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
  // Like the other setters of this class, this touches no COM object, so an unusable value is only
  // reported once a request is built or a response installed. createPKCS10 tests for exactly 1;
  // any other value counts as off.
  smimeCapabilities = v ? 1 : 0;
  return S_OK;
}
HRESULT VistaEnroll::put_UseExistingKeySet(bool v) {
  useExistingKeySet = v;
  return S_OK;
}
HRESULT VistaEnroll::put_ContainerName(BSTR name) {
  // A null name is taken as a failed string allocation, and the earlier name stays. A name once
  // set therefore cannot be cleared through this setter.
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
  // Only the CRYPT_EXPORTABLE bit is kept: 0x08000001 gives 1 and 0x08000000 gives 0.
  exportable = flags & 1;
  return S_OK;
}
HRESULT VistaEnroll::put_ProviderFlags(DWORD flags) {
  // Flags accumulate, so CRYPT_MACHINE_KEYSET (0x20) and CRYPT_SILENT (0x40) can come from
  // separate calls and end as 0x60. A later call cannot take a bit away.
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
  // Stored inverted: a value of 1 makes acceptPKCS7 stop once the response is installed.
  keepCertOutOfCsp = v ? 0 : 1;
  return S_OK;
}
HRESULT VistaEnroll::addExtensionToRequest(DWORD, BSTR oid, BSTR value) {
  // Pairs keep their order and duplicates. createPKCS10 does not empty the list, so a second
  // request from the same object carries them again.
  extensions.emplace_back(BstrUtf8(oid), BstrUtf8(value));
  return S_OK;
}
HRESULT VistaEnroll::get_ContainerName(BSTR* name) {
  if (!name) return E_POINTER;
  // There is a name only after put_ContainerName, or after createPKCS10 has taken over a generated
  // one. The caller frees the returned copy.
  if (!containerName) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
  *name = SysAllocStringLen(containerName, SysStringLen(containerName));
  return *name ? S_OK : E_OUTOFMEMORY;
}

namespace {

// One interface pointer, released when the scope ends.
template <class T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  // Copying is barred because two holders of one pointer would release it twice.
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  HRESULT Create(REFCLSID clsid, REFIID iid) {
    // Overwrites p without releasing it, so this is for an empty holder only.
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&p));
  }
};

// VARIANT_TRUE is -1, not 1, so a masked flag cannot be passed on directly: 0x20 first becomes
// true, then -1.
VARIANT_BOOL Flag(bool v) { return v ? VARIANT_TRUE : VARIANT_FALSE; }

// The key provider information the personal store keeps for an installed certificate.
bool InstalledKeyInfo(BSTR certificate, bool machine, std::vector<BYTE>& info) {
  const std::string text = BstrUtf8(certificate);
  std::vector<BYTE> der;
  if (!platform::enroll::DecodeAnyText(reinterpret_cast<const BYTE*>(text.data()), text.size(), der)) return false;
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  if (!cert) return false;
  HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, u"My");
  // The context decoded from text carries no properties. The key link belongs to the copy in the
  // store, so that copy is looked up and read. The machine choice must match the context the
  // response was installed in, or nothing is found.
  PCCERT_CONTEXT stored = my ? CertFindCertificateInStore(my, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, cert, nullptr)
                             : nullptr;
  DWORD n = 0;
  // The first call only asks for the size. The structure's string pointers point into the same
  // block, so info must outlive any use of them.
  bool ok = stored && CertGetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &n);
  if (ok) {
    info.resize(n);
    ok = CertGetCertificateContextProperty(stored, CERT_KEY_PROV_INFO_PROP_ID, info.data(), &n) != FALSE;
  }
  if (stored) CertFreeCertificateContext(stored);
  if (my) CertCloseStore(my, 0);
  CertFreeCertificateContext(cert);
  return ok;
}

}  // namespace

HRESULT VistaEnroll::createPKCS10(BSTR subject, BSTR usage, BSTR* request) {
  if (!request) return E_POINTER;
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr;
  ComPtr<IX509PrivateKey> key;
  if (FAILED(hr = key.Create(CLSID_CX509PrivateKey, IID_IX509PrivateKey))) return hr;
  // Provider, container, key spec, context and silence all have to be set before Open or Create,
  // which act on them.
  if (FAILED(hr = key->put_ProviderType(static_cast<LONG>(providerType)))) return hr;
  if (providerName && FAILED(hr = key->put_ProviderName(providerName))) return hr;
  if (containerName && FAILED(hr = key->put_ContainerName(containerName))) return hr;
  ComPtr<IX509ExtensionKeyUsage> keyUsage;
  if (FAILED(hr = keyUsage.Create(CLSID_CX509ExtensionKeyUsage, IID_IX509ExtensionKeyUsage))) return hr;
  if (FAILED(hr = key->put_KeySpec(signatureKey ? AT_SIGNATURE : AT_KEYEXCHANGE))) return hr;
  // These are X.509 key usage bits: 0x30 is key encipherment (0x20) plus data encipherment (0x10),
  // and 0xF0 adds digital signature (0x80) and non-repudiation (0x40).
  if (FAILED(hr = keyUsage->InitializeEncode(limitExchange ? 0x30 : 0xF0))) return hr;
  if (FAILED(hr = key->put_MachineContext(Flag(providerFlags & CRYPT_MACHINE_KEYSET)))) return hr;
  if (FAILED(hr = key->put_Silent(Flag(providerFlags & CRYPT_SILENT)))) return hr;
  if (useExistingKeySet) {
    hr = key->Open();
  } else {
    // The export policy is fixed when a key is generated, so it is set only on this branch and
    // before Create.
    if (exportable) key->put_ExportPolicy(XCN_NCRYPT_ALLOW_EXPORT_FLAG);
    hr = key->Create();
  }
  // A generated container keeps its key whatever happens next, so its name is reported.
  if (!containerName) {
    BSTR made = nullptr;
    // The string is taken over rather than copied, and the destructor frees it. Later calls on
    // this object then name the same container.
    if (SUCCEEDED(key->get_ContainerName(&made)) && made && SysStringLen(made) > 0) containerName = made;
    else SysFreeString(made);
  }
  // The result of Open or Create is checked only here, after the container name has been saved.
  if (FAILED(hr)) return hr;

  ComPtr<IX509CertificateRequestPkcs10> pkcs10;
  if (FAILED(hr = pkcs10.Create(CLSID_CX509CertificateRequestPkcs10, IID_IX509CertificateRequestPkcs10))) return hr;
  // The request context has to agree with the key's machine setting made above.
  const LONG context = (providerFlags & CRYPT_MACHINE_KEYSET) ? ContextMachine : ContextUser;
  if (FAILED(hr = pkcs10->InitializeFromPrivateKey(context, key.p, nullptr))) return hr;
  if (hashAlgorithm) {
    ComPtr<IObjectId> hash;
    if (FAILED(hr = hash.Create(CLSID_CObjectId, IID_IObjectId))) return hr;
    if (FAILED(hr = hash->InitializeFromValue(hashAlgorithm))) return hr;
    if (FAILED(hr = pkcs10->put_HashAlgorithm(hash.p))) return hr;
  }
  ComPtr<IX500DistinguishedName> name;
  if (FAILED(hr = name.Create(CLSID_CX500DistinguishedName, IID_IX500DistinguishedName))) return hr;
  if (FAILED(hr = name->Encode(subject, XCN_CERT_NAME_STR_NONE))) return hr;
  if (FAILED(hr = pkcs10->put_Subject(name.p))) return hr;
  if (FAILED(hr = pkcs10->put_SmimeCapabilities(Flag(smimeCapabilities == 1)))) return hr;

  // The usages: empty pieces dropped, duplicates once, in ascending order of their UTF-16 text.
  const std::u16string list = usage ? BstrText(usage) : std::u16string(u"1.3.6.1.5.5.7.3.4");
  std::set<std::u16string> pieces;
  // Setting comma to the list's size ends the loop, as start then passes it. For "b,,a,b" the
  // pieces begin at 0, 2, 3 and 5; the one at 2 is empty, the second b is already in the set, and
  // a, b remain. Order is by text, so "1.10" comes before "1.2". A null usage stands for e-mail
  // protection alone.
  for (size_t start = 0; start <= list.size();) {
    size_t comma = list.find(u',', start);
    if (comma == std::u16string::npos) comma = list.size();
    if (comma > start) pieces.insert(list.substr(start, comma - start));
    start = comma + 1;
  }
  ComPtr<IObjectIds> ids;
  if (FAILED(hr = ids.Create(CLSID_CObjectIds, IID_IObjectIds))) return hr;
  for (const std::u16string& piece : pieces) {
    ComPtr<IObjectId> id;
    BstrHolder text(SysAllocStringLen(piece.data(), static_cast<UINT>(piece.size())));
    if (FAILED(hr = id.Create(CLSID_CObjectId, IID_IObjectId))) return hr;
    if (FAILED(hr = id->InitializeFromValue(text.b))) return hr;
    if (FAILED(hr = ids->Add(id.p))) return hr;
  }
  ComPtr<IX509ExtensionEnhancedKeyUsage> eku;
  if (FAILED(hr = eku.Create(CLSID_CX509ExtensionEnhancedKeyUsage, IID_IX509ExtensionEnhancedKeyUsage))) return hr;
  if (FAILED(hr = eku->InitializeEncode(ids.p))) return hr;
  {
    ComPtr<IX509Extensions> all;
    // This hands out the request's own collection, so adding to it changes the request. The
    // caller's extensions follow these two.
    if (FAILED(hr = pkcs10->get_X509Extensions(&all.p))) return hr;
    if (FAILED(hr = all->Add(eku.p))) return hr;
    if (FAILED(hr = all->Add(keyUsage.p))) return hr;
  }
  if (FAILED(hr = ApplyExtensions(pkcs10.p))) return hr;

  ComPtr<IX509Enrollment> enrollment;
  if (FAILED(hr = enrollment.Create(CLSID_CX509Enrollment, IID_IX509Enrollment))) return hr;
  if (FAILED(hr = enrollment->put_Silent(Flag(providerFlags & CRYPT_SILENT)))) return hr;
  if (FAILED(hr = enrollment->InitializeFromRequest(pkcs10.p))) return hr;
  // Besides encoding and signing, this leaves a placeholder in the request store that ties the key
  // to the request. acceptPKCS7 needs it, since it works with a fresh enrollment object.
  if (FAILED(hr = enrollment->CreateRequest(XCN_CRYPT_STRING_BASE64, request))) return hr;
  return S_OK;
}

HRESULT VistaEnroll::ApplyExtensions(IX509CertificateRequestPkcs10* pkcs10) {
  for (const auto& [oidText, valueText] : extensions) {
    BstrHolder oid(SysAllocStringUtf8(oidText)), value(SysAllocStringUtf8(valueText));
    if (!oid.b || !value.b) return static_cast<HRESULT>(GetLastError() ? GetLastError() : E_OUTOFMEMORY);
    HRESULT hr;
    ComPtr<IObjectId> id;
    if (FAILED(hr = id.Create(CLSID_CObjectId, IID_IObjectId))) return hr;
    id->InitializeFromValue(oid.b);
    ComPtr<IX509Extension> extension;
    if (FAILED(hr = extension.Create(CLSID_CX509Extension, IID_IX509Extension))) return hr;
    // XCN_CRYPT_STRING_ANY detects the encoding, so the value may be base64 with or without header
    // lines.
    if (FAILED(hr = extension->Initialize(id.p, XCN_CRYPT_STRING_ANY, value.b))) return hr;
    ComPtr<IX509Extensions> all;
    if (FAILED(hr = pkcs10->get_X509Extensions(&all.p))) return hr;
    if (FAILED(hr = all->Add(extension.p))) return hr;
  }
  return S_OK;
}

HRESULT VistaEnroll::createRequest(DWORD type, BSTR subject, BSTR usage, BSTR* request) {
  if (type == 1) return createPKCS10(subject, usage, request);
  if (type == 2) return BuildPkcs10Request(*this, subject, usage, request);
  // Type 4, which Win2003Enroll accepts, is refused here.
  return E_NOTIMPL;
}

HRESULT VistaEnroll::acceptPKCS7(BSTR response) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr;
  // Must be the context the request was made in, because the pending request is looked up in that
  // context's store.
  const LONG context = (providerFlags & CRYPT_MACHINE_KEYSET) ? ContextMachine : ContextUser;
  ComPtr<IX509Enrollment> enrollment;
  if (FAILED(hr = enrollment.Create(CLSID_CX509Enrollment, IID_IX509Enrollment))) return hr;
  if (FAILED(hr = enrollment->put_Silent(Flag(providerFlags & CRYPT_SILENT)))) return hr;
  if (FAILED(hr = enrollment->Initialize(context))) return hr;
  // AllowNone demands a matching pending request and a chain that is already trusted.
  if (FAILED(hr = enrollment->InstallResponse(AllowNone, response, XCN_CRYPT_STRING_ANY, nullptr))) return hr;
  if (keepCertOutOfCsp) return S_OK;
  // The certificate also goes into the key container: the one its request's key lives in (an
  // installation command cannot name the key spec), else the one the settings name.
  BstrHolder certificate;
  if (FAILED(hr = enrollment->get_Certificate(XCN_CRYPT_STRING_BASE64, &certificate.b))) return hr;
  ComPtr<IX509PrivateKey> key;
  if (FAILED(hr = key.Create(CLSID_CX509PrivateKey, IID_IX509PrivateKey))) return hr;
  // The recorded settings go in first as the fallback. When the store knows the key, its values
  // overwrite them below.
  key->put_ProviderType(static_cast<LONG>(providerType));
  if (providerName) key->put_ProviderName(providerName);
  key->put_ContainerName(containerName);
  key->put_KeySpec(signatureKey ? AT_SIGNATURE : AT_KEYEXCHANGE);
  std::vector<BYTE> keyInfo;
  if (InstalledKeyInfo(certificate.b, context == ContextMachine, keyInfo)) {
    const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(keyInfo.data());
    BstrHolder name(SysAllocString(k->pwszContainerName)), provider(SysAllocString(k->pwszProvName));
    key->put_ProviderType(static_cast<LONG>(k->dwProvType));
    if (provider.b) key->put_ProviderName(provider.b);
    key->put_ContainerName(name.b);
    key->put_KeySpec(static_cast<LONG>(k->dwKeySpec));
  }
  key->put_MachineContext(Flag(providerFlags & CRYPT_MACHINE_KEYSET));
  key->put_Silent(Flag(providerFlags & CRYPT_SILENT));
  if (FAILED(hr = key->Open())) return hr;
  hr = key->put_Certificate(XCN_CRYPT_STRING_BASE64, certificate.b);
  // NTE_BAD_TYPE comes from a provider that cannot hold certificates. The certificate is already
  // in the store by then, so this counts as success.
  return (hr == NTE_BAD_TYPE || SUCCEEDED(hr)) ? S_OK : hr;
}

HRESULT VistaEnroll::InstallPKCS7(BSTR pkcs7) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr;
  ComPtr<IX509Enrollment> enrollment;
  if (FAILED(hr = enrollment.Create(CLSID_CX509Enrollment, IID_IX509Enrollment))) return hr;
  if (FAILED(hr = enrollment->Initialize((providerFlags & CRYPT_MACHINE_KEYSET) ? ContextMachine : ContextUser)))
    return hr;
  // AllowNoOutstandingRequest lets certificates in that answer no request of this machine or user,
  // which acceptPKCS7 refuses.
  hr = enrollment->InstallResponse(AllowNoOutstandingRequest, pkcs7, XCN_CRYPT_STRING_ANY, nullptr);
  return FAILED(hr) ? hr : S_OK;
}

// ---- The factory ----

NXEnroll* CreateEnroll() {
  // The low byte of GetVersion is the major version: 6.1 gives 0x0106 in the low word, hence 6,
  // while 5.2 gives 5 and takes the control. No COM set-up happens on this branch, as the
  // VistaEnroll methods initialize COM themselves. The caller owns the returned object.
  if ((GetVersion() & 0xFF) == 6) return new VistaEnroll();
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE means COM was already initialized on this thread; it still counts and needs its own
  // CoUninitialize. A failure added nothing, so there is nothing to undo.
  if (hr != S_OK && hr != S_FALSE) {
    SetLastError(static_cast<DWORD>(hr));
    return nullptr;
  }
  void* p = nullptr;
  hr = CoCreateInstance(CLSID_CEnroll, nullptr, CLSCTX_INPROC_SERVER, IID_ICEnroll3, &p);
  if (hr != S_OK) {
    CoUninitialize();
    // Set after CoUninitialize, which could otherwise overwrite the code the caller reads
    // alongside the null result.
    SetLastError(static_cast<DWORD>(hr));
    return nullptr;
  }
  // The control's reference and the COM initialization both pass to the new object, whose
  // destructor gives them back.
  return new Win2003Enroll(static_cast<ICEnroll3*>(p));
}
