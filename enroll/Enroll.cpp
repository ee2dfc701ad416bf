// Key container choice of the enrollment and certificate commands.
#include "enroll/Enroll.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/GetchWin.h"
#include "core/Msgs.h"
#include "core/Providers.h"
#include "platform/base/errors.h"
#include "platform/base/lasterror.h"
#include "platform/base/shown.h"
#include "platform/csp/wincrypt_csp.h"

namespace {

// The next container name into `buffer` (its whole size offered each time); false at the end or
// on an error (the last error tells which).
bool NextContainer(HCRYPTPROV prov, std::unique_ptr<char[]>& buffer, DWORD size, bool first) {
  // The call overwrites the length it is given, so a fresh copy of the full size is offered for
  // each name; reusing it would shrink the buffer after a short name.
  DWORD length = size;
  return CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(buffer.get()), &length,
                           first ? CRYPT_FIRST : 0) != FALSE;
}

}  // namespace

// The names are enumerated twice, once to print and count them and once to step to the user's
// number, so none has to be stored.
ErrorCode ChooseKeyContainer(DWORD provType, const char* provName, DWORD flags, char** container) {
  if (container == nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_INTERNAL);
  *container = nullptr;
  CCryptProvHolder prov;
  // CRYPT_VERIFYCONTEXT opens the provider without a container of its own, which is enough to
  // enumerate.
  if (!CryptAcquireContextA(&prov, nullptr, provName, provType, flags | CRYPT_VERIFYCONTEXT))
    return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
  DWORD longest = 0;
  if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, nullptr, &longest, CRYPT_FIRST)) {
    // A provider without containers may answer the size question with the end of the list.
    if (GetLastError() != ERROR_NO_MORE_ITEMS) return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
    longest = 1;
  }
  if (longest == 0) longest = 1;
  // One byte more than is ever offered to the provider, and all zeroed, so the name ends in a zero
  // whatever the provider writes.
  std::unique_ptr<char[]> name(new (std::nothrow) char[longest + 1]);
  if (!name) return ReportError(kModuleEnroll, __LINE__, ERR_NO_MEMORY);
  std::memset(name.get(), 0, longest + 1);

  PrintMessage(124, 2);
  int count = 0;
  for (bool first = true; NextContainer(prov.get(), name, longest, first); first = false) {
    ++count;
    char number[32];
    std::snprintf(number, sizeof number, "#%d: ", count);
    PrintTextPair(number, number, 0);
    const std::string shown = platform::ShownAsData(name.get());
    PrintTextPair(shown.c_str(), shown.c_str(), 1);
  }
  // The loop ends on a failed call; only ERROR_NO_MORE_ITEMS means the list was complete.
  if (GetLastError() != ERROR_NO_MORE_ITEMS) return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
  if (count == 0) return ReportError(kModuleEnroll, __LINE__, ERR_NO_CONTAINERS);

  PrintMessage(106, 0);
  int chosen = 0;
  if (ErrorCode rc = ReadChoiceNumber(count, chosen)) return rc;
  // The enumeration restarts at i == 1. Choice 3 makes three calls, and the buffer is left holding
  // the third name.
  for (int i = 1; i <= chosen; ++i)
    if (!NextContainer(prov.get(), name, longest, i == 1))
      return ReportError(kModuleEnroll, __LINE__, REPORT_LAST_ERROR);
  const size_t length = std::strlen(name.get());
  char* copy = new (std::nothrow) char[length + 1];
  if (copy == nullptr) return ReportError(kModuleEnroll, __LINE__, ERR_NO_MEMORY);
  std::memcpy(copy, name.get(), length + 1);
  *container = copy;
  return 0;
}
