// Preloaded into a program by the fault sweep (scripts/fault-sweep): counts the program's calls of
// each kind below and makes the k-th call of one chosen kind fail with a chosen errno, as a system
// out of descriptors, memory or disk does. The kinds and the calls each one counts:
//
//   open    open, openat, creat, fopen, freopen, opendir, memfd_create   (default errno EMFILE)
//   socket  socket, socketpair, accept, accept4                          (EMFILE)
//   pipe    pipe, pipe2, eventfd                                         (EMFILE)
//   dup     dup, dup2, dup3, fcntl F_DUPFD / F_DUPFD_CLOEXEC             (EMFILE)
//   mem     malloc, calloc, realloc, posix_memalign, aligned_alloc,
//           memalign, valloc (the allocator behind operator new too)     (ENOMEM)
//   mmap    mmap, mremap, brk, sbrk made by the program or a library     (ENOMEM)
//   read    read, pread, readv, preadv, fread, fgets, fgetc, getc        (EIO)
//   write   write, pwrite, writev, pwritev, fwrite, fputs, fputc, putc,
//           but not to standard output or error: the line a failed run
//           owes its user must get out                                   (EIO)
//   fsync   fsync, fdatasync, syncfs, msync                              (EIO)
//   fstatfs fstatfs, statfs (a file system's type asked)                 (EIO)
//   flock   flock (taken or let go)                                      (EIO)
//   ftruncate  ftruncate, truncate (a file's size set)                   (EIO)
//   getrandom  getrandom, getentropy (the kernel's random bytes)         (EIO)
//   listing readdir, readdir64 of a folder opened with opendir whose path
//           holds FAULT_PATH (any, when it is not set); getdents64 of a
//           descriptor whose folder's path holds it                      (EIO)
//   fstat   fstat (an open file looked at: its size, kind and stamp)     (EIO)
//
// By environment variable:
//   FAULT_KIND=kind   the kind struck (absent: none, the calls are only counted)
//   FAULT_AT=k        its k-th call fails (1 is the first; 0 or absent: none)
//   FAULT_ERRNO=n     with this errno instead of the kind's default
//   FAULT_STAY=1      every call of the kind from the k-th on fails, as memory or descriptors
//                     that stay exhausted do
//   FAULT_PATH=text   the folders whose listings the kind listing counts
//   FAULT_REPORT=path one line appended there as each process ends (exit, _exit, or the k-th
//                     call reached and the process then ended): "PID open=N socket=N ... hit=0|1
//                     trail=X", X a digest of the sizes asked for by the calls of the chosen kind
//                     up to the k-th (allocations; 0 for the other kinds): two runs whose trails
//                     are equal struck the same allocation of the same path
//
// A debugger stops at the call struck with a breakpoint on `fault_struck`.
//
// The counts start once this library's own set-up is done. A process this one starts counts its
// own calls (and reports them under its own PID) but fails none. A stdio call struck returns its failure and marks the stream in error, as a failing
// write under it would.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

enum Kind {
  kOpen, kSocket, kPipe, kDup, kMem, kMmap, kRead, kWrite, kFsync, kFstatfs, kFlock, kFtruncate, kGetrandom, kListing, kFstat,
  kKinds
};
constexpr const char* kNames[kKinds] = {"open",  "socket", "pipe",    "dup",   "mem",       "mmap",      "read",    "write",
                                        "fsync", "fstatfs", "flock", "ftruncate", "getrandom", "listing", "fstat"};
constexpr int kDefaultErrno[kKinds] = {EMFILE, EMFILE, EMFILE, EMFILE, ENOMEM, ENOMEM, EIO, EIO,
                                       EIO,    EIO,    EIO,    EIO,    EIO,    EIO,    EIO};

std::atomic<long> g_counts[kKinds];
std::atomic<bool> g_hit{false};
std::atomic<unsigned long long> g_trail{0};
std::atomic<bool> g_ready{false};
std::atomic<bool> g_reported{false};
int g_kind = -1;
long g_at = 0;
bool g_stay = false;
int g_errno = 0;
const char* g_report = nullptr;
const char* g_path = nullptr;
std::atomic<DIR*> g_listings[64];  // the folders open whose listings the kind listing counts

thread_local bool t_resolving = false;  // the calls a lookup below makes are not the program's

