// CEnroll over the enrollment engine. The settings are kept until a request or an installation
// uses them; a request made without a container name gets a new unique one, which
// get_ContainerName reports afterwards.
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/cert/der.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/enroll/engine.h"
#include "platform/enroll/xenroll.h"

// Turns property-style enrollment calls into single calls of the enrollment engine. The setters
// only store values in the object; createPKCS10 copies them into a RequestSettings and Install
// into an InstallSettings, and the engine does the rest. Callers therefore set the properties
// first, create the request, read the container name, and later install the answer with the same
// provider flags and store locations. Two class IDs share one implementation and differ in whether
// QueryInterface admits to ICEnroll4.
const CLSID CLSID_CEnroll = {0x43F8F289, 0x7A20, 0x11D0, {0x8F, 0x06, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xE1}};
const IID IID_ICEnroll3 = {0xC28C2D95, 0xB7DE, 0x11D2, {0xA4, 0x21, 0x00, 0xC0, 0x4F, 0x79, 0xFE, 0x8E}};
const IID IID_ICEnroll4 = {0xC1F1188A, 0x2EB5, 0x4A80, {0x84, 0x1B, 0x7E, 0x72, 0x9A, 0x35, 0x6D, 0x90}};
// Our own class ID for the control without ICEnroll4 (tests of the callers' fallbacks).
const CLSID CLSID_CEnrollLegacy = {0x5D1B0C6E, 0x3A41, 0x4E0F, {0x9B, 0x27, 0x61, 0x8C, 0x0A, 0x52, 0xD3, 0x11}};

