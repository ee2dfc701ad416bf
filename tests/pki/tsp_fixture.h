// What the time-stamp tests share: a temporary home (so the registry hives and the stores are the
// test's own), writers of the policy key, and a way to read an exception's HRESULT.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/AtlException.h"
#include "core/Blob.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_home.h"

namespace tsptest {

inline Tessaviro::CBlob Hex(const char* text) {
  Tessaviro::CBlob b;
  b.fromHex(text);
  return b;
}

inline HRESULT Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const ATL::CAtlException& e) {
    return e.m_hr;
  }
  return S_OK;
}

class PolicyHives {
 public:
  static constexpr const char16_t* kKey = u"Software\\Policies\\Tessaviro\\TSP";

  static HKEY Open(HKEY root, const std::u16string& sub = u"") {
    std::u16string path = kKey;
    if (!sub.empty()) path += u"\\" + sub;
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    return k;
  }
  static void Dword(HKEY root, const char16_t* name, DWORD value) {
    HKEY k = Open(root);
    EXPECT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    RegCloseKey(k);
  }
  static void Text(HKEY root, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    HKEY k = Open(root);
    EXPECT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              0);
    RegCloseKey(k);
  }
  // The list's switch and its members (REG_SZ values named 1, 2, ...).
  static void List(HKEY root, const std::u16string& name, DWORD on, const std::vector<std::u16string>& members) {
    Dword(root, (name + u"Setted").c_str(), on);
    if (members.empty()) return;
    HKEY k = Open(root, name);
    int i = 0;
    for (const auto& m : members) {
      std::u16string valueName = std::u16string(1, static_cast<char16_t>(u'1' + i++));
      EXPECT_EQ(RegSetValueExW(k, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(m.c_str()),
                               static_cast<DWORD>((m.size() + 1) * 2)),
                0);
    }
    RegCloseKey(k);
  }
};

}  // namespace tsptest
