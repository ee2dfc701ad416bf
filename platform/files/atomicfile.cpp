#include "platform/files/atomicfile.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <vector>

#include "platform/files/foldercache.h"
#include "platform/files/keptattributes.h"

namespace platform {
namespace {

constexpr int kMaxLinkHops = 40;

// The descriptor a descriptor name stands for (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N); -1 for any other name.
int DescriptorOfName(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (const char* prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const size_t n = std::strlen(prefix);
    if (path.compare(0, n, prefix) != 0 || path.size() == n || path.size() - n > 9) continue;
    if (!std::all_of(path.begin() + static_cast<long>(n), path.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    return std::atoi(path.c_str() + n);
  }
  return -1;
}

// A link that the kernel's rule for shared folders would not follow (see ResolveLinks): `st` is
// its lstat.
bool PlantedLink(const std::string& link, const struct stat& st) {
  struct stat folder {};
  if (!S_ISLNK(st.st_mode) || stat(FolderOf(link).c_str(), &folder) != 0) return false;
  if ((folder.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return false;
  return st.st_uid != geteuid() && st.st_uid != folder.st_uid;
}

// A folder accounts other than its owner may write (the group's or everyone's write bit).
bool SharedFolder(const struct stat& folder) { return (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Linking through the descriptor (AT_EMPTY_PATH) needs CAP_DAC_READ_SEARCH: once it failed where
// the /proc name served, the /proc name is used at once.
std::atomic<bool> g_emptyPathFails{false};
// A link through the descriptor was found to work in this process (no need to try it again), or
// no unnamed file could be linked at all.
std::atomic<bool> g_emptyPathWorks{false};
std::atomic<bool> g_notLinkable{false};

std::string ProcName(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The temporary files this process could not remove, by their paths, until a report names them.
// Never destroyed: the removal of a batch's files at exit may still note one.
std::mutex g_leftoverLock;
std::vector<std::string>& Leftovers() {
  static auto* const leftovers = new std::vector<std::string>;
  return *leftovers;
}
std::vector<FileNote>& Notes() {
  static auto* const notes = new std::vector<FileNote>;
  return *notes;
}

void Note(FileNote note) {
  std::lock_guard<std::mutex> lock(g_leftoverLock);
  try {
    Notes().push_back(std::move(note));
  } catch (const std::bad_alloc&) {
  }
}

// Copies the whole content of `from` to `to` (at its offset); false with errno set.
bool CopyContent(int from, int to) {
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::copy_file_range(from, &at, to, nullptr, size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
    break;  // no copy in the kernel there: read and written
  }
  char piece[65536];
  for (;;) {
    const ssize_t n = ::pread(from, piece, sizeof piece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(to, piece, static_cast<size_t>(n))) return false;
    at += n;
  }
}

// Whether the unnamed file open as `fd` can be given a name at its commit: its /proc name leads to
// it, or a link through the descriptor works. That is tried once per process on an unnamed file of
// its own (a file linked once and unlinked can never be linked again), under a temporary name
// removed at once, with the cleanup signals held.
bool CanLink(int fd, int dir) {
  if (g_emptyPathWorks.load()) return true;
  struct stat opened {}, named {};
  if (::fstat(fd, &opened) == 0 && ::stat(ProcName(fd).c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
      opened.st_ino == named.st_ino)
    return true;
  const int probe = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (probe < 0) return false;
  CleanupSignalsHeld held;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TemporaryName();
    if (::linkat(probe, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) {
      RemoveTemporaryName(dir, name);
      g_emptyPathWorks = true;
      break;
    }
    if (errno != EEXIST) break;
  }
  ::close(probe);
  return g_emptyPathWorks.load();
}

}  // namespace

bool UnnamedTemporaries() {
  const char* refused = std::getenv("SIGMORA_NO_UNNAMED_TEMP");
  if (refused != nullptr && *refused != 0 && std::strcmp(refused, "0") != 0) return false;
  return !g_notLinkable.load();
}

bool LinkUnnamedFile(int fd, int dir, const std::string& name) {
  const bool skipped = g_emptyPathFails.load() && !g_emptyPathWorks.load();
  if (!skipped) {
    if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
  }
  const int viaDescriptor = errno;
  if (::linkat(AT_FDCWD, ProcName(fd).c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    if (!skipped) g_emptyPathFails = true;
    return true;
  }
  if (errno != ENOENT) return false;
  // No /proc name (any more): the descriptor once more, or its reason.
  if (!skipped) {
    errno = viaDescriptor;
    return false;
  }
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return true;
  return false;
}

bool LinkUnderTemporary(int fd, int dir, std::string& temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = TemporaryName();
    if (LinkUnnamedFile(fd, dir, temp)) return true;
    if (errno != EEXIST) break;
  }
  temp.clear();
  return false;
}

bool NameUnnamedFile(int fd, int dir, const std::string& name) {
  CleanupSignalsHeld held;
  if (LinkUnnamedFile(fd, dir, name)) return true;
  if (errno != EEXIST) return false;
  // linkat never replaces a name: a temporary one is renamed over it at once.
  std::string temp;
  if (!LinkUnderTemporary(fd, dir, temp)) return false;
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) == 0) return true;
  const int saved = errno;
  RemoveTemporaryName(dir, temp);
  errno = saved;
  return false;
}

bool RenameNoReplace(int fromDir, const char* from, int toDir, const char* to) {
  if (::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  struct stat st {};
  if (::fstatat(fromDir, from, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  if (::linkat(fromDir, from, toDir, to, 0) != 0) return false;
  if (::unlinkat(fromDir, from, 0) == 0) return true;
  const int error = errno;
  ::unlinkat(toDir, to, 0);
  errno = error;
  return false;
}

void RemoveTemporaryName(int dir, const std::string& name) {
  const int saved = errno;
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    // Where it stays: the folder by the name its descriptor has now (a folder renamed meanwhile
    // included), else the bare name.
    char folder[4096];
    const ssize_t n = ::readlink(ProcName(dir).c_str(), folder, sizeof folder);
    std::string path = n > 0 && static_cast<size_t>(n) < sizeof folder ? std::string(folder, static_cast<size_t>(n)) : "";
    path += path.empty() || path.back() == '/' ? name : "/" + name;
    std::lock_guard<std::mutex> lock(g_leftoverLock);
    try {
      Leftovers().push_back(std::move(path));
    } catch (const std::bad_alloc&) {
    }
  }
  errno = saved;
}

void NoteStandingFile(const std::string& file, int error) { Note({FileNote::kStands, file, "", error}); }

std::vector<FileNote> TakeFileNotes() {
  std::lock_guard<std::mutex> lock(g_leftoverLock);
  std::vector<FileNote> taken;
  taken.swap(Notes());
  return taken;
}

std::vector<std::string> TakeLeftoverTemporaries() {
  std::lock_guard<std::mutex> lock(g_leftoverLock);
  std::vector<std::string> taken;
  taken.swap(Leftovers());
  return taken;
}

bool OtherAccountsFile(const std::string& path, const struct stat& st) {
  struct stat folder {};
  if (stat(FolderOf(path).c_str(), &folder) != 0) return false;
  if (!(folder.st_mode & S_ISVTX) || !SharedFolder(folder)) return false;
  return st.st_uid != geteuid() && st.st_uid != folder.st_uid;
}

bool ResolveLinks(std::string& path, int& descriptor, bool* planted, struct stat* last) {
  descriptor = -1;
  if (planted) *planted = false;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    descriptor = DescriptorOfName(path);
    if (descriptor >= 0) return true;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      if (last != nullptr) *last = {};
      return true;
    }
    if (!S_ISLNK(st.st_mode)) {
      if (last != nullptr) *last = st;
      return true;
    }
    // Followed by the kernel's rule, not past it: the link and the file it names are walked here
    // and the new file renamed in the target's folder, where the kernel would never be asked.
    if (PlantedLink(path, st)) {
      if (planted) *planted = true;
      errno = EACCES;
      return false;
    }
    std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
    ssize_t n = readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return false;
    if (n == 0) {
      errno = ENOENT;
      return false;
    }
    std::string target(buf.data(), static_cast<size_t>(n));
    path = target[0] == '/' ? target : FolderOf(path) + "/" + target;
  }
  errno = ELOOP;
  return false;
}

std::string TemporaryName() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[12] = {};
  if (getrandom(bytes, sizeof bytes, 0) != sizeof bytes) {
    static unsigned counter = 0;
    unsigned v = static_cast<unsigned>(getpid()) * 2654435761u + ++counter;
    for (auto& b : bytes) b = static_cast<unsigned char>(v >>= 5);
  }
  std::string s = ".tmp-";
  for (unsigned char b : bytes) s.push_back(kLetters[b % (sizeof kLetters - 1)]);
  return s;
}

AtomicFile::AtomicFile(std::string path, unsigned mode, FileSync sync)
    : target_(std::move(path)), shown_(target_), mode_(mode), sync_(sync) {
  // A descriptor name, on its own or at the end of links, is written through the descriptor.
  std::string resolved = target_;
  int descriptor = -1;
  const bool resolvedOk = ResolveLinks(resolved, descriptor, &plantedLink_);
  const int resolveError = errno;
  if (plantedLink_) {
    errno = resolveError;
    Fail();
    return;
  }
  if (descriptor >= 0) {
    OpenDescriptor(descriptor);
    return;
  }
  // Another account's file or FIFO in a sticky shared folder is refused, as the kernel refuses it
  // (protected_regular, protected_fifos): its owner would read what is written, or own its
  // replacement.
  if (resolvedOk) {
    struct stat at {};
    if (lstat(resolved.c_str(), &at) == 0 && (S_ISREG(at.st_mode) || S_ISFIFO(at.st_mode)) &&
        OtherAccountsFile(resolved, at)) {
      plantedFile_ = true;
      errno = EACCES;
      Fail();
      return;
    }
  }
  // What the path finally names, through every link: a device, FIFO or socket is opened by the
  // path itself, which also serves the links of /proc whose text names no file ("pipe:[...]").
  struct stat named {};
  if (stat(target_.c_str(), &named) == 0 && !S_ISREG(named.st_mode) && !S_ISDIR(named.st_mode)) {
    OpenDirect(named.st_mode & S_IFMT);
    return;
  }
  if (!resolvedOk) {
    errno = resolveError;
    Fail();
    return;
  }
  target_ = std::move(resolved);
  struct stat st {};
  if (lstat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      Fail();
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      OpenDirect(st.st_mode & S_IFMT);
      return;
    }
    existing_ = true;
    oldUid_ = st.st_uid;
    oldGid_ = st.st_gid;
    oldMode_ = st.st_mode & 07777;
    // Another account's file in a folder others may write (not its own folder) may be one that
    // account put there for us to write: the new file stays the writer's, of the usual mode, and
    // what is written never goes to that account.
    struct stat folder {};
    if (st.st_uid != geteuid() && stat(FolderOf(target_).c_str(), &folder) == 0 && SharedFolder(folder) &&
        folder.st_uid != st.st_uid)
      existing_ = false;
  } else if (errno != ENOENT) {
    Fail();
    return;
  }
  OpenTemporary(existing_);
}

AtomicFile::AtomicFile(std::shared_ptr<FolderHandle> folder, std::string name, unsigned mode)
    : target_(std::move(name)), shown_(target_), mode_(mode), sync_(FileSync::kEach) {
  folder_ = std::move(folder);
  name_ = target_;
  inFolder_ = true;
  struct stat st {};
  if (fstatat(folder_->fd(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    existing_ = true;
    oldUid_ = st.st_uid;
    oldGid_ = st.st_gid;
    oldMode_ = st.st_mode & 07777;
  }
  OpenTemporaryIn();
}

AtomicFile::~AtomicFile() { Discard(); }

bool AtomicFile::Fail() {
  error_ = errno;
  return false;
}

bool AtomicFile::OpenDirect(mode_t type) {
  // Opened without O_TRUNC: a device or FIFO is written as it is. A FIFO is first tried without
  // waiting; one that has no reader yet is opened when the first byte goes to it (or at the
  // commit), waiting for its reader there: the run does its work first, and content held until
  // its checks pass reaches a reader that comes later.
  int flags = O_WRONLY | O_CLOEXEC | O_NOCTTY;
  if (type == S_IFIFO) flags |= O_NONBLOCK;
  fd_ = ::open(target_.c_str(), flags);
  if (fd_ < 0 && type == S_IFIFO && errno == ENXIO) {
    direct_ = true;
    awaitReader_ = true;
    return true;
  }
  if (fd_ < 0) return Fail();
  if (!KeepOpenedInPlace()) return false;
  if (type == S_IFIFO) fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  direct_ = true;
  return true;
}

// What was opened decides, not what the name showed a moment before: a regular file put in the
// FIFO's or device's place meanwhile would be written into, unchecked, where it stands.
bool AtomicFile::KeepOpenedInPlace() {
  struct stat opened {};
  if (fstat(fd_, &opened) == 0 && !S_ISREG(opened.st_mode) && !S_ISDIR(opened.st_mode)) return true;
  const int e = errno;
  ::close(fd_);
  fd_ = -1;
  errno = S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode) ? kFileChangedError : e;
  return Fail();
}

// The FIFO that had no reader when the output was prepared: opened now, waiting for its reader.
bool AtomicFile::AwaitReader() {
  awaitReader_ = false;
  do {
    fd_ = ::open(target_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ >= 0 && KeepOpenedInPlace()) return true;
  if (fd_ < 0) Fail();
  failed_ = true;
  return false;
}

// A copy of the descriptor shares its open file: the offset, and an append mode, stay the opener's.
bool AtomicFile::OpenDescriptor(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags < 0) return Fail();
  if ((flags & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return Fail();
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return Fail();
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return Fail();
  }
  fd_ = fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
  if (fd_ < 0) return Fail();
  direct_ = true;
  return true;
}

bool AtomicFile::OpenTemporary(bool existing) {
  existing_ = existing;
  folder_ = OpenFolder(FolderOf(target_));
  if (!folder_ && OutOfDescriptors(errno) && ReleaseDeferredDescriptors()) folder_ = OpenFolder(FolderOf(target_));
  if (!folder_) return Fail();
  name_ = NameOf(target_);
  return OpenTemporaryIn();
}

bool AtomicFile::OpenTemporaryIn() {
  // A new file of the usual mode is created with it, so the umask (and a default ACL) applies; a
  // replacement starts private and takes the old file's mode at the commit.
  const mode_t createMode = !existing_ && mode_ == kUsualFileMode ? 0666 : 0600;
  // A file with no name, where it can be had, leaves nothing behind whatever ends the process.
  const int unnamed = OpenUnnamed(createMode);
  if (unnamed != 0) return unnamed > 0;
  // The cleanup signals wait while the file is made and registered, so that one arriving in
  // between still finds it to remove.
  InstallCleanupHandlers();
  CleanupSignalsHeld held;
  bool released = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = TemporaryName();
    fd_ = ::openat(folder_->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, createMode);
    if (fd_ >= 0) {
      temp_ = std::move(name);
      slot_ = RegisterTemporary(folder_->fd(), temp_);
      return true;
    }
    // Out of descriptors: the complete files a batch holds open are named and closed, once.
    const int e = errno;
    if (OutOfDescriptors(e) && !released) {
      released = true;
      if (ReleaseDeferredDescriptors()) continue;
    }
    errno = e;
    if (e != EEXIST) break;
  }
  return Fail();
}

// 1: fd_ is an unnamed file in the folder; 0: the file system has none (or it could never be
// named), a named temporary file is to be made; -1: failed (error() set).
int AtomicFile::OpenUnnamed(mode_t createMode) {
  if (!UnnamedTemporaries()) return 0;
  // Read and write, without O_EXCL: such a file may be linked.
  fd_ = ::openat(folder_->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, createMode);
  if (fd_ < 0 && OutOfDescriptors(errno) && ReleaseDeferredDescriptors())
    fd_ = ::openat(folder_->fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, createMode);
  if (fd_ < 0) {
    // Out of descriptors still: a named temporary file is tried, and its failure reported.
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || OutOfDescriptors(errno)) return 0;
    Fail();
    return -1;
  }
  if (!CanLink(fd_, folder_->fd())) {
    // A probe that found no descriptor free says nothing of the file system: this file is named.
    const bool noDescriptor = OutOfDescriptors(errno);
    ::close(fd_);
    fd_ = -1;
    if (!noDescriptor) g_notLinkable = true;
    return 0;
  }
  unnamed_ = true;
  return 1;
}

// The close's result, before the file takes a name (a network file system reports lost writes
// there): an unnamed file must stay open to be linked, so a copy of its descriptor is closed, which
// flushes as the last close would.
bool AtomicFile::CloseChecked() {
  if (!unnamed_) {
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  const int copy = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 && ::close(copy) == 0;
}

// The unnamed file takes the target's name, replacing what is there (ReplaceOnly: only the file
// read, as it was read); then its descriptor is closed.
bool AtomicFile::NameUnnamed() {
  CleanupSignalsHeld held;
  const bool ok = replaceOnly_ ? LinkUnderTemporaryName() && ExchangeIntoPlace() : NameUnnamedFile(fd_, folder_->fd(), name_);
  if (!ok) {
    // Removed while the signals wait, so that none finds the name unregistered.
    const int saved = errno;
    RemoveTemporary();
    errno = saved;
    return false;
  }
  ::close(fd_);
  fd_ = -1;
  return true;
}

bool AtomicFile::LinkUnderTemporaryName() { return LinkUnderTemporary(fd_, folder_->fd(), temp_); }

bool AtomicFile::Write(const void* data, size_t size) {
  if (awaitReader_ && !AwaitReader()) return false;
  if (fd_ < 0 || failed_) return false;
  // An inherited descriptor may be the one standard output writes to: its lines first.
  if (direct_) std::fflush(stdout);
  if (WriteAll(fd_, data, size)) return true;
  failed_ = true;
  return Fail();
}

bool AtomicFile::Commit() {
  if (awaitReader_ && !AwaitReader()) return false;
  if (fd_ < 0 || failed_) return false;
  if (direct_) {
    bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok || Fail();
  }
  bool ok = true;
  // Owner and group first: changing them clears set-id bits the mode then puts back. The
  // attributes next (an access ACL sets the group's bits as its mask), the mode last, exactly.
  if (existing_ && fchown(fd_, oldUid_, oldGid_) != 0 && errno != EPERM) ok = false;
  if (ok && existing_) ok = KeepOldAttributes();
  if (ok && (existing_ || mode_ != kUsualFileMode)) {
    ok = fchmod(fd_, mode_ != kUsualFileMode ? static_cast<mode_t>(mode_) : oldMode_) == 0;
  }
  if (ok && sync_ == FileSync::kDeferred) return Defer();
  // On disk and closed, each result checked, before it takes the name: a failure of either (a
  // network file system reports lost writes at the close) leaves the old file as it was.
  struct stat made {};
  if (ok) ok = ::fstat(fd_, &made) == 0;
  if (ok) ok = ::fsync(fd_) == 0;
  if (ok) ok = CloseChecked();
  // What the name holds now, kept open until the new name is on disk, to be put back otherwise.
  bool wasFree = false;
  const int old = ok && sync_ != FileSync::kFolderLater ? HoldWhatStands(&wasFree) : -1;
  if (ok && unnamed_) {
    ok = NameUnnamed();
  } else if (ok) {
    ok = replaceOnly_ ? ExchangeIntoPlace() : ::renameat(folder_->fd(), temp_.c_str(), folder_->fd(), name_.c_str()) == 0;
  }
  if (ok) {
    UnregisterTemporaryPath(slot_);
    slot_ = -1;
    temp_.clear();
    if (sync_ == FileSync::kFolderLater) {
      if (old >= 0) ::close(old);
      return true;
    }
    // The new name itself on disk; else what stood there is put back before the commit fails.
    ok = FlushDescriptor(folder_->fd(), false);
    const int error = errno;
    if (!ok && !PutBack(old, wasFree, made) && reported_) NoteStandingFile(shown_, error);
    if (old >= 0) ::close(old);
    errno = error;
    return ok || Fail();
  }
  const int saved = errno;
  if (old >= 0) ::close(old);
  Discard();
  errno = saved;
  return Fail();
}

void AtomicFile::RefuseUnwritable() {
  if (!existing_ || direct_ || fd_ < 0) return;
  if (::faccessat(AT_FDCWD, target_.c_str(), W_OK, AT_EACCESS) == 0 || errno != EACCES) return;
  Discard();
  errno = EACCES;
  Fail();
}

// The extended attributes of the file replaced, its ACL among them, on the new file (see
// KeepAttributes); one that cannot be set is noted for the report, and the commit fails.
bool AtomicFile::KeepOldAttributes() {
  const std::string old = inFolder_ ? ProcName(folder_->fd()) + "/" + name_ : target_;
  std::string failed;
  if (KeepAttributes(old, fd_, &failed)) return true;
  const int error = errno;
  Note({FileNote::kAttributeNotKept, shown_, failed, error});
  errno = error;
  return false;
}

// The regular file the name holds, open for reading; -1 when there is none (*free: the name is
// free) or it cannot be opened (then it cannot be put back).
int AtomicFile::HoldWhatStands(bool* free) const {
  const int saved = errno;
  const int fd = ::openat(folder_->fd(), name_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  *free = fd < 0 && errno == ENOENT;
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    errno = saved;
    return -1;
  }
  errno = saved;
  return fd;
}

// The new file `made`, which has the name but whose name could not be flushed, gives way to what
// the name held: the file `old` (a copy of it), or no file where the name was free. Only while the
// name still holds the new file: another program's file put there meanwhile stays. The folder is
// flushed once more, its result not awaited: the name holds what it held as the system shows it,
// and the commit fails with the first flush's reason. False when nothing could be put back.
bool AtomicFile::PutBack(int old, bool wasFree, const struct stat& made) {
  const int dir = folder_->fd();
  CleanupSignalsHeld held;
  struct stat now {};
  if (::fstatat(dir, name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != made.st_dev ||
      now.st_ino != made.st_ino)
    return false;
  const bool ok = wasFree ? ::unlinkat(dir, name_.c_str(), 0) == 0 : old >= 0 && CopyBack(old);
  if (ok) FlushDescriptor(dir, false);
  return ok;
}

// A copy of the old file, made as the new one was (its content, owner, attributes, mode and times,
// flushed), renamed over the name.
bool AtomicFile::CopyBack(int old) {
  const int dir = folder_->fd();
  struct stat st {};
  if (::fstat(old, &st) != 0) return false;
  std::string temp;
  int fd = UnnamedTemporaries() ? ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600) : -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temp = TemporaryName();
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return false;
  std::string failed;
  bool ok = CopyContent(old, fd) && (::fchown(fd, st.st_uid, st.st_gid) == 0 || errno == EPERM) &&
            KeepAttributesOf(old, fd, &failed) && ::fchmod(fd, st.st_mode & 07777) == 0;
  // Its times too: the file put back is the old one to whatever compares them (make, a backup).
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ok = ok && ::futimens(fd, times) == 0 && ::fsync(fd) == 0;
  if (ok) ok = temp.empty() ? NameUnnamedFile(fd, dir, name_) : ::renameat(dir, temp.c_str(), dir, name_.c_str()) == 0;
  if (!ok && !temp.empty()) RemoveTemporaryName(dir, temp);
  ::close(fd);
  return ok;
}

void AtomicFile::ReplaceOnly(const FileLock& lock) {
  replaceOnly_ = lock.held();
  read_ = lock.stamp();
}

// The new file takes the name only over the file that was read, as it was read. The name is
// checked, then its content exchanged with the temporary file's in one step and what came out
// checked again (the exchange itself moves the change time, so size and modification time tell a
// write made meanwhile): the file read is removed; any other file, or the file read changed, is
// exchanged back, and the new one removed by the caller. A name that is gone stays gone. Where the
// file system cannot exchange, the name is checked and then renamed over: a file put there between
// the two steps is still replaced.
bool AtomicFile::ExchangeIntoPlace() {
  const int dir = folder_->fd();
  auto stampOf = [dir](const std::string& name, FileStamp& stamp) {
    struct stat st {};
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    stamp = FileStamp::Of(st);
    return true;
  };
  CleanupSignalsHeld held;
  FileStamp now;
  if (!stampOf(name_, now)) {
    if (errno == ENOENT) errno = kFileChangedError;
    return false;
  }
  if (!now.Untouched(read_)) {
    errno = kFileChangedError;
    return false;
  }
  if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) == 0) {
    if (stampOf(temp_, now) && now.SameContent(read_)) {
      // The old file, now under the temporary name, goes; the name holds the new one.
      RemoveTemporaryName(dir, temp_);
      return true;
    }
    // Put back what the other program left; the new file is then removed under its own name.
    if (::renameat2(dir, temp_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) != 0) {
      ::renameat(dir, temp_.c_str(), dir, name_.c_str());
      UnregisterTemporaryPath(slot_);
      slot_ = -1;
      temp_.clear();
    }
    errno = kFileChangedError;
    return false;
  }
  if (errno == ENOENT) {
    errno = kFileChangedError;
    return false;
  }
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  return ::renameat(dir, temp_.c_str(), dir, name_.c_str()) == 0;
}

void AtomicFile::Discard() {
  awaitReader_ = false;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  RemoveTemporary();
}

void AtomicFile::RemoveTemporary() {
  if (!temp_.empty()) RemoveTemporaryName(folder_->fd(), temp_);
  UnregisterTemporaryPath(slot_);
  slot_ = -1;
  temp_.clear();
}

std::string AtomicFile::Folder() const { return FolderOf(target_); }

bool MakeFolder(const std::string& path, unsigned mode) {
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return false;
  std::string named = path;
  while (named.size() > 1 && named.back() == '/') named.pop_back();
  auto parent = OpenFolder(FolderOf(named));
  if (parent && FlushDescriptor(parent->fd(), false)) return true;
  const int saved = errno;
  rmdir(path.c_str());
  errno = saved;
  return false;
}

bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode) {
  AtomicFile f(path, mode);
  if (f.ok() && f.Write(data, size) && f.Commit()) return true;
  errno = f.error();
  return false;
}

bool IsTemporaryName(const std::string& name) {
  return name.size() == 17 && name.compare(0, 5, ".tmp-") == 0 &&
         std::all_of(name.begin() + 5, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

bool WriteAll(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace platform
