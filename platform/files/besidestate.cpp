#include "platform/files/besidestate.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/files/atomicfile.h"
#include "platform/files/descriptor.h"
#include "platform/files/foldercache.h"

namespace platform {

OutsideFile WriteBesideState(const std::string& path, const void* data, size_t size, const BesideStateChange& change) {
  std::string target = path;
  if (target.empty() || target[0] != '/') {
    std::error_code ec;
    const std::string cwd = std::filesystem::current_path(ec).string();
    if (!ec) target = cwd + "/" + target;
  }
  int descriptor = -1;
  if (!ResolveLinks(target, descriptor)) return OutsideFile::kCannotOpen;
  if (descriptor >= 0 || change.inState(target)) return OutsideFile::kLater;
  // The folder as it is really named, so that the undo reaches it without following a link.
  char* real = ::realpath(FolderOf(target).c_str(), nullptr);
  if (real == nullptr) return OutsideFile::kCannotOpen;
  const std::string folderPath = real;
  std::free(real);
  const std::string name = NameOf(target);
  Fd folder(change.openFolder(folderPath));
  if (folder.get() < 0) return OutsideFile::kCannotOpen;
  struct stat old {};
  const bool existing = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!existing && errno != ENOENT) return OutsideFile::kCannotOpen;
  if (existing && S_ISDIR(old.st_mode)) {
    errno = EISDIR;
    return OutsideFile::kCannotOpen;
  }
  if (existing && !S_ISREG(old.st_mode)) return OutsideFile::kLater;  // a device or a pipe: written through
  // The file is written whole, with no name, before the journal names it: a kill before leaves nothing.
  Fd file(::openat(folder.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, existing ? 0600 : 0666));
  if (file.get() < 0)
    return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? OutsideFile::kLater : OutsideFile::kCannotOpen;
  const int journal = change.journal();
  if (journal < 0) return OutsideFile::kFailed;
  struct stat journalSt {}, folderSt {};
  if (::fstat(journal, &journalSt) != 0 || ::fstat(folder.get(), &folderSt) != 0) return OutsideFile::kFailed;
  // What the name held goes aside into the journal by a second name: it must be on the same file system.
  if (existing && journalSt.st_dev != folderSt.st_dev) return OutsideFile::kLater;
  bool ok = WriteAll(file.get(), data, size);
  // A file replaced keeps its owner, group and mode, as the writer keeps them.
  if (ok && existing && ::fchown(file.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) ok = false;
  if (ok && existing) ok = ::fchmod(file.get(), old.st_mode & 07777) == 0;
  struct stat written {};
  if (!ok || ::fsync(file.get()) != 0 || ::fstat(file.get(), &written) != 0) return OutsideFile::kFailed;
  BesideStateFile e{.path = folderPath + (folderPath == "/" ? "" : "/") + name, .tempName = TemporaryName()};
  e.data = data;
  e.size = size;
  e.dev = written.st_dev;
  e.ino = written.st_ino;
  e.written = static_cast<unsigned long long>(written.st_size);
  if (existing) {
    e.replaces = true;
    e.oldDev = old.st_dev;
    e.oldIno = old.st_ino;
  }
  std::string keep;
  if (!change.record(e, &keep)) return OutsideFile::kFailed;
  // The unnamed file gets its name by its descriptor (root may), else by its name in /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  const auto nameFile = [&](int to, const char* as) {
    return ::linkat(file.get(), "", to, as, AT_EMPTY_PATH) == 0 ||
           ::linkat(AT_FDCWD, self.c_str(), to, as, AT_SYMLINK_FOLLOW) == 0;
  };
  if (existing) {
    struct stat k {};
    if (::linkat(folder.get(), name.c_str(), journal, keep.c_str(), 0) != 0) return OutsideFile::kFailed;
    if (::fstatat(journal, keep.c_str(), &k, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(k, e.oldDev, e.oldIno)) {
      errno = kFileChangedError;  // the name was given to another file meanwhile
      return OutsideFile::kFailed;
    }
    if (!FlushDescriptor(journal, false) ||
        !nameFile(folder.get(), e.tempName.c_str()) ||
        ::renameat2(folder.get(), e.tempName.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE) != 0)
      return OutsideFile::kFailed;
    // Exchanged, then checked: what the name held is the file kept in the journal; a file put
    // there meanwhile goes back to its name, and nothing is replaced.
    struct stat out {};
    if (::fstatat(folder.get(), e.tempName.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(out, e.oldDev, e.oldIno)) {
      if (::renameat2(folder.get(), e.tempName.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE) == 0)
        ::unlinkat(folder.get(), e.tempName.c_str(), 0);
      errno = kFileChangedError;
      return OutsideFile::kFailed;
    }
    if (::unlinkat(folder.get(), e.tempName.c_str(), 0) != 0) return OutsideFile::kFailed;
  } else if (!nameFile(folder.get(), name.c_str())) {
    return OutsideFile::kFailed;
  }
  return FlushDescriptor(folder.get(), false) ? OutsideFile::kWritten : OutsideFile::kFailed;
}

}  // namespace platform
