#include "platform/state/statechange.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/base/errors.h"
#include "platform/base/hex.h"
#include "platform/base/securebuffer.h"
#include "platform/files/atomicfile.h"
#include "platform/files/foldercache.h"
#include "platform/state/paths.h"
#include "platform/state/statefile.h"

namespace platform {
namespace {

constexpr char kJournal[] = ".journal";
constexpr char kRecord[] = "record";
constexpr size_t kMaxRecord = 64u << 20;
constexpr size_t kMaxSavedFile = 256u << 20;  // as large as a state file may be

std::string g_problem;

// Says why a journal was not acted on (or a lock not had), on the error stream and for the caller.
bool Refuse(const std::string& line, int error) {
  g_problem = line;
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, line.c_str());
  errno = error;
  return false;
}

// One line of a record. Changes: 'F' a file whose old content is the copy `b` (mode `mode`),
// 'A' a name that was free, 'D' a folder made, 'M' a folder set aside as `b`; `a` is the path
// below the state folder. 'O' (only in the user's journal): a file outside the state folders
// written with the change, `a` its absolute path (no link on the way), `b` the temporary name it
// may have beside it; the line ends with the device, inode and size of the file written, and the
// device and inode of the file the name held before (0 0: none; else that file is kept in the
// journal as "keep" and the temporary name's letters). The change's own lines: 'J' (first line
// of the journal that holds the change's commit point; `a` its token), 'S' (first line of the
// journal of another state folder of the same change: `a` the folder of that commit journal, `b`
// its token), 'C' (in the commit journal: `a` the journal folder of another state folder the
// change touches).
struct Entry {
  char kind = 0;
  std::string a, b;
  unsigned mode = 0;
  unsigned long long dev = 0, ino = 0, size = 0, oldDev = 0, oldIno = 0;  // 'O' only
};

bool Changes(char kind) { return kind == 'F' || kind == 'A' || kind == 'D' || kind == 'M' || kind == 'O'; }

// The name in the journal under which an 'O' entry keeps the file its name held before.
std::string KeptName(const Entry& e) { return "keep" + e.b.substr(4); }

std::string Hex(const std::string& s) {
  return s.empty() ? "-" : HexUpper(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool Unhex(const std::string& s, std::string* out) {
  out->clear();
  if (s == "-") return true;
  if (s.empty() || s.size() % 2) return false;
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

std::string LineOf(const Entry& e) {
  char tail[128];
  if (e.kind == 'O')
    std::snprintf(tail, sizeof tail, "%o %llu %llu %llu %llu %llu\n", e.mode, e.dev, e.ino, e.size, e.oldDev, e.oldIno);
  else
    std::snprintf(tail, sizeof tail, "%o\n", e.mode);
  return std::string(1, e.kind) + " " + Hex(e.a) + " " + Hex(e.b) + " " + tail;
}

// A decimal number of at most 20 digits.
bool Decimal(const std::string& s, unsigned long long* out) {
  if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  *out = std::strtoull(s.c_str(), nullptr, 10);
  return errno == 0;
}

// A path below a state folder: parts that are plain names, no "." or "..", not absolute.
bool PlainRelative(const std::string& rel) {
  if (rel.empty() || rel[0] == '/' || rel.back() == '/' || rel.find('\0') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

// A name of the journal's own files: letters, digits, '-' and '_'.
bool PlainName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

// The entries of a record. Only a last line cut short by a crash is left out (nothing it
// announced was done); any other line that does not read whole, or names what a journal may not
// name, makes the record unreadable: false, *bad the line's number.
bool ParseRecord(const std::vector<BYTE>& bytes, std::vector<Entry>* entries, size_t* bad) {
  const std::string text(bytes.begin(), bytes.end());
  size_t start = 0, number = 0;
  for (size_t eol; (eol = text.find('\n', start)) != std::string::npos; start = eol + 1) {
    *bad = ++number;
    const std::string line = text.substr(start, eol - start);
    std::string field[9];
    size_t from = 0;
    int n = 0;
    for (; n < 9; ++n) {
      const size_t space = line.find(' ', from);
      field[n] = line.substr(from, space == std::string::npos ? std::string::npos : space - from);
      if (space == std::string::npos) break;
      from = space + 1;
    }
    if (field[0].size() != 1 || n != (field[0][0] == 'O' ? 8 : 3) || field[3].empty() || field[3].size() > 6 ||
        field[3].find_first_not_of("01234567") != std::string::npos)
      return false;
    Entry e;
    e.kind = field[0][0];
    if (e.kind == 'O' && !(Decimal(field[4], &e.dev) && Decimal(field[5], &e.ino) && Decimal(field[6], &e.size) &&
                           Decimal(field[7], &e.oldDev) && Decimal(field[8], &e.oldIno)))
      return false;
    e.mode = static_cast<unsigned>(std::strtoul(field[3].c_str(), nullptr, 8));
    if (!Unhex(field[1], &e.a) || !Unhex(field[2], &e.b)) return false;
    bool ok = e.mode <= 0777;  // permission bits only: no set-id, no sticky bit
    switch (e.kind) {
      case 'J': ok = ok && number == 1 && PlainName(e.a); break;
      case 'S': ok = ok && number == 1 && !e.a.empty() && e.a[0] == '/' && PlainName(e.b); break;
      case 'C': ok = ok && !e.a.empty() && e.a[0] == '/'; break;
      case 'F': case 'M': ok = ok && PlainRelative(e.a) && PlainName(e.b); break;
      case 'A': case 'D': ok = ok && PlainRelative(e.a) && e.b.empty(); break;
      case 'O':
        ok = ok && e.mode == 0 && e.a.size() > 1 && e.a[0] == '/' && PlainRelative(e.a.substr(1)) &&
             IsTemporaryName(e.b) && e.ino != 0;
        break;
      default: ok = false;
    }
    if (!ok || (number == 1 && e.kind != 'J' && e.kind != 'S')) return false;
    entries->push_back(std::move(e));
  }
  return true;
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

// The state folders, in the order their locks are taken: the machine's, then the user's.
std::vector<std::string> Homes() {
  std::vector<std::string> homes{Absolute(MachineHome())};
  const std::string user = Absolute(UserHome());
  if (user != homes[0]) homes.push_back(user);
  return homes;
}

// The state folder `path` lies in (the innermost); empty for a path outside them.
std::string HomeOf(const std::string& path) {
  std::string found;
  for (const std::string& home : Homes())
    if (Inside(path, home) && home.size() > found.size()) found = home;
  return found;
}

std::string JournalFolderOf(const std::string& home) { return home + "/" + kJournal; }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) {
      const int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

// Opens the folder that holds `rel` below the state folder open as `home`, never through a link.
// 1: *parent open and *name the last part; 0: a folder on the way is gone; -1: a part is a link
// or not a folder (errno set).
int OpenParent(int home, const std::string& rel, Fd* parent, std::string* name) {
  Fd at(::fcntl(home, F_DUPFD_CLOEXEC, 3));
  if (at.get() < 0) return -1;
  size_t start = 0;
  for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
    const std::string part = rel.substr(start, slash - start);
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return errno == ENOENT ? 0 : -1;
    at = std::move(next);
  }
  *name = rel.substr(start);
  *parent = std::move(at);
  return 1;
}

// Opens the folder at the absolute path `path` without following a link on the way: a link
// fails with ELOOP or ENOTDIR.
bool OpenFolderNoFollow(const std::string& path, Fd* folder) {
  Fd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return false;
  for (size_t start = 1; start < path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty()) continue;
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return false;
    at = std::move(next);
  }
  *folder = std::move(at);
  return true;
}

bool IsFile(const struct stat& st, unsigned long long dev, unsigned long long ino) {
  return S_ISREG(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}

// Puts back what a file written outside the state folders replaced, or removes it, only while
// its name still holds the very file the change wrote (same device, inode and size, no link on
// the way); a name that still holds what it held before, or nothing as before, needs nothing.
// Anything else there is refused, and then nothing is touched.
bool UndoOutside(int journalFd, const std::string& journalName, const Entry& e) {
  const bool hadOld = e.oldIno != 0;
  const std::string name = NameOf(e.a);
  const std::string kept =
      " (the file the change wrote beside the state folders); nothing is undone and the journal is kept";
  Fd folder;
  if (!OpenFolderNoFollow(FolderOf(e.a), &folder)) {
    if (errno == ENOENT && !hadOld) return true;  // gone, with whatever the change wrote in it
    return Refuse(
        "the journal " + journalName + " cannot reach " + e.a + " without a link, or its folder is gone" + kept, EPERM);
  }
  struct stat st {};
  const bool exists = ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT)
    return Refuse("the journal " + journalName + " cannot look at " + e.a + ": " + std::strerror(errno) + kept, errno);
  const bool ours = exists && IsFile(st, e.dev, e.ino) && static_cast<unsigned long long>(st.st_size) == e.size;
  const bool asBefore = hadOld ? exists && IsFile(st, e.oldDev, e.oldIno) : !exists;
  if (!ours && !asBefore)
    return Refuse("the journal " + journalName + " would put back " + e.a +
                      ", but that name no longer holds the file the change wrote" + kept,
                  EPERM);
  const std::string keep = KeptName(e);
  if (ours && hadOld) {
    struct stat k {};
    if (::fstatat(journalFd, keep.c_str(), &k, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(k, e.oldDev, e.oldIno))
      return Refuse("the journal " + journalName + " no longer holds what " + e.a + " held before" + kept, EPERM);
  }
  struct stat t {};
  bool step = true;
  if (::fstatat(folder.get(), e.b.c_str(), &t, AT_SYMLINK_NOFOLLOW) == 0 && IsFile(t, e.dev, e.ino))
    step = ::unlinkat(folder.get(), e.b.c_str(), 0) == 0;
  if (step && ours)
    step = hadOld ? ::renameat(journalFd, keep.c_str(), folder.get(), name.c_str()) == 0
                  : ::unlinkat(folder.get(), name.c_str(), 0) == 0;
  if (step) step = FlushDescriptor(folder.get(), false);
  if (!step)
    return Refuse("putting back " + e.a + " from the journal " + journalName + " failed: " + std::strerror(errno) +
                      "; the journal is kept for the next run",
                  errno);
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
  while (const dirent* e = ::readdir(d)) {
    struct stat st {};
    if (IsTemporaryName(e->d_name) && ::fstatat(folder, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && ::unlinkat(folder, e->d_name, 0) != 0 && errno != ENOENT)
      ok = false;
  }
  ::closedir(d);
  return ok;
}

// The journal of one state folder in a change: the folder (locked by the change), its journal
// folder and the record.
struct Journal {
  std::string home;
  int homeFd = -1;  // the lock's descriptor, owned by the change
  Fd folder;        // .journal
  Fd record;
  int copies = 0;
  std::vector<Entry> entries;
  std::set<std::string> recorded;
  std::set<std::string> flush;  // folders (absolute) whose entries changed
};

// Puts back what the entries of the journal of `home` recorded, last first, removes the
// temporary files the change's writers left in the folders it touched, and flushes them. The
// first step that fails stops the undo (the journal stays for the next run).
bool Undo(int homeFd, int journalFd, const std::string& journalName, const std::vector<Entry>& entries) {
  std::map<std::string, Fd> touched;  // by folder below the state folder
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Entry& e = *it;
    if (!Changes(e.kind)) continue;
    if (e.kind == 'O') {
      if (!UndoOutside(journalFd, journalName, e)) return false;
      continue;
    }
    Fd parent;
    std::string name;
    const int found = OpenParent(homeFd, e.a, &parent, &name);
    if (found < 0)
      return Refuse("the journal " + journalName + " names " + e.a +
                        " through a link or a file; it is kept and nothing more is undone", EPERM);
    if (found == 0) {
      if (e.kind == 'F' || e.kind == 'M')
        return Refuse("the journal " + journalName + " cannot put back " + e.a +
                          ": a folder that held it is gone; the journal is kept",
                      ENOENT);
      continue;
    }
    bool step = true;
    switch (e.kind) {
      case 'F': {
        SecureBuffer saved;
        Fd copy(::openat(journalFd, e.b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        const std::string copyPath = "/proc/self/fd/" + std::to_string(copy.get());
        step = copy.get() >= 0 && ReadStateFile(copyPath, {kMaxSavedFile}, &saved) == 0;
        if (step) {
          auto folder = FolderOfDescriptor(parent.get());
          AtomicFile f(folder, name, e.mode & 0777);
          step = folder && f.ok() && f.Write(saved.data(), saved.size()) && f.Commit();
          if (!step) errno = f.error() ? f.error() : errno;
        }
        break;
      }
      case 'A':
        step = ::unlinkat(parent.get(), name.c_str(), 0) == 0 || errno == ENOENT;
        break;
      case 'D': {
        // A folder someone else filled meanwhile stays.
        Fd made(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (made.get() >= 0) SweepTemporaries(made.get());
        touched.erase(e.a);
        step = ::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT || errno == ENOTEMPTY ||
               errno == EEXIST || errno == ENOTDIR;
        break;
      }
      case 'M':
        step = ::renameat(journalFd, e.b.c_str(), parent.get(), name.c_str()) == 0 || errno == ENOENT;
        break;
    }
    if (!step)
      return Refuse("putting back " + e.a + " from the journal " + journalName + " failed: " + std::strerror(errno) +
                        "; the journal is kept for the next run",
                    errno);
    const size_t slash = e.a.find_last_of('/');
    touched.emplace(slash == std::string::npos ? "" : e.a.substr(0, slash), std::move(parent));
  }
  for (auto& [rel, fd] : touched) {
    if (!SweepTemporaries(fd.get()) || !FlushDescriptor(fd.get(), false))
      return Refuse("flushing " + (rel.empty() ? std::string(".") : rel) + " after putting back the journal " +
                        journalName + " failed: " + std::strerror(errno) + "; the journal is kept for the next run",
                    errno);
  }
  return true;
}

// Removes the journal of `home` (open as `homeFd`) and what it holds: the record first, from
// then on nothing is undone; then the copies and the folders set aside (a link there is removed,
// never followed).
bool DropJournal(int homeFd, const std::string& home) {
  if (::unlinkat(homeFd, (std::string(kJournal) + "/" + kRecord).c_str(), 0) != 0 && errno != ENOENT) return false;
  std::error_code ec;
  std::filesystem::remove_all(JournalFolderOf(home), ec);
  if (!ec) return true;
  errno = ec.value();
  return false;
}

// The first line of the record in the journal folder `folder` when it is the record of the change
// whose first line is `kindAndToken` ("J" and the token, or "S" and the token).
bool RecordOfChange(const std::string& folder, const std::string& kindAndToken) {
  std::vector<BYTE> bytes;
  if (ReadStateFile(folder + "/" + kRecord, {kMaxRecord, true}, &bytes) != 0) return false;
  std::vector<Entry> entries;
  size_t bad = 0;
  ParseRecord(bytes, &entries, &bad);
  if (entries.empty()) return false;
  const Entry& first = entries.front();
  return (first.kind == 'J' ? "J" + first.a : "S" + first.b) == kindAndToken;
}

// What a journal found in a state folder asks for.
enum class Found { kNone, kChild, kPrimary };

// With the folder `home` locked (open as `homeFd`): reads and checks its journal. Refuses a journal
// this account may not act on.
bool ReadJournal(const std::string& home, int homeFd, Fd* journal, std::vector<Entry>* entries, Found* found) {
  *found = Found::kNone;
  const std::string name = JournalFolderOf(home);
  struct stat st {};
  if (::fstatat(homeFd, kJournal, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  const std::string run = "; run \"sigmora-platform list\" as the account that owns " + home + " to finish it";
  if (!S_ISDIR(st.st_mode)) return Refuse("the journal " + name + " is not a folder; nothing is undone" + run, EPERM);
  if (st.st_uid != ::geteuid())
    return Refuse("the unfinished change in " + home + " (journal " + name + ") belongs to another account (uid " +
                      std::to_string(st.st_uid) + "); what stands there is not trusted" + run,
                  EACCES);
  if ((st.st_mode & 022) != 0)
    return Refuse("the journal " + name + " may be written by other accounts; it is not acted on" + run, EPERM);
  journal->Reset(::openat(homeFd, kJournal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (journal->get() < 0) return Refuse("the journal " + name + " cannot be opened: " + std::strerror(errno), errno);
  if (::fstatat(journal->get(), kRecord, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return Refuse("the journal " + name + " cannot be read: " + std::strerror(errno), errno);
    return DropJournal(homeFd, home);  // what a finished change left while cleaning up
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Refuse("the record of the journal " + name + " is not this account's own file; it is not acted on" + run,
                  EPERM);
  std::vector<BYTE> bytes;
  const DWORD rc = ReadStateFile(name + "/" + kRecord, {kMaxRecord, true}, &bytes);
  size_t bad = 0;
  if (rc != 0 || !ParseRecord(bytes, entries, &bad))
    return Refuse("the journal " + name + " holds a record that cannot be read whole" +
                      (rc == 0 ? " (line " + std::to_string(bad) + ")" : std::string()) +
                      "; it is kept and nothing is undone",
                  EIO);
  if (entries->empty()) return DropJournal(homeFd, home);  // made, and nothing recorded yet
  // Only the user's own journal may name a file outside the state folders.
  if (home != Absolute(UserHome()))
    for (const Entry& e : *entries)
      if (e.kind == 'O')
        return Refuse("the journal " + name + " names " + e.a +
                          ", outside the user's state folder; it is kept and nothing is undone",
                      EPERM);
  *found = entries->front().kind == 'S' ? Found::kChild : Found::kPrimary;
  return true;
}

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
  for (const auto& [home, fd] : locked) {
    Pending p{home, fd, Fd(), {}};
    Found found = Found::kNone;
    if (!ReadJournal(home, fd, &p.journal, &p.entries, &found)) {
      ok = false;
      continue;
    }
    if (found == Found::kPrimary) {
      primaries.push_back(std::move(p));
    } else if (found == Found::kChild) {
      const Entry& head = p.entries.front();
      const bool open = RecordOfChange(head.a, "J" + head.b);
      if (open && !Undo(fd, p.journal.get(), JournalFolderOf(home), p.entries)) {
        ok = false;
        continue;
      }
      if (!DropJournal(fd, home)) ok = false;
    }
  }
  for (Pending& p : primaries) {
    for (const Entry& e : p.entries) {
      if (e.kind == 'C' && RecordOfChange(e.a, "S" + p.entries.front().a)) {
        ok = Refuse("the change of " + JournalFolderOf(p.home) + " is also recorded in " + e.a +
                        ", which is not undone yet; both are kept",
                    EBUSY);
      }
    }
    if (!ok) continue;
    if (!Undo(p.homeFd, p.journal.get(), JournalFolderOf(p.home), p.entries) || !DropJournal(p.homeFd, p.home)) ok = false;
  }
  return ok;
}

// Takes the lock of the state folder open as `fd`, waiting at most the usual time.
bool LockFolder(int fd, int how, const std::string& home) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFileLockTimeoutMs);
  for (;;) {
    if (::flock(fd, how | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() > deadline)
      return Refuse("another run kept the state folder " + home + " locked for " +
                        std::to_string(kFileLockTimeoutMs / 1000) + " s; nothing was done",
                    EWOULDBLOCK);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The state folders that exist (or `needed`, made when missing), open and locked in the fixed
// order, machine's first. Empty with errno set when one could not be had.
bool LockHomes(int how, const std::string& needed, std::vector<std::pair<std::string, int>>* locked) {
  for (const std::string& home : Homes()) {
    if (home == needed && !MakeFolders(home)) return false;
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      // A folder this account cannot open holds nothing it reads or changes either.
      if (errno == ENOENT || (errno == EACCES && home != needed)) continue;
      return Refuse("the state folder " + home + " cannot be opened: " + std::strerror(errno), errno);
    }
    locked->emplace_back(home, fd);
    if (!LockFolder(fd, how, home)) return false;
  }
  return true;
}

void Unlock(std::vector<std::pair<std::string, int>>* locked) {
  const int saved = errno;
  for (auto& held : *locked) ::close(held.second);
  locked->clear();
  errno = saved;
}

struct Running {
  std::mutex mutex;
  int depth = 0;
  std::vector<std::pair<std::string, int>> locks;
  std::string token;
  std::vector<Journal> journals;  // the first holds the commit point
};

Running& Current() {
  static Running running;
  return running;
}

// Appends the entry to the record and flushes it: only then may the change it announces be made.
bool Append(Journal& j, Entry e) {
  const std::string line = LineOf(e);
  if (!WriteAll(j.record.get(), line.data(), line.size()) || ::fdatasync(j.record.get()) != 0) return false;
  if (Changes(e.kind) && e.kind != 'O') {
    j.recorded.insert(e.a);
    j.flush.insert(FolderOf(j.home + "/" + e.a));
  }
  j.entries.push_back(std::move(e));
  return true;
}

std::string NewToken() {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string token;
  std::FILE* random = std::fopen("/dev/urandom", "rb");
  for (int i = 0; i < 16; ++i) {
    const int c = random ? std::fgetc(random) : std::rand();
    token.push_back(kLetters[static_cast<unsigned>(c < 0 ? i : c) % (sizeof kLetters - 1)]);
  }
  if (random) std::fclose(random);
  return token + "-" + std::to_string(::getpid());
}

// The running change's journal of `home`, made on first use. The first one a change needs locks
// every state folder (in the fixed order) and undoes what earlier runs left.
Journal* JournalOf(Running& r, const std::string& home) {
  for (Journal& j : r.journals)
    if (j.home == home) return &j;
  if (r.locks.empty()) {
    if (!LockHomes(LOCK_EX, home, &r.locks) || !RecoverAllLocked(r.locks)) {
      Unlock(&r.locks);
      return nullptr;
    }
    r.token = NewToken();
  }
  int homeFd = -1;
  for (const auto& held : r.locks)
    if (held.first == home) homeFd = held.second;
  if (homeFd < 0) {  // a state folder made since the change began
    std::vector<std::pair<std::string, int>> more;
    if (!MakeFolders(home)) return nullptr;
    const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    r.locks.emplace_back(home, fd);
    if (!LockFolder(fd, LOCK_EX, home)) return nullptr;
    homeFd = fd;
  }
  const std::string folder = JournalFolderOf(home);
  // The journal of a further state folder is announced in the commit journal first, so that an
  // undo of the change finds it.
  if (!r.journals.empty() && !Append(r.journals.front(), Entry{'C', folder, {}, 0})) return nullptr;
  Journal j;
  j.home = home;
  j.homeFd = homeFd;
  bool ok = ::mkdirat(homeFd, kJournal, 0700) == 0;
  if (ok) {
    j.folder.Reset(::openat(homeFd, kJournal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ok = j.folder.get() >= 0;
  }
  if (ok) {
    j.record.Reset(::openat(j.folder.get(), kRecord, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    ok = j.record.get() >= 0;
  }
  if (ok) {
    const Entry head = r.journals.empty() ? Entry{'J', r.token, {}, 0}
                                          : Entry{'S', JournalFolderOf(r.journals.front().home), r.token, 0};
    ok = Append(j, head) && FlushDescriptor(j.folder.get(), false) && FlushDescriptor(homeFd, false);
  }
  if (!ok) {
    const int saved = errno;
    DropJournal(homeFd, home);
    errno = saved;
    return nullptr;
  }
  r.journals.push_back(std::move(j));
  return &r.journals.back();
}

std::string RelativeTo(const Journal& j, const std::string& path) { return path.substr(j.home.size() + 1); }

// Saves what stands at `path` (a file's content, or its absence) before the change touches it.
bool Record(Running& r, const std::string& path) {
  const std::string home = HomeOf(path);
  if (home.empty()) return true;  // not state: written once the change holds (see ProtectStateFile)
  Journal* j = JournalOf(r, home);
  if (!j) return false;
  const std::string rel = RelativeTo(*j, path);
  if (!PlainRelative(rel)) {
    errno = EINVAL;
    return false;
  }
  if (j->recorded.count(rel)) return true;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    return Append(*j, Entry{'A', rel, {}, 0});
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
  auto folder = FolderOfDescriptor(j->folder.get());
  if (!folder) return false;
  AtomicFile saved(folder, copy, 0600);
  if (!saved.ok() || !saved.Write(content.data(), content.size()) || !saved.Commit()) {
    errno = saved.error();
    return false;
  }
  return Append(*j, Entry{'F', rel, copy, static_cast<unsigned>(st.st_mode & 0777)});
}

// Ends the running change: its journals are dropped (committed) or played back (undone), the
// further state folders' first, and the state folders unlocked.
void Finish(Running& r, bool undo) {
  for (size_t i = r.journals.size(); i-- > 0;) {
    Journal& j = r.journals[i];
    j.record.Reset();
    if (!undo || Undo(j.homeFd, j.folder.get(), JournalFolderOf(j.home), j.entries)) DropJournal(j.homeFd, j.home);
  }
  r.journals.clear();
  Unlock(&r.locks);
}

// Every new name and removal on disk first; then the commit record goes: the one step after which
// the change holds as a whole, in every state folder it touched.
bool CommitLocked(Running& r) {
  if (r.journals.empty()) return true;
  for (Journal& j : r.journals) {
    for (const std::string& folder : j.flush)
      if (!FlushFolder(folder) && errno != ENOENT) return false;
  }
  Journal& commit = r.journals.front();
  if (::unlinkat(commit.folder.get(), kRecord, 0) != 0) return false;
  if (!FlushDescriptor(commit.folder.get(), false)) {
    // The record may come back after a power cut: the change is undone now, and reported failed.
    return false;
  }
  for (Journal& j : r.journals) j.entries.clear();  // nothing is undone any more
  return true;
}

}  // namespace

StateChange::StateChange() {
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  outermost_ = r.depth++ == 0;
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
  if (HomeOf(full).empty()) return MakeFolders(full);  // the state folder itself, and above it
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
  const std::string home = HomeOf(full);
  if (r.depth > 0 && !home.empty()) {
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0) {  // not recorded: the undo must not remove what was there
      errno = EEXIST;
      return false;
    }
    Journal* j = JournalOf(r, home);
    if (!j) return false;
    const std::string rel = RelativeTo(*j, full);
    if (!PlainRelative(rel)) {
      errno = EINVAL;
      return false;
    }
    if (!Append(*j, Entry{'D', rel, {}, 0})) return false;
  }
  return ::mkdir(full.c_str(), 0700) == 0;
}

bool RemoveStateFolder(const std::string& path) {
  const std::string full = Absolute(path);
  if (HomeOf(full).empty()) {
    std::error_code ec;
    std::filesystem::remove_all(full, ec);
    if (!ec) return true;
    errno = ec.value();
    return false;
  }
  StateChange change;  // a change of its own when none runs: a crash in the middle leaves nothing behind
  {
    Running& r = Current();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Set aside into the journal, which goes as a whole once the change holds (what a crash
    // leaves there is removed by the next run).
    Journal* j = JournalOf(r, HomeOf(full));
    if (!j) return false;
    const std::string rel = RelativeTo(*j, full);
    if (!PlainRelative(rel)) {
      errno = EINVAL;
      return false;
    }
    const std::string aside = "aside-" + std::to_string(j->copies++);
    if (!Append(*j, Entry{'M', rel, aside, 0})) return false;
    j->flush.insert(JournalFolderOf(j->home));
    if (::rename(full.c_str(), (JournalFolderOf(j->home) + "/" + aside).c_str()) != 0) return false;
  }
  return change.Commit();
}

bool RecoverStateJournals() {
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.depth > 0) return true;  // the running change did this when it began
  g_problem.clear();
  // A change still running is waited for (its lock), then the folders are looked at: a journal
  // there is a change that did not finish.
  std::vector<std::pair<std::string, int>> locked;
  bool found = false;
  bool ok = LockHomes(LOCK_SH, "", &locked);
  for (const auto& held : locked) {
    struct stat st {};
    if (::fstatat(held.second, kJournal, &st, AT_SYMLINK_NOFOLLOW) == 0) found = true;
  }
  Unlock(&locked);
  if (!ok || !found) return ok;
  ok = LockHomes(LOCK_EX, "", &locked) && RecoverAllLocked(locked);
  Unlock(&locked);
  return ok;
}

const std::string& StateChangeProblem() { return g_problem; }

OutsideFile WriteWithStateChange(const std::string& path, const void* data, size_t size) {
  Running& r = Current();
  std::lock_guard<std::mutex> guard(r.mutex);
  if (r.depth == 0) return OutsideFile::kLater;
  std::string target = Absolute(path);
  int descriptor = -1;
  if (!ResolveLinks(target, descriptor)) return OutsideFile::kCannotOpen;
  if (descriptor >= 0 || !HomeOf(target).empty()) return OutsideFile::kLater;
  // The folder as it is really named, so that the undo reaches it without following a link.
  char* real = ::realpath(FolderOf(target).c_str(), nullptr);
  if (real == nullptr) return OutsideFile::kCannotOpen;
  const std::string folderPath = real;
  std::free(real);
  const std::string name = NameOf(target);
  Fd folder;
  if (!OpenFolderNoFollow(folderPath, &folder)) return OutsideFile::kCannotOpen;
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
  Journal* j = JournalOf(r, Absolute(UserHome()));
  if (!j) return OutsideFile::kFailed;
  struct stat journalSt {}, folderSt {};
  if (::fstat(j->folder.get(), &journalSt) != 0 || ::fstat(folder.get(), &folderSt) != 0) return OutsideFile::kFailed;
  // What the name held goes aside into the journal by a second name: it must be on the same file system.
  if (existing && journalSt.st_dev != folderSt.st_dev) return OutsideFile::kLater;
  bool ok = WriteAll(file.get(), data, size);
  // A file replaced keeps its owner, group and mode, as the writer keeps them.
  if (ok && existing && ::fchown(file.get(), old.st_uid, old.st_gid) != 0 && errno != EPERM) ok = false;
  if (ok && existing) ok = ::fchmod(file.get(), old.st_mode & 07777) == 0;
  struct stat written {};
  if (!ok || ::fsync(file.get()) != 0 || ::fstat(file.get(), &written) != 0) return OutsideFile::kFailed;
  Entry e{'O', folderPath + (folderPath == "/" ? "" : "/") + name, TemporaryName(), 0};
  e.dev = written.st_dev;
  e.ino = written.st_ino;
  e.size = static_cast<unsigned long long>(written.st_size);
  if (existing) {
    e.oldDev = old.st_dev;
    e.oldIno = old.st_ino;
  }
  if (!Append(*j, e)) return OutsideFile::kFailed;
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  if (existing) {
    const std::string keep = KeptName(e);
    struct stat k {};
    if (::linkat(folder.get(), name.c_str(), j->folder.get(), keep.c_str(), 0) != 0) return OutsideFile::kFailed;
    if (::fstatat(j->folder.get(), keep.c_str(), &k, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(k, e.oldDev, e.oldIno)) {
      errno = kFileChangedError;  // the name was given to another file meanwhile
      return OutsideFile::kFailed;
    }
    if (!FlushDescriptor(j->folder.get(), false) ||
        ::linkat(AT_FDCWD, self.c_str(), folder.get(), e.b.c_str(), AT_SYMLINK_FOLLOW) != 0 ||
        ::renameat(folder.get(), e.b.c_str(), folder.get(), name.c_str()) != 0)
      return OutsideFile::kFailed;
  } else if (::linkat(AT_FDCWD, self.c_str(), folder.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return OutsideFile::kFailed;
  }
  return FlushDescriptor(folder.get(), false) ? OutsideFile::kWritten : OutsideFile::kFailed;
}

OutsideFile WriteUserFileWithStateChange(const UserPath& path, const void* data, size_t size) {
  return WriteWithStateChange(path.native_, data, size);
}

}  // namespace platform
