/*
 * Makes certificate requests and installs the answers, over CryptoAPI contexts, keys and stores.
 * CreateRequest opens or makes a key container, signs a PKCS #10 request and leaves a self-signed
 * placeholder with the key's location in the "Request" store. InstallResponse later finds that
 * placeholder by public key, learns from it which container holds the key, and files the answer's
 * certificates. Both work inside a StateChange that must be committed last, so an early return
 * leaves it uncommitted. Results are Win32 codes with 0 for success, and the Owner structs release
 * handles on each path.
 */
#include "platform/enroll/engine.h"

#include <openssl/rand.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"
#include "platform/base/oserror.h"
#include "platform/cert/binary_text.h"
#include "platform/cert/der.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/state/statechange.h"

namespace platform::enroll {
namespace {

using cert::Bytes;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Zero means success to the callers, so a failure that left no last error gets the fallback, which
// must itself be nonzero.
DWORD LastErrorOr(DWORD fallback) {
  const DWORD e = GetLastError();
  return e ? e : fallback;
}

// ---- Owners ----

struct ProvOwner {
  HCRYPTPROV h = 0;
  ~ProvOwner() {
    if (h) CryptReleaseContext(h, 0);
  }
};
// A key handle must go before its provider context, so declare a KeyOwner after the ProvOwner it
// depends on.
struct KeyOwner {
  HCRYPTKEY h = 0;
  ~KeyOwner() {
    if (h) CryptDestroyKey(h);
  }
};
// Closed without the force flag: certificate contexts taken from a store outlive it.
struct StoreOwner {
  HCERTSTORE h = nullptr;
  ~StoreOwner() {
    if (h) CertCloseStore(h, 0);
  }
};
// Owns one reference to a certificate context. The move operations rule out copying, so the
// reference is freed once, also when a vector of owners grows.
struct CertOwner {
  PCCERT_CONTEXT c = nullptr;
  CertOwner() = default;
  explicit CertOwner(PCCERT_CONTEXT p) : c(p) {}
  CertOwner(CertOwner&& o) noexcept : c(o.c) { o.c = nullptr; }
  CertOwner& operator=(CertOwner&& o) noexcept {
    // The swap hands the old context to the source, whose destructor frees it.
    std::swap(c, o.c);
    return *this;
  }
  ~CertOwner() {
    if (c) CertFreeCertificateContext(c);
  }
};


// Asks for the size, then fills the block. The structure at its start points to data further on in
// the same block, so the block must stay alive and unresized while the key information is in use.
bool ExportPublicKey(HCRYPTPROV prov, DWORD keySpec, Bytes& block) {
  DWORD n = 0;
  if (!CryptExportPublicKeyInfo(prov, keySpec, kEncoding, nullptr, &n)) return false;
  block.resize(n);
  return CryptExportPublicKeyInfo(prov, keySpec, kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(block.data()), &n) !=
         FALSE;
}


}  // namespace

bool GetProvText(HCRYPTPROV prov, DWORD param, std::u16string& out) {
  DWORD n = 0;
  if (!CryptGetProvParam(prov, param, nullptr, &n, 0)) return false;
  std::string text(n, '\0');
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(text.data()), &n, 0)) return false;
  // The reported size covers the terminator and may exceed the text, so the string is cut at the
  // first null.
  text.resize(std::strlen(text.c_str()));
  out = platform::Utf8ToUtf16(text);
  return true;
}

std::u16string NewContainerName() {
  unsigned char r[16] = {};
  if (RAND_bytes(r, sizeof r) != 1) {
    for (auto& b : r) b = static_cast<unsigned char>(std::rand());
  }
  char text[40];
  // Writes 16 bytes as 32 hex digits with four hyphens, in the 8-4-4-4-12 shape: 36 characters and
  // a terminator, within the 40 of the buffer.
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0], r[1], r[2],
                r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
  return std::u16string(text, text + std::strlen(text));
}

