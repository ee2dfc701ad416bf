// One exchange with the time-stamp server: the DER request posted over HTTP or HTTPS, through the
// configured proxy (or the user's proxy settings), answering server and proxy challenges with the
// policy's schemes and the credentials written in the addresses. A client holds its session from
// its first exchange to its end. The session then goes back to a small pool of the process rather
// than being closed, so the next client of the run (one client per stamp) with the same proxy and
// credentials takes it over with its open connection: stamping many files keeps one connection
// to a server that allows it, and no connection ever serves two proxies or two sets of
// credentials.
#pragma once

#include <string>

#include "core/Blob.h"
#include "platform/http/winhttp.h"

namespace Tessaviro::PKI {

struct TspHttpSettings {
  std::u16string url;
  DWORD serverAuthScheme = 0;
  std::u16string proxy;
  DWORD proxyAuthScheme = 0;
  DWORD status = 0;
  // Owned: taken from the pool by the first exchange (or opened by the caller, then closed at
  // the end) and handed back to the pool under `sessionKey` when the settings go.
  HINTERNET session = nullptr;
  std::u16string sessionKey;

  TspHttpSettings() = default;
  ~TspHttpSettings();
  TspHttpSettings(const TspHttpSettings&) = delete;
  TspHttpSettings& operator=(const TspHttpSettings&) = delete;
};

// Idle sessions kept for later clients; past this the longest unused one is closed.
constexpr size_t kTspIdleSessions = 4;

// Sends within one exchange, resends and challenges together, before the last answer stands.
constexpr int kTspMaxSends = 10;
// Posts `body`; returns the body of a 2xx answer (empty for any other status, which lands in
// settings.status). Transport failures throw HRESULT_FROM_WIN32 of the code; the HTTP layer bounds
// the answer (a larger one fails the read) and the whole exchange (a time-out).
CBlob TspHttpPost(TspHttpSettings& settings, const char16_t* userAgent, const char16_t* header, const CBlob& body);

}  // namespace Tessaviro::PKI
