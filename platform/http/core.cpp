// The HTTP engine (see core.h and engine.h): libcurl transfers on a multi handle per session, driven by the
// caller's own thread. The body is handed over through a bounded buffer: when the caller lets
// it fill up, the transfer pauses until the caller reads again.
#include "platform/http/engine.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/http/proxy.h"

namespace platform::http::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kHighWater = size_t{1} << 20;  // body bytes held for the caller before pausing
constexpr long kPollMs = 100;

// What ends the run when one of the transport's allocations fails: the process's ending for want
// of memory, written without allocating, handed over by the loader before any transfer.
std::atomic<void (*)()> g_endOutOfMemory{nullptr};

void* OrEnd(void* p) {
  if (p == nullptr)
    if (void (*end)() = g_endOutOfMemory.load(std::memory_order_acquire)) end();
  return p;
}
// A request of nothing is passed on as it is: its answer is no failure.
void* MallocOrEnd(size_t size) { return size == 0 ? std::malloc(size) : OrEnd(std::malloc(size)); }
void* ReallocOrEnd(void* p, size_t size) { return size == 0 ? std::realloc(p, size) : OrEnd(std::realloc(p, size)); }
char* StrdupOrEnd(const char* s) { return static_cast<char*>(OrEnd(::strdup(s))); }
void* CallocOrEnd(size_t n, size_t size) { return n == 0 || size == 0 ? std::calloc(n, size) : OrEnd(std::calloc(n, size)); }
void Free(void* p) { std::free(p); }

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_DEFAULT, MallocOrEnd, Free, ReallocOrEnd, StrdupOrEnd, CallocOrEnd);
  });
}

// What the TLS callbacks of a transfer read and write. The TLS context may outlive the transfer
// (a connection kept for the next one), so this is shared with it.
struct CertAsked {
  std::atomic<bool> asked{false};  // the server asked for a client certificate
  unsigned ignore = 0;             // kIgnore* bits
  std::vector<uint8_t> certificate;  // the client certificate (DER) and its key, when one is chosen
  std::shared_ptr<evp_pkey_st> key;
};

void FreeCertAsked(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<CertAsked>*>(ptr);
}

int CertAskedIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeCertAsked);
  return index;
}

int OnClientCertRequest(SSL* ssl, X509** x509, EVP_PKEY** pkey) {
  auto* p = static_cast<std::shared_ptr<CertAsked>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CertAskedIndex()));
  if (!p) return 0;
  CertAsked& t = **p;
  t.asked = true;
  // The chosen certificate with its key; without a usable key nothing is presented.
  if (t.certificate.empty() || !t.key) return 0;
  const unsigned char* der = t.certificate.data();
  X509* cert = d2i_X509(nullptr, &der, static_cast<long>(t.certificate.size()));
  if (!cert) return 0;
  if (X509_check_private_key(cert, t.key.get()) != 1 || EVP_PKEY_up_ref(t.key.get()) != 1) {
    X509_free(cert);
    ERR_clear_error();
    return 0;
  }
  *x509 = cert;
  *pkey = t.key.get();
  return 1;
}

CertAsked* TlsShared(X509_STORE_CTX* x) {
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return nullptr;
  auto* p = static_cast<std::shared_ptr<CertAsked>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CertAskedIndex()));
  return p ? p->get() : nullptr;
}

// Lets through the certificate errors the caller chose to ignore, and only those: the chain is
// still built and every other error still ends the handshake.
int OnVerify(int ok, X509_STORE_CTX* x) {
  if (ok) return 1;
  CertAsked* t = TlsShared(x);
  unsigned ignore = t ? t->ignore : 0;
  bool pass = false;
  switch (X509_STORE_CTX_get_error(x)) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      pass = ignore & kIgnoreUnknownCa;
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
      pass = ignore & kIgnoreDate;
      break;
    case X509_V_ERR_INVALID_PURPOSE:
      pass = ignore & kIgnoreUsage;
      break;
    default:
      break;
  }
  if (pass) X509_STORE_CTX_set_error(x, X509_V_OK);
  return pass ? 1 : 0;
}

