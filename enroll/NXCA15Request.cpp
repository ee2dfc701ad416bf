/*
 * Talks to a certification authority through its web pages: it posts requests, reads the HTML
 * replies and keeps the outcome in the object. SetCredentialEx comes first and selects one of two
 * ways in: type 4 posts a token and password with the form, type 8 presents a client certificate
 * and signs with its key. Submit and RetrievePending clear the previous result, find the request
 * among the user's requests, and leave the disposition, ids, certificate text and view pages that
 * GetCertificate, GetStringProperty and GetRequestId hand out later. The page fetches all go
 * through Page.
 */
#include "enroll/NXCA15Request.h"

#include <cstring>
#include <memory>

#include "core/CertSearch.h"
#include "core/encodings.h"
#include "enroll/NXEnroll.h"
#include "enroll/Pkcs10.h"
#include "enroll/UrlRetriever.h"
#include "platform/base/codepage.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"
#include "platform/enroll/engine.h"
#include "platform/msg/wincrypt_msg.h"

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kPageTimeout = 60000;
// The line end belongs to the marker: ParseRequestPem and Submit match it byte for byte, so a
// header followed by a bare line feed is not recognised.
constexpr char kRequestBegin[] = "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
constexpr char kRequestEnd[] = "-----END NEW CERTIFICATE REQUEST-----\r\n";

// The last error is passed on unconverted, so a plain Win32 code becomes a positive HRESULT that
// FAILED() does not catch. Results that may come from here have to be compared with S_OK or zero.
// A last error of 0 turns into NTE_FAIL, so that a failure cannot look like success.
HRESULT LastResult() {
  const DWORD e = GetLastError();
  return e ? static_cast<HRESULT>(e) : static_cast<HRESULT>(NTE_FAIL);
}

std::string Narrow(BSTR text) { return BstrUtf8(text); }
BSTR BstrOf(const std::string& text) { return SysAllocStringUtf8(std::string_view(text)); }

// The configuration without the "/" it ends with, however many: each page's path starts with
// one, and a doubled slash would name another path, which a server need not map to the page.
std::string Cut(const std::string& config) {
  // "host/ca//" gives "host/ca"; an empty text or one made of slashes alone gives an empty string.
  const size_t end = config.find_last_not_of('/');
  return end == std::string::npos ? std::string() : config.substr(0, end + 1);
}

// Works in two passes, the first asking for the size and the second filling the buffer. An error
// in the first leaves *out as it was.
HRESULT DecodeText(const std::string& text, std::vector<BYTE>* out) {
  const auto* data = reinterpret_cast<const BYTE*>(text.data());
  DWORD size = 0;
  HRESULT hr = DecodeTextContent(data, static_cast<DWORD>(text.size()), nullptr, &size);
  if (FAILED(hr)) return hr;
  out->assign(size, 0);
  hr = DecodeTextContent(data, static_cast<DWORD>(text.size()), out->data(), &size);
  if (FAILED(hr)) return hr;
  // The second call may report fewer bytes than the first announced, so the surplus zeros are cut
  // off.
  out->resize(size);
  return S_OK;
}

// Both codes mean that the bytes are not a PKCS #7 message at all, as opposed to a broken one.
// ParseRequestPem uses this to tell where the layers of wrapping end.
bool IsNotMessage(HRESULT hr) { return hr == CRYPT_E_INVALID_MSG_TYPE || hr == CRYPT_E_ASN1_BADTAG; }

}  // namespace

// Packs the bytes two to a character without converting them, so the reader must treat the BSTR as
// a byte buffer. Five bytes take 5 / 2 + 1 = 3 units, that is six bytes, the last of them zero.
BSTR BstrOfBytes(const std::string& bytes) {
  const UINT units = static_cast<UINT>(bytes.size() / 2 + (bytes.size() & 1));
  BSTR b = SysAllocStringLen(nullptr, units);
  if (!b) return nullptr;
  // SysAllocStringLen does not initialise the text when it gets no source, so without this the
  // padding byte of an odd length would be random.
  std::memset(b, 0, units * sizeof(char16_t));
  std::memcpy(b, bytes.data(), bytes.size());
  return b;
}

// CryptoAPI keeps a serial number with its lowest byte first, so the walk runs from the end: the
// bytes 01 02 0A become "0A0201". Leading zeros stay and the letters are capitals, which matters
// because the result is compared as text with the rows of the certificate table.
std::string BytesToHexReversed(const CRYPT_INTEGER_BLOB& blob) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (DWORD i = blob.cbData; i > 0; --i) {
    out += kHex[blob.pbData[i - 1] >> 4];
    out += kHex[blob.pbData[i - 1] & 15];
  }
  return out;
}

// Takes bytes that hold Base64 as 16-bit characters, low byte first, narrows them and decodes the
// text: 4D 00 49 00 is read as "MI". The caller's bytes are replaced only when everything
// succeeded.
HRESULT WideBufferToAscii(std::vector<BYTE>& bytes) {
  std::string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    // A zero low byte ends the text before the high byte is looked at; after that, a non-zero high
    // byte means the data is not ASCII.
    if (bytes[i] == 0) break;
    if (bytes[i + 1] != 0) return NTE_BAD_DATA;
    text += static_cast<char>(bytes[i]);
  }
  std::vector<BYTE> out;
  if (HRESULT hr = DecodeText(text, &out); FAILED(hr)) return hr;
  bytes.swap(out);
  return S_OK;
}

