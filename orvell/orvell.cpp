// The seven entry points of the CAdES library, and the stamp the program checks first. Messages are the platform's message handles,
// shared with the program that loads us (one platform instance per process): we open, edit and
// read them with the platform's message calls, and report failures in the thread's last error.
//
// An X Long Type 1 signer carries, in its unsigned attributes and in this order: the signature
// time stamp, the complete certificate references, the complete revocation references, the
// CAdES-C time stamp over those three, the certificate values and the revocation values.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "core/CadesApi.h"
#include "orvell/attributes.h"
#include "orvell/paths.h"
#include "orvell/revocation.h"
#include "orvell/stamps.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/filetime.h"
#include "platform/base/lasterror.h"
#include "platform/cert/der.h"
#include "sigmora_build_id.h"

#define ORVELL_EXPORT extern "C" __attribute__((visibility("default")))

namespace orvell {
namespace {

// A note on standard error, after what the program has put on standard output, which is buffered
// and may go to the same file.
__attribute__((format(printf, 1, 2))) void Note(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Verification statuses, as the program prints them.
enum Status : uint32_t {
  kValid = 0,
  kBadValidationData = 1,
  kNoSignerCertificate = 2,
  kBadSignatureStamp = 3,
  kReferencesMismatch = 4,
  kNoTrustedPath = 5,
  kSignerNotChecked = 6,
  kPathNotChecked = 7,
  kBadSignature = 8,
  kBadEscStamp = 9,
  kBadContentType = 10,
};

const char* const kOurUnsignedTypes[] = {kOidSignatureTimeStamp, kOidCertificateRefs, kOidRevocationRefs,
                                         kOidEscTimeStamp,       kOidCertValues,      kOidRevocationValues};

BOOL FailWith(HRESULT code) {
  SetLastError(static_cast<DWORD>(code));
  return FALSE;
}

Bytes SigningTimeValue() {
  Bytes out;
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  platform::cert::FileTimeToDerTime(now, &out);
  return out;
}

bool HasAttribute(const CMSG_SIGNER_ENCODE_INFO& si, const char* oid) {
  for (DWORD i = 0; i < si.cAuthAttr; ++i)
    if (si.rgAuthAttr[i].pszObjId && std::strcmp(si.rgAuthAttr[i].pszObjId, oid) == 0) return true;
  return false;
}

// A signer's encode information with the signed attributes of a CAdES-BES signature added
// (signing time and signing-certificate-v2, unless the caller gave them), and its certificate.
struct BesSigner {
  CMSG_SIGNER_ENCODE_INFO info{};
  std::vector<CRYPT_ATTRIBUTE> attrs;
  Bytes signingTime, signingCert, certificate;
  CRYPT_ATTR_BLOB timeBlob{}, certBlob{};

  bool Make(const CMSG_SIGNER_ENCODE_INFO& si, const std::vector<Bytes>& pool) {
    if (si.cbSize < CMSG_SIGNER_ENCODE_INFO_BASE_SIZE || si.pCertInfo == nullptr ||
        si.HashAlgorithm.pszObjId == nullptr || (si.cAuthAttr && si.rgAuthAttr == nullptr))
      return FailWith(E_INVALIDARG);
    if (!FindCertificate(si.pCertInfo, pool, &certificate)) return FALSE;  // not found, or a store unread
    info = si;
    attrs.assign(si.rgAuthAttr, si.rgAuthAttr + si.cAuthAttr);
    if (!HasAttribute(si, kOidSigningTime)) {
      signingTime = SigningTimeValue();
      timeBlob = {static_cast<DWORD>(signingTime.size()), signingTime.data()};
      attrs.push_back({const_cast<char*>(kOidSigningTime), 1, &timeBlob});
    }
    if (!HasAttribute(si, kOidSigningCertificateV2)) {
      if (!EncodeSigningCertificateV2(certificate, si.HashAlgorithm.pszObjId, &signingCert))
        return FailWith(NTE_BAD_ALGID);
      certBlob = {static_cast<DWORD>(signingCert.size()), signingCert.data()};
      attrs.push_back({const_cast<char*>(kOidSigningCertificateV2), 1, &certBlob});
    }
    info.cAuthAttr = static_cast<DWORD>(attrs.size());
    info.rgAuthAttr = attrs.data();
    return TRUE;
  }
};

struct Attribute {
  std::string oid;
  std::vector<Bytes> values;
};

std::vector<Attribute> ReadAttributes(HCRYPTMSG msg, DWORD param, DWORD index) {
  std::vector<Attribute> out;
  Bytes buf;
  if (!MsgParam(msg, param, index, &buf) || buf.size() < sizeof(CRYPT_ATTRIBUTES)) return out;
  const auto* attrs = reinterpret_cast<const CRYPT_ATTRIBUTES*>(buf.data());
  for (DWORD i = 0; i < attrs->cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs->rgAttr[i];
    Attribute copy;
    copy.oid = a.pszObjId ? a.pszObjId : "";
    for (DWORD k = 0; k < a.cValue; ++k)
      copy.values.emplace_back(a.rgValue[k].pbData, a.rgValue[k].pbData + a.rgValue[k].cbData);
    out.push_back(std::move(copy));
  }
  return out;
}

// The single value of the attribute `oid`; null when it is missing or not single-valued.
const Bytes* SingleValue(const std::vector<Attribute>& attrs, const char* oid) {
  const Bytes* found = nullptr;
  for (const Attribute& a : attrs)
    if (a.oid == oid) {
      if (found != nullptr || a.values.size() != 1) return nullptr;
      found = &a.values[0];
    }
  return found;
}

bool Present(const std::vector<Attribute>& attrs, const char* oid) {
  for (const Attribute& a : attrs)
    if (a.oid == oid) return true;
  return false;
}

// The certificates of the user's store `name`. A store that exists but could not be read whole (the
// state refused, no descriptor or memory) leaves *unread the system's code for why, for a caller
// whose path it may have held; a store that does not exist is none.
std::vector<Bytes> StoreCertificates(const char* name, DWORD* unread) {
  std::vector<Bytes> out;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                   CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_OPEN_EXISTING_FLAG |
                                       CERT_STORE_READONLY_FLAG,
                                   name);
  DWORD error = store ? static_cast<DWORD>(CRYPT_E_NOT_FOUND) : GetLastError();
  if (store) {
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(store, c)) != nullptr;)
      out.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    error = GetLastError();  // "not found" once the store is read to its end
    CertCloseStore(store, 0);
  }
  if (error != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
    *unread = error;
  return out;
}

// The signature value as the OCTET STRING element it is in the SignerInfo.
Bytes SignatureElement(const Bytes& value) {
  Bytes out;
  platform::cert::PutTlv(&out, platform::cert::tag::kOctetString, value);
  return out;
}

void Append(Bytes* to, const Bytes& more) { to->insert(to->end(), more.begin(), more.end()); }

// What the CAdES-C stamp of signer `index` covers, cut from the signer's encoding as the message
// holds it: the signature value's element, then the whole signature time stamp, certificate
// references and revocation references attributes (each present once). False when the signer's
// encoding cannot be read or one of them is missing.
bool EscCovered(HCRYPTMSG msg, DWORD index, Bytes* covered) {
  Bytes encoded;
  if (!MsgParam(msg, CMSG_ENCODED_SIGNER, index, &encoded)) return false;
  platform::cert::Der in(encoded.data(), encoded.size()), fields;
  if (!in.Read(platform::cert::tag::kSequence, &fields)) return false;
  platform::cert::Der signature, attrs;
  while (!fields.empty()) {
    uint8_t tag = 0;
    platform::cert::Der content, whole;
    if (!fields.ReadAny(&tag, &content, &whole)) return false;
    if ((tag == platform::cert::tag::kOctetString || tag == 0x24) && signature.empty()) signature = whole;
    if (tag == 0xA1) attrs = content;
  }
  if (signature.empty()) return false;
  covered->assign(signature.data(), signature.data() + signature.size());
  for (const char* oid : {kOidSignatureTimeStamp, kOidCertificateRefs, kOidRevocationRefs}) {
    platform::cert::Der rest = attrs, found;
    while (!rest.empty()) {
      platform::cert::Der attr, whole, type;
      std::string text;
      if (!rest.Read(platform::cert::tag::kSequence, &attr, &whole) || !attr.Read(platform::cert::tag::kOid, &type) ||
          !platform::cert::OidToText(type, &text))
        return false;
      if (text != oid) continue;
      if (!found.empty()) return false;
      found = whole;
    }
    if (found.empty()) return false;
    covered->insert(covered->end(), found.data(), found.data() + found.size());
  }
  return true;
}

bool SignerCount(HCRYPTMSG msg, DWORD* count) {
  DWORD size = sizeof *count;
  return CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, count, &size) != FALSE;
}

