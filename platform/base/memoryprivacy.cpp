#include "platform/base/memoryprivacy.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// The secure heap's size: far more than the keys and PINs of a run take (a 4096-bit RSA key's
// numbers take a few kilobytes), and within the limit of locked memory current kernels give an
// account (8 MiB; under a smaller limit it is left unlocked, still out of core files). A secret
// that finds no room there goes to the ordinary heap, still wiped when it is freed.
constexpr size_t kSecretPages = size_t{256} << 10;
// The smallest block it hands out.
constexpr size_t kSmallestSecret = 32;

}  // namespace

long TracerPid() {
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  size_t have = 0;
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
  // Not where the crypto library cannot make it (it then allocates from the ordinary heap).
  if (CRYPTO_secure_malloc_initialized() == 0) CRYPTO_secure_malloc_init(kSecretPages, kSmallestSecret);
  if (TracerPid() == 0) prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace platform
