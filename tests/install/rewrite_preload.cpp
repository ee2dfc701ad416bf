// Preloaded into the program: the first time it hands a file to the dynamic loader, the module
// named by REWRITE_MODULE is changed on disk just before the load goes on, as an upgrade or an
// attacker racing the program would: REWRITE=truncate cuts it to nothing on the same inode,
// REWRITE=<file> copies that file's bytes over it (same inode, the old length cut first).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

bool done = false;

void Rewrite() {
  const char* module = std::getenv("REWRITE_MODULE");
  const char* how = std::getenv("REWRITE");
  if (module == nullptr || how == nullptr) return;
  const int to = open(module, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (to < 0) return;
  if (how[0] == '/') {
    const int from = open(how, O_RDONLY | O_CLOEXEC);
    char block[65536];
    ssize_t n = 0;
    while (from >= 0 && (n = read(from, block, sizeof block)) > 0)
      if (write(to, block, static_cast<size_t>(n)) != n) break;
    if (from >= 0) close(from);
  }
  close(to);
}

}  // namespace

extern "C" void* dlopen(const char* file, int mode) {
  using Real = void* (*)(const char*, int);
  static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "dlopen"));
  // The program hands its checked modules over as /proc/PID/fd/N; other loads (an engine of the
  // crypto library) pass untouched.
  if (!done && file != nullptr && (mode & RTLD_NOLOAD) == 0 && std::strncmp(file, "/proc/", 6) == 0 &&
      std::strstr(file, "/fd/") != nullptr) {
    done = true;
    Rewrite();
  }
  return real(file, mode);
}
