// One exchange with the time-stamp server: the DER request posted over HTTP or HTTPS, through the
// configured proxy (or the user's proxy settings), answering server and proxy challenges with the
// policy's schemes and the credentials written in the addresses. Sessions come from a pool of the
// process, one per user agent and configured proxy, and stay open until the process ends: the
// clients of a run (one per stamp) share their connections, so stamping many files keeps one
// connection to a server that allows it.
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
  HINTERNET session = nullptr;  // borrowed from the pool on the first exchange

  TspHttpSettings() = default;
  TspHttpSettings(const TspHttpSettings&) = delete;
  TspHttpSettings& operator=(const TspHttpSettings&) = delete;
};

// Sends within one exchange, resends and challenges together, before the last answer stands.
constexpr int kTspMaxSends = 10;
// The largest answer body read (a time-stamp answer is a few kilobytes).
constexpr DWORD kTspMaxResponse = 16u << 20;

// Posts `body`; returns the body of a 2xx answer (empty for any other status, which lands in
// settings.status). Transport failures throw HRESULT_FROM_WIN32 of the code; an answer larger
// than kTspMaxResponse throws E_OUTOFMEMORY.
CBlob TspHttpPost(TspHttpSettings& settings, const char16_t* userAgent, const char16_t* header, const CBlob& body);

}  // namespace Tessaviro::PKI
