#include "platform/base/statechange.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/atomicfile.h"
#include "platform/base/errors.h"
#include "platform/base/hex.h"
#include "platform/base/paths.h"
#include "platform/base/securebuffer.h"
#include "platform/base/statefile.h"

namespace platform {
namespace {

constexpr char kJournalFolder[] = "/.journal";
constexpr char kRecordName[] = "/record";
constexpr size_t kMaxRecord = 64u << 20;
constexpr size_t kMaxSavedFile = 256u << 20;  // as large as a state file may be

// One line of the record: what stood at a path before the change touched it.
struct Entry {
  char kind;         // 'F' a file (its content saved as `aux`), 'A' absent, 'D' a folder made, 'M' a folder set aside to `aux`
  std::string path;
  std::string aux;
  unsigned mode = 0;
};

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  return ec ? path : cwd + "/" + path;
}

bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

// The state folder whose journal records `path`: the one it lies in, else the user's (a file a
// change writes outside the state folders, such as a request beside its new key).
std::string HomeOf(const std::string& path) {
  const std::string machine = Absolute(MachineHome()), user = Absolute(UserHome());
  if (Inside(path, machine) && !(Inside(path, user) && user.size() > machine.size())) return machine;
  return user;
}

std::string Hex(const std::string& s) { return HexUpper(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

bool Unhex(const std::string& s, std::string* out) {
  if (s.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 2) {
    int v = 0;
    for (char c : {s[i], s[i + 1]}) {
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out->push_back(static_cast<char>(v));
  }
  return true;
}

bool FlushFolder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  int saved = errno;
  ::close(fd);
  errno = saved;
  return ok;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// A file of the journal written whole and flushed before it counts; its close is checked.
bool WriteJournalFile(const std::string& path, const void* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = WriteAll(fd, static_cast<const char*>(data), size) && ::fsync(fd) == 0;
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) ::unlink(path.c_str());
  errno = saved;
  return ok;
}

// The entries of a record file: complete lines only (a line cut by a crash was never acted on).
std::vector<Entry> ParseRecord(const std::vector<BYTE>& bytes) {
  std::vector<Entry> entries;
  std::string text(bytes.begin(), bytes.end());
  size_t start = 0;
  for (size_t eol; (eol = text.find('\n', start)) != std::string::npos; start = eol + 1) {
    std::string line = text.substr(start, eol - start);
    char kind = 0;
    char path[8192], aux[8192];
    unsigned mode = 0;
    if (line.size() >= 8000 || std::sscanf(line.c_str(), "%c %8191s %8191s %o", &kind, path, aux, &mode) != 4) continue;
    Entry e{kind, {}, {}, mode};
    std::string auxText = aux;
    if (!Unhex(path, &e.path) || (auxText != "-" && !Unhex(auxText, &e.aux))) continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

// Puts back what the entries recorded, last first, flushes the folders concerned and removes the
// journal. A step that fails leaves the journal for the next run.
bool RollBack(const std::string& journal, const std::vector<Entry>& entries) {
  bool ok = true;
  int firstError = 0;
  std::set<std::string> folders;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    bool step = true;
    switch (e.kind) {
      case 'F': {
        SecureBuffer saved;
        step = ReadStateFile(journal + "/" + e.aux, {kMaxSavedFile}, &saved) == 0 &&
               WriteFileAtomically(e.path, saved.data(), saved.size(), e.mode);
        break;
      }
      case 'A':
        step = ::unlink(e.path.c_str()) == 0 || errno == ENOENT;
        break;
      case 'D':
        // A folder someone else filled meanwhile stays.
        step = ::rmdir(e.path.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST;
        break;
      case 'M':
        step = ::rename(e.aux.c_str(), e.path.c_str()) == 0 || errno == ENOENT;
        break;
      default:
        break;
    }
    if (!step && ok) firstError = errno;
    ok = ok && step;
    folders.insert(FolderOf(e.path));
  }
  for (const std::string& folder : folders) {
    if (!FlushFolder(folder) && errno != ENOENT && ok) {
      firstError = errno;
      ok = false;
    }
  }
  if (!ok) {
    errno = firstError;
    return false;
  }
  if (::unlink((journal + kRecordName).c_str()) != 0 && errno != ENOENT) return false;
  std::error_code ec;
  std::filesystem::remove_all(journal, ec);
  FlushFolder(FolderOf(journal));
  return true;
}

// The journal of one state folder while a change runs. The folder itself is locked (flock on
// its descriptor) so that one change at a time writes there.
struct Journal {
  std::string home, folder;
  int homeFd = -1;
  int recordFd = -1;
  int copies = 0;
  std::vector<Entry> entries;
  std::set<std::string> recorded;
  std::set<std::string> flush;  // folders whose entries changed
};

struct Running {
  std::mutex mutex;
  int depth = 0;
  std::vector<Journal> journals;
};

Running& Current() {
  static Running running;
  return running;
}

bool LockFolder(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileLockTimeoutMs);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      errno = EWOULDBLOCK;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// With the folder locked: undoes a journal a run that did not finish left there.
bool RecoverLocked(const std::string& home) {
  const std::string journal = home + kJournalFolder;
  std::vector<BYTE> record;
  DWORD rc = ReadStateFile(journal + kRecordName, {kMaxRecord, true}, &record);
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) {
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0) {  // what a finished change left while cleaning up
      std::error_code ec;
      std::filesystem::remove_all(journal, ec);
    }
    return true;
  }
  if (rc != 0) {
    errno = EIO;
    return false;
  }
  return RollBack(journal, ParseRecord(record));
}

void CloseJournal(Journal& j) {
  if (j.recordFd >= 0) ::close(j.recordFd);
  j.recordFd = -1;
  if (j.homeFd >= 0) ::close(j.homeFd);  // releases the lock
  j.homeFd = -1;
}

// The running change's journal of `home`, opened (and the folder locked) on first use.
Journal* JournalOf(Running& r, const std::string& home) {
  for (Journal& j : r.journals)
    if (j.home == home) return &j;
  if (!MakeFolders(home)) return nullptr;
  Journal j;
  j.home = home;
  j.folder = home + kJournalFolder;
  j.homeFd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool ok = j.homeFd >= 0 && LockFolder(j.homeFd) && RecoverLocked(home);
  ok = ok && (::mkdir(j.folder.c_str(), 0700) == 0 || errno == EEXIST);
  if (ok) {
    j.recordFd = ::open((j.folder + kRecordName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    ok = j.recordFd >= 0 && FlushFolder(j.folder) && FlushFolder(home);
  }
  if (!ok) {
    int saved = errno;
    if (j.recordFd >= 0) ::unlink((j.folder + kRecordName).c_str());
    ::rmdir(j.folder.c_str());
    CloseJournal(j);
    errno = saved;
    return nullptr;
  }
  r.journals.push_back(std::move(j));
  return &r.journals.back();
}

// Appends the entry to the record and flushes it: only then may the change it announces be made.
bool Append(Journal& j, Entry e) {
  std::string line = std::string(1, e.kind) + " " + Hex(e.path) + " " + (e.aux.empty() ? "-" : Hex(e.aux)) + " ";
  char mode[16];
  std::snprintf(mode, sizeof mode, "%o\n", e.mode);
  line += mode;
  if (!WriteAll(j.recordFd, line.data(), line.size()) || ::fdatasync(j.recordFd) != 0) return false;
  j.recorded.insert(e.path);
  j.flush.insert(FolderOf(e.path));
  j.entries.push_back(std::move(e));
  return true;
}

// Saves what stands at `path` (a file's content, or its absence) before the change touches it.
bool Record(Running& r, const std::string& path) {
  Journal* j = JournalOf(r, HomeOf(path));
  if (!j) return false;
  if (j->recorded.count(path)) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    return Append(*j, Entry{'A', path, {}, 0});
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  if (!S_ISREG(st.st_mode)) return true;  // a device or a pipe is written through: nothing to put back
  SecureBuffer content;
  if (DWORD rc = ReadStateFile(path, {kMaxSavedFile}, &content)) {
    errno = rc == ERROR_FILE_TOO_LARGE ? EFBIG : EIO;
    return false;
  }
  const std::string copy = std::to_string(j->copies++);
  if (!WriteJournalFile(j->folder + "/" + copy, content.data(), content.size()) || !FlushFolder(j->folder)) return false;
  return Append(*j, Entry{'F', path, copy, static_cast<unsigned>(st.st_mode & 07777)});
}

// Ends the running change: the journals are removed (committed) or played back (undone).
void Finish(Running& r, bool undo) {
  for (Journal& j : r.journals) {
    if (undo) {
      RollBack(j.folder, j.entries);
    } else {
      std::error_code ec;
      std::filesystem::remove_all(j.folder, ec);
      for (const Entry& e : j.entries)
        if (e.kind == 'M') std::filesystem::remove_all(e.aux, ec);
    }
    CloseJournal(j);
  }
  r.journals.clear();
}

bool CommitLocked(Running& r) {
  // Every new name and every removal on disk first; then the records go, each the moment its
  // folder's change holds.
  for (Journal& j : r.journals) {
    for (const std::string& folder : j.flush)
      if (!FlushFolder(folder) && errno != ENOENT) return false;
  }
  for (Journal& j : r.journals) {
    if (::unlink((j.folder + kRecordName).c_str()) != 0) return false;
    j.entries.clear();  // committed: nothing of this folder is undone any more
    FlushFolder(j.folder);
  }
  return true;
}

}  // namespace

StateChange::StateChange() {
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  outermost_ = r.depth++ == 0;
  if (outermost_) RecoverStateJournals();
}

StateChange::~StateChange() {
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  --r.depth;
  if (outermost_ && !done_) {
    int saved = errno;
    Finish(r, true);
    errno = saved;
  }
}

bool StateChange::Commit() {
  done_ = true;
  if (!outermost_) return true;
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  bool ok = CommitLocked(r);
  int saved = errno;
  Finish(r, !ok);
  errno = saved;
  return ok;
}

bool ProtectStateFile(const std::string& path) {
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.depth == 0) return true;
  return Record(r, Absolute(path));
}

namespace {

bool MakeMissingFolders(const std::string& full) {
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (!Inside(full, HomeOf(full))) return MakeFolders(full);  // the state folder itself, and above it
  if (!MakeMissingFolders(FolderOf(full))) return false;
  if (MakeStateFolder(full)) return true;
  return errno == EEXIST && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MakeStateFolders(const std::string& path) {
  const std::string full = Absolute(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  StateChange change;  // a change of its own when none runs: all the folders are made, or none
  return MakeMissingFolders(full) && change.Commit();
}

bool MakeStateFolder(const std::string& path) {
  const std::string full = Absolute(path);
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.depth > 0) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0) {  // not recorded: the undo must not remove what was there
      errno = EEXIST;
      return false;
    }
    Journal* j = JournalOf(r, HomeOf(full));
    if (!j || !Append(*j, Entry{'D', full, {}, 0})) return false;
  }
  return ::mkdir(full.c_str(), 0700) == 0;
}

bool RemoveStateFolder(const std::string& path) {
  const std::string full = Absolute(path);
  StateChange change;  // a change of its own when none runs: a crash in the middle leaves nothing behind
  {
    Running& r = Current();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Set aside into the journal, which goes as a whole once the change holds (what a crash
    // leaves there is removed by the next run); a folder outside the state folders beside itself.
    Journal* j = JournalOf(r, HomeOf(full));
    if (!j) return false;
    const std::string into = Inside(full, j->home)
                                 ? j->folder + "/aside-" + std::to_string(j->copies++)
                                 : FolderOf(full) + "/." + full.substr(full.find_last_of('/') + 1) + ".deleted-" +
                                       std::to_string(getpid());
    if (!Append(*j, Entry{'M', full, into, 0})) return false;
    j->flush.insert(FolderOf(into));
    if (::rename(full.c_str(), into.c_str()) != 0) return false;
  }
  return change.Commit();
}

bool RecoverStateJournals() {
  bool ok = true;
  for (const std::string& home : {Absolute(UserHome()), Absolute(MachineHome())}) {
    struct stat st {};
    if (::lstat((home + kJournalFolder).c_str(), &st) != 0) continue;
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      ok = false;
      continue;
    }
    // A journal whose folder is locked belongs to a change still running: it is not undone, and
    // a command that only reads does not wait for it.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (!RecoverLocked(home)) ok = false;
    } else if (errno != EWOULDBLOCK) {
      ok = false;
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
  }
  return ok;
}

}  // namespace platform
