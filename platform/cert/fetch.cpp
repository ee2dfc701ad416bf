// Reading a CRL named by a certificate's distribution point: one HTTP(S) GET through the
// platform's HTTP engine, bounded in time and size, limited to the http and https schemes
// (redirects included), with the stores' "Root" certificates as the only TLS anchors.
#include <algorithm>
#include <bit>
#include <cctype>

#include "platform/cert/fetch.h"
#include "platform/cert/trust.h"
#include "platform/http/core.h"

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

bool FetchUrl(const std::string& url, Bytes* out) {
  out->clear();
  if (!IsFetchableUrl(url)) return false;
  http::Request req;
  req.url = url;
  req.anchorsPem = TrustedRootsPem();
  if (StartsWithNoCase(url, "https://") && req.anchorsPem.empty()) return false;  // nothing to trust
  req.systemAnchors = false;
  req.timeouts = http::Timeouts{0, kConnectMs, 0, 0};
  req.totalMs = kTotalMs;
  req.redirects = http::Redirects::kHttpAndHttps;
  req.maxRedirects = 5;
  req.maxBody = kMaxBytes;

  http::Transfer t(&Downloads());
  http::Failure why;
  if (!t.Start(req, &why) || !t.WaitHead(&why) || t.head().status() != 200) return false;
  return ReadBodyWithin(t, kMaxBytes, out);
}

bool ReadBodyWithin(http::Transfer& transfer, size_t cap, Bytes* out) {
  for (;;) {
    size_t ready = 0;
    http::Failure why;
    if (!transfer.Available(&ready, &why)) break;
    if (ready == 0) return true;
    const size_t size = out->size();
    if (size >= cap) break;  // the transfer's limit was not kept
    const size_t want = std::min(ready, cap - size);
    if (size + want > out->capacity()) out->reserve(std::min(cap, std::bit_ceil(std::max<size_t>(size + want, 65536))));
    out->resize(size + want);
    size_t got = 0;
    if (!transfer.Read(out->data() + size, want, &got, &why)) break;
    out->resize(size + got);
  }
  *out = Bytes();  // the memory goes too
  return false;
}

}  // namespace platform::cert
