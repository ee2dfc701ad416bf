// Certificates' private keys through their key provider information, and certificates and
// requests signed here that OpenSSL verifies.
#include <openssl/x509.h>

#include "platform/cert/wincrypt_cert.h"
#include "tests/platform_csp/csp_fixture.h"

namespace {

// Joins the two sides of each test: a container made through the CSP calls, and a certificate that
// OpenSSL issues with the same private key. That works because the provider keeps the signature
// key as a PEM file under the user folder, where the openssl command can read it.
class CertKeysTest : public CspTest {
 protected:
  // A container with a signature key and an OpenSSL certificate for it (DER).
  std::string MakeKeyAndCert(const std::string& name, DWORD type, const char* engine, const char* md) {
    HCRYPTPROV h = 0;
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptAcquireContextA(&h, name.c_str(), nullptr, type, CRYPT_NEWKEYSET));
    EXPECT_TRUE(CryptGenKey(h, AT_SIGNATURE, 0, &key));
    // Both handles go before openssl runs. The key stays in its container, which the tests open
    // again later by name.
    CryptDestroyKey(key);
    CryptReleaseContext(h, 0);
    std::string out = root_ + "/" + name + ".der";
    // The certificate is self-signed with the container's own key file, so its public key is the
    // one the container holds.
    EXPECT_EQ(Run(std::string("openssl req ") + engine + " -new -x509 -days 2 " + md + " -subj /CN=" + name + " -key " +
                  user_ + "/keys/" + name + "/signature.pem -outform DER -out " + out),
              0);
    return Read(out);
  }
  // The caller owns the result and frees it with CertFreeCertificateContext. Bytes that do not
  // parse, such as those of a certificate openssl failed to write, are caught by the callers' null
  // check.
  static PCCERT_CONTEXT Context(const std::string& der) {
    return CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                        reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  }
  static void SetProvInfo(PCCERT_CONTEXT ctx, const char16_t* container, DWORD type) {
    // Zeroed first, so the provider name stays null and the flags 0: the container, type and key
    // spec alone say where the key is.
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = const_cast<LPWSTR>(container);
    info.dwProvType = type;
    info.dwKeySpec = AT_SIGNATURE;
    ASSERT_TRUE(CertSetCertificateContextProperty(ctx, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  }
};

// For a GOST and an RSA key: the certificate's key is matched to the container's, and another
// key's certificate naming the same container is refused.
TEST_F(CertKeysTest, CertificatePrivateKeyIsFoundComparedAndCached) {
  const struct Kind {
    DWORD type;
    const char* engine;
    const char* md;
  } kinds[] = {{PROV_GOST_2012_256, "-engine gost", "-md_gost12_256"}, {PROV_RSA_AES, "", "-sha256"}};
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.type);
    // The type in the name keeps the rounds apart: PROV_RSA_AES is 24 and gives the containers
    // "c24" and "d24".
    const std::string c = "c" + std::to_string(k.type), d = "d" + std::to_string(k.type);
    const std::u16string container(c.begin(), c.end());
    PCCERT_CONTEXT ctx = Context(MakeKeyAndCert(c, k.type, k.engine, k.md));
    ASSERT_NE(ctx, nullptr);
    HCRYPTPROV h = 0, again = 0;
    DWORD spec = 0;
    BOOL callerFree = TRUE;
    // 0x45 joins the cache (0x1), compare-key (0x4) and silent (0x40) flags. Nothing ties the
    // certificate to a container yet, so the call has to fail until SetProvInfo has run.
    EXPECT_EQ(FailureOf([&] { return CryptAcquireCertificatePrivateKey(ctx, 0x45, nullptr, &h, &spec, &callerFree); }),
              static_cast<DWORD>(CRYPT_E_NO_KEY_PROPERTY));
    SetProvInfo(ctx, container.c_str(), k.type);
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(ctx, 0x45, nullptr, &h, &spec, &callerFree));
    EXPECT_EQ(spec, AT_SIGNATURE);
    // With caching the context owns the handle. The caller must not release it, which is why h has
    // no CryptReleaseContext here.
    EXPECT_FALSE(callerFree);
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(ctx, 5, nullptr, &again, &spec, &callerFree));
    EXPECT_EQ(again, h);  // the cached handle
    char name[64];
    DWORD cb = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &cb, 0));
    EXPECT_EQ(std::string(name), c);

    // A certificate of another key that names the same container.
    PCCERT_CONTEXT other = Context(MakeKeyAndCert(d, k.type, k.engine, k.md));
    ASSERT_NE(other, nullptr);
    SetProvInfo(other, container.c_str(), k.type);
    HCRYPTPROV h2 = 0;
    // The certificate carries the public key of d while the container holds that of c, and the
    // compare flag in 5 makes the difference an error.
    EXPECT_EQ(FailureOf([&] { return CryptAcquireCertificatePrivateKey(other, 5, nullptr, &h2, &spec, &callerFree); }),
              static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
    // With flags 0 nothing is compared or cached: the same mismatched pair is accepted, and the
    // new handle is the caller's to release.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(other, 0, nullptr, &h2, &spec, &callerFree));
    EXPECT_TRUE(callerFree);
    EXPECT_TRUE(CryptReleaseContext(h2, 0));
    CertFreeCertificateContext(other);

    // Freeing the context releases the handle it kept.
    CertFreeCertificateContext(ctx);
    // One free is enough to make h invalid, so the second acquisition above returned the cached
    // handle without adding a reference that somebody would have to drop.
    EXPECT_EQ(FailureOf([&] { return CryptGetProvParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &cb, 0); }),
              static_cast<DWORD>(NTE_BAD_UID));
  }
}

