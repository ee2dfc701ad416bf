// Per-thread initialisation counts and the class table behind CoCreateInstance.
#include <map>
#include <tuple>
#include <vector>

#include "platform/com/com.h"

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

thread_local ULONG initCount = 0;

struct GuidLess {
  bool operator()(const GUID& a, const GUID& b) const {
    const auto key = [](const GUID& g) {
      uint64_t tail = 0;
      for (int i = 0; i < 8; ++i) tail = (tail << 8) | g.Data4[i];
      return std::make_tuple(g.Data1, g.Data2, g.Data3, tail);
    };
    return key(a) < key(b);
  }
};

// Function-local, so classes that register from static objects of other files find it built.
std::map<GUID, ComClassFactory, GuidLess>& ClassTable() {
  static std::map<GUID, ComClassFactory, GuidLess> table;
  return table;
}

}  // namespace

HRESULT CoInitializeEx(void*, DWORD) { return initCount++ == 0 ? S_OK : S_FALSE; }

void CoUninitialize() {
  if (initCount > 0) --initCount;
}

ULONG CoInitializeCount() { return initCount; }

void CoRegisterOurClass(REFCLSID clsid, ComClassFactory factory) {
  if (factory) ClassTable()[clsid] = factory;
  else ClassTable().erase(clsid);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown*, DWORD, REFIID riid, void** object) {
  // Our classes are never aggregated; the outer object is not used.
  if (!object) return E_POINTER;
  *object = nullptr;
  if (initCount == 0) return CO_E_NOTINITIALIZED;
  const auto it = ClassTable().find(clsid);
  if (it == ClassTable().end()) return REGDB_E_CLASSNOTREG;
  IUnknown* made = it->second();
  if (!made) return E_OUTOFMEMORY;
  const HRESULT hr = made->QueryInterface(riid, object);
  made->Release();
  return hr;
}
