// Named proxies: the proxy list a caller configures ("[scheme=][scheme://]host[:port]" entries
// separated by ';' or blanks) and the bypass list that names the hosts reached directly.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The proxy to use for a URL of `scheme` ("http" or "https") from `list`: the first entry for
// that scheme ("https=host:port"), else the first entry without a scheme prefix; as a URL for
// the transport ("http://host:port"). Empty when no entry applies.
std::string PickProxy(std::string_view list, std::string_view scheme);

// True when `host` (and `port`, `scheme`) matches an entry of `bypass`: entries separated by
// ';', ',' or blanks, each a host pattern with '*' and '?' (case-insensitive), optionally with a
// "scheme://" prefix and a ":port" suffix that must match too; "<local>" matches every host name
// without a dot.
bool Bypassed(std::string_view bypass, std::string_view scheme, std::string_view host, unsigned port);

}  // namespace platform::http
