// Reading a CRL named by a certificate's distribution point: one HTTP(S) GET through libcurl,
// bounded in time and size, limited to the http and https schemes (redirects included), with the
// stores' "Root" certificates as the TLS anchors. The URL goes to libcurl only, never to a shell.
#include <curl/curl.h>

#include <cctype>
#include <mutex>

#include "platform/cert/fetch.h"
#include "platform/cert/trust.h"

namespace platform::cert {

namespace {

constexpr long kConnectMs = 5000;          // to reach the server
constexpr long kTotalMs = 15000;           // for the whole answer, redirects included
constexpr size_t kMaxBytes = size_t{64} << 20;

struct Sink {
  Bytes* out;
  size_t limit;
};

size_t Collect(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (len > s->limit - s->out->size()) return 0;  // too large: libcurl ends the transfer
  s->out->insert(s->out->end(), p, p + len);
  return len;
}

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  for (size_t i = 0; prefix[i]; ++i)
    if (i >= s.size() || std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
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
  std::string roots;
  if (StartsWithNoCase(url, "https://") && (roots = TrustedRootsPem()).empty()) return false;  // nothing to trust
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* h = curl_easy_init();
  if (!h) return false;
  curl_blob anchors{roots.data(), roots.size(), CURL_BLOB_NOCOPY};
  Sink sink{out, kMaxBytes};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTotalMs);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBytes));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (!roots.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);  // only our anchors, not the system's
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &anchors);
  }
  bool ok = curl_easy_perform(h) == CURLE_OK;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  ok = ok && status == 200;
  if (!ok) out->clear();
  return ok;
}

}  // namespace platform::cert
