// Test PKI made with the openssl command at test time: an RSA root, intermediate and leaves
// (time-stamping, server-only, revoked, bad signature), a CRL, an untrusted self-signed
// certificate and a GOST R 34.10-2012 root and leaf. Also points the user and machine folders at
// fresh temporary folders for every test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cert/wincrypt_cert.h"
#include "tests/support/temp_home.h"

namespace certtest {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
void WriteText(const std::string& path, const std::string& text);
// Runs a shell command (its output discarded); returns its exit status.
int Shell(const std::string& cmd);
// DER of a PEM certificate or CRL file.
Bytes Der(const std::string& pemPath, bool crl = false);

struct Pki {
  std::string dir;
  // Validity of the leaves, as Unix times: [notBefore, notAfter].
  int64_t leafFrom = 0, leafTo = 0;
  bool gost = false;  // GOST fixtures could be made
};
// Made once and shared by the test processes of one build.
const Pki& GetPki();

// Every test gets empty user and machine folders.
class CertTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<testsupport::TempHome> temp_;
  std::string home_, machine_, tmp_;
};

// Certificate context of a PEM file of the fixture (caller frees).
PCCERT_CONTEXT Load(const std::string& name);
FILETIME At(int64_t unixTime);
// Adds the certificate (or CRL with `crl`) to a system store of the user.
// ("Root" is the machine's: roots for the user's would be asked about.)
void Install(const char* store, const std::string& name, bool crl = false);
// The same for a PEM file anywhere.
void InstallFile(const char* store, const std::string& path, bool crl = false);

}  // namespace certtest