unsigned long CurlAuth(unsigned scheme) {
  unsigned long a = 0;
  if (scheme & kSchemeBasic) a |= CURLAUTH_BASIC;
  if (scheme & kSchemeNtlm) a |= CURLAUTH_NTLM;
  if (scheme & kSchemeDigest) a |= CURLAUTH_DIGEST;
  if (scheme & kSchemeNegotiate) a |= CURLAUTH_NEGOTIATE;
  return a;
}

bool HasHeader(const std::vector<HeaderLine>& h, const char* name) {
  for (const HeaderLine& l : h)
    if (SameName(l.name, name)) return true;
  return false;
}

}  // namespace

struct Transfer::State {
  Request req;
  ResponseHead* head = nullptr;
  curl_slist* headers = nullptr;
  std::shared_ptr<CertAsked> certAsked = std::make_shared<CertAsked>();
  std::string pending;  // body bytes not yet read, from readPos on
  size_t readPos = 0;
  uint64_t bodyBytes = 0;
  uint64_t moved = 0;  // bytes that moved either way: the send and receive clocks restart on each
  curl_off_t uploaded = 0;
  bool added = false;
  bool headDone = false;
  bool done = false;
  bool paused = false;
  bool tooLarge = false;
  bool headTooLarge = false;
  bool timedOut = false;
  bool sent = false;  // connected and the body handed over
  bool outOfDescriptors = false;  // a socket could not be had: EMFILE or ENFILE
  std::chrono::steady_clock::time_point sentAt;  // when `sent` became true
  CURLcode result = CURLE_OK;
  char errorText[CURL_ERROR_SIZE] = {};  // the transport's own words for a failure (its TLS library's reason)

  size_t Buffered() const { return pending.size() - readPos; }
};

void SetOutOfMemoryEnding(void (*end)()) { g_endOutOfMemory.store(end, std::memory_order_release); }

void EasyDeleter::operator()(CURL* h) const { curl_easy_cleanup(h); }

EasyHandle NewEasyHandle() {
  GlobalInit();
  return EasyHandle(curl_easy_init());
}

Session::Session() {
  GlobalInit();
  multi_ = curl_multi_init();
}

Session::~Session() { curl_multi_cleanup(multi_); }

Transfer::Transfer(Session* session, EasyHandle easy) : session_(session), easy_(std::move(easy)) {}

Transfer::~Transfer() {
  std::lock_guard<std::mutex> g(session_->lock());
  Detach();
}

EasyHandle Transfer::Release() {
  std::lock_guard<std::mutex> g(session_->lock());
  Detach();
  return std::move(easy_);
}

void Transfer::Detach() {
  if (st_ && st_->added) {
    curl_multi_remove_handle(session_->multi(), easy_.get());
    st_->added = false;
  }
  // The handle may outlive the state its error buffer lies in (kept for the next transfer, or
  // cleaned up after it).
  if (easy_) curl_easy_setopt(easy_.get(), CURLOPT_ERRORBUFFER, nullptr);
  if (st_ && st_->headers) {
    curl_slist_free_all(st_->headers);
    st_->headers = nullptr;
  }
}

