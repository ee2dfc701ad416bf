#include "platform/state/recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <new>

#include <openssl/evp.h>

#include "platform/crypto/digests.h"
#include "platform/base/errors.h"
#include "platform/base/oserror.h"
#include "platform/base/securebuffer.h"
#include "platform/files/atomicfile.h"
#include "platform/files/foldercache.h"
#include "platform/state/folders.h"
#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/refusal.h"
#include "platform/state/statefile.h"

namespace platform::state {

std::string DigestOf(const void* data, size_t size) {
  static std::atomic<const EVP_MD*> kept{nullptr};
  const EVP_MD* const sha256 = FetchDigestOnce(kept, "SHA256");
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (sha256 == nullptr || EVP_Digest(data, size, out, &length, sha256, nullptr) != 1) return {};
  return std::string(reinterpret_cast<char*>(out), length);
}

namespace {

// How many numbered names beside a file an undo tries for what the file held before, and then how
// many random ones (a neighbour who took every name tried first cannot take a random one too).
constexpr int kBeforeNames = 4;
constexpr int kRandomBeforeNames = 16;

// NAME.before, NAME.before.1, ... for the first tries, then NAME.before. and random letters.
std::string BeforeName(const std::string& name, int n) {
  std::string before = name + ".before";
  if (n == 0) return before;
  if (n < kBeforeNames) return before + "." + std::to_string(n);
  unsigned char random[6] = {};
  Fd source(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (source.get() < 0 || ::read(source.get(), random, sizeof random) != static_cast<ssize_t>(sizeof random))
    for (unsigned char& c : random) c = static_cast<unsigned char>(std::rand());
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  before += ".";
  for (const unsigned char c : random) before += kLetters[c % (sizeof kLetters - 1)];
  return before;
}

// True when `name` in `folder` is the file the entry wrote: a regular file with its device,
// inode and size, which holds the very bytes written (their digest).
bool HoldsWhatWasWritten(int folder, const std::string& name, const Entry& e) {
  Fd file(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !IsFile(st, e.dev, e.ino) ||
      static_cast<unsigned long long>(st.st_size) != e.size)
    return false;
  if (e.digest.empty()) return true;  // a line of an earlier version: device, inode and size only
  std::string bytes(e.size, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::pread(file.get(), bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return DigestOf(bytes.data(), bytes.size()) == e.digest;
}

// Says that putting back `rel` from the journal failed (errno says why).
bool PutBackFailed(const std::string& rel, const std::string& journalName) {
  const int error = errno;
  return Refuse<StateRefusalKind::kPutBackFailed>(error, rel, journalName);
}

// Puts back what a file written outside the state folders replaced, or removes it, only while
// its name still holds the very file the change wrote (same device, inode and size, the same
// bytes, no link on the way); a name that still holds what it held before, or nothing as before,
// needs nothing. Anything else there (the user's rewrite, a new file on a reused inode) is
// refused, and then nothing is touched. The name is moved first and checked after, so that a file
// put there in between is never what goes.
bool UndoOutside(int journalFd, const std::string& journalName, const Entry& e) {
  const bool hadOld = e.oldIno != 0;
  const std::string name = NameOf(e.path);
  Fd folder;
  if (!OpenFolderNoFollow(FolderOf(e.path), &folder)) {
    if (errno == ENOENT && !hadOld) return true;  // gone, with whatever the change wrote in it
    if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) return Refuse<StateRefusalKind::kOutsideCannotLook>(errno, journalName, e.path);
    return Refuse<StateRefusalKind::kOutsideUnreachable>(EPERM, journalName, e.path);
  }
  struct stat st {};
  const bool exists = ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) {
    const int error = errno;
    return Refuse<StateRefusalKind::kOutsideCannotLook>(error, journalName, e.path);
  }
  const bool ours = exists && HoldsWhatWasWritten(folder.get(), name, e);
  const bool asBefore = hadOld ? exists && IsFile(st, e.oldDev, e.oldIno) : !exists;
  const std::string keep = KeptName(e);
  // The temporary name holds the new file (killed before it was named) or the old one (killed
  // after the exchange, with the old one kept in the journal as well).
  const auto sweepTemporary = [&] {
    struct stat t {};
    if (::fstatat(folder.get(), e.name.c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0 &&
        (IsFile(t, e.dev, e.ino) || (hadOld && IsFile(t, e.oldDev, e.oldIno))))
      return ::unlinkat(folder.get(), e.name.c_str(), 0) == 0;
    return true;
  };
  if (!ours && !asBefore) {
    // The name holds what someone else put there (the user's rewrite, another file): it stays as
    // it is, and the undo of the state folders goes on, so that this file never wedges the state.
    // What the name held before the change is put beside it under the first free name of
    // NAME.before, NAME.before.1, ..., then of random names (never replacing what stands there: a
    // file left by an earlier undo, or anything another account put there first, so that no name
    // taken first wedges the undo), never dropped with the journal.
    std::string before;
    struct stat k {};
    bool moved = true;
    if (hadOld && ::fstatat(journalFd, keep.c_str(), &k, AT_SYMLINK_NOFOLLOW) == 0 && IsFile(k, e.oldDev, e.oldIno)) {
      moved = false;
      for (int n = 0; n < kBeforeNames + kRandomBeforeNames && !moved; ++n) {
        before = BeforeName(name, n);
        moved = RenameNoReplace(journalFd, keep.c_str(), folder.get(), before.c_str());
        if (!moved && errno != EEXIST) break;
      }
    }
    if (!moved || !sweepTemporary() || !FlushDescriptor(folder.get(), false)) {
      const int error = errno;
      return Refuse<StateRefusalKind::kOutsideCannotPutBeside>(error, journalName, e.path, before);
    }
    Refuse<StateRefusalKind::kKeptAsIs>({e.path, -1}, 0, e.path, before);
    errno = 0;
    return true;
  }
  if (ours && hadOld) {
    struct stat k {};
    if (::fstatat(journalFd, keep.c_str(), &k, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(k, e.oldDev, e.oldIno))
      return Refuse<StateRefusalKind::kOutsideBeforeGone>(EPERM, journalName, e.path);
  }
  // Moves what the name holds away (into the journal by an exchange with the old file, or to the
  // temporary name), and keeps it away only when it is the file the change wrote; else puts it back.
  const auto takeOurs = [&](bool exchange) {
    const int toFolder = exchange ? journalFd : folder.get();
    const std::string& to = exchange ? keep : e.name;
    const int moved = exchange ? ::renameat2(journalFd, keep.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE)
                               : (RenameNoReplace(folder.get(), name.c_str(), folder.get(), e.name.c_str()) ? 0 : -1);
    if (moved != 0) return false;
    struct stat away {};
    if (::fstatat(toFolder, to.c_str(), &away, AT_SYMLINK_NOFOLLOW) == 0 && IsFile(away, e.dev, e.ino)) return true;
    if (exchange)
      ::renameat2(journalFd, keep.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE);
    else
      RenameNoReplace(folder.get(), e.name.c_str(), folder.get(), name.c_str());
    errno = kFileChangedError;
    return false;
  };
  bool step = sweepTemporary();
  if (step && ours) step = hadOld ? takeOurs(true) : takeOurs(false) && ::unlinkat(folder.get(), e.name.c_str(), 0) == 0;
  if (step) step = FlushDescriptor(folder.get(), false);
  if (!step) return PutBackFailed(e.path, journalName);
  return true;
}

// Removes what the writer's temporary files left in the folder (a run killed while writing).
bool SweepTemporaries(int folder) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return false;
  DIR* d = ::fdopendir(copy);
  if (d == nullptr) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  int error = 0;
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (IsTemporaryName(e->d_name) && ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && ::unlinkat(folder, e->d_name, 0) != 0 && errno != ENOENT) {
      ok = false;
      error = errno;
    }
  }
  ::closedir(d);
  if (!ok) errno = error;
  return ok;
}

// The name of something in the folder, for a line ("?" when none is found).
std::string FirstEntry(int folder) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (d == nullptr) {
    if (copy >= 0) ::close(copy);
    return "?";
  }
  std::string found = "?";
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      found = e->d_name;
      break;
    }
  ::closedir(d);
  return found;
}

// Puts back what the entries of the journal of `home` recorded, last first, removes the
// temporary files the change's writers left in the folders it touched, and flushes them. The
// first step that fails stops the undo (the journal stays for the next run).
bool Undo(int homeFd, int journalFd, const std::string& journalName, const std::vector<Entry>& entries) {
  std::map<std::string, Fd> touched;  // by folder below the state folder
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    if (!Changes(e.kind)) continue;
    if (e.kind == Kind::kOutside) {
      if (!UndoOutside(journalFd, journalName, e)) return false;
      continue;
    }
    Fd parent;
    std::string name;
    const int found = OpenParent(homeFd, e.path, &parent, &name);
    if (found < 0 && errno != ELOOP && errno != ENOTDIR) return Refuse<StateRefusalKind::kPutBackFailed>(errno, e.path, journalName);
    if (found < 0)
      return Refuse<StateRefusalKind::kJournalNamesThroughLink>(EPERM, journalName, e.path);
    if (found == 0) {
      if (e.kind == Kind::kFile || e.kind == Kind::kAside)
        return Refuse<StateRefusalKind::kPutBackFolderGone>(ENOENT, journalName, e.path);
      continue;
    }
    bool step = true;
    switch (e.kind) {
      case Kind::kFile: {
        SecureBuffer saved;
        Fd copy(::openat(journalFd, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        step = copy.get() >= 0 && ReadStateDescriptor(copy.get(), {kMaxSavedFile}, &saved) == 0;
        if (step) {
          auto folder = FolderOfDescriptor(parent.get());
          AtomicFile f(folder, name, e.mode & 0777);
          step = folder && f.ok() && f.Write(saved.data(), saved.size()) && f.Commit();
          if (!step) errno = f.error() ? f.error() : errno;
        }
        break;
      }
      case Kind::kNew:
        step = ::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT;
        break;
      case Kind::kFolder: {
        // The folder goes with what the change's writers left in it. One it cannot empty (a
        // temporary that cannot be removed, a file it does not know) keeps the journal: a key
        // never stays behind outside a container the state lists.
        Fd made(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        touched.erase(e.path);
        if (made.get() < 0) {
          step = errno == ENOENT || errno == ENOTDIR || errno == ELOOP;  // gone, or not the folder made
          break;
        }
        step = SweepTemporaries(made.get()) &&
               (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
        if (!step && (errno == ENOTEMPTY || errno == EEXIST)) {
          return Refuse<StateRefusalKind::kMadeFolderNotEmpty>(ENOTEMPTY, journalName, e.path, FirstEntry(made.get()));
        }
        break;
      }
      case Kind::kAside:
        step = ::renameat(journalFd, e.name.c_str(), parent.get(), name.c_str()) == 0 || errno == ENOENT;
        break;
      default:
        break;
    }
    if (!step) return PutBackFailed(e.path, journalName);
    const size_t slash = e.path.find_last_of('/');
    touched.emplace(slash == std::string::npos ? "" : e.path.substr(0, slash), std::move(parent));
  }
  for (auto& [rel, fd] : touched) {
    if (!SweepTemporaries(fd.get()) || !FlushDescriptor(fd.get(), false)) {
      const int error = errno;
      return Refuse<StateRefusalKind::kFlushAfterPutBackFailed>(error, rel.empty() ? std::string(".") : rel, journalName);
    }
  }
  return true;
}

// A name the journal gives its own files: the record, the run that made it, the numbered copies, the folders set
// aside ("aside-" and a number), the files kept from beside the state ("keep-"), the writer's
// temporary files.
bool JournalOwnName(const std::string& name) {
  auto number = [](const std::string& s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; };
  return name == kRecord || name == kOwner || number(name) || (name.rfind("aside-", 0) == 0 && number(name.substr(6))) ||
         (name.rfind("keep-", 0) == 0 && name.size() > 5) || IsTemporaryName(name);
}

}  // namespace

namespace {

bool DropJournalOnce(int homeFd, const std::string& home, const char* journal) {
  const std::string name = home + "/" + journal;
  Fd folder(::openat(homeFd, journal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.get() < 0) return errno == ENOENT;
  if (::unlinkat(folder.get(), kRecord, 0) != 0 && errno != ENOENT) return false;
  DIR* d = ListFolder(folder.get());
  if (d == nullptr) return false;
  std::vector<std::string> names;
  try {
    while (const dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  } catch (const std::bad_alloc&) {
    ::closedir(d);
    throw;
  }
  ::closedir(d);
  std::string foreign;
  for (const std::string& n : names) {
    // Only what the journal makes under that name: a folder set aside is a folder, every other
    // name of its own a file (never a link, a pipe or a folder planted under such a name).
    struct stat st {};
    const bool aside = n.rfind("aside-", 0) == 0;
    if (!JournalOwnName(n)) {
      foreign = n;
      continue;
    }
    if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (aside ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
      foreign = n;
      continue;
    }
    if (aside) {
      std::error_code ec;
      std::filesystem::remove_all(name + "/" + n, ec);
      if (ec) {
        errno = ec.value();
        return false;
      }
    } else if (::unlinkat(folder.get(), n.c_str(), 0) != 0 && errno != ENOENT) {
      if (errno != EISDIR) return false;
      foreign = n;  // a folder under a name of the journal's files: not made by it
    }
  }
  if (!foreign.empty())
    return Refuse<StateRefusalKind::kJournalHoldsForeign>(ENOTEMPTY, name, foreign, name);
  return ::unlinkat(homeFd, journal, AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// A failure that may pass at once: no descriptor or memory free for a moment, an interrupted or
// failed call of the disk.
bool Transient(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == EIO || error == EINTR || error == EAGAIN;
}

}  // namespace

bool DropJournal(int homeFd, const std::string& home, const char* journal) {
  // Tried again where it stopped (what is gone stays gone) while the failure may pass: a journal
  // left behind is litter the next run has to clear.
  constexpr int kTries = 3;
  for (int tried = 1;; ++tried) {
    int error = 0;
    try {
      if (DropJournalOnce(homeFd, home, journal)) return true;
      error = errno;
    } catch (const std::bad_alloc&) {
      error = ENOMEM;
    }
    if (tried == kTries || !Transient(error)) {
      errno = error;
      return false;
    }
  }
}

// Whether the record of a change stands in a journal folder.
enum class RecordState { kGone, kStands, kUnknown };

namespace {

// Reads the record of a journal (`name`, in the folder open as `at`): the state layer's own read,
// made under the exclusive locks the recovery holds itself, through the descriptor it opens (no
// link followed, never waiting on a FIFO), with no view of a read or a change.
DWORD ReadRecordFile(int at, const std::string& name, std::vector<BYTE>* bytes) {
  const Fd fd(::openat(at, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    bytes->clear();
    return errno == ELOOP ? ERROR_FILE_INVALID : ErrorFromErrno(errno, ERROR_CANTOPEN);
  }
  return ReadStateDescriptor(fd.get(), {kMaxRecord}, bytes);
}

}  // namespace

// Whether the record in the journal folder `folder` is the record of the change whose first line
// is `kindAndToken` ("J" and the token, or "S" and the token). Only a record that is not there,
// or one of another change, is gone; any other failure to read it is kUnknown, with its line.
RecordState RecordOfChange(const std::string& folder, const std::string& kindAndToken) {
  std::vector<BYTE> bytes;
  const DWORD rc = ReadRecordFile(AT_FDCWD, folder + "/" + kRecord, &bytes);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return RecordState::kGone;
  std::vector<Entry> entries;
  size_t bad = 0;
  if (rc != 0 || !ParseRecord(bytes, &entries, &bad)) {
    const std::string record = folder + "/" + kRecord;
    if (rc != 0) Refuse<StateRefusalKind::kRecordOfChangeUnreadable>(EIO, record, std::strerror(errno));
    else Refuse<StateRefusalKind::kRecordOfChangeShort>(EIO, record);
    return RecordState::kUnknown;
  }
  if (entries.empty()) return RecordState::kGone;
  const Entry& first = entries.front();
  return (first.kind == Kind::kBegin ? "J" : "S") + first.token == kindAndToken ? RecordState::kStands : RecordState::kGone;
}

namespace {

// What a journal found in a state folder asks for.
enum class Found { kNone, kChild, kPrimary };

// With the folder `home` locked (open as `homeFd`): reads and checks its journal. Refuses a journal
// this account may not act on.
bool ReadJournal(const std::string& home, int homeFd, Fd* journal, std::vector<Entry>* entries, Found* found) {
  *found = Found::kNone;
  const std::string name = JournalFolderOf(home);
  struct stat st {};
  if (::fstatat(homeFd, kJournal, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  // The account that can finish the change: the journal's owner (the program says how).
  const auto owner = [&] { return RefusalOf{name, static_cast<long>(st.st_uid)}; };
  if (!S_ISDIR(st.st_mode)) return Refuse<StateRefusalKind::kJournalNotFolder>(owner(), EPERM, name);
  if (st.st_uid != ::geteuid())
    return Refuse<StateRefusalKind::kJournalOfOther>(owner(), EACCES, home, name, std::to_string(st.st_uid));
  if ((st.st_mode & 022) != 0) return Refuse<StateRefusalKind::kJournalWritableByOthers>(owner(), EPERM, name);
  journal->Reset(::openat(homeFd, kJournal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (journal->get() < 0) {
    const int error = errno;
    return Refuse<StateRefusalKind::kJournalCannotOpen>(error, name);
  }
  if (::fstatat(journal->get(), kRecord, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error != ENOENT) return Refuse<StateRefusalKind::kJournalCannotRead>(error, name);
    return DropJournal(homeFd, home);  // what a finished change left while cleaning up
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Refuse<StateRefusalKind::kJournalRecordNotOwn>(owner(), EPERM, name);
  std::vector<BYTE> bytes;
  const DWORD rc = ReadRecordFile(journal->get(), kRecord, &bytes);
  size_t bad = 0;
  if (rc != 0 || !ParseRecord(bytes, entries, &bad)) {
    return Refuse<StateRefusalKind::kJournalRecordUnreadable>(EIO, name, rc == 0 ? std::to_string(bad) : "");
  }
  if (entries->empty()) return DropJournal(homeFd, home);  // made, and nothing recorded yet
  // Only the user's own journal may name a file outside the state folders.
  if (home != Absolute(UserHome()))
    for (const Entry& e : *entries)
      if (e.kind == Kind::kOutside)
        return Refuse<StateRefusalKind::kJournalNamesOutside>(EPERM, name, e.path);
  *found = entries->front().kind == Kind::kPart ? Found::kChild : Found::kPrimary;
  return true;
}

}  // namespace

// With every state folder locked: undoes what changes that did not finish left. The journals of
// the other state folders of a change go first (each undone while its change's commit record
// stands, dropped once it is gone), then the changes' own.
bool RecoverAllLocked(const std::vector<std::pair<std::string, int>>& locked) {
  struct Pending {
    std::string home;
    int homeFd;
    Fd journal;
    std::vector<Entry> entries;
  };
  std::vector<Pending> primaries;
  bool ok = true;
  int error = 0;  // the first failure's: what the run ends with, whatever the folders after it did to errno
  const auto failed = [&] {
    if (ok) error = errno;
    ok = false;
  };
  for (const auto& [home, fd] : locked) {
    // A journal a killed run was making and never named: it announced nothing, and goes.
    if (!DropJournal(fd, home, kJournalMade)) {
      failed();
      continue;
    }
    Pending p{home, fd, Fd(), {}};
    Found found = Found::kNone;
    if (!ReadJournal(home, fd, &p.journal, &p.entries, &found)) {
      failed();
      continue;
    }
    if (found == Found::kPrimary) {
      primaries.push_back(std::move(p));
    } else if (found == Found::kChild) {
      // Undone while the change's commit record stands; dropped once it is gone (committed, or
      // its commit journal undone).
      const Entry& head = p.entries.front();
      const RecordState record = RecordOfChange(head.journal, "J" + head.token);
      if (record == RecordState::kUnknown ||
          (record == RecordState::kStands && !Undo(fd, p.journal.get(), JournalFolderOf(home), p.entries)) ||
          !DropJournal(fd, home))
        failed();
    }
  }
  // A commit journal goes last, and only once every other journal of its change is gone: its
  // record is the change's commit point, kept while any part of the change is not undone.
  for (Pending& p : primaries) {
    bool others = false;
    for (const Entry& e : p.entries) {
      if (e.kind != Kind::kAlso) continue;
      const RecordState record = RecordOfChange(e.journal, "S" + p.entries.front().token);
      if (record == RecordState::kStands)
        Refuse<StateRefusalKind::kChangeAlsoElsewhere>(EBUSY, JournalFolderOf(p.home), e.journal);
      others = others || record != RecordState::kGone;
    }
    if (others || !Undo(p.homeFd, p.journal.get(), JournalFolderOf(p.home), p.entries) || !DropJournal(p.homeFd, p.home))
      failed();
  }
  if (!ok) errno = error;
  return ok;
}

}  // namespace platform::state