template <typename F>
F Real(const char* name) {
  t_resolving = true;
  F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
  t_resolving = false;
  return f;
}

#define REAL(name) static auto real_##name = Real<decltype(&::name)>(#name)

}  // namespace

// Called at each call struck: a place for a debugger's breakpoint.
extern "C" __attribute__((noinline, visibility("default"))) void fault_struck() { asm volatile(""); }

namespace {

// True when this call of `kind` (asking for `size` bytes, for an allocation) is the one to fail;
// errno is set then.
bool Strike(Kind kind, size_t size = 0) {
  if (!g_ready.load(std::memory_order_acquire) || t_resolving) return false;
  const long n = g_counts[kind].fetch_add(1) + 1;
  if (kind == g_kind && n <= g_at) {
    unsigned long long trail = g_trail.load(std::memory_order_relaxed);
    while (!g_trail.compare_exchange_weak(trail, (trail ^ size) * 1099511628211ULL, std::memory_order_relaxed)) {
    }
  }
  if (kind != g_kind || n < g_at || (n > g_at && !g_stay) || g_at <= 0) return false;
  g_hit = true;
  fault_struck();
  errno = g_errno;
  return true;
}

bool StdStream(int fd) { return fd == STDOUT_FILENO || fd == STDERR_FILENO; }
bool StdStream(FILE* f) { return f == stdout || f == stderr; }
void MarkError(FILE* f) { f->_flags |= 0x20; }  // the stream's error flag, as ferror() reads it

void Report() {
  if (g_report == nullptr || g_reported.exchange(true)) return;
  g_ready = false;
  char line[512];
  int at = snprintf(line, sizeof line, "%d", static_cast<int>(getpid()));
  for (int k = 0; k < kKinds; ++k)
    at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " %s=%ld", kNames[k], g_counts[k].load());
  at += snprintf(line + at, sizeof line - static_cast<size_t>(at), " hit=%d trail=%llx\n", g_hit.load() ? 1 : 0,
                 g_trail.load());
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, g_report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd < 0) return;
  syscall(SYS_write, fd, line, static_cast<size_t>(at));
  syscall(SYS_close, fd);
}

__attribute__((constructor)) void SetUp() {
  if (const char* kind = std::getenv("FAULT_KIND"))
    for (int k = 0; k < kKinds; ++k)
      if (std::strcmp(kind, kNames[k]) == 0) g_kind = k;
  if (const char* at = std::getenv("FAULT_AT")) g_at = std::atol(at);
  if (const char* stay = std::getenv("FAULT_STAY")) g_stay = std::strcmp(stay, "1") == 0;
  g_errno = g_kind >= 0 ? kDefaultErrno[g_kind] : 0;
  if (const char* e = std::getenv("FAULT_ERRNO")) g_errno = std::atoi(e);
  g_report = std::getenv("FAULT_REPORT");
  g_path = std::getenv("FAULT_PATH");
  // A process this one starts counts its calls but fails none: the fault is this process's.
  unsetenv("FAULT_KIND");
  unsetenv("FAULT_AT");
  unsetenv("FAULT_STAY");
  g_ready = true;
}

__attribute__((destructor)) void TearDown() { Report(); }

}  // namespace

#define EXPORT extern "C" __attribute__((visibility("default")))

// ---- descriptors ----

namespace {
// The mode argument of an open: there only when the flags make a file.
mode_t ModeOf(int flags, va_list ap) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}
}  // namespace

#define OPEN_LIKE(name)                                          \
  EXPORT int name(const char* path, int flags, ...) {            \
    va_list ap;                                                  \
    va_start(ap, flags);                                         \
    const mode_t mode = ModeOf(flags, ap);                       \
    va_end(ap);                                                  \
    REAL(name);                                                  \
    if (Strike(kOpen)) return -1;                                \
    return real_##name(path, flags, mode);                       \
  }
OPEN_LIKE(open)
OPEN_LIKE(open64)

#define OPENAT_LIKE(name)                                        \
  EXPORT int name(int dir, const char* path, int flags, ...) {   \
    va_list ap;                                                  \
    va_start(ap, flags);                                         \
    const mode_t mode = ModeOf(flags, ap);                       \
    va_end(ap);                                                  \
    REAL(name);                                                  \
    if (Strike(kOpen)) return -1;                                \
    return real_##name(dir, path, flags, mode);                  \
  }
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)

