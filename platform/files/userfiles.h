// The one door to the files the user names (arguments and option values): every name comes in as
// the program holds it, UTF-8 after the entry converted the arguments, and is turned into the
// bytes the file system knows it by once, here (the locale's codeset in an 8-bit locale). Paths of
// the program's own state (SIGMORA_HOME and the other folders of the environment) are plain
// strings and do not pass this door; a UserPath is what tells a user's name apart.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/files/atomicfile.h"

namespace platform {

enum class OutsideFile;  // platform/files/besidestate.h
class StateChange;
struct FileIdentity;

class UserPath {
 public:
  explicit UserPath(std::string_view name);
  // The name as typed, for reports.
  const std::string& name() const { return name_; }

 private:
  friend std::FILE* OpenUserFile(const UserPath& path);
  friend std::FILE* OpenWorkedOutFile(const UserPath& path, Planted* refused);
  friend bool StatUserFile(const UserPath& path, struct stat* st);
  friend bool MakeUserFolder(const UserPath& path, unsigned mode);
  friend std::string AbsoluteUserPath(const UserPath& path, std::string* error);
  template <class... Options>
  friend std::unique_ptr<AtomicFile> WriteUserFile(const UserPath& path, Options&&... options);
  template <class... Options>
  friend bool LockUserFile(FileLock& lock, const UserPath& path, Options&&... options);
  friend bool WrittenWhereItStands(const UserPath& path);
  friend bool UserFileWithin(const UserPath& path, const std::string& folder);
  friend FileIdentity IdentityOfUserFile(const UserPath& path);
  friend OutsideFile WriteUserFileWithStateChange(StateChange& change, const UserPath& path, const void* data,
                                                  size_t size);

  std::string name_;
  std::string native_;  // the bytes the file system knows
};

// Opens the file for reading (binary); nullptr with errno set when it cannot be.
std::FILE* OpenUserFile(const UserPath& path);
// Opens for reading a file whose name the program made from another (the hash or signature beside a
// file): only a regular file is read, a FIFO, device or socket there fails at once (errno EINVAL;
// a folder EISDIR), never waiting for a writer nor reading a device the user did not name. In a
// sticky folder others may write (/tmp), the name is read as the writer would write it: a link
// another account made is not followed, and a file of another account (neither the running one
// nor the folder's owner) is not read; both fail with EACCES and *refused saying which, whatever
// the kernel's protected_symlinks setting. nullptr with errno set when it cannot be opened.
std::FILE* OpenWorkedOutFile(const UserPath& path, Planted* refused = nullptr);
// stat(2) of the name (links followed); false with errno set.
bool StatUserFile(const UserPath& path, struct stat* st);
// True when the name is an existing folder.
bool IsUserFolder(const UserPath& path);
// mkdir(2) of the name with `mode` (less the umask), flushed in its parent (see MakeFolder); false
// with errno set (EEXIST included).
bool MakeUserFolder(const UserPath& path, unsigned mode = 0777);
// The absolute, normalised name in the file system's bytes, for handing to another program; empty
// with *error set when the current folder cannot be had.
std::string AbsoluteUserPath(const UserPath& path, std::string* error);

// True when the file the name reaches, through every link as the writer follows them (see
// ResolveLinks), lies in `folder` or below it (or is that folder): the folders above the file, by
// its real path, are compared with `folder` by device and inode, so a bind mount, a link or ".."
// reaching the folder under another name is the folder (a name under a folder that does not exist
// yet is judged by the nearest one that does). A descriptor name is in no folder.
bool UserFileWithin(const UserPath& path, const std::string& folder);

// The file a name reaches as the writer reaches it (links followed, a descriptor name its open
// file): an existing file by its device and inode; a new one by its nearest existing folder's
// device and inode and the rest of its path. Two names of one file have one identity.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // empty for an existing file
  bool operator<(const FileIdentity& o) const {
    if (device != o.device) return device < o.device;
    if (inode != o.inode) return inode < o.inode;
    return name < o.name;
  }
};
FileIdentity IdentityOfUserFile(const UserPath& path);

// The atomic writer of the named file (see AtomicFile): the options after the name are AtomicFile's own.
// A file the user may not write (one made read-only) is refused as a write in place would be.
template <class... Options>
std::unique_ptr<AtomicFile> WriteUserFile(const UserPath& path, Options&&... options) {
  auto file = std::make_unique<AtomicFile>(path.native_, std::forward<Options>(options)...);
  file->ShowAs(path.name_);  // reports name the file as the user typed it
  file->RefuseUnwritable();
  return file;
}

// Takes the lock of the named file (see FileLock::Acquire, whose options follow the name).
template <class... Options>
bool LockUserFile(FileLock& lock, const UserPath& path, Options&&... options) {
  return lock.Acquire(path.native_, std::forward<Options>(options)...);
}

}  // namespace platform
