// An OCSP responder's answer as the chain engine reads it: the OCSPResponse unwrapped to its
// BasicOCSPResponse, and that read against a certificate and its issuer (signature, responder,
// producedAt, the certificate's status and its times). The first byte picks the form of the rest:
// 0 a whole OCSPResponse, 1 a BasicOCSPResponse, 2 a ResponseData that the target signs with the
// issuer's key, so that the checks after the signature's are reached too. The issuer and the
// certificate are made once from a fixed key; the committed seeds are answers about them.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/cert/ocsp.h"

namespace {

// A P-256 key made for this target only: the issuer's, and the certificate's too.
constexpr char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgr8Pn1onPqyMQ86T3\n"
    "VfJfec7bSNrtTNLG+Eho/HD1cH+hRANCAARHuk95+tApDYZmSbdPMX/Rc3RUvQLH\n"
    "fMgN4ATG/0u+dQbtlF4z33ljihLAlqH+M5cBqdczCzpwY8lcl+4BMQRc\n"
    "-----END PRIVATE KEY-----\n";

struct Pki {
  EVP_PKEY* key = nullptr;
  X509* issuer = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* certs = nullptr;
};

void AddExtension(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (e == nullptr || X509_add_ext(x, e, -1) != 1) std::abort();
  X509_EXTENSION_free(e);
}

// The certificate of serial `serial` named CN=`name`, issued by `issuer` (itself when null).
X509* MakeCertificate(EVP_PKEY* key, long serial, const char* name, X509* issuer) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name), -1, -1, 0);
  X509_set_issuer_name(x, issuer != nullptr ? X509_get_subject_name(issuer) : subject);
  ASN1_TIME_set_string(X509_getm_notBefore(x), "20000101000000Z");
  ASN1_TIME_set_string(X509_getm_notAfter(x), "20991231235959Z");
  X509_set_pubkey(x, key);
  if (issuer == nullptr) {
    AddExtension(x, x, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(x, x, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  }
  if (X509_sign(x, key, EVP_sha256()) == 0) std::abort();
  return x;
}

const Pki& ThePki() {
  static const Pki pki = [] {
    Pki p;
    BIO* in = BIO_new_mem_buf(kKey, -1);
    p.key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
    BIO_free(in);
    if (p.key == nullptr) std::abort();
    p.issuer = MakeCertificate(p.key, 1, "Fuzz OCSP Issuer", nullptr);
    p.cert = MakeCertificate(p.key, 2, "Fuzz OCSP Leaf", p.issuer);
    p.certs = sk_X509_new_null();
    sk_X509_push(p.certs, p.issuer);
    return p;
  }();
  return pki;
}

void AppendLength(std::vector<uint8_t>& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t bytes[sizeof n];
  int count = 0;
  for (size_t v = n; v != 0; v >>= 8) bytes[count++] = static_cast<uint8_t>(v);
  out.push_back(static_cast<uint8_t>(0x80 | count));
  while (count > 0) out.push_back(bytes[--count]);
}

// A BasicOCSPResponse of the ResponseData `tbs`, signed with ECDSA and SHA-256 by the issuer.
platform::cert::Bytes SignedBasic(const uint8_t* tbs, size_t n) {
  const Pki& pki = ThePki();
  std::vector<uint8_t> signature(80);
  size_t signatureSize = signature.size();
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  const bool signed_ = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, pki.key) == 1 &&
                       EVP_DigestSign(md, signature.data(), &signatureSize, tbs, n) == 1;
  EVP_MD_CTX_free(md);
  if (!signed_) std::abort();
  static const uint8_t kEcdsaSha256[] = {0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02};
  std::vector<uint8_t> body(tbs, tbs + n);
  body.insert(body.end(), std::begin(kEcdsaSha256), std::end(kEcdsaSha256));
  body.push_back(0x03);
  AppendLength(body, signatureSize + 1);
  body.push_back(0x00);
  body.insert(body.end(), signature.begin(), signature.begin() + static_cast<long>(signatureSize));
  platform::cert::Bytes out = {0x30};
  AppendLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

void Read(const platform::cert::Bytes& basic) {
  const Pki& pki = ThePki();
  platform::cert::OcspAnswer answer;
  if (!platform::cert::ReadOcspAnswer(basic, pki.cert, pki.issuer, pki.certs, pki.issuer, &answer)) return;
  // An answer read names one of the three statuses, and a revocation time only with its revocation.
  if (answer.status != platform::cert::OcspStatus::kRevoked && answer.revokedAt != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* rest = data + 1;
  const size_t n = size - 1;
  switch (data[0] % 3) {
    case 0: {
      platform::cert::Bytes basic;
      if (platform::cert::UnwrapOcspResponse(rest, n, &basic)) Read(basic);
      break;
    }
    case 1:
      Read(platform::cert::Bytes(rest, rest + n));
      break;
    default:
      Read(SignedBasic(rest, n));
      break;
  }
  return 0;
}
