// The private key of a certificate, found through its key provider information, and signed
// certificate and request encodings made with a provider's key.
#include <openssl/x509.h>

#include <cstring>
#include <vector>

#include "platform/cert/wincrypt_cert.h"
#include "platform/csp/internal.h"

using namespace platform::csp;

namespace {

// Releases the provider handle on each early return. The last error is kept across the release, so
// the caller sees why the operation failed. Setting `h` to 0 gives the handle away; a copy of the
// holder would release it twice.
struct ProvHolder {
  HCRYPTPROV h = 0;
  ~ProvHolder() {
    if (h) {
      DWORD saved = GetLastError();
      CryptReleaseContext(h, 0);
      SetLastError(saved);
    }
  }
};

struct HashHolder {
  HCRYPTHASH h = 0;
  ~HashHolder() {
    if (h) {
      DWORD saved = GetLastError();
      CryptDestroyHash(h);
      SetLastError(saved);
    }
  }
};

}  // namespace

// Looks for a cached handle first, if caching is asked for, then opens the container named by the
// certificate's key provider information. The outputs are written only on success.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void*, HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* prov,
                                       DWORD* keySpec, BOOL* callerFree) {
  if (!cert || !prov) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & CRYPT_ACQUIRE_CACHE_FLAG) {
    CERT_KEY_CONTEXT cached{};
    DWORD cb = sizeof cached;
    if (CertGetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, &cached, &cb) && cached.hCryptProv) {
      *prov = cached.hCryptProv;
      if (keySpec) *keySpec = cached.dwKeySpec;
      // The cached handle belongs to the certificate context, so the caller must not release it.
      if (callerFree) *callerFree = FALSE;
      return TRUE;
    }
  }
  DWORD cb = 0;
  // The first call asks only for the size, the second fills the buffer.
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb)) {
    return Fail(CRYPT_E_NO_KEY_PROPERTY);
  }
  std::vector<BYTE> buf(cb);
  if (!CertGetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &cb)) {
    return Fail(CRYPT_E_NO_KEY_PROPERTY);
  }
  // `info` points into `buf`, which must therefore stay alive and unchanged until the last use
  // below.
  const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  ProvHolder holder;
  // The machine flag comes from the stored property and silence from the caller; other stored
  // flags are not passed on.
  DWORD acquire = (info->dwFlags & CRYPT_MACHINE_KEYSET) | ((flags & CRYPT_ACQUIRE_SILENT_FLAG) ? CRYPT_SILENT : 0);
  if (!CryptAcquireContextW(&holder.h, info->pwszContainerName, info->pwszProvName, info->dwProvType, acquire)) {
    holder.h = 0;
    return FALSE;
  }
  if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
    // The key itself against the certificate's, not re-encoded through the library's encoders.
    if (DWORD rc = MatchPublicKeyInfo(holder.h, info->dwKeySpec, cert->pCertInfo->SubjectPublicKeyInfo)) return Fail(rc);
  }
  if (flags & CRYPT_ACQUIRE_CACHE_FLAG) {
    CERT_KEY_CONTEXT ctx{sizeof(CERT_KEY_CONTEXT), holder.h, info->dwKeySpec};
    // If the property cannot be set, the holder still owns the handle and releases it.
    if (!CertSetCertificateContextProperty(cert, CERT_KEY_CONTEXT_PROP_ID, 0, &ctx)) return FALSE;
    if (callerFree) *callerFree = FALSE;  // the context owns the handle now
  } else if (callerFree) {
    *callerFree = TRUE;
  }
  *prov = holder.h;
  if (keySpec) *keySpec = info->dwKeySpec;
  // The handle now belongs to the caller or the context; without this line the holder would
  // release it on return.
  holder.h = 0;
  return TRUE;
}

// Encodes the content, hashes and signs those bytes, then wraps all three parts as X509_CERT. A
// call that only asks for the size goes through the signing too.
BOOL CryptSignAndEncodeCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov, DWORD keySpec, DWORD encodingType,
                                   LPCSTR structType, const void* info, PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm,
                                   const void*, BYTE* encoded, DWORD* cbEncoded) {
  if (!GetProvider(prov)) return FALSE;
  if (!info || !signatureAlgorithm || !signatureAlgorithm->pszObjId || !cbEncoded) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  DWORD cb = 0;
  if (!CryptEncodeObject(encodingType, structType, info, nullptr, &cb)) return FALSE;
  std::vector<BYTE> tbs(cb);
  if (!CryptEncodeObject(encodingType, structType, info, tbs.data(), &cb)) return FALSE;
  // The second call may report fewer bytes than the first; the hash and the final encoding must
  // cover exactly the same ones.
  tbs.resize(cb);

  ALG_ID hashAlg = CertOIDToAlgId(signatureAlgorithm->pszObjId);
  // Restricted to signature algorithms: a plain hash OID has a hash id above but is refused here.
  PCCRYPT_OID_INFO sig = CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, signatureAlgorithm->pszObjId, CRYPT_SIGN_ALG_OID_GROUP_ID);
  if (!sig || !hashAlg) return Fail(NTE_BAD_ALGID);
  HashHolder hash;
  if (!CryptCreateHash(prov, hashAlg, 0, 0, &hash.h)) {
    hash.h = 0;
    return FALSE;
  }
  if (!CryptHashData(hash.h, tbs.data(), static_cast<DWORD>(tbs.size()), 0)) return FALSE;
  DWORD sigLen = 0;
  if (!CryptSignHashA(hash.h, keySpec, nullptr, 0, nullptr, &sigLen)) return FALSE;
  std::vector<BYTE> signature(sigLen);
  if (!CryptSignHashA(hash.h, keySpec, nullptr, 0, signature.data(), &sigLen)) return FALSE;

  // X509_CERT takes the signature in the platform's little-endian order.
  CERT_SIGNED_CONTENT_INFO signedInfo{};
  signedInfo.ToBeSigned.cbData = static_cast<DWORD>(tbs.size());
  signedInfo.ToBeSigned.pbData = tbs.data();
  signedInfo.SignatureAlgorithm = *signatureAlgorithm;
  // The length is the one set by the signing call itself, not the size of the buffer.
  signedInfo.Signature.cbData = sigLen;
  signedInfo.Signature.pbData = signature.data();
  return CryptEncodeObject(encodingType, X509_CERT, &signedInfo, encoded, cbEncoded);
}
