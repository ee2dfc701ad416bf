// Certificates, CRLs, certificate stores, chains and chain policies, object encoding and name
// strings: the certificate half of the platform's crypto interface, on OpenSSL and on files.
// Owns certificate/CRL contexts (reference counted, with properties), the stores (memory, system
// folders, files, collections) and chain contexts. Integer blobs are little-endian.
#pragma once

#include "platform/base/crypttypes.h"
#include "platform/base/errors.h"
#include "platform/base/types.h"

// ---- Store providers (the platform passes small integers in place of the name) ----
#define SIGMORA_CERT_PROV_ID(n) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(n)))
#define CERT_STORE_PROV_MSG SIGMORA_CERT_PROV_ID(1)
#define CERT_STORE_PROV_MEMORY SIGMORA_CERT_PROV_ID(2)
#define CERT_STORE_PROV_PKCS7 SIGMORA_CERT_PROV_ID(5)
#define CERT_STORE_PROV_SERIALIZED SIGMORA_CERT_PROV_ID(6)
#define CERT_STORE_PROV_FILENAME_A SIGMORA_CERT_PROV_ID(7)
#define CERT_STORE_PROV_FILENAME_W SIGMORA_CERT_PROV_ID(8)
#define CERT_STORE_PROV_FILENAME CERT_STORE_PROV_FILENAME_W
#define CERT_STORE_PROV_SYSTEM_A SIGMORA_CERT_PROV_ID(9)
#define CERT_STORE_PROV_SYSTEM_W SIGMORA_CERT_PROV_ID(10)
#define CERT_STORE_PROV_SYSTEM CERT_STORE_PROV_SYSTEM_W
#define CERT_STORE_PROV_COLLECTION SIGMORA_CERT_PROV_ID(11)

constexpr DWORD CERT_STORE_NO_CRYPT_RELEASE_FLAG = 0x00000001;
constexpr DWORD CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG = 0x00000004;
constexpr DWORD CERT_STORE_DELETE_FLAG = 0x00000010;
constexpr DWORD CERT_STORE_MAXIMUM_ALLOWED_FLAG = 0x00001000;
constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x00002000;
constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
constexpr DWORD CERT_FILE_STORE_COMMIT_FLAG = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0x00FF0000;
constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;

constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;
constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x00000002;

constexpr DWORD CERT_STORE_ADD_NEW = 1;
constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;
constexpr DWORD CERT_STORE_ADD_NEWER = 6;
constexpr DWORD CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES = 7;

constexpr DWORD CERT_STORE_SAVE_AS_STORE = 1;
constexpr DWORD CERT_STORE_SAVE_AS_PKCS7 = 2;
constexpr DWORD CERT_STORE_SAVE_TO_MEMORY = 2;
constexpr DWORD CERT_STORE_SAVE_TO_FILENAME_A = 3;
constexpr DWORD CERT_STORE_SAVE_TO_FILENAME_W = 4;

// CRL verification flags of CertGetCRLFromStore.
constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x00000001;
constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x00000002;

// ---- Context properties ----
constexpr DWORD CERT_KEY_PROV_HANDLE_PROP_ID = 1;
constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;
constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
constexpr DWORD CERT_KEY_CONTEXT_PROP_ID = 5;
constexpr DWORD CERT_KEY_SPEC_PROP_ID = 6;
constexpr DWORD CERT_ENHKEY_USAGE_PROP_ID = 9;
constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;
constexpr DWORD CERT_DESCRIPTION_PROP_ID = 13;
constexpr DWORD CERT_SIGNATURE_HASH_PROP_ID = 15;
constexpr DWORD CERT_ARCHIVED_PROP_ID = 19;
constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20;
constexpr DWORD CERT_FIRST_USER_PROP_ID = 0x00008000;
constexpr DWORD CERT_LAST_USER_PROP_ID = 0x0000FFFF;
constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x40000000;

// Value of CERT_KEY_CONTEXT_PROP_ID: a cached provider handle, never written to disk.
struct CERT_KEY_CONTEXT {
  DWORD cbSize;
  HCRYPTPROV hCryptProv;
  DWORD dwKeySpec;
};
using PCERT_KEY_CONTEXT = CERT_KEY_CONTEXT*;