namespace {

// The signature algorithm for the key: the configured hash (or the key's usual one) paired with
// the key's signature algorithm in the OID table.
const char* SignatureOid(const char* keyOid, const std::string& hashOid) {
  PCCRYPT_OID_INFO key = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, keyOid, CRYPT_PUBKEY_ALG_OID_GROUP_ID);
  // An unknown key algorithm gives null, which CreateRequest turns into NTE_BAD_ALGID.
  if (!key) return nullptr;
  ALG_ID signAlg = key->Algid;
  ALG_ID hash = 0;
  const std::string_view k(keyOid);
  if (k == "1.2.840.113549.1.1.1") {
    // The OID table lists an RSA key under its key exchange algorithm, while signature entries are
    // paired with CALG_RSA_SIGN. With no configured hash the pair is SHA-256 with RSA.
    signAlg = CALG_RSA_SIGN;
    hash = CALG_SHA_256;
  } else if (k == "1.2.643.2.2.19") {
    hash = CALG_GR3411;
  } else if (k == "1.2.643.7.1.1.1.1") {
    hash = CALG_GR3411_2012_256;
  } else if (k == "1.2.643.7.1.1.1.2") {
    hash = CALG_GR3411_2012_512;
  }
  if (!hashOid.empty()) {
    // A hash OID without an algorithm ID yields 0 and leaves the key's default hash in place.
    if (ALG_ID h = CertOIDToAlgId(hashOid.c_str())) hash = h;
  }
  // The lookup expects the hash first and the signing algorithm second.
  const ALG_ID pair[2] = {hash, signAlg};
  PCCRYPT_OID_INFO sig = CryptFindOIDInfo(CRYPT_OID_INFO_SIGN_KEY, pair, CRYPT_SIGN_ALG_OID_GROUP_ID);
  // The OID string belongs to the system's table, so the caller neither frees nor changes it.
  return sig ? sig->pszOID : nullptr;
}

// S/MIME capabilities: the content ciphers the key's family offers, strongest first.
Bytes SmimeCapabilities(DWORD providerType) {
  static const char* const kGost[] = {"1.2.643.2.2.21"};
  static const char* const kRsa[] = {"2.16.840.1.101.3.4.1.42", "2.16.840.1.101.3.4.1.2", "1.2.840.113549.3.7"};
  const bool gost = providerType == 75 || providerType == 80 || providerType == 81;
  Bytes list;
  // Wraps one OID in a SEQUENCE of its own, without parameters. For 1.2.840.113549.3.7 the OID
  // content is 8 bytes, so the entry is 30 0A 06 08 followed by them.
  const auto add = [&](const char* oid) {
    Bytes arcs, cap;
    cert::TextToOid(oid, &arcs);
    cert::PutTlv(&cap, cert::tag::kOid, arcs);
    cert::PutTlv(&list, cert::tag::kSequence, cap);
  };
  if (gost) {
    for (const char* o : kGost) add(o);
  } else {
    for (const char* o : kRsa) add(o);
  }
  Bytes out;
  cert::PutTlv(&out, cert::tag::kSequence, list);
  return out;
}