namespace {

size_t OnHeader(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  size_t len = size * n;
  s->moved += len;
  if (!s->head->Feed(std::string_view(p, len))) {
    s->headTooLarge = true;
    return 0;
  }
  return len;
}

size_t OnBody(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  size_t len = size * n;
  if (s->req.maxBody && s->bodyBytes + len > s->req.maxBody) {
    s->tooLarge = true;
    return 0;  // ends the transfer
  }
  if (s->Buffered() >= kHighWater) {
    s->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the bytes and hands them again on resume
  }
  if (s->readPos > 0 && s->readPos >= s->pending.size() / 2) {
    s->pending.erase(0, s->readPos);
    s->readPos = 0;
  }
  s->pending.append(p, len);
  s->headDone = true;
  s->bodyBytes += len;
  s->moved += len;
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* s = static_cast<Transfer::State*>(user);
  if (ulnow != s->uploaded) {
    s->moved += static_cast<uint64_t>(ulnow > s->uploaded ? ulnow - s->uploaded : 1);
    s->uploaded = ulnow;
  }
  return 0;
}

// Opens the transfer's sockets as libcurl would, noting a socket refused for want of descriptors:
// libcurl reports that as a connection that failed, with no reason kept.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) {
  const curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD && (errno == EMFILE || errno == ENFILE))
    static_cast<Transfer::State*>(user)->outOfDescriptors = true;
  return fd;
}

CURLcode OnSslContext(CURL*, void* ctx, void* user) {
  auto* s = static_cast<Transfer::State*>(user);
  auto* ssl = static_cast<SSL_CTX*>(ctx);
  SSL_CTX_set_ex_data(ssl, CertAskedIndex(), new std::shared_ptr<CertAsked>(s->certAsked));
  SSL_CTX_set_client_cert_cb(ssl, OnClientCertRequest);
  if (s->req.ignoreCertErrors) SSL_CTX_set_verify(ssl, SSL_VERIFY_PEER, OnVerify);
  if (s->req.systemAnchors && !s->req.anchorsPem.empty()) {
    // Our roots beside the system's bundle, which libcurl has loaded already.
    BIO* bio = BIO_new_mem_buf(s->req.anchorsPem.data(), static_cast<int>(s->req.anchorsPem.size()));
    if (!bio) return CURLE_OUT_OF_MEMORY;
    X509_STORE* store = SSL_CTX_get_cert_store(ssl);
    while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, x);  // a duplicate of a system root is refused, harmlessly
      X509_free(x);
    }
    ERR_clear_error();
    BIO_free(bio);
  }
  return CURLE_OK;
}

// Leaves out libcurl's built-in CA bundle and CA folder when they are not there to be read: it
// refuses a TLS connection whose bundle is missing, before OnSslContext adds the roots of our
// stores, and a system without the bundle (no ca-certificates installed) must still trust those.
void DropMissingSystemAnchors(CURL* h) {
  struct stat st {};
  char* bundle = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &bundle) == CURLE_OK && bundle &&
      (stat(bundle, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || access(bundle, R_OK) != 0))
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  char* folder = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CAPATH, &folder) == CURLE_OK && folder &&
      (stat(folder, &st) != 0 || !S_ISDIR(st.st_mode)))
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
}

// Splits an absolute URL for the proxy decision.
bool UrlParts(const std::string& url, std::string* scheme, std::string* host, unsigned* port) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char *s = nullptr, *h = nullptr, *p = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    *scheme = s;
    *host = h;
    if (host->size() > 1 && host->front() == '[') *host = host->substr(1, host->size() - 2);
    *port = static_cast<unsigned>(std::strtoul(p, nullptr, 10));
  }
  curl_free(s);
  curl_free(h);
  curl_free(p);
  curl_url_cleanup(u);
  return ok;
}

