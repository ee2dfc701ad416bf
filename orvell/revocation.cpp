#include "orvell/revocation.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "orvell/paths.h"
#include "platform/cert/fetch.h"
#include "platform/cert/trust.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/http/core.h"

namespace orvell {

namespace {

constexpr uint32_t kConnectMs = 5000;
constexpr uint32_t kTotalMs = 15000;
constexpr size_t kMaxAnswer = size_t{1} << 20;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID, OCSP_CERTID_free>>;
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using StackPtr = std::unique_ptr<STACK_OF(X509), StackFree>;

std::mutex CacheLock;
std::map<std::string, Bytes> OcspCache;  // certificate DER -> BasicOCSPResponse DER
std::map<std::string, Bytes> CrlCache;   // distribution point -> CRL DER
std::atomic<int> Exchanges{0};

CrlPtr ParseCrl(const Bytes& der) {
  const unsigned char* p = der.data();
  CrlPtr crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  if (crl && p != der.data() + der.size()) crl.reset();
  return crl;
}

BasicPtr ParseBasic(const Bytes& der) {
  const unsigned char* p = der.data();
  BasicPtr b(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
  if (b && p != der.data() + der.size()) b.reset();
  return b;
}

// A CRL that `issuer` signed.
bool IssuedBy(X509_CRL* crl, X509* issuer) {
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const bool ok = key != nullptr && X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) == 0 &&
                  X509_CRL_verify(crl, key) == 1;
  ERR_clear_error();
  return ok;
}

bool Current(X509_CRL* crl, time_t now) {
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
  return next == nullptr || X509_cmp_time(next, &now) > 0;
}

// The newest CRL of `issuer` in the user's and the machine's "CA" and "Root" stores.
Bytes CrlFromStores(X509* issuer) {
  Bytes best;
  const ASN1_TIME* bestTime = nullptr;
  CrlPtr bestCrl;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE})
    for (const char* name : {"CA", "Root"}) {
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                       location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, name);
      if (store == nullptr) continue;
      for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(store, c)) != nullptr;) {
        Bytes der(c->pbCrlEncoded, c->pbCrlEncoded + c->cbCrlEncoded);
        CrlPtr crl = ParseCrl(der);
        if (!crl || !IssuedBy(crl.get(), issuer)) continue;
        if (bestTime == nullptr || ASN1_TIME_compare(X509_CRL_get0_lastUpdate(crl.get()), bestTime) > 0) {
          best = std::move(der);
          bestCrl = std::move(crl);
          bestTime = X509_CRL_get0_lastUpdate(bestCrl.get());
        }
      }
      CertCloseStore(store, 0);
    }
  return best;
}

std::vector<std::string> DistributionPoints(X509* cert) {
  std::vector<std::string> urls;
  auto* points = static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr));
  for (int i = 0; points && i < sk_DIST_POINT_num(points); ++i) {
    DIST_POINT* dp = sk_DIST_POINT_value(points, i);
    if (dp->distpoint == nullptr || dp->distpoint->type != 0) continue;
    GENERAL_NAMES* names = dp->distpoint->name.fullname;
    for (int k = 0; k < sk_GENERAL_NAME_num(names); ++k) {
      GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, k);
      if (gn->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = gn->d.uniformResourceIdentifier;
      urls.emplace_back(reinterpret_cast<const char*>(uri->data), static_cast<size_t>(uri->length));
    }
  }
  CRL_DIST_POINTS_free(points);
  return urls;
}

