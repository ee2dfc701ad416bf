// Preloaded into the program by tests, to see and disturb what it does with the files it writes:
//   SIGMORA_CALLS_LOG=FILE        appends a line per call to FILE: "fsync PATH", "syncfs PATH",
//                                 "close PATH" (of a regular file open for writing), "rename FROM TO"
//                                 ("exchange FROM TO" for RENAME_EXCHANGE), "unlink PATH",
//                                 "mkdir PATH"; paths absolute, as the kernel names the descriptors
//   SIGMORA_FAIL_WRITE=E:TEXT     a write to a regular file whose path holds TEXT fails with errno E
//   SIGMORA_FAIL_CLOSE=E:TEXT     the close of such a file open for writing closes it, then fails with E
//   SIGMORA_STOP_BEFORE_EXCHANGE  the process stops itself (SIGSTOP) before its first exchange of two
//                                 names, so that a test can act on the name in between
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Plain C only: the library is loaded before anything else and brings no C++ run-time of its own.
namespace {

constexpr size_t kPath = 4096;

void PathOfDescriptor(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, kPath - 1);
  if (n <= 0) {
    strcpy(out, "?");
    return;
  }
  out[n] = 0;
}

void PathAt(int dir, const char* name, char* out) {
  if (name[0] == '/') {
    snprintf(out, kPath, "%s", name);
    return;
  }
  char folder[kPath];
  if (dir == AT_FDCWD) {
    if (getcwd(folder, sizeof folder) == nullptr) strcpy(folder, "?");
  } else {
    PathOfDescriptor(dir, folder);
  }
  snprintf(out, kPath, "%s/%s", folder, name);
}

void Log(const char* what, const char* a, const char* b = nullptr) {
  const char* log = std::getenv("SIGMORA_CALLS_LOG");
  if (log == nullptr) return;
  const int saved = errno;
  char line[3 * kPath];
  const int n = snprintf(line, sizeof line, b ? "%s %s %s\n" : "%s %s\n", what, a, b);
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (fd >= 0 && n > 0) {
    (void)!syscall(SYS_write, fd, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
    syscall(SYS_close, fd);
  }
  errno = saved;
}

void LogDescriptor(const char* what, int fd) {
  if (std::getenv("SIGMORA_CALLS_LOG") == nullptr) return;
  char path[kPath];
  PathOfDescriptor(fd, path);
  Log(what, path);
}

bool WritableRegular(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  struct stat st {};
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The errno a fault variable sets for this descriptor's file; 0 for none.
int FaultFor(const char* variable, int fd) {
  const char* spec = std::getenv(variable);
  if (spec == nullptr) return 0;
  const char* colon = std::strchr(spec, ':');
  if (colon == nullptr || !WritableRegular(fd)) return 0;
  char path[kPath];
  PathOfDescriptor(fd, path);
  return std::strstr(path, colon + 1) != nullptr ? std::atoi(spec) : 0;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) ssize_t write(int fd, const void* data, size_t size) {
  if (const int e = FaultFor("SIGMORA_FAIL_WRITE", fd)) {
    errno = e;
    return -1;
  }
  return static_cast<ssize_t>(syscall(SYS_write, fd, data, size));
}

__attribute__((visibility("default"))) int close(int fd) {
  const int e = FaultFor("SIGMORA_FAIL_CLOSE", fd);
  if (WritableRegular(fd)) LogDescriptor("close", fd);
  const int rc = static_cast<int>(syscall(SYS_close, fd));
  if (e != 0) {
    errno = e;
    return -1;
  }
  return rc;
}

__attribute__((visibility("default"))) int fsync(int fd) {
  LogDescriptor("fsync", fd);
  return static_cast<int>(syscall(SYS_fsync, fd));
}

__attribute__((visibility("default"))) int syncfs(int fd) {
  LogDescriptor("syncfs", fd);
  return static_cast<int>(syscall(SYS_syncfs, fd));
}

__attribute__((visibility("default"))) int renameat2(int olddir, const char* from, int newdir, const char* to,
                                                     unsigned flags) {
  static bool stopped = false;
  if ((flags & RENAME_EXCHANGE) != 0 && !stopped && std::getenv("SIGMORA_STOP_BEFORE_EXCHANGE") != nullptr) {
    stopped = true;
    raise(SIGSTOP);
  }
  char a[kPath], b[kPath];
  PathAt(olddir, from, a);
  PathAt(newdir, to, b);
  const int rc = static_cast<int>(syscall(SYS_renameat2, olddir, from, newdir, to, flags));
  if (rc == 0) Log((flags & RENAME_EXCHANGE) ? "exchange" : "rename", a, b);
  return rc;
}

__attribute__((visibility("default"))) int renameat(int olddir, const char* from, int newdir, const char* to) {
  return renameat2(olddir, from, newdir, to, 0);
}

__attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0);
}

__attribute__((visibility("default"))) int unlinkat(int dir, const char* name, int flags) {
  char path[kPath];
  PathAt(dir, name, path);
  const int rc = static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
  if (rc == 0) Log("unlink", path);
  return rc;
}

__attribute__((visibility("default"))) int unlink(const char* name) { return unlinkat(AT_FDCWD, name, 0); }

__attribute__((visibility("default"))) int mkdir(const char* path, mode_t mode) {
  const int rc = static_cast<int>(syscall(SYS_mkdirat, AT_FDCWD, path, mode));
  if (rc == 0) {
    char full[kPath];
    PathAt(AT_FDCWD, path, full);
    Log("mkdir", full);
  }
  return rc;
}
}
