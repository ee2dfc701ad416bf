/*
 * Makes the process non-dumpable, which stops core dumps and attachment by unprivileged tracers,
 * unless one is already attached.
 */
#include "platform/base/memoryprivacy.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

long TracerPid() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  size_t have = 0;
  // A read may return less than asked, so it repeats until end of file, an error or a full buffer,
  // keeping one byte for the terminator.
  for (ssize_t n; have < sizeof text - 1 && (n = read(fd, text + have, sizeof text - 1 - have)) != 0;) {
    if (n < 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  text[have] = '\0';
  const char* at = std::strstr(text, "\nTracerPid:");
  return at != nullptr ? std::strtol(at + std::strlen("\nTracerPid:"), nullptr, 10) : 0;
}

void KeepMemoryPrivate() {
  if (TracerPid() == 0) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform
