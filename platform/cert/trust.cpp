// The trust anchors as PEM text for other layers (TLS in the HTTP layer).
#include "platform/cert/trust.h"

#include <mutex>

#include "platform/cert/binary_text.h"
#include "platform/cert/guard.h"
#include "platform/cert/wincrypt_cert.h"

namespace platform::cert {

std::string TrustedRootsPem() {
  std::lock_guard<std::recursive_mutex> g(Lock());
  KeepLastError keep(true);
  std::string pem;
  for (DWORD location : {CERT_SYSTEM_STORE_CURRENT_USER, CERT_SYSTEM_STORE_LOCAL_MACHINE}) {
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0,
                                 location | CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_READONLY_FLAG, "Root");
    if (!h) continue;
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(h, c)) != nullptr;) {
      pem += "-----BEGIN CERTIFICATE-----\n";
      pem += Base64Encode(c->pbCertEncoded, c->cbCertEncoded, "\n", 64);
      pem += "-----END CERTIFICATE-----\n";
    }
    CertCloseStore(h, 0);
  }
  return pem;
}

}  // namespace platform::cert