std::string HashOidOf(HCRYPTMSG msg, DWORD index) {
  Bytes buf;
  if (!MsgParam(msg, CMSG_SIGNER_HASH_ALGORITHM_PARAM, index, &buf) || buf.size() < sizeof(CRYPT_ALGORITHM_IDENTIFIER))
    return {};
  const auto* alg = reinterpret_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(buf.data());
  return alg->pszObjId ? alg->pszObjId : "";
}

// The certificate of signer `index`: from the message, its certificate values, or the stores.
// False with the last error CRYPT_E_NOT_FOUND, or the code of a store that could not be read.
bool SignerCertificate(HCRYPTMSG msg, DWORD index, const std::vector<Bytes>& extra, Bytes* out) {
  Bytes id;
  if (!MsgParam(msg, CMSG_SIGNER_CERT_INFO_PARAM, index, &id)) return FailWith(CRYPT_E_NOT_FOUND);
  std::vector<Bytes> pool = MessageCertificates(msg);
  pool.insert(pool.end(), extra.begin(), extra.end());
  return FindCertificate(reinterpret_cast<const CERT_INFO*>(id.data()), pool, out);
}

BOOL AddUnsigned(HCRYPTMSG msg, DWORD index, const Bytes& attr) {
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, index,
                                             {static_cast<DWORD>(attr.size()), const_cast<BYTE*>(attr.data())}};
  return CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para);
}

