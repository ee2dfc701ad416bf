/*
 * Looks up certificates by issuer and serial number and builds verified certification paths,
 * passing certificates around as DER bytes. BuildPath parses the leaf and the pool, gets the roots
 * from TrustedStore, lets OpenSSL judge the chain at the given time and returns it as DER.
 * FindCertificate searches the pool first and then the system stores through FindInStore. The
 * CryptoAPI functions report failures through the thread's last error, so its value has to be
 * saved before a cleanup call can replace it.
 */
#include "orvell/paths.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "platform/base/lasterror.h"
#include "platform/cert/trust.h"

namespace orvell {

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};

Bytes DerOf(X509* x) {
  unsigned char* p = nullptr;
  // With p null, i2d_X509 allocates the buffer itself, so it is freed here with OPENSSL_free. A
  // failed encoding gives n <= 0 and an empty result.
  const int n = i2d_X509(x, &p);
  Bytes out;
  if (n > 0) out.assign(p, p + n);
  OPENSSL_free(p);
  return out;
}

// The certificate `id` names, in the store `name` of `location`: 1 found, 0 not there (nor the
// store), -1 when the store could not be read (the last error set).
int FindInStore(const char* name, DWORD location, const CERT_INFO* id, Bytes* out) {
  // The open-existing flag keeps a mere lookup from creating a missing store; a missing one then
  // fails as file or path not found and counts as 0, not as an error.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                   location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, name);
  if (store == nullptr) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? 0 : -1;
  }
  PCCERT_CONTEXT c = CertGetSubjectCertificateFromStore(store, kEncoding, const_cast<CERT_INFO*>(id));
  // Saved before CertCloseStore, which may change the last error; it is set again below for the
  // caller that sees -1.
  const DWORD error = c != nullptr ? 0 : GetLastError();
  if (c != nullptr) {
    out->assign(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    CertFreeCertificateContext(c);
  }
  CertCloseStore(store, 0);
  if (c != nullptr) return 1;
  if (error == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) return 0;
  SetLastError(error);
  return -1;
}

}  // namespace

X509Ptr ParseCert(const Bytes& der) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past what it decoded, so p short of the end means trailing bytes, and the
  // certificate is refused.
  if (x && p != der.data() + der.size()) x.reset();
  return x;
}

X509StorePtr TrustedStore(DWORD* unread) {
  std::string pem;
  if (!platform::cert::ReadTrustedRootsPem(&pem)) {
    if (unread != nullptr) *unread = GetLastError();
    return nullptr;
  }
  X509StorePtr store(X509_STORE_new());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  for (X509* x; (x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) != nullptr;) {
    // The store takes its own reference, so x is released on each round.
    X509_STORE_add_cert(store.get(), x);
    X509_free(x);
  }
  BIO_free(bio);
  // The loop ends on a failed read, which leaves an error in OpenSSL's queue; a later call could
  // mistake it for its own.
  ERR_clear_error();
  return store;
}

bool BuildPath(const Bytes& leaf, const std::vector<Bytes>& pool, time_t when, std::vector<Bytes>* path,
               int* error, DWORD* unread) {
  path->clear();
  *error = X509_V_ERR_UNSPECIFIED;
  if (unread != nullptr) *unread = 0;
  X509Ptr cert = ParseCert(leaf);
  if (!cert) return false;
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  // Pool entries that do not parse are skipped. release() hands ownership to the stack, whose
  // deleter frees the certificates with it.
  for (const Bytes& b : pool)
    if (X509Ptr x = ParseCert(b)) sk_X509_push(untrusted.get(), x.release());
  DWORD rootsUnread = 0;
  X509StorePtr store = TrustedStore(&rootsUnread);
  if (!store) {
    // No path is judged on part of the anchors.
    if (unread != nullptr) *unread = rootsUnread;
    return false;
  }
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (!ctx || !X509_STORE_CTX_init(ctx.get(), store.get(), cert.get(), untrusted.get())) return false;
  // Without a set time the verifier uses the present, and a certificate that has expired since
  // `when` would fail.
  X509_STORE_CTX_set_time(ctx.get(), 0, when);
  const bool ok = X509_verify_cert(ctx.get()) == 1;
  *error = X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  if (!ok) return false;
  // The chain still belongs to ctx, leaf first, so it is copied out as DER before ctx is
  // destroyed.
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get());
  for (int i = 0; i < sk_X509_num(chain); ++i) path->push_back(DerOf(sk_X509_value(chain, i)));
  return true;
}

bool MsgParam(HCRYPTMSG msg, DWORD type, DWORD index, Bytes* out) {
  DWORD size = 0;
  if (!CryptMsgGetParam(msg, type, index, nullptr, &size)) return false;
  out->resize(size);
  if (!CryptMsgGetParam(msg, type, index, out->data(), &size)) return false;
  // The second call may write less than the first announced: with 300 announced and 296 written,
  // the 4 spare bytes are cut off here.
  out->resize(size);
  return true;
}

std::vector<Bytes> MessageCertificates(HCRYPTMSG msg) {
  std::vector<Bytes> out;
  DWORD count = 0, size = sizeof count;
  if (!CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size)) return out;
  for (DWORD i = 0; i < count; ++i) {
    Bytes c;
    // A certificate that cannot be read is left out, so positions in the result need not match the
    // message's indexes.
    if (MsgParam(msg, CMSG_CERT_PARAM, i, &c)) out.push_back(std::move(c));
  }
  return out;
}

bool FindCertificate(const CERT_INFO* id, const std::vector<Bytes>& pool, Bytes* out) {
  for (const Bytes& b : pool) {
    PCCERT_CONTEXT c = CertCreateCertificateContext(kEncoding, b.data(), static_cast<DWORD>(b.size()));
    if (c == nullptr) continue;
    const bool same = CertCompareCertificate(kEncoding, c->pCertInfo, const_cast<CERT_INFO*>(id)) != FALSE;
    CertFreeCertificateContext(c);
    if (same) {
      *out = b;
      return true;
    }
  }
  // A store that could not be read may have held it: when no other one does, that is the reason.
  DWORD unread = 0;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE})
    for (const char* name : {"My", "AddressBook", "CA", "Root"}) {
      const int found = FindInStore(name, location, id, out);
      if (found > 0) return true;
      // The first failure is kept and the search goes on, since a later store may still hold the
      // certificate.
      if (found < 0 && unread == 0) unread = GetLastError();
    }
  SetLastError(unread != 0 ? unread : static_cast<DWORD>(CRYPT_E_NOT_FOUND));
  return false;
}

}  // namespace orvell
