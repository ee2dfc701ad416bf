// What the live tests of the HTTP interfaces share: empty user and machine folders (so the
// "Root" stores are the test's own), no proxy variables, a scratch folder, and a test PKI made
// with openssl on demand.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/base/codepage.h"
#include "platform/base/lasterror.h"
#include "platform/cert/wincrypt_cert.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_home.h"

namespace httptest {

inline std::u16string W(const std::string& s) { return platform::Utf8ToUtf16(s); }

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("sigmora-http");
    tmp_ = home_->str();
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY"})
      unsetenv(v);
  }
  void TearDown() override { home_.reset(); }

  int Shell(const std::string& cmd) { return std::system(("cd " + tmp_ + " && { " + cmd + "; } >/dev/null 2>&1").c_str()); }

  // A root CA ("root.pem") and a server certificate for 127.0.0.1 signed by it ("server.pem",
  // "server.key"); a self-signed certificate for 127.0.0.1 ("self.pem", "self.key"); and a
  // client CA ("clientca.pem").
  void MakePki() {
    const std::string key = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ";
    ASSERT_EQ(Shell(key + "root.key && " + key + "server.key && " + key + "self.key && " + key + "clientca.key"), 0);
    ASSERT_EQ(Shell("openssl req -x509 -new -key root.key -out root.pem -days 2 -subj '/CN=HTTP Test Root' "
                    "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"),
              0);
    ASSERT_EQ(Shell("printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > san.cnf && "
                    "openssl req -new -key server.key -out server.csr -subj '/CN=127.0.0.1' && "
                    "openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -set_serial 7 -days 2 "
                    "-extfile san.cnf -out server.pem"),
              0);
    ASSERT_EQ(Shell("openssl req -x509 -new -key self.key -out self.pem -days 2 -subj '/CN=127.0.0.1' "
                    "-addext subjectAltName=IP:127.0.0.1"),
              0);
    ASSERT_EQ(Shell("openssl req -x509 -new -key clientca.key -out clientca.pem -days 2 -subj '/CN=Client CA'"), 0);
  }

  // Adds a PEM certificate of the scratch folder to the machine's "Root" store (one for the user's
  // would be asked about).
  void TrustRoot(const std::string& name) {
    ASSERT_EQ(Shell("openssl x509 -in " + name + " -outform DER -out " + name + ".der"), 0);
    std::ifstream in(tmp_ + "/" + name + ".der", std::ios::binary);
    std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(s, 0);
  }

  std::string Path(const std::string& name) const { return tmp_ + "/" + name; }

  std::optional<testsupport::TempHome> home_;
  std::string tmp_;  // the scratch folder, which also holds the state folders
};

}  // namespace httptest
