// Provider contexts: acquisition of verify contexts and key containers, provider parameters,
// provider and provider-type enumeration over the registry, random numbers, and the handle table.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <unordered_map>

#include "platform/crypto/cryptoerrors.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/container.h"
#include "platform/registry/registry.h"
#include "platform/registry/wide.h"

namespace platform::csp {
namespace {

// ---- handles ----
// One table for the three kinds of handle; values are never reused within a process.
struct HandleTable {
  // Guards the counter and all three maps, and also the refs count inside a Provider, which
  // AddProviderRef and ReleaseProviderHandle change under this lock rather than under the
  // provider's own mutex.
  std::mutex mutex;
  // Shared by the three maps and raised by 8 per insert, so handles run 0x1000, 0x1008, 0x1010
  // whatever their kind. A key handle therefore isn't found in the hash map, and passing the wrong
  // kind fails as an unknown handle.
  ULONG_PTR next = 0x1000;
  std::unordered_map<ULONG_PTR, ProviderPtr> providers;
  std::unordered_map<ULONG_PTR, KeyPtr> keys;
  std::unordered_map<ULONG_PTR, HashPtr> hashes;
};
HandleTable& Table() {
  static HandleTable* t = new HandleTable();  // outlives every static destructor
  return *t;
}

// The pointer to member picks the map, so the numbering and locking are written once for
// providers, keys and hashes. The number is taken and the entry stored under one lock, so two
// threads can't receive the same handle.
template <typename Map, typename Ptr>
ULONG_PTR Insert(Map HandleTable::*map, Ptr p) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  ULONG_PTR h = t.next;
  t.next += 8;
  (t.*map)[h] = std::move(p);
  return h;
}

// Returns a copy of the smart pointer, taken under the lock, so the object stays alive for the
// caller even if another thread erases the handle right afterwards. An unknown handle gives a null
// pointer and sets no error; the Get functions add the code for their kind.
template <typename Map>
auto Lookup(Map HandleTable::*map, ULONG_PTR h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = (t.*map).find(h);
  return it == (t.*map).end() ? decltype(it->second)() : it->second;
}

// Returns false for an unknown or already erased handle, so a second drop of the same value is
// harmless and visible to the caller.
template <typename Map>
bool Erase(Map HandleTable::*map, ULONG_PTR h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  return (t.*map).erase(h) == 1;
}

}  // namespace

HCRYPTPROV NewProviderHandle(ProviderPtr p) { return Insert(&HandleTable::providers, std::move(p)); }
// Sets the last error itself on an unknown handle, so callers just return FALSE on null without
// calling Fail.
ProviderPtr GetProvider(HCRYPTPROV h) {
  ProviderPtr p = Lookup(&HandleTable::providers, h);
  if (!p) SetLastError(static_cast<DWORD>(NTE_BAD_UID));
  return p;
}
HCRYPTKEY NewKeyHandle(KeyPtr k) { return Insert(&HandleTable::keys, std::move(k)); }
KeyPtr GetKey(HCRYPTKEY h) {
  KeyPtr k = Lookup(&HandleTable::keys, h);
  if (!k) SetLastError(static_cast<DWORD>(NTE_BAD_KEY));
  return k;
}
bool DropKeyHandle(HCRYPTKEY h) { return Erase(&HandleTable::keys, h); }
HCRYPTHASH NewHashHandle(HashPtr h) { return Insert(&HandleTable::hashes, std::move(h)); }
HashPtr GetHash(HCRYPTHASH h) {
  HashPtr p = Lookup(&HandleTable::hashes, h);
  if (!p) SetLastError(static_cast<DWORD>(NTE_BAD_HASH));
  return p;
}
bool DropHashHandle(HCRYPTHASH h) { return Erase(&HandleTable::hashes, h); }

// Counts one more release needed before the handle disappears. This count belongs to the handle
// and is separate from the pointer copies that GetProvider gives out. The lookup and increment
// share one lock, so a concurrent last release can't remove the entry between them.
bool AddProviderRef(HCRYPTPROV h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.providers.find(h);
  if (it == t.providers.end()) return false;
  ++it->second->refs;
  return true;
}

