/*
 * Builds a snapshot of the policy from the registry: ReadTspPolicy opens the policy key in both
 * hives, then fills plain fields through the typed readers and lists through CGPStrings::Read. The
 * readers take both handles, machine first, skip a null one and stop at the first hive that
 * answers, so the two hives are never merged within one value or list. Numbers and flags fall back
 * to a default, while strings stay empty. The result holds copies, so the keys can close when
 * ReadTspPolicy returns or throws.
 */
#include "pki/TspPolicy.h"

#include <vector>

#include "pki/TspErrors.h"

namespace Tessaviro::PKI {

namespace {

constexpr const char16_t* kPolicyKey = u"Software\\Policies\\Tessaviro\\TSP";

// An open registry key, closed when the holder goes; null when the key does not exist.
class KeyHolder {
 public:
  KeyHolder() = default;
  ~KeyHolder() {
    if (m_key) RegCloseKey(m_key);
  }
  // A copy would close the same key a second time.
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  // ERROR_FILE_NOT_FOUND leaves the holder empty; other failures are thrown.
  void Open(HKEY parent, const char16_t* name, REGSAM sam) {
    // Meant for one call per holder: the new handle overwrites m_key, and the destructor closes
    // only what is there last.
    LSTATUS rc = RegOpenKeyExW(parent, name, 0, sam, &m_key);
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) {
      m_key = nullptr;
      return;
    }
    if (rc != 0) {
      // Cleared before the throw so that the destructor has nothing to close, whatever the failed
      // call left here.
      m_key = nullptr;
      ThrowWin32Error(static_cast<DWORD>(rc));
    }
  }
  HKEY Get() const { return m_key; }

 private:
  HKEY m_key = nullptr;
};

void ReadPolicyDword(DWORD& target, HKEY machine, HKEY user, const char16_t* name, DWORD defaultValue) {
  for (HKEY key : {machine, user}) {
    if (!key) continue;
    DWORD type = 0, value = 0, cb = sizeof value;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb);
    if (rc == 0) {
      // A machine value of the wrong type ends the read here; the user's value is not tried in its
      // place.
      if (type != REG_DWORD) ThrowWin32Error(ERROR_INVALID_DATA);
      target = value;
      return;
    }
    if (rc != static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) ThrowWin32Error(static_cast<DWORD>(rc));
  }
  target = defaultValue;
}

void ReadPolicyBool(bool& target, HKEY machine, HKEY user, const char16_t* name, bool defaultValue) {
  DWORD v = 0;
  ReadPolicyDword(v, machine, user, name, defaultValue ? 1 : 0);
  target = v != 0;
}

// Asks for the size first, then reads the text. There is no default: when neither hive has the
// value, target keeps what it held.
void ReadPolicyString(std::u16string& target, HKEY machine, HKEY user, const char16_t* name) {
  for (HKEY key : {machine, user}) {
    if (!key) continue;
    DWORD type = 0, cb = 0;
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &cb);
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) continue;
    if (rc != 0) ThrowWin32Error(static_cast<DWORD>(rc));
    if (type != REG_SZ && type != REG_EXPAND_SZ) ThrowWin32Error(ERROR_INVALID_DATA);
    // One character more than the size needs, so an odd size still fits (9 bytes get 5 characters)
    // and empty data still gets a buffer for its terminator.
    std::vector<char16_t> buffer(cb / 2 + 1);
    DWORD length = static_cast<DWORD>(buffer.size());
    rc = RegQueryStringValue(key, name, buffer.data(), &length);
    // The value can vanish between the two calls; that counts as absent, and the next hive is
    // tried.
    if (rc == static_cast<LSTATUS>(ERROR_FILE_NOT_FOUND)) continue;
    if (rc != 0) ThrowWin32Error(static_cast<DWORD>(rc));
    target.assign(buffer.data(), std::char_traits<char16_t>::length(buffer.data()));
    return;
  }
}

// The prefix and the scheme name form the value name: AuthSSLDeny gives AuthSSLDenyAnonym,
// AuthSSLDenyBasic and so on. An absent flag denies nothing.
void ReadAuthDeny(TspAuthDeny& d, HKEY machine, HKEY user, const std::u16string& prefix) {
  ReadPolicyBool(d.anonym, machine, user, (prefix + u"Anonym").c_str(), false);
  ReadPolicyBool(d.basic, machine, user, (prefix + u"Basic").c_str(), false);
  ReadPolicyBool(d.digest, machine, user, (prefix + u"Digest").c_str(), false);
  ReadPolicyBool(d.ntlm, machine, user, (prefix + u"NTLM").c_str(), false);
  ReadPolicyBool(d.negotiate, machine, user, (prefix + u"Negotiate").c_str(), false);
}

}  // namespace

// Expects a single WinHTTP scheme value; a combination such as 3 (basic and NTLM) matches no case.
bool TspAuthDeny::Denies(DWORD scheme) const {
  switch (scheme) {
    case 0: return anonym;
    case 1: return basic;
    case 8: return digest;
    case 2: return ntlm;
    case 16: return negotiate;
    default: return false;
  }
}

LSTATUS RegQueryStringValue(HKEY key, const char16_t* name, char16_t* buffer, DWORD* length) {
  DWORD type = 0, cb = *length * 2;
  LSTATUS rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &cb);
  if (rc != 0) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return static_cast<LSTATUS>(ERROR_INVALID_DATA);
  // Empty data has no terminator to check, and the index cb / 2 - 1 below would wrap around, so
  // this case must come first.
  if (cb == 0) {
    if (*length) buffer[0] = 0;
    *length = 0;
    return 0;
  }
  // For "ab" cb is 6: even, with the terminator at index 2, and the length returned is 3.
  if (cb % 2 || buffer[cb / 2 - 1] != 0) return static_cast<LSTATUS>(ERROR_INVALID_DATA);
  *length = cb / 2;
  return 0;
}