// The checked forms the compiler calls when it cannot see the flags.
EXPORT int __open_2(const char* path, int flags) { return open(path, flags); }
EXPORT int __open64_2(const char* path, int flags) { return open64(path, flags); }
EXPORT int __openat_2(int dir, const char* path, int flags) { return openat(dir, path, flags); }
EXPORT int __openat64_2(int dir, const char* path, int flags) { return openat64(dir, path, flags); }

EXPORT int creat(const char* path, mode_t mode) {
  REAL(creat);
  if (Strike(kOpen)) return -1;
  return real_creat(path, mode);
}
EXPORT int creat64(const char* path, mode_t mode) {
  REAL(creat64);
  if (Strike(kOpen)) return -1;
  return real_creat64(path, mode);
}
EXPORT FILE* fopen(const char* path, const char* mode) {
  REAL(fopen);
  if (Strike(kOpen)) return nullptr;
  return real_fopen(path, mode);
}
EXPORT FILE* fopen64(const char* path, const char* mode) {
  REAL(fopen64);
  if (Strike(kOpen)) return nullptr;
  return real_fopen64(path, mode);
}
EXPORT FILE* freopen(const char* path, const char* mode, FILE* f) {
  REAL(freopen);
  if (Strike(kOpen)) {
    fclose(f);
    return nullptr;
  }
  return real_freopen(path, mode, f);
}
EXPORT DIR* opendir(const char* path) {
  REAL(opendir);
  if (Strike(kOpen)) return nullptr;
  DIR* d = real_opendir(path);
  if (d != nullptr && (g_path == nullptr || std::strstr(path, g_path) != nullptr))
    for (auto& slot : g_listings) {
      DIR* none = nullptr;
      if (slot.compare_exchange_strong(none, d)) break;
    }
  return d;
}

namespace {
bool Counted(DIR* d) {
  for (auto& slot : g_listings)
    if (slot.load() == d) return true;
  return false;
}
}  // namespace

EXPORT struct dirent* readdir(DIR* d) {
  REAL(readdir);
  if (Counted(d) && Strike(kListing)) return nullptr;
  return real_readdir(d);
}
EXPORT struct dirent64* readdir64(DIR* d) {
  REAL(readdir64);
  if (Counted(d) && Strike(kListing)) return nullptr;
  return real_readdir64(d);
}
namespace {
// Whether the folder open as `fd` is one whose listings are counted: its path, as the system names
// the descriptor, holds FAULT_PATH.
bool CountedFolder(int fd) {
  if (g_path == nullptr) return true;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const long n = syscall(SYS_readlinkat, AT_FDCWD, link, path, sizeof path - 1);
  if (n < 0) return false;
  path[n] = '\0';
  return std::strstr(path, g_path) != nullptr;
}
}  // namespace

EXPORT ssize_t getdents64(int fd, void* buffer, size_t size) {
  REAL(getdents64);
  if (CountedFolder(fd) && Strike(kListing)) return -1;
  return real_getdents64(fd, buffer, size);
}
EXPORT int closedir(DIR* d) {
  REAL(closedir);
  for (auto& slot : g_listings) {
    DIR* was = d;
    slot.compare_exchange_strong(was, nullptr);
  }
  return real_closedir(d);
}
EXPORT int memfd_create(const char* name, unsigned flags) {
  REAL(memfd_create);
  if (Strike(kOpen)) return -1;
  return real_memfd_create(name, flags);
}

EXPORT int socket(int domain, int type, int protocol) {
  REAL(socket);
  if (Strike(kSocket)) return -1;
  return real_socket(domain, type, protocol);
}
EXPORT int socketpair(int domain, int type, int protocol, int sv[2]) {
  REAL(socketpair);
  if (Strike(kSocket)) return -1;
  return real_socketpair(domain, type, protocol, sv);
}
EXPORT int accept(int fd, sockaddr* addr, socklen_t* len) {
  REAL(accept);
  if (Strike(kSocket)) return -1;
  return real_accept(fd, addr, len);
}
EXPORT int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  REAL(accept4);
  if (Strike(kSocket)) return -1;
  return real_accept4(fd, addr, len, flags);
}