Failure MapResult(CURL* h, const Transfer::State& s) {
  if (s.timedOut) return Failure::kTimeout;
  if (s.tooLarge) return Failure::kTooLarge;
  if (s.headTooLarge) return Failure::kHeadTooLarge;
  switch (s.result) {
    case CURLE_URL_MALFORMAT:
      return Failure::kInvalidUrl;
    case CURLE_UNSUPPORTED_PROTOCOL: {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      return code >= 300 && code < 400 ? Failure::kRedirectInsecure : Failure::kUnsupportedScheme;
    }
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Failure::kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      // A socket the process could not have is no server out of reach.
      return s.outOfDescriptors ? Failure::kTooManyFiles : Failure::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimeout;
    case CURLE_TOO_MANY_REDIRECTS:
      return Failure::kRedirectFailed;
    case CURLE_FILESIZE_EXCEEDED:
      return Failure::kTooLarge;
    case CURLE_OUT_OF_MEMORY:
      // The transport refuses a header line longer than it buffers with this code too (its own
      // allocations that fail end the run); a library under it may still have run out.
      return s.head && !s.head->complete() ? Failure::kHeadTooLarge : Failure::kOutOfMemory;
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
      return Failure::kHeadTooLarge;
#endif
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return Failure::kInvalidResponse;
    case CURLE_LOGIN_DENIED:
    case CURLE_AUTH_ERROR:
      return Failure::kLoginFailure;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long v = X509_V_OK;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &v);
      // A chain that failed records its error; libcurl checks the name after a chain that
      // passed, and then leaves the result at its "not verified" start value.
      if (v == X509_V_OK || v == X509_V_ERR_UNSPECIFIED || v == X509_V_ERR_HOSTNAME_MISMATCH)
        return Failure::kSecureNameMismatch;
      if (v == X509_V_ERR_CERT_HAS_EXPIRED || v == X509_V_ERR_CERT_NOT_YET_VALID) return Failure::kSecureDateInvalid;
      return Failure::kSecureUntrustedRoot;
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return s.certAsked->asked ? Failure::kClientCertNeeded : Failure::kSecureOther;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return s.certAsked->asked ? Failure::kClientCertNeeded : Failure::kConnectionError;
    default:
      return Failure::kInternal;
  }
}

}  // namespace

