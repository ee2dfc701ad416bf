// Test-only stand-in for the reporting functions of the front end: records the reported codes.
#include <cstdio>

#include "app/Msgs.h"
#include "platform/base/lasterror.h"

unsigned char RussianMode = 0;

ErrorCode ReportError(const char*, uint32_t, ErrorCode code, const char* arg) {
  std::printf("Error: 0x%X%s%s\n", static_cast<unsigned>(code), arg != nullptr ? " " : "", arg != nullptr ? arg : "");
  std::fflush(stdout);
  return code == 0xFFFFFFFFu ? GetLastError() : code;
}