// The request certificate: self-signed over the request's subject and key, with the key's
// provider information, in the "Request" store of the key's owner.
DWORD StoreRequestCertificate(HCRYPTPROV prov, const RequestSettings& s, const CERT_REQUEST_INFO& request,
                              const char* sigOid) {
  BYTE serial[16];
  if (!CryptGenRandom(prov, sizeof serial, serial)) return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  // CryptoAPI keeps serial numbers little-endian, so byte 15 is the highest. Clearing its top bit
  // keeps the number positive: 0xF3 becomes 0x73.
  serial[15] &= 0x7F;
  CERT_INFO info{};
  info.dwVersion = CERT_V1;
  info.SerialNumber = {sizeof serial, serial};
  info.SignatureAlgorithm.pszObjId = const_cast<LPSTR>(sigOid);
  // Subject, issuer and key are borrowed from the request, whose buffers must outlive the signing
  // below.
  info.Issuer = request.Subject;
  info.Subject = request.Subject;
  info.SubjectPublicKeyInfo = request.SubjectPublicKeyInfo;
  SYSTEMTIME now{};
  GetSystemTime(&now);
  SystemTimeToFileTime(&now, &info.NotBefore);
  info.NotAfter = AddYears(now, 1);
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sigOid), {0, nullptr}};
  DWORD n = 0;
  // The first call gives the size, the second signs into the buffer; n then holds the true length,
  // which is used below instead of der.size().
  if (!CryptSignAndEncodeCertificate(prov, s.keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &info, &alg, nullptr, nullptr, &n))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  Bytes der(n);
  if (!CryptSignAndEncodeCertificate(prov, s.keySpec, kEncoding, X509_CERT_TO_BE_SIGNED, &info, &alg, nullptr, der.data(),
                                     &n))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  CertOwner cert(CertCreateCertificateContext(kEncoding, der.data(), n));
  if (!cert.c) return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_CORRUPT));

  std::u16string container, provider;
  DWORD type = 0, cb = sizeof type;
  // Names and type are read from the open container, not from the settings, because the settings
  // may leave the provider name empty and let the system choose. InstallResponse needs the actual
  // values to reopen the container.
  if (!GetProvText(prov, PP_UNIQUE_CONTAINER, container) || !GetProvText(prov, PP_NAME, provider) ||
      !CryptGetProvParam(prov, PP_PROVTYPE, reinterpret_cast<BYTE*>(&type), &cb, 0))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  const bool machine = (s.providerFlags & CRYPT_MACHINE_KEYSET) != 0;
  CRYPT_KEY_PROV_INFO keyInfo{};
  keyInfo.pwszContainerName = container.data();
  keyInfo.pwszProvName = provider.data();
  keyInfo.dwProvType = type;
  keyInfo.dwFlags = machine ? CRYPT_MACHINE_KEYSET : 0;
  keyInfo.dwKeySpec = s.keySpec;
  // The property is set before the certificate is added, so the store's copy carries it. The call
  // copies the strings, which are local here.
  if (!CertSetCertificateContextProperty(cert.c, CERT_KEY_PROV_INFO_PROP_ID, 0, &keyInfo))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  // A machine key puts the certificate in the machine's store whatever requestStoreFlags says.
  const DWORD location = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : s.requestStoreFlags;
  StoreOwner store{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, u"Request")};
  if (!store.h) return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  if (!CertAddCertificateContextToStore(store.h, cert.c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  return 0;
}

// ---- Installation ----

bool SameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
  return CertCompareCertificateName(X509_ASN_ENCODING, const_cast<PCERT_NAME_BLOB>(&a), const_cast<PCERT_NAME_BLOB>(&b)) !=
         FALSE;
}

// Self-signed here means that subject and issuer names are equal.
bool SelfSigned(PCCERT_CONTEXT c) { return SameName(c->pCertInfo->Subject, c->pCertInfo->Issuer); }

// The certificates of the answer: one certificate, or every certificate of a PKCS #7 bundle.
DWORD ReadAnswer(const Bytes& der, std::vector<CertOwner>& certs) {
  // A single certificate is tried first; a PKCS #7 bundle does not parse as one and falls through
  // to the store provider.
  if (PCCERT_CONTEXT one = CertCreateCertificateContext(kEncoding, der.data(), static_cast<DWORD>(der.size()))) {
    certs.emplace_back(one);
    return 0;
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(der.size()), const_cast<BYTE*>(der.data())};
  // The failed attempt above left its own error, which must not be reported as the bundle's.
  SetLastError(0);
  StoreOwner bundle{CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob)};
  if (!bundle.h) return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
  // The enumeration frees the context passed back to it, so the vector takes a duplicate of each
  // one.
  for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(bundle.h, c)) != nullptr;)
    certs.emplace_back(CertDuplicateCertificateContext(c));
  if (certs.empty()) return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
  return 0;
}

// The request certificate in "Request" whose key is the answer's key, or null.
PCCERT_CONTEXT FindRequestCertificate(HCERTSTORE requests, PCCERT_CONTEXT answer) {
  return CertFindCertificateInStore(requests, kEncoding, 0, CERT_FIND_PUBLIC_KEY,
                                    &answer->pCertInfo->SubjectPublicKeyInfo, nullptr);
}

// Fetches a property by size and then by value. For CERT_KEY_PROV_INFO_PROP_ID the bytes hold a
// structure whose strings lie in the same buffer, so the caller keeps the vector as long as it
// reads the structure.
bool GetProperty(PCCERT_CONTEXT c, DWORD id, Bytes& out) {
  DWORD n = 0;
  if (!CertGetCertificateContextProperty(c, id, nullptr, &n)) return false;
  out.resize(n);
  if (!CertGetCertificateContextProperty(c, id, out.data(), &n)) return false;
  out.resize(n);
  return true;
}

