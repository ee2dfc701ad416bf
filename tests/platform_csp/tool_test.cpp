// The administration tool: imports made by it are used through the provider functions.
#include <cstring>

#include "tests/platform_csp/csp_fixture.h"

namespace {

class ToolTest : public CspTest {
 protected:
  int Tool(const std::string& args, std::string* out = nullptr) {
    std::string cmd = std::string(SIGMORA_BINARY_DIR) + "/bin/sigmora-platform " + args;
    if (!out) return Run(cmd);
    int rc = Run(cmd + " > " + root_ + "/tool.out");
    *out = Read(root_ + "/tool.out");
    return rc;
  }
};

std::vector<BYTE> SignAndGetCert(HCRYPTPROV h, ALG_ID alg, DWORD spec, const std::string& data, std::string& cert) {
  std::vector<BYTE> sig;
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(h, spec, &key)) return sig;
  DWORD cb = 0;
  if (CryptGetKeyParam(key, KP_CERTIFICATE, nullptr, &cb, 0)) {
    cert.resize(cb);
    CryptGetKeyParam(key, KP_CERTIFICATE, reinterpret_cast<BYTE*>(cert.data()), &cb, 0);
  }
  CryptDestroyKey(key);
  if (!CryptCreateHash(h, alg, 0, 0, &hash)) return sig;
  CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0);
  cb = 0;
  if (CryptSignHashA(hash, spec, nullptr, 0, nullptr, &cb)) {
    sig.resize(cb);
    if (!CryptSignHashA(hash, spec, nullptr, 0, sig.data(), &cb)) sig.clear();
  }
  CryptDestroyHash(hash);
  return sig;
}

TEST_F(ToolTest, ImportsListsAndDeletesContainers) {
  const std::string d = root_;
  // A GOST 2012-256 key with its certificate in a PKCS #12 file, and an RSA key as PEM files.
  ASSERT_EQ(Run("openssl req -engine gost -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -days 2 -subj /CN=gost"
                " -keyout " + d + "/g.key -out " + d + "/g.crt"), 0);
  ASSERT_EQ(Run("openssl pkcs12 -engine gost -export -inkey " + d + "/g.key -in " + d + "/g.crt -passout pass:pfx -out " +
                d + "/g.pfx"), 0);
  ASSERT_EQ(Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=rsa -keyout " + d + "/r.key -out " + d +
                "/r.crt"), 0);

  EXPECT_EQ(Tool("import --container g --pfx " + d + "/g.pfx --password wrong"), 2);
  EXPECT_EQ(Tool("import --container g --pfx " + d + "/g.pfx --password pfx --keyspec signature --pin 1111 --store My"), 0);
  EXPECT_EQ(Tool("import --container r --key " + d + "/r.key --cert " + d + "/r.crt --machine"), 0);
  // An existing container is never overwritten.
  std::string before = Read(user_ + "/keys/g/signature.pem");
  EXPECT_EQ(Tool("import --container g --key " + d + "/r.key"), 2);
  EXPECT_EQ(Read(user_ + "/keys/g/signature.pem"), before);
  // A failed import leaves no container behind.
  Write(d + "/bad.key", "not a key");
  EXPECT_EQ(Tool("import --container bad --key " + d + "/bad.key"), 2);
  EXPECT_FALSE(std::filesystem::exists(user_ + "/keys/bad"));

  std::string out;
  ASSERT_EQ(Tool("list", &out), 0);
  EXPECT_EQ(out, "g\ttype 80\tsignature+certificate (PIN)\n");
  ASSERT_EQ(Tool("list --machine", &out), 0);
  EXPECT_EQ(out, "r\ttype 24\texchange+certificate\n");
  // The certificate went into the user's "My" store.
  EXPECT_FALSE(std::filesystem::is_empty(user_ + "/stores"));

  // The imported keys sign what OpenSSL verifies with the imported certificates.
  const std::string data = "imported";
  Write(d + "/data", data);
  struct Row {
    const char* container;
    DWORD type;
    DWORD flags;
    DWORD spec;
    ALG_ID alg;
    const char* verify;
    const char* pin;
  };
  const Row rows[] = {
      {"g", PROV_GOST_2012_256, CRYPT_SILENT, AT_SIGNATURE, CALG_GR3411_2012_256, "-engine gost -md_gost12_256", "1111"},
      {"r", PROV_RSA_AES, CRYPT_MACHINE_KEYSET, AT_KEYEXCHANGE, CALG_SHA_256, "-sha256", nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.container);
    HCRYPTPROV h = 0;
    ASSERT_TRUE(CryptAcquireContextA(&h, r.container, nullptr, r.type, r.flags));
    if (r.pin) {
      ASSERT_TRUE(CryptSetProvParam(h, PP_SIGNATURE_PIN, reinterpret_cast<const BYTE*>(r.pin), 0));
    }
    std::string cert;
    std::vector<BYTE> sig = SignAndGetCert(h, r.alg, r.spec, data, cert);
    CryptReleaseContext(h, 0);
    ASSERT_FALSE(sig.empty());
    ASSERT_FALSE(cert.empty());
    Write(d + "/c.der", cert);
    std::vector<BYTE> be(sig.rbegin(), sig.rend());
    Write(d + "/sig", be.data(), be.size());
    const std::string engine = r.type == PROV_RSA_AES ? "" : "-engine gost ";
    ASSERT_EQ(Run("openssl x509 " + engine + "-inform DER -in " + d + "/c.der -pubkey -noout > " + d + "/pub.pem"), 0);
    EXPECT_EQ(Run("openssl dgst " + std::string(r.verify) + " -verify " + d + "/pub.pem -signature " + d + "/sig " + d +
                  "/data"), 0);
  }

  EXPECT_EQ(Tool("delete --container r --machine"), 0);
  EXPECT_EQ(Tool("delete --container r --machine"), 2);
  ASSERT_EQ(Tool("list --machine", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Tool("frobnicate"), 1);
}

TEST_F(ToolTest, HelpGoesToStandardOutputAndSucceeds) {
  // Asked for, the usage is the answer; a usage error stays a failure, on standard error.
  struct Row {
    const char* args;
    int status;
    bool usageOnStdout;
  } rows[] = {
      {"--help", 0, true},
      {"-h", 0, true},
      {"import --help", 0, true},
      {"list --machine --help", 0, true},
      {"", 1, false},
      {"frobnicate", 1, false},
      {"import --container", 1, false},
  };
  for (const Row& r : rows) {
    std::string out;
    EXPECT_EQ(Tool(r.args, &out), r.status) << r.args;
    EXPECT_EQ(out.rfind("usage:\n", 0) == 0, r.usageOnStdout) << r.args << ": " << out;
  }
}

}  // namespace