std::string TsaAddress(const EnhanceParams* params) {
  if (params->tsa == nullptr || params->tsa->address == nullptr) return {};
  std::string out;
  if (!platform::Utf16ToUtf8Strict(std::u16string_view(reinterpret_cast<const char16_t*>(params->tsa->address)), &out))
    return {};
  return out;
}

// Turns signer `index` into an X Long Type 1 signer.
BOOL EnhanceSigner(HCRYPTMSG msg, DWORD index, const EnhanceParams* params) {
  if (params == nullptr || params->size < sizeof(EnhanceParams) || params->signatureType != kCadesXLongType1)
    return FailWith(E_INVALIDARG);
  const std::string url = TsaAddress(params);
  if (url.empty()) {
    Note("No time-stamp server is given for the signature.\n");
    return FailWith(E_INVALIDARG);
  }
  DWORD count = 0;
  if (!SignerCount(msg, &count)) return FALSE;
  if (index >= count) return FailWith(CRYPT_E_INVALID_INDEX);
  Bytes signature, cert;
  if (!MsgParam(msg, CMSG_ENCRYPTED_DIGEST, index, &signature)) return FALSE;
  const std::string hashOid = HashOidOf(msg, index);
  if (hashOid.empty()) return FALSE;
  if (!SignerCertificate(msg, index, {}, &cert)) return FALSE;

  std::vector<Bytes> pool = MessageCertificates(msg), path;
  DWORD casUnread = 0;
  const std::vector<Bytes> cas = StoreCertificates("CA", &casUnread);
  pool.insert(pool.end(), cas.begin(), cas.end());
  int pathError = 0;
  DWORD rootsUnread = 0;
  if (!BuildPath(cert, pool, time(nullptr), &path, &pathError, &rootsUnread)) {
    if (rootsUnread != 0) return FailWith(static_cast<HRESULT>(rootsUnread));  // no path was judged
    // The path may have gone through the store that could not be read: that is the reason given.
    if (casUnread != 0) return FailWith(static_cast<HRESULT>(casUnread));
    Note("The signer's certificate has no trusted path: %s.\n",
                 X509_verify_cert_error_string(pathError));
    return FailWith(CERT_E_CHAINING);
  }

  // What an earlier enhancement left goes first, so that the signer carries one set.
  const std::vector<Attribute> before = ReadAttributes(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index);
  for (size_t i = before.size(); i-- > 0;) {
    bool ours = false;
    for (const char* oid : kOurUnsignedTypes) ours = ours || before[i].oid == oid;
    CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR_PARA del{sizeof del, index, static_cast<DWORD>(i)};
    if (ours && !CryptMsgControl(msg, 0, CMSG_CTRL_DEL_SIGNER_UNAUTH_ATTR, &del)) return FALSE;
  }

  std::string why;
  Bytes token;
  if (!RequestStamp(url, signature, &token, &why)) {
    Note("Signature time stamp: %s.\n", why.c_str());
    return FALSE;
  }
  std::vector<RevocationRef> revRefs;
  RevocationValues revValues;
  std::vector<std::string> notes;
  bool revoked = false;
  DWORD localFailure = 0;
  const bool gathered = GatherRevocation(path, hashOid, &revRefs, &revValues, &why, &notes, &revoked, &localFailure);
  for (const std::string& note : notes) Note("%s.\n", note.c_str());
  if (!gathered) {
    // Never a signature whose own validation data says it must not be trusted. Data that could
    // not be fetched for want of descriptors or memory is that want, not a server offline.
    Note("Revocation data: %s.\n", why.c_str());
    if (revoked) return FailWith(CRYPT_E_REVOKED);
    return FailWith(localFailure != 0 ? static_cast<HRESULT>(localFailure) : CRYPT_E_REVOCATION_OFFLINE);
  }
  Bytes certRefs;
  if (!EncodeCertificateRefs(std::vector<Bytes>(path.begin() + 1, path.end()), hashOid, &certRefs))
    return FailWith(NTE_BAD_ALGID);

  const Bytes signatureStamp = EncodeAttribute(kOidSignatureTimeStamp, token);
  const Bytes certificateRefs = EncodeAttribute(kOidCertificateRefs, certRefs);
  const Bytes revocationRefs = EncodeAttribute(kOidRevocationRefs, EncodeRevocationRefs(revRefs));
  Bytes covered = SignatureElement(signature), escToken;
  Append(&covered, signatureStamp);
  Append(&covered, certificateRefs);
  Append(&covered, revocationRefs);
  if (!RequestStamp(url, covered, &escToken, &why)) {
    Note("CAdES-C time stamp: %s.\n", why.c_str());
    return FALSE;
  }
  for (const Bytes* attr : {&signatureStamp, &certificateRefs, &revocationRefs})
    if (!AddUnsigned(msg, index, *attr)) return FALSE;
  if (!AddUnsigned(msg, index, EncodeAttribute(kOidEscTimeStamp, escToken)) ||
      !AddUnsigned(msg, index, EncodeAttribute(kOidCertValues, EncodeCertificateValues(path))) ||
      !AddUnsigned(msg, index, EncodeAttribute(kOidRevocationValues, EncodeRevocationValues(revValues))))
    return FALSE;
  return TRUE;
}

