// Whole-file replacement that never leaves a half-written file behind: the content goes to a
// temporary file in the target's folder, is flushed to disk and closed (the close's result checked)
// and only then given the target's name; the folder is flushed after, so the old content stays
// whole until the new one is complete and the new name is on disk before Commit succeeds.
//
// The temporary file has no name while it is written (O_TMPFILE), so a kill or a power cut leaves
// nothing beside the target. At the commit it is linked under the target's name when that name is
// free; otherwise under a temporary name that is at once renamed over the target (the name exists
// for those two calls, with the cleanup signals held). The link is made through the descriptor
// (which needs CAP_DAC_READ_SEARCH) or through its /proc/self/fd name. Where the file system has no
// O_TMPFILE, or neither link works (no /proc and no capability), or SIGMORA_NO_UNNAMED_TEMP is set,
// the temporary file is named from the start, as described next.
//
// What stands at the path decides how it is written:
// - a regular file is replaced; the new file keeps its mode, owner and group (owner and group
//   where the process may set them, and the owner only where it owns the file's folder or could
//   write the file's folder: the new content never goes to an account that could not have put it
//   there itself);
// - another account's regular file or FIFO in a sticky shared folder (see OtherAccountsFile) is
//   refused (EACCES, PlantedLinkRefused() kFile);
// - a symbolic link is followed: its final target is replaced, in the target's folder, and the link
//   stays a link;
// - a descriptor name (/dev/stdout, /dev/stderr, /dev/fd/N, /proc/self/fd/N, also reached through
//   a link) is written through that open descriptor, in the mode it was opened with (an append
//   stays an append), never resolved to a path and replaced;
// - a device, FIFO or socket is written directly, never replaced or truncated (a FIFO without a
//   reader yet is opened at the first write, or at the commit, and waits there for its reader);
// - nothing: a new file, with mode 0666 less the umask.
// A mode given by the caller (0600 for key files) is the file's exact mode, whatever stood there.
//
// A named temporary file has a short name of fixed length (".tmp-" and twelve letters), so any name
// the file system allows can be written, and it is made, renamed and removed through a descriptor
// of its folder: a folder renamed while the file is written still has it removed. While it exists
// it is registered with a handler of SIGINT, SIGTERM and SIGHUP, which removes it before the signal
// ends the process as it would have.
//
// A file that was read, changed and is written back (ReplaceOnly) takes the name only while the
// name still holds the file read, unchanged: the identity and change stamp (size, modification and
// change times) taken when the reading began must still be those of the name, and after the new
// file is exchanged with what the name holds, what came out must still have the size and
// modification time read. Otherwise it is exchanged back (and the new file removed): a file put in
// its place, or written in place, stays as the other program left it; a name gone stays gone.
//
// A replaced file's extended attributes, its access ACL among them, are given to the new file
// before it takes the name (see KeepAttributes): one that cannot be set refuses the commit, and
// the file stays as it was.
//
// A failure after the new file took the name (the folder's flush) does not leave the change
// standing behind a failed Commit: what the name held is put back first, a copy of the old file
// (held open from just before the name was taken, with its mode, owner and attributes) or, for a
// name that was free, no file. Only when that cannot be done (the old file could not be held or
// copied, or the name holds another file by then) does the new content stay, and for a user's file
// (see ShowAs) a FileNote says so for the report. A kill between the name and the put back leaves the new content, whole, as a
// kill after the commit would.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/files/cleanupsignals.h"
#include "platform/files/deferredfiles.h"
#include "platform/files/filelock.h"
#include "platform/files/filestamp.h"

