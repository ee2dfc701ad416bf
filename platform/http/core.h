// The HTTP engine under both HTTP client faces and the platform's own downloads. A transfer is
// driven step by step: the caller sends a request and waits for the head of the final answer,
// then takes the body in pieces of its own size; the body is never held whole (the transfer
// pauses while the caller does not read). A session keeps the connections of its transfers
// open for the next request to the same server.
//
// The engine itself (libcurl) lives in a module of its own that the process loads on the first
// transfer (loader.h); the classes here are what the callers hold, and they reach the engine
// through the module's entry points. A module that cannot be loaded fails the transfer with
// Failure::kNoEngine.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct evp_pkey_st;

#include "platform/http/headers.h"

namespace platform::http {

// Why a transfer failed; each face turns it into its own error code.
enum class Failure {
  kNone,
  kNoEngine,  // the HTTP module could not be loaded (its code: EngineLoadError())
  kInvalidUrl,
  kUnsupportedScheme,
  kNameNotResolved,
  kCannotConnect,
  kTimeout,
  kConnectionError,
  kSecureUntrustedRoot,  // the server's chain does not end at a trusted root
  kSecureNameMismatch,   // the certificate does not name the host
  kSecureDateInvalid,    // the certificate is expired or not yet valid
  kSecureOther,          // any other TLS failure
  kClientCertNeeded,     // the server asked for a client certificate and none could be given
  kRedirectFailed,       // too many redirects
  kRedirectInsecure,     // a redirect from https to http, which is not followed
  kTooLarge,             // the body passed the request's limit
  kHeadTooLarge,
  kInvalidResponse,
  kLoginFailure,
  kOutOfMemory,
  kTooManyFiles,  // no descriptor was free for the connection (EMFILE, ENFILE): no fault of the server
  kInternal,
};

enum class ProxyMode {
  kEnvironment,  // the process's proxy variables (http_proxy, https_proxy, no_proxy, ...)
  kNone,         // no proxy, whatever the environment says
  kNamed,        // `proxy` (a proxy list) unless `bypass` names the host
};

// Server certificate errors a caller may choose to let through.
constexpr unsigned kIgnoreUnknownCa = 1;  // the chain does not end at a trusted root
constexpr unsigned kIgnoreDate = 2;       // a certificate expired or not yet valid
constexpr unsigned kIgnoreUsage = 4;      // a certificate not meant for servers

enum class Redirects { kNever, kNoDowngrade, kHttpAndHttps };

// Milliseconds; 0 waits without limit. Resolving and connecting share one limit on this
// transport (their sum when both are limited); sending and receiving count from the last byte
// that moved.
struct Timeouts {
  uint32_t resolve = 0;
  uint32_t connect = 60000;
  uint32_t send = 30000;
  uint32_t receive = 30000;
  // The whole head of the answer, counted from the end of the request: a server that trickles
  // its head byte by byte within the receive limit still ends here.
  uint32_t head = 90000;
};

struct Credentials {
  unsigned scheme = 0;  // one scheme bit (headers.h); 0: none set
  std::string user;
  std::string password;
  bool useDefault = false;  // the user's own Kerberos credentials (Negotiate only)
};

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http:// or https:// URL
  std::vector<HeaderLine> headers;
  std::vector<uint8_t> body;
  bool hasBody = false;  // POST with an empty body still sends Content-Length: 0
  std::string userAgent;
  ProxyMode proxyMode = ProxyMode::kEnvironment;
  std::string proxy;
  std::string bypass;
  Timeouts timeouts;
  uint32_t totalMs = 0;  // the whole exchange, redirects included; 0: no limit
  Redirects redirects = Redirects::kNoDowngrade;
  unsigned maxRedirects = 10;
  unsigned ignoreCertErrors = 0;  // kIgnore* bits: server certificate errors let through
  bool verifyHost = true;
  std::string anchorsPem;     // trusted roots in addition to (or instead of) the system's
  bool systemAnchors = true;  // the system's CA bundle
  Credentials server;
  Credentials proxyCredentials;
  uint64_t maxBody = 0;  // 0: the caller bounds what it reads
  // The certificate (DER) and its private key presented when a server asks for one; neither or both.
  std::vector<uint8_t> clientCertificate;
  std::shared_ptr<evp_pkey_st> clientKey;
};

// The engine's own objects, opaque on this side of the module boundary.
struct EngineSession;
struct EngineTransfer;
struct EngineEasy;

// A pool of connections (and resolved names) shared by the transfers of one session. The
// engine's session is made on the first transfer, so that opening a session loads nothing.
class Session {
 public:
  Session();
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The engine's session, made (and the module loaded) on first use; null when the module
  // cannot be loaded or the engine is out of memory, with the reason in `why`.
  EngineSession* engine(Failure* why);

 private:
  std::mutex lock_;
  EngineSession* engine_ = nullptr;
};

// An easy handle with its own connection state; kept by a caller across transfers so that
// a connection stays open between requests.
struct EasyDeleter {
  void operator()(EngineEasy* h) const;
};
using EasyHandle = std::unique_ptr<EngineEasy, EasyDeleter>;

class Transfer {
 public:
  // Runs on `session`, with `easy` (a fresh handle when null).
  Transfer(Session* session, EasyHandle easy = nullptr);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Connects and sends `request` (or gets as far as an early answer). False with the reason.
  bool Start(const Request& request, Failure* why);
  // Waits for the head of the final answer (redirects and authentication rounds are followed
  // inside). False with the reason; a proxy that refuses a tunnel with a status (407 ...) has
  // answered, which is no failure.
  bool WaitHead(Failure* why);

  const ResponseHead& head() const;

  // Bytes of the body ready now; waits for at least one unless the body has ended (then 0).
  bool Available(size_t* count, Failure* why);
  // Up to `size` bytes of the body; waits for at least one unless the body has ended.
  bool Read(uint8_t* out, size_t size, size_t* got, Failure* why);

  // The transport's own words for the failure of the last call (its TLS library's reason for a
  // certificate it refused: "SSL certificate problem: certificate has expired"); empty when none.
  std::string Reason() const;

  // Ends the transfer (a connection with an unread body is closed) and hands the easy handle
  // back for the next transfer.
  EasyHandle Release();

 private:
  Session* session_;
  EasyHandle easy_;              // until the engine's transfer is made
  EngineTransfer* transfer_ = nullptr;  // made by the first Start
  ResponseHead none_;            // the head before any transfer
};

}  // namespace platform::http