bool Transfer::Start(const Request& request, Failure* why) {
  std::lock_guard<std::mutex> g(session_->lock());
  Detach();
  *why = Failure::kNone;
  if (!easy_) easy_ = NewEasyHandle();
  CURL* h = easy_.get();
  if (!h || !session_->multi()) {
    *why = Failure::kOutOfMemory;
    return false;
  }
  head_.Clear();
  st_ = std::make_unique<State>();
  State& s = *st_;
  s.req = request;
  s.head = &head_;
  const Request& r = s.req;

  curl_easy_reset(h);  // keeps the handle's connections and caches
  curl_easy_setopt(h, CURLOPT_PRIVATE, &s);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, s.errorText);
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);  // the object goes out as the caller wrote it
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  bool https = r.url.size() >= 8 && SameName(std::string_view(r.url).substr(0, 8), "https://");
  if (r.redirects != Redirects::kNever) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(r.maxRedirects));
    bool onlyHttps = r.redirects == Redirects::kNoDowngrade && https;
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, onlyHttps ? "https" : "http,https");
  }
  // Resolving and connecting are one phase here; 0 means no limit, which libcurl cannot say.
  uint32_t connectMs = r.timeouts.connect == 0 ? 0 : r.timeouts.connect + r.timeouts.resolve;
  if (r.timeouts.connect != 0 && r.timeouts.resolve == 0) connectMs = r.timeouts.connect;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectMs == 0 ? static_cast<long>(INT_MAX) : static_cast<long>(connectMs));
  if (r.totalMs) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.totalMs));
  if (r.maxBody) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(r.maxBody));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &s);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &s);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  if (!r.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, r.userAgent.c_str());

  // The method and the body.
  if (r.method == "GET" && !r.hasBody) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (r.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (r.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.hasBody || r.method == "POST") {
      static const char kEmpty[] = "";
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.empty() ? kEmpty : reinterpret_cast<const char*>(r.body.data()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
  }

  // Headers: the caller's, and none of libcurl's own that the caller did not ask for.
  std::vector<std::string> lines;
  for (const HeaderLine& l : r.headers) lines.push_back(l.value.empty() ? l.name + ";" : l.name + ": " + l.value);
  if (!HasHeader(r.headers, "Accept")) lines.push_back("Accept:");
  if (!HasHeader(r.headers, "Expect")) lines.push_back("Expect:");
  if ((r.hasBody || r.method == "POST") && !HasHeader(r.headers, "Content-Type")) lines.push_back("Content-Type:");
  for (const std::string& l : lines) {
    curl_slist* next = curl_slist_append(s.headers, l.c_str());
    if (!next) {
      *why = Failure::kOutOfMemory;
      return false;
    }
    s.headers = next;
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, s.headers);

  // Proxy.
  if (r.proxyMode == ProxyMode::kNone) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (r.proxyMode == ProxyMode::kNamed) {
    std::string scheme, host, proxy;
    unsigned port = 0;
    if (!UrlParts(r.url, &scheme, &host, &port)) {
      *why = Failure::kInvalidUrl;
      return false;
    }
    if (!Bypassed(r.bypass, scheme, host, port)) proxy = PickProxy(r.proxy, scheme);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");  // the bypass list decided; the environment does not
  }
  if (r.proxyCredentials.scheme) {
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, CurlAuth(r.proxyCredentials.scheme));
    curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, r.proxyCredentials.user.c_str());
    curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, r.proxyCredentials.password.c_str());
  }
  if (r.server.useDefault) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_NEGOTIATE);
    curl_easy_setopt(h, CURLOPT_USERPWD, ":");
  } else if (r.server.scheme) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CurlAuth(r.server.scheme));
    curl_easy_setopt(h, CURLOPT_USERNAME, r.server.user.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, r.server.password.c_str());
  }

  // TLS.
  s.certAsked->ignore = r.ignoreCertErrors;
  if (!r.clientCertificate.empty() && r.clientKey) {
    s.certAsked->certificate = r.clientCertificate;
    s.certAsked->key = r.clientKey;
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, r.verifyHost ? 2L : 0L);
  // A connection that presented a client certificate speaks for its owner: it is never lent to a
  // later request, nor its session resumed by one. The same holds for one checked less strictly.
  if (r.ignoreCertErrors || !r.verifyHost || !r.clientCertificate.empty()) {
    // A connection checked less strictly is never lent to a later, stricter request, nor is its
    // TLS session resumed by one (resuming skips the certificate checks).
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  }
  if (!r.systemAnchors) {
    curl_blob anchors{const_cast<char*>(r.anchorsPem.data()), r.anchorsPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &anchors);
  } else {
    DropMissingSystemAnchors(h);
  }
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &s);

  if (curl_multi_add_handle(session_->multi(), h) != CURLM_OK) {
    *why = Failure::kInternal;
    return false;
  }
  s.added = true;
  return Drive([](const State& st) { return st.headDone || st.sent; }, why) && Settle(why);
}

bool Transfer::WaitHead(Failure* why) {
  std::lock_guard<std::mutex> g(session_->lock());
  *why = Failure::kNone;
  if (!st_) {
    *why = Failure::kInternal;
    return false;
  }
  if (!Drive([](const State& st) { return st.headDone; }, why) || !Settle(why)) return false;
  st_->headDone = true;
  return true;
}

bool Transfer::Settle(Failure* why) {
  State& s = *st_;
  // Once the body has begun, a failure belongs to the body: the reader meets it where it happened.
  if (!s.done || s.result == CURLE_OK || s.bodyBytes > 0) return true;
  // So does a failure in a body that sent nothing usable (a bogus chunk size) after a final head.
  const bool bodyFailure = s.result == CURLE_RECV_ERROR || s.result == CURLE_PARTIAL_FILE ||
                           s.result == CURLE_BAD_CONTENT_ENCODING;
  if (bodyFailure && head_.complete() && head_.status() >= 200 && (head_.status() < 300 || head_.status() >= 400)) {
    s.headDone = true;
    return true;
  }
  // A proxy that refused the tunnel with a status has answered: the caller sees its head.
  long connectCode = 0;
  curl_easy_getinfo(easy_.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300 && head_.status() == static_cast<unsigned>(connectCode)) {
    s.result = CURLE_OK;
    return true;
  }
  *why = MapResult(easy_.get(), s);
  return false;
}

