// Reading a CRL named by a certificate's distribution point: one HTTP(S) GET through the
// platform's HTTP engine, bounded in time and size, limited to the http and https schemes
// (redirects included), with the stores' "Root" certificates as the only TLS anchors.
#include <algorithm>
#include <bit>
#include <cctype>

#include "platform/base/errors.h"
#include "platform/cert/fetch.h"
#include "platform/cert/trust.h"

namespace platform::cert {

namespace {

constexpr uint32_t kConnectMs = 5000;  // to reach the server
constexpr uint32_t kTotalMs = 15000;   // for the whole answer, redirects included
constexpr size_t kMaxBytes = size_t{64} << 20;

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The downloads of the process share their connections.
http::Session& Downloads() {
  static auto* session = new http::Session;  // lives as long as the process
  return *session;
}

}  // namespace

bool IsFetchableUrl(const std::string& url) {
  if (url.size() > 2048 || !(StartsWithNoCase(url, "http://") || StartsWithNoCase(url, "https://"))) return false;
  for (unsigned char ch : url)
    if (ch <= 0x20 || ch >= 0x7F) return false;
  return true;
}

void NoteTransferFailure(const http::Transfer& transfer, http::Failure failure, FetchFailure* why) {
  if (why == nullptr) return;
  why->localCode = 0;
  switch (failure) {
    case http::Failure::kTooManyFiles:
      // The server was never asked: the process had no descriptor for the connection.
      why->text = "too many open files (no descriptor was free for a connection)";
      why->localCode = ERROR_TOO_MANY_OPEN_FILES;
      return;
    case http::Failure::kOutOfMemory:
      why->text = "out of memory";
      why->localCode = ERROR_NOT_ENOUGH_MEMORY;
      return;
    case http::Failure::kNoEngine:
      why->text = "the HTTP module could not be loaded";
      return;
    case http::Failure::kTooLarge:
      why->text = "the answer is larger than a download may be";
      return;
    default:
      break;
  }
  const std::string reason = transfer.Reason();
  why->text = reason.empty() ? "the transfer failed" : reason;
}

bool FetchUrl(const std::string& url, Bytes* out, FetchFailure* why) {
  out->clear();
  FetchFailure none;
  if (why == nullptr) why = &none;
  *why = FetchFailure();
  if (!IsFetchableUrl(url)) {
    why->text = "not an http or https address that may be fetched";
    return false;
  }
  http::Request req;
  req.url = url;
  req.anchorsPem = TrustedRootsPem();
  if (StartsWithNoCase(url, "https://") && req.anchorsPem.empty()) {
    why->text = "no root is trusted for its TLS connection";
    return false;
  }
  req.systemAnchors = false;
  req.timeouts = http::Timeouts{0, kConnectMs, 0, 0};
  req.totalMs = kTotalMs;
  req.redirects = http::Redirects::kHttpAndHttps;
  req.maxRedirects = 5;
  req.maxBody = kMaxBytes;

  http::Transfer t(&Downloads());
  http::Failure failure;
  if (!t.Start(req, &failure) || !t.WaitHead(&failure)) {
    NoteTransferFailure(t, failure, why);
    return false;
  }
  if (t.head().status() != 200) {
    why->text = "the server answered with status " + std::to_string(t.head().status());
    return false;
  }
  return ReadBodyWithin(t, kMaxBytes, out, why);
}

bool ReadBodyWithin(http::Transfer& transfer, size_t cap, Bytes* out, FetchFailure* why) {
  http::Failure failure = http::Failure::kNone;
  for (;;) {
    size_t ready = 0;
    if (!transfer.Available(&ready, &failure)) break;
    if (ready == 0) return true;
    const size_t size = out->size();
    if (size >= cap) {  // the transfer's limit was not kept
      failure = http::Failure::kTooLarge;
      break;
    }
    const size_t want = std::min(ready, cap - size);
    if (size + want > out->capacity()) out->reserve(std::min(cap, std::bit_ceil(std::max<size_t>(size + want, 65536))));
    out->resize(size + want);
    size_t got = 0;
    if (!transfer.Read(out->data() + size, want, &got, &failure)) break;
    out->resize(size + got);
  }
  *out = Bytes();  // the memory goes too
  NoteTransferFailure(transfer, failure, why);
  return false;
}

}  // namespace platform::cert
