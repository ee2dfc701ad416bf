// Preloaded into the program by tests, to count, log and disturb the calls that change files (an
// open that creates or writes, a write, a flush, the close of a file written, a rename, a removal,
// a new folder or link, a change of mode or size). Its modes, by environment variable:
//
//   SHIM_AT=k                    the k-th file-changing call is struck (0 or absent: none, count only)
//   SHIM_ACTION=fail|kill|stop   ... fails with SHIM_ERRNO (EIO by default), or the process is
//                                killed (SIGKILL) before making it, as a crash would end it (what
//                                it wrote stays in the page cache: for a power cut, see
//                                SIGMORA_RECORD), or stops itself (SIGSTOP) there until a test
//                                lets it go on
//   SHIM_PERSIST=1               with SHIM_ACTION=fail: from the k-th call on, every file-changing
//                                call in the folder the k-th struck fails too, as a disk that stays
//                                full or broken does while the run undoes
//   SHIM_REPORT=path             "calls=N hit=0|1 call=NAME" written there when the process ends
//                                (and before a kill)
//   SIGMORA_CALLS_LOG=FILE       appends a line per call to FILE: "fsync PATH", "fdatasync PATH", "syncfs PATH",
//                                "close PATH" (of a regular file open for writing), "rename FROM TO"
//                                ("exchange FROM TO" for RENAME_EXCHANGE), "unlink PATH",
//                                "mkdir PATH"; paths absolute, as the kernel names the descriptors
//   SIGMORA_FAIL_FLUSH=E         every flush to disk (fsync, fdatasync, syncfs) fails with errno E,
//                                as on a disk whose writes are lost
//   SIGMORA_FAIL_WRITE=E:TEXT    a write to a regular file whose path holds TEXT fails with errno E
//   SIGMORA_FAIL_CLOSE=E:TEXT    the close of such a file open for writing closes it, then fails with E
//   SIGMORA_FAIL_CREATE=E:TEXT   an open that makes a file (O_CREAT, O_TMPFILE) whose path holds
//                                TEXT fails with errno E, as on a file system read-only, full or out
//                                of inodes; so does a mkdir of a new folder there (an existing one
//                                still gets the kernel's EEXIST)
//   SIGMORA_APPEND_ONLY=E:TEXT   a folder whose path holds TEXT takes new names and keeps its old
//                                ones, as one marked append-only (chattr +a): a rename or a removal
//                                of a name in it fails with errno E
//   SIGMORA_FAIL_REMOVE=E:TEXT   a removal (unlink, rmdir) of a name whose path holds TEXT fails
//                                with errno E, the name left in place (a name that is not there
//                                still gets the kernel's ENOENT)
//   SIGMORA_NO_RENAME_NOREPLACE  a rename that must not replace a name (RENAME_NOREPLACE) fails with
//                                EINVAL before it is counted, as on a file system without it
//   SIGMORA_STOP_BEFORE_EXCHANGE the process stops itself (SIGSTOP) before its first exchange of two
//                                names, so that a test can act on the name in between
//   SIGMORA_STOP_AFTER_READ=N:TEXT  the process stops itself (SIGSTOP) after its N-th fread from a
//                                file whose path holds TEXT, so that a test can change the file
//                                while it is being read
//   SIGMORA_STOP_AT_FLOCK=N      the process stops itself (SIGSTOP) before its N-th flock call (a
//                                lock taken or let go), so that a test can run another command at
//                                that point of its locking
//   SIGMORA_RECORD=FILE          records, in order, every call that changed a file or a folder and
//                                every flush, one line each, with the number the call has in the
//                                count above (a kill at k leaves the lines of the calls before k):
//                                  C n PARENT NAME INO MODE f|d|l   a name made for a new file,
//                                                                   folder or link
//                                  L n PARENT NAME INO              a new name of an existing file
//                                  X n INO MODE                     a new file with no name (O_TMPFILE)
//                                  U n PARENT NAME                  a name removed (unlink, rmdir)
//                                  R n PARENT NAME PARENT2 NAME2 F  a rename (F: 0, or 1 for an exchange)
//                                  W n INO OFFSET HEX               bytes written
//                                  Z n INO SIZE                     a size set (ftruncate, O_TRUNC)
//                                  M n INO MODE                     a mode set
//                                  S n INO                          fsync or fdatasync of a file or folder
//                                  A n                              syncfs or sync: everything
//                                  P n INO                          sync_file_range (no promise kept)
//                                folders and files by inode number (PARENT: the folder's; only those
//                                on the file system of FILE's folder), names as
//                                hex; a power-cut test rebuilds from them what a disk would hold.
//                                The flushes are recorded, not made: what they keep is the test's
//                                model of the disk to decide
//   SIGMORA_RECORD_KEEP=FOLDER   with SIGMORA_RECORD: a file about to lose a name (unlink, a rename
//                                over it) is first linked into FOLDER by its inode number, so that
//                                the test still has that very file (its identity) when it rebuilds
//                                a disk on which the name was not yet gone
//   SHIM_RSA_KEYS=FOLDER         an RSA key pair the program generates is read instead from
//                                FOLDER/rsa-BITS.pem when that file is there: a table that runs
//                                a key-making command a hundred times then makes no key each time
//                                (the reads are not file-changing calls, so the count is the same)
//
// The test runs k = 1, 2, ... until a run no longer reaches the k-th call.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// No C++ run-time beyond headers: the library is loaded before anything else.
namespace {

constexpr size_t kPath = 4096;

std::atomic<long> g_calls{0};
std::atomic<bool> g_hit{false};
const char* g_hitCall = "";
long g_at = -1;
bool g_kill = false;
bool g_stop = false;
bool g_persist = false;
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
  if (const char* at = std::getenv("SHIM_AT")) g_at = std::atol(at);
  if (const char* e = std::getenv("SHIM_ERRNO")) g_errno = std::atoi(e);
  if (const char* p = std::getenv("SHIM_PERSIST")) g_persist = std::strcmp(p, "1") == 0;
  if (const char* a = std::getenv("SHIM_ACTION")) {
    g_kill = std::strcmp(a, "kill") == 0;
    g_stop = std::strcmp(a, "stop") == 0;
  }
  if (g_at <= 0) g_at = -1;
}

