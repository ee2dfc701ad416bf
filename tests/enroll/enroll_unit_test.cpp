// The enrollment pieces on their own: the component layer's contracts (counted initialisation, the
// class table, BSTR), the option parser, the CA client's credentials and dispositions, the
// enrollment objects of both variants, and the own PKCS #10 builder with its placeholder.
#include <memory>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/Options.h"
#include "enroll/Enroll.h"
#include "enroll/NXEnroll.h"
#include "enroll/Pkcs10.h"
#include "enroll/UnixRequest.h"
#include "enroll/WebCaAnswer.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"
#include "platform/enroll/certcli.h"
#include "platform/enroll/certenroll.h"
#include "platform/enroll/engine.h"
#include "platform/enroll/webanswer.h"
#include "platform/enroll/xenroll.h"
#include "tests/support/temp_home.h"

namespace {

struct Bstr {
  explicit Bstr(const char16_t* text) : b(SysAllocString(text)) {}
  Bstr() = default;
  ~Bstr() { SysFreeString(b); }
  BSTR b = nullptr;
};

// ---- The component layer ----

TEST(Com, InitialisationIsCountedPerThreadAndUnbalancedCallsAreHarmless) {
  while (CoInitializeCount() > 0) CoUninitialize();
  CoUninitialize();  // nothing to drop
  EXPECT_EQ(CoInitializeCount(), 0u);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_CEnroll, nullptr, CLSCTX_INPROC_SERVER, IID_ICEnroll3, &p), CO_E_NOTINITIALIZED);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeCount(), 2u);
  CoUninitialize();
  CoUninitialize();
  CoUninitialize();
  EXPECT_EQ(CoInitializeCount(), 0u);
}

TEST(Com, ClassTableAnswersUnknownClassesAndInterfaces) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const CLSID nobody = {0x12345678, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}};
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(nobody, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(CoCreateInstance(CLSID_CEnroll, nullptr, CLSCTX_INPROC_SERVER, IID_ICertRequest, &p), E_NOINTERFACE);
  EXPECT_EQ(CoCreateInstance(CLSID_CEnrollLegacy, nullptr, CLSCTX_INPROC_SERVER, IID_ICEnroll4, &p), E_NOINTERFACE);
  ASSERT_EQ(CoCreateInstance(CLSID_CCertRequest, nullptr, CLSCTX_INPROC_SERVER, IID_ICertRequest, &p), S_OK);
  // The interfaces are real inheritance: the object is an ICertRequest3 too.
  auto* request = static_cast<ICertRequest*>(p);
  EXPECT_NE(dynamic_cast<ICertRequest3*>(request), nullptr);
  request->Release();
  CoUninitialize();
}

