// Chain building and judging: issuers are gathered from the stores (the user's, then the machine's
// "Root" as trust anchors; "CA", the additional store and the certificate's own store as
// intermediates; of several bearing the issuer's name, those whose key verifies the certificate's
// signature), OpenSSL verifies the path at the requested time with a callback that records
// every error, and revocation is judged from CRLs. For each element checked, the CRLs of the same
// stores come first; when none of them is current, the CRLs named by the certificate's CRL
// distribution points (full-name http:// and https:// URIs, at most four, in order) are fetched
// through libcurl (15 seconds and 64 MiB at most each, DER or PEM) and used exactly like a store
// CRL once they verify with the issuer's key. When no CRL speaks for the certificate either, the
// OCSP responder its authority information access names is asked (ocsp.h: a nonce, the answer
// signed by the issuer or a responder it authorised, current by its thisUpdate/nextUpdate). A
// fetched CRL (or a fetch the server failed) and a usable OCSP answer are kept in memory for the rest of the
// process, so each is fetched at most once per run; nothing is written into a store. No fetch is
// made when the caller asks for CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY or when SIGMORA_OFFLINE is
// set (to anything but "0"); what was fetched earlier in the run is still used then. Without any
// of these the status is "revocation status unknown, offline", unless a fetch could not be made for
// want of the process's own descriptors or memory: no server was asked then, and the build fails
// with that want (a revoked certificate of the chain is reported as such all the same). A
// self-signed certificate at the end of a chain vouches for itself and is not asked about; one that
// a root store holds, and no other certificate of its name, is its own anchor: no other store is
// searched and no CRL is read.
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "asn1data/CertificateExtensions.h"
#include "platform/base/lasterror.h"
#include "platform/base/pem.h"
#include "platform/base/textkind.h"
#include "platform/cert/binary_text.h"
#include "platform/cert/element.h"
#include "platform/cert/fetch.h"
#include "platform/cert/guard.h"
#include "platform/cert/ocsp.h"
#include "platform/cert/store.h"
#include "platform/cert/store_data.h"
#include "platform/cert/store_read.h"
#include "platform/state/statechange.h"
#include "platform/base/oserror.h"
#include "platform/cert/wide_text.h"

namespace platform::cert {

namespace {

constexpr uint32_t kChainMagic = 0x4348414E;  // "CHAN"
constexpr int kMaxDepth = 50;

struct ChainImpl {
  CERT_CHAIN_CONTEXT ctx{};
  uint32_t magic = kChainMagic;
  int refs = 1;
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simplePtr = nullptr;
  std::vector<CERT_CHAIN_ELEMENT> elems;
  std::vector<PCERT_CHAIN_ELEMENT> elemPtrs;
  // What is needed to judge the same chain again at another time.
  HCERTSTORE additional = nullptr;
  bool machine = false;
  DWORD flags = 0;
};

struct Built {
  std::vector<Element*> elems;  // caller references, leaf first
  std::vector<DWORD> errors, infos;
  DWORD chainError = 0;
};

// Stores searched for issuers and CRLs, opened for one build.
struct Sources {
  std::vector<HCERTSTORE> owned;
  std::vector<Store*> roots, others;
  ~Sources() { Close(); }
  void Close() {
    for (HCERTSTORE h : owned) CertCloseStore(h, 0);
    owned.clear();
    roots.clear();
    others.clear();
  }
  // Adds the store when there is one. False (the last error set) when it could not be read: a
  // chain built without it could end short of its anchor or miss a revocation, and no check is
  // better than a wrong one.
  bool Open(const char* name, bool machine, bool root) {
    std::u16string w;
    Utf8ToUtf16Strict(name, &w);
    DWORD loc = machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER;
    DWORD saved = GetLastError();
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                 loc | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, w.c_str());
    if (!h) {
      const DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
      SetLastError(saved);
      return true;
    }
    SetLastError(saved);
    owned.push_back(h);
    (root ? roots : others).push_back(static_cast<Store*>(h));
    return true;
  }
};

thread_local std::map<int, std::vector<int>>* g_recorded = nullptr;

int RecordError(int ok, X509_STORE_CTX* ctx) {
  if (!ok && g_recorded) (*g_recorded)[X509_STORE_CTX_get_error_depth(ctx)].push_back(X509_STORE_CTX_get_error(ctx));
  return 1;
}

DWORD MapError(int err) {
  switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
      return CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
    case X509_V_ERR_INVALID_NON_CA:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_INVALID_PURPOSE:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_INVALID_POLICY_EXTENSION:
    case X509_V_ERR_NO_EXPLICIT_POLICY:
      return CERT_TRUST_INVALID_POLICY_CONSTRAINTS;
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_INVALID_NAME_CONSTRAINTS;
    default:
      return CERT_TRUST_INVALID_EXTENSION;
  }
}

bool SameName(const CERT_NAME_BLOB& a, const CERT_NAME_BLOB& b) {
  return a.cbData == b.cbData && (a.cbData == 0 || std::memcmp(a.pbData, b.pbData, a.cbData) == 0);
}