namespace platform {

// The mode argument's default: a new file gets 0666 less the umask, an existing one keeps its mode.
constexpr unsigned kUsualFileMode = ~0u;

enum class FileSync {
  kEach,      // Commit flushes the file to disk before the rename
  kDeferred,  // Commit leaves the complete file, not yet under its name, to NameDeferredFiles
  kFolderLater,  // Commit flushes the file and names it, and leaves its folder's flush to the state
                 // change it is part of, which flushes each folder it touched once before it commits
                 // and undoes the file when that fails
};

// The error of a Commit that refused to replace a file (ReplaceOnly): the name holds another file
// now, the file read changed in place, or the name is gone.
constexpr int kFileChangedError = ESTALE;

class FolderHandle;

// What of another account's, in a shared folder, refused an output.
enum class Planted { kNone, kLink, kFile };

// True when the file `st` (its lstat) at `path` lies in a sticky folder that accounts other than its
// owner may write (/tmp) and belongs to neither the running account nor the folder's owner: the
// kernel's protected_regular and protected_fifos rules refuse to open such a regular file or FIFO
// for writing with O_CREAT, and an output never takes one (another account would read what is
// written, or own the file that replaces it).
bool OtherAccountsFile(const std::string& path, const struct stat& st);

class AtomicFile {
 public:
  // Prepares writing `path`; ok() tells whether it worked (error() then holds the errno).
  explicit AtomicFile(std::string path, unsigned mode = kUsualFileMode, FileSync sync = FileSync::kEach);
  // Prepares writing `name` in the open folder: no link is followed, a link at the name is replaced.
  AtomicFile(std::shared_ptr<FolderHandle> folder, std::string name, unsigned mode);
  ~AtomicFile();  // discards the temporary file unless Commit succeeded
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  bool ok() const { return fd_ >= 0 || awaitReader_; }
  // True when the file is written where it stands, through the descriptor opened (a descriptor
  // name, a device, a FIFO, a socket): nothing can be put in its place, so what is written there is
  // seen as it is written. False for a file replaced under a temporary name.
  bool InPlace() const { return direct_; }
  // Why the output was refused, when it was for another account's file in a shared folder: a link
  // on its way (see ResolveLinks), or the file itself (see OtherAccountsFile).
  Planted PlantedLinkRefused() const { return plantedLink_ ? Planted::kLink : plantedFile_ ? Planted::kFile : Planted::kNone; }
  int error() const { return error_; }
  bool Write(const void* data, size_t size);
  // Flushes and renames the temporary file into place (or closes the device); false (errno set)
  // when anything failed.
  // With FileSync::kDeferred the complete file waits for NameDeferredFiles.
  bool Commit();
  void Discard();
  // Commit replaces only the file `lock` holds, as it was when locked: when the name refers to
  // another file by then, or to none, or the file was changed in place, the new file is removed
  // and Commit fails with kFileChangedError.
  void ReplaceOnly(const class FileLock& lock);
  // Refuses, as an open for writing in place would (EACCES), to replace an existing file this
  // process may not write (a file its owner made read-only); ok() is false then.
  void RefuseUnwritable();
  // The name reports give for this file (a batch's flush that fails); the path by default. A file
  // reports name is the user's: one whose new content stands after a failure is noted (see
  // FileNote); the state's files are their change's to undo or to report.
  void ShowAs(std::string name) {
    shown_ = std::move(name);
    reported_ = true;
  }
  // The folder of the file actually written (the link's target's folder for a link).
  std::string Folder() const;

 private:
  bool Fail();
  bool OpenDirect(mode_t type);
  bool KeepOpenedInPlace();
  bool AwaitReader();
  bool OpenDescriptor(int descriptor);
  bool OpenTemporary(bool existing);
  bool OpenTemporaryIn();
  int OpenUnnamed(mode_t createMode);
  bool CloseChecked();
  bool NameUnnamed();
  bool LinkUnderTemporaryName();
  bool ExchangeIntoPlace();
  bool Defer();
  void RemoveTemporary();
  bool KeepOldAttributes();
  int HoldWhatStands(bool* free) const;
  bool PutBack(int old, bool wasFree, const struct stat& made);
  bool CopyBack(int old);

