// The time-stamp answer parser on untrusted bytes: a server's TimeStampResp or a stored token,
// then every getter and both verifications. Every failure must be an HRESULT exception or a
// returned code, never a crash; the state folders are a scratch folder and nothing is fetched.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pki/TimeStampResponse.h"

namespace {

void Once() {
  static bool done = false;
  if (done) return;
  done = true;
  std::string home = "/tmp/sigmora-fuzz-tsp-" + std::to_string(getpid());
  setenv("SIGMORA_HOME", home.c_str(), 1);
  setenv("SIGMORA_MACHINE_HOME", (home + "/machine").c_str(), 1);
  setenv("SIGMORA_OFFLINE", "1", 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Once();
  using Tessaviro::PKI::CTimeStampResponse;
  try {
    CTimeStampResponse stamp;
    stamp.Parse(data, static_cast<DWORD>(size), nullptr);
    try {
      stamp.GetStatus();
    } catch (const ATL::CAtlException&) {
    }
    DWORD cb = 0;
    stamp.GetEncodedToken(nullptr, &cb);
    std::vector<BYTE> token(cb);
    stamp.GetEncodedToken(token.data(), &cb);
    stamp.GetHashedMessage(nullptr, &cb);
    stamp.GetGenTime();
    stamp.GetTsaName();
    stamp.GetSignerCertificate();
    CTimeStampResponse copy(stamp);
    copy.VerifySignature();
    copy.VerifyTsaChain(0);
  } catch (const ATL::CAtlException& e) {
    if (e.m_hr >= 0) abort();  // a failure always carries a failure code
  }
  return 0;
}