bool IsSelfIssued(Element* e) { return SameName(e->ctx.cert.pCertInfo->Subject, e->ctx.cert.pCertInfo->Issuer); }

// Every listed certificate of the store whose subject is `name`. False (the last error set) when
// the search could not read the whole store.
bool IssuersIn(Store* s, const CERT_NAME_BLOB& name, std::vector<Element*>* out) {
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertFindCertificateInStore(s, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_NAME, &name, c)) != nullptr) {
    AddCallerRef(ElemOf(c));
    out->push_back(ElemOf(c));
  }
  return GetLastError() == static_cast<DWORD>(CRYPT_E_NOT_FOUND);
}

// A certificate that could have issued another by its name, and whether a root store holds it.
struct Candidate {
  Element* elem;
  bool fromRoot;
};

// The key identifier of an OpenSSL key identifier field, as bytes; empty when absent.
std::string KeyIdBytes(const ASN1_OCTET_STRING* id) {
  return id ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)), ASN1_STRING_length(id))
            : std::string();
}

// Narrows the candidate issuers of `subject` to the certificates whose key verifies its
// signature: those whose subject key identifier is the subject's authority key identifier are
// tried first, then the others; once one verifies, the candidates with that same key stay (the
// same certificate in several stores, or a renewal of it) and the others are released. When none
// verifies (a broken signature, an algorithm nobody offers) all stay, and the chain reports it.
void KeepSigners(Element* subject, std::vector<Candidate>* found) {
  X509* sx = ElementX509(subject);
  if (!sx || found->size() < 2) return;
  const std::string aki = KeyIdBytes(X509_get0_authority_key_id(sx));
  std::stable_partition(found->begin(), found->end(), [&](const Candidate& c) {
    X509* x = ElementX509(c.elem);
    return !aki.empty() && x && KeyIdBytes(X509_get0_subject_key_id(x)) == aki;
  });
  EVP_PKEY* signer = nullptr;
  for (const Candidate& c : *found) {
    X509* x = ElementX509(c.elem);
    EVP_PKEY* key = x ? X509_get0_pubkey(x) : nullptr;
    if (key && X509_verify(sx, key) == 1) {
      signer = key;
      break;
    }
  }
  ERR_clear_error();
  if (!signer) return;
  auto drop = std::stable_partition(found->begin(), found->end(), [&](const Candidate& c) {
    X509* x = ElementX509(c.elem);
    EVP_PKEY* key = x ? X509_get0_pubkey(x) : nullptr;
    return key && EVP_PKEY_eq(key, signer) == 1;
  });
  for (auto it = drop; it != found->end(); ++it) ReleaseCallerRef(it->elem);
  found->erase(drop, found->end());
  ERR_clear_error();
}

bool HasUsage(const CERT_INFO* info, const char* oid) {
  PCERT_EXTENSION ext = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension);
  if (!ext) return true;  // no restriction
  Der in(ext->Value.pbData, ext->Value.cbData), seq;
  std::vector<Der> usages;
  if (!in.Read(tag::kSequence, &seq) || !seq.Items(tag::kOid, false, &usages)) return false;
  for (const Der& o : usages) {
    std::string text;
    if (!OidToText(o, &text)) return false;
    if (text == oid || text == "2.5.29.37.0") return true;
  }
  return false;
}

bool HasUsageExtension(const CERT_INFO* info) {
  DWORD saved = GetLastError();
  bool has = CertFindExtension(szOID_ENHANCED_KEY_USAGE, info->cExtension, info->rgExtension) != nullptr;
  SetLastError(saved);
  return has;
}

enum class CrlSays { Nothing, Good, Revoked };

// What one CRL says of `subject` at `when`: nothing unless it is the issuer's (name and
// signature) and speaks for that time. laterCrlOk: a CRL issued after `when` also speaks for that
// time (revocations dated later do not count).
CrlSays ReadCrl(PCCRL_CONTEXT c, const CERT_INFO* subject, Element* issuer, EVP_PKEY* key, int64_t when,
                bool laterCrlOk) {
  const CRL_INFO* ci = c->pCrlInfo;
  if (!SameName(ci->Issuer, issuer->ctx.cert.pCertInfo->Subject)) return CrlSays::Nothing;
  X509_CRL* crl = ElementX509Crl(ElemOf(c));
  if (!crl || !key || X509_CRL_verify(crl, key) != 1) {
    ERR_clear_error();
    return CrlSays::Nothing;
  }
  int64_t thisUpdate = FileTimeToUnix(ci->ThisUpdate);
  bool hasNext = FileTimeValue(ci->NextUpdate) != 0;
  int64_t nextUpdate = hasNext ? FileTimeToUnix(ci->NextUpdate) : 0;
  bool covers = thisUpdate <= when && (!hasNext || when <= nextUpdate);
  if (!covers && !(laterCrlOk && thisUpdate >= when)) return CrlSays::Nothing;
  for (DWORD i = 0; i < ci->cCRLEntry; ++i) {
    CRL_ENTRY& entry = ci->rgCRLEntry[i];
    if (CertCompareIntegerBlob(&entry.SerialNumber, const_cast<CRYPT_INTEGER_BLOB*>(&subject->SerialNumber)) &&
        FileTimeToUnix(entry.RevocationDate) <= when)
      return CrlSays::Revoked;
  }
  return CrlSays::Good;
}