// A CRL of `issuer` for `cert`: a current one from the stores, else one from a distribution point.
bool FindCrl(X509* cert, X509* issuer, Bytes* out, std::string* why) {
  const time_t now = time(nullptr);
  Bytes stored = CrlFromStores(issuer);
  if (!stored.empty()) {
    CrlPtr crl = ParseCrl(stored);
    if (Current(crl.get(), now)) {
      *out = std::move(stored);
      return true;
    }
  }
  for (const std::string& url : DistributionPoints(cert)) {
    Bytes der;
    {
      std::lock_guard<std::mutex> g(CacheLock);
      auto it = CrlCache.find(url);
      if (it != CrlCache.end()) der = it->second;
    }
    if (der.empty()) {
      if (Offline()) {
        *why = "offline";
        continue;
      }
      ++Exchanges;
      if (!platform::cert::FetchUrl(url, &der)) {
        *why = "cannot download " + url;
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
    *out = std::move(der);
    return true;
  }
  if (!stored.empty()) {  // out of date, but the best there is
    *out = std::move(stored);
    return true;
  }
  if (why->empty()) *why = "no CRL";
  return false;
}

}  // namespace

bool HttpPost(const std::string& url, const char* contentType, const Bytes& body, Bytes* answer, std::string* why) {
  static auto* session = new platform::http::Session;  // lives as long as the process
  if (Offline()) {
    *why = "offline";
    return false;
  }
  if (!platform::cert::IsFetchableUrl(url)) {
    *why = "unusable address " + url;
    return false;
  }
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", contentType});
  req.body = body;
  req.hasBody = true;
  req.anchorsPem = platform::cert::TrustedRootsPem();
  req.systemAnchors = false;
  req.timeouts = platform::http::Timeouts{0, kConnectMs, 0, 0};
  req.totalMs = kTotalMs;
  req.maxBody = kMaxAnswer;
  platform::http::Transfer t(session);
  platform::http::Failure failure;
  ++Exchanges;
  if (!t.Start(req, &failure) || !t.WaitHead(&failure)) {
    *why = "no answer from " + url;
    return false;
  }
  if (t.head().status() != 200) {
    *why = url + " answered with status " + std::to_string(t.head().status());
    return false;
  }
  uint8_t buf[16384];
  for (;;) {
    size_t got = 0;
    if (!t.Read(buf, sizeof buf, &got, &failure)) {
      *why = "the answer of " + url + " was cut short";
      return false;
    }
    if (got == 0) return true;
    answer->insert(answer->end(), buf, buf + got);
  }
}

namespace {

STACK_OF(X509) * PathStack(const std::vector<Bytes>& path) {
  STACK_OF(X509)* s = sk_X509_new_null();
  for (const Bytes& b : path)
    if (X509Ptr x = ParseCert(b)) sk_X509_push(s, x.release());
  return s;
}

// Checks a basic response for `id`: signed by the issuer or an authorised responder that chains
// to a trusted root, and its status for the certificate.
// The responder's certificate is checked at the time the answer was produced, so that an answer
// keeps its worth after the responder's certificate runs out.
bool CheckBasic(OCSP_BASICRESP* basic, OCSP_CERTID* id, const std::vector<Bytes>& path, int* status,
                ASN1_GENERALIZEDTIME** revokedAt) {
  // The path was built to a trusted root already: its anchor is the one the responder must reach.
  StackPtr certs(PathStack(path));
  X509StorePtr store(X509_STORE_new());
  X509Ptr anchor = ParseCert(path.back());
  if (!store || !anchor || !X509_STORE_add_cert(store.get(), anchor.get())) return false;
  const ASN1_GENERALIZEDTIME* produced = OCSP_resp_get0_produced_at(basic);
  struct tm at {};
  if (produced == nullptr || ASN1_TIME_to_tm(produced, &at) != 1) return false;
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), timegm(&at));
  const bool verified = OCSP_basic_verify(basic, certs.get(), store.get(), 0) == 1;
  ERR_clear_error();
  if (!verified) return false;
  int reason = 0;
  ASN1_GENERALIZEDTIME *thisUpdate = nullptr, *nextUpdate = nullptr;
  return OCSP_resp_find_status(basic, id, status, &reason, revokedAt, &thisUpdate, &nextUpdate) == 1;
}

bool AskResponder(X509* cert, X509* issuer, const std::vector<Bytes>& path, Bytes* out, std::string* why) {
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(cert);
  const bool any = urls != nullptr && sk_OPENSSL_STRING_num(urls) > 0;
  bool ok = false;
  for (int i = 0; any && !ok && i < sk_OPENSSL_STRING_num(urls); ++i) {
    const std::string url = sk_OPENSSL_STRING_value(urls, i);
    if (Offline()) {
      *why = "offline";
      break;
    }
    CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert, issuer));
    RequestPtr req(OCSP_REQUEST_new());
    if (!id || !req || !OCSP_request_add0_id(req.get(), OCSP_CERTID_dup(id.get())) ||
        !OCSP_request_add1_nonce(req.get(), nullptr, -1))
      break;
    unsigned char* p = nullptr;
    const int n = i2d_OCSP_REQUEST(req.get(), &p);
    Bytes body(p, p + (n > 0 ? n : 0)), answer, basicDer;
    OPENSSL_free(p);
    if (!HttpPost(url, "application/ocsp-request", body, &answer, why)) continue;
    if (!UnwrapOcspResponse(answer.data(), answer.size(), &basicDer)) {
      *why = url + " gave no successful answer";
      continue;
    }
    BasicPtr basic = ParseBasic(basicDer);
    int status = 0;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    if (!basic) {
      *why = url + " gave a malformed answer";
    } else if (OCSP_check_nonce(req.get(), basic.get()) <= 0) {
      *why = url + " answered without our nonce";
    } else if (!CheckBasic(basic.get(), id.get(), path, &status, &revokedAt)) {
      *why = url + " gave an answer that is not for this certificate or not signed by an authorised responder";
    } else {
      *out = std::move(basicDer);
      ok = true;
    }
    ERR_clear_error();
  }
  X509_email_free(urls);
  if (!any && why->empty()) *why = "no responder";
  return ok;
}

}  // namespace