bool SameBytes(const Bytes& value, const HashRef& ref) {
  Bytes hash;
  return Digest(ref.algOid, value, &hash) && hash == ref.value;
}

// Every reference finds its value.
bool ReferencesMatch(const std::vector<HashRef>& certRefs, const std::vector<Bytes>& certs,
                     const std::vector<RevocationRef>& revRefs, const RevocationValues& values) {
  for (const HashRef& r : certRefs) {
    bool found = false;
    for (const Bytes& c : certs) found = found || SameBytes(c, r);
    if (!found) return false;
  }
  for (const RevocationRef& rr : revRefs) {
    for (const CrlRef& r : rr.crls) {
      bool found = false;
      for (const Bytes& c : values.crls) found = found || SameBytes(c, r.hash);
      if (!found) return false;
    }
    for (const OcspRef& r : rr.ocsps) {
      bool found = false;
      for (const Bytes& o : values.ocsps) {
        OcspRef made;
        found = found || (MakeOcspRef(o, r.hasHash ? r.hash.algOid : kOidSha256, &made) &&
                          made.responderId == r.responderId && made.producedAt == r.producedAt &&
                          (!r.hasHash || made.hash.value == r.hash.value));
      }
      if (!found) return false;
    }
  }
  return true;
}

uint32_t CheckPathRevocation(const std::vector<Bytes>& path, const RevocationValues& values, time_t when) {
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    std::string why;
    if (CheckRevocation(path, i, values, when, &why) != RevocationState::kGood) {
      if (!why.empty()) Note("Revocation data refused: %s.\n", why.c_str());
      return i == 0 ? kSignerNotChecked : kPathNotChecked;
    }
  }
  return kValid;
}

// The status of signer `index`; `cert` receives its certificate when one is found.
uint32_t VerifySigner(HCRYPTMSG msg, DWORD index, Bytes* cert, DWORD* error) {
  *error = static_cast<DWORD>(NTE_BAD_SIGNATURE);
  DWORD count = 0;
  if (!SignerCount(msg, &count)) {
    *error = GetLastError();
    return kBadSignature;
  }
  if (index >= count) {
    *error = static_cast<DWORD>(CRYPT_E_INVALID_INDEX);
    return kBadSignature;
  }
  const std::vector<Attribute> unsignedAttrs = ReadAttributes(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, index);
  std::vector<Bytes> certValues;
  const Bytes* values = SingleValue(unsignedAttrs, kOidCertValues);
  const bool valuesOk = values != nullptr && DecodeCertificateValues(values->data(), values->size(), &certValues);
  if (!SignerCertificate(msg, index, certValues, cert)) {
    *error = GetLastError();
    return kNoSignerCertificate;
  }

  // The content type the signer signed must be the message's.
  const std::vector<Attribute> signedAttrs = ReadAttributes(msg, CMSG_SIGNER_AUTH_ATTR_PARAM, index);
  Bytes inner;
  if (const Bytes* ct = SingleValue(signedAttrs, kOidContentType)) {
    platform::cert::Der in(ct->data(), ct->size()), oid;
    std::string text;
    if (!MsgParam(msg, CMSG_INNER_CONTENT_TYPE_PARAM, 0, &inner) || inner.empty() || inner.back() != 0 ||
        !in.Read(platform::cert::tag::kOid, &oid) || !in.empty() || !platform::cert::OidToText(oid, &text) ||
        text != reinterpret_cast<const char*>(inner.data()))
      return kBadContentType;
  } else if (Present(signedAttrs, kOidContentType)) {
    return kBadContentType;
  }

  PCCERT_CONTEXT context = CertCreateCertificateContext(kEncoding, cert->data(), static_cast<DWORD>(cert->size()));
  if (context == nullptr) {
    *error = GetLastError();
    return kNoSignerCertificate;
  }
  CMSG_CTRL_VERIFY_SIGNATURE_EX_PARA para{sizeof para, 0, index, CMSG_VERIFY_SIGNER_CERT,
                                          const_cast<CERT_CONTEXT*>(context)};
  const bool signatureOk = CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE_EX, &para) != FALSE;
  if (!signatureOk) *error = GetLastError();
  CertFreeCertificateContext(context);
  if (!signatureOk) return kBadSignature;
  *error = static_cast<DWORD>(CERT_E_CHAINING);

  // The certificate the signer bound with signing-certificate-v2 is the one found.
  if (Present(signedAttrs, kOidSigningCertificateV2)) {
    const Bytes* v = SingleValue(signedAttrs, kOidSigningCertificateV2);
    HashRef ref;
    if (v == nullptr || !DecodeSigningCertificateV2(v->data(), v->size(), &ref) || !SameBytes(*cert, ref)) {
      *error = static_cast<DWORD>(CRYPT_E_NOT_FOUND);
      return kNoSignerCertificate;
    }
  }

  std::vector<Bytes> pool = MessageCertificates(msg), path;
  pool.insert(pool.end(), certValues.begin(), certValues.end());
  int pathError = 0;
  DWORD unchecked = 0;  // why a check could not be made: the process's own want, or the state's refusal
  bool anyCades = false;
  for (const char* oid : kOurUnsignedTypes) anyCades = anyCades || Present(unsignedAttrs, oid);
  if (!anyCades) {
    // A signature without validation data: its path now, with the revocation data at hand.
    DWORD casUnread = 0;
    const std::vector<Bytes> cas = StoreCertificates("CA", &casUnread);
    pool.insert(pool.end(), cas.begin(), cas.end());
    const time_t now = time(nullptr);
    if (!BuildPath(*cert, pool, now, &path, &pathError, &unchecked)) {
      if (unchecked == 0) unchecked = casUnread;  // the path may have gone through the store unread
      if (unchecked != 0) *error = unchecked;
      return kNoTrustedPath;
    }
    std::vector<RevocationRef> refs;
    RevocationValues gathered;
    std::string why;
    GatherRevocation(path, kOidSha256, &refs, &gathered, &why, nullptr, nullptr, &unchecked);
    const uint32_t revocation = CheckPathRevocation(path, gathered, now);
    if (revocation != kValid && unchecked != 0) *error = unchecked;
    return revocation;
  }

  // The signature time stamp, over the signature value. One whose check could not be made (the
  // trusted roots unread) fails with that reason, not as a malformed stamp.
  *error = static_cast<DWORD>(CRYPT_E_BAD_MSG);
  Bytes signature;
  if (!MsgParam(msg, CMSG_ENCRYPTED_DIGEST, index, &signature)) return kBadSignature;
  const Bytes* stamp = SingleValue(unsignedAttrs, kOidSignatureTimeStamp);
  time_t when = 0;
  if (stamp == nullptr || !CheckStamp(*stamp, signature, &when, nullptr, &unchecked)) {
    if (unchecked != 0) *error = unchecked;
    return kBadSignatureStamp;
  }

  // The references and the values are all there and readable.
  const Bytes* certRefsValue = SingleValue(unsignedAttrs, kOidCertificateRefs);
  const Bytes* revRefsValue = SingleValue(unsignedAttrs, kOidRevocationRefs);
  const Bytes* revValuesValue = SingleValue(unsignedAttrs, kOidRevocationValues);
  std::vector<HashRef> certRefs;
  std::vector<RevocationRef> revRefs;
  RevocationValues revValues;
  if (!valuesOk || certRefsValue == nullptr || revRefsValue == nullptr || revValuesValue == nullptr ||
      !DecodeCertificateRefs(certRefsValue->data(), certRefsValue->size(), &certRefs) ||
      !DecodeRevocationRefs(revRefsValue->data(), revRefsValue->size(), &revRefs) ||
      !DecodeRevocationValues(revValuesValue->data(), revValuesValue->size(), &revValues))
    return kBadValidationData;

  // The CAdES-C stamp covers the signature, its stamp and the references as they stand in the
  // signer's encoding (never as this library would write them again).
  const Bytes* escStamp = SingleValue(unsignedAttrs, kOidEscTimeStamp);
  Bytes covered;
  if (escStamp == nullptr || !EscCovered(msg, index, &covered)) return kBadEscStamp;
  time_t escWhen = 0;
  if (!CheckStamp(*escStamp, covered, &escWhen, nullptr, &unchecked) || escWhen < when) {
    if (unchecked != 0) *error = unchecked;
    return kBadEscStamp;
  }

  if (!ReferencesMatch(certRefs, certValues, revRefs, revValues)) return kReferencesMismatch;

  // The path at the time of the signature stamp, from the values the signature carries.
  if (!BuildPath(*cert, pool, when, &path, &pathError, &unchecked)) {
    if (unchecked != 0) *error = unchecked;
    return kNoTrustedPath;
  }
  for (size_t i = 1; i < path.size(); ++i) {
    bool referenced = false;
    for (const HashRef& r : certRefs) referenced = referenced || SameBytes(path[i], r);
    if (!referenced) return kReferencesMismatch;
  }
  if (revRefs.size() + 1 != path.size()) return kReferencesMismatch;
  const uint32_t revocation = CheckPathRevocation(path, revValues, when);
  if (revocation != kValid) *error = static_cast<DWORD>(CRYPT_E_REVOKED);
  return revocation;
}