// The http(s) URLs of the full names of the certificate's CRL distribution points, in order;
// points that name another CRL issuer are skipped (that CRL is not signed by the issuer).
// *noMemory: the points could not be read for want of memory (which is no certificate without
// points).
std::vector<std::string> DistributionPointUrls(Element* e, bool* noMemory) {
  std::vector<std::string> urls;
  const CERT_INFO* info = e->ctx.cert.pCertInfo;
  DWORD saved = GetLastError();
  PCERT_EXTENSION ext = CertFindExtension("2.5.29.31", info->cExtension, info->rgExtension);
  SetLastError(saved);
  if (!ext || ext->Value.cbData == 0) return urls;
  ASN1BERDecodeBuffer in(ext->Value.pbData, ext->Value.cbData);
  asn1data::ASN1T_CRLDistPointsSyntax points;
  asn1data::ASN1C_CRLDistPointsSyntax control(in, points);
  if (const int status = control.Decode(); status != 0) {
    *noMemory = status == ASN_E_NO_MEM;
    return urls;
  }
  for (ASN1DListNode* node = points.head; node; node = node->next) {
    const auto* dp = static_cast<const asn1data::ASN1T_DistributionPoint*>(node->data);
    if (!(dp->m & dp->distributionPointPresent) || (dp->m & dp->cRLIssuerPresent) ||
        dp->distributionPoint.t != asn1data::ASN1T_DistributionPointName::T_fullName)
      continue;
    for (ASN1DListNode* n = dp->distributionPoint.u.fullName->head; n; n = n->next) {
      const auto* name = static_cast<const asn1data::ASN1T_GeneralName*>(n->data);
      if (name->t != asn1data::ASN1T_GeneralName::T_uniformResourceIdentifier) continue;
      std::string url = name->u.uniformResourceIdentifier;
      if (IsFetchableUrl(url) && std::find(urls.begin(), urls.end(), url) == urls.end()) urls.push_back(url);
    }
  }
  return urls;
}

// CRLs fetched from distribution points in this process, by URL (null: the fetch failed). Each
// URL is fetched at most once per run; nothing of it is written into a store.
std::map<std::string, PCCRL_CONTEXT>& FetchedCrls() {
  static auto* fetched = new std::map<std::string, PCCRL_CONTEXT>;  // lives as long as the process
  return *fetched;
}

// The CRL at `url`, fetched unless `mayFetch` is false. A fetch the process could not make for
// want of descriptors or memory asked no server: it is not kept as a failed fetch (a later check
// asks again), and *localCode gets the system's code for that want.
PCCRL_CONTEXT FetchedCrl(const std::string& url, bool mayFetch, DWORD* localCode) {
  auto& fetched = FetchedCrls();
  auto it = fetched.find(url);
  if (it != fetched.end()) return it->second;
  if (!mayFetch) return nullptr;
  Bytes body;
  PCCRL_CONTEXT crl = nullptr;
  FetchFailure failure;
  const bool got = FetchUrl(url, &body, &failure);
  if (!got && failure.localCode != 0) {
    *localCode = failure.localCode;
    return nullptr;
  }
  if (got) {
    // DER, or the PEM form of it.
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    Bytes der;
    if (pem::Tell(text) != pem::Kind::kDer && pem::Decode(text, pem::CrlLabel, pem::Kind::kPem, &der)) body.swap(der);
    Element* parsed = NewElement(std::move(body), true);  // parsed where it was downloaded, not copied
    crl = parsed ? &parsed->ctx.crl : nullptr;
  }
  fetched[url] = crl;
  return crl;
}

// At most this many distribution point URLs are tried for one certificate.
constexpr size_t kMaxUrlsPerCert = 4;

// What the OCSP responder `subject` names says of it (issued by `issuer`, the chain `elems` ending
// in its anchor); nothing when it names none or no usable answer comes, and then *localCode the
// system's code when a responder was not asked for want of the process's own descriptors or memory.
CrlSays OcspSays(Element* subject, Element* issuer, const std::vector<Element*>& elems, int64_t when, bool mayFetch,
                 DWORD* localCode) {
  X509* sx = ElementX509(subject);
  X509* ix = ElementX509(issuer);
  X509* anchor = elems.empty() ? nullptr : ElementX509(elems.back());
  if (!sx || !ix || !anchor) return CrlSays::Nothing;
  STACK_OF(X509)* certs = sk_X509_new_null();
  for (Element* e : elems)
    if (X509* x = ElementX509(e)) sk_X509_push(certs, x);  // not owned: the elements keep them
  Bytes basic;
  OcspAnswer answer;
  std::string why;
  DWORD local = 0;
  const bool got =
      AskOcsp(sx, ix, certs, anchor, static_cast<int64_t>(time(nullptr)), mayFetch, &basic, &answer, &why, &local);
  sk_X509_free(certs);
  if (!got && local != 0) *localCode = local;
  if (!got || answer.status == OcspStatus::kUnknown) return CrlSays::Nothing;
  if (answer.status == OcspStatus::kRevoked && answer.revokedAt <= when) return CrlSays::Revoked;
  return CrlSays::Good;
}