bool ReleaseProviderHandle(HCRYPTPROV h) {
  HandleTable& t = Table();
  std::lock_guard<std::mutex> guard(t.mutex);
  auto it = t.providers.find(h);
  if (it == t.providers.end()) return false;
  // The last reference removes the handle, so later lookups fail. A call already holding a
  // ProviderPtr from GetProvider can still finish with the object.
  if (--it->second->refs == 0) t.providers.erase(it);
  return true;
}

namespace {

constexpr char kProviderTypesKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types";

// A provider type's subkey name: "Type " and a non-zero decimal number.
bool ParseTypeKey(const std::string& name, DWORD& type) {
  // The minimum of 8 characters is "Type " plus three digits, matching the %03u that
  // DefaultProviderName writes: "Type 001" passes, "Type 1" doesn't.
  if (name.size() < 8 || name.compare(0, 5, "Type ") != 0) return false;
  DWORD v = 0;
  size_t i = 5;
  // The test v < 100000 comes before each multiplication, so v ends at 999999 at most and can't
  // overflow a DWORD.
  for (; i < name.size() && name[i] >= '0' && name[i] <= '9' && v < 100000; ++i) v = v * 10 + (name[i] - '0');
  if (i == 5 || v == 0) return false;
  type = v;
  return true;
}

// Reads a string value of a key below "Provider Types" (UTF-8); the registry's code on failure.
LSTATUS ReadTypeString(HKEY key, const char* value, std::string& out) {
  // The value is queried twice: first for its type and byte count, then for the data into a buffer
  // of that size. On any failure out keeps its old content, so callers pass in an empty string.
  DWORD type = 0, cb = 0;
  LSTATUS rc = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(Utf8ToUtf16(value).c_str()), nullptr,
                                &type, nullptr, &cb);
  if (rc != 0) return rc;
  if (type != REG_SZ || cb % 2 != 0) return static_cast<LSTATUS>(ERROR_INVALID_DATA);
  std::vector<BYTE> data(cb);
  rc = RegQueryValueExW(key, reinterpret_cast<LPCWSTR>(Utf8ToUtf16(value).c_str()), nullptr, nullptr,
                        data.data(), &cb);
  if (rc != 0) return rc;
  std::u16string w;
  // Builds each UTF-16 unit from two bytes, low byte first: 0x41 0x00 becomes 'A'. Stopping at the
  // first zero unit keeps the stored terminator out of the result, and a value without a
  // terminator ends at cb.
  for (size_t i = 0; i + 1 < cb; i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    w.push_back(c);
  }
  out = Utf16ToUtf8(w);
  return 0;
}

// Closes the key on every path out of a scope, which the early returns in EnumType and
// DefaultProviderName rely on. A null handle means the key was not opened.
struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h) RegCloseKey(h);
  }
};

// The index-th registered provider type with its type name.
DWORD EnumType(DWORD index, DWORD& type, std::string& typeName) {
  registry::ReadBatch batch;  // the key, its subkeys and the type name from one look at the hive
  RegKey root;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kProviderTypesKey, 0, KEY_READ, &root.h);
  // A missing "Provider Types" key counts as an empty list, so an enumerating caller sees a normal
  // end instead of an error.
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return ERROR_NO_MORE_ITEMS;
  if (rc != 0) return static_cast<DWORD>(rc);
  DWORD seen = 0;
  for (DWORD i = 0;; ++i) {
    char name[260];
    DWORD cch = sizeof name;
    rc = RegEnumKeyExA(root.h, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    // A subkey name that doesn't fit the buffer is far too long for a type key, so it is passed
    // over; returning here would hide the types after it.
    if (rc == static_cast<LSTATUS>(ERROR_MORE_DATA)) continue;
    // Running out of subkeys also leaves through here: the registry's ERROR_NO_MORE_ITEMS becomes
    // the result for an index past the last type.
    if (rc != 0) return static_cast<DWORD>(rc);
    DWORD t = 0;
    if (!ParseTypeKey(name, t)) continue;
    // The index counts type keys, not subkeys. With "Type 001", "Other" and "Type 012", index 1
    // skips the first (seen becomes 1), ignores "Other" and returns type 12.
    if (seen++ != index) continue;
    type = t;
    RegKey sub;
    typeName.clear();
    // The result is ignored on purpose of the enumeration: a type whose TypeName can't be read is
    // still reported, with the empty name set just above.
    if (RegOpenKeyExA(root.h, name, 0, KEY_READ, &sub.h) == 0) ReadTypeString(sub.h, "TypeName", typeName);
    return 0;
  }
}

