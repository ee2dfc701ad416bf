// What the two HTTP client interfaces share: the handle type, ports, URL schemes and the error
// codes they have in common (both number them from 12000).
#pragma once

#include "platform/base/errors.h"
#include "platform/base/types.h"

using HINTERNET = void*;
using LPHINTERNET = HINTERNET*;
using INTERNET_PORT = WORD;

constexpr INTERNET_PORT INTERNET_DEFAULT_PORT = 0;
constexpr INTERNET_PORT INTERNET_INVALID_PORT_NUMBER = 0;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

using INTERNET_SCHEME = int;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTP = 1;
constexpr INTERNET_SCHEME INTERNET_SCHEME_HTTPS = 2;

// Raised by both interfaces when nothing more specific applies.
constexpr DWORD ERROR_INVALID_OPERATION = 4317;