// Revocation of `subject` issued by `issuer` at time `when`, from the CRLs of the stores and,
// when none of them is current, from the CRLs the certificate's distribution points name
// (fetched unless `mayFetch` is false; those already fetched in this run are used either way),
// and last from the OCSP responder it names. When none of them speaks and a CRL or an answer could
// not be fetched for want of the process's own descriptors or memory, *localCode is the system's
// code for that want: no server was found offline.
DWORD RevocationStatus(Element* subject, Element* issuer, const std::vector<Element*>& elems,
                       const std::vector<Store*>& stores, int64_t when, bool laterCrlOk, bool mayFetch,
                       DWORD* localCode) {
  constexpr DWORD kUnknown = CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
  if (!issuer) return kUnknown;
  X509* ix = ElementX509(issuer);
  EVP_PKEY* key = ix ? X509_get0_pubkey(ix) : nullptr;
  bool current = false;
  const CERT_INFO* si = subject->ctx.cert.pCertInfo;
  for (Store* s : stores) {
    PCCRL_CONTEXT c = nullptr;
    while ((c = CertFindCRLInStore(s, X509_ASN_ENCODING, 0, CRL_FIND_ISSUED_BY, &issuer->ctx.cert, c)) != nullptr) {
      CrlSays says = ReadCrl(c, si, issuer, key, when, laterCrlOk);
      if (says == CrlSays::Revoked) {
        CertFreeCRLContext(c);
        return CERT_TRUST_IS_REVOKED;
      }
      current = current || says == CrlSays::Good;
    }
  }
  if (current) return 0;
  bool noMemory = false;
  std::vector<std::string> urls = DistributionPointUrls(subject, &noMemory);
  if (noMemory) {
    *localCode = ERROR_NOT_ENOUGH_MEMORY;
    return kUnknown;
  }
  if (urls.size() > kMaxUrlsPerCert) urls.resize(kMaxUrlsPerCert);
  DWORD local = 0;
  for (const std::string& url : urls) {
    PCCRL_CONTEXT c = FetchedCrl(url, mayFetch, &local);
    CrlSays says = c ? ReadCrl(c, si, issuer, key, when, laterCrlOk) : CrlSays::Nothing;
    if (says == CrlSays::Revoked) return CERT_TRUST_IS_REVOKED;
    if (says == CrlSays::Good) return 0;
  }
  switch (OcspSays(subject, issuer, elems, when, mayFetch, &local)) {
    case CrlSays::Revoked:
      return CERT_TRUST_IS_REVOKED;
    case CrlSays::Good:
      return 0;
    default:
      *localCode = local;
      return kUnknown;
  }
}

// Whether the certificate names itself as its issuer and its own key verifies its signature, and
// OpenSSL holds it for self-signed too (its authority key identifier, when it has one, names its own
// key): OpenSSL then looks its issuer up among the anchors only.
bool IsSelfSigned(Element* e) {
  X509* x = ElementX509(e);
  const bool self = IsSelfIssued(e) && x && X509_self_signed(x, 1) == 1;
  ERR_clear_error();
  return self;
}

// Whether the candidate issuers the root stores gave for a self-signed `leaf` (the certificates of
// its name) make it its own anchor: they are all the leaf itself (the same certificate, in one root
// store or several). Then the chain's verdict depends on nothing more: a self-signed certificate is
// looked up among the anchors alone, by its name, never among intermediates, so the "CA" stores',
// the additional store's and the leaf's own store's certificates would change nothing. Another root
// of its name is left out of the anchors here when its key did not sign the leaf, yet a path through
// those stores (a bridge's certificate) can lead back to it and make it one the lookup may take:
// the whole search is made then, as for any certificate.
bool OwnAnchor(Element* leaf, const std::vector<Candidate>& fromRoots) {
  bool held = false;
  for (const Candidate& c : fromRoots) {
    if (std::memcmp(c.elem->Sha1Hash(), leaf->Sha1Hash(), 20) != 0) return false;
    held = true;
  }
  return held;
}

