/*
 * Builds a signed certificate request around a provider key and returns it as Base64 text.
 * BuildPkcs10Request drives the work: it opens the container, makes the key if asked, encodes
 * subject and extensions, and signs. The signature algorithm comes from a search of the OID
 * tables, where small visitor classes serve as enumeration callbacks. A placeholder certificate
 * then ties the key to the "Request" store, and the signed request is wrapped in a PKCS #7
 * message. The settings object is shared state: the provider handle and a generated container name
 * stay in it after the call. Failures of the BOOL helpers travel through the thread's last error.
 */
#include "enroll/Pkcs10.h"

#include <cstring>
#include <string>
#include <vector>

#include "core/Providers.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"
#include "platform/enroll/engine.h"
#include "platform/msg/wincrypt_msg.h"

namespace ATL2 {

// A visitor over the OID information tables: OnOidInfo answers true to go on.
class COidInfoEnum {
 public:
  virtual ~COidInfoEnum() = default;
  virtual bool OnOidInfo(PCCRYPT_OID_INFO info) = 0;
  // Bridges the C callback to the virtual call. The visitor travels as a bare void pointer, so
  // COidInfoEnum has to stay the first base of each visitor class, or the cast back would give a
  // wrong address.
  static BOOL EnumOidInfoCallback(PCCRYPT_OID_INFO info, void* visitor) {
    return static_cast<COidInfoEnum*>(visitor)->OnOidInfo(info) ? TRUE : FALSE;
  }
};

}  // namespace ATL2

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// The class sits in the top three bits of an ALG_ID, which the mask 0xE000 isolates. A hash such
// as 0x8004 gives 0x8000 and so does not count as a signature algorithm.
constexpr ALG_ID kSignatureClass = 0x2000;

class CFindPubKeyAlgId final : public ATL2::COidInfoEnum {
 public:
  explicit CFindPubKeyAlgId(const char* oid) : wanted(oid) {}
  // Both the OID and the algorithm class must match, because one key OID can be listed under
  // several classes. An entry with Algid 0xA400 gives 0xA000 under the mask and is passed over.
  // The first match ends the enumeration.
  bool OnOidInfo(PCCRYPT_OID_INFO info) override {
    if (std::strcmp(info->pszOID, wanted.c_str()) != 0 || (info->Algid & 0xE000) != algClass) return true;
    found = info->Algid;
    foundInfo = info;
    return false;
  }
  std::string wanted;
  // Zero stands for "no match"; callers test for it before they use the value.
  ALG_ID found = 0;
  ALG_ID algClass = kSignatureClass;
  PCCRYPT_OID_INFO foundInfo = nullptr;
};

class CFindSignatureOidInfo final : public ATL2::COidInfoEnum {
 public:
  explicit CFindSignatureOidInfo(ALG_ID key) : wanted(key) {}
  // Reads the key algorithm of a signature entry from the first four bytes of its extra data,
  // copied because that data need not be aligned. An entry with fewer bytes leaves keyAlg at 0,
  // whose class is 0, so it is skipped.
  bool OnOidInfo(PCCRYPT_OID_INFO info) override {
    ALG_ID keyAlg = 0;
    if (info->ExtraInfo.cbData >= 4) std::memcpy(&keyAlg, info->ExtraInfo.pbData, 4);
    if ((keyAlg & 0xE000) != kSignatureClass || keyAlg != wanted) return true;
    found = info;
    return false;
  }
  ALG_ID wanted;
  PCCRYPT_OID_INFO found = nullptr;
};

ALG_ID PublicKeyAlgId(const char* keyOid) {
  CFindPubKeyAlgId visitor(keyOid);
  CryptEnumOIDInfo(CRYPT_PUBKEY_ALG_OID_GROUP_ID, 0, &visitor, ATL2::COidInfoEnum::EnumOidInfoCallback);
  return visitor.found;
}

// Keeps a failure from being returned as 0, which callers would read as success, when the failing
// step set no last error.
DWORD LastErrorOr(DWORD fallback) {
  const DWORD e = GetLastError();
  return e ? e : fallback;
}

}  // namespace