// The default provider of a type, as the registry names it.
DWORD DefaultProviderName(DWORD provType, std::string& name) {
  char sub[96];
  // Pads to three digits, so type 1 opens "Type 001". The longest result is 55 characters of base
  // path, 6 for "\Type " and 10 digits, which with the terminator is 72 bytes of the 96.
  std::snprintf(sub, sizeof sub, "%s\\Type %03u", kProviderTypesKey, static_cast<unsigned>(provType));
  registry::ReadBatch batch;  // the key and its value from one look at the hive
  RegKey key;
  LSTATUS rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, sub, 0, KEY_READ, &key.h);
  if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) return static_cast<DWORD>(NTE_PROV_TYPE_NOT_DEF);
  if (rc != 0) return static_cast<DWORD>(rc);
  rc = ReadTypeString(key.h, "Name", name);
  // A type key that exists but has a missing, malformed or empty Name is reported as a bad entry,
  // distinct from the undefined type above.
  if (rc != 0 || name.empty()) return static_cast<DWORD>(NTE_PROV_TYPE_ENTRY_BAD);
  return 0;
}

// The login name of the process's real user names the container when the caller gives none; a user
// without a password entry gets the fixed name.
std::string DefaultContainerName() {
  if (const passwd* pw = getpwuid(getuid())) return pw->pw_name;
  return "default";
}

// The size passed on includes the terminating zero, so the name "abc" needs 4 bytes.
BOOL CopyText(const std::string& s, LPSTR out, DWORD* cb) {
  return CopyOut(s.c_str(), s.size() + 1, reinterpret_cast<BYTE*>(out), cb);
}
// Counts bytes, not characters, terminator included: "abc" needs 8. The W entry points share this
// unit.
BOOL CopyWideText(const std::string& s, LPWSTR out, DWORD* cb) {
  std::u16string w = Utf8ToUtf16(s);
  return CopyOut(w.c_str(), (w.size() + 1) * sizeof(char16_t), reinterpret_cast<BYTE*>(out), cb);
}

// Common path of both CryptAcquireContext forms, taking UTF-8 strings. Flags are checked first,
// then the provider is resolved, then the container is opened or deleted. The handle is made last,
// so a failure at any step leaves nothing in the table.
BOOL Acquire(HCRYPTPROV* out, const char* containerPtr, const char* providerPtr, DWORD provType, DWORD flags) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET |
                           CRYPT_SILENT | CRYPT_DEFAULT_CONTAINER_OPTIONAL;
  if (flags & ~kKnown) return Fail(NTE_BAD_FLAGS);
  // CRYPT_VERIFYCONTEXT is made of several bits, so the whole mask is compared; a plain non-zero
  // test would accept a part of it.
  const bool verify = (flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT;
  // A verify context has no container, so creating or deleting one contradicts it.
  if (verify && (flags & (CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET))) return Fail(NTE_BAD_FLAGS);
  if ((flags & CRYPT_NEWKEYSET) && (flags & CRYPT_DELETEKEYSET)) return Fail(NTE_BAD_FLAGS);

  std::string providerName = providerPtr ? providerPtr : "";
  // A null and an empty provider name are alike: both take the default registered for the type.
  if (providerName.empty()) {
    if (DWORD rc = DefaultProviderName(provType, providerName)) return Fail(rc);
  }
  const ProviderInfo* info = ProviderByName(providerName);
  // The code tells whose name was unknown: the caller's own gives NTE_KEYSET_NOT_DEF, one read
  // from the registry gives NTE_PROV_TYPE_ENTRY_BAD.
  if (!info) return Fail(providerPtr && *providerPtr ? NTE_KEYSET_NOT_DEF : NTE_PROV_TYPE_ENTRY_BAD);
  if (info->type != provType) return Fail(NTE_PROV_TYPE_NO_MATCH);

  auto p = std::make_shared<Provider>();
  p->info = info;
  p->verifyContext = verify;
  p->machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
  p->silent = (flags & CRYPT_SILENT) != 0;
  if (!verify) {
    std::string name = containerPtr && *containerPtr ? containerPtr : DefaultContainerName();
    // Deletion yields no context: the output is zeroed and the new Provider is dropped without a
    // handle, so there is nothing to release afterwards. With no container name given, this
    // applies to the default container.
    if (flags & CRYPT_DELETEKEYSET) {
      *out = 0;
      if (DWORD rc = Container::Delete(p->machine, name, provType)) return Fail(rc);
      return TRUE;
    }
    if (DWORD rc = Container::Open(p->machine, name, provType, (flags & CRYPT_NEWKEYSET) != 0, p->container)) {
      return Fail(rc);
    }
  }
  *out = NewProviderHandle(std::move(p));
  return TRUE;
}

