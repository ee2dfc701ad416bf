// The cryptographic service providers: provider types and providers, contexts and key containers,
// hashes, key pairs, signatures, random numbers and the OID/ALG_ID information table, with the
// platform's constants, flags and error codes. Backed by OpenSSL 3 (GOST through Debian's GOST
// engine, loaded here; SIGMORA_NO_GOST=1 leaves it unloaded and the GOST algorithms unsupported).
// Every failure sets the thread's last error; handles are reference counted and thread-safe.
#pragma once

#include "platform/base/crypttypes.h"
#include "platform/base/types.h"

// Provider types.
constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD PROV_RSA_AES = 24;
constexpr DWORD PROV_GOST_2001_DH = 75;
constexpr DWORD PROV_GOST_2012_256 = 80;
constexpr DWORD PROV_GOST_2012_512 = 81;

// CryptAcquireContext flags.
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
constexpr DWORD CRYPT_SILENT = 0x00000040;
constexpr DWORD CRYPT_DEFAULT_CONTAINER_OPTIONAL = 0x00000080;

// CryptGetDefaultProvider flags.
constexpr DWORD CRYPT_MACHINE_DEFAULT = 0x00000001;
constexpr DWORD CRYPT_USER_DEFAULT = 0x00000002;

// Provider parameters.
constexpr DWORD PP_ENUMALGS = 1;
constexpr DWORD PP_ENUMCONTAINERS = 2;
constexpr DWORD PP_IMPTYPE = 3;
constexpr DWORD PP_NAME = 4;
constexpr DWORD PP_VERSION = 5;
constexpr DWORD PP_CONTAINER = 6;
constexpr DWORD PP_PROVTYPE = 16;
constexpr DWORD PP_ENUMALGS_EX = 22;
constexpr DWORD PP_KEYEXCHANGE_PIN = 32;
constexpr DWORD PP_SIGNATURE_PIN = 33;
constexpr DWORD PP_UNIQUE_CONTAINER = 36;
constexpr DWORD CRYPT_FIRST = 1;
constexpr DWORD CRYPT_NEXT = 2;
constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;

// Key specs and key generation flags.
constexpr DWORD AT_KEYEXCHANGE = 1;
constexpr DWORD AT_SIGNATURE = 2;
constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;
constexpr DWORD CRYPT_USER_PROTECTED = 0x00000002;

// Hash and key parameters.
constexpr DWORD HP_ALGID = 0x0001;
constexpr DWORD HP_HASHVAL = 0x0002;
constexpr DWORD HP_HASHSIZE = 0x0004;
constexpr DWORD KP_ALGID = 7;
constexpr DWORD KP_BLOCKLEN = 8;
constexpr DWORD KP_KEYLEN = 9;
constexpr DWORD KP_CERTIFICATE = 26;

// CryptSignHash / CryptVerifySignature flags.
constexpr DWORD CRYPT_NOHASHOID = 0x00000001;

// ALG_ID classes and values.
constexpr ALG_ID ALG_CLASS_ANY = 0;
constexpr ALG_ID ALG_CLASS_SIGNATURE = 1u << 13;
constexpr ALG_ID ALG_CLASS_MSG_ENCRYPT = 2u << 13;
constexpr ALG_ID ALG_CLASS_DATA_ENCRYPT = 3u << 13;
constexpr ALG_ID ALG_CLASS_HASH = 4u << 13;
constexpr ALG_ID ALG_CLASS_KEY_EXCHANGE = 5u << 13;
constexpr ALG_ID ALG_CLASS_MASK = 7u << 13;
#define GET_ALG_CLASS(x) ((x) & (7u << 13))

