// The newer enrollment classes over the enrollment engine. The objects keep what they are given;
// the key is made or opened by the private key object, and the enrollment object turns the request
// object into the engine's request, or installs an answer.
#include "platform/enroll/certenroll.h"

#include <initializer_list>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/enroll/engine.h"

// Implements a family of small COM objects that are filled one by one and then joined into a
// request. A private key object is created or opened first, a PKCS #10 request object takes that
// key with a subject, hash and extensions, and the enrollment object copies it all into the
// engine's settings when CreateRequest is called. The same enrollment object can install an answer
// and give back the certificate. Objects recognize each other by dynamic_cast to the classes here,
// so another implementation of the same interfaces is refused. The request and enrollment objects
// hold counted references to what they were given.
#define ENROLL_GUID(name, first) \
  const GUID name = {first, 0x217D, 0x11DA, {0xB2, 0xA4, 0x00, 0x0E, 0x7B, 0xBB, 0x2B, 0x09}}
// The identifiers differ only in their first field: this line defines
// 884E2000-217D-11DA-B2A4-000E7BBB2B09.
ENROLL_GUID(CLSID_CObjectId, 0x884E2000);
ENROLL_GUID(CLSID_CObjectIds, 0x884E2001);
ENROLL_GUID(CLSID_CX500DistinguishedName, 0x884E2003);
ENROLL_GUID(CLSID_CX509PrivateKey, 0x884E200C);
ENROLL_GUID(CLSID_CX509Extension, 0x884E200D);
ENROLL_GUID(CLSID_CX509ExtensionKeyUsage, 0x884E200F);
ENROLL_GUID(CLSID_CX509ExtensionEnhancedKeyUsage, 0x884E2010);
ENROLL_GUID(CLSID_CX509CertificateRequestPkcs10, 0x884E2042);
ENROLL_GUID(CLSID_CX509Enrollment, 0x884E2046);
ENROLL_GUID(IID_IObjectId, 0x728AB300);
ENROLL_GUID(IID_IObjectIds, 0x728AB301);
ENROLL_GUID(IID_IX500DistinguishedName, 0x728AB303);
ENROLL_GUID(IID_IX509PrivateKey, 0x728AB30C);
ENROLL_GUID(IID_IX509Extension, 0x728AB30D);
ENROLL_GUID(IID_IX509ExtensionKeyUsage, 0x728AB30F);
ENROLL_GUID(IID_IX509ExtensionEnhancedKeyUsage, 0x728AB310);
ENROLL_GUID(IID_IX509Extensions, 0x728AB30E);
ENROLL_GUID(IID_IX509CertificateRequestPkcs10, 0x728AB342);
ENROLL_GUID(IID_IX509Enrollment, 0x728AB346);