// Zeroing the structure and copying at most one byte less than the field keeps szName terminated
// even when a long name is cut. The length is taken from the copied text and counts the
// terminator, so a three-letter name gives 4.
void FillEnumAlg(const AlgEntry& a, PROV_ENUMALGS& e) {
  std::memset(&e, 0, sizeof e);
  e.aiAlgid = a.id;
  e.dwBitLen = a.defaultLen;
  std::strncpy(e.szName, a.name, sizeof e.szName - 1);
  e.dwNameLen = static_cast<DWORD>(std::strlen(e.szName) + 1);
}

void FillEnumAlgEx(const AlgEntry& a, PROV_ENUMALGS_EX& e) {
  std::memset(&e, 0, sizeof e);
  e.aiAlgid = a.id;
  e.dwDefaultLen = a.defaultLen;
  e.dwMinLen = a.minLen;
  e.dwMaxLen = a.maxLen;
  e.dwProtocols = a.protocols;
  std::strncpy(e.szName, a.name, sizeof e.szName - 1);
  e.dwNameLen = static_cast<DWORD>(std::strlen(e.szName) + 1);
  std::strncpy(e.szLongName, a.longName, sizeof e.szLongName - 1);
  e.dwLongNameLen = static_cast<DWORD>(std::strlen(e.szLongName) + 1);
}

}  // namespace
}  // namespace platform::csp

using namespace platform::csp;

BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags) {
  return Acquire(prov, container, provider, provType, flags);
}

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags) {
  // The converted strings are locals because Acquire receives pointers into them. Null arguments
  // are passed on as null, not as the converted text.
  std::string c = platform::Utf16ToUtf8(platform::registry::WideFromPtr(container));
  std::string p = platform::Utf16ToUtf8(platform::registry::WideFromPtr(provider));
  return Acquire(prov, container ? c.c_str() : nullptr, provider ? p.c_str() : nullptr, provType, flags);
}

