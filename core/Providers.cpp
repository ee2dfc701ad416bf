// Provider and algorithm lookup over the platform's provider lists and the registered provider
// types.
#include "core/Providers.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/AtlException.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/registry/registry.h"

CCryptProvHolder::CCryptProvHolder(const CCryptProvHolder& other) : handle_(other.handle_) {
  if (handle_ && !CryptContextAddRef(handle_, nullptr, 0)) handle_ = 0;
}

CCryptProvHolder& CCryptProvHolder::operator=(const CCryptProvHolder& other) {
  if (this != &other) {
    CCryptProvHolder copy(other);
    Release();
    handle_ = copy.handle_;
    copy.handle_ = 0;
  }
  return *this;
}

bool CCryptProvHolder::Release() {
  if (handle_ == 0) return true;
  if (!CryptReleaseContext(handle_, 0)) return false;
  handle_ = 0;
  return true;
}

namespace {

HRESULT HresultOf(DWORD error) {
  return static_cast<int32_t>(error) > 0 ? static_cast<HRESULT>(0x80070000u | (error & 0xFFFF))
                                         : static_cast<HRESULT>(error);
}

}  // namespace

namespace ATL2 {

// Walks an enumeration of names by index, growing the name buffer once when the platform asks for
// more room; Visit returns false to stop.
template <class Enum>
HRESULT EnumerateNames(Enum& self, DWORD inlineSize, bool catchVisit) {
  std::vector<char> buffer(inlineSize);
  bool retried = false;
  for (DWORD index = 0;;) {
    DWORD type = 0;
    DWORD size = static_cast<DWORD>(buffer.size());
    buffer[0] = '\0';
    if (Enum::Call(index, &type, buffer.data(), &size)) {
      bool more = true;
      if (catchVisit) {
        try {
          more = self.Visit(type, buffer.data());
        } catch (const ATL::CAtlException&) {
        }
      } else {
        more = self.Visit(type, buffer.data());
      }
      if (!more) return S_OK;
      ++index;
      retried = false;
      continue;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_NO_MORE_ITEMS) return S_OK;
    if (retried || error != ERROR_MORE_DATA) return HresultOf(error);
    if (size <= buffer.size()) return static_cast<HRESULT>(0x800700EAu);
    buffer.assign(static_cast<size_t>(size) * 2, '\0');
    retried = true;
  }
}

template <class Char>
class CCryptProviderTypesEnumT {
 public:
  virtual bool Visit(DWORD type, const Char* name) = 0;
  virtual ~CCryptProviderTypesEnumT() = default;
  HRESULT Enumerate() { return EnumerateNames(*this, 128, true); }
  static BOOL Call(DWORD index, DWORD* type, Char* name, DWORD* size) {
    return CryptEnumProviderTypesA(index, nullptr, 0, type, name, size);
  }
};

template <class Char>
class CCryptProvidersEnumT {
 public:
  virtual bool Visit(DWORD type, const Char* name) = 0;
  virtual ~CCryptProvidersEnumT() = default;
  HRESULT Enumerate() { return EnumerateNames(*this, 256, false); }
  static BOOL Call(DWORD index, DWORD* type, Char* name, DWORD* size) {
    return CryptEnumProvidersA(index, nullptr, 0, type, name, size);
  }
};

}  // namespace ATL2

namespace Tessaviro {

// One search: the algorithm sought and the provider being tried or found.
class CFindAlgIdIn {
 public:
  explicit CFindAlgIdIn(ALG_ID algorithm) : algorithm_(algorithm) {}
  HCRYPTPROV Found() const { return provider_.get(); }

 protected:
  // Tries one provider; true to go on. A provider that cannot be acquired or listed is passed
  // over, so one broken provider never hides a later one that works.
  bool Try(const char* name, DWORD type) {
    provider_.Release();
    CCryptProvHolder candidate;
    if (!CryptAcquireContextA(&candidate, nullptr, name, type, CRYPT_VERIFYCONTEXT)) return true;
    PROV_ENUMALGS_EX alg{};
    for (DWORD flags = CRYPT_FIRST;; flags = 0) {
      DWORD size = sizeof alg;
      if (!CryptGetProvParam(candidate.get(), PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&alg), &size, flags)) return true;
      if (alg.aiAlgid == algorithm_) break;
    }
    provider_ = candidate;
    return false;
  }

 private:
  ALG_ID algorithm_;
  CCryptProvHolder provider_;
};

