// Certificates for the signatures: finding a signer's certificate, the trusted roots, and the
// certification path of a certificate at a given time. OpenSSL's verifier builds the paths; the
// certificates reach it as the DER bytes the messages and stores hold.
#pragma once

#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "orvell/attributes.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/msg/wincrypt_msg.h"

namespace orvell {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

X509Ptr ParseCert(const Bytes& der);

// A store of the trusted roots (the user's and the machine's "Root" stores). Null when a "Root"
// store could not be read whole (the state refused it, no descriptor or memory), and then *unread
// (when given) the system's code for why.
X509StorePtr TrustedStore(DWORD* unread = nullptr);

// The path of `leaf` from itself to a trusted root, with `pool` as the intermediates, checked at
// `when` (signatures, validity; no revocation). False with OpenSSL's verify error in *error; when
// the trusted roots could not be read, *unread (when given) is the system's code for why, else 0.
bool BuildPath(const Bytes& leaf, const std::vector<Bytes>& pool, time_t when, std::vector<Bytes>* path,
               int* error, DWORD* unread = nullptr);

// The certificates of a message, and those of one signer's certificate-values attribute.
std::vector<Bytes> MessageCertificates(HCRYPTMSG msg);
// The DER of a certificate named by issuer and serial number: in `pool`, else in the user's and
// the machine's stores. False with the last error CRYPT_E_NOT_FOUND, or the code of a store that
// could not be read (no other one holding it).
bool FindCertificate(const CERT_INFO* id, const std::vector<Bytes>& pool, Bytes* out);

// A message parameter read with the size protocol.
bool MsgParam(HCRYPTMSG msg, DWORD type, DWORD index, Bytes* out);

}  // namespace orvell