BOOL CryptContextAddRef(HCRYPTPROV prov, DWORD* reserved, DWORD flags) {
  if (reserved || flags) return Fail(ERROR_INVALID_PARAMETER);
  if (!AddProviderRef(prov)) return Fail(NTE_BAD_UID);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  // The release comes before the flags check, so a call that fails with NTE_BAD_FLAGS has used up
  // its reference and must not be repeated.
  if (!ReleaseProviderHandle(prov)) return Fail(NTE_BAD_UID);
  if (flags) return Fail(NTE_BAD_FLAGS);  // the reference is released all the same
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* cbData, DWORD flags) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  if (!cbData) return Fail(ERROR_INVALID_PARAMETER);
  // The enumeration cursors and the container list live in the Provider, so callers sharing a
  // handle share one position; the lock keeps each step whole but doesn't separate their
  // enumerations.
  std::lock_guard<std::mutex> guard(p->mutex);
  switch (param) {
    case PP_ENUMALGS:
    case PP_ENUMALGS_EX: {
      if (flags & CRYPT_FIRST) p->algCursor = 0;
      size_t size = param == PP_ENUMALGS ? sizeof(PROV_ENUMALGS) : sizeof(PROV_ENUMALGS_EX);
      if (p->algCursor >= OfferedAlgCount(*p->info)) return Fail(ERROR_NO_MORE_ITEMS);
      const AlgEntry& a = p->info->algs[p->algCursor];
      // When BeginOut returns false, the call ends with its result before the cursor moves, so the
      // next call meets the same algorithm.
      if (BOOL result; !BeginOut(size, data, cbData, &result)) return result;
      if (param == PP_ENUMALGS) {
        PROV_ENUMALGS e;
        FillEnumAlg(a, e);
        // The entry is built in a local and copied by bytes, since the caller's buffer need not be
        // aligned for the structure.
        std::memcpy(data, &e, sizeof e);
      } else {
        PROV_ENUMALGS_EX e;
        FillEnumAlgEx(a, e);
        std::memcpy(data, &e, sizeof e);
      }
      ++p->algCursor;
      return TRUE;
    }
    case PP_ENUMCONTAINERS: {
      // The names are listed once and then walked, so containers added or removed midway don't
      // shift the cursor. CRYPT_FIRST takes a fresh list.
      if ((flags & CRYPT_FIRST) || !p->containersListed) {
        // Cleared before listing so that, if List fails, the next call lists again instead of
        // walking an incomplete result.
        p->containersListed = false;
        p->containerCursor = 0;
        if (const DWORD rc = Container::List(p->machine, p->info->type, &p->containerNames)) return Fail(rc);
        p->containersListed = true;
      }
      if (!data) {
        // Without a buffer: the length of the longest name, so one buffer takes every name.
        size_t longest = 0;
        // Names of 1 and 4 characters give 5, terminator included. The cursor stays put, so asking
        // for the size skips no name.
        for (const auto& n : p->containerNames) longest = std::max(longest, n.size() + 1);
        *cbData = static_cast<DWORD>(std::max<size_t>(longest, 1));
        return TRUE;
      }
      if (p->containerCursor >= p->containerNames.size()) return Fail(ERROR_NO_MORE_ITEMS);
      // A failed copy returns before the increment, so the same name can be fetched again with a
      // larger buffer.
      if (!CopyText(p->containerNames[p->containerCursor], reinterpret_cast<LPSTR>(data), cbData)) return FALSE;
      ++p->containerCursor;
      return TRUE;
    }
    case PP_NAME:
      return CopyText(p->info->name, reinterpret_cast<LPSTR>(data), cbData);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      // A verify context has no container and so no name to give.
      if (!p->container) return Fail(NTE_BAD_KEYSET);
      return CopyText(p->container->name(), reinterpret_cast<LPSTR>(data), cbData);
    case PP_PROVTYPE: {
      DWORD t = p->info->type;
      return CopyOut(&t, sizeof t, data, cbData);
    }
    case PP_IMPTYPE: {
      DWORD t = CRYPT_IMPL_SOFTWARE;
      return CopyOut(&t, sizeof t, data, cbData);
    }
    case PP_VERSION: {
      DWORD v = 0x0200;
      return CopyOut(&v, sizeof v, data, cbData);
    }
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD) {
  ProviderPtr p = GetProvider(prov);
  if (!p) return FALSE;
  switch (param) {
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
      // The data is handed to SetPin as a character pointer with no length, so it has to be a
      // terminated string.
      if (!data) return Fail(ERROR_INVALID_PARAMETER);
      if (!p->container) return Fail(NTE_BAD_KEYSET);
      // The parameter selects which of the container's two key slots the PIN is for.
      DWORD spec = param == PP_SIGNATURE_PIN ? AT_SIGNATURE : AT_KEYEXCHANGE;
      if (DWORD rc = p->container->SetPin(spec, reinterpret_cast<const char*>(data))) return Fail(rc);
      return TRUE;
    }
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

namespace {

template <typename Ch>
BOOL EnumProviderTypes(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, Ch* typeName, DWORD* cbTypeName) {
  if (reserved || flags || !provType || !cbTypeName) return Fail(ERROR_INVALID_PARAMETER);
  DWORD type = 0;
  std::string name;
  if (DWORD rc = EnumType(index, type, name)) return Fail(rc);
  BOOL ok;
  // Ch is deduced from the caller's buffer type. The branch must be if constexpr: the unused one
  // would pass a pointer of the wrong character type and not compile.
  if constexpr (sizeof(Ch) == 1) {
    ok = CopyText(name, typeName, cbTypeName);
  } else {
    ok = CopyWideText(name, typeName, cbTypeName);
  }
  // The type is stored after the text copy succeeds, so a failed call leaves the caller's provType
  // untouched.
  if (ok) *provType = type;
  return ok;
}

template <typename Ch>
BOOL EnumProviders(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, Ch* provName, DWORD* cbProvName) {
  if (reserved || flags || !provType || !cbProvName) return Fail(ERROR_INVALID_PARAMETER);
  // Checked before ProviderAt, so the table is not asked for an entry past its end.
  if (index >= ProviderCount()) return Fail(ERROR_NO_MORE_ITEMS);
  const ProviderInfo& p = ProviderAt(index);
  BOOL ok;
  if constexpr (sizeof(Ch) == 1) {
    ok = CopyText(p.name, provName, cbProvName);
  } else {
    ok = CopyWideText(p.name, provName, cbProvName);
  }
  if (ok) *provType = p.type;
  return ok;
}

template <typename Ch>
BOOL GetDefaultProvider(DWORD provType, DWORD* reserved, DWORD flags, Ch* provName, DWORD* cbProvName) {
  if (reserved || !cbProvName) return Fail(ERROR_INVALID_PARAMETER);
  // Either default flag, both or none is accepted, and all lead to the same lookup under
  // HKEY_LOCAL_MACHINE.
  if (flags & ~(CRYPT_MACHINE_DEFAULT | CRYPT_USER_DEFAULT)) return Fail(NTE_BAD_FLAGS);
  std::string name;
  if (DWORD rc = DefaultProviderName(provType, name)) return Fail(rc);
  if constexpr (sizeof(Ch) == 1) {
    return CopyText(name, provName, cbProvName);
  } else {
    return CopyWideText(name, provName, cbProvName);
  }
}

}  // namespace

BOOL CryptEnumProviderTypesA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR typeName,
                             DWORD* cbTypeName) {
  return EnumProviderTypes(index, reserved, flags, provType, typeName, cbTypeName);
}
BOOL CryptEnumProviderTypesW(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPWSTR typeName,
                             DWORD* cbTypeName) {
  return EnumProviderTypes(index, reserved, flags, provType, typeName, cbTypeName);
}
BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR provName, DWORD* cbProvName) {
  return EnumProviders(index, reserved, flags, provType, provName, cbProvName);
}
BOOL CryptEnumProvidersW(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPWSTR provName,
                         DWORD* cbProvName) {
  return EnumProviders(index, reserved, flags, provType, provName, cbProvName);
}
BOOL CryptGetDefaultProviderA(DWORD provType, DWORD* reserved, DWORD flags, LPSTR provName, DWORD* cbProvName) {
  return GetDefaultProvider(provType, reserved, flags, provName, cbProvName);
}
BOOL CryptGetDefaultProviderW(DWORD provType, DWORD* reserved, DWORD flags, LPWSTR provName, DWORD* cbProvName) {
  return GetDefaultProvider(provType, reserved, flags, provName, cbProvName);
}

