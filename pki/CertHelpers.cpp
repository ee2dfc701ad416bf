/*
 * Wraps the platform's certificate store and message functions, mostly as functions that return an
 * HRESULT and fill a caller's holder or buffer. Structures read from a message point into the
 * GrowableBuffer that received them, so that buffer must stay alive and unchanged while they are
 * used. GetSignerAuthAttributes yields such a structure, which FindSingleAttribute can then
 * search; these two report failure by throwing CAtlException.
 */
#include "pki/CertHelpers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "pki/TspErrors.h"
#include "platform/base/lasterror.h"

namespace Tessaviro::PKI {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Properties that belong to the store or follow from the certificate's bytes, never copied.
bool SkippedProperty(DWORD id) {
  static const DWORD kSkip[] = {1,  3,  4,  5,  6,  7,  8,  15, 17, 18, 20, 24, 25, 27,
                                66, 67, 68, 69, 72, 73, 74, 75, 77, 84, 85, 86};
  return std::find(std::begin(kSkip), std::end(kSkip), id) != std::end(kSkip);
}

}  // namespace

CSharedCertStore::CSharedCertStore()
    : m_cell(new HCERTSTORE(nullptr), [](HCERTSTORE* cell) {
        // Runs when the last copy lets go; a cell that was never filled has nothing to close.
        // Since copies share the cell and not just the handle, a store put in by Set is also seen
        // by copies made earlier.
        if (*cell) CertCloseStore(*cell, CERT_CLOSE_STORE_CHECK_FLAG);
        delete cell;
      }) {}

