// The fixed provider table with each provider's algorithms in their order, and the OID/ALG_ID
// information table.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <iterator>

#include "platform/crypto/gost_engine.h"
#include "platform/csp/internal.h"
#include "platform/registry/provider_types.h"

namespace platform::csp {
namespace {

// Hashes first (the first hash of a provider is the one the program hashes with), then the
// key algorithms, then the ciphers (the first cipher is the one it encrypts with).
constexpr AlgEntry kRsaAlgs[] = {
    {CALG_SHA_256, 256, 256, 256, 0, "SHA-256", "Secure Hash Algorithm SHA-256"},
    {CALG_SHA1, 160, 160, 160, 0, "SHA-1", "Secure Hash Algorithm SHA-1"},
    {CALG_SHA_384, 384, 384, 384, 0, "SHA-384", "Secure Hash Algorithm SHA-384"},
    {CALG_SHA_512, 512, 512, 512, 0, "SHA-512", "Secure Hash Algorithm SHA-512"},
    {CALG_RSA_SIGN, 2048, 1024, 16384, 0, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 2048, 1024, 16384, 0, "RSA_KEYX", "RSA Key Exchange"},
    {CALG_AES_256, 256, 256, 256, 0, "AES 256", "Advanced Encryption Standard (AES) 256"},
    {CALG_AES_192, 192, 192, 192, 0, "AES 192", "Advanced Encryption Standard (AES) 192"},
    {CALG_AES_128, 128, 128, 128, 0, "AES 128", "Advanced Encryption Standard (AES) 128"},
    {CALG_3DES, 192, 192, 192, 0, "3DES", "Three Key Triple DES"},
};
// This family has one hash and one cipher, so its order settles nothing. The signature and key
// agreement ids must stay the ones SignAlgFor and ExchangeAlgFor give for kGost2001, or a key pair
// would carry an algorithm that Offers denies.
constexpr AlgEntry kGost2001Algs[] = {
    {CALG_GR3411, 256, 256, 256, 0, "GR 34.11", "GOST R 34.11-94"},
    {CALG_GR3410EL, 512, 512, 512, 0, "GR 34.10-2001", "GOST R 34.10-2001 signature"},
    {CALG_DH_EL_SF, 512, 512, 512, 0, "DH 34.10-2001", "GOST R 34.10-2001 key agreement"},
    {CALG_G28147, 256, 256, 256, 0, "GOST 28147-89", "GOST 28147-89 encryption"},
};
// The 256 bit hash stands first and so is the one used for hashing; the 512 bit and the 34.11-94
// hashes are offered after it.
constexpr AlgEntry kGost2012_256Algs[] = {
    {CALG_GR3411_2012_256, 256, 256, 256, 0, "GR 34.11-2012 256", "GOST R 34.11-2012 256 bit"},
    {CALG_GR3411_2012_512, 512, 512, 512, 0, "GR 34.11-2012 512", "GOST R 34.11-2012 512 bit"},
    {CALG_GR3411, 256, 256, 256, 0, "GR 34.11", "GOST R 34.11-94"},
    {CALG_GR3410_12_256, 512, 512, 512, 0, "GR 34.10-2012 256", "GOST R 34.10-2012 256 bit signature"},
    {CALG_DH_GR3410_12_256_SF, 512, 512, 512, 0, "DH 34.10-2012 256", "GOST R 34.10-2012 256 bit key agreement"},
    {CALG_G28147, 256, 256, 256, 0, "GOST 28147-89", "GOST 28147-89 encryption"},
};
// The same three hashes as in the 256 bit table with the first two swapped, so that this provider
// hashes with the 512 bit one.
constexpr AlgEntry kGost2012_512Algs[] = {
    {CALG_GR3411_2012_512, 512, 512, 512, 0, "GR 34.11-2012 512", "GOST R 34.11-2012 512 bit"},
    {CALG_GR3411_2012_256, 256, 256, 256, 0, "GR 34.11-2012 256", "GOST R 34.11-2012 256 bit"},
    {CALG_GR3411, 256, 256, 256, 0, "GR 34.11", "GOST R 34.11-94"},
    {CALG_GR3410_12_512, 1024, 1024, 1024, 0, "GR 34.10-2012 512", "GOST R 34.10-2012 512 bit signature"},
    {CALG_DH_GR3410_12_512_SF, 1024, 1024, 1024, 0, "DH 34.10-2012 512", "GOST R 34.10-2012 512 bit key agreement"},
    {CALG_G28147, 256, 256, 256, 0, "GOST 28147-89", "GOST 28147-89 encryption"},
};

using registry::kProviderTypeDefaults;
// Names are taken from kProviderTypeDefaults by position while the type numbers are written here,
// so a reordering of that table would pair names with the wrong types. Types 1 and 24 share one
// algorithm table.
const ProviderInfo kProviders[] = {
    {kProviderTypeDefaults[0].providerName, 1, Family::kRsa, kRsaAlgs, std::size(kRsaAlgs)},
    {kProviderTypeDefaults[1].providerName, 24, Family::kRsa, kRsaAlgs, std::size(kRsaAlgs)},
    {kProviderTypeDefaults[2].providerName, 75, Family::kGost2001, kGost2001Algs, std::size(kGost2001Algs)},
    {kProviderTypeDefaults[3].providerName, 80, Family::kGost2012_256, kGost2012_256Algs, std::size(kGost2012_256Algs)},
    {kProviderTypeDefaults[4].providerName, 81, Family::kGost2012_512, kGost2012_512Algs, std::size(kGost2012_512Algs)},
};

// ---- OID information ----
const DWORD kRsaSignExtra[] = {CALG_RSA_SIGN, 0};
// The first value is the key algorithm that a CRYPT_OID_INFO_SIGN_KEY search compares with the
// second id of its pair.
const DWORD kGost2001Extra[] = {CALG_GR3410EL, 0};
const DWORD kGost256Extra[] = {CALG_GR3410_12_256, 0};
const DWORD kGost512Extra[] = {CALG_GR3410_12_512, 0};

// Builds one row of the OID table. Only pointers are kept, so the strings and `extra` must live as
// long as the table; the literals and the arrays above do. Without `extra` the row's ExtraInfo
// stays empty, with a size of zero.
CRYPT_OID_INFO Info(const char* oid, const char16_t* name, DWORD group, ALG_ID alg, const DWORD* extra = nullptr) {
  CRYPT_OID_INFO i{};
  i.cbSize = sizeof(CRYPT_OID_INFO);
  i.pszOID = oid;
  i.pwszName = name;
  i.dwGroupId = group;
  i.Algid = alg;
  if (extra) {
    // Two DWORDs, 8 bytes, are announced whatever array is passed, so each extra array needs at
    // least two elements.
    i.ExtraInfo.cbData = 2 * sizeof(DWORD);
    i.ExtraInfo.pbData = reinterpret_cast<BYTE*>(const_cast<DWORD*>(extra));
  }
  return i;
}

// The order matters, as a search returns the first matching row. CALG_SHA_256 stands both in the
// sha256 row and in the sha256RSA row; the hash group comes before the signature group, so a
// search by algorithm over all groups finds the plain hash.
const CRYPT_OID_INFO kOidInfo[] = {
    Info("1.3.14.3.2.26", u"sha1", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA1),
    Info("2.16.840.1.101.3.4.2.1", u"sha256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_256),
    Info("2.16.840.1.101.3.4.2.2", u"sha384", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_384),
    Info("2.16.840.1.101.3.4.2.3", u"sha512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_SHA_512),
    Info("1.2.643.2.2.9", u"GOST R 34.11-94", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411),
    Info("1.2.643.7.1.1.2.2", u"GOST R 34.11-2012 256", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_256),
    Info("1.2.643.7.1.1.2.3", u"GOST R 34.11-2012 512", CRYPT_HASH_ALG_OID_GROUP_ID, CALG_GR3411_2012_512),

    Info("2.16.840.1.101.3.4.1.42", u"aes256", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_256),
    Info("2.16.840.1.101.3.4.1.22", u"aes192", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_192),
    Info("2.16.840.1.101.3.4.1.2", u"aes128", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_AES_128),
    Info("1.2.840.113549.3.7", u"3des", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_3DES),
    Info("1.2.643.2.2.21", u"GOST 28147-89", CRYPT_ENCRYPT_ALG_OID_GROUP_ID, CALG_G28147),

    Info("1.2.840.113549.1.1.1", u"RSA", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_RSA_KEYX),
    Info("1.2.643.2.2.19", u"GOST R 34.10-2001", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410EL),
    Info("1.2.643.7.1.1.1.1", u"GOST R 34.10-2012 256", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_256),
    Info("1.2.643.7.1.1.1.2", u"GOST R 34.10-2012 512", CRYPT_PUBKEY_ALG_OID_GROUP_ID, CALG_GR3410_12_512),

    Info("1.2.840.113549.1.1.11", u"sha256RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_256, kRsaSignExtra),
    Info("1.2.840.113549.1.1.5", u"sha1RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA1, kRsaSignExtra),
    Info("1.2.840.113549.1.1.12", u"sha384RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_384, kRsaSignExtra),
    Info("1.2.840.113549.1.1.13", u"sha512RSA", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_SHA_512, kRsaSignExtra),
    Info("1.2.643.2.2.3", u"GOST R 34.11-94/34.10-2001", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411, kGost2001Extra),
    Info("1.2.643.7.1.1.3.2", u"GOST R 34.11-2012/34.10-2012 256", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411_2012_256,
         kGost256Extra),
    Info("1.2.643.7.1.1.3.3", u"GOST R 34.11-2012/34.10-2012 512", CRYPT_SIGN_ALG_OID_GROUP_ID, CALG_GR3411_2012_512,
         kGost512Extra),
};

// GOST entries count only when the engine is there.
bool Registered(const CRYPT_OID_INFO& i) {
  // The prefix is exactly 8 characters with its closing dot, so an arc such as 1.2.6430 would not
  // be taken for a GOST one. Other OIDs return here without touching the engine.
  if (std::strncmp(i.pszOID, "1.2.643.", 8) != 0) return true;
  return platform::EnsureGostEngine();
}

// Group 0 stands for all groups.
bool InGroup(const CRYPT_OID_INFO& i, DWORD group) { return group == 0 || i.dwGroupId == group; }

// Folds case for ASCII letters only; other characters must be identical.
bool NameEqualsNoCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    // tolower is defined only for unsigned char values and EOF, so larger UTF-16 units must not
    // reach it.
    if (x < 0x80) x = static_cast<char16_t>(std::tolower(x));
    if (y < 0x80) y = static_cast<char16_t>(std::tolower(y));
    if (x != y) return false;
    // Both units are equal at this point, so a zero means that both strings ended together. A
    // shorter string has already failed the comparison above.
    if (x == 0) return true;
  }
}

}  // namespace

// Ignores case and returns a pointer into the static table, which the caller must not free; null
// when no name matches. A GOST provider is found even when its engine is missing: OfferedAlgCount
// then reports no algorithms for it.
const ProviderInfo* ProviderByName(const std::string& name) {
  for (const auto& p : kProviders) {
    if (strcasecmp(p.name, name.c_str()) == 0) return &p;
  }
  return nullptr;
}
size_t ProviderCount() { return std::size(kProviders); }
// The index is not checked: it must be below ProviderCount().
const ProviderInfo& ProviderAt(size_t i) { return kProviders[i]; }

bool IsGostFamily(Family f) { return f != Family::kRsa; }

// Tells whether a container of one provider type can be opened, listed or deleted through another.
// The two RSA types are interchangeable, while 80 and 81 match only themselves because their keys
// differ.
bool SameKeyFamily(DWORD a, DWORD b) {
  auto rsa = [](DWORD t) { return t == PROV_RSA_FULL || t == PROV_RSA_AES; };
  return a == b || (rsa(a) && rsa(b));
}

size_t OfferedAlgCount(const ProviderInfo& p) {
  // The family is tested first, so asking about an RSA provider never loads the engine. A GOST
  // provider without it offers 0 algorithms, not a shortened list.
  return IsGostFamily(p.family) && !platform::EnsureGostEngine() ? 0 : p.algCount;
}

bool Offers(const ProviderInfo& p, ALG_ID alg) {
  // Taken once before the loop; with a count of 0 the table is not read and the answer is false.
  size_t n = OfferedAlgCount(p);
  for (size_t i = 0; i < n; ++i) {
    if (p.algs[i].id == alg) return true;
  }
  return false;
}

ALG_ID SignAlgFor(Family f) {
  switch (f) {
    case Family::kRsa:
      return CALG_RSA_SIGN;
    case Family::kGost2001:
      return CALG_GR3410EL;
    case Family::kGost2012_256:
      return CALG_GR3410_12_256;
    case Family::kGost2012_512:
      return CALG_GR3410_12_512;
  }
  // Reached only by a value outside the enumeration; 0 is no algorithm.
  return 0;
}

// The counterpart of SignAlgFor for an AT_KEYEXCHANGE pair. For RSA both ids name the same kind of
// key; the GOST families have separate key agreement ids.
ALG_ID ExchangeAlgFor(Family f) {
  switch (f) {
    case Family::kRsa:
      return CALG_RSA_KEYX;
    case Family::kGost2001:
      return CALG_DH_EL_SF;
    case Family::kGost2012_256:
      return CALG_DH_GR3410_12_256_SF;
    case Family::kGost2012_512:
      return CALG_DH_GR3410_12_512_SF;
  }
  return 0;
}

}  // namespace platform::csp

using namespace platform::csp;

// `key` is read according to `keyType`: a char string, a UTF-16 string, one ALG_ID or two of them.
// The result points into the static table and is not to be freed. Null means no match, a null key
// or an unknown key type.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId) {
  if (!key) return nullptr;
  for (const auto& i : kOidInfo) {
    if (!InGroup(i, groupId)) continue;
    bool match = false;
    switch (keyType) {
      case CRYPT_OID_INFO_OID_KEY:
        match = std::strcmp(i.pszOID, static_cast<const char*>(key)) == 0;
        break;
      case CRYPT_OID_INFO_NAME_KEY:
        match = NameEqualsNoCase(i.pwszName, static_cast<const char16_t*>(key));
        break;
      case CRYPT_OID_INFO_ALGID_KEY:
        match = i.Algid == *static_cast<const ALG_ID*>(key);
        break;
      // The key is a hash id followed by a key algorithm id: {CALG_SHA_256, CALG_RSA_SIGN} finds
      // sha256RSA.
      case CRYPT_OID_INFO_SIGN_KEY: {
        const ALG_ID* pair = static_cast<const ALG_ID*>(key);
        // The size test must come before the read through pbData, which is null in rows built
        // without extra data.
        match = i.dwGroupId == CRYPT_SIGN_ALG_OID_GROUP_ID && i.Algid == pair[0] && i.ExtraInfo.cbData >= 4 &&
                *reinterpret_cast<const DWORD*>(i.ExtraInfo.pbData) == pair[1];
        break;
      }
      default:
        return nullptr;
    }
    // Whether a GOST entry counts is asked only of the entry found: a search for any other
    // algorithm does not load the engine.
    if (match && Registered(i)) return &i;
  }
  return nullptr;
}

// Unlike a search, this asks for the engine at each GOST row of the group, so listing may load it.
// The callback ends the listing by returning FALSE, which is then also the result here.
BOOL CryptEnumOIDInfo(DWORD groupId, DWORD, void* arg, PFN_CRYPT_ENUM_OID_INFO callback) {
  if (!callback) return Fail(ERROR_INVALID_PARAMETER);
  for (const auto& i : kOidInfo) {
    if (!InGroup(i, groupId) || !Registered(i)) continue;
    if (!callback(&i, arg)) return FALSE;
  }
  return TRUE;
}

// For a signature OID this gives its hash: 1.2.840.113549.1.1.11 yields CALG_SHA_256. An unknown
// or null OID gives 0.
ALG_ID CertOIDToAlgId(LPCSTR oid) {
  PCCRYPT_OID_INFO i = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, oid, 0);
  return i ? i->Algid : 0;
}

// An algorithm with no row of its own, such as CALG_RSA_SIGN, which appears only as extra data,
// gives null.
LPCSTR CertAlgIdToOID(ALG_ID algid) {
  PCCRYPT_OID_INFO i = CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &algid, 0);
  return i ? i->pszOID : nullptr;
}