// ---- Find types ----
constexpr DWORD CERT_COMPARE_SHIFT = 16;
constexpr DWORD CERT_INFO_ISSUER_FLAG = 4;
constexpr DWORD CERT_INFO_SUBJECT_FLAG = 7;
constexpr DWORD CERT_FIND_ANY = 0;
constexpr DWORD CERT_FIND_SHA1_HASH = 1u << 16;
constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
constexpr DWORD CERT_FIND_SUBJECT_NAME = (2u << 16) | CERT_INFO_SUBJECT_FLAG;
constexpr DWORD CERT_FIND_ISSUER_NAME = (2u << 16) | CERT_INFO_ISSUER_FLAG;
constexpr DWORD CERT_FIND_MD5_HASH = 4u << 16;
constexpr DWORD CERT_FIND_PUBLIC_KEY = 6u << 16;
constexpr DWORD CERT_FIND_SUBJECT_STR_A = (7u << 16) | CERT_INFO_SUBJECT_FLAG;
constexpr DWORD CERT_FIND_ISSUER_STR_A = (7u << 16) | CERT_INFO_ISSUER_FLAG;
constexpr DWORD CERT_FIND_SUBJECT_STR_W = (8u << 16) | CERT_INFO_SUBJECT_FLAG;
constexpr DWORD CERT_FIND_ISSUER_STR_W = (8u << 16) | CERT_INFO_ISSUER_FLAG;
constexpr DWORD CERT_FIND_SUBJECT_STR = CERT_FIND_SUBJECT_STR_W;
constexpr DWORD CERT_FIND_ISSUER_STR = CERT_FIND_ISSUER_STR_W;
constexpr DWORD CERT_FIND_KEY_SPEC = 9u << 16;
constexpr DWORD CERT_FIND_SUBJECT_CERT = 11u << 16;
constexpr DWORD CERT_FIND_ISSUER_OF = 12u << 16;
constexpr DWORD CERT_FIND_EXISTING = 13u << 16;
constexpr DWORD CERT_FIND_KEY_IDENTIFIER = 15u << 16;
constexpr DWORD CERT_FIND_CERT_ID = 16u << 16;

// CRL find types.
constexpr DWORD CRL_FIND_ANY = 0;
constexpr DWORD CRL_FIND_ISSUED_BY = 1;
constexpr DWORD CRL_FIND_EXISTING = 2;

struct CERT_ISSUER_SERIAL_NUMBER {
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;
};
using PCERT_ISSUER_SERIAL_NUMBER = CERT_ISSUER_SERIAL_NUMBER*;

constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
constexpr DWORD CERT_ID_SHA1_HASH = 3;

struct CERT_ID {
  DWORD dwIdChoice;
  union {
    CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
    CRYPT_HASH_BLOB KeyId;
    CRYPT_HASH_BLOB HashId;
  };
};
using PCERT_ID = CERT_ID*;

// ---- Stores ----
// System stores are folders <UserHome|MachineHome>/stores/<name>/ (an existing folder is matched
// without case; a missing one is made unless CERT_STORE_OPEN_EXISTING_FLAG): <SHA-1>.cer and
// <SHA-1>.crl hold the DER, <SHA-1>.prop the certificate's properties; every change is written
// atomically, files that do not hold what their name says are skipped and left alone. File stores
// (a DER or PEM certificate or CRL, PEM/Base64/DER PKCS #7 in BER or DER, a serialized store) are
// read whole at open and never written back. CERT_STORE_PROV_PKCS7 and _SERIALIZED take a
// CRYPT_DATA_BLOB; _MSG needs the loader the message layer registers.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv,
                         DWORD dwFlags, const void* pvPara);
HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY hProv, LPCSTR szSubsystemProtocol);
// A store of the bytes a file store would hold (the content of a pipe or FIFO read into memory),
// read as CERT_STORE_PROV_FILENAME reads a file; CERT_STORE_READONLY_FLAG is the one flag taken.
HCERTSTORE SigmoraOpenFileBytesStore(const BYTE* pbData, DWORD cbData, DWORD dwFlags);
HCERTSTORE CertDuplicateStore(HCERTSTORE hCertStore);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD dwUpdateFlags,
                              DWORD dwPriority);
BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD dwEncodingType, DWORD dwSaveAs, DWORD dwSaveTo,
                   void* pvSaveToPara, DWORD dwFlags);