constexpr ALG_ID CALG_MD5 = 0x00008003;
constexpr ALG_ID CALG_SHA1 = 0x00008004;
constexpr ALG_ID CALG_SHA = CALG_SHA1;
constexpr ALG_ID CALG_SHA_256 = 0x0000800C;
constexpr ALG_ID CALG_SHA_384 = 0x0000800D;
constexpr ALG_ID CALG_SHA_512 = 0x0000800E;
constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400;
constexpr ALG_ID CALG_3DES = 0x00006603;
constexpr ALG_ID CALG_AES_128 = 0x0000660E;
constexpr ALG_ID CALG_AES_192 = 0x0000660F;
constexpr ALG_ID CALG_AES_256 = 0x00006610;
// GOST algorithms.
constexpr ALG_ID CALG_GR3411 = 0x0000801E;
constexpr ALG_ID CALG_GR3411_2012_256 = 0x00008021;
constexpr ALG_ID CALG_GR3411_2012_512 = 0x00008022;
constexpr ALG_ID CALG_G28147 = 0x0000661E;
constexpr ALG_ID CALG_GR3410EL = 0x00002E23;
constexpr ALG_ID CALG_GR3410_12_256 = 0x00002E49;
constexpr ALG_ID CALG_GR3410_12_512 = 0x00002E3D;
constexpr ALG_ID CALG_DH_EL_SF = 0x0000AA24;
constexpr ALG_ID CALG_DH_GR3410_12_256_SF = 0x0000AA46;
constexpr ALG_ID CALG_DH_GR3410_12_512_SF = 0x0000AA42;

struct PROV_ENUMALGS {
  ALG_ID aiAlgid;
  DWORD dwBitLen;
  DWORD dwNameLen;
  CHAR szName[20];
};
static_assert(sizeof(PROV_ENUMALGS) == 32);

struct PROV_ENUMALGS_EX {
  ALG_ID aiAlgid;
  DWORD dwDefaultLen;
  DWORD dwMinLen;
  DWORD dwMaxLen;
  DWORD dwProtocols;
  DWORD dwNameLen;
  CHAR szName[20];
  DWORD dwLongNameLen;
  CHAR szLongName[40];
};
static_assert(sizeof(PROV_ENUMALGS_EX) == 88);

// OID information.
constexpr DWORD CRYPT_HASH_ALG_OID_GROUP_ID = 1;
constexpr DWORD CRYPT_ENCRYPT_ALG_OID_GROUP_ID = 2;
constexpr DWORD CRYPT_PUBKEY_ALG_OID_GROUP_ID = 3;
constexpr DWORD CRYPT_SIGN_ALG_OID_GROUP_ID = 4;
constexpr DWORD CRYPT_OID_INFO_OID_KEY = 1;
constexpr DWORD CRYPT_OID_INFO_NAME_KEY = 2;
constexpr DWORD CRYPT_OID_INFO_ALGID_KEY = 3;
constexpr DWORD CRYPT_OID_INFO_SIGN_KEY = 4;

using PFN_CRYPT_ENUM_OID_INFO = BOOL (*)(PCCRYPT_OID_INFO info, void* arg);

// Providers and provider types.
BOOL CryptAcquireContextA(HCRYPTPROV* prov, LPCSTR container, LPCSTR provider, DWORD provType, DWORD flags);
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD provType, DWORD flags);
BOOL CryptContextAddRef(HCRYPTPROV prov, DWORD* reserved, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* cbData, DWORD flags);
BOOL CryptSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
// Name sizes are in bytes for both forms, the terminator included.
BOOL CryptEnumProviderTypesA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR typeName, DWORD* cbTypeName);
BOOL CryptEnumProviderTypesW(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPWSTR typeName, DWORD* cbTypeName);
BOOL CryptEnumProvidersA(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPSTR provName, DWORD* cbProvName);
BOOL CryptEnumProvidersW(DWORD index, DWORD* reserved, DWORD flags, DWORD* provType, LPWSTR provName, DWORD* cbProvName);
BOOL CryptGetDefaultProviderA(DWORD provType, DWORD* reserved, DWORD flags, LPSTR provName, DWORD* cbProvName);
BOOL CryptGetDefaultProviderW(DWORD provType, DWORD* reserved, DWORD flags, LPWSTR provName, DWORD* cbProvName);

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD len, BYTE* buffer);

// Hashes.
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD len, DWORD flags);
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* cbData, DWORD flags);
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
BOOL CryptDuplicateHash(HCRYPTHASH hash, DWORD* reserved, DWORD flags, HCRYPTHASH* copy);
BOOL CryptDestroyHash(HCRYPTHASH hash);
BOOL CryptHashCertificate(HCRYPTPROV_LEGACY prov, ALG_ID algid, DWORD flags, const BYTE* encoded, DWORD cbEncoded,
                          BYTE* computedHash, DWORD* cbComputedHash);

