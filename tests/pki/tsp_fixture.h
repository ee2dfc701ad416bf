// What the time-stamp tests share: a temporary home (so the registry hives and the stores are the
// test's own), writers of the policy key, a way to read an exception's HRESULT, and the fixture of
// the tests against the local time-stamp server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/AtlException.h"
#include "core/Blob.h"
#include "pki/TimeStampClient.h"
#include "pki/TimeStampResponse.h"
#include "platform/cert/wincrypt_cert.h"
#include "platform/registry/registry.h"
#include "tests/support/temp_home.h"
#include "tests/support/tsa_test_server.h"

namespace tsptest {

inline Tessaviro::CBlob Hex(const char* text) {
  Tessaviro::CBlob b;
  b.fromHex(text);
  return b;
}

// Any step of f that throws CAtlException ends f there, and the HRESULT it carried becomes the
// result. Exceptions of other types are not caught and reach gtest, which reports them as a
// failure of the test.
inline HRESULT Code(const std::function<void()>& f) {
  try {
    f();
  } catch (const ATL::CAtlException& e) {
    return e.m_hr;
  }
  return S_OK;
}

class PolicyHives {
 public:
  static constexpr const char16_t* kKey = u"Software\\Policies\\Tessaviro\\TSP";

  // The key is created when it is missing, so values can be written in any order. With a sub of
  // "X" the path becomes kKey, a backslash and "X"; with an empty one it is kKey itself. The
  // caller owns the handle and closes it with RegCloseKey.
  static HKEY Open(HKEY root, const std::u16string& sub = u"") {
    std::u16string path = kKey;
    if (!sub.empty()) path += u"\\" + sub;
    HKEY k = nullptr;
    EXPECT_EQ(RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), 0);
    return k;
  }
  static void Dword(HKEY root, const char16_t* name, DWORD value) {
    HKEY k = Open(root);
    EXPECT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
    RegCloseKey(k);
  }
  static void Text(HKEY root, const char16_t* name, const std::u16string& value, DWORD type = REG_SZ) {
    HKEY k = Open(root);
    // The size is in bytes and includes the terminating null: a text of 3 units gives (3 + 1) * 2
    // = 8.
    EXPECT_EQ(RegSetValueExW(k, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * 2)),
              0);
    RegCloseKey(k);
  }
  // The list's switch and its members (REG_SZ values named 1, 2, ...).
  static void List(HKEY root, const std::u16string& name, DWORD on, const std::vector<std::u16string>& members) {
    // The switch stands in the policy key itself, the members in a subkey called `name`. It is
    // written before the test for an empty list, so a list can be switched on with no members; the
    // subkey is then not created here.
    Dword(root, (name + u"Setted").c_str(), on);
    if (members.empty()) return;
    HKEY k = Open(root, name);
    int i = 0;
    for (const auto& m : members) {
      std::u16string valueName = std::u16string(1, static_cast<char16_t>(u'1' + i++));
      EXPECT_EQ(RegSetValueExW(k, valueName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(m.c_str()),
                               static_cast<DWORD>((m.size() + 1) * 2)),
                0);
    }
    RegCloseKey(k);
  }
};

inline constexpr const char* kData = "Data to be stamped\n";

// Binary mode keeps DER bytes unchanged. A file that cannot be opened reads as an empty string,
// not as an error.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The stream is a temporary: it is flushed and closed at the end of the statement, so a command
// started next sees the whole file.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline int Shell(const std::string& dir, const std::string& command) {
  return testsupport::RunProgram({"sh", "-c", "cd '" + dir + "' && " + command + " >/dev/null 2>&1"});
}

// Two calls: the first, with no buffer, only asks for the size; the second fills a string of
// exactly that size.
inline std::string TokenOf(const Tessaviro::PKI::CTimeStampResponse& stamp) {
  DWORD size = 0;
  stamp.GetEncodedToken(nullptr, &size);
  std::string bytes(size, '\0');
  stamp.GetEncodedToken(reinterpret_cast<BYTE*>(bytes.data()), &size);
  return bytes;
}

class TspServerTest : public ::testing::Test {
 protected:
  // The order matters: the home has to exist before the first registry or store write, or those
  // writes would land outside the test's own folder. A fatal failure here or in Trust makes gtest
  // skip the test's body.
  void SetUp() override {
    ASSERT_TRUE(testsupport::TsaAuthorities::Get().ok());
    // With a proxy set, requests to the local server could be sent to the proxy instead. The
    // variables stay unset for the rest of the process.
    for (const char* v : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
      unsetenv(v);
    home_ = std::make_unique<testsupport::TempHome>();
    PolicyHives::Text(HKEY_CURRENT_USER, u"DefaultHashAlg", u"2.16.840.1.101.3.4.2.1 SHA-256");
    Trust("root");
  }

  // The root's certificate into the machine's "Root" store (one for the user's would be asked
  // about) and its CRL into the user's "CA".
  void Trust(const std::string& root) {
    const auto& a = testsupport::TsaAuthorities::Get();
    std::string dir = home_->str();
    // The authorities keep PEM files, while the store functions below take encoded DER, so both
    // are converted into the temporary home first. The && makes an exit code of 0 mean that both
    // conversions worked.
    ASSERT_EQ(Shell(dir, "openssl x509 -in '" + (a / (root + ".pem")).string() + "' -outform DER -out " + root +
                             ".cer && openssl crl -in '" + (a / (root + ".crl")).string() + "' -outform DER -out " +
                             root + ".crl.der"),
              0);
    std::string cert = ReadFile(dir + "/" + root + ".cer"), crl = ReadFile(dir + "/" + root + ".crl.der");
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, "Root");
    // CERT_STORE_ADD_ALWAYS adds without looking for an equal certificate, so calling Trust twice
    // for one root adds it twice.
    ASSERT_TRUE(CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(cert.data()),
                                                 static_cast<DWORD>(cert.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(s, 0);
    s = CertOpenSystemStoreA(0, "CA");
    ASSERT_TRUE(CertAddEncodedCRLToStore(s, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(crl.data()),
                                         static_cast<DWORD>(crl.size()), CERT_STORE_ADD_ALWAYS, nullptr));
    CertCloseStore(s, 0);
  }

  // One stamp over kData from `url`; the HRESULT of its failure, or S_OK with the stamp copied.
  HRESULT Stamp(const std::string& url, bool verify, std::unique_ptr<Tessaviro::PKI::CTimeStampResponse>* out = nullptr,
                bool certReq = true) {
    return Code([&] {
      Tessaviro::PKI::CTimeStampClient c;
      c.SetCertReq(certReq);
      c.SetUrl(url.c_str());
      // strlen leaves out the terminating null: the stamped data is 19 bytes, the newline
      // included.
      c.HashData(reinterpret_cast<const BYTE*>(kData), static_cast<DWORD>(strlen(kData)));
      Tessaviro::PKI::CTimeStampResponse& stamp = c.GetStamp(verify);
      // The response is reached by reference through a client that ends with this lambda, so the
      // caller gets a copy. If an earlier step throws, this line is not reached and *out keeps
      // what it held.
      if (out) *out = std::make_unique<Tessaviro::PKI::CTimeStampResponse>(stamp);
    });
  }

  // gtest builds a new fixture object for each test, so no two tests share a home.
  std::unique_ptr<testsupport::TempHome> home_;
};

}  // namespace tsptest