// Loader for CERT_STORE_PROV_MSG: the message layer registers a function that adds the
// certificates and CRLs of a message handle to a store. Without one, opening fails.
using PFN_SIGMORA_MSG_STORE_LOADER = BOOL (*)(HCRYPTMSG hMsg, HCERTSTORE hStore);
void SigmoraRegisterMsgStoreLoader(PFN_SIGMORA_MSG_STORE_LOADER loader);
// Called when a context holding CERT_KEY_CONTEXT_PROP_ID or CERT_KEY_PROV_HANDLE_PROP_ID is
// freed, so the provider layer can release the cached handle.
using PFN_SIGMORA_RELEASE_PROV = void (*)(HCRYPTPROV hProv);
void SigmoraRegisterProvReleaser(PFN_SIGMORA_RELEASE_PROV release);

// ---- Certificate contexts ----
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                      const BYTE* pbCertEncoded, DWORD cbCertEncoded,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppCertContext);
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext);
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                          DWORD dwFindFlags, DWORD dwFindType, const void* pvFindPara,
                                          PCCERT_CONTEXT pPrevCertContext);
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType,
                                                  PCERT_INFO pCertId);

DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId);
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData);

// ---- CRL contexts ----
PCCRL_CONTEXT CertCreateCRLContext(DWORD dwCertEncodingType, const BYTE* pbCrlEncoded, DWORD cbCrlEncoded);
PCCRL_CONTEXT CertDuplicateCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL CertFreeCRLContext(PCCRL_CONTEXT pCrlContext);
BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext);
BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, const BYTE* pbCrlEncoded,
                              DWORD cbCrlEncoded, DWORD dwAddDisposition, PCCRL_CONTEXT* ppCrlContext);
BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext);
PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrevCrlContext);
PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
                                 DWORD dwFindType, const void* pvFindPara, PCCRL_CONTEXT pPrevCrlContext);
PCCRL_CONTEXT CertGetCRLFromStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pIssuerContext,
                                  PCCRL_CONTEXT pPrevCrlContext, DWORD* pdwFlags);

// ---- Comparisons and small helpers ----
BOOL CertCompareCertificate(DWORD dwCertEncodingType, PCERT_INFO pCertId1, PCERT_INFO pCertId2);
BOOL CertCompareCertificateName(DWORD dwCertEncodingType, PCERT_NAME_BLOB pCertName1,
                                PCERT_NAME_BLOB pCertName2);
BOOL CertCompareIntegerBlob(PCRYPT_INTEGER_BLOB pInt1, PCRYPT_INTEGER_BLOB pInt2);
BOOL CertComparePublicKeyInfo(DWORD dwCertEncodingType, PCERT_PUBLIC_KEY_INFO pPublicKey1,
                              PCERT_PUBLIC_KEY_INFO pPublicKey2);
// Key usage bits of the certificate; FALSE with last error 0 when it has no key-usage extension.
BOOL CertGetIntendedKeyUsage(DWORD dwCertEncodingType, PCERT_INFO pCertInfo, BYTE* pbKeyUsage,
                             DWORD cbKeyUsage);
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions, CERT_EXTENSION rgExtensions[]);

constexpr BYTE CERT_DIGITAL_SIGNATURE_KEY_USAGE = 0x80;
constexpr BYTE CERT_NON_REPUDIATION_KEY_USAGE = 0x40;
constexpr BYTE CERT_KEY_ENCIPHERMENT_KEY_USAGE = 0x20;
constexpr BYTE CERT_DATA_ENCIPHERMENT_KEY_USAGE = 0x10;
constexpr BYTE CERT_KEY_AGREEMENT_KEY_USAGE = 0x08;
constexpr BYTE CERT_KEY_CERT_SIGN_KEY_USAGE = 0x04;
constexpr BYTE CERT_CRL_SIGN_KEY_USAGE = 0x02;