// Adds unless the store holds it already (then it is left as it was, properties included, except
// that `keyInfo` is set on the store's copy). Part of the installation's state change: undone with
// it when a later step fails.
DWORD AddToStore(HCERTSTORE store, PCCERT_CONTEXT cert, const CRYPT_KEY_PROV_INFO* keyInfo) {
  BYTE hash[20];
  DWORD n = sizeof hash;
  if (!CertGetCertificateContextProperty(cert, CERT_HASH_PROP_ID, hash, &n)) return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  CRYPT_HASH_BLOB h{n, hash};
  // The SHA-1 hash identifies the exact certificate, so a renewed one with the same name counts as
  // new.
  PCCERT_CONTEXT copy = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &h, nullptr);
  // On a miss, the add returns the store's own context in copy; either way copy is a reference to
  // free below.
  if (!copy && !CertAddCertificateContextToStore(store, cert, CERT_STORE_ADD_NEW, &copy))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  const BOOL ok = keyInfo ? CertSetCertificateContextProperty(copy, CERT_KEY_PROV_INFO_PROP_ID, 0, keyInfo) : TRUE;
  // Read before the context is freed, since that call may change the last error.
  const DWORD err = GetLastError();
  CertFreeCertificateContext(copy);
  return ok ? 0 : (err ? err : static_cast<DWORD>(NTE_FAIL));
}

// The code of a state change whose commit failed (everything was undone).
DWORD CommitFailure() { return ErrorFromErrno(errno, static_cast<DWORD>(NTE_FAIL)); }

HCERTSTORE OpenSystemStore(DWORD location, const char16_t* name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location, name);
}

}  // namespace

bool EncodeObject(LPCSTR type, const void* info, std::vector<BYTE>& out) {
  DWORD n = 0;
  if (!CryptEncodeObject(kEncoding, type, info, nullptr, &n)) return false;
  out.resize(n);
  if (!CryptEncodeObject(kEncoding, type, info, out.data(), &n)) return false;
  // The first call may report more than is needed, so the vector is trimmed to what was written.
  out.resize(n);
  return true;
}

FILETIME AddYears(const SYSTEMTIME& start, int years) {
  SYSTEMTIME end = start;
  end.wYear = static_cast<WORD>(end.wYear + years);
  const bool leap = (end.wYear % 4 == 0 && end.wYear % 100 != 0) || end.wYear % 400 == 0;
  // 29 February has no counterpart in a common year: 2024-02-29 plus 1 year becomes 2025-02-28.
  // Unadjusted, the conversion below would fail and leave a zero time.
  if (end.wMonth == 2 && end.wDay == 29 && !leap) end.wDay = 28;
  FILETIME ft{};
  SystemTimeToFileTime(&end, &ft);
  return ft;
}