// Picks the certificate whose public key equals that of the request, because an answer may carry
// the issuers' certificates as well, and returns its serial number in *serial.
HRESULT FindCertificateInPkcs7(const std::string& text, const CERT_REQUEST_INFO* info, std::string* serial) {
  if (text.empty()) return NTE_BAD_DATA;
  if (!info) return E_INVALIDARG;
  std::vector<BYTE> bytes;
  if (HRESULT hr = DecodeText(text, &bytes); FAILED(hr)) return hr;
  if (bytes.empty()) return NTE_BAD_DATA;
  HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr);
  if (!msg) return LastResult();
  HCERTSTORE store = nullptr;
  // If the update fails, the store stays null, so one check below covers both failures.
  if (CryptMsgUpdate(msg, bytes.data(), static_cast<DWORD>(bytes.size()), TRUE))
    store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, msg);
  // The error is read before CryptMsgClose, which could overwrite it. The store has taken its
  // certificates from the message by now, so the message can be closed first.
  const HRESULT opened = store ? S_OK : LastResult();
  CryptMsgClose(msg);
  if (!store) return opened;
  PCCERT_CONTEXT cert = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_PUBLIC_KEY,
                                                   &info->SubjectPublicKeyInfo, nullptr);
  HRESULT result = S_OK;
  if (cert) {
    *serial = BytesToHexReversed(cert->pCertInfo->SerialNumber);
    CertFreeCertificateContext(cert);
  } else {
    // Finding nothing must not end as S_OK, even if the search left no last error.
    result = GetLastError() ? LastResult() : static_cast<HRESULT>(CRYPT_E_NOT_FOUND);
  }
  CertCloseStore(store, 0);
  return result;
}

NXCA15Request::~NXCA15Request() { ReleaseCredential(); }

// Can be called repeatedly and in a half-loaded state, since each handle is cleared once it is
// released. SetCredentialEx relies on this in its error paths.
void NXCA15Request::ReleaseCredential() {
  // The provider is released only if CryptAcquireCertificatePrivateKey handed over its ownership;
  // otherwise the handle belongs to the certificate context.
  if (releaseProvider_ && credentialProvider_) CryptReleaseContext(credentialProvider_, 0);
  releaseProvider_ = FALSE;
  credentialProvider_ = 0;
  keySpec_ = 0;
  if (credentialCertificate_) CertFreeCertificateContext(credentialCertificate_);
  credentialCertificate_ = nullptr;
  if (credentialStore_) CertCloseStore(credentialStore_, 0);
  credentialStore_ = nullptr;
}

// Run at the start of Submit and RetrievePending, even before the credential check, so that a
// failed call leaves nothing of an earlier request behind. An id of -1 means "none" to
// GetRequestId and FetchViewPage.
void NXCA15Request::ResetResult() {
  disposition = kDispError;
  requestId = -1;
  certificateId = -1;
  certificateViewPage_.clear();
  requestViewPage_.clear();
  hasCertificateView_ = hasRequestView_ = false;
  certificateText.clear();
  serialText.clear();
}

HRESULT NXCA15Request::CheckCredential() const {
  // Bit 2, which Page reads as "skip the host name check", is ignored here; the rest must be
  // exactly 1. So flags 1 and 3 pass, while 5 is refused.
  if ((authType == 4 || authType == 8) && (flags & ~2) == 1) return S_OK;
  return NTE_PERM;
}

// Lets the base class take the values first; the old certificate and key are dropped only after it
// has accepted them. For type 8 the credential is the SHA-1 hash of a certificate, which is looked
// up here together with its private key.
HRESULT NXCA15Request::SetCredentialEx(const CredentialCallback* cb, LONG type, LONG f, BSTR cred,
                                       const CSecureBuffer* pwd) {
  if (HRESULT hr = UnixRequestImpl::SetCredentialEx(cb, type, f, cred, pwd); hr != S_OK) return hr;
  ReleaseCredential();
  if (type != 8) return S_OK;
  BYTE hash[20];
  DWORD size = sizeof hash;
  // Anything but 40 hexadecimal digits makes both searches below come back empty, and the call
  // ends with NTE_FAIL.
  const bool hashOk = credential.size() == 40 && HexToBytes(credential.c_str(), 40, hash, &size);
  CRYPT_HASH_BLOB blob{size, hash};
  auto find = [&](HCERTSTORE store) {
    return hashOk ? CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_SHA1_HASH, &blob, nullptr) : nullptr;
  };
  credentialStore_ = CertOpenSystemStoreA(0, "My");
  if (!credentialStore_) return LastResult();
  credentialCertificate_ = find(credentialStore_);
  // The current user's store has precedence; the machine's store is tried only when the
  // certificate is not there.
  if (!credentialCertificate_) {
    CertCloseStore(credentialStore_, 0);
    // The store must exist already: the flag keeps the lookup from creating an empty one.
    credentialStore_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG, u"My");
    if (credentialStore_) credentialCertificate_ = find(credentialStore_);
    if (!credentialCertificate_) {
      ReleaseCredential();
      return NTE_FAIL;
    }
  }
  if (!CryptAcquireCertificatePrivateKey(credentialCertificate_, 0, nullptr, &credentialProvider_, &keySpec_,
                                         &releaseProvider_)) {
    const HRESULT hr = LastResult();
    // Cleared by hand so that ReleaseCredential does not release a provider that was not acquired.
    // The error was saved first, because the cleanup may change it.
    credentialProvider_ = 0;
    releaseProvider_ = FALSE;
    ReleaseCredential();
    return hr;
  }
  if (password) {
    std::string pin(reinterpret_cast<const char*>(password->data()), password->size());
    // The password is cut at its first zero byte, so a terminator counted in the buffer's size
    // does not become part of the PIN.
    pin.resize(std::strlen(pin.c_str()));
    // The PIN is set on the handle that SignPkcs7 and DecodePkcs7Content use later, so a wrong one
    // is reported here if the provider checks it at once.
    const BOOL ok = CryptSetProvParam(credentialProvider_, PP_KEYEXCHANGE_PIN,
                                      reinterpret_cast<const BYTE*>(pin.c_str()), 0);
    SecureWipe(pin.data(), pin.size());
    if (!ok) {
      const HRESULT hr = LastResult();
      ReleaseCredential();
      return hr;
    }
  }
  return S_OK;
}