// A certificate blob array and its bytes in one allocation.
CertificateBlobArray* NewBlobArray(const std::vector<Bytes>& certs) {
  size_t size = sizeof(CertificateBlobArray) + certs.size() * sizeof(CertificateBlob);
  for (const Bytes& c : certs) size += c.size();
  auto* base = static_cast<uint8_t*>(::operator new(size, std::nothrow));
  if (base == nullptr) return nullptr;
  auto* array = reinterpret_cast<CertificateBlobArray*>(base);
  auto* blobs = reinterpret_cast<CertificateBlob*>(base + sizeof(CertificateBlobArray));
  uint8_t* data = base + sizeof(CertificateBlobArray) + certs.size() * sizeof(CertificateBlob);
  for (size_t i = 0; i < certs.size(); ++i) {
    std::memcpy(data, certs[i].data(), certs[i].size());
    blobs[i] = {static_cast<uint32_t>(certs[i].size()), data};
    data += certs[i].size();
  }
  array->count = static_cast<uint32_t>(certs.size());
  array->blobs = blobs;
  return array;
}

}  // namespace
}  // namespace orvell

using namespace orvell;

ORVELL_EXPORT HCRYPTMSG OrvellMsgOpenToEncode(DWORD encodingType, DWORD flags, const EnhancedEncodeInfo* info,
                                              LPSTR innerContentType, PCMSG_STREAM_INFO stream) {
  try {
    if (info == nullptr || info->size < sizeof(EnhancedEncodeInfo) || info->signedInfo == nullptr ||
        info->signedInfo->cbSize < sizeof(CMSG_SIGNED_ENCODE_INFO) || info->signedInfo->cSigners == 0 ||
        info->signedInfo->rgSigners == nullptr) {
      FailWith(E_INVALIDARG);
      return nullptr;
    }
    CMSG_SIGNED_ENCODE_INFO signedInfo = *info->signedInfo;
    std::vector<Bytes> given;
    for (DWORD i = 0; i < signedInfo.cCertEncoded; ++i)
      given.emplace_back(signedInfo.rgCertEncoded[i].pbData,
                         signedInfo.rgCertEncoded[i].pbData + signedInfo.rgCertEncoded[i].cbData);
    std::vector<BesSigner> signers(signedInfo.cSigners);
    std::vector<CMSG_SIGNER_ENCODE_INFO> infos;
    std::vector<CERT_BLOB> certs(signedInfo.rgCertEncoded, signedInfo.rgCertEncoded + signedInfo.cCertEncoded);
    for (DWORD i = 0; i < signedInfo.cSigners; ++i) {
      if (!signers[i].Make(signedInfo.rgSigners[i], given)) return nullptr;
      infos.push_back(signers[i].info);
      // The signer's certificate travels with the signature, so that any verifier finds it.
      bool carried = false;
      for (const Bytes& g : given) carried = carried || g == signers[i].certificate;
      if (!carried)
        certs.push_back({static_cast<DWORD>(signers[i].certificate.size()), signers[i].certificate.data()});
    }
    signedInfo.rgSigners = infos.data();
    signedInfo.cCertEncoded = static_cast<DWORD>(certs.size());
    signedInfo.rgCertEncoded = certs.data();
    // The CAdES signature always carries its content.
    return CryptMsgOpenToEncode(encodingType, flags & ~CMSG_DETACHED_FLAG, CMSG_SIGNED, &signedInfo, innerContentType,
                                stream);
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return nullptr;
  }
}