EXPORT int pipe(int fds[2]) {
  REAL(pipe);
  if (Strike(kPipe)) return -1;
  return real_pipe(fds);
}
EXPORT int pipe2(int fds[2], int flags) {
  REAL(pipe2);
  if (Strike(kPipe)) return -1;
  return real_pipe2(fds, flags);
}
EXPORT int eventfd(unsigned value, int flags) {
  static auto real = Real<int (*)(unsigned, int)>("eventfd");
  if (Strike(kPipe)) return -1;
  return real(value, flags);
}

EXPORT int dup(int fd) {
  REAL(dup);
  if (Strike(kDup)) return -1;
  return real_dup(fd);
}
EXPORT int dup2(int fd, int to) {
  REAL(dup2);
  if (Strike(kDup)) return -1;
  return real_dup2(fd, to);
}
EXPORT int dup3(int fd, int to, int flags) {
  REAL(dup3);
  if (Strike(kDup)) return -1;
  return real_dup3(fd, to, flags);
}

namespace {
using FcntlFn = int (*)(int, int, unsigned long);
int Fcntl(FcntlFn real, int fd, int cmd, va_list ap) {
  // Every command's argument is an int, a pointer or none: a long carries either.
  const unsigned long arg = va_arg(ap, unsigned long);
  if ((cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC) && Strike(kDup)) return -1;
  return real(fd, cmd, arg);
}
}  // namespace

EXPORT int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  static auto real = Real<FcntlFn>("fcntl");
  const int r = Fcntl(real, fd, cmd, ap);
  va_end(ap);
  return r;
}
EXPORT int fcntl64(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  static auto real = Real<FcntlFn>("fcntl64");
  const int r = Fcntl(real, fd, cmd, ap);
  va_end(ap);
  return r;
}

// ---- memory ----

EXPORT void* malloc(size_t n) {
  if (Strike(kMem, n)) return nullptr;
  return __libc_malloc(n);
}
EXPORT void* calloc(size_t n, size_t size) {
  if (Strike(kMem, n * size)) return nullptr;
  return __libc_calloc(n, size);
}
EXPORT void* realloc(void* p, size_t n) {
  if (p != nullptr && n == 0) return __libc_realloc(p, n);  // a free, not an allocation
  if (Strike(kMem, n)) return nullptr;
  return __libc_realloc(p, n);
}
EXPORT int posix_memalign(void** out, size_t align, size_t n) {
  if (Strike(kMem, n)) return ENOMEM;
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(align, n);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
EXPORT void* aligned_alloc(size_t align, size_t n) {
  if (Strike(kMem, n)) return nullptr;
  return __libc_memalign(align, n);
}
EXPORT void* memalign(size_t align, size_t n) {
  if (Strike(kMem, n)) return nullptr;
  return __libc_memalign(align, n);
}
EXPORT void* valloc(size_t n) {
  if (Strike(kMem, n)) return nullptr;
  return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), n);
}

EXPORT void* mmap(void* at, size_t n, int prot, int flags, int fd, off_t off) {
  REAL(mmap);
  if (Strike(kMmap)) return MAP_FAILED;
  return real_mmap(at, n, prot, flags, fd, off);
}
EXPORT void* mmap64(void* at, size_t n, int prot, int flags, int fd, off64_t off) {
  REAL(mmap64);
  if (Strike(kMmap)) return MAP_FAILED;
  return real_mmap64(at, n, prot, flags, fd, off);
}
EXPORT void* mremap(void* old, size_t oldSize, size_t size, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  void* to = (flags & MREMAP_FIXED) ? va_arg(ap, void*) : nullptr;
  va_end(ap);
  REAL(mremap);
  if (Strike(kMmap)) return MAP_FAILED;
  return real_mremap(old, oldSize, size, flags, to);
}
EXPORT int brk(void* end) {
  REAL(brk);
  if (Strike(kMmap)) return -1;
  return real_brk(end);
}
EXPORT void* sbrk(intptr_t by) {
  REAL(sbrk);
  if (by != 0 && Strike(kMmap)) return reinterpret_cast<void*>(-1);
  return real_sbrk(by);
}

// ---- reads ----