// Builds the "TokenID=...&Password=..." part of a form from the stored password or, if there is
// none, from the callback's answer. Without either it fails before anything is sent.
HRESULT NXCA15Request::BuildLoginBody(std::string* body) {
  if (!callback && !password) return E_UNEXPECTED;
  std::string secret;
  if (password) {
    secret.assign(reinterpret_cast<const char*>(password->data()), password->size());
  } else {
    CSecureBuffer buffer;
    BSTR prompt = SysAllocString(u"Password:");
    const HRESULT answer = callback->AskPassword(prompt, &buffer);
    SysFreeString(prompt);
    // A zero answer from the callback means that the user cancelled.
    if (answer == 0) return SCARD_W_CANCELLED_BY_USER;
    secret.assign(reinterpret_cast<const char*>(buffer.data()), buffer.size());
  }
  secret.resize(std::strlen(secret.c_str()));
  // The pages read code page 1251; both values are form-encoded, so that "&", "=", "+" or "%" in
  // a password reach the server as written.
  std::string token, pagePassword;
  const bool ok = Utf8ToPage(credential, &token) && Utf8ToPage(secret, &pagePassword);
  // Wiped before the result is examined, so that the failure path does not leave the plain
  // password in memory.
  SecureWipe(secret.data(), secret.size());
  if (!ok) {
    SecureWipe(pagePassword.data(), pagePassword.size());
    return LastResult();
  }
  *body = "TokenID=" + UrlEncodeForm(token) + "&Password=" + UrlEncodeForm(pagePassword);
  SecureWipe(pagePassword.data(), pagePassword.size());
  return S_OK;
}

// Fetches one page, by POST data if there is a body. Status and reply are filled in even when the
// fetch fails, and Submit depends on that to recognise a redirect.
HRESULT NXCA15Request::Page(const std::string& config, const std::string& page, const std::string* body,
                            bool clientCertificate, std::string* reply, bool serverCheckFlag, DWORD* status) {
  const std::string url = Cut(config) + page;
  UrlRetriever r;
  // Bit 4 takes effect only if the call also asks for it, as GetCACertificate does; Submit passes
  // false, so the flag does not reach its upload.
  if (serverCheckFlag && (flags & 4)) r.DisableServerCertCheck();
  if (flags & 2) r.DisableHostNameCheck();
  if (clientCertificate) r.SetClientCertificate(credential.c_str());
  if (body) {
    r.postData.assign(body->begin(), body->end());
    r.postData.push_back(0);
  }
  r.SetTimeout(kPageTimeout);
  const bool ok = r.Retrieve(url.c_str());
  if (status) *status = r.httpStatus;
  if (reply) *reply = r.Body();
  return ok ? S_OK : static_cast<HRESULT>(r.GetError());
}

// The low two bits of the flags choose the form: 0 returns the page's text as it came, 1 and 3
// return the Base64 between the first BEGIN and END lines, and 2 is not supported. CheckCredential
// is not called, so the chain can be fetched without a user's credential.
HRESULT NXCA15Request::GetCACertificate(LONG, BSTR config, LONG f, BSTR* certificate) {
  if (!config || !certificate) return E_INVALIDARG;
  if ((f & 3) == 2) return E_NOTIMPL;
  const std::string base = Cut(Narrow(config));
  std::string reply;
  DWORD status = 0;
  if (HRESULT hr = Page(base, "/certnew.asp?Type=chain&Enc=b64", nullptr, authType == 8, &reply, true, &status))
    return hr;
  // A fetch can succeed with another status, and such a page would hold no chain.
  if (status != 200) return NTE_FAIL;
  if ((f & 3) == 0) {
    *certificate = BstrOf(reply);
    return *certificate ? S_OK : E_OUTOFMEMORY;
  }
  const size_t b = reply.find("-----BEGIN CERTIFICATE-----\r\n");
  const size_t e = reply.find("-----END CERTIFICATE-----\r\n");
  // 29 is the length of the BEGIN line with its line end. Requiring e >= b + 29 keeps the
  // subtraction below from wrapping: with b = 0 and e = 93, 64 characters are taken.
  if (b == std::string::npos || e == std::string::npos || e < b + 29) return CERTSRV_E_INVALID_CA_CERTIFICATE;
  *certificate = BstrOf(reply.substr(b + 29, e - b - 29));
  return *certificate ? S_OK : E_OUTOFMEMORY;
}

// The low byte of the flags selects the form: 0 for text with BEGIN and END lines, 1 for the bare
// Base64, 195 for the saved view page. The first two need the text that InstallCertificate stored.
HRESULT NXCA15Request::GetCertificate(LONG f, BSTR* out) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (!out) return E_INVALIDARG;
  const LONG kind = f & 0xFF;
  if (kind == 195) {
    // A separate flag records that the page was fetched, so an empty page differs from a missing
    // one.
    if (!hasCertificateView_) return NTE_NOT_FOUND;
    *out = BstrOfBytes(certificateViewPage_);
    return *out ? S_OK : NTE_NO_MEMORY;
  }
  if (certificateText.empty()) return E_UNEXPECTED;
  if ((f & 0x200) || kind == 2) return E_NOTIMPL;
  if (kind == 1) {
    *out = BstrOf(certificateText);
  } else if (kind == 0) {
    std::string pem = "-----BEGIN CERTIFICATE-----\r\n" + certificateText;
    if (pem.back() != '\n') pem += "\r\n";  // the END line on a line of its own
    pem += "-----END CERTIFICATE-----\r\n";
    *out = BstrOf(pem);
  } else {
    return NTE_FAIL;
  }
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The counterpart of GetCertificate's kind 195 for the request's view page; the page's bytes are
// packed by BstrOfBytes, not converted.
HRESULT NXCA15Request::GetStringProperty(LONG kind, BSTR* out) {
  if (HRESULT hr = CheckCredential()) return hr;
  if ((kind & 0xFF) != 195) return E_NOTIMPL;
  if (!out) return E_INVALIDARG;
  if (!hasRequestView_) return NTE_NOT_FOUND;
  *out = BstrOfBytes(requestViewPage_);
  return *out ? S_OK : NTE_NO_MEMORY;
}

