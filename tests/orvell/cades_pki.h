// The PKI of the CAdES tests (tests/orvell/make_cades_pki.sh, whose header lists it), made for a
// test program.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/build_shared.h"

namespace cadestest {

// The PKI in `folder`, its certificates naming the OCSP and CRL server at `base`. The server has a
// port of its own in each test program, so the certificates are made anew; their keys, most of
// the cost, are made once per build (the first program to need them makes them while the others
// wait) and copied from there.
inline bool MakeCadesPki(const std::filesystem::path& folder, const std::string& base) {
  const std::string script = std::string(SIGMORA_SOURCE_DIR) + "/tests/orvell/make_cades_pki.sh";
  const auto make = [&](const std::filesystem::path& keys) {
    return testsupport::RunProgram({"sh", script, folder.string(), base, keys.string()}) == 0;
  };
  const std::filesystem::path keys = folder / ".keys";
  bool made = false;
  const std::filesystem::path shared = testsupport::SharedBuildFolder(
      "cades-keys", [&](const std::filesystem::path& k) { return made = make(k); },
      [&](const std::filesystem::path& k) { testsupport::CopyFolder(k, keys); });
  return !shared.empty() && (made || make(keys));
}

}  // namespace cadestest