// anchorAlone: a self-signed leaf that a root store holds may be judged from the root stores alone
// (OwnAnchor); the build is made again with every store when its revocation would read their CRLs.
bool Build(Element* leaf, int64_t when, bool machine, HCERTSTORE additional, DWORD flags, const CERT_CHAIN_PARA* para,
           bool laterCrlOk, Built* out, bool anchorAlone = true) {
  DWORD rev = flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                       CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT);
  const bool selfSigned = anchorAlone && IsSelfSigned(leaf);
  // The stores are read under one read of the state (one snapshot of them all, never a change
  // half made), which ends before any server is asked about revocation.
  // The stores' certificates are read as the build asks for them (those of one subject name), their
  // CRLs all before the read ends.
  std::optional<StoresRead> read;
  read.emplace();
  if (!read->ok()) {
    SetLastError(platform::ErrorFromErrno(errno != 0 ? errno : EIO));
    return false;
  }
  Sources src;
  std::vector<Element*> pool;  // references held until the end
  std::set<const Element*> trusted;
  bool alone = false;  // the leaf is its own anchor: no other store was searched, no CRL read
  for (;;) {
  if ((!machine && !src.Open("Root", false, true)) || !src.Open("Root", true, true) ||
      (!machine && !src.Open("CA", false, false)) || !src.Open("CA", true, false)) {
    const DWORD error = GetLastError();
    for (Element* e : pool) ReleaseCallerRef(e);
    SetLastError(error);
    return false;
  }
  if (Store* a = additional ? StoreOf(additional) : nullptr) src.others.push_back(a);
  if (leaf->store) src.others.push_back(leaf->store);

  // Gather candidate issuers breadth-first by subject name; keep who came from a root store.
  // Each certificate's candidates are narrowed to those whose key verifies its signature, so a
  // certificate of the same name that did not issue it never takes its place in the chain.
  std::set<std::string> seenCerts;
  std::vector<Element*> frontier{leaf};
  seenCerts.insert(std::string(reinterpret_cast<const char*>(leaf->Sha1Hash()), 20));
  for (int round = 0; round < kMaxDepth && !frontier.empty(); ++round) {
    std::vector<Element*> next;
    for (Element* cur : frontier) {
      const CERT_NAME_BLOB& issuer = cur->ctx.cert.pCertInfo->Issuer;
      std::vector<Candidate> found;
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1 && cur == leaf && selfSigned && OwnAnchor(leaf, found)) {
          alone = true;
          break;
        }
        for (Store* s : pass == 0 ? src.roots : src.others) {
          std::vector<Element*> inStore;
          const bool whole = IssuersIn(s, issuer, &inStore);
          for (Element* f : inStore) found.push_back({f, pass == 0});
          if (!whole) {
            const DWORD error = GetLastError();
            for (const Candidate& f : found) ReleaseCallerRef(f.elem);
            for (Element* e : pool) ReleaseCallerRef(e);
            SetLastError(error);
            return false;
          }
        }
      }
      KeepSigners(cur, &found);
      for (const Candidate& c : found) {
        Element* f = c.elem;
        std::string id(reinterpret_cast<const char*>(f->Sha1Hash()), 20);
        if (c.fromRoot) trusted.insert(f);
        // A self-signed leaf that is itself in a "Root" store is its own anchor: a chain of one.
        if (c.fromRoot && f != leaf && std::memcmp(f->Sha1Hash(), leaf->Sha1Hash(), 20) == 0) {
          pool.push_back(f);
          continue;
        }
        if (!seenCerts.insert(id).second) {
          ReleaseCallerRef(f);
          continue;
        }
        pool.push_back(f);
        if (!IsSelfIssued(f)) next.push_back(f);
      }
    }
    frontier = std::move(next);
  }
  // What revocation reads of the stores (their CRLs) is read with the rest, under the same read.
  if (!alone) {
    const DWORD error = GetLastError();
    for (std::vector<Store*>* list : {&src.roots, &src.others})
      for (Store* s : *list)
        for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(s, c)) != nullptr;) {
        }
    SetLastError(error);
  }
  if (!read->Again()) break;
  for (Element* e : pool) ReleaseCallerRef(e);
  pool.clear();
  trusted.clear();
  alone = false;
  src.Close();
  }
  const bool readOk = read->ok();
  read.reset();
  if (!readOk) {
    for (Element* e : pool) ReleaseCallerRef(e);
    SetLastError(platform::ErrorFromErrno(errno != 0 ? errno : EIO));
    return false;
  }

  X509* leafX = ElementX509(leaf);
  if (!leafX) {
    for (Element* e : pool) ReleaseCallerRef(e);
    ERR_clear_error();
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_BADTAG));
    return false;
  }
  X509_STORE* st = X509_STORE_new();
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  // Every certificate of the pool goes in, or no chain is built: one left out for want of memory
  // would make a shorter chain that is judged as if it were the whole one.
  bool whole = st != nullptr && untrusted != nullptr;
  std::map<const X509*, Element*> byX509{{leafX, leaf}};
  for (Element* e : pool) {
    X509* x = ElementX509(e);
    if (!x || !whole) continue;
    byX509[x] = e;
    if (trusted.count(e))
      whole = X509_STORE_add_cert(st, x) == 1 || ERR_GET_REASON(ERR_peek_last_error()) == X509_R_CERT_ALREADY_IN_HASH_TABLE;
    else
      whole = sk_X509_push(untrusted, x) > 0;
  }
  ERR_clear_error();
  X509_STORE_CTX* ctx = whole ? X509_STORE_CTX_new() : nullptr;
  const auto outOfMemory = [&] {
    for (Element* e : out->elems) ReleaseCallerRef(e);
    out->elems.clear();
    ERR_clear_error();
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(st);
    for (Element* e : pool) ReleaseCallerRef(e);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  };
  std::map<int, std::vector<int>> recorded;
  if (!ctx || X509_STORE_CTX_init(ctx, st, leafX, untrusted) != 1) return outOfMemory();
  {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(when));
    X509_VERIFY_PARAM_set_depth(param, kMaxDepth);
    X509_STORE_CTX_set_verify_cb(ctx, RecordError);
    g_recorded = &recorded;
    const int verified = X509_verify_cert(ctx);
    g_recorded = nullptr;
    // The check itself could not be made (no memory): no chain, rather than one judged on less.
    if (verified < 0 || X509_STORE_CTX_get_error(ctx) == X509_V_ERR_OUT_OF_MEM) return outOfMemory();
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx);
    int n = chain ? sk_X509_num(chain) : 0;
    for (int i = 0; i < n; ++i) {
      auto it = byX509.find(sk_X509_value(chain, i));
      if (it == byX509.end()) break;
      AddCallerRef(it->second);
      out->elems.push_back(it->second);
    }
  }
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(st);
  for (Element* e : pool) ReleaseCallerRef(e);
  if (out->elems.empty()) {
    AddCallerRef(leaf);
    out->elems.push_back(leaf);
  }

  size_t n = out->elems.size();
  out->errors.assign(n, 0);
  out->infos.assign(n, 0);
  for (const auto& [depth, errs] : recorded) {
    size_t at = std::min<size_t>(static_cast<size_t>(std::max(depth, 0)), n - 1);
    for (int err : errs) {
      if (err == X509_V_ERR_UNABLE_TO_GET_CRL) continue;  // revocation is judged below
      DWORD bits = MapError(err);
      out->chainError |= bits & CERT_TRUST_IS_PARTIAL_CHAIN;
      out->errors[at] |= bits & ~CERT_TRUST_IS_PARTIAL_CHAIN;
    }
  }
  for (size_t i = 0; i < n; ++i) {
    Element* e = out->elems[i];
    if (IsSelfIssued(e) && i + 1 == n) out->infos[i] |= CERT_TRUST_IS_SELF_SIGNED;
    if (i + 1 < n) out->infos[i] |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
  }
  // Requested usage: every certificate that restricts its usage must allow it.
  if (para && para->RequestedUsage.Usage.cUsageIdentifier && para->RequestedUsage.Usage.rgpszUsageIdentifier) {
    const CERT_ENHKEY_USAGE& u = para->RequestedUsage.Usage;
    for (size_t i = 0; i < n; ++i) {
      const CERT_INFO* info = out->elems[i]->ctx.cert.pCertInfo;
      if (!HasUsageExtension(info)) continue;
      bool all = true, any = false;
      for (DWORD k = 0; k < u.cUsageIdentifier; ++k) {
        bool has = u.rgpszUsageIdentifier[k] && HasUsage(info, u.rgpszUsageIdentifier[k]);
        all = all && has;
        any = any || has;
      }
      if (para->RequestedUsage.dwType == USAGE_MATCH_TYPE_OR ? !any : !all)
        out->errors[i] |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    }
  }
  // Revocation. Revocation data that could not be fetched for want of the process's own
  // descriptors or memory leaves the chain unjudged: the build fails with that want, not with a
  // server offline.
  DWORD wanting = 0;
  const bool complete = !(out->chainError & CERT_TRUST_IS_PARTIAL_CHAIN);
  // Whether the revocation of element i is judged: not past the end certificate when only it is
  // asked about, never of the chain's root (it vouches for itself).
  const auto judged = [&](size_t i) {
    const bool isRoot = complete && i + 1 == n && (out->infos[i] & CERT_TRUST_IS_SELF_SIGNED);
    return !(rev == CERT_CHAIN_REVOCATION_CHECK_END_CERT && i > 0) && !isRoot;
  };
  if (alone && rev) {
    bool readsCrls = false;
    for (size_t i = 0; i < n; ++i) readsCrls = readsCrls || judged(i);
    if (readsCrls) {  // the stores' CRLs were not read: the whole build, under a read of its own
      for (Element* e : out->elems) ReleaseCallerRef(e);
      *out = Built{};
      return Build(leaf, when, machine, additional, flags, para, laterCrlOk, out, false);
    }
  }
  if (rev) {
    std::vector<Store*> crlStores = src.roots;
    crlStores.insert(crlStores.end(), src.others.begin(), src.others.end());
    bool mayFetch = !(flags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY) && !Offline();
    bool revoked = false;
    for (size_t i = 0; i < n; ++i) {
      if (rev == CERT_CHAIN_REVOCATION_CHECK_END_CERT && i > 0) break;
      if (!judged(i)) continue;
      Element* issuer = i + 1 < n ? out->elems[i + 1] : nullptr;
      DWORD local = 0;
      const DWORD status =
          RevocationStatus(out->elems[i], issuer, out->elems, crlStores, when, laterCrlOk, mayFetch, &local);
      out->errors[i] |= status;
      revoked = revoked || (status & CERT_TRUST_IS_REVOKED);
      if (local != 0 && wanting == 0) wanting = local;
    }
    // A revoked certificate is that whatever else could not be fetched.
    if (revoked) wanting = 0;
  }
  ERR_clear_error();
  if (wanting != 0) {
    for (Element* e : out->elems) ReleaseCallerRef(e);
    out->elems.clear();
    SetLastError(wanting);
    return false;
  }
  return true;
}