HRESULT NXCA15Request::GetRequestId(LONG* id) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (!id) return E_INVALIDARG;
  // No id is known until Submit or RetrievePending has found the request.
  if (requestId == -1) return E_UNEXPECTED;
  *id = requestId;
  return S_OK;
}

// Exists for the password login alone. S_OK tells that the page was fetched; its text is not
// examined.
HRESULT NXCA15Request::ConfirmRequest(LONG id, BSTR config) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (authType == 8) return E_NOTIMPL;
  if (!config) return E_INVALIDARG;
  std::string login;
  if (HRESULT hr = BuildLoginBody(&login)) return hr;
  const std::string body = login + "&RequestID=" + std::to_string(id);
  return Page(Narrow(config), "/Register/RegConfirmCert.asp", &body, false, nullptr);
}

// ---- Registration ----

HRESULT NXCA15Request::GetSubjectForm(BSTR config, RegistrationInfo* record) {
  // The tag shows that the caller passed a record of the expected kind before its fields are
  // touched.
  if (!config || !record || record->tag != kRegistrationTag) return E_INVALIDARG;
  record->fields.clear();
  std::string reply;
  if (HRESULT hr = Page(Narrow(config), "/Register/RegGetSubject.asp", nullptr, false, &reply)) return hr;
  return HtmlParseFormTable(record->fields, reply) ? S_OK : static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
}

// Posts the filled-in fields to the same page that GetSubjectForm reads; "GetSubjectFormPosted=1"
// marks the call as an answer to the form.
HRESULT NXCA15Request::RegisterUser(BSTR config, RegistrationInfo* record) {
  if (!config || !record || record->tag != kRegistrationTag) return E_INVALIDARG;
  // Checked before any traffic, so invalid fields cost no round trip.
  if (!ValidateRegFields(record->fields)) return NTE_BAD_DATA;
  const std::string body = "GetSubjectFormPosted=1&" + BuildRegFormBody(record->fields);
  std::string reply;
  if (HRESULT hr = Page(Narrow(config), "/Register/RegGetSubject.asp", &body, false, &reply)) return hr;
  return ParseRegistrationReply(*record, reply) ? S_OK : static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
}

HRESULT NXCA15Request::GetRegistrationStatus(BSTR config, LONG* number, LONG* state) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (authType == 8) return E_NOTIMPL;
  if (!number || !state || !config) return E_INVALIDARG;
  std::string login;
  if (HRESULT hr = BuildLoginBody(&login)) return hr;
  std::string reply;
  if (HRESULT hr = Page(Narrow(config), "/Register/RegTemporaryUser.asp", &login, false, &reply)) return hr;
  // Parsed into locals first, so the caller's variables stay unchanged if the reply cannot be
  // read.
  int32_t n = 0, s = 0;
  if (!ParseRegistrationStatus(reply, &n, &s)) return static_cast<HRESULT>(ERROR_INTERNAL_ERROR);
  *number = n;
  *state = s;
  return S_OK;
}

// ---- PKCS #7 around requests ----

HRESULT NXCA15Request::SignPkcs7(std::vector<BYTE>& bytes) {
  // Both are present only after SetCredentialEx has succeeded with type 8.
  if (!credentialCertificate_ || !credentialProvider_) return CRYPT_E_NO_KEY_PROPERTY;
  return SignPkcs7WithCertificate(credentialCertificate_, credentialProvider_, keySpec_, bytes);
}

// Takes off one PKCS #7 layer and puts the content in place of the message. On failure the bytes
// stay as they were, which lets ParseRequestPem try a further layer and go on with what it has.
HRESULT NXCA15Request::DecodePkcs7Content(std::vector<BYTE>& bytes) {
  // The message type 0 leaves it to the message itself to say what it is. With the password login
  // the provider is 0, which means the system's default one.
  HCRYPTMSG msg = CryptMsgOpenToDecode(kEncoding, 0, 0, credentialProvider_, nullptr, nullptr);
  if (!msg) return LastResult();
  HRESULT result = S_OK;
  DWORD size = 0;
  std::vector<BYTE> content;
  if (!CryptMsgUpdate(msg, bytes.data(), static_cast<DWORD>(bytes.size()), TRUE) ||
      !CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, nullptr, &size)) {
    result = LastResult();
  } else {
    content.resize(size);
    if (!CryptMsgGetParam(msg, CMSG_CONTENT_PARAM, 0, content.data(), &size)) result = LastResult();
  }
  CryptMsgClose(msg);
  if (result == S_OK) {
    content.resize(size);
    bytes.swap(content);
  }
  return result;
}

// Wraps the decoded request in a further PKCS #7 signature made with the client certificate, then
// writes it as Base64 lines for the form.
HRESULT NXCA15Request::SignRequestBase64(BSTR request, std::string* signedText) {
  if (authType != 8 || !credentialCertificate_) return E_UNEXPECTED;
  if (!request) return E_INVALIDARG;
  std::vector<BYTE> bytes;
  if (HRESULT hr = DecodeText(Narrow(request), &bytes); FAILED(hr)) return hr;
  if (HRESULT hr = SignPkcs7(bytes)) return hr;
  *signedText = platform::enroll::Base64Lines76(bytes.data(), bytes.size());
  return S_OK;
}