ORVELL_EXPORT BOOL OrvellMsgVerifySignature(HCRYPTMSG msg, DWORD signerIndex, DWORD, SignerVerificationInfo** info) {
  try {
    if (info == nullptr) return FailWith(E_INVALIDARG);
    *info = nullptr;
    auto* result = new (std::nothrow) SignerVerificationInfo{sizeof(SignerVerificationInfo), kBadSignature, nullptr};
    if (result == nullptr) return FailWith(E_OUTOFMEMORY);
    *info = result;
    if (msg == nullptr) return FailWith(E_INVALIDARG);
    Bytes cert;
    DWORD error = 0;
    result->status = VerifySigner(msg, signerIndex, &cert, &error);
    if (!cert.empty())
      result->signerCert = CertCreateCertificateContext(kEncoding, cert.data(), static_cast<DWORD>(cert.size()));
    if (result->status != kValid) {
      SetLastError(error != 0 ? error : static_cast<DWORD>(NTE_BAD_SIGNATURE));
      return FALSE;
    }
    return TRUE;
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return FALSE;
  }
}

ORVELL_EXPORT BOOL OrvellFreeVerificationInfo(SignerVerificationInfo* info) {
  try {
    if (info == nullptr) return FailWith(E_INVALIDARG);
    if (info->signerCert != nullptr) CertFreeCertificateContext(info->signerCert);
    delete info;
    return TRUE;
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return FALSE;
  }
}