bool Offline() {
  const char* v = std::getenv("SIGMORA_OFFLINE");
  return v != nullptr && *v != 0 && std::string(v) != "0";
}

int NetworkExchanges() { return Exchanges; }

bool GatherRevocation(const std::vector<Bytes>& path, const std::string& hashOid, std::vector<RevocationRef>* refs,
                      RevocationValues* values, std::string* why, std::vector<std::string>* notes) {
  refs->clear();
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    X509Ptr cert = ParseCert(path[i]), issuer = ParseCert(path[i + 1]);
    if (!cert || !issuer) return false;
    const std::string key(path[i].begin(), path[i].end());
    RevocationRef ref;
    Bytes basic;
    {
      std::lock_guard<std::mutex> g(CacheLock);
      auto it = OcspCache.find(key);
      if (it != OcspCache.end()) basic = it->second;
    }
    std::string ocspWhy;
    if (basic.empty() && AskResponder(cert.get(), issuer.get(), path, &basic, &ocspWhy)) {
      std::lock_guard<std::mutex> g(CacheLock);
      OcspCache[key] = basic;
    }
    if (!basic.empty()) {
      OcspRef o;
      if (!MakeOcspRef(basic, hashOid, &o)) return false;
      ref.ocsps.push_back(std::move(o));
      values->ocsps.push_back(std::move(basic));
    } else {
      if (ocspWhy != "no responder") {
        char* name = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
        if (notes != nullptr)
          notes->push_back(std::string("OCSP for ") + (name ? name : "?") + ": " + ocspWhy + "; using a CRL instead");
        OPENSSL_free(name);
      }
      Bytes crl;
      std::string crlWhy;
      if (!FindCrl(cert.get(), issuer.get(), &crl, &crlWhy)) {
        char* name = X509_NAME_oneline(X509_get_subject_name(cert.get()), nullptr, 0);
        *why = std::string("no revocation data for ") + (name ? name : "?") + ": OCSP: " + ocspWhy + "; CRL: " + crlWhy;
        OPENSSL_free(name);
        return false;
      }
      CrlRef c;
      if (!MakeCrlRef(crl, hashOid, &c)) return false;
      ref.crls.push_back(std::move(c));
      bool known = false;
      for (const Bytes& have : values->crls) known = known || have == crl;
      if (!known) values->crls.push_back(std::move(crl));
    }
    refs->push_back(std::move(ref));
  }
  return true;
}

RevocationState CheckRevocation(const std::vector<Bytes>& path, size_t index, const RevocationValues& values,
                                time_t when) {
  if (index + 1 >= path.size()) return RevocationState::kUnknown;
  X509Ptr cert = ParseCert(path[index]), issuer = ParseCert(path[index + 1]);
  if (!cert || !issuer) return RevocationState::kUnknown;
  CertIdPtr id(OCSP_cert_to_id(EVP_sha1(), cert.get(), issuer.get()));
  for (const Bytes& der : values.ocsps) {
    BasicPtr basic = ParseBasic(der);
    int status = 0;
    ASN1_GENERALIZEDTIME* revokedAt = nullptr;
    if (!basic || !id || !CheckBasic(basic.get(), id.get(), path, &status, &revokedAt)) continue;
    if (status == V_OCSP_CERTSTATUS_GOOD) return RevocationState::kGood;
    if (status == V_OCSP_CERTSTATUS_REVOKED)
      return revokedAt && X509_cmp_time(revokedAt, &when) > 0 ? RevocationState::kGood : RevocationState::kRevoked;
  }
  for (const Bytes& der : values.crls) {
    CrlPtr crl = ParseCrl(der);
    if (!crl || !IssuedBy(crl.get(), issuer.get())) continue;
    X509_REVOKED* entry = nullptr;
    if (X509_CRL_get0_by_cert(crl.get(), &entry, cert.get()) == 1 && entry != nullptr) {
      const ASN1_TIME* at = X509_REVOKED_get0_revocationDate(entry);
      return at && X509_cmp_time(at, &when) > 0 ? RevocationState::kGood : RevocationState::kRevoked;
    }
    return RevocationState::kGood;
  }
  return RevocationState::kUnknown;
}

}  // namespace orvell