HRESULT AddStoreToCollection(CSharedCertStore& collection, const CSharedCertStore& member) {
  if (!collection.Get()) return E_FAIL;
  if (!CertAddStoreToCollection(collection.Get(), member.Get(), 0, 0)) return LastErrorHr(E_FAIL);
  try {
    // The copy in the list holds a reference to the member's cell, which keeps the member store
    // open as long as this entry exists.
    collection.Members().push_back(member);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

HRESULT CopyCertificateWithProperties(CCertContextHolder& holder) {
  PCCERT_CONTEXT held = holder.Get();
  if (!held) return E_FAIL;
  CCertContextHolder copy(CertCreateCertificateContext(kEncoding, held->pbCertEncoded, held->cbCertEncoded));
  if (!copy.Get()) return LastErrorHr(E_FAIL);
  GrowableBuffer value;
  for (DWORD id = CertEnumCertificateContextProperties(held, 0); id; id = CertEnumCertificateContextProperties(held, id)) {
    if (SkippedProperty(id)) continue;
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(held, id, nullptr, &cb)) return LastErrorHr(E_FAIL);
    // At least one byte, so that data() is not null for an empty property; a null pointer would
    // turn the next call into another size query. The blob below still carries the true length,
    // cb.
    value.assign(std::max<DWORD>(cb, 1), 0);
    if (!CertGetCertificateContextProperty(held, id, value.data(), &cb)) return LastErrorHr(E_FAIL);
    BOOL ok;
    if (id == CERT_KEY_PROV_INFO_PROP_ID) {
      // This property is set from its structure directly, where the others go in wrapped in a data
      // blob. The structure's pointers lead into `value`, which therefore has to stay as it is
      // until the call returns.
      ok = CertSetCertificateContextProperty(copy.Get(), id, 0, value.data());
    } else {
      CRYPT_DATA_BLOB blob{cb, value.data()};
      ok = CertSetCertificateContextProperty(copy.Get(), id, 0, &blob);
    }
    if (!ok) return LastErrorHr(E_FAIL);
  }
  // The duplicate adds a reference for the holder, and the local copy drops its own on return. The
  // old context is freed only here, after the loop has finished with `held`; an earlier error
  // return leaves the holder unchanged.
  holder.Reset(CertDuplicateCertificateContext(copy.Get()));
  return S_OK;
}

HRESULT FindCertificateById(const CSharedCertStore& store, CCertContextHolder& holder, const CERT_ID* id) {
  if (!store.Get()) return E_FAIL;
  // The search frees the previous context even when it fails, so the holder must give it up first
  // or it would be freed twice. Passing it on continues the search behind it: repeated calls walk
  // through the matches, and after the last one the holder is empty.
  PCCERT_CONTEXT previous = holder.Release();
  PCCERT_CONTEXT found = CertFindCertificateInStore(store.Get(), kEncoding, 0, CERT_FIND_CERT_ID, id, previous);
  if (!found) return LastErrorHr(CRYPT_E_NOT_FOUND);
  holder.Reset(found);
  return S_OK;
}

HRESULT GetMsgParamBuffer(HCRYPTMSG message, DWORD parameter, GrowableBuffer& buffer) {
  if (!message) return E_FAIL;
  if (buffer.size() < 512) buffer.resize(512);
  DWORD cb = static_cast<DWORD>(buffer.size());
  // Tries the size at hand first. A 2000-byte parameter fails with 512, sets cb to 2000 and is
  // read on the second call; one of 100 bytes fits at once.
  if (!CryptMsgGetParam(message, parameter, 0, buffer.data(), &cb)) {
    if (LastErrorHr() != HRESULT_FROM_WIN32(ERROR_MORE_DATA)) return LastErrorHr(E_FAIL);
    buffer.resize(cb);
    if (!CryptMsgGetParam(message, parameter, 0, buffer.data(), &cb)) return LastErrorHr(E_FAIL);
  }
  if (cb > buffer.size()) return E_INVALIDARG;
  // This never grows the buffer, so the data is not moved and pointers inside a returned structure
  // stay valid.
  buffer.resize(cb);
  return S_OK;
}

HRESULT DecodeCmsSignerInfo(const GrowableBuffer& encoded, GrowableBuffer& output, PCMSG_CMS_SIGNER_INFO* out) {
  if (output.size() < 512) output.resize(512);
  DWORD cb = static_cast<DWORD>(output.size());
  // Decoded without the no-copy flag, so the structure does not point into `encoded`.
  // GetSignerAuthAttributes relies on this: its encoded bytes are local, while the result lives in
  // the caller's buffer.
  if (!CryptDecodeObject(kEncoding, CMS_SIGNER_INFO, encoded.data(), static_cast<DWORD>(encoded.size()),
                         CRYPT_DECODE_SHARE_OID_STRING_FLAG, output.data(), &cb)) {
    if (GetLastError() != ERROR_MORE_DATA) return LastErrorHr(E_FAIL);
    output.resize(cb);
    if (!CryptDecodeObject(kEncoding, CMS_SIGNER_INFO, encoded.data(), static_cast<DWORD>(encoded.size()),
                           CRYPT_DECODE_SHARE_OID_STRING_FLAG, output.data(), &cb))
      return LastErrorHr(E_FAIL);
  }
  output.resize(cb);
  *out = reinterpret_cast<PCMSG_CMS_SIGNER_INFO>(output.data());
  return S_OK;
}

const CRYPT_ATTRIBUTES* GetSignerAuthAttributes(HCRYPTMSG message, GrowableBuffer& buffer) {
  CMsgHolder duplicate(CryptMsgDuplicate(message));
  if (GetMsgParamBuffer(duplicate.Get(), CMSG_SIGNER_AUTH_ATTR_PARAM, buffer) == S_OK)
    return reinterpret_cast<const CRYPT_ATTRIBUTES*>(buffer.data());
  GrowableBuffer encoded;
  HRESULT hr = GetMsgParamBuffer(duplicate.Get(), CMSG_ENCODED_SIGNER, encoded);
  PCMSG_CMS_SIGNER_INFO info = nullptr;
  if (hr == S_OK) hr = DecodeCmsSignerInfo(encoded, buffer, &info);
  if (hr != S_OK) throw ATL::CAtlException(hr);
  return &info->AuthAttrs;
}

const CRYPT_ATTRIBUTE* FindSingleAttribute(const CRYPT_ATTRIBUTES* attributes, const char* oid) {
  const CRYPT_ATTRIBUTE* found = nullptr;
  if (!attributes) return nullptr;
  // Runs on after a match so that a second attribute of the same type is noticed instead of being
  // ignored.
  for (DWORD i = 0; i < attributes->cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attributes->rgAttr[i];
    if (!a.pszObjId || std::strcmp(a.pszObjId, oid) != 0) continue;
    if (found || a.cValue != 1) throw ATL::CAtlException(HRESULT_FROM_WIN32(ERROR_BAD_FORMAT));
    found = &a;
  }
  return found;
}

}  // namespace Tessaviro::PKI
