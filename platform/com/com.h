// The component object model as the program uses it: GUIDs, IUnknown, BSTR and VARIANT, per-thread
// initialisation that is counted (unbalanced calls are harmless), and CoCreateInstance over a table
// of our own classes. There are no apartments, proxies or remote servers: every class runs in the
// calling process, and a class nobody registered is "not registered".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/errors.h"
#include "platform/base/types.h"

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;

inline bool IsEqualGUID(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}
inline bool operator==(const GUID& a, const GUID& b) { return IsEqualGUID(a, b); }

constexpr DWORD COINIT_MULTITHREADED = 0;
constexpr DWORD COINIT_APARTMENTTHREADED = 2;
constexpr DWORD CLSCTX_INPROC_SERVER = 1;

using VARIANT_BOOL = int16_t;
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- Objects ----

extern const IID IID_IUnknown;

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};

// ---- BSTR: UTF-16 text with its byte length in front; null is the empty text ----

using BSTR = WCHAR*;
BSTR SysAllocString(const WCHAR* text);
BSTR SysAllocStringLen(const WCHAR* text, UINT length);
// `length` bytes (copied when `bytes` is not null), followed by a zero unit.
BSTR SysAllocStringByteLen(const char* bytes, UINT length);
UINT SysStringLen(BSTR text);
UINT SysStringByteLen(BSTR text);
void SysFreeString(BSTR text);

// Our own conversions: a BSTR from UTF-8 text (null for null), the text of a BSTR (empty for null).
BSTR SysAllocStringUtf8(std::string_view text);
inline BSTR SysAllocStringUtf8(const char* text) { return text ? SysAllocStringUtf8(std::string_view(text)) : nullptr; }
std::u16string BstrText(BSTR text);
std::string BstrUtf8(BSTR text);

// Owns one BSTR for a scope.
struct BstrHolder {
  BSTR b = nullptr;
  BstrHolder() = default;
  explicit BstrHolder(BSTR value) : b(value) {}
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  ~BstrHolder() { SysFreeString(b); }
};

// ---- VARIANT: the kinds the program passes ----

using VARTYPE = uint16_t;
constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_BOOL = 11;

struct VARIANT {
  VARTYPE vt;
  union {
    LONG lVal;
    BSTR bstrVal;
    VARIANT_BOOL boolVal;
  };
};
void VariantInit(VARIANT* v);
HRESULT VariantClear(VARIANT* v);

// ---- Initialisation and creation ----

// S_OK for the thread's first call, S_FALSE for every further one; each call counts.
HRESULT CoInitializeEx(void* reserved, DWORD coInit);
// Drops one count; a call without a count does nothing.
void CoUninitialize();
// How many initialisations the calling thread holds (0 when none).
ULONG CoInitializeCount();

// REGDB_E_CLASSNOTREG for a class not in the table, E_NOINTERFACE when the object has no such
// interface, CO_E_NOTINITIALIZED when the thread never initialised, E_POINTER for a null out.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid, void** object);

// A class of the table: the factory returns a new object holding one reference, or null.
using ComClassFactory = IUnknown* (*)();
// Adds or replaces a class; a null factory removes it. Classes register when their area starts.
void CoRegisterOurClass(REFCLSID clsid, ComClassFactory factory);

// A static object of this type registers its class when the library is loaded.
struct ComClassRegistration {
  ComClassRegistration(REFCLSID clsid, ComClassFactory factory) { CoRegisterOurClass(clsid, factory); }
};