// Turns a request as sent or as listed by the server into a CERT_REQUEST_INFO. The mode decides
// how many PKCS #7 layers are taken off: it is a row's disposition for stored requests, or -2 for
// the request being submitted. The result holds pointers into its own buffer, so *info must not be
// resized or copied while the structure is in use.
HRESULT NXCA15Request::ParseRequestPem(const std::string& text, std::vector<BYTE>* info, int32_t mode) {
  std::vector<BYTE> bytes;
  if (HRESULT hr = DecodeText(text, &bytes); FAILED(hr)) return hr;
  if (mode == 5) {
    HRESULT hr = DecodePkcs7Content(bytes);
    // In mode 5 the layer is optional: bytes that are no message are taken as the bare request.
    if (hr != S_OK && !IsNotMessage(hr)) return hr;
  } else if (text.compare(0, std::strlen(kRequestBegin), kRequestBegin) == 0) {
    // Text that starts with the request header must carry exactly two layers to get past these
    // calls and decode below.
    if (HRESULT hr = DecodePkcs7Content(bytes)) return hr;
    if (HRESULT hr = DecodePkcs7Content(bytes)) return hr;
  } else {
    if (HRESULT hr = DecodePkcs7Content(bytes)) return hr;
    // Here the second layer may be absent. Its failure is not returned, because the bytes are then
    // unchanged and the decoding below decides whether they are a request.
    HRESULT hr = DecodePkcs7Content(bytes);
    // Content that is no message may be Base64 stored as 16-bit text. Mode -2 leaves this attempt
    // out.
    if (IsNotMessage(hr) && mode != -2) {
      if (HRESULT w = WideBufferToAscii(bytes)) return w;
    }
  }
  DWORD size = 0;
  // X509_CERT describes the outer shell of data plus signature, which a request shares with a
  // certificate. The request proper is decoded from its ToBeSigned part in a second step.
  if (!CryptDecodeObject(kEncoding, X509_CERT, bytes.data(), static_cast<DWORD>(bytes.size()), 0, nullptr, &size))
    return LastResult();
  std::vector<BYTE> signedInfo(size);
  if (!CryptDecodeObject(kEncoding, X509_CERT, bytes.data(), static_cast<DWORD>(bytes.size()), 0, signedInfo.data(),
                         &size))
    return LastResult();
  // ToBeSigned points into signedInfo, so that buffer has to live until the last decoding is done.
  const auto* content = reinterpret_cast<const CERT_SIGNED_CONTENT_INFO*>(signedInfo.data());
  DWORD infoSize = 0;
  if (!CryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, content->ToBeSigned.pbData,
                         content->ToBeSigned.cbData, 0, nullptr, &infoSize))
    return LastResult();
  info->assign(infoSize, 0);
  if (!CryptDecodeObject(kEncoding, X509_CERT_REQUEST_TO_BE_SIGNED, content->ToBeSigned.pbData,
                         content->ToBeSigned.cbData, 0, info->data(), &infoSize))
    return LastResult();
  return S_OK;
}

// ---- The request flow ----

HRESULT NXCA15Request::ReadUserPage(const std::string& config, UserPageTable* certificates, UserPageTable* requests,
                                    UserPageTable* revocations) {
  if (HRESULT hr = CheckCredential()) return hr;
  std::string reply;
  // Type 4 posts the login and gets a page with one table of requests; type 8 is known by its
  // certificate and gets three tables.
  if (authType == 4) {
    std::string login;
    if (HRESULT hr = BuildLoginBody(&login)) return hr;
    if (HRESULT hr = Page(config, "/Register/RegTemporaryUser.asp", &login, false, &reply)) return hr;
  } else {
    if (HRESULT hr = Page(config, "/User/User.asp", nullptr, true, &reply)) return hr;
  }
  // Cleared only once the page has arrived, so a failed fetch leaves the caller's tables alone.
  // With type 4, certificates and revocations stay empty.
  certificates->clear();
  requests->clear();
  revocations->clear();
  if (authType == 4)
    return HtmlParseListTable(reply, "tblCertRequests", "<TR>", 2, false, *requests) ? S_OK : NTE_BAD_DATA;
  // "Certificates:", "Certificate requests", "Revocation requests:" in code page 1251.
  if (!HtmlParseListTable(reply, "\xD1\xE5\xF0\xF2\xE8\xF4\xE8\xEA\xE0\xF2\xFB:", "<tr", 1, true, *certificates) ||
      !HtmlParseListTable(reply, "\xC7\xE0\xEF\xF0\xEE\xF1\xFB \xED\xE0 \xF1\xE5\xF0\xF2\xE8\xF4\xE8\xEA\xE0\xF2\xFB",
                          "<tr", 2, true, *requests) ||
      !HtmlParseListTable(reply, "\xC7\xE0\xEF\xF0\xEE\xF1\xFB \xED\xE0 \xEE\xF2\xE7\xFB\xE2:", "<tr", 3, true,
                          *revocations))
    return NTE_BAD_DATA;
  return S_OK;
}

HRESULT NXCA15Request::GetUserPageTable(BSTR config, UserPageTable* table, LONG kind) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (!config || !table) return E_INVALIDARG;
  // ReadUserPage needs all three tables, so those not asked for go into these throwaway ones. A
  // kind other than 1, 2 or 3 leaves the caller's table untouched.
  UserPageTable a, b, c;
  UserPageTable* certificates = kind == 1 ? table : &a;
  UserPageTable* requests = kind == 2 ? table : &b;
  UserPageTable* revocations = kind == 3 ? table : &c;
  return ReadUserPage(Narrow(config), certificates, requests, revocations);
}

// Reduces the request table to a map from request id to disposition.
HRESULT NXCA15Request::ListRequests(BSTR config, std::map<LONG, LONG>* out) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (!out) return E_INVALIDARG;
  UserPageTable requests;
  if (HRESULT hr = GetUserPageTable(config, &requests, 2)) return hr;
  out->clear();
  for (const auto& [id, row] : requests) (*out)[id] = row.disposition;
  return S_OK;
}

