// Preloaded into the program by tests: counts the calls that change files (an open that creates or
// writes, a write, a flush, the close of a file written, a rename, a removal, a new folder or link,
// a change of mode or size) and fails the k-th one with a chosen error, as a disk that fills up or
// breaks at that very step would. The run's count, and whether and where the fault struck, are
// written to a report file when the process ends, so that a test can try k = 1, 2, ... until a run
// no longer reaches the k-th call.
//
//   FAULT_SHIM_AT=k          the call to fail (0 or absent: none, count only)
//   FAULT_SHIM_ERRNO=n       its errno (EIO by default)
//   FAULT_SHIM_REPORT=path   "calls=N hit=0|1 call=NAME" written there at the end
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_calls{0};
std::atomic<bool> g_hit{false};
const char* g_hitCall = "";
long g_at = -1;
int g_errno = EIO;
constexpr int kTrackedFds = 4096;
std::atomic<bool> g_written[kTrackedFds];  // descriptors opened for writing through the counted calls

template <typename F>
F Real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Settings() {
  static bool read = false;
  if (read) return;
  read = true;
  if (const char* at = std::getenv("FAULT_SHIM_AT")) g_at = std::atol(at);
  if (const char* e = std::getenv("FAULT_SHIM_ERRNO")) g_errno = std::atoi(e);
  if (g_at <= 0) g_at = -1;
}

// True when this call is the one to fail (errno is set then).
bool Strike(const char* name) {
  Settings();
  const long n = ++g_calls;
  if (n != g_at) return false;
  g_hit = true;
  g_hitCall = name;
  errno = g_errno;
  return true;
}

bool Writes(int flags) { return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0; }

void Track(int fd, int flags) {
  if (fd >= 0 && fd < kTrackedFds) g_written[fd] = Writes(flags);
}

bool Written(int fd) { return fd >= 0 && fd < kTrackedFds && g_written[fd]; }

__attribute__((destructor)) void WriteReport() {
  const char* path = std::getenv("FAULT_SHIM_REPORT");
  if (!path) return;
  auto realOpen = Real<int (*)(const char*, int, ...)>("open");
  auto realWrite = Real<ssize_t (*)(int, const void*, size_t)>("write");
  auto realClose = Real<int (*)(int)>("close");
  const int fd = realOpen(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "calls=%ld hit=%d call=%s\n", g_calls.load(), g_hit ? 1 : 0, g_hitCall);
  if (n > 0) (void)realWrite(fd, line, static_cast<size_t>(n));
  realClose(fd);
}

mode_t ModeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0; }

}  // namespace

#define SHIM extern "C" __attribute__((visibility("default")))

SHIM int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("open")) return -1;
  const int fd = Real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  Track(fd, flags);
  return fd;
}
SHIM int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("open")) return -1;
  const int fd = Real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
  Track(fd, flags);
  return fd;
}
SHIM int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("openat")) return -1;
  const int fd = Real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
  Track(fd, flags);
  return fd;
}
SHIM int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("openat")) return -1;
  const int fd = Real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
  Track(fd, flags);
  return fd;
}
SHIM int creat(const char* path, mode_t mode) {
  if (Strike("creat")) return -1;
  const int fd = Real<int (*)(const char*, mode_t)>("creat")(path, mode);
  Track(fd, O_WRONLY);
  return fd;
}

// Writes count on the files the counted opens gave (not the console's output).
SHIM ssize_t write(int fd, const void* data, size_t size) {
  if (Written(fd) && Strike("write")) return -1;
  return Real<ssize_t (*)(int, const void*, size_t)>("write")(fd, data, size);
}
SHIM ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  if (Written(fd) && Strike("pwrite")) return -1;
  return Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, at);
}
SHIM ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  if (Written(fd) && Strike("pwrite")) return -1;
  return Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, data, size, at);
}
SHIM ssize_t writev(int fd, const struct iovec* v, int n) {
  if (Written(fd) && Strike("writev")) return -1;
  return Real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, v, n);
}

