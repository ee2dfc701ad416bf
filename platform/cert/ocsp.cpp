/*
 * Obtains and checks revocation answers for one certificate at a time. AskOcsp first tries a kept
 * answer, putting it through ReadOcspAnswer and Staleness again; failing that it sends each named
 * responder a request through HttpPost, then unwraps the reply, matches its nonce and runs the
 * same two checks. What passes is stored in a process-wide map as DER, not as a verdict, so later
 * calls judge it by their own anchor and time. The map's lock is held for the lookup and for the
 * store, but not while a responder is being asked.
 */
#include "platform/cert/ocsp.h"

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include "platform/crypto/gost_engine.h"
#include "platform/cert/digest.h"
#include "platform/cert/fetch.h"
#include "platform/cert/trust.h"
#include "platform/http/core.h"

namespace platform::cert {

namespace {

constexpr uint32_t kConnectMs = 5000;
constexpr uint32_t kTotalMs = 15000;
constexpr size_t kMaxAnswer = size_t{1} << 20;
constexpr int64_t kClockSkew = 300;  // seconds an answer's thisUpdate may lie ahead of our clock
constexpr char kOidOcspBasic[] = "1.3.6.1.5.5.7.48.1.1";

// The free function is a template argument, so the pointer types below need no deleter passed when
// they are built.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BasicPtr = std::unique_ptr<OCSP_BASICRESP, Deleter<OCSP_BASICRESP, OCSP_BASICRESP_free>>;
using RequestPtr = std::unique_ptr<OCSP_REQUEST, Deleter<OCSP_REQUEST, OCSP_REQUEST_free>>;
using CertIdPtr = std::unique_ptr<OCSP_CERTID, Deleter<OCSP_CERTID, OCSP_CERTID_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;

std::mutex g_cacheLock;
// Usable answers by the certificate's and its issuer's DER.
std::map<std::string, Bytes>& Cache() {
  static auto* cache = new std::map<std::string, Bytes>;  // lives as long as the process
  return *cache;
}

BasicPtr ParseBasic(const Bytes& der) {
  // Runs before the decoding below, while the answer is still plain bytes.
  platform::EnsureGostEngineFor(der.data(), der.size());
  const unsigned char* p = der.data();
  BasicPtr b(d2i_OCSP_BASICRESP(nullptr, &p, static_cast<long>(der.size())));
  // d2i moves p past what it consumed, so a p short of the end means bytes follow the structure,
  // and the answer is refused as malformed.
  if (b && p != der.data() + der.size()) b.reset();
  return b;
}

int64_t TimeOf(const ASN1_GENERALIZEDTIME* t) {
  struct tm at {};
  // ASN1_TIME_to_tm takes null to mean the current time; without this test an absent revocation
  // time would read as now. 0 stands for no time.
  if (t == nullptr || ASN1_TIME_to_tm(t, &at) != 1) return 0;
  return static_cast<int64_t>(timegm(&at));
}

std::string DerText(X509* x) {
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself, hence the OPENSSL_free; a failed encoding
  // gives an empty text.
  const int n = i2d_X509(x, &p);
  std::string out(reinterpret_cast<const char*>(p), n > 0 ? static_cast<size_t>(n) : 0);
  OPENSSL_free(p);
  return out;
}

// Why an answer cannot be used at `now`; empty when it can.
std::string Staleness(const OcspAnswer& a, int64_t now) {
  // With now = 1000, a thisUpdate of 1300 passes and 1301 does not; nextUpdate gets no such
  // leeway, so 1000 passes and 999 does not.
  if (a.thisUpdate > now + kClockSkew) return "its thisUpdate lies in the future";
  if (a.nextUpdate != 0 && a.nextUpdate < now) return "it is out of date (nextUpdate has passed)";
  return {};
}

}  // namespace

bool Offline() {
  // The variable is read on each call and compared as text, so "false" also means offline.
  const char* v = std::getenv("SIGMORA_OFFLINE");
  return v != nullptr && *v != 0 && std::strcmp(v, "0") != 0;
}

bool HttpPost(const std::string& url, const char* contentType, const Bytes& body, Bytes* answer, FetchFailure* why) {
  static auto* session = new platform::http::Session;  // lives as long as the process
  *why = FetchFailure();
  if (Offline()) {
    why->text = "offline";
    return false;
  }
  // The address can come straight out of a certificate, as it does from AskOcsp, so it is checked
  // before any connection is made.
  if (!IsFetchableUrl(url)) {
    why->text = "unusable address " + url;
    return false;
  }
  platform::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", contentType});
  req.body = body;
  req.hasBody = true;
  req.anchorsPem = TrustedRootsPem();
  req.systemAnchors = false;
  req.timeouts = platform::http::Timeouts{0, kConnectMs, 0, 0};
  req.totalMs = kTotalMs;
  req.maxBody = kMaxAnswer;
  platform::http::Transfer t(session);
  platform::http::Failure failure;
  if (!t.Start(req, &failure) || !t.WaitHead(&failure)) {
    // Must come before the next line, which puts the address in front of the text left in `why`.
    NoteTransferFailure(t, failure, why);
    why->text = "no answer from " + url + ": " + why->text;
    return false;
  }
  if (t.head().status() != 200) {
    why->text = url + " answered with status " + std::to_string(t.head().status());
    return false;
  }
  if (ReadBodyWithin(t, kMaxAnswer, answer, why)) return true;
  why->text = "the answer of " + url + " was cut short: " + why->text;
  return false;
}

bool UnwrapOcspResponse(const uint8_t* p, size_t n, Bytes* basic) {
  platform::cert::Der in(p, n), resp, status, wrapped, bytes, oid, octets;
  std::string type;
  // Steps inwards through SEQUENCE, the ENUMERATED status, the [0] wrapper and the SEQUENCE of
  // type and OCTET STRING. The status must be the single byte 0 (successful); an answer such as
  // tryLater (3) ends there. `basic` is written only when the whole walk succeeds.
  if (!in.Read(tag::kSequence, &resp) || !resp.Read(0x0A, &status) || status.size() != 1 || status.data()[0] != 0 ||
      !resp.Read(0xA0, &wrapped) || !wrapped.Read(tag::kSequence, &bytes) || !bytes.Read(tag::kOid, &oid) ||
      !OidToText(oid, &type) || type != kOidOcspBasic || !bytes.Read(tag::kOctetString, &octets))
    return false;
  basic->assign(octets.data(), octets.data() + octets.size());
  return true;
}

bool ReadOcspAnswer(const Bytes& basicDer, X509* cert, X509* issuer, STACK_OF(X509) * certs, X509* anchor,
                    OcspAnswer* out) {
  BasicPtr basic = ParseBasic(basicDer);
  // The lookup below compares whole identifiers, hash algorithm included, so this must use the
  // same digest as the request AskOcsp builds.
  CertIdPtr id(OCSP_cert_to_id(platform::cert::Sha1Digest(), cert, issuer));
  StorePtr store(X509_STORE_new());
  if (!basic || !id || !store || !anchor || !X509_STORE_add_cert(store.get(), anchor)) {
    ERR_clear_error();
    return false;
  }
  const int64_t produced = TimeOf(OCSP_resp_get0_produced_at(basic.get()));
  if (produced == 0) return false;
  // Has to precede the verification, which would otherwise judge the certificates at the present
  // time.
  X509_VERIFY_PARAM_set_time(X509_STORE_get0_param(store.get()), static_cast<time_t>(produced));
  const bool verified = OCSP_basic_verify(basic.get(), certs, store.get(), 0) == 1;
  int status = 0, reason = 0;
  // These will point into `basic` and are not freed here; they are turned into numbers before it
  // goes away.
  ASN1_GENERALIZEDTIME *revokedAt = nullptr, *thisUpdate = nullptr, *nextUpdate = nullptr;
  const bool found = verified && OCSP_resp_find_status(basic.get(), id.get(), &status, &reason, &revokedAt,
                                                       &thisUpdate, &nextUpdate) == 1;
  ERR_clear_error();
  if (!found) return false;
  // True means only that a verified status was found: revoked and unknown return true as well, so
  // callers must look at out->status.
  out->status = status == V_OCSP_CERTSTATUS_GOOD      ? OcspStatus::kGood
                : status == V_OCSP_CERTSTATUS_REVOKED ? OcspStatus::kRevoked
                                                      : OcspStatus::kUnknown;
  out->revokedAt = TimeOf(revokedAt);
  out->thisUpdate = TimeOf(thisUpdate);
  out->nextUpdate = nextUpdate ? TimeOf(nextUpdate) : 0;
  return true;
}

bool AskOcsp(X509* cert, X509* issuer, STACK_OF(X509) * certs, X509* anchor, int64_t now, bool mayFetch, Bytes* basic,
             OcspAnswer* answer, std::string* why, DWORD* localCode) {
  if (localCode != nullptr) *localCode = 0;
  const std::string key = DerText(cert) + DerText(issuer);
  {
    std::lock_guard<std::mutex> g(g_cacheLock);
    auto it = Cache().find(key);
    // A kept answer that fails here stays in the map until a newer one replaces it. `answer` may
    // already be overwritten by then, so it counts only when the function returns true.
    if (it != Cache().end() && ReadOcspAnswer(it->second, cert, issuer, certs, anchor, answer) &&
        Staleness(*answer, now).empty()) {
      *basic = it->second;
      return true;
    }
  }
  STACK_OF(OPENSSL_STRING)* urls = X509_get1_ocsp(cert);
  const int count = urls != nullptr ? sk_OPENSSL_STRING_num(urls) : 0;
  bool ok = false;
  // Each later failure overwrites this text, so with several responders `why` tells of the last
  // one tried.
  if (count == 0) *why = "no responder";
  for (int i = 0; !ok && i < count; ++i) {
    const std::string url = sk_OPENSSL_STRING_value(urls, i);
    if (!mayFetch || Offline()) {
      *why = "offline";
      break;
    }
    // Built anew for each responder so that each gets its own nonce; null with -1 lets OpenSSL
    // make a random one of its default length.
    CertIdPtr id(OCSP_cert_to_id(platform::cert::Sha1Digest(), cert, issuer));
    RequestPtr req(OCSP_REQUEST_new());
    if (!id || !req || !OCSP_request_add0_id(req.get(), OCSP_CERTID_dup(id.get())) ||
        !OCSP_request_add1_nonce(req.get(), nullptr, -1)) {
      *why = "cannot make a request";
      break;
    }
    unsigned char* p = nullptr;
    const int n = i2d_OCSP_REQUEST(req.get(), &p);
    Bytes body(p, p + (n > 0 ? n : 0)), reply, der;
    OPENSSL_free(p);
    FetchFailure failure;
    if (!HttpPost(url, "application/ocsp-request", body, &reply, &failure)) {
      *why = failure.text;
      // Only a nonzero code is stored, so one set by the first responder survives an ordinary
      // failure of the second.
      if (localCode != nullptr && failure.localCode != 0) *localCode = failure.localCode;
      continue;
    }
    BasicPtr parsed;
    // The order matters: each step uses what the one before produced. OCSP_check_nonce gives 0 for
    // a different nonce and -1 for one missing from the answer, and both are refused.
    if (!UnwrapOcspResponse(reply.data(), reply.size(), &der)) {
      *why = url + " gave no successful answer";
    } else if (!(parsed = ParseBasic(der))) {
      *why = url + " gave a malformed answer";
    } else if (OCSP_check_nonce(req.get(), parsed.get()) <= 0) {
      *why = url + " answered without our nonce";
    } else if (!ReadOcspAnswer(der, cert, issuer, certs, anchor, answer)) {
      *why = url + " gave an answer that is not for this certificate or not signed by an authorised responder";
    } else if (std::string stale = Staleness(*answer, now); !stale.empty()) {
      *why = "the answer of " + url + " is refused: " + stale;
    } else {
      *basic = std::move(der);
      ok = true;
    }
    ERR_clear_error();
  }
  // Despite its name, this is OpenSSL's release function for the list X509_get1_ocsp returns.
  X509_email_free(urls);
  if (ok) {
    std::lock_guard<std::mutex> g(g_cacheLock);
    Cache()[key] = *basic;
  }
  return ok;
}

}  // namespace platform::cert