// ---- Names ----
constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
constexpr DWORD CERT_OID_NAME_STR = 2;
constexpr DWORD CERT_X500_NAME_STR = 3;
constexpr DWORD CERT_NAME_STR_SEMICOLON_FLAG = 0x40000000;
constexpr DWORD CERT_NAME_STR_NO_PLUS_FLAG = 0x20000000;
constexpr DWORD CERT_NAME_STR_NO_QUOTING_FLAG = 0x10000000;
constexpr DWORD CERT_NAME_STR_CRLF_FLAG = 0x08000000;
constexpr DWORD CERT_NAME_STR_COMMA_FLAG = 0x04000000;
constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;
constexpr DWORD CERT_NAME_STR_ENABLE_UTF8_UNICODE_FLAG = 0x00040000;

DWORD CertNameToStrA(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPSTR psz, DWORD csz);
DWORD CertNameToStrW(DWORD dwCertEncodingType, PCERT_NAME_BLOB pName, DWORD dwStrType, LPWSTR psz, DWORD csz);
BOOL CertStrToNameA(DWORD dwCertEncodingType, LPCSTR pszX500, DWORD dwStrType, void* pvReserved,
                    BYTE* pbEncoded, DWORD* pcbEncoded, LPCSTR* ppszError);
BOOL CertStrToNameW(DWORD dwCertEncodingType, LPCWSTR pszX500, DWORD dwStrType, void* pvReserved,
                    BYTE* pbEncoded, DWORD* pcbEncoded, LPCWSTR* ppszError);

constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
constexpr DWORD CERT_NAME_RDN_TYPE = 2;
constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;
DWORD CertGetNameStringA(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags, void* pvTypePara,
                         LPSTR pszNameString, DWORD cchNameString);

// ---- Base64 and hex text ----
constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x00000000;
constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
constexpr DWORD CRYPT_STRING_BINARY = 0x00000002;
constexpr DWORD CRYPT_STRING_BASE64REQUESTHEADER = 0x00000003;
constexpr DWORD CRYPT_STRING_HEX = 0x00000004;
constexpr DWORD CRYPT_STRING_BASE64_ANY = 0x00000006;
constexpr DWORD CRYPT_STRING_ANY = 0x00000007;
constexpr DWORD CRYPT_STRING_BASE64X509CRLHEADER = 0x00000009;
constexpr DWORD CRYPT_STRING_HEXRAW = 0x0000000C;
constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

BOOL CryptBinaryToStringA(const BYTE* pbBinary, DWORD cbBinary, DWORD dwFlags, LPSTR pszString, DWORD* pcchString);
BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);
BOOL CryptStringToBinaryW(LPCWSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);

// ---- Object encoding ----
#define SIGMORA_STRUCT_TYPE(n) (reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(n)))
#define X509_CERT SIGMORA_STRUCT_TYPE(1)
#define X509_CERT_TO_BE_SIGNED SIGMORA_STRUCT_TYPE(2)
#define X509_CERT_REQUEST_TO_BE_SIGNED SIGMORA_STRUCT_TYPE(4)
#define SIGMORA_X509_EXTENSIONS SIGMORA_STRUCT_TYPE(5)
// OpenSSL's x509.h declares a type named X509_EXTENSIONS; it is read here first, so the header
// order of a source does not matter. OpenSSL's type is then only reachable as
// STACK_OF(X509_EXTENSION), and the platform's name means the structure type.
#include <openssl/x509.h>
#if __has_include(<openssl/cmp.h>)
#include <openssl/cmp.h>  // declares functions on OpenSSL's X509_EXTENSIONS too
#endif
#define X509_EXTENSIONS SIGMORA_X509_EXTENSIONS
#define X509_PUBLIC_KEY_INFO SIGMORA_STRUCT_TYPE(8)
#define X509_KEY_USAGE SIGMORA_STRUCT_TYPE(14)
#define PKCS_ATTRIBUTE SIGMORA_STRUCT_TYPE(22)
#define X509_MULTI_BYTE_INTEGER SIGMORA_STRUCT_TYPE(28)
#define X509_SEQUENCE_OF_ANY SIGMORA_STRUCT_TYPE(34)
#define X509_ENHANCED_KEY_USAGE SIGMORA_STRUCT_TYPE(36)
#define CMS_SIGNER_INFO SIGMORA_STRUCT_TYPE(501)
#define szOID_KEY_USAGE "2.5.29.15"
#define szOID_ENHANCED_KEY_USAGE "2.5.29.37"
#define szOID_PKIX_KP_TIMESTAMP_SIGNING "1.3.6.1.5.5.7.3.8"

