// The administrative time-stamp policy under Software\Policies\Tessaviro\TSP: read once when a
// client is created, value by value with the machine's hive before the user's, with its defaults
// and its switched lists; the client's settings are checked against it before every request.
#pragma once

#include <set>
#include <string>

#include "platform/base/types.h"
#include "platform/registry/registry.h"

namespace Tessaviro::PKI {

// One policy list: an ordered set of unique texts and whether the list is switched on.
class CGPStrings {
 public:
  // The machine's switch decides when it reads as a REG_DWORD; otherwise the user's.
  void Read(HKEY machine, HKEY user, const char16_t* name, const char16_t* switchName);
  // Members from the REG_SZ values of the subkey `name`; a missing subkey leaves the list empty.
  void ReadValues(HKEY parent, const char16_t* name);
  bool Contains(const std::u16string& text) const { return m_items.count(text) != 0; }
  bool IsOn() const { return m_on; }
  const std::set<std::u16string>& Items() const { return m_items; }

 private:
  std::set<std::u16string> m_items;
  bool m_on = false;
};

// The five deny flags of one address kind, in the order Anonym, Basic, Digest, NTLM, Negotiate.
struct TspAuthDeny {
  bool anonym = false, basic = false, digest = false, ntlm = false, negotiate = false;
  // Whether the scheme value (0, 1, 8, 2, 16) is denied; other values never are.
  bool Denies(DWORD scheme) const;
};

struct TspAuthPolicy {
  DWORD typeDefault = 0;     // for plain http
  DWORD sslTypeDefault = 0;  // for https
  TspAuthDeny sslDeny;
  TspAuthDeny deny;
};

struct TspPolicy {
  DWORD stampAccuracy = 180000;
  bool defaultCertReq = false;
  DWORD nonceLength = 8;
  bool requireNonce = false;
  bool disableNonce = false;
  bool useNonceByDefault = true;
  bool disablePolicyId = false;
  TspAuthPolicy server;
  TspAuthPolicy proxy;
  std::u16string defaultHashAlg;
  std::u16string defaultTspUrl;
  std::u16string defaultProxy;
  std::u16string defaultPolicyId;
  CGPStrings hashAlgsAllowed;
  CGPStrings hashAlgsDenied;
  CGPStrings allowedTsps;
  CGPStrings allowedProxies;
  CGPStrings allowedPolicyId;
};

// Reads the policy of both hives; a value of the wrong type or a malformed string throws
// ERROR_INVALID_DATA as an HRESULT, other registry failures (but "not found") their code.
TspPolicy ReadTspPolicy();

// A registry string read: ERROR_INVALID_DATA for another type, an odd size or a missing
// terminator; `length` is in characters (in: the buffer's, out: the text's with its terminator).
LSTATUS RegQueryStringValue(HKEY key, const char16_t* name, char16_t* buffer, DWORD* length);

}  // namespace Tessaviro::PKI