ChainImpl* ChainOf(PCCERT_CHAIN_CONTEXT c) {
  auto* impl = const_cast<ChainImpl*>(reinterpret_cast<const ChainImpl*>(c));
  return c && impl->magic == kChainMagic ? impl : nullptr;
}

void FreeChain(ChainImpl* impl) {
  for (auto& e : impl->elems) CertFreeCertificateContext(e.pCertContext);
  if (impl->additional) CertCloseStore(impl->additional, 0);
  impl->magic = 0;
  delete impl;
}

int64_t TimeOf(const FILETIME* ft) {
  return ft ? FileTimeToUnix(*ft) : static_cast<int64_t>(time(nullptr));
}

struct Verdict {
  HRESULT error = 0;
  LONG element = -1;
};

// The first element whose status carries any of `bits`.
LONG FirstWith(const Built& b, DWORD bits) {
  for (size_t i = 0; i < b.errors.size(); ++i)
    if (b.errors[i] & bits) return static_cast<LONG>(i);
  return -1;
}

Verdict Judge(const Built& b, DWORD policyFlags, bool timeStamp) {
  Verdict v;
  auto check = [&](DWORD bits, HRESULT hr) {
    if (v.error) return;
    LONG at = FirstWith(b, bits);
    if (at >= 0) {
      v.error = hr;
      v.element = at;
    }
  };
  check(CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE);
  check(CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED);
  if (!v.error && !(policyFlags & CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG)) {
    if (b.chainError & CERT_TRUST_IS_PARTIAL_CHAIN) {
      v.error = CERT_E_CHAINING;
      v.element = static_cast<LONG>(b.errors.size() - 1);
    } else {
      check(CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT);
    }
  }
  if (!(policyFlags & CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG)) check(CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED);
  if (timeStamp && !v.error && !b.elems.empty()) {
    const CERT_INFO* leaf = b.elems[0]->ctx.cert.pCertInfo;
    if (!HasUsageExtension(leaf) || !HasUsage(leaf, szOID_PKIX_KP_TIMESTAMP_SIGNING)) {
      v.error = CERT_E_WRONG_USAGE;
      v.element = 0;
    }
  }
  if (!(policyFlags & CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG)) check(CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE);
  if (!(policyFlags & CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG))
    check(CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS);
  if (!(policyFlags & CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG))
    check(CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT, CERT_E_CRITICAL);
  if (!v.error) {
    for (size_t i = 0; i < b.errors.size(); ++i) {
      if (!(b.errors[i] & CERT_TRUST_REVOCATION_STATUS_UNKNOWN)) continue;
      DWORD ignore = i == 0 ? CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG
                     : i + 1 == b.errors.size() ? CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG
                                                : CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG;
      if (policyFlags & ignore) continue;
      v.error = b.errors[i] & CERT_TRUST_IS_OFFLINE_REVOCATION ? CRYPT_E_REVOCATION_OFFLINE : CRYPT_E_NO_REVOCATION_CHECK;
      v.element = static_cast<LONG>(i);
      break;
    }
  }
  return v;
}