namespace {

// Certificate contexts that hold a provider handle release it through this layer when freed.
void ReleaseFromCertificate(HCRYPTPROV prov) { CryptReleaseContext(prov, 0); }
// The comma expression makes registration a side effect of initialising this constant, so it
// happens during static initialisation without an explicit call.
const bool kReleaserRegistered = (SigmoraRegisterProvReleaser(ReleaseFromCertificate), true);

}  // namespace

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer) {
  // The provider is looked up just to validate the handle; the bytes come from OpenSSL's generator
  // whatever the provider. GetProvider has already set the error.
  if (!GetProvider(prov)) return FALSE;
  if (!buffer && len) return Fail(ERROR_INVALID_PARAMETER);
  // A generator that could not be seeded says the system's reason.
  ERR_clear_error();
  // A zero length succeeds without touching the buffer, which may then be null. RAND_bytes reports
  // success as 1. Clearing OpenSSL's error queue beforehand keeps an older failure on this thread
  // from being taken for this one, and NTE_FAIL is passed along as the fallback code.
  if (len && RAND_bytes(buffer, static_cast<int>(len)) != 1)
    return Fail(static_cast<HRESULT>(platform::TakeCryptoFailure(static_cast<DWORD>(NTE_FAIL))));
  return TRUE;
}
