// The newer enrollment classes, as the program drives them: object identifiers, a distinguished
// name, a private key in a container, extensions, a PKCS #10 request built from the key, and the
// enrollment object that makes the Base64 request or installs an answer; all on the enrollment
// engine. Each class is created through CoCreateInstance by its class ID.
#pragma once

#include "platform/com/com.h"

// These are declarations only, so one linked source file has to define each ID that is used. The
// interfaces below carry no ID of their own: a caller passes the IID together with the pointer
// type it expects, and a mismatched pair still compiles but calls through the wrong vtable.
extern const CLSID CLSID_CObjectId, CLSID_CObjectIds, CLSID_CX500DistinguishedName, CLSID_CX509PrivateKey,
    CLSID_CX509Extension, CLSID_CX509ExtensionKeyUsage, CLSID_CX509ExtensionEnhancedKeyUsage,
    CLSID_CX509CertificateRequestPkcs10, CLSID_CX509Enrollment;
extern const IID IID_IObjectId, IID_IObjectIds, IID_IX500DistinguishedName, IID_IX509PrivateKey, IID_IX509Extension,
    IID_IX509ExtensionKeyUsage, IID_IX509ExtensionEnhancedKeyUsage, IID_IX509Extensions,
    IID_IX509CertificateRequestPkcs10, IID_IX509Enrollment;

// Encodings of texts and blobs.
constexpr LONG XCN_CRYPT_STRING_BASE64 = 1;
// Lets the decoder find the form by itself, so it suits input such as an answer, not the choice of
// an output form.
constexpr LONG XCN_CRYPT_STRING_ANY = 7;
// Contexts.
constexpr LONG ContextUser = 1;
constexpr LONG ContextMachine = 2;
// Install restrictions.
constexpr LONG AllowNone = 0;
constexpr LONG AllowNoOutstandingRequest = 1;
constexpr LONG XCN_NCRYPT_ALLOW_EXPORT_FLAG = 1;
constexpr LONG XCN_CERT_NAME_STR_NONE = 0;

// Declaration order fixes the vtable order here and in the interfaces below, so inserting or
// moving a method changes the slots that callers and implementations are compiled against.
class IObjectId : public IUnknown {
 public:
  virtual HRESULT InitializeFromValue(BSTR value) = 0;
  // By COM rules the caller owns the returned text and frees it with SysFreeString.
  virtual HRESULT get_Value(BSTR* value) = 0;
};

class IObjectIds : public IUnknown {
 public:
  virtual HRESULT Add(IObjectId* value) = 0;
  virtual HRESULT get_Count(LONG* count) = 0;
};

class IX500DistinguishedName : public IUnknown {
 public:
  virtual HRESULT Encode(BSTR name, LONG flags) = 0;
};

class IX509PrivateKey : public IUnknown {
 public:
  virtual HRESULT put_ProviderType(LONG type) = 0;
  virtual HRESULT put_ProviderName(BSTR name) = 0;
  virtual HRESULT put_ContainerName(BSTR name) = 0;
  virtual HRESULT get_ContainerName(BSTR* name) = 0;
  virtual HRESULT put_KeySpec(LONG spec) = 0;
  // VARIANT_BOOL true is -1 (VARIANT_TRUE), not 1, so pass the constants rather than a C++ bool.
  virtual HRESULT put_MachineContext(VARIANT_BOOL machine) = 0;
  virtual HRESULT put_Silent(VARIANT_BOOL silent) = 0;
  virtual HRESULT put_ExportPolicy(LONG policy) = 0;
  // Create makes a new key, Open takes one that exists; provider, container and key spec have to
  // be set before either call.
  virtual HRESULT Create() = 0;
  virtual HRESULT Open() = 0;
  virtual HRESULT put_Certificate(LONG encoding, BSTR certificate) = 0;
};

class IX509Extension : public IUnknown {
 public:
  virtual HRESULT Initialize(IObjectId* oid, LONG encoding, BSTR value) = 0;
  virtual HRESULT put_Critical(VARIANT_BOOL critical) = 0;
};

// Derives from IX509Extension, so a pointer to it goes to IX509Extensions::Add as it is, without
// QueryInterface.
class IX509ExtensionKeyUsage : public IX509Extension {
 public:
  virtual HRESULT InitializeEncode(LONG usage) = 0;
};

class IX509ExtensionEnhancedKeyUsage : public IX509Extension {
 public:
  virtual HRESULT InitializeEncode(IObjectIds* usages) = 0;
};

class IX509Extensions : public IUnknown {
 public:
  virtual HRESULT Add(IX509Extension* extension) = 0;
};

class IX509CertificateRequestPkcs10 : public IUnknown {
 public:
  virtual HRESULT InitializeFromPrivateKey(LONG context, IX509PrivateKey* key, BSTR templateName) = 0;
  virtual HRESULT put_HashAlgorithm(IObjectId* hash) = 0;
  virtual HRESULT put_Subject(IX500DistinguishedName* subject) = 0;
  virtual HRESULT put_SmimeCapabilities(VARIANT_BOOL value) = 0;
  // By COM rules the pointer comes with its own reference, which the caller releases.
  virtual HRESULT get_X509Extensions(IX509Extensions** extensions) = 0;
};

// There are two ways in: InitializeFromRequest and then CreateRequest for a request, or Initialize
// with a context and then InstallResponse for an answer.
class IX509Enrollment : public IUnknown {
 public:
  virtual HRESULT put_Silent(VARIANT_BOOL silent) = 0;
  virtual HRESULT InitializeFromRequest(IX509CertificateRequestPkcs10* request) = 0;
  virtual HRESULT CreateRequest(LONG encoding, BSTR* request) = 0;
  virtual HRESULT Initialize(LONG context) = 0;
  virtual HRESULT InstallResponse(LONG restrictions, BSTR response, LONG encoding, BSTR password) = 0;
  virtual HRESULT get_Certificate(LONG encoding, BSTR* certificate) = 0;
};