namespace {

using platform::enroll::RequestExtension;

HRESULT LastHresult() {
  const DWORD e = GetLastError();
  // Without a recorded error HRESULT_FROM_WIN32(0) would be S_OK and a failure would look like
  // success, hence E_FAIL.
  return e ? HRESULT_FROM_WIN32(e) : E_FAIL;
}

// Reference counting and QueryInterface over the interfaces an object answers to.
template <class Interface>
class Object : public Interface {
 public:
  // The list holds pointers, so the IIDs must outlive the object; the global constants above do.
  // QueryInterface returns the same Interface pointer for each of them, so list only Interface
  // itself and interfaces it derives from.
  explicit Object(std::initializer_list<const IID*> iids) : iids_(iids) {}
  HRESULT QueryInterface(REFIID riid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    bool known = riid == IID_IUnknown;
    for (const IID* i : iids_) known = known || riid == *i;
    if (!known) return E_NOINTERFACE;
    *object = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Protected, so that outside code ends an object through Release; virtual, so that `delete this`
  // there reaches the derived destructors, which release the objects they hold.
  virtual ~Object() = default;

 private:
  ULONG refs_ = 1;
  std::vector<const IID*> iids_;
};

class ObjectId final : public Object<IObjectId> {
 public:
  ObjectId() : Object({&IID_IObjectId}) {}
  // Tests the value by encoding it as the single entry of an enhanced key usage and throws the
  // encoding away. The member is replaced only after that succeeds, so a bad value leaves the
  // earlier one. An empty oid means that no value was set, which the users of this class test for.
  HRESULT InitializeFromValue(BSTR value) override {
    std::string text = BstrUtf8(value);
    std::vector<BYTE> check;
    CERT_ENHKEY_USAGE one{1, nullptr};
    LPSTR p = text.data();
    one.rgpszUsageIdentifier = &p;
    if (text.empty() || !platform::enroll::EncodeObject(X509_ENHANCED_KEY_USAGE, &one, check)) return CRYPT_E_ASN1_ERROR;
    oid = std::move(text);
    return S_OK;
  }
  HRESULT get_Value(BSTR* value) override {
    if (!value) return E_POINTER;
    *value = SysAllocStringUtf8(oid);
    return *value ? S_OK : E_OUTOFMEMORY;
  }
  std::string oid;
};

class ObjectIds final : public Object<IObjectIds> {
 public:
  ObjectIds() : Object({&IID_IObjectIds}) {}
  // Copies the string, so the caller may release or change the ObjectId afterwards. Null, a
  // foreign object and an ObjectId without a value all give E_INVALIDARG.
  HRESULT Add(IObjectId* value) override {
    auto* id = dynamic_cast<ObjectId*>(value);
    if (!id || id->oid.empty()) return E_INVALIDARG;
    oids.push_back(id->oid);
    return S_OK;
  }
  HRESULT get_Count(LONG* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(oids.size());
    return S_OK;
  }
  std::vector<std::string> oids;
};

class DistinguishedName final : public Object<IX500DistinguishedName> {
 public:
  DistinguishedName() : Object({&IID_IX500DistinguishedName}) {}
  HRESULT Encode(BSTR name, LONG) override {
    const std::u16string text = BstrText(name);
    DWORD n = 0;
    // With no output buffer the call only parses the name and reports a size, which is enough to
    // reject a malformed one. The text itself is kept, as the engine's request settings take the
    // subject as text.
    if (!CertStrToNameW(X509_ASN_ENCODING, text.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr))
      return LastHresult();
    this->text = text;
    return S_OK;
  }
  std::u16string text;
};

// Stands for a key by its provider, container and key spec; no provider handle is held between
// calls. `opened` records that Create or Open succeeded, and a request object won't take the key
// without it.
class PrivateKey final : public Object<IX509PrivateKey> {
 public:
  PrivateKey() : Object({&IID_IX509PrivateKey}) {}
  HRESULT put_ProviderType(LONG t) override {
    type = static_cast<DWORD>(t);
    return S_OK;
  }
  HRESULT put_ProviderName(BSTR n) override {
    provider = BstrText(n);
    return S_OK;
  }
  HRESULT put_ContainerName(BSTR n) override {
    container = BstrText(n);
    return S_OK;
  }
  HRESULT get_ContainerName(BSTR* n) override {
    if (!n) return E_POINTER;
    *n = SysAllocStringLen(container.data(), static_cast<UINT>(container.size()));
    return *n ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT put_KeySpec(LONG s) override {
    if (s != AT_KEYEXCHANGE && s != AT_SIGNATURE) return E_INVALIDARG;
    spec = static_cast<DWORD>(s);
    return S_OK;
  }
  HRESULT put_MachineContext(VARIANT_BOOL v) override {
    machine = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_Silent(VARIANT_BOOL v) override {
    silent = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT put_ExportPolicy(LONG policy) override {
    // One bit of the policy is kept, and it matters only to Create, which passes it on as
    // CRYPT_EXPORTABLE.
    exportable = (policy & XCN_NCRYPT_ALLOW_EXPORT_FLAG) != 0;
    return S_OK;
  }
  HRESULT Create() override {
    // A made-up name is stored in the object, so get_ContainerName reports it and the enrollment
    // object later finds the key under it.
    if (container.empty()) container = platform::enroll::NewContainerName();
    HCRYPTPROV prov = 0;
    if (!Acquire(CRYPT_NEWKEYSET, &prov)) return LastHresult();
    HCRYPTKEY key = 0;
    const BOOL ok = CryptGenKey(prov, spec, exportable ? CRYPT_EXPORTABLE : 0, &key);
    // The error is read before the two handles are closed, because those calls may change the
    // thread's last error. Open and put_Certificate keep the same order.
    const HRESULT hr = ok ? S_OK : LastHresult();
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    opened = ok != FALSE;
    return hr;
  }
  HRESULT Open() override {
    HCRYPTPROV prov = 0;
    // Unlike Create, this can't make up a name: an existing key has to be named by its container.
    if (container.empty()) return NTE_BAD_KEYSET;
    if (!Acquire(0, &prov)) return LastHresult();
    HCRYPTKEY key = 0;
    // Acquiring the context shows that the container is there; this shows that it holds a key of
    // the wanted spec. The handle is then closed, as just the answer is needed.
    const BOOL ok = CryptGetUserKey(prov, spec, &key);
    const HRESULT hr = ok ? S_OK : LastHresult();
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    opened = ok != FALSE;
    return hr;
  }
  HRESULT put_Certificate(LONG, BSTR certificate) override {
    const std::string text = BstrUtf8(certificate);
    std::vector<BYTE> der;
    if (!platform::enroll::DecodeAnyText(reinterpret_cast<const BYTE*>(text.data()), text.size(), der))
      return CRYPT_E_ASN1_BADTAG;
    HCRYPTPROV prov = 0;
    if (!Acquire(0, &prov)) return LastHresult();
    HCRYPTKEY key = 0;
    // The certificate is set only if the key was found. CryptSetKeyParam takes no length, so der
    // has to hold a complete encoding.
    BOOL ok = CryptGetUserKey(prov, spec, &key) && CryptSetKeyParam(key, KP_CERTIFICATE, der.data(), 0);
    const HRESULT hr = ok ? S_OK : LastHresult();
    if (key) CryptDestroyKey(key);
    CryptReleaseContext(prov, 0);
    return hr;
  }

  // Used for the provider calls here and for the engine's request, so that both look for the
  // container in the same place. A silent machine key gives 0x20 | 0x40 = 0x60, and Create adds
  // CRYPT_NEWKEYSET to make 0x68.
  DWORD Flags() const { return (machine ? CRYPT_MACHINE_KEYSET : 0) | (silent ? CRYPT_SILENT : 0); }

  DWORD type = 75, spec = AT_KEYEXCHANGE;
  std::u16string provider, container;
  bool machine = false, silent = false, exportable = false, opened = false;

 private:
  bool Acquire(DWORD extra, HCRYPTPROV* prov) const {
    // An empty provider name is passed as null, which asks for the default provider of the type.
    return CryptAcquireContextW(prov, container.c_str(), provider.empty() ? nullptr : provider.c_str(), type,
                                Flags() | extra) != FALSE;
  }
};

// One extension; the two kinds with an encoder fill it from their values.
template <class Interface>
class ExtensionBase : public Object<Interface> {
 public:
  using Object<Interface>::Object;
  // Builds the new extension aside and stores it once the value has been decoded, so a failure
  // keeps the old one. Success replaces the whole record, the critical mark included, so call
  // put_Critical after this. The InitializeEncode methods write only the OID and the value and
  // leave the mark alone.
  HRESULT Initialize(IObjectId* oid, LONG, BSTR value) override {
    auto* id = dynamic_cast<ObjectId*>(oid);
    if (!id || id->oid.empty()) return E_INVALIDARG;
    const std::string text = BstrUtf8(value);
    RequestExtension e;
    e.oid = id->oid;
    if (!platform::enroll::DecodeAnyText(reinterpret_cast<const BYTE*>(text.data()), text.size(), e.value))
      return CRYPT_E_ASN1_BADTAG;
    extension = std::move(e);
    return S_OK;
  }
  HRESULT put_Critical(VARIANT_BOOL critical) override {
    extension.critical = critical != VARIANT_FALSE;
    return S_OK;
  }
  RequestExtension extension;
};

class Extension final : public ExtensionBase<IX509Extension> {
 public:
  Extension() : ExtensionBase({&IID_IX509Extension}) {}
};

class KeyUsageExtension final : public ExtensionBase<IX509ExtensionKeyUsage> {
 public:
  KeyUsageExtension() : ExtensionBase({&IID_IX509ExtensionKeyUsage, &IID_IX509Extension}) {}
  HRESULT InitializeEncode(LONG usage) override {
    BYTE bits = static_cast<BYTE>(usage);
    // One byte with no unused bits: usage 0xA0 goes to the encoder as the byte 0xA0. The blob
    // points at the local variable, which lives until the encoding is done.
    CRYPT_BIT_BLOB blob{1, &bits, 0};
    extension.oid = "2.5.29.15";
    return platform::enroll::EncodeObject(X509_KEY_USAGE, &blob, extension.value) ? S_OK : LastHresult();
  }
};

class EnhancedKeyUsageExtension final : public ExtensionBase<IX509ExtensionEnhancedKeyUsage> {
 public:
  EnhancedKeyUsageExtension() : ExtensionBase({&IID_IX509ExtensionEnhancedKeyUsage, &IID_IX509Extension}) {}
  HRESULT InitializeEncode(IObjectIds* usages) override {
    auto* ids = dynamic_cast<ObjectIds*>(usages);
    if (!ids) return E_INVALIDARG;
    std::vector<LPSTR> ptrs;
    // The loop goes by reference because the pointers must lead into the strings of the ObjectIds
    // object; copies would be gone before the encoding. An empty list yields a count of 0.
    for (std::string& o : ids->oids) ptrs.push_back(o.data());
    CERT_ENHKEY_USAGE eku{static_cast<DWORD>(ptrs.size()), ptrs.data()};
    extension.oid = "2.5.29.37";
    return platform::enroll::EncodeObject(X509_ENHANCED_KEY_USAGE, &eku, extension.value) ? S_OK : LastHresult();
  }
};

// The extension of any of the three classes behind an interface pointer, or null.
const RequestExtension* ExtensionOf(IX509Extension* e) {
  // The three classes have no common class that holds `extension`, since each builds ExtensionBase
  // on its own interface, so each is tried in turn. A new extension class needs a line here, or
  // Extensions::Add will refuse it.
  if (auto* x = dynamic_cast<Extension*>(e)) return &x->extension;
  if (auto* x = dynamic_cast<KeyUsageExtension*>(e)) return &x->extension;
  if (auto* x = dynamic_cast<EnhancedKeyUsageExtension*>(e)) return &x->extension;
  return nullptr;
}

class Extensions final : public Object<IX509Extensions> {
 public:
  Extensions() : Object({&IID_IX509Extensions}) {}
  HRESULT Add(IX509Extension* extension) override {
    const RequestExtension* e = ExtensionOf(extension);
    if (!e || e->oid.empty()) return E_INVALIDARG;
    // The list takes a copy, so later changes to the extension object don't reach the request. Set
    // the critical mark before adding.
    list.push_back(*e);
    return S_OK;
  }
  std::vector<RequestExtension> list;
};

class RequestPkcs10 final : public Object<IX509CertificateRequestPkcs10> {
 public:
  RequestPkcs10() : Object({&IID_IX509CertificateRequestPkcs10}) {}
  ~RequestPkcs10() override {
    // The key is optional until InitializeFromPrivateKey, while the extension list exists from
    // construction. Releasing the list gives up just our reference: a caller that still holds it
    // from get_X509Extensions keeps it alive.
    if (key) key->Release();
    extensions->Release();
  }
  HRESULT InitializeFromPrivateKey(LONG, IX509PrivateKey* k, BSTR) override {
    auto* pk = dynamic_cast<PrivateKey*>(k);
    // The key must exist by now, because the enrollment object tells the engine to use an existing
    // key.
    if (!pk || !pk->opened) return NTE_BAD_KEYSET;
    // The new reference is taken before the old one is dropped; if the same key is passed twice,
    // the other order could delete it in between. The key is shared, not copied, so changes to its
    // container or provider still count when the request is made.
    pk->AddRef();
    if (key) key->Release();
    key = pk;
    return S_OK;
  }
  HRESULT put_HashAlgorithm(IObjectId* hash) override {
    auto* id = dynamic_cast<ObjectId*>(hash);
    if (!id) return E_INVALIDARG;
    hashOid = id->oid;
    return S_OK;
  }
  HRESULT put_Subject(IX500DistinguishedName* name) override {
    auto* dn = dynamic_cast<DistinguishedName*>(name);
    if (!dn) return E_INVALIDARG;
    subject = dn->text;
    return S_OK;
  }
  HRESULT put_SmimeCapabilities(VARIANT_BOOL v) override {
    smime = v != VARIANT_FALSE;
    return S_OK;
  }
  HRESULT get_X509Extensions(IX509Extensions** out) override {
    if (!out) return E_POINTER;
    // Hands out the request's own list with a reference for the caller, so extensions added
    // through it go straight into the request.
    extensions->AddRef();
    *out = extensions;
    return S_OK;
  }
  PrivateKey* key = nullptr;
  std::string hashOid;
  std::u16string subject;
  bool smime = false;
  // Born with a count of one, which is this object's reference and is given back in the
  // destructor.
  Extensions* extensions = new Extensions();
};

class Enrollment final : public Object<IX509Enrollment> {
 public:
  Enrollment() : Object({&IID_IX509Enrollment}) {}
  ~Enrollment() override {
    if (request_) request_->Release();
  }
  HRESULT put_Silent(VARIANT_BOOL) override { return S_OK; }  // the key's own setting decides
  HRESULT InitializeFromRequest(IX509CertificateRequestPkcs10* r) override {
    auto* req = dynamic_cast<RequestPkcs10*>(r);
    // A request without a key is refused here, so CreateRequest can use request_->key without a
    // test.
    if (!req || !req->key) return E_INVALIDARG;
    // Taken before the old reference is released, as with the key, so that passing the same
    // request again is harmless.
    req->AddRef();
    if (request_) request_->Release();
    request_ = req;
    return S_OK;
  }
  HRESULT CreateRequest(LONG, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!request_) return E_UNEXPECTED;
    // The request object is read now and not at InitializeFromRequest, so a subject, hash or
    // extension set in between is included. Its extension list is copied into the settings.
    const PrivateKey& k = *request_->key;
    platform::enroll::RequestSettings s;
    s.container = k.container;
    s.providerName = k.provider;
    s.providerType = k.type;
    s.providerFlags = k.Flags();
    s.keySpec = k.spec;
    s.useExistingKey = true;  // the key object made or opened it
    s.subject = request_->subject;
    s.smimeCapabilities = request_->smime;
    s.hashOid = request_->hashOid;
    s.extensions = request_->extensions->list;
    std::vector<BYTE> der;
    if (DWORD rc = platform::enroll::CreateRequest(s, der)) return HRESULT_FROM_WIN32(rc);
    *out = SysAllocStringUtf8(platform::enroll::Base64Lines76(der.data(), der.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT Initialize(LONG context) override {
    // Any value other than ContextMachine means the user's stores. The choice affects
    // InstallResponse alone; for CreateRequest the key object decides through its flags.
    machine_ = context == ContextMachine;
    return S_OK;
  }
  HRESULT InstallResponse(LONG restrictions, BSTR response, LONG, BSTR) override {
    const std::string text = BstrUtf8(response);
    platform::enroll::InstallSettings s;
    const DWORD location = machine_ ? 0x20000u : 0x10000u;
    // One location serves all four stores: 0x20000 for the machine context, 0x10000 otherwise.
    s.myStoreFlags = s.caStoreFlags = s.rootStoreFlags = s.requestStoreFlags = location;
    // With AllowNone the answer must match a waiting request, whose certificate is then deleted;
    // with other restrictions no request is demanded and none is deleted.
    s.requireRequest = restrictions == AllowNone;
    s.deleteRequestCert = s.requireRequest;
    s.writeToContainer = false;  // the key object takes the certificate when asked
    // Emptied first, so that a certificate from an earlier installation isn't reported by
    // get_Certificate after this one.
    certificate_.clear();
    const DWORD rc = platform::enroll::InstallResponse(s, reinterpret_cast<const BYTE*>(text.data()), text.size(),
                                                       &certificate_);
    return HRESULT_FROM_WIN32(rc);
  }
  HRESULT get_Certificate(LONG, BSTR* out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Empty until InstallResponse has delivered a certificate, so asking earlier gives
    // CRYPT_E_NOT_FOUND and a null string.
    if (certificate_.empty()) return CRYPT_E_NOT_FOUND;
    *out = SysAllocStringUtf8(platform::enroll::Base64Lines76(certificate_.data(), certificate_.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
  }

 private:
  RequestPkcs10* request_ = nullptr;
  bool machine_ = false;
  std::vector<BYTE> certificate_;
};

template <class T>
IUnknown* Make() {
  // The new object's initial reference passes to whoever called the factory.
  return new T();
}

// Registers the creatable classes at program start; a new one needs an entry here. Extensions has
// none, because callers get it from a request object through get_X509Extensions.
const ComClassRegistration registrations[] = {
    {CLSID_CObjectId, Make<ObjectId>},
    {CLSID_CObjectIds, Make<ObjectIds>},
    {CLSID_CX500DistinguishedName, Make<DistinguishedName>},
    {CLSID_CX509PrivateKey, Make<PrivateKey>},
    {CLSID_CX509Extension, Make<Extension>},
    {CLSID_CX509ExtensionKeyUsage, Make<KeyUsageExtension>},
    {CLSID_CX509ExtensionEnhancedKeyUsage, Make<EnhancedKeyUsageExtension>},
    {CLSID_CX509CertificateRequestPkcs10, Make<RequestPkcs10>},
    {CLSID_CX509Enrollment, Make<Enrollment>},
};

}  // namespace