ORVELL_EXPORT BOOL OrvellMsgAddEnhancedSignature(HCRYPTMSG msg, const AddSignerRecord* record) {
  try {
    if (msg == nullptr || record == nullptr || record->size < sizeof(AddSignerRecord) || record->signer == nullptr ||
        record->params == nullptr)
      return FailWith(E_INVALIDARG);
    BesSigner signer;
    if (!signer.Make(*record->signer, MessageCertificates(msg))) return FALSE;
    if (!CryptMsgControl(msg, 0, CMSG_CTRL_ADD_SIGNER, &signer.info)) return FALSE;
    DWORD count = 0;
    if (!SignerCount(msg, &count) || count == 0) return FALSE;
    DWORD index = count - 1;
    if (!EnhanceSigner(msg, index, record->params)) {
      // The message is left as it came.
      const DWORD error = GetLastError();
      CryptMsgControl(msg, 0, CMSG_CTRL_DEL_SIGNER, &index);
      SetLastError(error);
      return FALSE;
    }
    bool carried = false;
    for (const Bytes& c : MessageCertificates(msg)) carried = carried || c == signer.certificate;
    CERT_BLOB blob{static_cast<DWORD>(signer.certificate.size()), signer.certificate.data()};
    return carried || CryptMsgControl(msg, 0, CMSG_CTRL_ADD_CERT, &blob);
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return FALSE;
  }
}

ORVELL_EXPORT BOOL OrvellMsgEnhanceSignature(HCRYPTMSG msg, DWORD signerIndex, const EnhanceParams* params) {
  try {
    if (msg == nullptr) return FailWith(E_INVALIDARG);
    return EnhanceSigner(msg, signerIndex, params);
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return FALSE;
  }
}

ORVELL_EXPORT BOOL OrvellMsgGetCertificateValues(HCRYPTMSG msg, DWORD signerIndex, CertificateBlobArray** values) {
  try {
    if (values == nullptr) return FailWith(E_INVALIDARG);
    *values = nullptr;
    if (msg == nullptr) return FailWith(E_INVALIDARG);
    const std::vector<Attribute> attrs = ReadAttributes(msg, CMSG_SIGNER_UNAUTH_ATTR_PARAM, signerIndex);
    const Bytes* value = SingleValue(attrs, kOidCertValues);
    std::vector<Bytes> certs;
    if (value == nullptr) return FailWith(CRYPT_E_ATTRIBUTES_MISSING);
    if (!DecodeCertificateValues(value->data(), value->size(), &certs)) return FailWith(CRYPT_E_BAD_ENCODE);
    *values = NewBlobArray(certs);
    return *values != nullptr ? TRUE : FailWith(E_OUTOFMEMORY);
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return FALSE;
  }
}

ORVELL_EXPORT BOOL OrvellFreeBlobArray(CertificateBlobArray* values) {
  try {
    ::operator delete(values);
    return TRUE;
  } catch (...) {
    // Nothing escapes into the caller: an allocation or other failure is a failed call.
    FailWith(E_OUTOFMEMORY);
    return FALSE;
  }
}

// The stamp of this build, so that a program of another build refuses us before calling anything.
ORVELL_EXPORT const platform::ModuleStamp* OrvellModule(uint32_t version) {
  static const platform::ModuleStamp stamp = {kOrvellModuleVersion, sizeof(platform::ModuleStamp), SIGMORA_BUILD_ID};
  return version == kOrvellModuleVersion ? &stamp : nullptr;
}