// Saves the server's page about a request or its certificate. Callers must have set requestId, and
// for a certificate also the disposition. They ignore the result: if the fetch fails, the flag
// stays unset and asking for the page later gives NTE_NOT_FOUND.
HRESULT NXCA15Request::FetchViewPage(const std::string& config, bool certificate, const std::string& data) {
  if (requestId == -1) return E_UNEXPECTED;
  if (certificate && disposition != kDispIssued && disposition != kDispRevoked) return E_UNEXPECTED;
  // With a client certificate the page is addressed by the certificate's id, not by its text, so
  // the id has to be known.
  if (authType == 8 && certificate && certificateId == -1) return E_UNEXPECTED;
  std::string reply;
  HRESULT hr;
  if (authType == 4) {
    std::string login;
    if ((hr = BuildLoginBody(&login))) return hr;
    const std::string body = login + (certificate ? "&PKCS=" : "&PKCS10=") + UrlEncodeForm(data);
    hr = Page(config, (certificate ? "/Register/RegViewCert.asp" : "/Register/RegViewRequest.asp"), &body, false,
              &reply);
  } else if (certificate) {
    hr = Page(config, "/user/UserViewCert.asp?ID=" + std::to_string(certificateId), nullptr, true, &reply);
  } else {
    const std::string body = "PKCS10=" + UrlEncodeForm(data);
    hr = Page(config, "/user/ViewCertRequest.asp", &body, true, &reply);
  }
  if (hr) return hr;
  if (certificate) {
    certificateViewPage_ = reply;
    hasCertificateView_ = true;
  } else {
    requestViewPage_ = reply;
    hasRequestView_ = true;
  }
  return S_OK;
}

// Fetches the issued certificate for requestId and leaves its Base64 text in certificateText; no
// certificate store is touched.
HRESULT NXCA15Request::InstallCertificate(const std::string& config) {
  const std::string base = Cut(config);
  if (requestId == -1) return E_UNEXPECTED;
  std::string reply;
  if (authType == 4) {
    std::string login;
    if (HRESULT hr = BuildLoginBody(&login)) return hr;
    const std::string body = "ConfirmReq_" + std::to_string(requestId) + "=NoText&" + login;
    // Whatever went wrong with the page is reported as this one code. It is a positive value, so
    // callers must test for non-zero.
    if (Page(base, "/Register/RegInstallCert.asp", &body, false, &reply)) return ERROR_CONNECTION_INVALID;
  } else {
    if (Page(base, "/User/UserGetCert.asp?ID=" + std::to_string(requestId), nullptr, true, &reply))
      return ERROR_CONNECTION_INVALID;
  }
  std::string cert;
  if (authType == 4) {
    const size_t input = reply.find("<INPUT TYPE=\"hidden\" NAME=\"PKCS\"");
    // Searching onwards from the hidden field skips VALUE attributes of earlier inputs.
    const size_t value = input == std::string::npos ? input : reply.find("VALUE=\"", input);
    if (value != std::string::npos) {
      const size_t end = reply.find('"', value + 7);
      // 7 is the length of VALUE=" including the quote. With value = 100 and the closing quote at
      // 150, the 43 characters from 107 on are taken; without a closing quote, the rest of the
      // page.
      cert = reply.substr(value + 7, end == std::string::npos ? std::string::npos : end - value - 7);
    }
  } else {
    // The page builds the text in script, one quoted piece per "sCert=sCert &" statement. The
    // pieces are joined in page order, each ended by a line break.
    size_t p = 0;
    for (;;) {
      const size_t at = reply.find("sCert=sCert &", p);
      if (at == std::string::npos) break;
      const size_t open = reply.find('"', at);
      if (open == std::string::npos) break;
      const size_t close = reply.find('"', open + 1);
      if (close == std::string::npos) break;
      cert.append(reply, open + 1, close - open - 1);
      cert += "\r\n";
      // Resuming behind the opening quote moves past the statement just read, so the loop cannot
      // find it again.
      p = open + 1;
    }
  }
  certificateText = cert;
  return cert.empty() ? NTE_FAIL : S_OK;
}

// Finds the id of a request whose text the server has just echoed. Both sides go through
// StripRequestPem, so that differences it removes do not prevent a match.
HRESULT NXCA15Request::LookupRequestId(const std::string& config, const std::string& pem) {
  const std::string key = StripRequestPem(pem);
  UserPageTable requests;
  BSTR c = BstrOf(config);
  const HRESULT hr = GetUserPageTable(c, &requests, 2);
  SysFreeString(c);
  if (hr) return hr;
  for (const auto& [id, row] : requests) {
    if (StripRequestPem(row.matchText) == key) {
      // Set before FetchViewPage, which refuses to work without an id.
      requestId = id;
      FetchViewPage(config, false, pem);
      return S_OK;
    }
  }
  return NTE_NOT_FOUND;
}

// Identifies the request by its public key, since Submit gets no id from the reply on this path.
// For an issued one it goes on to fetch the certificate and link it to its row in the certificate
// table.
HRESULT NXCA15Request::FindSubmittedRequest(const std::string& config, BSTR request) {
  if (!request) return NTE_NO_MEMORY;
  std::vector<BYTE> submittedBlock;
  if (HRESULT hr = ParseRequestPem(Narrow(request), &submittedBlock, -2)) return hr;
  const auto* submitted = reinterpret_cast<const CERT_REQUEST_INFO*>(submittedBlock.data());
  // The key and everything else reached through submitted lies in submittedBlock, which therefore
  // must stay unchanged to the end.
  const CRYPT_BIT_BLOB& key = submitted->SubjectPublicKeyInfo.PublicKey;
  UserPageTable certificates, requests, revocations;
  if (HRESULT hr = ReadUserPage(config, &certificates, &requests, &revocations)) return hr;
  const UserPageRow* match = nullptr;
  int32_t matchId = -1;
  for (const auto& [id, row] : requests) {
    std::vector<BYTE> block;
    // A stored request this client cannot read is not the one it sent: it is passed over, so
    // that one odd row does not stop every later submission of the user.
    if (ParseRequestPem(row.matchText, &block, row.disposition) != S_OK) continue;
    const CRYPT_BIT_BLOB& k = reinterpret_cast<const CERT_REQUEST_INFO*>(block.data())->SubjectPublicKeyInfo.PublicKey;
    // The lengths are compared first, so memcmp cannot read past the shorter key.
    if (k.cbData == key.cbData && std::memcmp(k.pbData, key.pbData, key.cbData) == 0) {
      match = &row;
      matchId = id;
      break;
    }
  }
  if (!match) return NTE_NOT_FOUND;
  // The id and the disposition must be in place before the fetches below, which check them.
  requestId = matchId;
  disposition = match->disposition;
  FetchViewPage(config, false, match->matchText);
  if (disposition == kDispIssued) {
    certificateId = -1;
    if (HRESULT hr = InstallCertificate(config)) return hr;
    if (certificateText.empty()) return NTE_BAD_DATA;
    if (HRESULT hr = FindCertificateInPkcs7(certificateText, submitted, &serialText)) return hr;
    // The serial number ties the issued certificate to its row. If no row matches, certificateId
    // stays -1 and there is no certificate view page, but the call still succeeds.
    for (const auto& [id, row] : certificates) {
      if (row.matchText == serialText) {
        certificateId = id;
        // No data is passed because this path addresses the page by certificateId.
        FetchViewPage(config, true, std::string());
        break;
      }
    }
  }
  return S_OK;
}