class CFindAlgIdInDefaultProviders : public ATL2::CCryptProviderTypesEnumT<char>, public CFindAlgIdIn {
 public:
  using CFindAlgIdIn::CFindAlgIdIn;
  bool Visit(DWORD type, const char*) override { return Try(nullptr, type); }
};

class CFindAlgIdInProviders : public ATL2::CCryptProvidersEnumT<char>, public CFindAlgIdIn {
 public:
  using CFindAlgIdIn::CFindAlgIdIn;
  bool Visit(DWORD type, const char* name) override { return Try(name, type); }
};

}  // namespace Tessaviro

HCRYPTPROV FindProviderForAlgId(ALG_ID algorithm) {
  if (algorithm == 0) return 0;
  // The provider types and their default providers of one search from one look at the registry.
  platform::registry::ReadBatch batch;
  Tessaviro::CFindAlgIdInDefaultProviders defaults(algorithm);
  defaults.Enumerate();
  HCRYPTPROV found = defaults.Found();
  if (found == 0) {
    Tessaviro::CFindAlgIdInProviders all(algorithm);
    all.Enumerate();
    found = all.Found();
    if (found && CryptContextAddRef(found, nullptr, 0)) return found;
    return 0;
  }
  return CryptContextAddRef(found, nullptr, 0) ? found : 0;
}

BOOL GetRegisteredProviderType(DWORD index, DWORD* type) {
  platform::registry::ReadBatch batch;  // the key and all its subkeys from one look at the registry
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types", 0,
                                 KEY_READ, &key);
  if (status != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(status));
    return FALSE;
  }
  DWORD counted = 0;
  for (DWORD i = 0;; ++i) {
    char name[257] = {};
    DWORD length = sizeof name;
    status = RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) {
      RegCloseKey(key);
      SetLastError(static_cast<DWORD>(status));
      return FALSE;
    }
    if (std::strlen(name) < 8 || std::strncmp(name, "Type ", 5) != 0) continue;
    const DWORD number = static_cast<DWORD>(std::strtoul(name + 5, nullptr, 10));
    if (number == 0) continue;
    if (counted++ == index) {
      *type = number;
      RegCloseKey(key);
      return TRUE;
    }
  }
}

namespace {

// The first algorithm of the provider's list with an OID in `group`, or null.
PCCRYPT_OID_INFO FirstAlgorithmOf(HCRYPTPROV prov, DWORD group, const char* matchOid) {
  PROV_ENUMALGS alg{};
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    DWORD size = sizeof alg;
    if (!CryptGetProvParam(prov, PP_ENUMALGS, reinterpret_cast<BYTE*>(&alg), &size, flags)) return nullptr;
    PCCRYPT_OID_INFO info = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &alg.aiAlgid, group);
    if (info == nullptr || info->pszOID == nullptr) continue;
    if (matchOid == nullptr || std::strcmp(info->pszOID, matchOid) == 0) return info;
  }
}

}  // namespace

ErrorCode FindAlgorithmForCertificate(PCCERT_CONTEXT cert, DWORD group, CRYPT_ALGORITHM_IDENTIFIER& result) {
  const char* keyOid = cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
  // Every index of the walk counts the provider types of the same state of the registry.
  platform::registry::ReadBatch batch;
  for (DWORD index = 0;; ++index) {
    DWORD type = 0;
    if (!GetRegisteredProviderType(index, &type)) {
      if (GetLastError() == ERROR_NO_MORE_ITEMS) return ERR_NO_CSP_FOR_ALG;
      return ReportError(kModuleEncr, __LINE__, REPORT_LAST_ERROR);
    }
    CCryptProvHolder prov;
    if (!CryptAcquireContextA(&prov, nullptr, nullptr, type, CRYPT_VERIFYCONTEXT)) continue;
    if (keyOid == nullptr || FirstAlgorithmOf(prov.get(), CRYPT_PUBKEY_ALG_OID_GROUP_ID, keyOid) == nullptr) continue;
    PCCRYPT_OID_INFO chosen = FirstAlgorithmOf(prov.get(), group, nullptr);
    if (chosen == nullptr) return ERR_NO_CSP_FOR_ALG;
    result.pszObjId = const_cast<LPSTR>(chosen->pszOID);
    result.Parameters.cbData = 0;
    result.Parameters.pbData = nullptr;
    return 0;
  }
}
