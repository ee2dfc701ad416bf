/*
 * Collects revocation data for a certification path and judges certificates against data already
 * collected. GatherRevocation works at the present time: for each certificate but the last it asks
 * OCSP first and falls back on FindCrl, which tries the system stores and then the distribution
 * points through a cache shared by the process. CheckRevocation fetches nothing and judges one
 * certificate from the given values as of a given time. Both rely on the path's order: the next
 * entry is taken as the issuer and the last one as the anchor, which is not itself checked.
 */
#include "orvell/revocation.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <map>
#include <memory>
#include <mutex>

#include "orvell/paths.h"
#include "platform/base/lasterror.h"
#include "platform/cert/fetch.h"
#include "platform/cert/ocsp.h"
#include "platform/cert/wincrypt_cert.h"

namespace orvell {

namespace {

// The free function is a template argument, so the deleter holds no state and each instantiation
// is tied to one OpenSSL type.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
struct StackFree {
  // Frees the certificates as well as the stack, so whatever is pushed must be owned by the stack.
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

// Guards CrlCache. It is held only around map accesses, not during a download, so a slow server
// does not block other threads; two of them may then fetch the same URL, and the later write
// stays.
std::mutex CacheLock;
std::map<std::string, Bytes> CrlCache;  // distribution point -> CRL DER

CrlPtr ParseCrl(const Bytes& der) {
  const unsigned char* p = der.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  // Bytes left over after the decoded CRL make the whole input invalid, as in ParseCert.
  if (crl && p != der.data() + der.size()) crl.reset();
  return crl;
}

// A CRL that `issuer` signed.
bool IssuedBy(X509_CRL* crl, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  // The names are compared before the signature, so the costlier check runs only for a CRL that
  // claims this issuer. The key is borrowed from the certificate and must not be freed.
  const bool ok = key != nullptr && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
                  X509_CRL_verify(crl, key) == 1;
  // A failed verification leaves entries in the thread's OpenSSL error queue, though here it only
  // means "not this issuer".
  ERR_clear_error();
  return ok;
}

// A CRL speaks for `when` while its nextUpdate has not passed. `crl` is one that was read.
bool Current(const X509_CRL* crl, time_t when) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  // A CRL without nextUpdate has no end and counts as current. X509_cmp_time gives -1 for equal
  // times and 0 on error, so a nextUpdate equal to `when`, or one that cannot be read, counts as
  // passed.
  return next == nullptr || X509_cmp_time(next, &when) > 0;
}

// The newest CRL of `issuer` in the user's and the machine's "CA" and "Root" stores. A store that
// exists but could not be read whole leaves *unread the system's code for why.
Bytes CrlFromStores(X509* issuer, DWORD* unread) {
  Bytes best;
  const ASN1_TIME* bestTime = nullptr;
  CrlPtr bestCrl;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE})
    for (const char* name : {"CA", "Root"}) {
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                       location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, name);
      if (store == nullptr) {
        const DWORD error = GetLastError();
        // A store that does not exist simply has no CRLs. For other failures the first code is
        // kept, and the remaining stores are still searched.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && *unread == 0) *unread = error;
        continue;
      }
      PCCRL_CONTEXT c = nullptr;
      // CertEnumCRLsInStore frees the context passed back to it, so `continue` leaks nothing, but
      // the bytes have to be copied before the next round.
      for (; (c = CertEnumCRLsInStore(store, c)) != nullptr;) {
        Bytes der(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
        CrlPtr crl = ParseCrl(der);
        if (!crl || !IssuedBy(crl.get(), issuer)) continue;
        if (bestTime == nullptr || ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crl.get()), bestTime) > 0) {
          best = std::move(der);
          bestCrl = std::move(crl);
          // bestTime points into bestCrl, so it is taken again after the move; the old pointer
          // went with the CRL just replaced.
          bestTime = X509_CRL_get0_lastUpdate(bestCrl.get());
        }
      }
      // Must be read before CertCloseStore, which may overwrite it. Any other code means the
      // enumeration broke off early and a newer CRL may have been missed.
      const DWORD error = GetLastError();  // "not found" once the store is read to its end
      if (error != static_cast<DWORD>(CRYPT_E_NOT_FOUND) && *unread == 0) *unread = error;
      CertCloseStore(store, 0);
    }
  return best;
}

std::vector<std::string> DistributionPoints(X509* cert) {
  std::vector<std::string> urls;
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; points && i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    // Type 0 is a full name; the other form is relative to the CRL issuer's name and holds no URL.
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      // Built from pointer and length, because an ASN.1 string's length is what bounds it, not a
      // terminating zero.
      urls.emplace_back(reinterpret_cast<const char*>(uri->data), static_cast<size_t>(uri->length));
    }
  }
  CRL_DIST_POINTS_free(points);
  return urls;
}