void WriteReport() {
  const char* path = std::getenv("SHIM_REPORT");
  if (!path) return;
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd < 0) return;
  char line[256];
  const int n = std::snprintf(line, sizeof line, "calls=%ld hit=%d call=%s\n", g_calls.load(), g_hit ? 1 : 0, g_hitCall);
  if (n > 0) (void)!syscall(SYS_write, fd, line, static_cast<size_t>(n));
  syscall(SYS_close, fd);
}

__attribute__((destructor)) void ReportAtExit() { WriteReport(); }

bool Writes(int flags) { return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR)) != 0; }

void Track(int fd, int flags) {
  if (fd >= 0 && fd < kTrackedFds) g_written[fd] = Writes(flags);
}

bool Written(int fd) { return fd >= 0 && fd < kTrackedFds && g_written[fd]; }

mode_t ModeArg(int flags, va_list ap) { return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(ap, int)) : 0; }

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

// The folder a call changes: the one its name lies in, or the folder open as `dir` itself (a
// flush of a folder), or the folder of the file open as `dir` (path null).
void FolderOfCall(int dir, const char* path, char* out) {
  if (path == nullptr) {
    PathOfDescriptor(dir, out);
    struct stat st {};
    if (fstat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return;
  } else {
    PathAt(dir, path, out);
  }
  char* slash = std::strrchr(out, '/');
  if (slash != nullptr && slash != out) *slash = 0;
}

char g_folder[kPath];  // the folder of the struck call, for SHIM_PERSIST

// True when this call is the one to fail (errno is set then), or (SHIM_PERSIST) a later one in
// the same folder; a kill ends the process here. `dir` and `path` name what the call changes (path
// null: the descriptor `dir`).
bool Strike(const char* name, int dir, const char* path) {
  Settings();
  const long n = ++g_calls;
  if (g_hit && g_persist) {
    char folder[kPath];
    FolderOfCall(dir, path, folder);
    if (std::strcmp(folder, g_folder) != 0) return false;
    errno = g_errno;
    return true;
  }
  if (n != g_at) return false;
  g_hit = true;
  g_hitCall = name;
  if (g_persist) FolderOfCall(dir, path, g_folder);
  if (g_stop) {
    syscall(SYS_kill, getpid(), SIGSTOP);
    return false;  // the call is made once the process goes on
  }
  if (g_kill) {
    WriteReport();
    syscall(SYS_kill, getpid(), SIGKILL);
  }
  errno = g_errno;
  return true;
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

// Whether the fault variable `variable` ("E:TEXT") strikes the name at `dir`/`name`, its path
// holding TEXT: errno set to E then.
bool NameStruck(const char* variable, int dir, const char* name) {
  const char* spec = std::getenv(variable);
  const char* colon = spec ? std::strchr(spec, ':') : nullptr;
  if (colon == nullptr) return false;
  char path[kPath];
  PathAt(dir, name, path);
  if (std::strstr(path, colon + 1) == nullptr) return false;
  errno = std::atoi(spec);
  return true;
}

// A rename or removal of the name at `dir`/`name` that SIGMORA_APPEND_ONLY refuses: errno set.
bool AppendOnlyRefuses(int dir, const char* name) { return NameStruck("SIGMORA_APPEND_ONLY", dir, name); }

// A removal of the existing name at `dir`/`name` that SIGMORA_FAIL_REMOVE refuses: errno set.
bool RemoveRefused(int dir, const char* name) {
  struct stat st {};
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && NameStruck("SIGMORA_FAIL_REMOVE", dir, name);
}

// An open making a file that SIGMORA_FAIL_CREATE refuses: errno set.
bool CreateRefused(int dir, const char* name, int flags) {
  return ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) && NameStruck("SIGMORA_FAIL_CREATE", dir, name);
}

// A flush fails for every file under SIGMORA_FAIL_FLUSH.
bool FlushFails() {
  const char* e = std::getenv("SIGMORA_FAIL_FLUSH");
  if (e == nullptr) return false;
  errno = std::atoi(e);
  return true;
}

// Counts the reads of the file named in SIGMORA_STOP_AFTER_READ and stops at the N-th.
void MaybeStopAfterRead(int fd) {
  const char* spec = std::getenv("SIGMORA_STOP_AFTER_READ");
  const char* colon = spec ? std::strchr(spec, ':') : nullptr;
  if (colon == nullptr) return;
  char path[kPath];
  PathOfDescriptor(fd, path);
  if (std::strstr(path, colon + 1) == nullptr) return;
  static std::atomic<long> reads{0};
  if (++reads == std::atol(spec)) raise(SIGSTOP);
}

// --- The record of a run (SIGMORA_RECORD) ---

std::atomic_flag g_recording = ATOMIC_FLAG_INIT;

const char* RecordFile() {
  static const char* file = std::getenv("SIGMORA_RECORD");
  return file;
}

// One line of the record: `head`, then `size` bytes as hex when `bytes`, then the end of the line.
// Lines of two threads are never mixed.
void RecordLine(const char* head, const void* bytes = nullptr, size_t size = 0) {
  const char* file = RecordFile();
  if (file == nullptr) return;
  const int saved = errno;
  while (g_recording.test_and_set(std::memory_order_acquire)) {
  }
  const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  if (fd >= 0) {
    (void)!syscall(SYS_write, fd, head, std::strlen(head));
    static const char kHex[] = "0123456789ABCDEF";
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    char chunk[4096];
    size_t used = 0;
    for (size_t i = 0; p != nullptr && i < size; ++i) {
      chunk[used++] = kHex[p[i] >> 4];
      chunk[used++] = kHex[p[i] & 15];
      if (used == sizeof chunk) {
        (void)!syscall(SYS_write, fd, chunk, used);
        used = 0;
      }
    }
    if (p != nullptr && size == 0) chunk[used++] = '-';
    chunk[used++] = '\n';
    (void)!syscall(SYS_write, fd, chunk, used);
    syscall(SYS_close, fd);
  }
  g_recording.clear(std::memory_order_release);
  errno = saved;
}

// Whether `st` lies on the file system the record is written on (the test's folder): inode
// numbers name files on that one only.
bool Recorded(const struct stat& st) {
  static dev_t device = [] {
    char folder[kPath];
    snprintf(folder, sizeof folder, "%s", RecordFile());
    char* slash = std::strrchr(folder, '/');
    if (slash != nullptr) *slash = 0;
    struct stat at {};
    return stat(slash != nullptr && slash != folder ? folder : "/", &at) == 0 ? at.st_dev : static_cast<dev_t>(-1);
  }();
  return st.st_dev == device;
}

// The number of the call being recorded: the count of file-changing calls so far.
long CallNumber() { return g_calls.load(); }

// The folder that holds `path` (relative to `dir`), by inode number, and the last part of the path
// (trailing slashes left out) in `leaf`; false for one not on the recorded file system.
bool ParentOf(int dir, const char* path, unsigned long long* parent, char* leaf) {
  char copy[kPath];
  snprintf(copy, sizeof copy, "%s", path);
  size_t n = std::strlen(copy);
  while (n > 1 && copy[n - 1] == '/') copy[--n] = 0;
  char* slash = std::strrchr(copy, '/');
  struct stat st {};
  if (slash == nullptr) {
    snprintf(leaf, kPath, "%s", copy);
    if (fstatat(dir, ".", &st, 0) != 0) return false;
  } else {
    snprintf(leaf, kPath, "%s", slash + 1);
    if (slash == copy) slash[1] = 0;
    else *slash = 0;
    if (fstatat(dir, copy, &st, 0) != 0) return false;
  }
  *parent = st.st_ino;
  if (!Recorded(st)) return false;
  return true;
}

// A name made (`kind` 'C': for a new file, folder or link; 'L': for a file that was there).
void RecordName(char kind, int dir, const char* path) {
  if (RecordFile() == nullptr) return;
  unsigned long long parent = 0;
  char leaf[kPath];
  struct stat st {};
  if (!ParentOf(dir, path, &parent, leaf) || fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  char head[256];
  snprintf(head, sizeof head, "%c %ld %llu ", kind, CallNumber(), parent);
  char tail[128];
  if (kind == 'C')
    snprintf(tail, sizeof tail, " %llu %o %c", static_cast<unsigned long long>(st.st_ino), st.st_mode & 07777,
             S_ISDIR(st.st_mode) ? 'd' : S_ISLNK(st.st_mode) ? 'l' : 'f');
  else
    snprintf(tail, sizeof tail, " %llu", static_cast<unsigned long long>(st.st_ino));
  // The name as hex, then the tail: written as one line.
  char line[3 * kPath];
  static const char kHex[] = "0123456789ABCDEF";
  size_t used = std::strlen(head);
  std::memcpy(line, head, used);
  for (const char* c = leaf; *c != 0 && used + 2 < sizeof line - sizeof tail; ++c) {
    line[used++] = kHex[static_cast<unsigned char>(*c) >> 4];
    line[used++] = kHex[static_cast<unsigned char>(*c) & 15];
  }
  std::memcpy(line + used, tail, std::strlen(tail) + 1);
  RecordLine(line);
}

// Appends the hex of the name in `path`'s folder to `line` (its parent's number first).
bool AppendParentAndName(char* line, size_t room, int dir, const char* path) {
  unsigned long long parent = 0;
  char leaf[kPath];
  if (!ParentOf(dir, path, &parent, leaf)) return false;
  size_t used = std::strlen(line);
  used += static_cast<size_t>(snprintf(line + used, room - used, "%llu ", parent));
  static const char kHex[] = "0123456789ABCDEF";
  for (const char* c = leaf; *c != 0 && used + 3 < room; ++c) {
    line[used++] = kHex[static_cast<unsigned char>(*c) >> 4];
    line[used++] = kHex[static_cast<unsigned char>(*c) & 15];
  }
  line[used] = 0;
  return true;
}

// A file about to lose the name `path`: linked into SIGMORA_RECORD_KEEP by its inode number first.
void KeepFile(int dir, const char* path) {
  const char* keep = std::getenv("SIGMORA_RECORD_KEEP");
  struct stat st {};
  if (RecordFile() == nullptr || keep == nullptr || fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return;
  char name[kPath];
  snprintf(name, sizeof name, "%s/%llu", keep, static_cast<unsigned long long>(st.st_ino));
  const int saved = errno;
  syscall(SYS_linkat, dir, path, AT_FDCWD, name, 0);
  errno = saved;
}

// A line about the file or folder open as `fd`: "K n INO" and `rest`.
void RecordInode(char kind, int fd, const char* rest = "", const void* bytes = nullptr, size_t size = 0) {
  if (RecordFile() == nullptr) return;
  struct stat st {};
  if (fstat(fd, &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) || !Recorded(st)) return;
  char head[256];
  snprintf(head, sizeof head, "%c %ld %llu%s", kind, CallNumber(), static_cast<unsigned long long>(st.st_ino), rest);
  RecordLine(head, bytes, size);
}

// Bytes written to the file open as `fd` at `at` (-1: they ended at the file's offset now).
void RecordWrite(int fd, const void* data, ssize_t written, off_t at) {
  if (RecordFile() == nullptr || written <= 0) return;
  const int saved = errno;
  if (at < 0) at = lseek(fd, 0, SEEK_CUR) - written;
  char rest[64];
  snprintf(rest, sizeof rest, " %lld ", static_cast<long long>(at));
  RecordInode('W', fd, rest, data, static_cast<size_t>(written));
  errno = saved;
}

// syncfs or sync: everything on disk.
void RecordAll() {
  if (RecordFile() == nullptr) return;
  char head[64];
  snprintf(head, sizeof head, "A %ld", CallNumber());
  RecordLine(head);
}

void RecordSize(int fd, off_t size) {
  char rest[64];
  snprintf(rest, sizeof rest, " %lld", static_cast<long long>(size));
  RecordInode('Z', fd, rest);
}

const char* ModeText(mode_t mode) {
  static __thread char text[32];
  snprintf(text, sizeof text, " %o", mode & 07777);
  return text;
}

void RecordModeAt(int dir, const char* path, mode_t mode, int flags) {
  if (RecordFile() == nullptr) return;
  const int saved = errno;
  struct stat st {};
  if (fstatat(dir, path, &st, flags & AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
      Recorded(st)) {
    char head[128];
    snprintf(head, sizeof head, "M %ld %llu %o", CallNumber(), static_cast<unsigned long long>(st.st_ino), mode & 07777);
    RecordLine(head);
  }
  errno = saved;
}

// An open that may make or empty a file: what stood at the name before it.
bool NameStands(int dir, const char* path, int flags) {
  struct stat st {};
  return RecordFile() != nullptr && (flags & O_CREAT) != 0 && fstatat(dir, path, &st, 0) == 0;
}

// After an open for writing that gave `fd`: the file made, or emptied.
void RecordOpen(int fd, int dir, const char* path, int flags, bool stood) {
  if (RecordFile() == nullptr || fd < 0) return;
  const int saved = errno;
  struct stat st {};
  if ((flags & O_TMPFILE) == O_TMPFILE) {
    if (fstat(fd, &st) == 0 && Recorded(st)) {
      char head[128];
      snprintf(head, sizeof head, "X %ld %llu %o", CallNumber(), static_cast<unsigned long long>(st.st_ino),
               st.st_mode & 07777);
      RecordLine(head);
    }
  } else if ((flags & O_CREAT) != 0 && !stood) {
    RecordName('C', dir, path);
  } else if ((flags & O_TRUNC) != 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    RecordInode('Z', fd, " 0");
  }
  errno = saved;
}

}  // namespace

#define SHIM extern "C" __attribute__((visibility("default")))

SHIM size_t fread(void* data, size_t size, size_t count, FILE* file) {
  const size_t got = Real<size_t (*)(void*, size_t, size_t, FILE*)>("fread")(data, size, count, file);
  const int saved = errno;
  MaybeStopAfterRead(fileno(file));
  errno = saved;
  return got;
}

// The fortified form a build with _FORTIFY_SOURCE calls where it knows the buffer's size.
SHIM size_t __fread_chk(void* data, size_t room, size_t size, size_t count, FILE* file) {
  const size_t got = Real<size_t (*)(void*, size_t, size_t, size_t, FILE*)>("__fread_chk")(data, room, size, count, file);
  const int saved = errno;
  MaybeStopAfterRead(fileno(file));
  errno = saved;
  return got;
}

SHIM int flock(int fd, int operation) {
  static std::atomic<long> calls{0};
  if (const char* at = std::getenv("SIGMORA_STOP_AT_FLOCK"); at != nullptr && ++calls == std::atol(at)) raise(SIGSTOP);
  return Real<int (*)(int, int)>("flock")(fd, operation);
}

SHIM int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("open", AT_FDCWD, path)) return -1;
  if (CreateRefused(AT_FDCWD, path, flags)) return -1;
  const bool stood = NameStands(AT_FDCWD, path, flags);
  const int fd = Real<int (*)(const char*, int, ...)>("open")(path, flags, mode);
  Track(fd, flags);
  if (Writes(flags)) RecordOpen(fd, AT_FDCWD, path, flags, stood);
  return fd;
}
SHIM int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("open", AT_FDCWD, path)) return -1;
  if (CreateRefused(AT_FDCWD, path, flags)) return -1;
  const bool stood = NameStands(AT_FDCWD, path, flags);
  const int fd = Real<int (*)(const char*, int, ...)>("open64")(path, flags, mode);
  Track(fd, flags);
  if (Writes(flags)) RecordOpen(fd, AT_FDCWD, path, flags, stood);
  return fd;
}
SHIM int openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("openat", dir, path)) return -1;
  if (CreateRefused(dir, path, flags)) return -1;
  const bool stood = NameStands(dir, path, flags);
  const int fd = Real<int (*)(int, const char*, int, ...)>("openat")(dir, path, flags, mode);
  Track(fd, flags);
  if (Writes(flags)) RecordOpen(fd, dir, path, flags, stood);
  return fd;
}
SHIM int openat64(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = ModeArg(flags, ap);
  va_end(ap);
  if (Writes(flags) && Strike("openat", dir, path)) return -1;
  if (CreateRefused(dir, path, flags)) return -1;
  const bool stood = NameStands(dir, path, flags);
  const int fd = Real<int (*)(int, const char*, int, ...)>("openat64")(dir, path, flags, mode);
  Track(fd, flags);
  if (Writes(flags)) RecordOpen(fd, dir, path, flags, stood);
  return fd;
}
SHIM int creat(const char* path, mode_t mode) {
  if (Strike("creat", AT_FDCWD, path)) return -1;
  const bool stood = NameStands(AT_FDCWD, path, O_CREAT);
  const int fd = Real<int (*)(const char*, mode_t)>("creat")(path, mode);
  Track(fd, O_WRONLY);
  RecordOpen(fd, AT_FDCWD, path, O_CREAT | O_TRUNC | O_WRONLY, stood);
  return fd;
}

