// Proxy list and bypass list (see proxy.h).
#include "platform/http/proxy.h"

#include <vector>

#include "platform/base/wildcard.h"

namespace platform::http {

namespace {

// Picks the proxy for a URL scheme and decides which hosts skip it. Both functions cut their list
// into views with Split, which drops empty pieces, and compare in lower case through Lower.
std::vector<std::string_view> Split(std::string_view s, std::string_view separators) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t end = s.find_first_of(separators, i);
    if (end == std::string_view::npos) end = s.size();
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

}  // namespace

std::string PickProxy(std::string_view list, std::string_view scheme) {
  std::string_view fallback;
  for (std::string_view entry : Split(list, "; \t\r\n")) {
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      if (fallback.empty()) fallback = entry;
      continue;
    }
    if (Lower(entry.substr(0, eq)) == scheme && eq + 1 < entry.size()) {
      fallback = entry.substr(eq + 1);
      break;
    }
  }
  if (fallback.empty()) return {};
  std::string url(fallback);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  return url;
}

bool Bypassed(std::string_view bypass, std::string_view scheme, std::string_view host, unsigned port) {
  std::string h = Lower(host);
  for (std::string_view entry : Split(bypass, ";, \t\r\n")) {
    std::string e = Lower(entry);
    if (e == "<local>") {
      // A colon marks an IPv6 address, which has no dot but is not a local name.
      if (h.find('.') == std::string::npos && h.find(':') == std::string::npos) return true;
      continue;
    }
    if (size_t sep = e.find("://"); sep != std::string::npos) {
      // Only the entry was lowered, so the caller must pass the scheme in lower case.
      if (e.substr(0, sep) != scheme) continue;
      e.erase(0, sep + 3);
    }
    // A port suffix, unless the colon belongs to an IPv6 address.
    if (size_t colon = e.rfind(':'); colon != std::string::npos && e.find(':') == colon && e.front() != '[') {
      std::string digits = e.substr(colon + 1);
      e.erase(colon);
      // For "*.test:8080" the pattern left is "*.test", tried only when the port is 8080.
      if (digits != "*" && digits != std::to_string(port)) continue;
    }
    if (!e.empty() && platform::WildcardMatch(e, h)) return true;
  }
  return false;
}

}  // namespace platform::http
