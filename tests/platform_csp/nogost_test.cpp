// The layer with the GOST engine switched off: GOST algorithms report themselves unsupported and
// RSA keeps working.
#include <cstring>

#include "tests/platform_csp/csp_fixture.h"

namespace {

class NoGostTest : public CspTest {
 protected:
  static void SetUpTestSuite() { setenv("SIGMORA_NO_GOST", "1", 1); }
};

TEST_F(NoGostTest, GostAlgorithmsAreUnsupportedAndRsaWorks) {
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptAcquireContextA(&h, nullptr, nullptr, PROV_GOST_2001_DH, CRYPT_VERIFYCONTEXT));
  PROV_ENUMALGS e;
  DWORD cb = sizeof e;
  EXPECT_EQ(FailureOf([&] { return CryptGetProvParam(h, PP_ENUMALGS, reinterpret_cast<BYTE*>(&e), &cb, CRYPT_FIRST); }),
            ERROR_NO_MORE_ITEMS);
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  EXPECT_EQ(FailureOf([&] { return CryptCreateHash(h, CALG_GR3411, 0, 0, &hash); }), static_cast<DWORD>(NTE_BAD_ALGID));
  EXPECT_EQ(FailureOf([&] { return CryptGenKey(h, AT_SIGNATURE, 0, &key); }), static_cast<DWORD>(NTE_BAD_ALGID));
  BYTE out[32];
  cb = sizeof out;
  EXPECT_EQ(FailureOf([&] { return CryptHashCertificate(0, CALG_GR3411, 0, out, 1, out, &cb); }),
            static_cast<DWORD>(NTE_BAD_ALGID));
  CryptReleaseContext(h, 0);

  ALG_ID alg = CALG_GR3411;
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &alg, CRYPT_HASH_ALG_OID_GROUP_ID), nullptr);
  EXPECT_EQ(CryptFindOIDInfo(CRYPT_OID_INFO_OID_KEY, "1.2.643.2.2.19", 0), nullptr);
  int gost = 0;
  CryptEnumOIDInfo(0, 0, &gost, [](PCCRYPT_OID_INFO i, void* arg) -> BOOL {
    if (std::strncmp(i->pszOID, "1.2.643.", 8) == 0) ++*static_cast<int*>(arg);
    return TRUE;
  });
  EXPECT_EQ(gost, 0);

  // RSA: keys, hashes and signatures as usual.
  ASSERT_TRUE(CryptAcquireContextA(&h, "rsa", nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  ASSERT_TRUE(CryptGenKey(h, AT_SIGNATURE, 1024u << 16, &key));
  ASSERT_TRUE(CryptCreateHash(h, CALG_SHA_256, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("abc"), 3, 0));
  BYTE sig[128];
  cb = sizeof sig;
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig, &cb));
  EXPECT_EQ(cb, 128u);
  EXPECT_TRUE(CryptVerifySignatureA(hash, sig, cb, key, nullptr, 0));
  alg = CALG_SHA1;
  EXPECT_NE(CryptFindOIDInfo(CRYPT_OID_INFO_ALGID_KEY, &alg, CRYPT_HASH_ALG_OID_GROUP_ID), nullptr);
  CryptDestroyHash(hash);
  CryptDestroyKey(key);
  CryptReleaseContext(h, 0);
}

}  // namespace