// Sends a request and works out what became of it. S_OK means that the server's answer was
// understood; whether a certificate was issued is told by the disposition, stored in the object
// and in *out.
HRESULT NXCA15Request::Submit(LONG, BSTR request, BSTR, BSTR config, LONG* out) {
  ResetResult();
  if (HRESULT hr = CheckCredential()) return hr;
  if (!request || !config) return E_INVALIDARG;
  const std::string configText = Narrow(config);
  const std::string base = Cut(configText);
  const std::string encoded = UrlEncodeForm(Narrow(request));
  std::string body, path;
  if (authType == 4) {
    std::string login;
    if (HRESULT hr = BuildLoginBody(&login)) return hr;
    body = "PKCS10=" + encoded + "&UserInfo=&" + login;
    path = "/Register/RegSubmitCertRequest.asp";
  } else {
    std::string signedText;
    if (HRESULT hr = SignRequestBase64(request, &signedText)) return hr;
    // The server receives the request twice, as given and signed once more with the client
    // certificate.
    body = "PKCS7=" + encoded + "&PKCS7x2=" + UrlEncodeForm(signedText) + "&UserInfo=1";
    path = "/User/UserSubmitCertReq.asp";
  }
  std::string reply;
  DWORD status = 0;
  HRESULT hr = Page(base, path, &body, authType == 8, &reply, false, &status);
  // With a client certificate a redirect counts as an answer to the upload, although Page may
  // report it as an error. Other failures end the call.
  if (hr && !(authType == 8 && status == 302)) return hr;
  // Keeps the object's disposition and the caller's copy in step, and returns S_OK so that it can
  // close a branch.
  auto done = [&](int32_t d) {
    disposition = d;
    if (out) *out = d;
    return S_OK;
  };
  // A redirect towards the error page ends the call with the fetch's own result.
  if (authType == 8 && status == 302 && reply.find("Error.asp") != std::string::npos) return hr;
  if (authType == 4) {
    // A confirmation field in the reply means that the certificate is ready. Its name carries the
    // request id behind the 11 characters of "ConfirmReq_".
    if (size_t at = reply.find("ConfirmReq_"); at != std::string::npos) {
      requestId = DecimalValue(std::string_view(reply).substr(at + 11));
      // Recorded before the pages are fetched, because FetchViewPage hands out a certificate page
      // only for an issued or revoked one.
      done(kDispIssued);
      UserPageTable requests;
      if (HRESULT t = GetUserPageTable(config, &requests, 2)) return t;
      if (auto it = requests.find(requestId); it != requests.end() && it->second.present)
        FetchViewPage(configText, false, it->second.matchText);
      if (HRESULT i = InstallCertificate(configText)) return i;
      FetchViewPage(configText, true, certificateText);
      return S_OK;
    }
    // Without a confirmation field, a request waiting for a decision is recognised by its text
    // being shown back in the reply.
    const size_t b = reply.find(kRequestBegin);
    const size_t e = reply.find(kRequestEnd);
    if (b == std::string::npos || e == std::string::npos || e < b) {
      requestId = -1;
      return done(kDispError);
    }
    // The piece runs through the end of the END line, which is 39 characters with its line break:
    // b = 100 and e = 900 give 839 characters.
    if (HRESULT l = LookupRequestId(configText, reply.substr(b, e + std::strlen(kRequestEnd) - b))) return l;
    return done(kDispUnderSubmission);
  }
  // An ordinary reply that mentions the error page counts as a refusal: the call succeeds with the
  // disposition "denied".
  if (reply.find("Error.asp") != std::string::npos) return done(kDispDenied);
  hr = FindSubmittedRequest(configText, request);
  if (hr == S_OK) return done(disposition);
  // A request missing from the user's list is an outcome, not a failed call; other errors are
  // returned as they are.
  if (hr == NTE_NOT_FOUND) return done(kDispError);
  return hr;
}