bool Transfer::Drive(bool (*until)(const State&), Failure* why) {
  State& s = *st_;
  CURLM* multi = session_->multi();
  Clock::time_point last = Clock::now();
  uint64_t lastMoved = s.moved;
  bool connected = false;
  for (;;) {
    if (until(s) || s.done) return true;
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      *why = Failure::kInternal;
      return false;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      State* owner = nullptr;  // the message may be another transfer's of the same session
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&owner));
      if (owner) {
        owner->done = true;
        owner->result = m->data.result;
      }
    }
    Clock::time_point now = Clock::now();
    if (s.moved != lastMoved) {
      lastMoved = s.moved;
      last = now;
    }
    if (!connected) {
      curl_off_t pre = 0;
      curl_easy_getinfo(easy_.get(), CURLINFO_PRETRANSFER_TIME_T, &pre);
      if (pre > 0) {
        connected = true;  // from here on the send and receive limits apply
        last = now;
      }
    }
    if (connected && !s.sent && s.uploaded >= static_cast<curl_off_t>(s.req.body.size())) {
      s.sent = true;
      s.sentAt = now;
    }
    if (until(s) || s.done) return true;
    if (connected && !s.paused) {
      bool sending = s.uploaded < static_cast<curl_off_t>(s.req.body.size());
      uint32_t limit = sending ? s.req.timeouts.send : s.req.timeouts.receive;
      const bool headLate = s.sent && !s.headDone && !s.head->complete() && s.req.timeouts.head &&
                            now - s.sentAt > std::chrono::milliseconds(s.req.timeouts.head);
      if (headLate || (limit && now - last > std::chrono::milliseconds(limit))) {
        s.timedOut = true;
        s.done = true;
        s.result = CURLE_OPERATION_TIMEDOUT;
        Detach();
        *why = Failure::kTimeout;
        return false;
      }
    }
    long wait = kPollMs;  // short enough for our own clocks; libcurl may want less
    if (curl_multi_timeout(multi, &wait) != CURLM_OK || wait < 0 || wait > kPollMs) wait = kPollMs;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait), nullptr);
  }
}

const char* Transfer::Reason() const {
  if (!st_ || st_->result == CURLE_OK) return "";
  return st_->errorText[0] != '\0' ? st_->errorText : curl_easy_strerror(st_->result);
}

bool Transfer::Available(size_t* count, Failure* why) {
  std::lock_guard<std::mutex> g(session_->lock());
  *count = 0;
  *why = Failure::kNone;
  if (!st_ || !st_->headDone) {
    *why = Failure::kInternal;
    return false;
  }
  State& s = *st_;
  if (s.Buffered() == 0 && !s.done) {
    if (s.paused) {
      s.paused = false;
      curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
    }
    if (!Drive([](const State& st) { return st.Buffered() > 0; }, why)) return false;
  }
  if (s.Buffered() == 0 && s.done && s.result != CURLE_OK) {
    *why = MapResult(easy_.get(), s);
    return false;
  }
  *count = s.Buffered();
  return true;
}

bool Transfer::Read(uint8_t* out, size_t size, size_t* got, Failure* why) {
  *got = 0;
  size_t ready = 0;
  if (!Available(&ready, why)) return false;
  std::lock_guard<std::mutex> g(session_->lock());
  State& s = *st_;
  size_t n = std::min(size, s.Buffered());
  if (n) std::memcpy(out, s.pending.data() + s.readPos, n);
  s.readPos += n;
  if (s.readPos == s.pending.size()) {
    s.pending.clear();
    s.readPos = 0;
  }
  if (s.paused && s.Buffered() < kHighWater / 2) {
    s.paused = false;
    curl_easy_pause(easy_.get(), CURLPAUSE_CONT);  // may hand bytes to OnBody at once
  }
  *got = n;
  return true;
}

}  // namespace platform::http::engine
