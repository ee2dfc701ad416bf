// The HTTP client interface the time-stamp client and the URL retriever call: sessions,
// connections and requests as handles, synchronous only, over the engine of core.h. Text is
// UTF-16. What cannot exist here (the desktop's proxy settings, proxy auto-discovery, signing on
// as the logged-on user) behaves as "not configured"; README.md has the details.
#pragma once

#include "platform/base/crypttypes.h"
#include "platform/http/internet.h"

using HGLOBAL = void*;

// WinHttpOpen access types.
constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
// These values are not consecutive: 2 is unused between this one and the named proxy, so compare
// them one by one and never as a range.
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
// Both macros are plain null pointers for the `proxy` and `proxyBypass` arguments of WinHttpOpen.
#define WINHTTP_NO_PROXY_NAME nullptr
#define WINHTTP_NO_PROXY_BYPASS nullptr
constexpr DWORD WINHTTP_FLAG_ASYNC = 0x10000000;

// WinHttpOpenRequest.
constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
constexpr DWORD WINHTTP_FLAG_ESCAPE_DISABLE = 0x00000040;
constexpr DWORD WINHTTP_FLAG_REFRESH = 0x00000100;
// The same bit as WINHTTP_FLAG_REFRESH, so a test for one also matches the other and a request
// cannot carry them as separate choices.
constexpr DWORD WINHTTP_FLAG_BYPASS_PROXY_CACHE = WINHTTP_FLAG_REFRESH;
#define WINHTTP_NO_REFERER nullptr
#define WINHTTP_DEFAULT_ACCEPT_TYPES nullptr

// WinHttpAddRequestHeaders modifiers (shared with the other interface's values).
constexpr DWORD WINHTTP_ADDREQ_INDEX_MASK = 0x0000FFFF;
// A modifiers value has two halves: flags above, an index below. For example 0x20000002 splits
// into WINHTTP_ADDREQ_FLAG_ADD and index 2. A new flag has to stay within the upper 16 bits or it
// would be read as part of the index.
constexpr DWORD WINHTTP_ADDREQ_FLAGS_MASK = 0xFFFF0000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD_IF_NEW = 0x10000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA = 0x40000000;
constexpr DWORD WINHTTP_ADDREQ_FLAG_COALESCE_WITH_SEMICOLON = 0x01000000;
// Plain coalescing is the comma form, so the two names cannot be told apart in a modifiers value.
constexpr DWORD WINHTTP_ADDREQ_FLAG_COALESCE = WINHTTP_ADDREQ_FLAG_COALESCE_WITH_COMMA;
constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

#define WINHTTP_NO_ADDITIONAL_HEADERS nullptr
#define WINHTTP_NO_REQUEST_DATA nullptr
// Being 0, this cannot be distinguished from an explicit total length of zero.
constexpr DWORD WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH = 0;

// WinHttpQueryHeaders info levels and modifiers.
constexpr DWORD WINHTTP_QUERY_MIME_VERSION = 0;
constexpr DWORD WINHTTP_QUERY_CONTENT_TYPE = 1;
constexpr DWORD WINHTTP_QUERY_CONTENT_TRANSFER_ENCODING = 2;
constexpr DWORD WINHTTP_QUERY_CONTENT_LENGTH = 5;
constexpr DWORD WINHTTP_QUERY_DATE = 9;
constexpr DWORD WINHTTP_QUERY_VERSION = 18;
constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
constexpr DWORD WINHTTP_QUERY_STATUS_TEXT = 20;
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS = 21;
constexpr DWORD WINHTTP_QUERY_RAW_HEADERS_CRLF = 22;
constexpr DWORD WINHTTP_QUERY_CONNECTION = 23;
constexpr DWORD WINHTTP_QUERY_CONTENT_ENCODING = 29;
constexpr DWORD WINHTTP_QUERY_LOCATION = 33;
constexpr DWORD WINHTTP_QUERY_SERVER = 37;
constexpr DWORD WINHTTP_QUERY_WWW_AUTHENTICATE = 40;
constexpr DWORD WINHTTP_QUERY_PROXY_AUTHENTICATE = 41;
constexpr DWORD WINHTTP_QUERY_SET_COOKIE = 43;
constexpr DWORD WINHTTP_QUERY_TRANSFER_ENCODING = 63;
// 65535 fills the low 16 bits, the most a level can use before it would run into the modifier
// bits. The header's name then comes from the `name` argument.
constexpr DWORD WINHTTP_QUERY_CUSTOM = 65535;
constexpr DWORD WINHTTP_QUERY_FLAG_REQUEST_HEADERS = 0x80000000;
constexpr DWORD WINHTTP_QUERY_FLAG_SYSTEMTIME = 0x40000000;
// Modifiers are ORed onto a level: WINHTTP_QUERY_CONTENT_LENGTH with this flag is 0x20000005, and
// masking with 0xFFFF gives back 5.
constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
#define WINHTTP_HEADER_NAME_BY_INDEX nullptr
#define WINHTTP_NO_OUTPUT_BUFFER nullptr
// With a null index there is no counter to carry from call to call, so repeated headers of one
// name cannot be stepped through.
#define WINHTTP_NO_HEADER_INDEX nullptr

