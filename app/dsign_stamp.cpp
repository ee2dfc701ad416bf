// The time-stamp steps of the signed-message commands. This build has no time-stamp client: each
// step names the missing support and fails with E_NOTIMPL as the last error, so that an option
// asking for a stamp never ends in a signature or a verdict without one.
#include <vector>

#include "app/dsign.h"
#include "app/sigmora.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace {

void NameMissingSupport() {
  PrintTextPair("Штампы времени в этой сборке не поддерживаются.", "Time stamps are not supported in this build.", 1);
  SetLastError(static_cast<DWORD>(E_NOTIMPL));
}

}  // namespace

bool RequestTimeStamp(const BYTE*, size_t, const char*, std::vector<BYTE>&, bool, bool) {
  PrintMessage(175, 0);
  PrintTextPair("", "", 1);
  NameMissingSupport();
  return false;
}

DWORD AddSignatureStamp(std::vector<BYTE>&, const char*, bool) {
  NameMissingSupport();
  return static_cast<DWORD>(E_NOTIMPL);
}

ErrorCode CheckStamp(const char*, const char*, const PerFileOptions&, const CRYPT_ATTR_BLOB&, const std::vector<BYTE>&,
                     int) {
  PrintMessage(176, 0);
  PrintTextPair("", "", 1);
  NameMissingSupport();
  return ReportError(kModuleDsign, __LINE__, REPORT_LAST_ERROR);
}