constexpr DWORD CRYPT_ENCODE_ALLOC_FLAG = 0x8000;
// X509_CERT keeps CERT_SIGNED_CONTENT_INFO.Signature in reversed (little-endian) byte order, as
// the platform's signing functions produce it; these flags take and give the DER order instead.
constexpr DWORD CRYPT_ENCODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG = 0x8;
constexpr DWORD CRYPT_DECODE_NO_SIGNATURE_BYTE_REVERSAL_FLAG = 0x8;
constexpr DWORD CRYPT_DECODE_NOCOPY_FLAG = 0x1;
constexpr DWORD CRYPT_DECODE_SHARE_OID_STRING_FLAG = 0x4;
constexpr DWORD CRYPT_DECODE_ALLOC_FLAG = 0x8000;

struct CRYPT_SEQUENCE_OF_ANY {
  DWORD cValue;
  PCRYPT_DER_BLOB rgValue;
};
using PCRYPT_SEQUENCE_OF_ANY = CRYPT_SEQUENCE_OF_ANY*;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
using PCERT_ENHKEY_USAGE = CERT_ENHKEY_USAGE*;
using CTL_USAGE = CERT_ENHKEY_USAGE;

// A CMS SignerInfo as CryptDecodeObject(CMS_SIGNER_INFO) gives it (also what the message
// functions return for a signer).
struct CMSG_CMS_SIGNER_INFO {
  DWORD dwVersion;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};
using PCMSG_CMS_SIGNER_INFO = CMSG_CMS_SIGNER_INFO*;

struct CERT_SIGNED_CONTENT_INFO {
  CRYPT_DER_BLOB ToBeSigned;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CRYPT_BIT_BLOB Signature;
};
using PCERT_SIGNED_CONTENT_INFO = CERT_SIGNED_CONTENT_INFO*;

constexpr DWORD CERT_REQUEST_V1 = 0;
struct CERT_REQUEST_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  DWORD cAttribute;
  PCRYPT_ATTRIBUTE rgAttribute;
};
using PCERT_REQUEST_INFO = CERT_REQUEST_INFO*;

constexpr DWORD CERT_V1 = 0;
constexpr DWORD CERT_V2 = 1;
constexpr DWORD CERT_V3 = 2;

// Allocation callbacks for the *_ALLOC_FLAG forms; without them the result is malloc'ed and is
// released with free().
struct CRYPT_ENCODE_PARA {
  DWORD cbSize;
  void* (*pfnAlloc)(size_t cbSize);
  void (*pfnFree)(void* pv);
};
using PCRYPT_ENCODE_PARA = CRYPT_ENCODE_PARA*;
using CRYPT_DECODE_PARA = CRYPT_ENCODE_PARA;
using PCRYPT_DECODE_PARA = CRYPT_ENCODE_PARA*;

BOOL CryptEncodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                       BYTE* pbEncoded, DWORD* pcbEncoded);
BOOL CryptEncodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const void* pvStructInfo,
                         DWORD dwFlags, PCRYPT_ENCODE_PARA pEncodePara, void* pvEncoded, DWORD* pcbEncoded);
BOOL CryptDecodeObject(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded, DWORD cbEncoded,
                       DWORD dwFlags, void* pvStructInfo, DWORD* pcbStructInfo);
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, LPCSTR lpszStructType, const BYTE* pbEncoded,
                         DWORD cbEncoded, DWORD dwFlags, PCRYPT_DECODE_PARA pDecodePara, void* pvStructInfo,
                         DWORD* pcbStructInfo);

// ---- Chains ----
#define HCCE_CURRENT_USER (static_cast<HCERTCHAINENGINE>(nullptr))
#define HCCE_LOCAL_MACHINE (reinterpret_cast<HCERTCHAINENGINE>(static_cast<uintptr_t>(1)))

constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;

constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
constexpr DWORD CERT_TRUST_IS_COMPLEX_CHAIN = 0x00010000;

constexpr DWORD CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x00000100;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};
using PCERT_TRUST_STATUS = CERT_TRUST_STATUS*;

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

struct CERT_REVOCATION_INFO;
struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  CERT_REVOCATION_INFO* pRevocationInfo;
  PCERT_ENHKEY_USAGE pIssuanceUsage;
  PCERT_ENHKEY_USAGE pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
  DWORD dwCreateFlags;
  GUID ChainId;
};
using PCERT_CHAIN_CONTEXT = CERT_CHAIN_CONTEXT*;