// Options.
constexpr DWORD WINHTTP_OPTION_SECURITY_FLAGS = 31;
constexpr DWORD WINHTTP_OPTION_PROXY = 38;
constexpr DWORD WINHTTP_OPTION_CLIENT_CERT_CONTEXT = 47;
constexpr DWORD WINHTTP_OPTION_AUTOLOGON_POLICY = 77;
#define WINHTTP_NO_CLIENT_CERT_CONTEXT nullptr
// The numbers do not follow the strictness of the levels (medium 0, low 1, high 2), so test for
// equality and never with less or greater.
constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM = 0;
constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_LOW = 1;
constexpr DWORD WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH = 2;
// Each of these is a single bit, and they combine: ignoring both a wrong name and a wrong date is
// 0x00003000.
constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE = 0x00000200;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

// Authentication.
constexpr DWORD WINHTTP_AUTH_TARGET_SERVER = 0;
constexpr DWORD WINHTTP_AUTH_TARGET_PROXY = 1;
// One bit per scheme lets a single DWORD hold a set: Basic and Digest together are 0x00000009.
// WinHttpQueryAuthSchemes reports its supported schemes in that form.
constexpr DWORD WINHTTP_AUTH_SCHEME_BASIC = 0x00000001;
constexpr DWORD WINHTTP_AUTH_SCHEME_NTLM = 0x00000002;
constexpr DWORD WINHTTP_AUTH_SCHEME_PASSPORT = 0x00000004;
constexpr DWORD WINHTTP_AUTH_SCHEME_DIGEST = 0x00000008;
constexpr DWORD WINHTTP_AUTH_SCHEME_NEGOTIATE = 0x00000010;

// Automatic proxy discovery.
constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x00000001;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x00000002;
constexpr DWORD WINHTTP_AUTOPROXY_RUN_INPROCESS = 0x00010000;
constexpr DWORD WINHTTP_AUTOPROXY_RUN_OUTPROCESS_ONLY = 0x00020000;
// The detection types reuse the values 1 and 2 of the flags above. They belong in
// dwAutoDetectFlags and the others in dwFlags; swapping the two fields would still look valid but
// mean something else.
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x00000001;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x00000002;

// Errors.
constexpr DWORD ERROR_WINHTTP_OUT_OF_HANDLES = 12001;
constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
constexpr DWORD ERROR_WINHTTP_INVALID_OPTION = 12009;
constexpr DWORD ERROR_WINHTTP_OPTION_NOT_SETTABLE = 12011;
constexpr DWORD ERROR_WINHTTP_SHUTDOWN = 12012;
constexpr DWORD ERROR_WINHTTP_LOGIN_FAILURE = 12015;
constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
constexpr DWORD ERROR_WINHTTP_RESEND_REQUEST = 12032;
constexpr DWORD ERROR_WINHTTP_SECURE_CERT_DATE_INVALID = 12037;
constexpr DWORD ERROR_WINHTTP_SECURE_CERT_CN_INVALID = 12038;
constexpr DWORD ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED = 12044;
constexpr DWORD ERROR_WINHTTP_SECURE_INVALID_CA = 12045;
constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
constexpr DWORD ERROR_WINHTTP_INVALID_HEADER = 12153;
constexpr DWORD ERROR_WINHTTP_INVALID_QUERY_REQUEST = 12154;
constexpr DWORD ERROR_WINHTTP_HEADER_ALREADY_EXISTS = 12155;
constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr DWORD ERROR_WINHTTP_NOT_INITIALIZED = 12172;
constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;
constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;
constexpr DWORD ERROR_WINHTTP_HEADER_COUNT_EXCEEDED = 12181;
constexpr DWORD ERROR_WINHTTP_HEADER_SIZE_OVERFLOW = 12182;

