/*
 * Keeps a CA client's credentials and last disposition, forwards calls to a COM certificate
 * request object, and makes clients by kind. SetCredential narrows the simple arguments and hands
 * them to SetCredentialEx, which checks them before it replaces anything, so a refused call leaves
 * the earlier credentials in place. NXICertRequest takes over both the reference and the COM
 * initialisation that CreateRequestByKind obtained.
 */
#include "enroll/UnixRequest.h"

#include <cstring>

#include "enroll/NXCA15Request.h"
#include "platform/base/codepage.h"
#include "platform/base/lasterror.h"
#include "platform/enroll/certcli.h"

UnixRequestImpl::~UnixRequestImpl() {
  delete callback;
  delete password;  // the buffer wipes itself
}

HRESULT UnixRequestImpl::SetCredentialEx(const CredentialCallback* cb, LONG type, LONG f, BSTR cred,
                                         const CSecureBuffer* pwd) {
  if (type == 0) return E_INVALIDARG;
  if (type == 1 && (cred || pwd)) return E_INVALIDARG;
  if (type == 2) return E_NOTIMPL;
  if (type == 4 && (!cred || (!cb && !pwd))) return E_INVALIDARG;
  if (type == 8 && (!cred || password)) return E_INVALIDARG;
  // Bit 0 of the flags is required, and with bit 2 nothing else may be passed: flags 5 with three
  // nulls gets past both checks, flags 4 fails this one.
  if (!(f & 1)) return E_INVALIDARG;
  if ((f & 4) && (cb || cred || pwd)) return E_INVALIDARG;
  // The clone is this object's own, so the caller keeps its callback and may destroy it after the
  // call.
  CredentialCallback* newCallback = cb ? cb->Clone() : nullptr;
  delete callback;
  callback = newCallback;
  delete password;
  password = pwd ? new CSecureBuffer(*pwd) : nullptr;
  credential.clear();
  if (cred) credential = BstrUtf8(cred);
  authType = type;
  flags = f;
  return S_OK;
}

HRESULT UnixRequestImpl::SetCredential(LONG, LONG type, BSTR cred, BSTR pwd) {
  if (type < 1) return E_INVALIDARG;
  // A null BSTR and one of length zero both count as no password here.
  const bool givenPassword = pwd && SysStringLen(pwd) > 0;
  if (type == 1 || type == 2 || type == 8) {
    if (givenPassword) return E_INVALIDARG;
    // No password is handed on for these types (an empty one would count as given).
    return SetCredentialEx(nullptr, type, 1, cred, nullptr);
  }
  // Type 4 needs a password pointer, but an empty text will do: it becomes a buffer of one zero
  // byte.
  if (type != 4 || !pwd) return E_INVALIDARG;
  std::string narrow = BstrUtf8(pwd);
  // The size takes in the terminating zero, which readers of the buffer as a C string rely on.
  CSecureBuffer buffer(reinterpret_cast<const BYTE*>(narrow.c_str()), narrow.size() + 1);
  // std::string frees its memory without clearing it, so the plain text is wiped first.
  SecureWipe(narrow.data(), narrow.size());
  return SetCredentialEx(nullptr, type, 1, cred, &buffer);
}

HRESULT UnixRequestImpl::GetDispositionMessage(BSTR* text) {
  static const char16_t* const kTexts[] = {u"Request did not complete", u"Request failed", u"Request denied",
                                           u"Certificate issued", u"Certificate issued separately",
                                           u"Request taken under submission"};
  if (!text) return E_POINTER;
  // The bounds match the table's indexes 0 to 5; the initial -1 and kDispRevoked (6) have no text
  // and are refused.
  if (disposition < 0 || disposition > 5) return NTE_INVALID_PARAMETER;
  *text = SysAllocString(kTexts[disposition]);
  return *text ? S_OK : E_OUTOFMEMORY;
}

NXICertRequest::~NXICertRequest() {
  // The object must go before CoUninitialize, which may unload the server that holds its code.
  if (object_) object_->Release();
  CoUninitialize();
}

HRESULT NXICertRequest::SetCredential(LONG hwnd, LONG type, BSTR cred, BSTR pwd) {
  // The object is held by its base interface; one without the later interface answers E_NOTIMPL.
  auto* three = dynamic_cast<ICertRequest3*>(object_);
  return three ? three->SetCredential(hwnd, type, cred, pwd) : E_NOTIMPL;
}
HRESULT NXICertRequest::Submit(LONG f, BSTR request, BSTR attributes, BSTR config, LONG* disposition) {
  return object_->Submit(f, request, attributes, config, disposition);
}
HRESULT NXICertRequest::RetrievePending(LONG id, BSTR config, LONG* disposition) {
  return object_->RetrievePending(id, config, disposition);
}
HRESULT NXICertRequest::GetRequestId(LONG* id) { return object_->GetRequestId(id); }
HRESULT NXICertRequest::GetDispositionMessage(BSTR* text) { return object_->GetDispositionMessage(text); }
HRESULT NXICertRequest::GetCACertificate(LONG exchange, BSTR config, LONG f, BSTR* certificate) {
  return object_->GetCACertificate(exchange, config, f, certificate);
}
HRESULT NXICertRequest::GetCertificate(LONG f, BSTR* certificate) { return object_->GetCertificate(f, certificate); }
HRESULT NXICertRequest::GetCAProperty(BSTR config, LONG id, LONG index, LONG type, LONG f, VARIANT* value) {
  auto* two = dynamic_cast<ICertRequest2*>(object_);
  return two ? two->GetCAProperty(config, id, index, type, f, value) : E_NOTIMPL;
}

UnixRequest* CreateRequestByKind(const char* kind) {
  if (kind && std::strcmp(kind, "MSCAstd") == 0) {
    HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // S_FALSE means COM was already initialised on this thread; it still counts and needs its own
    // CoUninitialize.
    if (hr != S_OK && hr != S_FALSE) {
      SetLastError(static_cast<DWORD>(hr));
      return nullptr;
    }
    void* p = nullptr;
    hr = CoCreateInstance(CLSID_CCertRequest, nullptr, CLSCTX_INPROC_SERVER, IID_ICertRequest, &p);
    if (hr != S_OK) {
      // Balances the initialisation above, and comes before SetLastError so that it cannot
      // overwrite the reason.
      CoUninitialize();
      SetLastError(static_cast<DWORD>(hr));
      return nullptr;
    }
    return new NXICertRequest(static_cast<ICertRequest*>(p));
  }
  if (kind && std::strcmp(kind, "NXCA15") == 0) return new NXCA15Request();
  SetLastError(static_cast<DWORD>(E_INVALIDARG));
  return nullptr;
}