// Null text and a failed conversion both give an empty string, so the caller cannot tell them
// apart.
std::string WideToAnsiString(const WCHAR* text) {
  if (!text) return std::string();
  // With -1 as the length the count includes the terminator: "ab" gives n = 3, and the resize
  // below brings the string back to 2.
  const int n = WideCharToMultiByte(0, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(0, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Blanks are kept as part of a piece. "a,,b" gives "a", "" and "b"; "a," gives "a" and "". Earlier
// contents of out are dropped, and the result is 0 in every case.
int SplitCommaList(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  size_t start = 0;
  for (size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
    out.push_back(text.substr(start, comma - start));
  out.push_back(text.substr(start));
  return 0;
}

PCCRYPT_OID_INFO FindSignatureOidForKey(const char* keyOid) {
  const ALG_ID key = PublicKeyAlgId(keyOid);
  if (!key) return nullptr;
  for (ALG_ID hash : {static_cast<ALG_ID>(0x801E), static_cast<ALG_ID>(0x8004)}) {
    // The lookup by signature key expects two ALG_IDs in this order, hash first and key second.
    // The entry returned belongs to the OID tables and must not be freed.
    const ALG_ID pair[2] = {hash, key};
    if (PCCRYPT_OID_INFO i = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID)) return i;
  }
  CFindSignatureOidInfo visitor(key);
  CryptEnumOIDInfo(CRYPT_SIGN_ALG_OID_GROUP_ID, 0, &visitor, ATL2::COidInfoEnum::EnumOidInfoCallback);
  return visitor.found;
}

// A hash named by the caller is never replaced by another: without an entry for this exact pair
// the result is null. The early return for an unknown key sets no last error, which is why the
// request builder supplies a fallback code.
PCCRYPT_OID_INFO FindSignatureOidForKeyAndHash(const char* keyOid, const char* hashOid) {
  const ALG_ID key = PublicKeyAlgId(keyOid);
  if (!key) return nullptr;
  const ALG_ID pair[2] = {CertOIDToAlgId(hashOid), key};
  return CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
}

// The placeholder: a self-signed version 1 certificate over the request's subject and key, ten
// years long, with the key's provider information, in the "Request" store of the key's owner.
BOOL CreatePlaceholderCertificate(HCRYPTPROV prov, DWORD keySpec, const CERT_REQUEST_INFO& request, DWORD storeFlags,
                                  bool machineKey) {
  DWORD n = 0;
  if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &n)) return FALSE;
  // The exported structure holds pointers into this same block, so the block must live as long as
  // the algorithm OID is read from it.
  std::vector<BYTE> block(n);
  auto* exported = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data());
  if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding, exported, &n)) return FALSE;
  PCCRYPT_OID_INFO sig = FindSignatureOidForKey(exported->Algorithm.pszObjId);
  if (!sig || !sig->pszOID) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  BYTE serial[16];
  HCRYPTPROV random = FindProviderForAlgId(CertOIDToAlgId(sig->pszOID));
  if (!random) return FALSE;
  const BOOL ok = CryptGenRandom(random, sizeof serial, serial);
  CryptReleaseContext(random, 0);
  if (!ok) return FALSE;
  // The serial number is stored with its lowest byte first, so byte 15 is the highest. Clearing
  // its top bit, 0xFF becoming 0x7F, keeps the encoded INTEGER positive.
  serial[15] &= 0x7F;
  CERT_INFO info{};
  info.dwVersion = CERT_V1;
  info.SerialNumber = {sizeof serial, serial};
  info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(sig->pszOID);
  // These blobs are borrowed from the request, not copied; its memory must stay valid through both
  // signing calls below.
  info.Issuer = request.Subject;
  info.Subject = request.Subject;
  info.SubjectPublicKeyInfo = request.SubjectPublicKeyInfo;
  SYSTEMTIME now{};
  GetSystemTime(&now);
  SystemTimeToFileTime(&now, &info.NotBefore);
  info.NotAfter = platform::enroll::AddYears(now, 10);
  // The same OID goes into the certificate body and the outer signature, since X.509 requires the
  // two fields to agree.
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sig->pszOID), {0, nullptr}};
  n = 0;
  if (!CryptSignAndEncodeCertificate(prov, keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &info, &alg, nullptr, nullptr, &n))
    return FALSE;
  std::vector<BYTE> der(n);
  if (!CryptSignAndEncodeCertificate(prov, keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &info, &alg, nullptr, der.data(), &n))
    return FALSE;
  // Passes n, the length reported by the signing call, rather than der.size(), which is only what
  // the first call asked for.
  return StorePlaceholderCertificate(prov, keySpec, der.data(), n, storeFlags, machineKey);
}

