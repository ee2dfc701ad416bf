// The data structures shared by the provider, certificate, message and encoding stand-ins:
// blobs, algorithm identifiers, public-key info, extensions, attributes, certificate and CRL
// contexts, with the platform's layouts and constant values. Integer blobs are little-endian.
#pragma once

#include "platform/base/types.h"

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using HCRYPTPROV_LEGACY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCERTSTORE = void*;
using HCRYPTMSG = void*;
using HCERTCHAINENGINE = void*;

// The two encoding types occupy separate halves of a DWORD, so one value can carry both: OR-ed
// together they give 0x00010001.
constexpr DWORD X509_ASN_ENCODING = 0x00000001;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// A byte count and a bare pointer, with nothing here to free or copy the bytes: copying the struct
// copies only the pointer, and both copies then name the same memory.
struct CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_UINT_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using PCERT_NAME_BLOB = CRYPTOAPI_BLOB*;
using CERT_RDN_VALUE_BLOB = CRYPTOAPI_BLOB;
using CERT_BLOB = CRYPTOAPI_BLOB;
using CRL_BLOB = CRYPTOAPI_BLOB;
using DATA_BLOB = CRYPTOAPI_BLOB;
using PDATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DATA_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DATA_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_HASH_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_HASH_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_DIGEST_BLOB = CRYPTOAPI_BLOB;
using CRYPT_DER_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_DER_BLOB = CRYPTOAPI_BLOB*;
using CRYPT_ATTR_BLOB = CRYPTOAPI_BLOB;
using PCRYPT_ATTR_BLOB = CRYPTOAPI_BLOB*;

// A bit string, whose length need not be a multiple of eight: cbData counts the bytes, and
// cUnusedBits the low bits of the last byte that do not belong to the value. Two bytes with
// cUnusedBits 3 hold 13 bits.
struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};
using PCRYPT_BIT_BLOB = CRYPT_BIT_BLOB*;

struct CRYPT_ALGORITHM_IDENTIFIER {
  // The object identifier as dotted decimal text, not in its encoded form.
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
};
using PCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER*;

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  // The key's encoded bits; how they are to be read depends on Algorithm, parameters included.
  CRYPT_BIT_BLOB PublicKey;
};
using PCERT_PUBLIC_KEY_INFO = CERT_PUBLIC_KEY_INFO*;

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  // The extension's own encoded value, to be decoded according to pszObjId.
  CRYPT_OBJID_BLOB Value;
};
using PCERT_EXTENSION = CERT_EXTENSION*;

struct CERT_EXTENSIONS {
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCERT_EXTENSIONS = CERT_EXTENSIONS*;

struct CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  // Points to cValue blobs, since one attribute may carry several values, each encoded separately.
  PCRYPT_ATTR_BLOB rgValue;
};
using PCRYPT_ATTRIBUTE = CRYPT_ATTRIBUTE*;

struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  PCRYPT_ATTRIBUTE rgAttr;
};
using PCRYPT_ATTRIBUTES = CRYPT_ATTRIBUTES*;

struct CERT_INFO {
  // Counted from zero as in the encoded certificate: 0 is version 1 and 2 is version 3.
  DWORD dwVersion;
  // Least significant byte first, the reverse of the encoded order: serial number 0x0102 is held
  // as 02 01, so printing it the usual way means walking from the end.
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCERT_INFO = CERT_INFO*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  // The certificate as encoded, cbCertEncoded bytes long; pCertInfo holds the decoded fields of
  // the same certificate, so the two must stay in step.
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

// One revoked certificate, named by serial number only; the issuer stands once, in the CRL_INFO
// that lists the entry.
struct CRL_ENTRY {
  CRYPT_INTEGER_BLOB SerialNumber;
  FILETIME RevocationDate;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCRL_ENTRY = CRL_ENTRY*;

struct CRL_INFO {
  DWORD dwVersion;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME ThisUpdate;
  FILETIME NextUpdate;
  DWORD cCRLEntry;
  PCRL_ENTRY rgCRLEntry;
  DWORD cExtension;
  PCERT_EXTENSION rgExtension;
};
using PCRL_INFO = CRL_INFO*;

struct CRL_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCrlEncoded;
  DWORD cbCrlEncoded;
  PCRL_INFO pCrlInfo;
  HCERTSTORE hCertStore;
};
using PCRL_CONTEXT = CRL_CONTEXT*;
using PCCRL_CONTEXT = const CRL_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};
using PCRYPT_KEY_PROV_PARAM = CRYPT_KEY_PROV_PARAM*;

struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  PCRYPT_KEY_PROV_PARAM rgProvParam;
  DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

struct CRYPT_OID_INFO {
  DWORD cbSize;
  LPCSTR pszOID;
  LPCWSTR pwszName;
  DWORD dwGroupId;
  // Three names for one storage, so writing one member overwrites the others; dwGroupId tells
  // which reading applies.
  union {
    DWORD dwValue;
    ALG_ID Algid;
    DWORD dwLength;
  };
  CRYPT_DATA_BLOB ExtraInfo;
};
using PCRYPT_OID_INFO = CRYPT_OID_INFO*;
using PCCRYPT_OID_INFO = const CRYPT_OID_INFO*;