  std::string target_;  // the path written: a link's final target
  std::shared_ptr<FolderHandle> folder_;  // target_'s folder, open
  std::string name_;    // target_'s name in its folder
  std::string temp_;    // the temporary file's name in that folder; empty when there is none
  std::string shown_;
  unsigned mode_;
  FileSync sync_;
  int fd_ = -1;
  int error_ = 0;
  int slot_ = -1;  // the registration of temp_ with the signal handler
  bool failed_ = false;
  bool direct_ = false;  // a device, FIFO or socket written in place
  bool plantedLink_ = false;
  bool plantedFile_ = false;
  bool awaitReader_ = false;  // a FIFO without a reader yet, opened at the first write or the commit
  bool existing_ = false;
  uid_t oldUid_ = 0;
  gid_t oldGid_ = 0;
  mode_t oldMode_ = 0;
  bool unnamed_ = false;  // fd_ is a file with no name yet (O_TMPFILE), linked at the commit
  bool replaceOnly_ = false;  // ReplaceOnly: the file that must still be there, as it was read
  bool inFolder_ = false;  // made by the folder's constructor: target_ is the bare name
  bool reported_ = false;  // ShowAs: the user's file
  FileStamp read_;
};

// Writes `size` bytes as the whole new content of `path`, as AtomicFile does.
bool WriteFileAtomically(const std::string& path, const void* data, size_t size, unsigned mode = kUsualFileMode);

// mkdir(2) of `path` with `mode` (less the umask), the new name flushed in its parent folder
// before it returns. False with errno set (EEXIST included); a folder whose name could not be
// flushed is removed again.
bool MakeFolder(const std::string& path, unsigned mode);

// Follows symbolic links at `path` to the final target (which need not exist yet), as the writer
// does. A descriptor name met on the way stops there: *descriptor is its number (-1 when none was
// met). False with errno set.
//
// A link another account planted is not followed, by the kernel's own rule for links in shared
// folders (protected_symlinks): in a sticky folder that others may write (/tmp), a link is
// followed only when the running account or the folder's owner owns it. Such a link fails with
// EACCES and *planted true. With `last`, what the walk found at the final name is kept there (its
// lstat, st_mode 0 and errno set when there is nothing), so that a caller need not look again.
bool ResolveLinks(std::string& path, int& descriptor, bool* planted = nullptr, struct stat* last = nullptr);

// False when SIGMORA_NO_UNNAMED_TEMP is set (not to 0), or when no unnamed file could be linked in
// this process: temporary files are then named from the start. The one place the variable is read.
bool UnnamedTemporaries();

// Gives the unnamed file open as `fd` (made with O_TMPFILE, flushed) the name `name` in the folder
// open as `dir`: linked there when the name is free, else linked under a new temporary name that
// is at once renamed over it. The cleanup signals are held meanwhile, so a signal never finds the
// temporary name. False with errno set; nothing is left named then.
bool NameUnnamedFile(int fd, int dir, const std::string& name);
// Links the unnamed file open as `fd` as `name` in `dir`, through the descriptor or its /proc
// name; fails with EEXIST when the name exists.
bool LinkUnnamedFile(int fd, int dir, const std::string& name);

// Links the unnamed file open as `fd` in `dir` under a new temporary name, set in `temp`; false
// with errno set (and `temp` empty).
bool LinkUnderTemporary(int fd, int dir, std::string& temp);

// renameat2 with RENAME_NOREPLACE: `from` takes the name `to` only where `to` names nothing. On a
// file system without that rename (EINVAL), a regular file is moved by a link and an unlink, which
// keep the promise (a link never replaces a name); anything else (a folder) fails there with the
// system's reason.
bool RenameNoReplace(int fromDir, const char* from, int toDir, const char* to);

// Removes the temporary file `name` in the folder open as `dir` (errno kept). One that cannot be
// removed (an append-only folder, a read-only remount, a failing disk) is noted by its path, for
// the next report to name: TakeLeftoverTemporaries.
void RemoveTemporaryName(int dir, const std::string& name);
// The temporary files noted as left since the last call, by their paths.
std::vector<std::string> TakeLeftoverTemporaries();

// What a report owes the user about a file, beyond the failure's reason.
struct FileNote {
  enum Kind {
    kStands,            // the new content stands under the name: its folder could not be flushed
                        // and the old content could not be put back
    kAttributeNotKept,  // an extended attribute of the file could not be given to its new content
  } kind;
  std::string file;       // as reports name it
  std::string attribute;  // kAttributeNotKept
  int error = 0;          // the system's reason
};
// The notes made since the last call.
std::vector<FileNote> TakeFileNotes();
// Notes that the new content of `file` stands under its name though its folder's flush failed
// with `error`.
void NoteStandingFile(const std::string& file, int error);

// A new name for a temporary file: ".tmp-" and twelve letters, the same length whatever the
// target's name.
std::string TemporaryName();

// True for the names the writer gives its temporary files (".tmp-" and twelve letters or digits).
bool IsTemporaryName(const std::string& name);

// Writes all `size` bytes to the descriptor (a write cut short is continued); false with errno set.
bool WriteAll(int fd, const void* data, size_t size);

}  // namespace platform