namespace {

using platform::enroll::InstallSettings;
using platform::enroll::RequestSettings;

// HRESULT_FROM_WIN32 leaves 0 as S_OK and passes on codes that are HRESULTs already, such as the
// CRYPT_E_ ones, so engine results of both kinds can go through here.
HRESULT AsHresult(DWORD code) { return HRESULT_FROM_WIN32(code); }

class CEnroll final : public ICEnroll4 {
 public:
  explicit CEnroll(bool withVersion4) : withVersion4_(withVersion4) {}

  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    // The object implements ICEnroll4 in either case; without withVersion4_ it merely denies the
    // interface, so a caller that asks for it gets E_NOINTERFACE and can fall back to ICEnroll3.
    if (riid == IID_IUnknown || riid == IID_ICEnroll3 || (withVersion4_ && riid == IID_ICEnroll4)) {
      *object = static_cast<ICEnroll4*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT put_EnableSMIMECapabilities(BOOL v) override { return Set(smime_, v != 0); }
  HRESULT put_UseExistingKeySet(BOOL v) override { return Set(useExisting_, v != 0); }
  HRESULT put_HashAlgorithm(BSTR oid) override { return Set(hashOid_, BstrUtf8(oid)); }
  HRESULT put_ContainerName(BSTR name) override { return Set(container_, BstrText(name)); }
  // The string is a new BSTR that the caller frees. An empty name still gives an allocated empty
  // string, so a null result means that memory ran out.
  HRESULT get_ContainerName(BSTR* name) override {
    if (!name) return E_POINTER;
    *name = SysAllocStringLen(container_.data(), static_cast<UINT>(container_.size()));
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_ProviderType(LONG t) override { return Set(providerType_, static_cast<DWORD>(t)); }
  HRESULT put_ProviderName(BSTR name) override { return Set(providerName_, BstrText(name)); }
  HRESULT put_GenKeyFlags(LONG f) override { return Set(genKeyFlags_, static_cast<DWORD>(f)); }
  HRESULT put_RequestStoreFlags(LONG f) override { return SetLocation(requestStore_, f); }
  HRESULT put_ProviderFlags(LONG f) override { return Set(providerFlags_, static_cast<DWORD>(f)); }
  HRESULT put_KeySpec(LONG spec) override {
    if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return E_INVALIDARG;
    return Set(keySpec_, static_cast<DWORD>(spec));
  }
  HRESULT put_LimitExchangeKeyToEncipherment(BOOL v) override { return Set(limit_, v != 0); }
  HRESULT put_CAStoreFlags(LONG f) override { return SetLocation(caStore_, f); }
  HRESULT put_MyStoreFlags(LONG f) override { return SetLocation(myStore_, f); }
  HRESULT put_RootStoreFlags(LONG f) override { return SetLocation(rootStore_, f); }
  HRESULT put_MyStoreName(BSTR name) override {
    // An empty name is refused here, unlike in the other string setters, so the default "My" stays
    // in force until a real name replaces it.
    if (!name || SysStringLen(name) == 0) return E_INVALIDARG;
    return Set(myStoreName_, BstrText(name));
  }
  HRESULT put_DeleteRequestCert(BOOL v) override { return Set(deleteRequest_, v != 0); }
  HRESULT put_WriteCertToCSP(BOOL v) override { return Set(writeToCsp_, v != 0); }

  HRESULT addExtensionToRequest(LONG flags, BSTR oid, BSTR value) override {
    if (!oid || SysStringLen(oid) == 0) return E_INVALIDARG;
    const std::string text = BstrUtf8(value);
    std::vector<BYTE> bytes;
    // The value is decoded now, so text that can't be read fails in this call and not later in
    // createPKCS10. Accepted extensions pile up in extensions_ and go into each later request of
    // this object, as nothing here clears them.
    if (!platform::enroll::DecodeAnyText(reinterpret_cast<const BYTE*>(text.data()), text.size(), bytes))
      return CRYPT_E_ASN1_BADTAG;
    extensions_.push_back({BstrUtf8(oid), flags != 0, std::move(bytes)});
    return S_OK;
  }

  HRESULT createPKCS10(BSTR subject, BSTR usage, BSTR* request) override {
    if (!request) return E_POINTER;
    *request = nullptr;
    RequestSettings s;
    s.container = container_;
    s.providerName = providerName_;
    s.providerType = providerType_;
    s.providerFlags = providerFlags_;
    s.keySpec = keySpec_;
    s.genKeyFlags = genKeyFlags_;
    s.useExistingKey = useExisting_;
    s.requestStoreFlags = requestStore_;
    s.subject = BstrText(subject);
    // The usage list keeps its order; empty pieces name nothing.
    const std::string list = BstrUtf8(usage);
    // "a,,b" gives "a" and "b": the commas are found at 1 and 2, the second piece is empty and
    // skipped, and the last piece ends at the size, 4. That sets start to 5 and ends the loop. An
    // empty list runs once and adds nothing.
    for (size_t start = 0; start <= list.size();) {
      size_t comma = list.find(',', start);
      if (comma == std::string::npos) comma = list.size();
      if (comma > start) s.usages.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
    // limit_ counts only for an exchange key: a signature key gets 0xC0 whatever it says. An
    // exchange key gets 0x30 when limited, otherwise 0xF0, which is both sets together.
    s.keyUsage = keySpec_ == AT_SIGNATURE ? 0xC0 : limit_ ? 0x30 : 0xF0;
    s.smimeCapabilities = smime_;
    s.extensions = extensions_;
    s.hashOid = hashOid_;
    s.extensionAttributeOid = "1.3.6.1.4.1.311.2.1.14";
    std::vector<BYTE> der;
    if (DWORD rc = platform::enroll::CreateRequest(s, der)) {
      // CreateRequest writes the name it used back into s.container. Keeping it after a failure
      // too lets get_ContainerName tell the caller where a key may have been left; a name the
      // caller set is not replaced.
      if (container_.empty() && !s.useExistingKey) container_ = s.container;  // the key stays there
      return AsHresult(rc);
    }
    container_ = s.container;
    *request = SysAllocStringUtf8(platform::enroll::Base64Lines76(der.data(), der.size()));
    return *request ? S_OK : E_OUTOFMEMORY;
  }

  HRESULT createRequest(LONG flags, BSTR subject, BSTR usage, BSTR* request) override {
    // The version is checked but not passed on, so both accepted values give the same request.
    if (flags != XECR_PKCS10_V2_0 && flags != XECR_PKCS10_V1_5) return E_INVALIDARG;
    return createPKCS10(subject, usage, request);
  }

  // An answer to a request of ours must find its request; InstallPKCS7 takes certificates without
  // one, and for it the delete and write-to-container settings are ignored.
  HRESULT acceptPKCS7(BSTR pkcs7) override { return Install(pkcs7, true); }
  HRESULT InstallPKCS7(BSTR pkcs7) override { return Install(pkcs7, false); }

 private:
  template <typename T, typename V>
  HRESULT Set(T& field, V value) {
    field = std::move(value);
    return S_OK;
  }
  // Accepts exactly the two store locations, 0x10000 and 0x20000, and leaves the field as it was
  // on anything else. No other bits may be combined with them.
  HRESULT SetLocation(DWORD& field, LONG flags) {
    const DWORD f = static_cast<DWORD>(flags);
    if (f != 0x10000 && f != 0x20000) return E_INVALIDARG;
    field = f;
    return S_OK;
  }

  HRESULT Install(BSTR text, bool answerToRequest) {
    const std::string narrow = BstrUtf8(text);
    InstallSettings s;
    s.myStoreName = myStoreName_;
    s.myStoreFlags = myStore_;
    s.caStoreFlags = caStore_;
    s.rootStoreFlags = rootStore_;
    // The request certificate of a machine key lies in the machine's "Request" store.
    s.requestStoreFlags = (providerFlags_ & CRYPT_MACHINE_KEYSET) ? 0x20000u : requestStore_;
    s.requireRequest = answerToRequest;
    // Both steps need the request and its key, so they are switched off unless the text answers a
    // request, even though the two properties are true by default.
    s.deleteRequestCert = answerToRequest && deleteRequest_;
    s.writeToContainer = answerToRequest && writeToCsp_;
    s.providerFlags = providerFlags_;
    return AsHresult(platform::enroll::InstallResponse(s, reinterpret_cast<const BYTE*>(narrow.data()), narrow.size()));
  }

  // The count starts at one for the reference that the Make functions hand out; QueryInterface
  // adds another for each pointer it gives.
  ULONG refs_ = 1;
  bool withVersion4_;
  bool smime_ = false, useExisting_ = false, limit_ = false, deleteRequest_ = true, writeToCsp_ = true;
  std::string hashOid_;
  std::u16string container_, providerName_, myStoreName_ = u"My";
  // Type 75 is PROV_GOST_2001_DH, so a caller that sets no provider type gets that one.
  DWORD providerType_ = 75, genKeyFlags_ = 0, providerFlags_ = 0, keySpec_ = AT_KEYEXCHANGE;
  DWORD requestStore_ = 0x10000, caStore_ = 0x10000, myStore_ = 0x10000, rootStore_ = 0x10000;
  std::vector<platform::enroll::RequestExtension> extensions_;
};

IUnknown* MakeCEnroll() { return static_cast<ICEnroll4*>(new CEnroll(true)); }
IUnknown* MakeLegacyCEnroll() { return static_cast<ICEnroll4*>(new CEnroll(false)); }

// These objects register the classes when their constructors run at program start, after the class
// IDs defined above them.
const ComClassRegistration registerCEnroll(CLSID_CEnroll, MakeCEnroll);
const ComClassRegistration registerLegacy(CLSID_CEnrollLegacy, MakeLegacyCEnroll);

}  // namespace