Built FromChain(const ChainImpl* impl) {
  Built b;
  for (const auto& e : impl->elems) {
    b.elems.push_back(ElemOf(e.pCertContext));
    b.errors.push_back(e.TrustStatus.dwErrorStatus);
    b.infos.push_back(e.TrustStatus.dwInfoStatus);
  }
  b.chainError = impl->simple.TrustStatus.dwErrorStatus & CERT_TRUST_IS_PARTIAL_CHAIN;
  return b;
}

}  // namespace

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags, LPVOID,
                             PCCERT_CHAIN_CONTEXT* ppChainContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (ppChainContext) *ppChainContext = nullptr;
  if (!pCertContext || !ppChainContext || ElemOf(pCertContext)->magic != kCertMagic ||
      (hChainEngine != HCCE_CURRENT_USER && hChainEngine != HCCE_LOCAL_MACHINE) ||
      (hAdditionalStore && !StoreOf(hAdditionalStore))) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  bool machine = hChainEngine == HCCE_LOCAL_MACHINE;
  Built b;
  KeepLastError keep;  // the searches inside end with "not found"; that is not the caller's error
  if (!Build(ElemOf(pCertContext), TimeOf(pTime), machine, hAdditionalStore, dwFlags, pChainPara, false, &b)) return FALSE;
  keep.Restore();
  auto* impl = new ChainImpl;
  impl->machine = machine;
  impl->flags = dwFlags;
  impl->additional = hAdditionalStore ? CertDuplicateStore(hAdditionalStore) : nullptr;
  size_t n = b.elems.size();
  impl->elems.resize(n);
  impl->elemPtrs.resize(n);
  DWORD errAll = b.chainError, infoAll = 0;
  for (size_t i = 0; i < n; ++i) {
    CERT_CHAIN_ELEMENT& el = impl->elems[i];
    el.cbSize = sizeof el;
    el.pCertContext = &b.elems[i]->ctx.cert;  // takes the reference
    el.TrustStatus = {b.errors[i], b.infos[i]};
    impl->elemPtrs[i] = &el;
    errAll |= b.errors[i];
  }
  impl->simple.cbSize = sizeof impl->simple;
  impl->simple.TrustStatus = {errAll, infoAll};
  impl->simple.cElement = static_cast<DWORD>(n);
  impl->simple.rgpElement = impl->elemPtrs.data();
  impl->simplePtr = &impl->simple;
  impl->ctx.cbSize = sizeof impl->ctx;
  impl->ctx.TrustStatus = impl->simple.TrustStatus;
  impl->ctx.cChain = 1;
  impl->ctx.rgpChain = &impl->simplePtr;
  impl->ctx.dwCreateFlags = dwFlags;
  *ppChainContext = &impl->ctx;
  return TRUE;
}

PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  ChainImpl* impl = ChainOf(pChainContext);
  if (!impl) return nullptr;
  ++impl->refs;
  return pChainContext;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  ChainImpl* impl = ChainOf(pChainContext);
  if (impl && --impl->refs == 0) FreeChain(impl);
}

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara, PCERT_CHAIN_POLICY_STATUS pPolicyStatus) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  ChainImpl* impl = ChainOf(pChainContext);
  if (!impl || !pPolicyStatus || !pszPolicyOID) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  DWORD flags = pPolicyPara ? pPolicyPara->dwFlags : 0;
  auto id = reinterpret_cast<uintptr_t>(pszPolicyOID);
  Verdict v;
  if (id == 1) {
    v = Judge(FromChain(impl), flags, false);
  } else if (id == 5) {
    Built b = FromChain(impl);
    LONG at = FirstWith(b, CERT_TRUST_INVALID_BASIC_CONSTRAINTS);
    if (at >= 0) v = {TRUST_E_BASIC_CONSTRAINTS, at};
  } else if (id > 0xFFFF && std::strcmp(pszPolicyOID, SIGMORA_TSP_CHAIN_POLICY) == 0) {
    // The time-stamp policy judges the authority's chain again at the stamp's time.
    const auto* extra = pPolicyPara ? static_cast<const SIGMORA_TSP_POLICY_PARA*>(pPolicyPara->pvExtraPolicyPara) : nullptr;
    if (!extra || extra->cbSize < sizeof(SIGMORA_TSP_POLICY_PARA) || !extra->pGenTime || impl->elems.empty()) {
      SetLastError(static_cast<DWORD>(E_INVALIDARG));
      return FALSE;
    }
    Built b;
    KeepLastError keep;
    Element* leaf = ElemOf(impl->elems[0].pCertContext);
    if (!Build(leaf, FileTimeToUnix(*extra->pGenTime), impl->machine, impl->additional,
               CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | (impl->flags & CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY),
               nullptr, true, &b))
      return FALSE;
    v = Judge(b, flags & CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS, true);
    for (Element* e : b.elems) ReleaseCallerRef(e);
    keep.Restore();
  } else {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  pPolicyStatus->dwError = static_cast<DWORD>(v.error);
  pPolicyStatus->lChainIndex = v.error ? 0 : -1;
  pPolicyStatus->lElementIndex = v.element;
  return TRUE;
}

PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pIssuerContext, PCCRL_CONTEXT pPrevCrlContext,
                                  DWORD* pdwFlags) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  DWORD want = pdwFlags ? *pdwFlags : 0;
  if (want & ~(CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG)) {
    if (pPrevCrlContext) CertFreeCRLContext(pPrevCrlContext);
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  PCCRL_CONTEXT c = CertFindCRLInStore(hCertStore, X509_ASN_ENCODING, 0, CRL_FIND_ISSUED_BY, pIssuerContext,
                                       pPrevCrlContext);
  if (!c) return nullptr;
  DWORD failed = want;
  if ((want & CERT_STORE_SIGNATURE_FLAG) && pIssuerContext) {
    X509_CRL* crl = ElementX509Crl(ElemOf(c));
    X509* ix = ElementX509(ElemOf(pIssuerContext));
    EVP_PKEY* key = ix ? X509_get0_pubkey(ix) : nullptr;
    if (crl && key && X509_CRL_verify(crl, key) == 1) failed &= ~CERT_STORE_SIGNATURE_FLAG;
    ERR_clear_error();
  }
  if (want & CERT_STORE_TIME_VALIDITY_FLAG) {
    int64_t now = time(nullptr);
    const CRL_INFO* ci = c->pCrlInfo;
    bool hasNext = FileTimeValue(ci->NextUpdate) != 0;
    if (FileTimeToUnix(ci->ThisUpdate) <= now && (!hasNext || now <= FileTimeToUnix(ci->NextUpdate)))
      failed &= ~CERT_STORE_TIME_VALIDITY_FLAG;
  }
  if (pdwFlags) *pdwFlags = failed;
  return c;
}