// Anchors: the user's "Root" store, then the machine's (only the machine's for HCCE_LOCAL_MACHINE).
// Intermediates: the "CA" stores, the additional store and the certificate's own store. Errors of
// every element are collected (OpenSSL's verification at pTime, or now); revocation comes from the
// CRLs of the same stores, else from those the certificate's CRL distribution points name, fetched
// over http(s) once per URL and run (not with CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY nor with
// SIGMORA_OFFLINE=1): no usable CRL gives REVOCATION_STATUS_UNKNOWN | IS_OFFLINE_REVOCATION, but a
// fetch the process could not make for want of descriptors or memory fails the call with
// ERROR_TOO_MANY_OPEN_FILES or ERROR_NOT_ENOUGH_MEMORY (unless a certificate of the chain is
// revoked). A missing issuer gives IS_PARTIAL_CHAIN | IS_UNTRUSTED_ROOT; chains
// longer than 50 certificates are cut (IS_PARTIAL_CHAIN).
BOOL CertGetCertificateChain(HCERTCHAINENGINE hChainEngine, PCCERT_CONTEXT pCertContext, LPFILETIME pTime,
                             HCERTSTORE hAdditionalStore, PCERT_CHAIN_PARA pChainPara, DWORD dwFlags,
                             LPVOID pvReserved, PCCERT_CHAIN_CONTEXT* ppChainContext);
PCCERT_CHAIN_CONTEXT CertDuplicateCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT pChainContext);

#define CERT_CHAIN_POLICY_BASE SIGMORA_CERT_PROV_ID(1)
#define CERT_CHAIN_POLICY_BASIC_CONSTRAINTS SIGMORA_CERT_PROV_ID(5)
// The installable policy that judges a time-stamping authority's chain at the stamp's time
// (pvExtraPolicyPara: SIGMORA_TSP_POLICY_PARA). The chain is built again at that time, revocation
// checked for every certificate but the root from the CRLs of the stores (a CRL issued later
// still speaks for that time; revocations dated after it do not count). dwError, first that
// applies: TRUST_E_CERT_SIGNATURE, CRYPT_E_REVOKED, CERT_E_CHAINING (incomplete),
// CERT_E_UNTRUSTEDROOT, CERT_E_EXPIRED (outside validity at that time), CERT_E_WRONG_USAGE (no
// id-kp-timeStamping in the authority's extended key usage), TRUST_E_BASIC_CONSTRAINTS,
// CERT_E_CRITICAL, CRYPT_E_REVOCATION_OFFLINE (no usable CRL; the CERT_CHAIN_POLICY_IGNORE_*_REV_
// UNKNOWN flags waive it); else 0. Other dwFlags bits (the caller's 0x20000) change nothing.
#define SIGMORA_TSP_CHAIN_POLICY "{AF74EE92-A059-492F-9B4B-EAD239B22A1B}"

constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_TIME_VALID_FLAG = 0x00000001;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_INVALID_BASIC_CONSTRAINTS_FLAG = 0x00000008;
constexpr DWORD CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG = 0x00000010;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_WRONG_USAGE_FLAG = 0x00000020;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG = 0x00000100;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG = 0x00000400;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG = 0x00000800;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS = 0x00000F00;
constexpr DWORD CERT_CHAIN_POLICY_IGNORE_NOT_SUPPORTED_CRITICAL_EXT_FLAG = 0x00002000;

struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};
using PCERT_CHAIN_POLICY_PARA = CERT_CHAIN_POLICY_PARA*;

struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};
using PCERT_CHAIN_POLICY_STATUS = CERT_CHAIN_POLICY_STATUS*;

// Extra parameter block of the time-stamp policy: the time at which the chain is judged.
struct SIGMORA_TSP_POLICY_PARA {
  DWORD cbSize;
  const FILETIME* pGenTime;
};

BOOL CertVerifyCertificateChainPolicy(LPCSTR pszPolicyOID, PCCERT_CHAIN_CONTEXT pChainContext,
                                      PCERT_CHAIN_POLICY_PARA pPolicyPara,
                                      PCERT_CHAIN_POLICY_STATUS pPolicyStatus);