std::string Base64Lines76(const BYTE* data, size_t length) {
  std::string text = cert::Base64Encode(data, length, "\r\n", 76);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Tries PEM, then bare Base64, then raw DER. Text with a BEGIN line is settled by the PEM branch
// alone: a missing END line or a bad body fails without trying the other forms. Empty input fails.
bool DecodeAnyText(const BYTE* data, size_t length, std::vector<BYTE>& out) {
  if (length == 0) return false;
  std::string_view text(reinterpret_cast<const char*>(data), length);
  // PEM: the body of the first block, whatever its label.
  if (size_t begin = text.find("-----BEGIN"); begin != std::string_view::npos) {
    const size_t lineEnd = text.find('\n', begin);
    if (lineEnd == std::string_view::npos) return false;
    const size_t end = text.find("-----END", lineEnd);
    if (end == std::string_view::npos) return false;
    // The body runs from after the BEGIN line up to the END mark, so neither label reaches the
    // decoder.
    return cert::Base64Decode(text.substr(lineEnd + 1, end - lineEnd - 1), &out) && !out.empty();
  }
  if (cert::Base64Decode(text, &out) && !out.empty()) return true;
  // Not text: DER as it is.
  if (data[0] != 0x30) return false;
  // Replaces whatever the failed Base64 attempt left in out.
  out.assign(data, data + length);
  return true;
}

// Decodes and parses as InstallResponse does but opens no system store, so an answer can be
// examined first. The count is 0 on failure.
DWORD CountAnswerCertificates(const BYTE* data, size_t length, size_t* count) {
  *count = 0;
  Bytes der;
  if (!data || !DecodeAnyText(data, length, der)) return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
  std::vector<CertOwner> certs;
  if (DWORD rc = ReadAnswer(der, certs)) return rc;
  *count = certs.size();
  return 0;
}

// Changes the settings it is given: a generated container name is written back to s.container for
// the caller. The request in der may already be filled when a later step fails, so only a return
// of 0 makes it valid.
DWORD CreateRequest(RequestSettings& s, std::vector<BYTE>& der) {
  if (s.keySpec != AT_KEYEXCHANGE && s.keySpec != AT_SIGNATURE) return static_cast<DWORD>(NTE_BAD_KEY);
  // A new container, its keys and the request's entry in "Request" are made together or not at all:
  // a step of the change open in this process, or a change of its own.
  StateChange change(StateChange::Open());
  if (!change.Begin()) return platform::ErrorFromErrno(errno);
  if (s.container.empty()) {
    // An existing key cannot be looked for without a container name; for a new key, an empty name
    // means one is generated.
    if (s.useExistingKey) return static_cast<DWORD>(NTE_BAD_KEYSET);
    s.container = NewContainerName();
  }
  DWORD flags = s.providerFlags & (CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
  // CRYPT_NEWKEYSET fails when the container exists, so a new request never overwrites another key
  // by a name clash.
  if (!s.useExistingKey) flags |= CRYPT_NEWKEYSET;
  ProvOwner prov;
  // A null provider name selects the default provider of the given type.
  if (!CryptAcquireContextW(&prov.h, s.container.c_str(), s.providerName.empty() ? nullptr : s.providerName.c_str(),
                            s.providerType, flags))
    return LastErrorOr(static_cast<DWORD>(NTE_BAD_KEYSET));
  KeyOwner key;
  if (s.useExistingKey) {
    // The handle itself is not used further; fetching it proves that the container has a key of
    // this spec.
    if (!CryptGetUserKey(prov.h, s.keySpec, &key.h)) return LastErrorOr(static_cast<DWORD>(NTE_NO_KEY));
  } else if (!CryptGenKey(prov.h, s.keySpec, s.genKeyFlags, &key.h)) {
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  }

  Bytes name;
  DWORD n = 0;
  // Parses the subject for its size first, so a malformed name already fails here.
  if (!CertStrToNameW(X509_ASN_ENCODING, s.subject.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &n, nullptr))
    return LastErrorOr(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
  name.resize(n);
  if (!CertStrToNameW(X509_ASN_ENCODING, s.subject.c_str(), CERT_X500_NAME_STR, nullptr, name.data(), &n, nullptr))
    return LastErrorOr(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
  name.resize(n);
  Bytes keyBlock;
  if (!ExportPublicKey(prov.h, s.keySpec, keyBlock)) return LastErrorOr(static_cast<DWORD>(NTE_BAD_KEY));
  const auto* publicKey = reinterpret_cast<const CERT_PUBLIC_KEY_INFO*>(keyBlock.data());

  // Extensions: the usages, the key usage, S/MIME capabilities, then the ones added.
  std::vector<Bytes> values;
  std::vector<CERT_EXTENSION> list;
  std::vector<std::string> oids;
  // The entries of list point into oids, and a short string keeps its characters inside the string
  // object, so a reallocation would leave those pointers dangling. The 3 covers the usages, the
  // key usage and the S/MIME capabilities; a further built-in extension has to raise it.
  values.reserve(3 + s.extensions.size());
  list.reserve(3 + s.extensions.size());
  oids.reserve(3 + s.extensions.size());
  const auto push = [&](std::string oid, bool critical, Bytes value) {
    values.push_back(std::move(value));
    oids.push_back(std::move(oid));
    // The pointers are taken from the stored elements, after the moves, not from the parameters
    // that end with this call.
    list.push_back({oids.back().data(), critical ? TRUE : FALSE, {static_cast<DWORD>(values.back().size()), values.back().data()}});
  };
  if (!s.usages.empty()) {
    std::vector<LPSTR> ptrs;
    for (std::string& u : s.usages) ptrs.push_back(u.data());
    CERT_ENHKEY_USAGE eku{static_cast<DWORD>(ptrs.size()), ptrs.data()};
    Bytes value;
    if (!EncodeObject(X509_ENHANCED_KEY_USAGE, &eku, value)) return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
    push("2.5.29.37", false, std::move(value));
  }
  if (s.keyUsage) {
    BYTE bits = s.keyUsage;
    // One byte with no unused bits.
    CRYPT_BIT_BLOB ku{1, &bits, 0};
    Bytes value;
    if (!EncodeObject(X509_KEY_USAGE, &ku, value)) return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
    push("2.5.29.15", false, std::move(value));
  }
  if (s.smimeCapabilities) push("1.2.840.113549.1.9.15", false, SmimeCapabilities(s.providerType));
  for (const RequestExtension& e : s.extensions) push(e.oid, e.critical, e.value);

  Bytes extensions;
  CRYPT_ATTR_BLOB attrValue{};
  CRYPT_ATTRIBUTE attr{};
  CERT_REQUEST_INFO request{};
  // Version 1 of PKCS #10 is encoded as 0.
  request.dwVersion = 0;
  request.Subject = {static_cast<DWORD>(name.size()), name.data()};
  request.SubjectPublicKeyInfo = *publicKey;
  // The whole extension list becomes the single value of one request attribute, under the OID from
  // the settings. Without extensions the request has no attribute at all.
  if (!list.empty()) {
    CERT_EXTENSIONS all{static_cast<DWORD>(list.size()), list.data()};
    if (!EncodeObject(X509_EXTENSIONS, &all, extensions)) return LastErrorOr(static_cast<DWORD>(CRYPT_E_ASN1_ERROR));
    attrValue = {static_cast<DWORD>(extensions.size()), extensions.data()};
    attr = {s.extensionAttributeOid.data(), 1, &attrValue};
    request.cAttribute = 1;
    request.rgAttribute = &attr;
  }
  const char* sigOid = SignatureOid(publicKey->Algorithm.pszObjId, s.hashOid);
  if (!sigOid) return static_cast<DWORD>(NTE_BAD_ALGID);
  CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(sigOid), {0, nullptr}};
  n = 0;
  // As above, one call for the size and one for the data; der is then cut to the final length.
  if (!CryptSignAndEncodeCertificate(prov.h, s.keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request, &alg, nullptr,
                                     nullptr, &n))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  der.resize(n);
  if (!CryptSignAndEncodeCertificate(prov.h, s.keySpec, kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, &request, &alg, nullptr,
                                     der.data(), &n))
    return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  der.resize(n);
  // Done while the container is open, since the placeholder is signed with the same key, and
  // before the commit, so that key and placeholder are kept together.
  if (DWORD rc = StoreRequestCertificate(prov.h, s, request, sigOid)) return rc;
  return change.Commit() ? 0 : CommitFailure();
}

// Decodes the answer, picks its end-entity certificates, checks their keys, fills the stores, then
// optionally writes to the container and removes the placeholders. Steps that can be refused
// without a change come first. The installed output is written only after the commit.
DWORD InstallResponse(const InstallSettings& s, const BYTE* data, size_t length, std::vector<BYTE>* installed) {
  // The stores (new ones' folders included), the container and the request's removal from
  // "Request" change together or not at all: a step of the change open in this process, or a change
  // of its own.
  StateChange change(StateChange::Open());
  if (!change.Begin()) return platform::ErrorFromErrno(errno);
  Bytes der;
  if (!data || !DecodeAnyText(data, length, der)) return static_cast<DWORD>(CRYPT_E_ASN1_BADTAG);
  std::vector<CertOwner> certs;
  if (DWORD rc = ReadAnswer(der, certs)) return rc;

  // The end-entity certificates: those that match a request certificate; without a required
  // request, those that are neither self-signed nor the issuer of another one in the answer.
  StoreOwner requests{OpenSystemStore(s.requestStoreFlags, u"Request")};
  if (!requests.h) return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  std::vector<size_t> leaves;
  // Runs parallel to certs: requestCerts[i] is the placeholder for certs[i], or null. The vectors
  // keyInfos and containers below use the same index.
  std::vector<CertOwner> requestCerts(certs.size());
  for (size_t i = 0; i < certs.size(); ++i) {
    requestCerts[i] = CertOwner(FindRequestCertificate(requests.h, certs[i].c));
    if (requestCerts[i].c) leaves.push_back(i);
  }
  if (leaves.empty()) {
    if (s.requireRequest) return static_cast<DWORD>(CRYPT_E_NOT_FOUND);
    for (size_t i = 0; i < certs.size(); ++i) {
      bool issuer = SelfSigned(certs[i].c);
      for (size_t j = 0; j < certs.size() && !issuer; ++j)
        issuer = j != i && SameName(certs[j].c->pCertInfo->Issuer, certs[i].c->pCertInfo->Subject);
      if (!issuer) leaves.push_back(i);
    }
  }

  // Everything is checked before the first store changes: the stores open, and each end-entity
  // certificate's key is the one in its container.
  StoreOwner my{OpenSystemStore(s.myStoreFlags, s.myStoreName.c_str())};
  StoreOwner ca{OpenSystemStore(s.caStoreFlags, u"CA")};
  StoreOwner root{OpenSystemStore(s.rootStoreFlags, u"Root")};
  if (!my.h || !ca.h || !root.h) return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
  std::vector<Bytes> keyInfos(certs.size());
  // ProvOwner cannot hand over its handle, and a copy would release it twice, so each sits behind
  // a unique_ptr.
  std::vector<std::unique_ptr<ProvOwner>> containers(certs.size());
  for (size_t i : leaves) {
    // Leaves found without a placeholder have no known container, so there is no key to compare.
    if (!requestCerts[i].c) continue;
    if (!GetProperty(requestCerts[i].c, CERT_KEY_PROV_INFO_PROP_ID, keyInfos[i])) return static_cast<DWORD>(NTE_BAD_KEYSET);
    // A view into keyInfos[i], strings included, so that buffer must not change while k is used.
    const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(keyInfos[i].data());
    auto prov = std::make_unique<ProvOwner>();
    // Machine or user comes from where the key was made, as recorded in the placeholder; silence
    // comes from the present settings.
    const DWORD flags = (k->dwFlags & CRYPT_MACHINE_KEYSET) | (s.providerFlags & CRYPT_SILENT);
    if (!CryptAcquireContextW(&prov->h, k->pwszContainerName, k->pwszProvName, k->dwProvType, flags))
      return LastErrorOr(static_cast<DWORD>(NTE_BAD_KEYSET));
    Bytes keyBlock;
    if (!ExportPublicKey(prov->h, k->dwKeySpec, keyBlock)) return LastErrorOr(static_cast<DWORD>(NTE_NO_KEY));
    // The container may have been given another key since the request; a mismatch stops here,
    // before a store is touched.
    if (!CertComparePublicKeyInfo(kEncoding, reinterpret_cast<PCERT_PUBLIC_KEY_INFO>(keyBlock.data()),
                                  &certs[i].c->pCertInfo->SubjectPublicKeyInfo))
      return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
    // Kept open for the certificate write below, so the container is not opened a second time.
    containers[i] = std::move(prov);
  }

  for (size_t i = 0; i < certs.size(); ++i) {
    const bool leaf = std::find(leaves.begin(), leaves.end(), i) != leaves.end();
    const auto* keyInfo = keyInfos[i].empty() ? nullptr : reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(keyInfos[i].data());
    HCERTSTORE target = leaf ? my.h : SelfSigned(certs[i].c) ? root.h : ca.h;
    if (DWORD rc = AddToStore(target, certs[i].c, leaf ? keyInfo : nullptr)) return rc;
  }
  // The container takes its certificate once the stores hold theirs.
  if (s.writeToContainer) {
    for (size_t i : leaves) {
      // Null for leaves that had no placeholder; they are in the store but have no container to
      // write to.
      if (!containers[i]) continue;
      const auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(keyInfos[i].data());
      KeyOwner key;
      if (!CryptGetUserKey(containers[i]->h, k->dwKeySpec, &key.h)) return LastErrorOr(static_cast<DWORD>(NTE_NO_KEY));
      if (!CryptSetKeyParam(key.h, KP_CERTIFICATE, certs[i].c->pbCertEncoded, 0))
        return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
    }
  }
  if (s.deleteRequestCert) {
    for (size_t i : leaves) {
      // The delete call frees the context it is given even when it fails, so it gets a duplicate
      // and requestCerts keeps its own reference.
      if (requestCerts[i].c && !CertDeleteCertificateFromStore(CertDuplicateCertificateContext(requestCerts[i].c)))
        return LastErrorOr(static_cast<DWORD>(NTE_FAIL));
    }
  }
  if (!change.Commit()) return CommitFailure();
  // Gives the DER of the first leaf in answer order. With no leaf the caller's vector stays as it
  // was, and the return is still 0.
  if (installed && !leaves.empty()) {
    const PCCERT_CONTEXT c = certs[leaves.front()].c;
    installed->assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  return 0;
}

}  // namespace platform::enroll