SHIM int fsync(int fd) {
  if (Strike("fsync")) return -1;
  return Real<int (*)(int)>("fsync")(fd);
}
SHIM int fdatasync(int fd) {
  if (Strike("fdatasync")) return -1;
  return Real<int (*)(int)>("fdatasync")(fd);
}
SHIM int syncfs(int fd) {
  if (Strike("syncfs")) return -1;
  return Real<int (*)(int)>("syncfs")(fd);
}

// A failed close of a written file: the descriptor is gone all the same, as on a network file
// system that reports a lost write only then.
SHIM int close(int fd) {
  const bool written = Written(fd);
  if (fd >= 0 && fd < kTrackedFds) g_written[fd] = false;
  const int rc = Real<int (*)(int)>("close")(fd);
  if (written && Strike("close")) return -1;
  return rc;
}

SHIM int ftruncate(int fd, off_t size) {
  if (Strike("ftruncate")) return -1;
  return Real<int (*)(int, off_t)>("ftruncate")(fd, size);
}
SHIM int fchmod(int fd, mode_t mode) {
  if (Strike("fchmod")) return -1;
  return Real<int (*)(int, mode_t)>("fchmod")(fd, mode);
}
SHIM int chmod(const char* path, mode_t mode) {
  if (Strike("chmod")) return -1;
  return Real<int (*)(const char*, mode_t)>("chmod")(path, mode);
}
SHIM int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  if (Strike("fchmodat")) return -1;
  return Real<int (*)(int, const char*, mode_t, int)>("fchmodat")(dir, path, mode, flags);
}
SHIM int fchown(int fd, uid_t uid, gid_t gid) {
  if (Strike("fchown")) return -1;
  return Real<int (*)(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}

SHIM int rename(const char* from, const char* to) {
  if (Strike("rename")) return -1;
  return Real<int (*)(const char*, const char*)>("rename")(from, to);
}
SHIM int renameat(int fromDir, const char* from, int toDir, const char* to) {
  if (Strike("renameat")) return -1;
  return Real<int (*)(int, const char*, int, const char*)>("renameat")(fromDir, from, toDir, to);
}
SHIM int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  if (Strike("renameat2")) return -1;
  return Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fromDir, from, toDir, to, flags);
}
SHIM int unlink(const char* path) {
  if (Strike("unlink")) return -1;
  return Real<int (*)(const char*)>("unlink")(path);
}
SHIM int unlinkat(int dir, const char* path, int flags) {
  if (Strike("unlinkat")) return -1;
  return Real<int (*)(int, const char*, int)>("unlinkat")(dir, path, flags);
}
SHIM int remove(const char* path) {
  if (Strike("remove")) return -1;
  return Real<int (*)(const char*)>("remove")(path);
}
SHIM int mkdir(const char* path, mode_t mode) {
  if (Strike("mkdir")) return -1;
  return Real<int (*)(const char*, mode_t)>("mkdir")(path, mode);
}
SHIM int mkdirat(int dir, const char* path, mode_t mode) {
  if (Strike("mkdirat")) return -1;
  return Real<int (*)(int, const char*, mode_t)>("mkdirat")(dir, path, mode);
}
SHIM int rmdir(const char* path) {
  if (Strike("rmdir")) return -1;
  return Real<int (*)(const char*)>("rmdir")(path);
}
SHIM int link(const char* from, const char* to) {
  if (Strike("link")) return -1;
  return Real<int (*)(const char*, const char*)>("link")(from, to);
}
SHIM int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (Strike("linkat")) return -1;
  return Real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
}
SHIM int symlink(const char* target, const char* path) {
  if (Strike("symlink")) return -1;
  return Real<int (*)(const char*, const char*)>("symlink")(target, path);
}
SHIM int symlinkat(const char* target, int dir, const char* path) {
  if (Strike("symlinkat")) return -1;
  return Real<int (*)(const char*, int, const char*)>("symlinkat")(target, dir, path);
}
