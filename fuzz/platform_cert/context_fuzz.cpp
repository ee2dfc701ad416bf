// Certificate and CRL context creation, the name strings and the object decoders (signer info
// included) on untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/cert/wincrypt_cert.h"

namespace {
constexpr DWORD kEnc = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

void NameText(CERT_NAME_BLOB* name) {
  for (DWORD type : {CERT_X500_NAME_STR, CERT_SIMPLE_NAME_STR | CERT_NAME_STR_REVERSE_FLAG, CERT_OID_NAME_STR}) {
    char buf[512];
    CertNameToStrA(kEnc, name, type, buf, sizeof buf);
  }
}

// Every object decoder, the signer info's included, with the output copied and (through the
// size protocol) pointing into the input.
void DecodeAll(const uint8_t* p, size_t n) {
  for (uintptr_t type : {1, 2, 4, 5, 8, 14, 22, 28, 34, 36, 501}) {
    void* out = nullptr;
    DWORD cb = 0;
    if (CryptDecodeObjectEx(kEnc, SIGMORA_STRUCT_TYPE(type), p, static_cast<DWORD>(n), CRYPT_DECODE_ALLOC_FLAG, nullptr,
                            &out, &cb))
      free(out);
    cb = 0;
    if (CryptDecodeObject(kEnc, SIGMORA_STRUCT_TYPE(type), p, static_cast<DWORD>(n), CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                          &cb) &&
        cb) {
      std::vector<uint64_t> buf((cb + 7) / 8);
      CryptDecodeObject(kEnc, SIGMORA_STRUCT_TYPE(type), p, static_cast<DWORD>(n), CRYPT_DECODE_NOCOPY_FLAG,
                        buf.data(), &cb);
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!data) return 0;
  if (PCCERT_CONTEXT c = CertCreateCertificateContext(kEnc, data, static_cast<DWORD>(size))) {
    NameText(&c->pCertInfo->Subject);
    NameText(&c->pCertInfo->Issuer);
    char buf[256];
    CertGetNameStringA(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, sizeof buf);
    BYTE ku[2];
    CertGetIntendedKeyUsage(kEnc, c->pCertInfo, ku, sizeof ku);
    for (DWORD i = 0; i < c->pCertInfo->cExtension; ++i)
      DecodeAll(c->pCertInfo->rgExtension[i].Value.pbData, c->pCertInfo->rgExtension[i].Value.cbData);
    DWORD cb = 0;
    CertGetCertificateContextProperty(c, CERT_KEY_IDENTIFIER_PROP_ID, nullptr, &cb);
    // The issuer search reads the authority key identifier.
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CertAddCertificateContextToStore(h, c, CERT_STORE_ADD_ALWAYS, nullptr);
    if (PCCERT_CONTEXT issuer = CertFindCertificateInStore(h, kEnc, 0, CERT_FIND_ISSUER_OF, c, nullptr))
      CertFreeCertificateContext(issuer);
    CertCloseStore(h, CERT_CLOSE_STORE_FORCE_FLAG);
    CertFreeCertificateContext(c);
  }
  if (PCCRL_CONTEXT crl = CertCreateCRLContext(kEnc, data, static_cast<DWORD>(size))) {
    NameText(&crl->pCrlInfo->Issuer);
    CertFreeCRLContext(crl);
  }
  DecodeAll(data, size);
  CERT_NAME_BLOB asName{static_cast<DWORD>(size), const_cast<BYTE*>(data)};
  NameText(&asName);
  std::string text(reinterpret_cast<const char*>(data), size);
  DWORD cb = 0;
  CertStrToNameA(kEnc, text.c_str(), CERT_X500_NAME_STR, nullptr, nullptr, &cb, nullptr);
  std::vector<BYTE> bin(size + 1);
  cb = static_cast<DWORD>(bin.size());
  CryptStringToBinaryA(text.c_str(), 0, CRYPT_STRING_ANY, bin.data(), &cb, nullptr, nullptr);
  return 0;
}