BOOL StorePlaceholderCertificate(HCRYPTPROV prov, DWORD keySpec, const BYTE* der, DWORD length, DWORD storeFlags,
                                 bool machineKey) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(kEncoding, der, length);
  if (!cert) return FALSE;
  std::u16string name, container;
  DWORD type = 0, cb = sizeof type;
  // The chain stops at the first failing query, so the last error kept further down belongs to
  // that query.
  BOOL ok = platform::enroll::GetProvText(prov, PP_NAME, name) &&
            platform::enroll::GetProvText(prov, PP_UNIQUE_CONTAINER, container) &&
            CryptGetProvParam(prov, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0);
  HCERTSTORE store = nullptr;
  if (ok) {
    // The key's owner decides: a machine key's placeholder says so and lies in the machine's store.
    const bool machine = machineKey || (storeFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) != 0;
    CRYPT_KEY_PROV_INFO keyInfo{};
    keyInfo.pwszContainerName = container.data();
    keyInfo.pwszProvName = name.data();
    keyInfo.dwProvType = type;
    keyInfo.dwFlags = machine ? CRYPT_MACHINE_KEYSET : 0;
    keyInfo.dwKeySpec = keySpec;
    // The property has to be set before the add: the store takes its own copy of the context
    // together with its properties, and a later change here would not reach it.
    ok = CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo);
    if (ok) {
      store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                            machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER, u"Request");
      ok = store && CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    }
  }
  // Freeing the context and closing the store may overwrite the last error, so it is saved first
  // and put back for the caller.
  const DWORD err = GetLastError();
  CertFreeCertificateContext(cert);
  if (store) CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG);
  SetLastError(err);
  return ok;
}

// On failure content keeps its old bytes, because the swap happens only after the whole message
// has been read out.
HRESULT SignPkcs7WithCertificate(PCCERT_CONTEXT cert, HCRYPTPROV prov, DWORD keySpec, std::vector<BYTE>& content) {
  char hashOid[] = "1.2.643.2.2.9";
  CMSG_SIGNER_ENCODE_INFO signer{};
  signer.cbSize = CMSG_SIGNER_ENCODE_INFO_BASE_SIZE;
  signer.pCertInfo = cert->pCertInfo;
  signer.hCryptProv = prov;
  signer.dwKeySpec = keySpec;
  signer.HashAlgorithm.pszObjId = hashOid;
  CERT_BLOB certificate{cert->cbCertEncoded, cert->pbCertEncoded};
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signer;
  info.cCertEncoded = 1;
  info.rgCertEncoded = &certificate;
  HRESULT result = S_OK;
  HCRYPTMSG msg = nullptr;
  // The library needs the content size up front to work out the message size; 0 means failure. The
  // result serves as buffer capacity, and the size actually written trims the buffer later.
  const DWORD length = CryptMsgCalculateEncodedLength(kEncoding, 0, CMSG_SIGNED, &info, nullptr,
                                                      static_cast<DWORD>(content.size()));
  if (length == 0) {
    result = static_cast<HRESULT>(GetLastError());
  } else if (!(msg = CryptMsgOpenToEncode(kEncoding, 0, CMSG_SIGNED, &info, nullptr, nullptr))) {
    result = static_cast<HRESULT>(GetLastError());
  } else {
    std::vector<BYTE> out(length);
    DWORD n = length;
    // TRUE marks this as the last piece of content, which completes the signature; the encoded
    // message can be fetched only after that.
    if (!CryptMsgUpdate(msg, content.data(), static_cast<DWORD>(content.size()), TRUE) ||
        !CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, out.data(), &n)) {
      result = static_cast<HRESULT>(GetLastError());
    } else {
      out.resize(n);
      content.swap(out);
    }
  }
  if (msg) CryptMsgClose(msg);
  return result;
}

