// Enveloped-data cryptography with the GOST engine switched off: GOST content encryption and key
// transport report themselves unsupported, and AES keeps working.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/msg/envelope_crypto.h"
#include "tests/asn1data/fixtures.h"
#include "tests/support/temp_home.h"

namespace {

using asn1test::Bytes;
using platform::msg::ContentCipher;

TEST(EnvelopeWithoutGost, GostIsUnsupportedAndAesWorks) {
  setenv("SIGMORA_NO_GOST", "1", 1);
  testsupport::TempHome home("sigmora-envelope-nogost");
  const char* gost89 = "1.2.643.2.2.21";
  SetLastError(0);
  EXPECT_EQ(ContentCipher::NewForEncrypt(gost89, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
  // GOST 28147-89, IV and the TC26-Z parameter set.
  const Bytes alg = asn1test::seq({{0x06, 0x06, 0x2A, 0x85, 0x03, 0x02, 0x02, 0x15},
                                   asn1test::seq({asn1test::tlv(0x04, Bytes(8, 1)),
                                                  {0x06, 0x09, 0x2A, 0x85, 0x03, 0x07, 0x01, 0x02, 0x05, 0x01, 0x01}})});
  const Bytes key(32, 7);
  SetLastError(0);
  EXPECT_EQ(ContentCipher::NewForDecrypt(alg.data(), alg.size(), key.data(), key.size()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
  auto aes = ContentCipher::NewForEncrypt("2.16.840.1.101.3.4.1.42", nullptr);
  ASSERT_NE(aes, nullptr);

  // A GOST certificate (openssl loads the engine for itself) cannot be a recipient here.
  if (!asn1test::gostAvailable(home.path())) GTEST_SKIP() << "no GOST engine for openssl";
  ASSERT_TRUE(asn1test::run(home.path(), "openssl req -engine gost -new -x509 -days 2 -newkey gost2012_256 -pkeyopt "
                                         "paramset:A -nodes -keyout g.key -subj /CN=g -md_gost12_256 -outform DER -out g.der"));
  Bytes der = asn1test::readFile(home.path() / "g.der");
  PCCERT_CONTEXT cert =
      CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
  ASSERT_NE(cert, nullptr);
  Bytes ri;
  SetLastError(0);
  EXPECT_FALSE(platform::msg::WrapKeyForRecipient(cert, *aes, &ri));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_ALGID));
  CertFreeCertificateContext(cert);
}

}  // namespace
