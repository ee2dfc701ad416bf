// Test fixture of the provider stand-in: temporary user and machine folders, files and commands.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/csp/wincrypt_csp.h"
#include "tests/support/temp_home.h"

// GoogleTest builds a new fixture object for each test, so each one gets its own TempHome. The
// paths are kept as strings because the tests splice them into shell commands.
class CspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<testsupport::TempHome>("sigmora-csp");
    root_ = home_->str();
    user_ = home_->user().string();
    machine_ = home_->machine().string();
  }
  void TearDown() override { home_.reset(); }

  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Creates the missing parent folders and replaces a file already there.
  static void Write(const std::string& path, const void* data, size_t n) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
  }
  static void Write(const std::string& path, const std::string& s) { Write(path, s.data(), s.size()); }
  // Runs a shell command; its exit status (0 is success).
  static int Run(const std::string& cmd) {
    // The parentheses make the redirection cover the whole command, pipes and lists included. A
    // shell that could not start or was killed gives -1.
    int rc = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }
  // The high half of each byte comes first: 0xa9 becomes "a9".
  static std::string Hex(const std::vector<BYTE>& v) {
    static const char* k = "0123456789abcdef";
    std::string s;
    for (BYTE b : v) {
      s.push_back(k[b >> 4]);
      s.push_back(k[b & 15]);
    }
    return s;
  }
  // The code a failed call left, with a fresh marker before the call.
  template <typename F>
  static DWORD FailureOf(F&& call) {
    // Without the reset an older code could pass for this call's. A result of 0 means that the
    // call succeeded or failed without setting a code.
    SetLastError(0);
    if (call()) return 0;
    return GetLastError();
  }

  std::unique_ptr<testsupport::TempHome> home_;
  std::string root_, user_, machine_;
};