// Writes count on the files the counted opens gave (not the console's output).
SHIM ssize_t write(int fd, const void* data, size_t size) {
  if (Written(fd) && Strike("write", fd, nullptr)) return -1;
  if (const int e = FaultFor("SIGMORA_FAIL_WRITE", fd)) {
    errno = e;
    return -1;
  }
  const ssize_t n = static_cast<ssize_t>(syscall(SYS_write, fd, data, size));
  RecordWrite(fd, data, n, -1);
  return n;
}
SHIM ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
  if (Written(fd) && Strike("pwrite", fd, nullptr)) return -1;
  const ssize_t n = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite")(fd, data, size, at);
  RecordWrite(fd, data, n, at);
  return n;
}
SHIM ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
  if (Written(fd) && Strike("pwrite", fd, nullptr)) return -1;
  const ssize_t n = Real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite64")(fd, data, size, at);
  RecordWrite(fd, data, n, at);
  return n;
}
SHIM ssize_t writev(int fd, const struct iovec* v, int n) {
  if (Written(fd) && Strike("writev", fd, nullptr)) return -1;
  const ssize_t written = Real<ssize_t (*)(int, const struct iovec*, int)>("writev")(fd, v, n);
  if (written > 0 && RecordFile() != nullptr) {
    // The parts as one run of bytes, as far as they were written.
    char* all = static_cast<char*>(std::malloc(static_cast<size_t>(written)));
    size_t got = 0;
    for (int i = 0; all != nullptr && i < n && got < static_cast<size_t>(written); ++i) {
      const size_t part = v[i].iov_len < static_cast<size_t>(written) - got ? v[i].iov_len : static_cast<size_t>(written) - got;
      std::memcpy(all + got, v[i].iov_base, part);
      got += part;
    }
    if (all != nullptr) RecordWrite(fd, all, written, -1);
    std::free(all);
  }
  return written;
}

