// The basic types of the platform interfaces the program is written against, with the Linux
// integer model: 32-bit DWORD/LONG/HRESULT/ALG_ID, UTF-16 wide text (WCHAR is char16_t).
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using ULONG = uint32_t;
using LONG = int32_t;
using INT = int32_t;
using BOOL = int32_t;
using BOOLEAN = uint8_t;
using HRESULT = int32_t;
using ALG_ID = uint32_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using DWORD_PTR = uintptr_t;
using ULONG_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using CHAR = char;
using WCHAR = char16_t;
using UCHAR = unsigned char;

using PBYTE = BYTE*;
using LPBYTE = BYTE*;
using LPCBYTE = const BYTE*;
using PDWORD = DWORD*;
using LPDWORD = DWORD*;
using LPVOID = void*;
using PVOID = void*;
using LPCVOID = const void*;
using LPSTR = char*;
using LPCSTR = const char*;
using PSTR = char*;
using PCSTR = const char*;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using HANDLE = void*;
using HMODULE = void*;
using HWND = void*;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// All bits set, so a test against null does not catch it.
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1)))

// The sign bit decides, so a DWORD holding 0x80070005 counts as failed after the cast, and a
// positive code such as 1 as a success.
#define SUCCEEDED(hr) (static_cast<HRESULT>(hr) >= 0)
#define FAILED(hr) (static_cast<HRESULT>(hr) < 0)
// Zero and codes already negative pass unchanged, so wrapping twice does no harm; 5 becomes
// 0x80070005. The argument is evaluated more than once and must have no side effects.
#define HRESULT_FROM_WIN32(x)                                                               \
  (static_cast<HRESULT>(x) <= 0 ? static_cast<HRESULT>(x)                                  \
                                : static_cast<HRESULT>(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000))

// One 64-bit count in two halves. Join them with a shift: the struct is aligned to 4 bytes only,
// so a cast to a 64-bit pointer may misalign.
struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using PFILETIME = FILETIME*;
using LPFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using PSYSTEMTIME = SYSTEMTIME*;
using LPSYSTEMTIME = SYSTEMTIME*;

// The first three fields are integers in the machine's byte order, while Data4 is plain bytes, so
// on a little-endian machine the memory does not follow the printed form.
struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