// Signatures come out and go in as the platform's blobs: little-endian (the byte-reverse of the
// big-endian RSA value and of the s || r GOST value).
BOOL CryptSignHashA(HCRYPTHASH hash, DWORD keySpec, LPCSTR description, DWORD flags, BYTE* signature, DWORD* cbSignature);
BOOL CryptSignHashW(HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags, BYTE* signature, DWORD* cbSignature);
BOOL CryptVerifySignatureA(HCRYPTHASH hash, const BYTE* signature, DWORD cbSignature, HCRYPTKEY pubKey,
                           LPCSTR description, DWORD flags);
BOOL CryptVerifySignatureW(HCRYPTHASH hash, const BYTE* signature, DWORD cbSignature, HCRYPTKEY pubKey,
                           LPCWSTR description, DWORD flags);

// Keys.
BOOL CryptGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key);
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* cbData, DWORD flags);
BOOL CryptSetKeyParam(HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
BOOL CryptDestroyKey(HCRYPTKEY key);
// Ours: opens the private key of (provider, key spec) now, as its first use would (reading the
// container's key file, asking for the PIN the provider may ask for), and keeps it with the
// provider. A run that signs many files opens it once before it opens any of them, so its open
// never competes with theirs for descriptors.
BOOL SigmoraOpenPrivateKey(HCRYPTPROV prov, DWORD keySpec);
BOOL CryptExportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keySpec, DWORD encodingType,
                              CERT_PUBLIC_KEY_INFO* info, DWORD* cbInfo);
BOOL CryptExportPublicKeyInfoEx(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keySpec, DWORD encodingType,
                                LPSTR pubKeyOid, DWORD flags, void* auxInfo, CERT_PUBLIC_KEY_INFO* info, DWORD* cbInfo);
BOOL CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encodingType, const CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* key);
BOOL CryptImportPublicKeyInfoEx(HCRYPTPROV prov, DWORD encodingType, const CERT_PUBLIC_KEY_INFO* info, ALG_ID algid,
                                DWORD flags, void* auxInfo, HCRYPTKEY* key);

// Private keys of certificates (through their CERT_KEY_PROV_INFO_PROP_ID) and signed encodings.
constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x00000001;
constexpr DWORD CRYPT_ACQUIRE_USE_PROV_INFO_FLAG = 0x00000002;
constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x00000004;
constexpr DWORD CRYPT_ACQUIRE_NO_HEALING = 0x00000008;
constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;
// With CRYPT_ACQUIRE_CACHE_FLAG the handle is kept with the certificate context (released when the
// context goes) and *callerFree is FALSE; otherwise the caller releases it.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* prov, DWORD* keySpec, BOOL* callerFree);
// Encodes `structType` (X509_CERT_TO_BE_SIGNED, X509_CERT_REQUEST_TO_BE_SIGNED), signs it with the
// provider's key and gives the signed DER (size protocol).
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keySpec, DWORD encodingType,
                                   LPCSTR structType, const void* info, PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm,
                                   const void* hashAuxInfo, BYTE* encoded, DWORD* cbEncoded);

// The OID information table (hash, encryption, public-key and signature groups). Signature entries
// carry the hash ALG_ID in Algid and the public-key ALG_ID as the first DWORD of ExtraInfo.
PCCRYPT_OID_INFO CryptFindOIDInfo(DWORD keyType, const void* key, DWORD groupId);
BOOL CryptEnumOIDInfo(DWORD groupId, DWORD flags, void* arg, PFN_CRYPT_ENUM_OID_INFO callback);
// The ALG_ID of the first table entry with the OID (a signature OID gives its hash), 0 when unknown;
// the OID of the first entry with the ALG_ID, null when unknown.
ALG_ID CertOIDToAlgId(LPCSTR oid);
LPCSTR CertAlgIdToOID(ALG_ID algid);

struct evp_pkey_st;

namespace platform::csp {

// The private key that goes with a certificate (its key provider information), as an OpenSSL key
// with a reference of its own, for presenting the certificate in a TLS handshake. Never prompts: a
// key whose container needs a PIN that was not given fails. Null with the platform's last error.
evp_pkey_st* CertificatePrivateKey(PCCERT_CONTEXT cert);

}  // namespace platform::csp