// For each key type a certificate request and then a certificate are encoded and signed here, and
// openssl checks both. Every encoding takes two calls, the first with a null buffer to learn the
// size and the second to fill it.
TEST_F(CertKeysTest, SignedRequestsAndCertificatesVerifyWithOpenSsl) {
  struct Row {
    DWORD type;
    const char* engine;
    const char* md;
    const char* sigOid;
  };
  const Row rows[] = {
      {PROV_GOST_2012_256, "-engine gost", "-md_gost12_256", "1.2.643.7.1.1.3.2"},
      {PROV_GOST_2001_DH, "-engine gost", "-md_gost94", "1.2.643.2.2.3"},
      {PROV_RSA_AES, "", "-sha256", "1.2.840.113549.1.1.11"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sigOid);
    const std::string name = "k" + std::to_string(r.type);
    PCCERT_CONTEXT ctx = Context(MakeKeyAndCert(name, r.type, r.engine, r.md));
    ASSERT_NE(ctx, nullptr);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, name.c_str(), nullptr, r.type, CRYPT_SILENT));
    DWORD cb = 0;
    ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_SIGNATURE, X509_ASN_ENCODING, nullptr, &cb));
    // The buffer holds the structure and also the data its pointers lead to, so it has to outlive
    // req, which takes a shallow copy of it.
    std::vector<BYTE> pub(cb);
    ASSERT_TRUE(CryptExportPublicKeyInfo(h, AT_SIGNATURE, X509_ASN_ENCODING,
                                         reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data()), &cb));
    CRYPT_ALGORITHM_IDENTIFIER alg{const_cast<LPSTR>(r.sigOid), {0, nullptr}};

    CERT_REQUEST_INFO req{};
    req.dwVersion = CERT_REQUEST_V1;
    // Borrowed from the certificate context, which therefore stays open until the signing is done.
    req.Subject = ctx->pCertInfo->Subject;
    req.SubjectPublicKeyInfo = *reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(pub.data());
    cb = 0;
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &req,
                                              &alg, nullptr, nullptr, &cb));
    std::vector<BYTE> der(cb);
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, &req,
                                              &alg, nullptr, der.data(), &cb));
    // The size query may answer with an upper bound, so the buffer is cut to the length really
    // written before it goes to the file.
    der.resize(cb);
    Write(root_ + "/req.der", der.data(), der.size());
    EXPECT_EQ(Run(std::string("openssl req ") + r.engine + " -inform DER -in " + root_ + "/req.der -verify -noout"), 0);

    // The certificate's own content, signed again here: a self-signed certificate of this key,
    // naming the same algorithm inside as outside.
    CERT_INFO content = *ctx->pCertInfo;
    content.SignatureAlgorithm = alg;
    cb = 0;
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &content,
                                              &alg, nullptr, nullptr, &cb));
    // The buffer still has the request's length and is resized before its pointer is taken for the
    // certificate.
    der.resize(cb);
    ASSERT_TRUE(CryptSignAndEncodeCertificate(h, AT_SIGNATURE, X509_ASN_ENCODING, X509_CERT_TO_BE_SIGNED, &content,
                                              &alg, nullptr, der.data(), &cb));
    der.resize(cb);
    Write(root_ + "/self.der", der.data(), der.size());
    // The verify step takes its trusted certificates from -CAfile, which reads PEM, hence the
    // conversion from DER.
    ASSERT_EQ(Run(std::string("openssl x509 ") + r.engine + " -inform DER -in " + root_ + "/self.der -out " + root_ +
                  "/self.pem"),
              0);
    // The certificate is both the subject and its own trust anchor. OpenSSL does not check a
    // trusted root's own signature unless -check_ss_sig asks for it, so without that option a
    // wrong signature would pass.
    EXPECT_EQ(Run(std::string("openssl verify ") + r.engine + " -check_ss_sig -CAfile " + root_ + "/self.pem " + root_ +
                  "/self.pem"),
              0);
    CryptReleaseContext(h, 0);
    CertFreeCertificateContext(ctx);
  }
}

}  // namespace