TEST(Com, BstrKeepsItsLength) {
  BSTR bytes = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  EXPECT_EQ(SysStringLen(bytes), 1u);
  EXPECT_EQ(std::memcmp(bytes, "abc", 3), 0);
  SysFreeString(bytes);
  const char16_t withZero[] = {u'a', 0, u'b'};
  BSTR s = SysAllocStringLen(withZero, 3);
  EXPECT_EQ(SysStringLen(s), 3u);
  SysFreeString(s);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

// ---- Options ----

struct OptionCase {
  std::vector<std::pair<const char*, const char*>> options;
  bool request, install;
  ErrorCode code;
  const char* left;  // the first key left in the list, or null
};

TEST(EnrollOptions, TableOfCombinations) {
  testsupport::TempHome home;
  char pin[] = "1";  // a secret's argument copy is wiped once taken: it must be writable
  const OptionCase cases[] = {
      {{{"cont", "c"}}, true, false, ERR_NO_REQUIRED_KEY, nullptr},
      {{{"rdn", "CN=a"}, {"dn", "CN=b"}, {"cont", "c"}}, true, false, ERR_WRONG_KEY, "dn"},
      {{{"rdn", "CN=a"}, {"nokeygen", nullptr}, {"exprt", nullptr}, {"cont", "c"}}, true, false, ERR_WRONG_KEY, "exprt"},
      {{{"rdn", "CN=a"}, {"sg", nullptr}, {"ex", nullptr}, {"cont", "c"}}, true, false, ERR_WRONG_KEY, "sg"},
      {{{"rdn", "CN=a"}, {"dm", nullptr}, {"ku", nullptr}, {"cont", "c"}}, true, false, ERR_WRONG_KEY, "ku"},
      {{{"rdn", "CN=a"}, {"pin", pin}, {"cont", "c"}}, true, false, ERR_WRONG_KEY, nullptr},
      {{{"rdn", "CN=a"}, {"ext", "a"}, {"ext", "b"}}, true, false, 0, "ext"},
      {{{"token", "t"}, {"noCSP", nullptr}}, false, true, ERR_WRONG_KEY, "token"},
      {{{"noCSP", nullptr}}, false, true, 0, nullptr},
  };
  for (const OptionCase& c : cases) {
    OptionList.clear();
    for (const auto& [k, v] : c.options) OptionList.push_back({k, v});
    EnrollRequestParams r;
    EXPECT_EQ(ParseEnrollOptions(r, c.request, c.install), c.code) << c.options.front().first;
    if (c.left) {
      ASSERT_FALSE(OptionList.empty()) << c.left;
      EXPECT_EQ(OptionList.front().key, c.left);
    }
    FreeEnrollRequestParams(r);
  }
  OptionList.clear();
}

TEST(EnrollOptions, RecordFields) {
  testsupport::TempHome home;
  OptionList = {{"rdn", "CN=a"}, {"dm", "Shop"}, {"keysize", " -12abc"}, {"provtype", "24"}, {"cont", "c"},
                {"ex", nullptr}, {"smime", nullptr}, {"silent", nullptr}};
  EnrollRequestParams r;
  ASSERT_EQ(ParseEnrollOptions(r, true, false), 0u);
  EXPECT_EQ(r.currentUser, 0u);
  EXPECT_EQ(r.providerFlags, CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
  EXPECT_EQ(std::u16string(r.storeName), u"Shop");
  EXPECT_EQ(static_cast<int32_t>(r.keySize), -12);
  EXPECT_EQ(r.providerType, 24u);
  EXPECT_EQ(r.keySpecChoice, 2);
  EXPECT_EQ(r.smimeCapabilities, 1u);
  EXPECT_TRUE(OptionList.empty());
  FreeEnrollRequestParams(r);
}

// ---- The CA client interface ----

class PlainImpl : public UnixRequestImpl {
 public:
  HRESULT Submit(LONG, BSTR, BSTR, BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT RetrievePending(LONG, BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT GetRequestId(LONG*) override { return E_NOTIMPL; }
  HRESULT GetCACertificate(LONG, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetCertificate(LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetCAProperty(BSTR, LONG, LONG, LONG, LONG, VARIANT*) override { return E_NOTIMPL; }
};

TEST(UnixRequestImpl, CredentialChecks) {
  Bstr user(u"tok"), thumb(u"00112233445566778899aabbccddeeff00112233");
  const BYTE secret[] = {'p', 'w', 0};
  CSecureBuffer pw(secret, sizeof secret);
  struct Row {
    LONG type, flags;
    BSTR cred;
    const CSecureBuffer* pwd;
    HRESULT want;
  };
  const Row rows[] = {
      {0, 1, nullptr, nullptr, E_INVALIDARG}, {1, 5, nullptr, nullptr, S_OK},     {1, 1, user.b, nullptr, E_INVALIDARG},
      {2, 1, user.b, nullptr, E_NOTIMPL},     {4, 1, user.b, nullptr, E_INVALIDARG}, {8, 1, nullptr, nullptr, E_INVALIDARG},
      {4, 0, user.b, &pw, E_INVALIDARG},      {4, 5, user.b, &pw, E_INVALIDARG}, {3, 1, user.b, &pw, S_OK},
  };
  for (const Row& r : rows) {
    PlainImpl impl;
    EXPECT_EQ(impl.SetCredentialEx(nullptr, r.type, r.flags, r.cred, r.pwd), r.want) << r.type << "/" << r.flags;
  }
  PlainImpl impl;
  ASSERT_EQ(impl.SetCredentialEx(nullptr, 4, 1, user.b, &pw), S_OK);
  EXPECT_EQ(impl.credential, "tok");
  ASSERT_NE(impl.password, nullptr);
  // A held password refuses a certificate credential; a call without one releases it.
  EXPECT_EQ(impl.SetCredentialEx(nullptr, 8, 1, thumb.b, nullptr), E_INVALIDARG);
  EXPECT_EQ(impl.SetCredentialEx(nullptr, 1, 1, nullptr, nullptr), S_OK);
  EXPECT_EQ(impl.password, nullptr);
  EXPECT_EQ(impl.SetCredentialEx(nullptr, 8, 1, thumb.b, nullptr), S_OK);
  // Type 1 through SetCredential works: no empty password is handed on.
  Bstr empty(u"");
  EXPECT_EQ(impl.SetCredential(0, 1, nullptr, empty.b), S_OK);
}

TEST(UnixRequestImpl, DispositionTexts) {
  PlainImpl impl;
  BSTR text = nullptr;
  EXPECT_EQ(impl.GetDispositionMessage(&text), NTE_INVALID_PARAMETER);
  impl.disposition = 6;
  EXPECT_EQ(impl.GetDispositionMessage(&text), NTE_INVALID_PARAMETER);
  impl.disposition = 5;
  ASSERT_EQ(impl.GetDispositionMessage(&text), S_OK);
  EXPECT_EQ(std::u16string(text), u"Request taken under submission");
  SysFreeString(text);
}

TEST(CreateRequestByKind, OnlyTheExactKinds) {
  for (const char* kind : {"mscastd", "MSCAstd ", "NXCA", "nxca15"}) EXPECT_EQ(CreateRequestByKind(kind), nullptr) << kind;
  std::unique_ptr<UnixRequest> nxca(CreateRequestByKind("NXCA15"));
  EXPECT_NE(nxca, nullptr);
  UnixRequest* ms = CreateRequestByKind("MSCAstd");
  ASSERT_NE(ms, nullptr);
  // The object speaks HTTPS pages only: a DCOM configuration is a class nobody registered.
  Bstr config(u"\\\\host\\CA");
  LONG disposition = 0;
  EXPECT_EQ(ms->RetrievePending(1, config.b, &disposition), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(ms->SetCredentialEx(nullptr, 8, 1, nullptr, nullptr), E_NOTIMPL);
  delete ms;
  EXPECT_EQ(CoInitializeCount(), 0u);
}

// ---- Enrollment objects ----

TEST(EnrollObjects, HelpersAndSettings) {
  std::vector<std::string> pieces;
  SplitCommaList("", pieces);
  EXPECT_EQ(pieces, std::vector<std::string>({""}));
  SplitCommaList("a,,b,", pieces);
  EXPECT_EQ(pieces, std::vector<std::string>({"a", "", "b", ""}));

  VistaEnroll v;
  v.put_ProviderFlags(0x20);
  v.put_ProviderFlags(0x40);
  EXPECT_EQ(v.providerFlags, 0x60u);
  for (HRESULT hr : {v.put_RequestStoreFlags(0x20000), v.put_CAStoreFlags(1), v.put_MyStoreFlags(1),
                     v.put_RootStoreFlags(1), v.put_DeleteRequestCert(false)})
    EXPECT_EQ(hr, E_NOTIMPL);
  EXPECT_EQ(v.requestStoreFlags, 0x10000u);
  BSTR name = nullptr;
  EXPECT_EQ(v.get_ContainerName(&name), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
  EXPECT_EQ(v.createRequest(4, nullptr, nullptr, &name), E_NOTIMPL);
  EXPECT_EQ(v.put_ContainerName(nullptr), E_OUTOFMEMORY);
  v.put_GenKeyFlags((2048u << 16));
  EXPECT_EQ(v.exportable, 0u);
}

TEST(EnrollObjects, HashAlgorithmLookup) {
  // A hash the provider offers is taken; any other name gives the provider's first hash
  // (SHA-256 for the RSA provider), never the value set before it (SHA-384 here).
  const struct {
    const char16_t* name;
    const char16_t* chosen;
  } rows[] = {
      {u"1.3.14.3.2.26", u"1.3.14.3.2.26"},
      {u"2.16.840.1.101.3.4.2.3", u"2.16.840.1.101.3.4.2.3"},
      {u"not an OID", u"2.16.840.1.101.3.4.2.1"},
      {u"1.2.643.7.1.1.2.2", u"2.16.840.1.101.3.4.2.1"},  // a hash of another provider
  };
  for (const auto& row : rows) {
    VistaEnroll v;
    v.put_ProviderType(24);
    Bstr before(u"2.16.840.1.101.3.4.2.2"), name(row.name);
    ASSERT_EQ(v.put_HashAlgorithm(before.b), S_OK);
    ASSERT_EQ(std::u16string(v.hashAlgorithm), u"2.16.840.1.101.3.4.2.2");
    ASSERT_EQ(v.put_HashAlgorithm(name.b), S_OK);
    EXPECT_EQ(std::u16string(v.hashAlgorithm), row.chosen) << platform::Utf16ToUtf8(row.name);
  }
}

TEST(EnrollObjects, ControlWithoutNewerInterface) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CEnrollLegacy, nullptr, CLSCTX_INPROC_SERVER, IID_ICEnroll3, &p), S_OK);
  Win2003Enroll e(static_cast<ICEnroll3*>(p));  // its destructor balances the initialisation
  Bstr oid(u"2.5.29.17"), value(u"MAA=");
  EXPECT_EQ(e.addExtensionToRequest(0, oid.b, value.b), E_NOTIMPL);
  e.put_ProviderFlags(0x20);
  e.put_ProviderFlags(0x40);
  EXPECT_EQ(e.providerFlags, 0x60u);
}

TEST(EnrollObjects, FactoryFollowsTheVersion) {
  setenv("SIGMORA_WINDOWS_VERSION", "6.1", 1);
  NXEnroll* six = CreateEnroll();
  EXPECT_NE(dynamic_cast<VistaEnroll*>(six), nullptr);
  EXPECT_EQ(CoInitializeCount(), 0u);  // never touches the component layer
  delete six;
  setenv("SIGMORA_WINDOWS_VERSION", "5.2", 1);
  NXEnroll* five = CreateEnroll();
  EXPECT_NE(dynamic_cast<Win2003Enroll*>(five), nullptr);
  delete five;
  EXPECT_EQ(CoInitializeCount(), 0u);
  unsetenv("SIGMORA_WINDOWS_VERSION");
}

// ---- The own builder and the placeholder ----

TEST(OwnRequest, EndOfValidityOnTheTwentyNinthOfFebruary) {
  SYSTEMTIME leap{2024, 2, 4, 29, 12, 0, 0, 0};
  const FILETIME end = platform::enroll::AddYears(leap, 10);
  SYSTEMTIME back{};
  ASSERT_TRUE(FileTimeToSystemTime(&end, &back));
  EXPECT_EQ(back.wYear, 2034);
  EXPECT_EQ(back.wMonth, 2);
  EXPECT_EQ(back.wDay, 28);
}

TEST(OwnRequest, SignatureAlgorithmByKey) {
  const PCCRYPT_OID_INFO gost = FindSignatureOidForKey("1.2.643.2.2.19");
  ASSERT_NE(gost, nullptr);
  EXPECT_STREQ(gost->pszOID, "1.2.643.2.2.3");
  // An RSA public key is an exchange algorithm: there is no signature-class entry to pair it with.
  EXPECT_EQ(FindSignatureOidForKey("1.2.840.113549.1.1.1"), nullptr);
}

TEST(OwnRequest, WithoutSignerFailsAfterKeyAndPlaceholder) {
  // Whether GOST keys can be made is asked of openssl, not of the code under test: a provider
  // that fails here is a failure, not a skip.
  if (std::system("openssl engine gost >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GOST engine";
  testsupport::TempHome home;
  for (bool machine : {false, true}) {
    VistaEnroll e;
    e.providerType = 75;
    e.keySpec = AT_SIGNATURE;
    if (machine) e.providerFlags = CRYPT_MACHINE_KEYSET;
    Bstr subject(u"CN=Own"), usage(u"1.3.6.1.5.5.7.3.4");
    BSTR request = nullptr;
    ASSERT_EQ(e.createRequest(2, subject.b, usage.b, &request), CRYPT_E_NO_KEY_PROPERTY);
    EXPECT_EQ(request, nullptr);
    ASSERT_NE(e.containerName, nullptr);  // a generated name, so the key can be found again
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER,
                                     u"Request");
    ASSERT_NE(store, nullptr);
    PCCERT_CONTEXT placeholder = CertEnumCertificatesInStore(store, nullptr);
    ASSERT_NE(placeholder, nullptr);
    BYTE info[1024];
    DWORD n = sizeof info;
    ASSERT_TRUE(CertGetCertificateContextProperty(placeholder, CERT_KEY_PROV_INFO_PROP_ID, info, &n));
    const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(info);
    EXPECT_EQ(k->dwFlags, machine ? CRYPT_MACHINE_KEYSET : 0u);
    EXPECT_EQ(k->dwKeySpec, static_cast<DWORD>(AT_SIGNATURE));
    SYSTEMTIME from{}, to{};
    FileTimeToSystemTime(&placeholder->pCertInfo->NotBefore, &from);
    FileTimeToSystemTime(&placeholder->pCertInfo->NotAfter, &to);
    EXPECT_EQ(to.wYear, from.wYear + 10);
    EXPECT_EQ(placeholder->pCertInfo->dwVersion, static_cast<DWORD>(CERT_V1));
    CertFreeCertificateContext(placeholder);
    CertCloseStore(store, 0);
  }
}

}  // namespace

namespace {

// A request signed with a certificate whose key is in our container: the placeholder of an earlier
// request serves as that certificate. openssl takes the message apart and checks both signatures.
TEST(OwnRequest, SignedWithTheSignerCertificate) {
  if (std::system("openssl engine gost >/dev/null 2>&1") != 0) GTEST_SKIP() << "no GOST engine";
  testsupport::TempHome home;
  Bstr subject(u"CN=Signed Request,O=Org"), usage(u"1.3.6.1.5.5.7.3.2,1.3.6.1.5.5.7.3.4,1.3.6.1.5.5.7.3.2");
  BSTR request = nullptr;
  VistaEnroll first;
  first.providerType = 75;
  first.keySpec = AT_SIGNATURE;
  ASSERT_EQ(first.createRequest(2, subject.b, usage.b, &request), CRYPT_E_NO_KEY_PROPERTY);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"Request");
  ASSERT_NE(store, nullptr);
  PCCERT_CONTEXT signer = CertEnumCertificatesInStore(store, nullptr);
  ASSERT_NE(signer, nullptr);

  VistaEnroll second;
  second.providerType = 75;
  second.keySpec = AT_KEYEXCHANGE;
  second.limitExchangeKey = true;
  ASSERT_EQ(second.SetSignerCertificate(signer), S_OK);
  CertFreeCertificateContext(signer);
  CertCloseStore(store, 0);
  ASSERT_EQ(second.createRequest(2, subject.b, usage.b, &request), S_OK);
  const std::u16string text(request, SysStringLen(request));
  SysFreeString(request);
  // Lines of 76 characters separated by CR LF, none after the last.
  ASSERT_GT(text.size(), 78u);
  EXPECT_EQ(text.substr(76, 2), u"\r\n");
  EXPECT_NE(text.back(), u'\n');

  const std::string dir = home.str();
  {
    std::string narrow(text.begin(), text.end());
    FILE* f = std::fopen((dir + "/signed.b64").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(narrow.data(), 1, narrow.size(), f);
    std::fclose(f);
  }
  const std::string unwrap = "cd " + dir + " && tr -d '\\r' < signed.b64 | openssl base64 -d > signed.der && "
                             "openssl cms -verify -noverify -engine gost -inform DER -in signed.der -out req.der "
                             ">/dev/null 2>&1 && openssl cms -cmsout -print -inform DER -in signed.der > msg.txt && "
                             "openssl req -engine gost -inform DER -in req.der -verify -text -noout > req.txt 2>&1";
  ASSERT_EQ(std::system(unwrap.c_str()), 0);
  std::string msg, req;
  for (auto [name, out] : {std::pair{"/msg.txt", &msg}, std::pair{"/req.txt", &req}}) {
    FILE* f = std::fopen((dir + name).c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) out->append(buffer, n);
    std::fclose(f);
  }
  EXPECT_NE(msg.find("1.2.643.2.2.9"), std::string::npos) << msg;  // the GOST R 34.11-94 digest
  EXPECT_NE(req.find("verify OK"), std::string::npos) << req;
  // Usages in the order given, the repeated one twice; the key usage of a limited exchange key.
  EXPECT_NE(req.find("TLS Web Client Authentication, E-mail Protection, TLS Web Client Authentication"), std::string::npos)
      << req;
  EXPECT_NE(req.find("Key Encipherment, Data Encipherment"), std::string::npos) << req;
  EXPECT_EQ(req.find("Digital Signature"), std::string::npos) << req;
}

}  // namespace

namespace {

// Without the enrollment control the factory gives null with the reason, and leaves the component
// layer as it found it; the callers report that reason instead of using a null object.
TEST(EnrollObjects, FactoryWithoutTheControl) {
  setenv("SIGMORA_WINDOWS_VERSION", "5", 1);
  CoRegisterOurClass(CLSID_CEnroll, nullptr);
  SetLastError(0);
  EXPECT_EQ(CreateEnroll(), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(CoInitializeCount(), 0u);
  EnrollRequestParams r;
  BSTR request = nullptr;
  EXPECT_EQ(BuildCertificateRequest(1, r, &request), static_cast<ErrorCode>(REGDB_E_CLASSNOTREG));
  EXPECT_EQ(AcceptCertificateResponse(r, "MIIB"), static_cast<ErrorCode>(REGDB_E_CLASSNOTREG));
  // The control comes back (as the older one, which is enough for the tests after this one).
  CoRegisterOurClass(CLSID_CEnroll, []() -> IUnknown* {
    void* p = nullptr;
    CoCreateInstance(CLSID_CEnrollLegacy, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &p);
    return static_cast<IUnknown*>(p);
  });
  unsetenv("SIGMORA_WINDOWS_VERSION");
}

}  // namespace

namespace {

// Every class of the newer enrollment components answers for its own interface (and the two
// encoding extensions for the plain extension's too), nothing else.
TEST(Com, EnrollmentClassTable) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  const std::pair<const CLSID*, const IID*> classes[] = {
      {&CLSID_CObjectId, &IID_IObjectId},
      {&CLSID_CObjectIds, &IID_IObjectIds},
      {&CLSID_CX500DistinguishedName, &IID_IX500DistinguishedName},
      {&CLSID_CX509PrivateKey, &IID_IX509PrivateKey},
      {&CLSID_CX509Extension, &IID_IX509Extension},
      {&CLSID_CX509ExtensionKeyUsage, &IID_IX509ExtensionKeyUsage},
      {&CLSID_CX509ExtensionKeyUsage, &IID_IX509Extension},
      {&CLSID_CX509ExtensionEnhancedKeyUsage, &IID_IX509Extension},
      {&CLSID_CX509CertificateRequestPkcs10, &IID_IX509CertificateRequestPkcs10},
      {&CLSID_CX509Enrollment, &IID_IX509Enrollment},
  };
  for (const auto& [clsid, iid] : classes) {
    void* p = nullptr;
    ASSERT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, *iid, &p), S_OK);
    static_cast<IUnknown*>(p)->Release();
    EXPECT_EQ(CoCreateInstance(*clsid, nullptr, CLSCTX_INPROC_SERVER, IID_ICEnroll3, &p), E_NOINTERFACE);
  }
  void* p = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_CObjectId, nullptr, CLSCTX_INPROC_SERVER, IID_IObjectId, &p), S_OK);
  auto* id = static_cast<IObjectId*>(p);
  Bstr bad(u"not.an.oid"), good(u"1.3.6.1.5.5.7.3.2");
  EXPECT_EQ(id->InitializeFromValue(bad.b), CRYPT_E_ASN1_ERROR);
  EXPECT_EQ(id->InitializeFromValue(good.b), S_OK);
  id->Release();
  CoUninitialize();
}

// The request ID a Windows CA's Set-Cookie header names, as each road reads it: a number past
// 2^31-1 names no request, rather than wrapping round to another request's ID.
TEST(WebAnswers, ACookieNamesARequestOnlyByANumberThatFits) {
  const std::string friendly = "SigMora%3AABC";
  const struct {
    std::string cookie;
    LONG id;  // both readers
  } cases[] = {
      {"Requests=%5B12%2C1%2CSigMora%3AABC%5D", 12},
      {"Requests=%5B2147483647%2C1%2CSigMora%3AABC%5D", 2147483647},
      {"Requests=%5B4294967297%2C1%2CSigMora%3AABC%5D", 0},
      {"Requests=%5B0%2C1%2CSigMora%3AABC%5D", 0},
      {"Requests=%5Bx%2C1%2CSigMora%3AABC%5D", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cookie);
    EXPECT_EQ(platform::enroll::RequestIdInCookie(c.cookie), c.id);
    EXPECT_EQ(WebCaRequestId(c.cookie, friendly), c.id);
  }
  platform::enroll::WebAnswer answer;
  EXPECT_EQ(platform::enroll::ReadWebAnswer(200, "Requests=%5B99999999999%5D", "locDenied", &answer), S_OK);
  EXPECT_EQ(answer.disposition, CR_DISP_DENIED);
  EXPECT_EQ(answer.requestId, 0);
}

}  // namespace
