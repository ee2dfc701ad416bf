// The fixture of the end-to-end tests that sign with time stamps: the local authorities' root
// trusted in the machine's "Root" store and its CRL in the user's "CA" store, the stamps hashing
// with SHA-256 (the policy's DefaultHashAlg), "alpha" in the user's "My" store and a small doc.txt.
#pragma once

#include "tests/commands/e2e_fixture.h"
#include "tests/support/tsa_test_server.h"

namespace e2e {

class StampCommands : public Commands {
 protected:
  void SetUp() override {
    Commands::SetUp();
    ASSERT_TRUE(testsupport::TsaAuthorities::Get().ok());
    WriteFile(dir_ / "doc.txt", "signed document\n");
    InstallPki({"alpha"});
    const auto& a = testsupport::TsaAuthorities::Get();
    ASSERT_EQ(Run({"-copycert", "-f", (a / "root.pem").string(), "-dmRoot", "-nochain"}).code, 0u);
    Shell("openssl crl -in " + Quote((a / "root.crl").string()) + " -outform DER -out tsa.crl");
    fs::copy_file(dir_ / "tsa.crl", dir_ / "user/stores/CA" / (Sha1Upper(dir_ / "tsa.crl") + ".crl"));
    std::string hive = ReadFile(dir_ / "user/registry.reg");
    if (hive.empty()) hive = "Windows Registry Editor Version 5.00\n";
    WriteFile(dir_ / "user/registry.reg",
              hive + "\n[HKEY_CURRENT_USER\\Software\\Policies\\Tessaviro\\TSP]\n"
                     "\"DefaultHashAlg\"=\"2.16.840.1.101.3.4.2.1\"\n");
  }
};

}  // namespace e2e