SHIM int fsync(int fd) {
  if (Strike("fsync", fd, nullptr) || FlushFails()) return -1;
  LogDescriptor("fsync", fd);
  const int rc = RecordFile() != nullptr ? 0 : static_cast<int>(syscall(SYS_fsync, fd));
  if (rc == 0) RecordInode('S', fd);
  return rc;
}
SHIM int fdatasync(int fd) {
  if (Strike("fdatasync", fd, nullptr) || FlushFails()) return -1;
  LogDescriptor("fdatasync", fd);
  const int rc = RecordFile() != nullptr ? 0 : static_cast<int>(syscall(SYS_fdatasync, fd));
  if (rc == 0) RecordInode('S', fd);
  return rc;
}
SHIM int syncfs(int fd) {
  if (Strike("syncfs", fd, nullptr) || FlushFails()) return -1;
  LogDescriptor("syncfs", fd);
  const int rc = RecordFile() != nullptr ? 0 : static_cast<int>(syscall(SYS_syncfs, fd));
  if (rc == 0) RecordAll();
  return rc;
}
SHIM void sync() {
  syscall(SYS_sync);
  RecordAll();
}
// Writes pages out without a promise that they survive (no metadata, no device cache): recorded
// as nothing made durable.
SHIM int sync_file_range(int fd, off64_t at, off64_t size, unsigned flags) {
  const int rc = static_cast<int>(syscall(SYS_sync_file_range, fd, at, size, flags));
  if (rc == 0) RecordInode('P', fd);
  return rc;
}