HRESULT SignRequestPkcs7(Pkcs10Settings& e, std::vector<BYTE>& request) {
  if (!e.signerCertificate) return CRYPT_E_NO_KEY_PROPERTY;
  HCRYPTPROV prov = 0;
  DWORD keySpec = 0;
  // Tells who owns the handle. When it stays FALSE the handle belongs to the certificate context,
  // and releasing it here would break later users of that context.
  BOOL callerFree = FALSE;
  if (!CryptAcquireCertificatePrivateKey(e.signerCertificate, 0, nullptr, &prov, &keySpec, &callerFree))
    return static_cast<HRESULT>(GetLastError());
  const HRESULT result = SignPkcs7WithCertificate(e.signerCertificate, prov, keySpec, request);
  if (callerFree) CryptReleaseContext(prov, 0);
  return result;
}

// The steps after the container is opened do not remove it when they fail; CmdCreateRequest keeps
// a state change open around the build, so that such a failure undoes the new container.
HRESULT BuildPkcs10Request(Pkcs10Settings& e, BSTR subject, BSTR usage, BSTR* request) {
  if (!request || !subject) return E_INVALIDARG;
  // The flag is set or cleared on each call, so a value left from earlier settings cannot
  // contradict useExistingKeySet.
  if (e.useExistingKeySet) e.providerFlags &= ~CRYPT_NEWKEYSET;
  else e.providerFlags |= CRYPT_NEWKEYSET;
  // A new key without a container name gets a unique one, so that it can be found again.
  if (!e.containerName && !e.useExistingKeySet) {
    const std::u16string made = platform::enroll::NewContainerName();
    e.containerName = SysAllocStringLen(made.data(), static_cast<UINT>(made.size()));
  }
  // A handle from an earlier call is released and zeroed before the next acquire, so the settings
  // do not keep a dead handle that would be released twice.
  if (e.provider) {
    CryptReleaseContext(e.provider, 0);
    e.provider = 0;
  }
  if (!CryptAcquireContextW(&e.provider, e.containerName, e.providerName, e.providerType, e.providerFlags))
    return static_cast<HRESULT>(GetLastError());
  // Opening with CRYPT_NEWKEYSET creates an empty container; the key pair is generated into it
  // here. CryptDestroyKey gives up only the handle, and the pair stays in the container for the
  // export and signatures below.
  if (!e.useExistingKeySet) {
    HCRYPTKEY key = 0;
    if (!CryptGenKey(e.provider, e.keySpec, e.genKeyFlags, &key)) return static_cast<HRESULT>(GetLastError());
    if (!CryptDestroyKey(key)) return static_cast<HRESULT>(GetLastError());
  }
  DWORD n = 0;
  if (!CertStrToNameW(kEncoding, subject, CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr))
    return static_cast<HRESULT>(GetLastError());
  std::vector<BYTE> name(n);
  if (!CertStrToNameW(kEncoding, subject, CERT_X500_NAME_STR, nullptr, name.data(), &n, nullptr))
    return static_cast<HRESULT>(GetLastError());
  name.resize(n);
  n = 0;
  if (!CryptExportPublicKeyInfo(e.provider, e.keySpec, kEncoding, nullptr, &n)) return static_cast<HRESULT>(GetLastError());
  std::vector<BYTE> keyBlock(n);
  auto* publicKey = reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(keyBlock.data());
  if (!CryptExportPublicKeyInfo(e.provider, e.keySpec, kEncoding, publicKey, &n)) return static_cast<HRESULT>(GetLastError());

  if (!usage) return E_INVALIDARG;
  std::vector<std::string> usages;
  SplitCommaList(WideToAnsiString(usage), usages);
  std::vector<LPSTR> usagePtrs;
  // These pointers lead into the strings of usages, which must not be changed or destroyed until
  // the list has been encoded.
  for (std::string& u : usages) usagePtrs.push_back(u.data());
  CERT_ENHKEY_USAGE eku{static_cast<DWORD>(usagePtrs.size()), usagePtrs.data()};
  std::vector<BYTE> ekuValue, kuValue, extensionsValue;
  if (!platform::enroll::EncodeObject(X509_ENHANCED_KEY_USAGE, &eku, ekuValue)) return static_cast<HRESULT>(LastErrorOr(CRYPT_E_ASN1_ERROR));
  BYTE kuByte = 0;
  // Key usage bits count from the top: 0x80 digital signature, 0x40 non-repudiation, 0x20 key
  // encipherment, 0x10 data encipherment. A limited exchange key gets 0x30, both encipherments; a
  // full one gets 0xF0, all four; a signature key gets 0xC0.
  if (e.keySpec == AT_KEYEXCHANGE) kuByte = e.limitExchangeKey ? 0x30 : 0xF0;
  else if (e.keySpec == AT_SIGNATURE) kuByte = 0xC0;
  CRYPT_BIT_BLOB ku{1, &kuByte, 0};
  if (!platform::enroll::EncodeObject(X509_KEY_USAGE, &ku, kuValue)) return static_cast<HRESULT>(LastErrorOr(CRYPT_E_ASN1_ERROR));
  // The encoding nests: each usage value becomes an extension, both extensions form one encoded
  // list, and that list is the single value of the request attribute. Each inner buffer must
  // outlive the encoding of the layer around it.
  char ekuOid[] = "2.5.29.37", kuOid[] = "2.5.29.15", attrOid[] = "1.3.6.1.4.1.311.2.1.14";
  CERT_EXTENSION list[2] = {{ekuOid, FALSE, {static_cast<DWORD>(ekuValue.size()), ekuValue.data()}},
                            {kuOid, FALSE, {static_cast<DWORD>(kuValue.size()), kuValue.data()}}};
  CERT_EXTENSIONS extensions{2, list};
  if (!platform::enroll::EncodeObject(X509_EXTENSIONS, &extensions, extensionsValue)) return static_cast<HRESULT>(LastErrorOr(CRYPT_E_ASN1_ERROR));
  CRYPT_ATTR_BLOB attrValue{static_cast<DWORD>(extensionsValue.size()), extensionsValue.data()};
  CRYPT_ATTRIBUTE attr{attrOid, 1, &attrValue};
  CERT_REQUEST_INFO info{};
  info.dwVersion = 0;
  info.Subject = {static_cast<DWORD>(name.size()), name.data()};
  // A shallow copy: its pointers still lead into keyBlock, which has to live until the placeholder
  // has been made.
  info.SubjectPublicKeyInfo = *publicKey;
  info.cAttribute = 1;
  info.rgAttribute = &attr;

  const std::string hash = e.hashAlgorithm ? WideToAnsiString(e.hashAlgorithm) : std::string();
  PCCRYPT_OID_INFO sig = e.hashAlgorithm ? FindSignatureOidForKeyAndHash(publicKey->Algorithm.pszObjId, hash.c_str())
                                         : FindSignatureOidForKey(publicKey->Algorithm.pszObjId);
  if (!sig) return static_cast<HRESULT>(LastErrorOr(CRYPT_E_NOT_FOUND));
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sig->pszOID), {0, nullptr}};
  n = 0;
  if (!CryptSignAndEncodeCertificate(e.provider, e.keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg, nullptr,
                                     nullptr, &n))
    return static_cast<HRESULT>(GetLastError());
  std::vector<BYTE> der(n);
  if (!CryptSignAndEncodeCertificate(e.provider, e.keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &info, &alg, nullptr,
                                     der.data(), &n))
    return static_cast<HRESULT>(GetLastError());
  der.resize(n);
  // Comes after the request has been signed, so a failed signature leaves no entry in the store.
  // It reuses the request's subject and key, so both describe the same pair.
  if (!CreatePlaceholderCertificate(e.provider, e.keySpec, info, e.requestStoreFlags,
                                    (e.providerFlags & CRYPT_MACHINE_KEYSET) != 0))
    return static_cast<HRESULT>(GetLastError());
  // Tested against zero, not with FAILED: the helper may return a plain platform error such as 8,
  // which is positive as an HRESULT.
  if (HRESULT hr = SignRequestPkcs7(e, der)) return hr;
  // The out argument is first touched after this point, so an earlier failure leaves the caller's
  // value as it was.
  const std::string text = platform::enroll::Base64Lines76(der.data(), der.size());
  const std::u16string wide = platform::Utf8ToUtf16(text);
  *request = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
  return *request ? S_OK : E_OUTOFMEMORY;
}