// The hive whose switch is accepted supplies the members too, so a machine switch of 0 leaves the
// list off and empty even when the user's hive has entries.
void CGPStrings::Read(HKEY machine, HKEY user, const char16_t* name, const char16_t* switchName) {
  m_on = false;
  m_items.clear();
  for (HKEY key : {machine, user}) {
    if (!key) continue;
    DWORD type = 0, value = 0, cb = sizeof value;
    if (RegQueryValueExW(key, switchName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &cb) != 0 ||
        type != REG_DWORD)
      continue;
    m_on = value != 0;
    if (m_on) ReadValues(key, name);
    return;
  }
}

// Members come from the value data; the value names are ignored. Nothing is cleared here, so Read
// empties the set first.
void CGPStrings::ReadValues(HKEY parent, const char16_t* name) {
  KeyHolder sub;
  sub.Open(parent, name, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS);
  if (!sub.Get()) return;
  DWORD count = 0, maxName = 0, maxData = 0;
  LSTATUS rc = RegQueryInfoKeyW(sub.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &maxName,
                                &maxData, nullptr, nullptr);
  if (rc != 0) ThrowWin32Error(static_cast<DWORD>(rc));
  if (count == 0) return;
  // The reported longest name leaves out the terminator, which RegEnumValueW also writes.
  std::vector<char16_t> nameBuffer(maxName + 1);
  std::vector<BYTE> data(maxData + 2);
  for (DWORD i = 0; i < count; ++i) {
    // Both sizes are set again on each pass because the call overwrites them with the actual
    // lengths.
    DWORD cchName = static_cast<DWORD>(nameBuffer.size()), type = 0, cb = maxData;
    rc = RegEnumValueW(sub.Get(), i, nameBuffer.data(), &cchName, nullptr, &type, data.data(), &cb);
    if (rc != 0) ThrowWin32Error(static_cast<DWORD>(rc));
    if (type != REG_SZ) continue;
    const auto* text = reinterpret_cast<const char16_t*>(data.data());
    // Registry text may lack its terminator, so the scan also stops at the data size: 6 bytes
    // holding "abc" and no zero give n = 3.
    size_t n = 0;
    while (n < cb / 2 && text[n]) ++n;
    m_items.insert(std::u16string(text, n));
  }
}

TspPolicy ReadTspPolicy() {
  KeyHolder machineKey, userKey;
  machineKey.Open(HKEY_LOCAL_MACHINE, kPolicyKey, KEY_QUERY_VALUE);
  userKey.Open(HKEY_CURRENT_USER, kPolicyKey, KEY_QUERY_VALUE);
  HKEY m = machineKey.Get(), u = userKey.Get();
  TspPolicy p;
  // The defaults passed here repeat the initialisers in TspPolicy; change both together.
  ReadPolicyDword(p.stampAccuracy, m, u, u"StampAccuracy", 180000);
  ReadPolicyBool(p.defaultCertReq, m, u, u"DefaultCertReq", false);
  ReadPolicyDword(p.nonceLength, m, u, u"NonceLength", 8);
  ReadPolicyDword(p.server.typeDefault, m, u, u"AuthTypeDefault", 0);
  ReadPolicyDword(p.server.sslTypeDefault, m, u, u"AuthSSLTypeDefault", 0);
  ReadPolicyDword(p.proxy.typeDefault, m, u, u"ProxyAuthTypeDefault", 0);
  ReadPolicyDword(p.proxy.sslTypeDefault, m, u, u"ProxyAuthSSLTypeDefault", 0);
  ReadPolicyBool(p.requireNonce, m, u, u"RequireNonce", false);
  ReadPolicyBool(p.disableNonce, m, u, u"DisableNonce", false);
  ReadPolicyBool(p.useNonceByDefault, m, u, u"UseNonceByDefault", true);
  ReadPolicyBool(p.disablePolicyId, m, u, u"DisablePolicyID", false);
  ReadAuthDeny(p.server.sslDeny, m, u, u"AuthSSLDeny");
  ReadAuthDeny(p.server.deny, m, u, u"AuthDeny");
  ReadAuthDeny(p.proxy.sslDeny, m, u, u"ProxyAuthSSLDeny");
  ReadAuthDeny(p.proxy.deny, m, u, u"ProxyAuthDeny");
  ReadPolicyString(p.defaultHashAlg, m, u, u"DefaultHashAlg");
  ReadPolicyString(p.defaultTspUrl, m, u, u"DefaultTSPURL");
  ReadPolicyString(p.defaultProxy, m, u, u"DefaultProxy");
  ReadPolicyString(p.defaultPolicyId, m, u, u"DefaultPolicyID");
  // The switch is a value of the policy key itself, while the members lie in a subkey named after
  // the list.
  p.hashAlgsAllowed.Read(m, u, u"HashAlgsAllowed", u"HashAlgsAllowedSetted");
  p.hashAlgsDenied.Read(m, u, u"HashAlgsDenied", u"HashAlgsDeniedSetted");
  p.allowedTsps.Read(m, u, u"AllowedTSPs", u"AllowedTSPsSetted");
  p.allowedProxies.Read(m, u, u"AllowedProxies", u"AllowedProxiesSetted");
  p.allowedPolicyId.Read(m, u, u"AllowedPolicyID", u"AllowedPolicyIDSetted");
  return p;
}

}  // namespace Tessaviro::PKI