EXPORT ssize_t read(int fd, void* buf, size_t n) {
  REAL(read);
  if (Strike(kRead)) return -1;
  return real_read(fd, buf, n);
}
EXPORT ssize_t pread(int fd, void* buf, size_t n, off_t off) {
  REAL(pread);
  if (Strike(kRead)) return -1;
  return real_pread(fd, buf, n, off);
}
EXPORT ssize_t pread64(int fd, void* buf, size_t n, off64_t off) {
  REAL(pread64);
  if (Strike(kRead)) return -1;
  return real_pread64(fd, buf, n, off);
}
EXPORT ssize_t readv(int fd, const iovec* v, int n) {
  REAL(readv);
  if (Strike(kRead)) return -1;
  return real_readv(fd, v, n);
}
EXPORT ssize_t preadv(int fd, const iovec* v, int n, off_t off) {
  REAL(preadv);
  if (Strike(kRead)) return -1;
  return real_preadv(fd, v, n, off);
}
EXPORT ssize_t preadv64(int fd, const iovec* v, int n, off64_t off) {
  REAL(preadv64);
  if (Strike(kRead)) return -1;
  return real_preadv64(fd, v, n, off);
}
EXPORT size_t fread(void* buf, size_t size, size_t n, FILE* f) {
  REAL(fread);
  if (Strike(kRead)) {
    MarkError(f);
    return 0;
  }
  return real_fread(buf, size, n, f);
}
EXPORT char* fgets(char* buf, int n, FILE* f) {
  REAL(fgets);
  if (Strike(kRead)) {
    MarkError(f);
    return nullptr;
  }
  return real_fgets(buf, n, f);
}
EXPORT int fgetc(FILE* f) {
  REAL(fgetc);
  if (Strike(kRead)) {
    MarkError(f);
    return EOF;
  }
  return real_fgetc(f);
}
// The checked forms a build with _FORTIFY_SOURCE calls where it knows the buffer's size.
EXPORT size_t __fread_chk(void* buf, size_t room, size_t size, size_t n, FILE* f) {
  static auto real = Real<size_t (*)(void*, size_t, size_t, size_t, FILE*)>("__fread_chk");
  if (Strike(kRead)) {
    MarkError(f);
    return 0;
  }
  return real(buf, room, size, n, f);
}
EXPORT char* __fgets_chk(char* buf, size_t room, int n, FILE* f) {
  static auto real = Real<char* (*)(char*, size_t, int, FILE*)>("__fgets_chk");
  if (Strike(kRead)) {
    MarkError(f);
    return nullptr;
  }
  return real(buf, room, n, f);
}
EXPORT ssize_t __read_chk(int fd, void* buf, size_t n, size_t room) {
  static auto real = Real<ssize_t (*)(int, void*, size_t, size_t)>("__read_chk");
  if (Strike(kRead)) return -1;
  return real(fd, buf, n, room);
}
EXPORT ssize_t __pread64_chk(int fd, void* buf, size_t n, off64_t off, size_t room) {
  static auto real = Real<ssize_t (*)(int, void*, size_t, off64_t, size_t)>("__pread64_chk");
  if (Strike(kRead)) return -1;
  return real(fd, buf, n, off, room);
}
EXPORT int getc(FILE* f) {
  REAL(getc);
  if (Strike(kRead)) {
    MarkError(f);
    return EOF;
  }
  return real_getc(f);
}

// ---- writes ----

EXPORT ssize_t write(int fd, const void* buf, size_t n) {
  REAL(write);
  if (!StdStream(fd) && Strike(kWrite)) return -1;
  return real_write(fd, buf, n);
}
EXPORT ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  REAL(pwrite);
  if (Strike(kWrite)) return -1;
  return real_pwrite(fd, buf, n, off);
}
EXPORT ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  REAL(pwrite64);
  if (Strike(kWrite)) return -1;
  return real_pwrite64(fd, buf, n, off);
}
EXPORT ssize_t writev(int fd, const iovec* v, int n) {
  REAL(writev);
  if (!StdStream(fd) && Strike(kWrite)) return -1;
  return real_writev(fd, v, n);
}
EXPORT ssize_t pwritev(int fd, const iovec* v, int n, off_t off) {
  REAL(pwritev);
  if (Strike(kWrite)) return -1;
  return real_pwritev(fd, v, n, off);
}
EXPORT ssize_t pwritev64(int fd, const iovec* v, int n, off64_t off) {
  REAL(pwritev64);
  if (Strike(kWrite)) return -1;
  return real_pwritev64(fd, v, n, off);
}
EXPORT size_t fwrite(const void* buf, size_t size, size_t n, FILE* f) {
  REAL(fwrite);
  if (!StdStream(f) && Strike(kWrite)) {
    MarkError(f);
    return 0;
  }
  return real_fwrite(buf, size, n, f);
}
EXPORT int fputs(const char* s, FILE* f) {
  REAL(fputs);
  if (!StdStream(f) && Strike(kWrite)) {
    MarkError(f);
    return EOF;
  }
  return real_fputs(s, f);
}
EXPORT int fputc(int c, FILE* f) {
  REAL(fputc);
  if (!StdStream(f) && Strike(kWrite)) {
    MarkError(f);
    return EOF;
  }
  return real_fputc(c, f);
}
EXPORT int putc(int c, FILE* f) {
  REAL(putc);
  if (!StdStream(f) && Strike(kWrite)) {
    MarkError(f);
    return EOF;
  }
  return real_putc(c, f);
}