// A current CRL of `issuer` for `cert`: from the stores, else from a distribution point. One out
// of date is refused (a correctly signed old CRL says nothing of what was revoked since).
bool FindCrl(X509* cert, X509* issuer, Bytes* out, std::string* why, DWORD* localCode) {
  const time_t now = time(nullptr);
  // Kept aside rather than reported at once: a current CRL from a distribution point makes the
  // unread store irrelevant.
  DWORD storesUnread = 0;
  Bytes stored = CrlFromStores(issuer, &storesUnread);
  if (!stored.empty()) {
    CrlPtr crl = ParseCrl(stored);
    if (crl && Current(crl.get(), now)) {
      *out = std::move(stored);
      return true;
    }
    *why = crl ? "the CRL in the stores is out of date (its nextUpdate has passed)" : "the CRL in the stores cannot be read";
  }
  for (const std::string& url : DistributionPoints(cert)) {
    Bytes der;
    {
      std::lock_guard<std::mutex> g(CacheLock);
      auto it = CrlCache.find(url);
      if (it != CrlCache.end()) der = it->second;
    }
    // Nothing cached for this URL. A download enters the cache only after it has parsed and its
    // signature has been checked against the issuer.
    if (der.empty()) {
      if (platform::cert::Offline()) {
        *why = "offline";
        continue;
      }
      platform::cert::FetchFailure failure;
      if (!platform::cert::FetchUrl(url, &der, &failure)) {
        *why = "cannot download " + url + ": " + failure.text;
        // Local codes are passed up apart from the text, so the caller can tell a failure on this
        // machine from one of a server.
        if (failure.localCode != 0) *localCode = failure.localCode;
        continue;
      }
      CrlPtr crl = ParseCrl(der);
      if (!crl || !IssuedBy(crl.get(), issuer)) {
        *why = "the CRL at " + url + " is not the issuer's";
        continue;
      }
      std::lock_guard<std::mutex> g(CacheLock);
      CrlCache[url] = der;
    }
    CrlPtr crl = ParseCrl(der);
    if (!crl) {
      *why = "the CRL at " + url + " cannot be read";
      continue;
    }
    if (!Current(crl.get(), now)) {
      *why = "the CRL at " + url + " is out of date (its nextUpdate has passed)";
      continue;
    }
    *out = std::move(der);
    return true;
  }
  // A store that could not be read may have held a current one: that is the reason, not the servers.
  if (storesUnread != 0) {
    *why = "the stores' CRLs could not be read";
    *localCode = storesUnread;
  }
  // Reached with *why empty when the stores had no CRL and the certificate names no URL; otherwise
  // the reason of the last attempt stands.
  if (why->empty()) *why = "no CRL";
  return false;
}

// The caller owns the stack and the certificates in it. Entries that do not parse are dropped, so
// positions may differ from those in `path`.
STACK_OF(X509) * PathStack(const std::vector<Bytes>& path) {
  STACK_OF(X509)* s = sk_X509_new_null();
  for (const Bytes& b : path)
    if (X509Ptr x = ParseCert(b)) sk_X509_push(s, x.release());
  return s;
}

std::string SubjectOf(X509* cert) {
  // With a null buffer X509_NAME_oneline allocates the text, which is why it is freed with
  // OPENSSL_free.
  char* name = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
  std::string text = name ? name : "?";
  OPENSSL_free(name);
  return text;
}

// The CRL's entry for `cert` dated no later than `when`.
bool RevokedIn(X509_CRL* crl, X509* cert, time_t when) {
  X509_REVOKED* entry = nullptr;
  // The lookup returns 2 for an entry marked removeFromCRL, so testing for exactly 1 treats such a
  // certificate as not revoked.
  if (X509_CRL_get0_by_cert(crl, &entry, cert) != 1 || entry == nullptr) return false;
  const ASN1_TIME* at = X509_REVOKED_get0_revocationDate(entry);
  // Only a date known to be later than `when` clears the certificate; a missing or unreadable
  // date, or one equal to `when`, counts as revoked.
  return !(at && X509_cmp_time(at, &when) > 0);
}

}  // namespace