// A failed close of a written file: the descriptor is gone all the same, as on a network file
// system that reports a lost write only then.
SHIM int close(int fd) {
  const bool written = Written(fd);
  if (fd >= 0 && fd < kTrackedFds) g_written[fd] = false;
  const int e = FaultFor("SIGMORA_FAIL_CLOSE", fd);
  if (WritableRegular(fd)) LogDescriptor("close", fd);
  if (written && g_kill && Strike("close", fd, nullptr)) return -1;  // a kill strikes before the close
  // Struck before the close (the descriptor still names its file), failed after it.
  const bool struck = written && !g_kill && Strike("close", fd, nullptr);
  const int strikeErrno = errno;
  const int rc = static_cast<int>(syscall(SYS_close, fd));
  if (struck) {
    errno = strikeErrno;
    return -1;
  }
  if (e != 0) {
    errno = e;
    return -1;
  }
  return rc;
}

SHIM int ftruncate(int fd, off_t size) {
  if (Strike("ftruncate", fd, nullptr)) return -1;
  const int rc = Real<int (*)(int, off_t)>("ftruncate")(fd, size);
  if (rc == 0) RecordSize(fd, size);
  return rc;
}
SHIM int fchmod(int fd, mode_t mode) {
  if (Strike("fchmod", fd, nullptr)) return -1;
  const int rc = Real<int (*)(int, mode_t)>("fchmod")(fd, mode);
  if (rc == 0) RecordInode('M', fd, ModeText(mode));
  return rc;
}
SHIM int chmod(const char* path, mode_t mode) {
  if (Strike("chmod", AT_FDCWD, path)) return -1;
  const int rc = Real<int (*)(const char*, mode_t)>("chmod")(path, mode);
  if (rc == 0) RecordModeAt(AT_FDCWD, path, mode, 0);
  return rc;
}
SHIM int fchmodat(int dir, const char* path, mode_t mode, int flags) {
  if (Strike("fchmodat", dir, path)) return -1;
  const int rc = Real<int (*)(int, const char*, mode_t, int)>("fchmodat")(dir, path, mode, flags);
  if (rc == 0) RecordModeAt(dir, path, mode, flags);
  return rc;
}
SHIM int fchown(int fd, uid_t uid, gid_t gid) {
  if (Strike("fchown", fd, nullptr)) return -1;
  return Real<int (*)(int, uid_t, gid_t)>("fchown")(fd, uid, gid);
}