// ---- flushes ----

EXPORT int fsync(int fd) {
  REAL(fsync);
  if (Strike(kFsync)) return -1;
  return real_fsync(fd);
}
EXPORT int fdatasync(int fd) {
  REAL(fdatasync);
  if (Strike(kFsync)) return -1;
  return real_fdatasync(fd);
}
EXPORT int syncfs(int fd) {
  REAL(syncfs);
  if (Strike(kFsync)) return -1;
  return real_syncfs(fd);
}
EXPORT int msync(void* at, size_t n, int flags) {
  REAL(msync);
  if (Strike(kFsync)) return -1;
  return real_msync(at, n, flags);
}

// ---- file systems, locks, sizes, random bytes ----

EXPORT int fstatfs(int fd, struct statfs* out) {
  REAL(fstatfs);
  if (Strike(kFstatfs)) return -1;
  return real_fstatfs(fd, out);
}
EXPORT int fstatfs64(int fd, struct statfs64* out) {
  REAL(fstatfs64);
  if (Strike(kFstatfs)) return -1;
  return real_fstatfs64(fd, out);
}
EXPORT int statfs(const char* path, struct statfs* out) {
  REAL(statfs);
  if (Strike(kFstatfs)) return -1;
  return real_statfs(path, out);
}
EXPORT int statfs64(const char* path, struct statfs64* out) {
  REAL(statfs64);
  if (Strike(kFstatfs)) return -1;
  return real_statfs64(path, out);
}

EXPORT int fstat(int fd, struct stat* out) {
  REAL(fstat);
  if (Strike(kFstat)) return -1;
  return real_fstat(fd, out);
}
EXPORT int fstat64(int fd, struct stat64* out) {
  REAL(fstat64);
  if (Strike(kFstat)) return -1;
  return real_fstat64(fd, out);
}

EXPORT int flock(int fd, int how) {
  REAL(flock);
  if (Strike(kFlock)) return -1;
  return real_flock(fd, how);
}

EXPORT int ftruncate(int fd, off_t size) {
  REAL(ftruncate);
  if (Strike(kFtruncate)) return -1;
  return real_ftruncate(fd, size);
}
EXPORT int ftruncate64(int fd, off64_t size) {
  REAL(ftruncate64);
  if (Strike(kFtruncate)) return -1;
  return real_ftruncate64(fd, size);
}
EXPORT int truncate(const char* path, off_t size) {
  REAL(truncate);
  if (Strike(kFtruncate)) return -1;
  return real_truncate(path, size);
}

// The crypto library asks for the kernel's random bytes through getentropy, the C library's own
// callers through getrandom.
EXPORT ssize_t getrandom(void* buf, size_t n, unsigned flags) {
  REAL(getrandom);
  if (Strike(kGetrandom)) return -1;
  return real_getrandom(buf, n, flags);
}
EXPORT int getentropy(void* buf, size_t n) {
  REAL(getentropy);
  if (Strike(kGetrandom)) return -1;
  return real_getentropy(buf, n);
}

// ---- the ends of a process: the report is written before it goes ----

EXPORT void _exit(int status) {
  Report();
  syscall(SYS_exit_group, status);
  __builtin_unreachable();
}
EXPORT void _Exit(int status) { _exit(status); }