struct URL_COMPONENTS {
  // By the Windows convention the caller sets this to the size of the structure before the call.
  DWORD dwStructSize;
  LPWSTR lpszScheme;
  DWORD dwSchemeLength;
  INTERNET_SCHEME nScheme;
  LPWSTR lpszHostName;
  DWORD dwHostNameLength;
  INTERNET_PORT nPort;
  LPWSTR lpszUserName;
  DWORD dwUserNameLength;
  LPWSTR lpszPassword;
  DWORD dwPasswordLength;
  LPWSTR lpszUrlPath;
  DWORD dwUrlPathLength;
  LPWSTR lpszExtraInfo;
  DWORD dwExtraInfoLength;
};
using LPURL_COMPONENTS = URL_COMPONENTS*;
using URL_COMPONENTSW = URL_COMPONENTS;

// Carries proxy settings in both directions: as a result of WinHttpGetProxyForUrl and as the
// buffer for WINHTTP_OPTION_PROXY. Only texts that were handed out go to GlobalFree; texts the
// caller supplied stay its own.
struct WINHTTP_PROXY_INFO {
  DWORD dwAccessType;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

// The three texts are separate allocations. Since GlobalFree accepts null, a caller can release
// all of them without testing which were set.
struct WINHTTP_CURRENT_USER_IE_PROXY_CONFIG {
  BOOL fAutoDetect;
  LPWSTR lpszAutoConfigUrl;
  LPWSTR lpszProxy;
  LPWSTR lpszProxyBypass;
};

struct WINHTTP_AUTOPROXY_OPTIONS {
  DWORD dwFlags;
  DWORD dwAutoDetectFlags;
  // Input only, as the const type shows, so this text is not one to release with GlobalFree. It
  // goes with WINHTTP_AUTOPROXY_CONFIG_URL in dwFlags.
  LPCWSTR lpszAutoConfigUrl;
  LPVOID lpvReserved;
  DWORD dwReserved;
  BOOL fAutoLogonIfChallenged;
};

// Splits `url` (its length, or 0 when it ends with a zero) into its parts. A part whose pointer
// is null and whose length is not 0 is returned as a pointer into `url` with its length; a part
// with a buffer is copied into it (ERROR_INSUFFICIENT_BUFFER when it does not fit, with the size
// needed). Only http and https are recognised; escapes are never decoded.
BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, URL_COMPONENTS* components);

// Handles build on each other: the session is passed to WinHttpConnect, the connection to
// WinHttpOpenRequest, and the request to the calls that send and read. Each handle obtained is
// released with WinHttpCloseHandle.
HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR proxy, LPCWSTR proxyBypass, DWORD flags);
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR serverName, INTERNET_PORT port, DWORD reserved);
HINTERNET WinHttpOpenRequest(HINTERNET connect, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version,
                             LPCWSTR referrer, LPCWSTR* acceptTypes, DWORD flags);
// Header lengths count UTF-16 units, not bytes; a length of -1 cast to DWORD means the text ends
// with a zero.
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD headersLength, DWORD modifiers);
// The option decides what `buffer` points to, for example a DWORD for the security flags and a
// WINHTTP_PROXY_INFO for the proxy.
BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength);
// The timeouts are in milliseconds.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout);
BOOL WinHttpSetCredentials(HINTERNET request, DWORD authTargets, DWORD authScheme, LPCWSTR userName,
                           LPCWSTR password, LPVOID authParams);
// No call declared below sends further body data, so the whole body has to be given in `optional`.
BOOL WinHttpSendRequest(HINTERNET request, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context);
// Comes after WinHttpSendRequest and before the response's headers or body are asked for.
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);
// The buffer length is in bytes although the text is UTF-16: the status text `OK` with its
// terminating zero needs 6 bytes.
BOOL WinHttpQueryHeaders(HINTERNET request, DWORD infoLevel, LPCWSTR name, LPVOID buffer, LPDWORD bufferLength,
                         LPDWORD index);
BOOL WinHttpQueryAuthSchemes(HINTERNET request, LPDWORD supportedSchemes, LPDWORD firstScheme, LPDWORD authTarget);
BOOL WinHttpQueryDataAvailable(HINTERNET request, LPDWORD numberOfBytesAvailable);
// A successful read of 0 bytes marks the end of the body, so a read loop has to test the count as
// well as the result.
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD numberOfBytesToRead, LPDWORD numberOfBytesRead);
BOOL WinHttpGetIEProxyConfigForCurrentUser(WINHTTP_CURRENT_USER_IE_PROXY_CONFIG* proxyConfig);
BOOL WinHttpGetProxyForUrl(HINTERNET session, LPCWSTR url, WINHTTP_AUTOPROXY_OPTIONS* autoProxyOptions,
                           WINHTTP_PROXY_INFO* proxyInfo);
BOOL WinHttpCloseHandle(HINTERNET handle);

// Frees memory the HTTP functions handed out (proxy texts); null is accepted. Returns null.
HGLOBAL GlobalFree(HGLOBAL memory);