// Looks up an earlier request by its id and, once it is issued, fetches the certificate. An
// unknown id gives S_OK with kDispError in *out.
HRESULT NXCA15Request::RetrievePending(LONG id, BSTR config, LONG* out) {
  ResetResult();
  if (HRESULT hr = CheckCredential()) return hr;
  if (!config) return E_INVALIDARG;
  const std::string configText = Narrow(config);
  UserPageTable certificates, requests, revocations;
  if (HRESULT hr = ReadUserPage(configText, &certificates, &requests, &revocations)) return hr;
  auto it = requests.find(id);
  if (it == requests.end() || !it->second.present) {
    if (out) *out = kDispError;
    return S_OK;
  }
  const UserPageRow& row = it->second;
  disposition = row.disposition;
  // Written before the certificate is fetched, so *out may already say "issued" when a later step
  // returns an error.
  if (out) *out = row.disposition;
  requestId = id;
  FetchViewPage(configText, false, row.matchText);
  if (disposition != kDispIssued) return S_OK;
  if (HRESULT hr = InstallCertificate(configText)) return hr;
  // Type 8 needs the certificate's id for its view page, so the certificate is matched by serial
  // number first. Type 4 posts the certificate text instead.
  if (authType == 8) {
    certificateId = -1;
    std::vector<BYTE> block;
    // Mode 3 is neither 5 nor -2, so the first layer is required and 16-bit text is accepted
    // inside it.
    if (HRESULT hr = ParseRequestPem(row.matchText, &block, 3)) return hr;
    if (HRESULT hr = FindCertificateInPkcs7(certificateText, reinterpret_cast<const CERT_REQUEST_INFO*>(block.data()),
                                            &serialText))
      return hr;
    for (const auto& [cid, crow] : certificates) {
      if (crow.matchText == serialText) {
        certificateId = cid;
        break;
      }
    }
  }
  // If no row matched for type 8, certificateId is still -1 and this call saves no page; the
  // certificate text remains available.
  FetchViewPage(configText, true, certificateText);
  return S_OK;
}

// Fetches the authority's chain and hands it to the enrollment object for installation. It
// replaces the credential in ca with type 1, which CheckCredential of NXCA15Request refuses, so
// such an object needs SetCredentialEx again before it can submit.
HRESULT NxcaInstallChain(UnixRequest& ca, BSTR config) {
  if (HRESULT hr = ca.SetCredentialEx(nullptr, 1, 5, nullptr, nullptr); hr != S_OK) return hr;
  BSTR chain = nullptr;
  if (HRESULT hr = ca.GetCACertificate(0, config, 0, &chain); hr != S_OK) {
    SysFreeString(chain);
    return hr;
  }
  std::unique_ptr<NXEnroll> enroll(CreateEnroll());
  // The result, including the last error of a failed CreateEnroll, is taken before SysFreeString
  // runs.
  HRESULT hr = enroll ? enroll->InstallPKCS7(chain) : LastResult();
  SysFreeString(chain);
  return hr;
}

// ---- Templates ----

HRESULT NXCA15Request::LoadRequestPage(const std::string& base, RequestPage* page) {
  // Both logins lead to a page of the same use, parsed by one function; GetCAProperty and
  // GetTemplateInfo read the template lists from it.
  std::string reply;
  if (authType == 4) {
    std::string login;
    if (HRESULT hr = BuildLoginBody(&login)) return hr;
    if (HRESULT hr = Page(base, "/Register/RegCreateCertRequest.asp", &login, false, &reply)) return hr;
  } else {
    if (HRESULT hr = Page(base, "/User/UserMakeCertReq.asp", nullptr, true, &reply)) return hr;
  }
  ParseRequestPage(reply, page);
  return S_OK;
}

// Property 29, asked for as type 4, is the one served: the template list of the request page as a
// string.
HRESULT NXCA15Request::GetCAProperty(BSTR config, LONG propId, LONG, LONG propType, LONG, VARIANT* value) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (propId != 29) return E_NOTIMPL;
  if (!value || propType != 4 || !config) return E_INVALIDARG;
  RequestPage page;
  if (HRESULT hr = LoadRequestPage(Cut(Narrow(config)), &page)) return hr;
  BSTR text = BstrOf(PageToUtf8(TemplateListText(page)));
  if (!text) return E_OUTOFMEMORY;
  // VariantInit does not free what the VARIANT held, so the caller must pass an empty one. Until
  // this point it is left untouched.
  VariantInit(value);
  value->vt = VT_BSTR;
  value->bstrVal = text;
  return S_OK;
}

// Looks up one template by name, or by position with "NUMBER=n", and returns the page's subject
// with the template's usages and key specification. The strings belong to the caller on success.
HRESULT NXCA15Request::GetTemplateInfo(BSTR config, BSTR name, BSTR* subject, BSTR* usages, LONG* keySpec,
                                       std::vector<std::string>* list) {
  if (HRESULT hr = CheckCredential()) return hr;
  if (!config || !name || !subject || !usages || !keySpec || !list) return E_INVALIDARG;
  std::string wanted;
  // The name is converted to the page's encoding, because the lists are compared byte for byte.
  if (!Utf8ToPage(Narrow(name), &wanted)) return LastResult();
  int32_t position = -1;
  // The position counts from 0: "NUMBER=2" means the third template. A position of -1 leaves the
  // choice to the search by name.
  if (wanted.compare(0, 7, "NUMBER=") == 0) position = DecimalValue(std::string_view(wanted).substr(7));
  RequestPage page;
  if (HRESULT hr = LoadRequestPage(Cut(Narrow(config)), &page)) return hr;
  if (position == -1) {
    for (size_t i = 0; i < page.names.size(); ++i) {
      if (page.names[i] == wanted) {
        position = static_cast<int32_t>(i);
        break;
      }
    }
  }
  // A position outside any of the page's lists is refused like an unknown name.
  if (position < 0 || static_cast<size_t>(position) >= page.names.size() ||
      static_cast<size_t>(position) >= page.usages.size() || static_cast<size_t>(position) >= page.keySpecs.size())
    return CERTSRV_E_UNSUPPORTED_CERT_TYPE;
  list->clear();
  BSTR s = BstrOf(PageToUtf8(page.subject));
  BSTR u = BstrOf(PageToUtf8(page.usages[static_cast<size_t>(position)]));
  // Both strings must exist before any output is set, so a failure leaves the caller nothing to
  // free.
  if (!s || !u) {
    SysFreeString(s);
    SysFreeString(u);
    return E_OUTOFMEMORY;
  }
  *subject = s;
  *usages = u;
  *keySpec = DecimalValue(page.keySpecs[static_cast<size_t>(position)]);
  return S_OK;
}