bool GatherRevocation(const std::vector<Bytes>& path, const std::string& hashOid, std::vector<RevocationRef>* refs,
                      RevocationValues* values, std::string* why, std::vector<std::string>* notes, bool* revoked,
                      DWORD* localFailure) {
  // refs starts afresh, while values is only added to, so data from earlier calls stays in it.
  refs->clear();
  if (revoked != nullptr) *revoked = false;
  if (localFailure != nullptr) *localFailure = 0;
  if (path.empty()) return false;
  StackPtr certs(PathStack(path));
  X509Ptr anchor = ParseCert(path.back());
  const time_t now = time(nullptr);
  // Always returns false, so a caller can record the revocation and leave in a single return
  // statement.
  auto refuseRevoked = [&](X509* cert, const char* source) {
    *why = SubjectOf(cert) + " is revoked (" + source + ")";
    if (revoked != nullptr) *revoked = true;
    return false;
  };
  // A path of leaf, intermediate and root gives two rounds, 0 and 1, and on success two refs in
  // path order. The root has no issuer after it and gets none.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    X509Ptr cert = ParseCert(path[i]), issuer = ParseCert(path[i + 1]);
    if (!cert || !issuer || !anchor) return false;
    RevocationRef ref;
    Bytes basic;
    platform::cert::OcspAnswer answer;
    std::string ocspWhy;
    DWORD ocspLocal = 0;
    if (platform::cert::AskOcsp(cert.get(), issuer.get(), certs.get(), anchor.get(), now, true, &basic, &answer,
                                &ocspWhy, &ocspLocal)) {
      const bool isRevoked = answer.status == platform::cert::OcspStatus::kRevoked;
      OcspRef o;
      if (!MakeOcspRef(basic, hashOid, &o)) return false;
      ref.ocsps.push_back(std::move(o));
      // Stored before the verdict is acted on, so the answer that proves a revocation is also in
      // values when the call returns false.
      values->ocsps.push_back(std::move(basic));
      if (isRevoked) return refuseRevoked(cert.get(), "OCSP");
    } else {
      // A certificate without a responder is an ordinary case and gets no note; other OCSP
      // failures are noted, since the CRL then takes its place.
      if (ocspWhy != "no responder" && notes != nullptr)
        notes->push_back("OCSP for " + SubjectOf(cert.get()) + ": " + ocspWhy + "; using a CRL instead");
      Bytes crl;
      std::string crlWhy;
      DWORD crlLocal = 0;
      if (!FindCrl(cert.get(), issuer.get(), &crl, &crlWhy, &crlLocal)) {
        *why = "no revocation data for " + SubjectOf(cert.get()) + ": OCSP: " + ocspWhy + "; CRL: " + crlWhy;
        // The servers were not asked for want of the process's own: no server is offline.
        if (localFailure != nullptr) *localFailure = crlLocal != 0 ? crlLocal : ocspLocal;
        return false;
      }
      CrlRef c;
      if (!MakeCrlRef(crl, hashOid, &c)) return false;
      ref.crls.push_back(std::move(c));
      // A CRL that cannot be read again says nothing: no certificate is taken for not revoked on it.
      CrlPtr parsed = ParseCrl(crl);
      if (!parsed) {
        *why = "the CRL for " + SubjectOf(cert.get()) + " cannot be read";
        return false;
      }
      const bool isRevoked = RevokedIn(parsed.get(), cert.get(), now);
      bool known = false;
      // The same CRL may already be there from an earlier certificate or call; its bytes are kept
      // once, though each certificate still gets its own reference.
      for (const Bytes& have : values->crls) known = known || have == crl;
      if (!known) values->crls.push_back(std::move(crl));
      if (isRevoked) return refuseRevoked(cert.get(), "CRL");
    }
    refs->push_back(std::move(ref));
  }
  return true;
}

RevocationState CheckRevocation(const std::vector<Bytes>& path, size_t index, const RevocationValues& values,
                                time_t when, std::string* why) {
  // The last certificate has no issuer in the path, and an index past the end is caught too, so
  // both give kUnknown.
  if (index + 1 >= path.size()) return RevocationState::kUnknown;
  X509Ptr cert = ParseCert(path[index]), issuer = ParseCert(path[index + 1]), anchor = ParseCert(path.back());
  if (!cert || !issuer || !anchor) return RevocationState::kUnknown;
  StackPtr certs(PathStack(path));
  // Records a reason without ending the search: a later value may still decide, so *why can be set
  // even when the result is kGood.
  auto stale = [&](const char* what) {
    if (why != nullptr) *why = std::string("the ") + what + " for " + SubjectOf(cert.get()) +
                               " was out of date at the signature's time (its nextUpdate had passed)";
  };
  for (const Bytes& der : values.ocsps) {
    platform::cert::OcspAnswer answer;
    if (!platform::cert::ReadOcspAnswer(der, cert.get(), issuer.get(), certs.get(), anchor.get(), &answer)) continue;
    // Zero stands for no nextUpdate. With `when` at 1000, an answer whose nextUpdate is 999 is
    // passed over, while one at 1000 is still used.
    if (answer.nextUpdate != 0 && answer.nextUpdate < static_cast<int64_t>(when)) {
      stale("OCSP answer");
      continue;
    }
    if (answer.status == platform::cert::OcspStatus::kGood) return RevocationState::kGood;
    // With `when` at 1000, a revocation at 1500 came after the signature and gives kGood; one at
    // 1000 or earlier gives kRevoked. Any other status falls through to the next answer.
    if (answer.status == platform::cert::OcspStatus::kRevoked)
      return answer.revokedAt > static_cast<int64_t>(when) ? RevocationState::kGood : RevocationState::kRevoked;
  }
  // CRLs are consulted only when no OCSP answer has decided. The first one that is signed by the
  // issuer and current at `when` settles the result, so the order in values matters.
  for (const Bytes& der : values.crls) {
    CrlPtr crl = ParseCrl(der);
    if (!crl || !IssuedBy(crl.get(), issuer.get())) continue;
    if (!Current(crl.get(), when)) {
      stale("CRL");
      continue;
    }
    return RevokedIn(crl.get(), cert.get(), when) ? RevocationState::kRevoked : RevocationState::kGood;
  }
  return RevocationState::kUnknown;
}

}  // namespace orvell
