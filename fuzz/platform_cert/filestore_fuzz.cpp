// The file-store loader (DER, PEM, Base64, PKCS #7 in BER, serialized stores), the property
// records of the system stores and their index files (head and part), on untrusted bytes; whatever
// loads is enumerated and saved again.
#include <cstdint>
#include <vector>

#include "platform/cert/store_files.h"
#include "platform/cert/store_formats.h"
#include "platform/cert/store_index.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!data) return 0;
  HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  auto* store = static_cast<platform::cert::Store*>(h);
  if (platform::cert::LoadBytesIntoStore(store, data, size)) {
    for (PCCERT_CONTEXT c = nullptr; (c = CertEnumCertificatesInStore(h, c)) != nullptr;) {
      DWORD cb = 0;
      CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb);
    }
    for (PCCRL_CONTEXT c = nullptr; (c = CertEnumCRLsInStore(h, c)) != nullptr;) {
    }
    for (DWORD as : {CERT_STORE_SAVE_AS_STORE, CERT_STORE_SAVE_AS_PKCS7}) {
      CRYPT_DATA_BLOB blob{0, nullptr};
      if (CertSaveStore(h, X509_ASN_ENCODING, as, CERT_STORE_SAVE_TO_MEMORY, &blob, 0)) {
        std::vector<BYTE> out(blob.cbData);
        blob.pbData = out.data();
        CertSaveStore(h, X509_ASN_ENCODING, as, CERT_STORE_SAVE_TO_MEMORY, &blob, 0);
      }
    }
  }
  CertCloseStore(h, CERT_CLOSE_STORE_FORCE_FLAG);
  std::map<DWORD, platform::cert::Bytes> props;
  platform::cert::ParseProps(data, size, &props);
  platform::cert::DecodeIndexBytes(data, size);
  return 0;
}