SHIM int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned flags) {
  if ((flags & RENAME_NOREPLACE) != 0 && std::getenv("SIGMORA_NO_RENAME_NOREPLACE") != nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (Strike("rename", olddir, from)) return -1;
  if (AppendOnlyRefuses(olddir, from) || AppendOnlyRefuses(newdir, to)) return -1;
  static bool stopped = false;
  if ((flags & RENAME_EXCHANGE) != 0 && !stopped && std::getenv("SIGMORA_STOP_BEFORE_EXCHANGE") != nullptr) {
    stopped = true;
    raise(SIGSTOP);
  }
  char a[kPath], b[kPath];
  PathAt(olddir, from, a);
  PathAt(newdir, to, b);
  if ((flags & (RENAME_EXCHANGE | RENAME_NOREPLACE)) == 0) KeepFile(newdir, to);
  char line[3 * kPath];
  const bool named = RecordFile() != nullptr && (snprintf(line, sizeof line, "R %ld ", CallNumber()), true) &&
                     AppendParentAndName(line, sizeof line, olddir, from);
  const int rc = static_cast<int>(syscall(SYS_renameat2, olddir, from, newdir, to, flags));
  if (rc == 0) Log((flags & RENAME_EXCHANGE) ? "exchange" : "rename", a, b);
  if (rc == 0 && named) {
    std::strcat(line, " ");
    if (AppendParentAndName(line, sizeof line - 4, newdir, to)) {
      std::strcat(line, (flags & RENAME_EXCHANGE) ? " 1" : " 0");
      RecordLine(line);
    }
  }
  return rc;
}
SHIM int renameat(int olddir, const char* from, int newdir, const char* to) {
  return renameat2(olddir, from, newdir, to, 0);
}
SHIM int rename(const char* from, const char* to) { return renameat2(AT_FDCWD, from, AT_FDCWD, to, 0); }

SHIM int unlinkat(int dir, const char* name, int flags) {
  if (Strike("unlink", dir, name)) return -1;
  if (AppendOnlyRefuses(dir, name) || RemoveRefused(dir, name)) return -1;
  char path[kPath];
  PathAt(dir, name, path);
  KeepFile(dir, name);
  char line[3 * kPath];
  const bool named = RecordFile() != nullptr && (snprintf(line, sizeof line, "U %ld ", CallNumber()), true) &&
                     AppendParentAndName(line, sizeof line, dir, name);
  const int rc = static_cast<int>(syscall(SYS_unlinkat, dir, name, flags));
  if (rc == 0) Log("unlink", path);
  if (rc == 0 && named) RecordLine(line);
  return rc;
}
SHIM int unlink(const char* name) { return unlinkat(AT_FDCWD, name, 0); }
SHIM int rmdir(const char* name) { return unlinkat(AT_FDCWD, name, AT_REMOVEDIR); }
SHIM int remove(const char* name) {
  struct stat st {};
  return unlinkat(AT_FDCWD, name, lstat(name, &st) == 0 && S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
}

SHIM int mkdirat(int dir, const char* path, mode_t mode) {
  if (Strike("mkdir", dir, path)) return -1;
  struct stat st {};
  if (fstatat(dir, path, &st, AT_SYMLINK_NOFOLLOW) != 0 && CreateRefused(dir, path, O_CREAT)) return -1;
  const int rc = static_cast<int>(syscall(SYS_mkdirat, dir, path, mode));
  if (rc == 0) {
    char full[kPath];
    PathAt(dir, path, full);
    Log("mkdir", full);
    RecordName('C', dir, path);
  }
  return rc;
}
SHIM int mkdir(const char* path, mode_t mode) { return mkdirat(AT_FDCWD, path, mode); }

SHIM int link(const char* from, const char* to) {
  if (Strike("link", AT_FDCWD, to)) return -1;
  const int rc = Real<int (*)(const char*, const char*)>("link")(from, to);
  if (rc == 0) RecordName('L', AT_FDCWD, to);
  return rc;
}
SHIM int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
  if (Strike("linkat", toDir, to)) return -1;
  const int rc = Real<int (*)(int, const char*, int, const char*, int)>("linkat")(fromDir, from, toDir, to, flags);
  if (rc == 0) RecordName('L', toDir, to);
  return rc;
}
SHIM int symlink(const char* target, const char* path) {
  if (Strike("symlink", AT_FDCWD, path)) return -1;
  const int rc = Real<int (*)(const char*, const char*)>("symlink")(target, path);
  if (rc == 0) RecordName('C', AT_FDCWD, path);
  return rc;
}
SHIM int symlinkat(const char* target, int dir, const char* path) {
  if (Strike("symlinkat", dir, path)) return -1;
  const int rc = Real<int (*)(const char*, int, const char*)>("symlinkat")(target, dir, path);
  if (rc == 0) RecordName('C', dir, path);
  return rc;
}

// --- Key pairs made before (SHIM_RSA_KEYS) ---
//
// The program asks for the size first (EVP_PKEY_CTX_set_rsa_keygen_bits on the context it then
// generates with): that size names the file.
namespace {
std::atomic<EVP_PKEY_CTX*> g_rsaContext{nullptr};
std::atomic<int> g_rsaBits{0};
}  // namespace

SHIM int EVP_PKEY_CTX_set_rsa_keygen_bits(EVP_PKEY_CTX* ctx, int bits) {
  const int rc = Real<int (*)(EVP_PKEY_CTX*, int)>("EVP_PKEY_CTX_set_rsa_keygen_bits")(ctx, bits);
  if (rc == 1) {
    g_rsaBits = bits;
    g_rsaContext = ctx;
  }
  return rc;
}

SHIM int EVP_PKEY_keygen(EVP_PKEY_CTX* ctx, EVP_PKEY** out) {
  const char* folder = std::getenv("SHIM_RSA_KEYS");
  if (folder != nullptr && ctx != nullptr && ctx == g_rsaContext.load() && out != nullptr) {
    char path[kPath];
    std::snprintf(path, sizeof path, "%s/rsa-%d.pem", folder, g_rsaBits.load());
    if (BIO* in = BIO_new_file(path, "r")) {
      EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
      BIO_free(in);
      if (key != nullptr) {
        g_rsaContext = nullptr;
        *out = key;
        return 1;
      }
    }
  }
  return Real<int (*)(EVP_PKEY_CTX*, EVP_PKEY**)>("EVP_PKEY_keygen")(ctx, out);
}
