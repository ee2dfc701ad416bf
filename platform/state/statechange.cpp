#include "platform/state/statechange.h"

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
#include <mutex>
#include <set>
#include <vector>

#include "platform/base/console.h"
#include <time.h>
#include "platform/base/errors.h"
#include "platform/base/securebuffer.h"
#include "platform/files/atomicfile.h"
#include "platform/files/filelock.h"
#include "platform/files/foldercache.h"
#include "platform/state/folders.h"
#include "platform/state/paths.h"
#include "platform/state/record.h"
#include "platform/state/recovery.h"
#include "platform/state/refusal.h"
#include "platform/state/statefile.h"

namespace platform {

using namespace state;

namespace {

// The journal of one state folder in a change: the folder (locked by the change), its journal
// folder and the record.
struct Journal {
  std::string home;
  int homeFd = -1;  // the lock's descriptor, owned by the change
  Fd folder;        // .journal
  Fd record;
  int copies = 0;
  bool broken = false;  // an append failed: the record may end in a line cut short, and takes no more
  std::vector<Entry> entries;
  std::set<std::string> recorded;
  std::set<std::string> flush;  // folders (absolute) whose entries changed
};

}  // namespace

// The read of the state this process has open (StateRead): its folders, held with shared locks
// or, for another account's folder, without a lock, compared before and after. `depth` counts the
// StateRead objects alive; the locks are let go when the outermost one ends, when the run begins
// a change of its own (which locks the folders for writing, and gives the read its locks back when
// it ends), or when it waits on the user.
struct Reading {
  std::mutex mutex;
  int depth = 0;
  bool ok = true;
  bool held = false;  // the folders below are locked for this read
  // The state folders and their lock files, kept open from one read to the next (each read only
  // takes and lets go of the locks), and the folders' names they were opened under.
  HomeLocks locks;
  std::vector<std::string> names;
  pid_t owner = 0;  // the process that opened them (a forked child shares their locks: it only drops them)
  int suspended = 0;  // SuspendedRead objects alive: a change of this process may run meanwhile
};

namespace {

Reading& Read() {
  static Reading reading;
  return reading;
}

// Lets the read's locks go; the folders stay open for the next read unless `close`.
void ReleaseReadingLocked(Reading& g, bool close = false) {
  const int saved = errno;
  if (g.owner != ::getpid()) {
    // Opened by the process this one was forked from: its locks are that process's to let go.
    g.locks.Release();
    g.names.clear();
  } else if (close) {
    g.locks.Release();
    g.names.clear();
  } else if (g.held) {
    for (const HeldHome& h : g.locks.held)
      if (h.lock.get() >= 0) ::flock(h.lock.get(), LOCK_UN);
  }
  g.held = false;
  errno = saved;
}

void ReleaseReading() {
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  ReleaseReadingLocked(g);
}

}  // namespace

// What a change and its steps share: the locks, the journals, and whether a step failed. The
// outermost StateChange owns it.
struct Running {
  int depth = 0;
  bool failed = false;  // a step that changed something ended without its commit: the whole change fails
  unsigned long changes = 0;  // the changes announced so far (entries appended)
  bool ended = false;         // committed or undone: it holds nothing any more, and records nothing
  HomeLocks locks;
  std::string token;
  std::vector<Journal> journals;  // the first holds the commit point
};

namespace {

// Guards the changes' shared data, and the change open in this process (the outermost one, which
// the StateChange() of an entry point joins).
std::mutex& ChangeMutex() {
  static std::mutex mutex;
  return mutex;
}
StateChange* g_open = nullptr;

// Appends the entry to the record and flushes it: only then may the change it announces be made.
bool Append(Running& r, Journal& j, Entry e) {
  if (j.broken) {
    errno = EIO;
    return false;
  }
  const std::string line = LineOf(e);
  if (!WriteAll(j.record.get(), line.data(), line.size()) || ::fdatasync(j.record.get()) != 0) {
    j.broken = true;
    return false;
  }
  if (Changes(e.kind)) ++r.changes;
  if (Changes(e.kind) && e.kind != Kind::kOutside) {
    j.recorded.insert(e.path);
    j.flush.insert(FolderOf(j.home + "/" + e.path));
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

// What /proc says of a process: its start in clock ticks since the boot (the 22nd field of its
// stat line); empty when it cannot be read (no /proc, a process hidden from this account).
std::string StartTimeOf(const std::string& statPath) {
  std::FILE* f = std::fopen(statPath.c_str(), "re");
  if (f == nullptr) return {};
  char line[1024];
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  const char* at = read ? std::strrchr(line, ')') : nullptr;  // the name may hold blanks
  unsigned long long start = 0;
  if (at == nullptr || std::sscanf(at + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                                   &start) != 1)
    return {};
  return std::to_string(start);
}

std::string BootId() {
  std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  char id[64] = {};
  const bool read = f != nullptr && std::fscanf(f, "%63s", id) == 1;
  if (f) std::fclose(f);
  return read ? std::string(id) : std::string("-");
}

// Notes in the journal open as `journalFd` which run made it (kOwner), for every account to read.
// Only a help for readers of other accounts: a journal without it is refused by them at once, so a
// failure here fails nothing.
void WriteOwner(int journalFd) {
  std::string start = StartTimeOf("/proc/self/stat");
  const std::string line = std::to_string(::getpid()) + " " + BootId() + " " + (start.empty() ? "0" : start) + "\n";
  Fd owner(::openat(journalFd, kOwner, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (owner.get() < 0) return;
  if (::fchmod(owner.get(), 0644) != 0 || !WriteAll(owner.get(), line.data(), line.size())) ::unlinkat(journalFd, kOwner, 0);
}

// What a reader finds in a state folder it reads without a lock.
enum class JournalSeen {
  kNone,      // no journal
  kRunning,   // the journal of a change whose run still lives
  kStarting,  // a journal without its record yet (being made or dropped): a moment
  kGone,      // the journal of a change whose run is gone, or of a run that does not say
};

JournalSeen LookAtJournal(int homeFd) {
  struct stat st {};
  if (::fstatat(homeFd, kJournal, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? JournalSeen::kNone : JournalSeen::kGone;
  const std::string ownerName = std::string(kJournal) + "/" + kOwner, recordName = std::string(kJournal) + "/" + kRecord;
  Fd owner(::openat(homeFd, ownerName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (owner.get() < 0) {
    const bool record = ::fstatat(homeFd, recordName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    return !record && errno == ENOENT ? JournalSeen::kStarting : JournalSeen::kGone;
  }
  char text[160] = {};
  const ssize_t n = ::read(owner.get(), text, sizeof text - 1);
  long pid = 0;
  char boot[64] = {};
  unsigned long long start = 0;
  if (n <= 0 || std::sscanf(text, "%ld %63s %llu", &pid, boot, &start) != 3 || pid <= 0) return JournalSeen::kGone;
  // Gone: another boot, no such process, or one that started at another time (its number reused).
  if (BootId() != boot) return JournalSeen::kGone;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return JournalSeen::kGone;
  const std::string now = StartTimeOf("/proc/" + std::to_string(pid) + "/stat");
  return now.empty() || start == 0 || now == std::to_string(start) ? JournalSeen::kRunning : JournalSeen::kGone;
}

bool WaitLockless(HeldHome& h);

// Takes the change's locks of every state folder (in the fixed order; `needed` is made when
// missing) and undoes what earlier runs left; true at once when it holds them already. A change
// that ended takes none: EPERM.
bool TakeChangeLocks(Running& r, const std::string& needed) {
  if (r.ended) {
    errno = EPERM;
    return false;
  }
  if (!r.locks.empty()) return true;
  {
    // The process's read holds shared locks this change would wait for: a change begins inside a
    // read only where the read says it is suspended (SuspendedRead), never behind its back.
    Reading& g = Read();
    std::lock_guard<std::mutex> guard(g.mutex);
    if (g.depth > 0 && g.suspended == 0 && g.owner == ::getpid()) {
      errno = EDEADLK;
      return false;
    }
  }
  bool ok = LockHomes(LOCK_EX, needed, &r.locks) && RecoverAllLocked(r.locks.LockedFolders());
  // A folder held without its lock (another account's) may hold that account's change: one
  // still running is waited for, as a lock is; one whose run is gone refuses the change.
  for (HeldHome& h : r.locks.held)
    if (ok && !h.alias && h.lock.get() < 0) ok = WaitLockless(h);
  if (!ok) {
    r.locks.Release();
    return false;
  }
  r.token = NewToken();
  return true;
}

// Whether the change holds the exclusive lock of the state folder `home`: the one check made where
// a state file is written or removed.
bool HoldsForWriting(const Running& r, const std::string& home) {
  if (r.ended) return false;
  for (const HeldHome& held : r.locks.held)
    if (held.home == home && held.lock.get() >= 0) return true;
  return false;
}

// The running change's journal of `home`, made on first use. The first one a change needs locks
// every state folder (in the fixed order) and undoes what earlier runs left.
Journal* JournalOf(Running& r, const std::string& home) {
  for (Journal& j : r.journals)
    if (j.home == home) return &j;
  if (!TakeChangeLocks(r, home)) return nullptr;
  int homeFd = -1, lockFd = -1;
  for (const HeldHome& held : r.locks.held)
    if (held.home == home && held.lock.get() >= 0) {
      homeFd = held.folder.get();
      lockFd = held.lock.get();
    }
  if (homeFd < 0) {  // a state folder made since the change began, or one whose lock it does not hold
    if (!MakeFolders(home)) return nullptr;
    HeldHome more;
    more.home = home;
    more.folder.Reset(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (more.folder.get() < 0 || !SafeFolderAt(home, more.folder.get())) return nullptr;
    more.lock.Reset(OpenLockFile(more.folder.get()));
    if (more.lock.get() < 0) return nullptr;
    // Locked out of the order: not waited for, so that two changes never wait on each other.
    if (::flock(more.lock.get(), LOCK_EX | LOCK_NB) != 0) {
      Refuse("другой запуск держит папку состояния " + home + ", созданную, пока шло это изменение; больше ничего не "
                 "делается",
             "another run holds the state folder " + home + ", made while this change ran; nothing more is done",
             EWOULDBLOCK);
      return nullptr;
    }
    homeFd = more.folder.get();
    lockFd = more.lock.get();
    r.locks.held.push_back(std::move(more));
  }
  const std::string folder = JournalFolderOf(home);
  // The journal of a further state folder is announced in the commit journal first, so that an
  // undo of the change finds it.
  if (!r.journals.empty() && !Append(r, r.journals.front(), Entry{.kind = Kind::kAlso, .journal = folder}))
    return nullptr;
  Journal j;
  j.home = home;
  j.homeFd = homeFd;
  bool ok = ::mkdirat(homeFd, kJournal, 0700) == 0;
  if (ok) {
    j.folder.Reset(::openat(homeFd, kJournal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ok = j.folder.get() >= 0;
  }
  if (ok) {
    // Other accounts may look up its owner line (and nothing else: its files are the owner's alone).
    ok = ::fchmod(j.folder.get(), 0711) == 0;
    if (ok) WriteOwner(j.folder.get());
    // Counted once the journal stands: a reader without the lock that saw no journal and the
    // counter as before saw no change begin.
    ok = ok && CountChange(homeFd, lockFd);
  }
  if (ok) {
    j.record.Reset(::openat(j.folder.get(), kRecord, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    ok = j.record.get() >= 0;
  }
  if (ok) {
    const Entry head = r.journals.empty() ? Entry{.kind = Kind::kBegin, .token = r.token}
                                          : Entry{.kind = Kind::kPart,
                                                  .token = r.token,
                                                  .journal = JournalFolderOf(r.journals.front().home)};
    ok = Append(r, j, head) && FlushDescriptor(j.folder.get(), false) && FlushDescriptor(homeFd, false);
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

// The path `full` below the journal's state folder: *rel as the journal names it, and its folder
// open (*parent, reached as OpenStateParent does) with *name the last part. False with errno set
// (ENOENT: a folder on the way is missing).
bool Reach(const Journal& j, const std::string& full, std::string* rel, Fd* parent, std::string* name) {
  *rel = RelativeTo(j, full);
  if (!PlainRelative(*rel)) {
    errno = EINVAL;
    return false;
  }
  const int found = OpenStateParent(j.home, j.homeFd, *rel, parent, name);
  if (found == 0) errno = ENOENT;
  return found > 0;
}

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
  Fd parent;
  std::string name;
  const int found = OpenStateParent(j->home, j->homeFd, rel, &parent, &name);
  if (found < 0) return false;
  struct stat st {};
  if (found == 0 || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (found != 0 && errno != ENOENT) return false;
    return Append(r, *j, Entry{.kind = Kind::kNew, .path = rel});
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // What is recorded is what the undo puts back: the file itself, never what a link names, and
  // never a pipe, a device or a socket written through.
  if (!S_ISREG(st.st_mode)) return RefuseSpecial(path, st);
  Fd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return RefuseSpecial(path, st);
  SecureBuffer content;
  if (DWORD rc = ReadStateDescriptor(file.get(), {kMaxSavedFile}, &content)) {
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
  return Append(r, *j, Entry{.kind = Kind::kFile, .path = rel, .name = copy, .mode = static_cast<unsigned>(st.st_mode & 0777)});
}

// How a commit ended.
enum class Outcome {
  kCommitted,    // the record is gone, on disk: the journals are litter
  kNotCommitted, // the record stands: the change is undone
  kUnknown,      // the record's removal may not be on disk, and could not be written back: the
                 // journals stay for the next run, which finishes the change as the disk holds it
};

// Ends the running change and unlocks the state folders. A change not committed is undone by the
// very routine the next run's recovery uses, with the same rule: each journal is undone while
// the commit record stands, and the record goes last, once every other journal of the change is
// gone; what cannot be undone now stays, record and all, for the next run.
bool BeginReadLocked(Reading& g);

void Finish(Running& r, Outcome outcome) {
  for (Journal& j : r.journals) j.record.Reset();
  if (outcome == Outcome::kNotCommitted) {
    RecoverAllLocked(r.locks.Folders());
  } else if (outcome == Outcome::kCommitted) {
    for (size_t i = r.journals.size(); i-- > 0;) DropJournal(r.journals[i].homeFd, r.journals[i].home);
  }
  r.journals.clear();
  r.failed = false;
  r.ended = true;
  r.locks.Release();
}

// Writes the commit record anew from the entries the change appended, and flushes it into its
// folder.
bool WriteRecordBack(Journal& j) {
  std::string text;
  for (const Entry& e : j.entries) text += LineOf(e);
  auto folder = FolderOfDescriptor(j.folder.get());
  if (!folder) return false;
  AtomicFile record(folder, kRecord, 0600);
  if (!record.ok() || !record.Write(text.data(), text.size()) || !record.Commit()) {
    errno = record.error() ? record.error() : errno;
    return false;
  }
  return FlushDescriptor(j.folder.get(), false);
}

// Every new name and removal on disk first; then the commit record goes: the one step after which
// the change holds as a whole, in every state folder it touched.
Outcome CommitLocked(Running& r) {
  if (r.journals.empty()) return Outcome::kCommitted;
  for (Journal& j : r.journals) {
    for (const std::string& folder : j.flush)
      if (!FlushFolder(folder) && errno != ENOENT) return Outcome::kNotCommitted;
  }
  Journal& commit = r.journals.front();
  if (commit.broken || ::unlinkat(commit.folder.get(), kRecord, 0) != 0) return Outcome::kNotCommitted;
  if (!FlushDescriptor(commit.folder.get(), false)) {
    // The removal may or may not be on disk: a power cut would bring the record back, and with it
    // an undo. Written back, the change is undone now as any change not committed; otherwise it is
    // left as the disk holds it, for the next run.
    const int error = errno;
    if (WriteRecordBack(commit)) {
      errno = error;
      return Outcome::kNotCommitted;
    }
    Refuse("изменение в " + commit.home + " не удалось сделать окончательным (" + std::strerror(error) +
               "), и останется ли оно, зависит от того, что дошло до диска; его журналы сохранены, и следующий "
               "запуск сохранит изменение или отменит его целиком",
           "the change in " + commit.home + " could not be made final (" + std::strerror(error) +
               "), and whether it holds depends on what reached the disk; its journals are kept, and the next "
               "run keeps the change or undoes it as a whole",
           error);
    return Outcome::kUnknown;
  }
  return Outcome::kCommitted;
}

}  // namespace

void StateChange::Join(StateChange* outer) {
  if (outer == nullptr) {
    outermost_ = true;
    owned_ = std::make_unique<Running>();
    running_ = owned_.get();
    g_open = this;
  } else {
    running_ = outer->running_;
  }
  change_ = running_;
  ++running_->depth;
  changesAtStart_ = running_->changes;
}

StateChange::StateChange() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Join(g_open);
}

StateChange::StateChange(StateChange& outer) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Join(&outer);
}

StateChange* StateChange::Open() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  return g_open;
}

StateChange::~StateChange() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Running& r = *running_;
  --r.depth;
  if (!done_) {
    int saved = errno;
    // A step that did not commit fails the change it is part of, however deep it ran.
    if (outermost_) Finish(r, Outcome::kNotCommitted);
    else if (r.changes != changesAtStart_) r.failed = true;  // one that changed nothing leaves nothing to undo
    errno = saved;
  }
  if (outermost_ && g_open == this) g_open = nullptr;
}

bool StateChange::Commit() {
  done_ = true;
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Running& r = *running_;
  if (!outermost_) {
    if (!r.failed) return true;
    errno = EIO;
    return false;
  }
  if (r.failed) {
    Finish(r, Outcome::kNotCommitted);
    errno = EIO;
    return false;
  }
  const Outcome outcome = CommitLocked(r);
  int saved = errno;
  Finish(r, outcome);
  errno = saved;
  return outcome == Outcome::kCommitted;
}

bool ProtectStateFile(StateChange& change, const std::string& path) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  if (change.running_->ended) {
    errno = EPERM;
    return false;
  }
  return Record(*change.running_, Absolute(path));
}

namespace {

// Records `full` under the change, and checks that the change holds the exclusive lock of its
// state folder: only then may the file be written or removed.
bool RecordForWriting(Running& r, const std::string& full) {
  if (r.ended) {
    errno = EPERM;
    return false;
  }
  const std::string home = HomeOf(full);
  if (home.empty()) return true;
  if (!Record(r, full)) return false;
  if (!HoldsForWriting(r, home)) {
    errno = EPERM;
    return false;
  }
  return true;
}

}  // namespace

bool WriteStateFile(StateChange& change, const std::string& path, const void* data, size_t size, unsigned mode) {
  const std::string full = Absolute(path);
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    if (!RecordForWriting(*change.running_, full)) return false;
  }
  return WriteFileAtomically(full, data, size, mode);
}

bool RemoveStateFile(StateChange& change, const std::string& path) {
  const std::string full = Absolute(path);
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    if (!RecordForWriting(*change.running_, full)) return false;
  }
  return ::unlink(full.c_str()) == 0 || errno == ENOENT;
}

namespace {

bool MakeMissingFolders(StateChange& change, const std::string& full) {
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
  }
  if (HomeOf(full).empty()) return MakeFolders(full);  // the state folder itself, and above it
  if (!MakeMissingFolders(change, FolderOf(full))) return false;
  if (MakeStateFolder(change, full)) return true;
  return errno == EEXIST && ::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool MakeStateFolders(StateChange& change, const std::string& path) {
  const std::string full = Absolute(path);
  struct stat st {};
  if (::stat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  StateChange step(change);  // all the folders are made, or none
  return MakeMissingFolders(step, full) && step.Commit();
}

bool MakeStateFolder(StateChange& change, const std::string& path) {
  const std::string full = Absolute(path);
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Running& r = *change.running_;
  const std::string home = HomeOf(full);
  if (home.empty()) return ::mkdir(full.c_str(), 0700) == 0;
  Journal* j = JournalOf(r, home);
  std::string rel, name;
  Fd parent;
  // Made where the undo finds it: in the folder reached without a link, as the journal names it.
  if (!j || !Reach(*j, full, &rel, &parent, &name)) return false;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;  // not recorded: the undo must not remove what was there
    return false;
  }
  return Append(r, *j, Entry{.kind = Kind::kFolder, .path = rel}) && ::mkdirat(parent.get(), name.c_str(), 0700) == 0;
}

bool RemoveStateFolder(StateChange& change, const std::string& path) {
  const std::string full = Absolute(path);
  if (HomeOf(full).empty()) {
    std::error_code ec;
    std::filesystem::remove_all(full, ec);
    if (!ec) return true;
    errno = ec.value();
    return false;
  }
  StateChange step(change);  // a crash in the middle leaves nothing behind
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    Running& r = *step.running_;
    // Set aside into the journal, which goes as a whole once the change holds (what a crash
    // leaves there is removed by the next run).
    Journal* j = JournalOf(r, HomeOf(full));
    std::string rel, name;
    Fd parent;
    if (!j || !Reach(*j, full, &rel, &parent, &name)) return false;
    const std::string aside = "aside-" + std::to_string(j->copies++);
    if (!Append(r, *j, Entry{.kind = Kind::kAside, .path = rel, .name = aside})) return false;
    j->flush.insert(JournalFolderOf(j->home));
    if (::renameat(parent.get(), name.c_str(), j->folder.get(), aside.c_str()) != 0) return false;
  }
  return step.Commit();
}

bool LockForStateChange(StateChange* change, const std::string& path) {
  if (change == nullptr) return true;
  std::lock_guard<std::mutex> guard(ChangeMutex());
  const std::string home = HomeOf(Absolute(path));
  if (home.empty()) return true;
  return JournalOf(*change->running_, home) != nullptr;
}

namespace {

// How often a reader without a lock reads again when a change ran meanwhile, and how long it waits
// for a change it sees running.
constexpr int kLocklessTries = 5;
constexpr int kLocklessWaitMs = 2000;

void SleepMs(long ms) {
  struct timespec t {ms / 1000, (ms % 1000) * 1000000};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

bool JournalStands(int folder) {
  struct stat st {};
  return ::fstatat(folder, kJournal, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// A folder read without a lock: notes its change counter once no change stands in it. A change
// whose run still lives is waited for as its lock would be; a journal caught being made or dropped,
// for a moment; one whose run is gone is not this account's to finish: false with the line that
// names the folder and the account that can.
bool WaitLockless(HeldHome& h) {
  const auto started = std::chrono::steady_clock::now();
  const auto waited = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  };
  for (;;) {
    // The counter first, then the journal: a change makes its journal before it counts.
    const CommitStamp stamp = CommitStampOf(h.folder.get());
    const JournalSeen seen = LookAtJournal(h.folder.get());
    if (seen == JournalSeen::kNone) {
      h.stamp = stamp;
      return true;
    }
    if (seen == JournalSeen::kRunning && waited() >= LockWaitMs()) {
      const int wait = LockWaitMs();
      const std::string seconds = wait >= 1000 || wait == 0 ? std::to_string(wait / 1000) : "0." + std::to_string(wait / 100);
      return Refuse(StateRefusalKind::kLockNotHad, h.home, -1,
                    "другой запуск менял папку состояния " + h.home + " дольше " + seconds + " с; ничего не сделано",
                    "another run kept changing the state folder " + h.home + " for " + seconds + " s; nothing was done",
                    EWOULDBLOCK);
    }
    if (seen == JournalSeen::kGone || (seen == JournalSeen::kStarting && waited() >= kLocklessWaitMs)) {
      struct stat journal {};
      ::fstatat(h.folder.get(), kJournal, &journal, AT_SYMLINK_NOFOLLOW);
      const std::string name = JournalFolderOf(h.home), uid = std::to_string(journal.st_uid);
      return Refuse(StateRefusalKind::kJournalOfOther, name, static_cast<long>(journal.st_uid),
                    "незавершённое изменение в " + h.home + " (журнал " + name +
                        ") принадлежит другой учётной записи (uid " + uid + "); тому, что там лежит, доверия нет",
                    "the unfinished change in " + h.home + " (journal " + name + ") belongs to another account (uid " +
                        uid + "); what stands there is not trusted",
                    EACCES);
    }
    SleepMs(20);
  }
}

// Takes the read's folders: shared locks (a change waits for the read to end, and the read never
// sees one half made), a look for a journal in each, and the undo of what a change that did not
// finish left; another account's folder is read without a lock. A journal found is undone as
// SQLite undoes a hot journal: every lock let go, the exclusive ones taken in the one order, the
// journals undone, every lock let go again, the shared ones taken anew, and a look again; nothing
// waits for a lock while it holds another out of that order. Then the walk of the folders below
// (once per process): a folder others can write, or a link where a state folder stands, is refused.
bool BeginReadLocked(Reading& g) {
  const std::vector<std::string> homes = Homes();
  bool ok = true;
  if (g.locks.empty() || g.names != homes || g.owner != ::getpid()) {
    ReleaseReadingLocked(g, true);
    ok = LockHomes(LOCK_SH, "", &g.locks, false);
    g.names = homes;
    g.owner = ::getpid();
  } else {
    for (HeldHome& h : g.locks.held)
      if (ok && !h.alias && h.lock.get() >= 0) ok = LockHeld(h, LOCK_SH);
  }
  g.held = true;
  const auto relock = [&](int how) {
    g.locks.Unlock();
    bool locked = true;
    for (HeldHome& h : g.locks.held)
      if (locked && !h.alias && h.lock.get() >= 0) locked = LockHeld(h, how);
    return locked;
  };
  for (int looks = 0; ok; ++looks) {
    bool found = false;
    for (const HeldHome& h : g.locks.held)
      if (!h.alias && h.lock.get() >= 0 && JournalStands(h.folder.get())) found = true;
    if (!found) break;
    if (looks == kLocklessTries) {
      ok = Refuse(StateRefusalKind::kNotFinal, g.locks.held.front().home, -1,
                  "в папках состояния всё время появлялись незавершённые изменения; ничего не прочитано",
                  "unfinished changes kept appearing in the state folders; nothing was read", EAGAIN);
      break;
    }
    ok = relock(LOCK_EX) && RecoverAllLocked(g.locks.LockedFolders()) && relock(LOCK_SH);
  }
  for (HeldHome& h : g.locks.held)
    if (ok && !h.alias && h.lock.get() < 0) ok = WaitLockless(h);
  for (const HeldHome& h : g.locks.held)
    if (ok && !h.alias) ok = SafeStateFolderOnce(h.home, h.folder.get());
  if (!ok) {
    ReleaseReadingLocked(g, true);
    return false;
  }
  SetBeforeUserWait(&ReleaseReading);
  return true;
}

}  // namespace

// Reads under the change's locks, taking them now when the change has not yet; after the change
// ended (committed or undone), a read of the process's own.
void StateRead::Within(Running* change) {
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    if (!change->ended) {
      change_ = change;
      ok_ = TakeChangeLocks(*change, "");
      return;
    }
  }
  Join(&Read());
}

// Joins the process's read `read`, beginning it when it is the first.
void StateRead::Join(Reading* read) {
  read_ = read;
  Reading& g = *read;
  std::lock_guard<std::mutex> guard(g.mutex);
  outermost_ = g.depth++ == 0;
  if (outermost_) {
    ClearRefusal();
    g.ok = BeginReadLocked(g);
  } else if (!g.held && g.ok) {
    g.ok = BeginReadLocked(g);  // its locks went while the user was asked
  }
}

StateRead::StateRead() {
  Running* change = nullptr;  // a change of this process is running: the read is made under its locks
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    if (g_open != nullptr) change = g_open->running_;
  }
  if (change != nullptr) Within(change);
  else Join(&Read());
}

StateRead::StateRead(const StateView& within) {
  if (within.change_ != nullptr) Within(within.change_);
  else Join(within.read_);
}

StateRead::~StateRead() {
  if (read_ == nullptr) return;
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (--g.depth == 0) {
    ReleaseReadingLocked(g);
    g.ok = true;
  }
}

bool StateRead::ok() const {
  if (read_ == nullptr) return ok_;
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  return g.ok;
}

bool StateRead::Again() {
  if (!outermost_ || read_ == nullptr) return false;
  Reading& g = *read_;
  std::lock_guard<std::mutex> guard(g.mutex);
  if (!g.ok || !g.held) return false;
  std::string moved;
  for (const HeldHome& h : g.locks.held) {
    if (h.alias || h.lock.get() >= 0) continue;
    // The counter first, then the journal: a change that began meanwhile shows in one of them.
    if (CommitStampOf(h.folder.get()) != h.stamp || JournalStands(h.folder.get())) moved = h.home;
  }
  if (moved.empty()) return false;
  if (++tries_ >= kLocklessTries) {
    const std::string times = std::to_string(tries_);
    Refuse(StateRefusalKind::kNotFinal, moved, -1,
           "папку состояния " + moved + " меняли, пока она читалась (" + times +
               " раз подряд); прочитанному доверия нет: повторите команду позже",
           "the state folder " + moved + " was changed while it was read (" + times +
               " times in a row); what was read is not trusted: run the command again later",
           EAGAIN);
    g.ok = false;
    return false;
  }
  for (HeldHome& h : g.locks.held)
    if (g.ok && !h.alias && h.lock.get() < 0) g.ok = WaitLockless(h);
  return g.ok;
}

SuspendedRead::SuspendedRead() {
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  ++g.suspended;
  ReleaseReadingLocked(g);
}

SuspendedRead::~SuspendedRead() {
  const int saved = errno;
  Reading& g = Read();
  std::lock_guard<std::mutex> guard(g.mutex);
  if (--g.suspended == 0 && g.depth > 0) {
    ReleaseReadingLocked(g, true);  // a change may have made a state folder meanwhile: opened anew
    if (g.ok) g.ok = BeginReadLocked(g);
  }
  errno = saved;
}

bool RecoverStateJournals() {
  StateRead read;
  return read.ok();
}

OutsideFile WriteWithStateChange(StateChange& change, const std::string& path, const void* data, size_t size) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Running& r = *change.running_;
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
  Entry e{.kind = Kind::kOutside, .path = folderPath + (folderPath == "/" ? "" : "/") + name, .name = TemporaryName()};
  e.digest = DigestOf(data, size);
  if (e.digest.size() != kDigestSize) {
    errno = ENOSYS;
    return OutsideFile::kFailed;
  }
  e.dev = written.st_dev;
  e.ino = written.st_ino;
  e.size = static_cast<unsigned long long>(written.st_size);
  if (existing) {
    e.oldDev = old.st_dev;
    e.oldIno = old.st_ino;
  }
  if (!Append(r, *j, e)) return OutsideFile::kFailed;
  // The unnamed file gets its name by its descriptor (root may), else by its name in /proc.
  const std::string self = "/proc/self/fd/" + std::to_string(file.get());
  const auto nameFile = [&](int to, const char* as) {
    return ::linkat(file.get(), "", to, as, AT_EMPTY_PATH) == 0 ||
           ::linkat(AT_FDCWD, self.c_str(), to, as, AT_SYMLINK_FOLLOW) == 0;
  };
  if (existing) {
    const std::string keep = KeptName(e);
    struct stat k {};
    if (::linkat(folder.get(), name.c_str(), j->folder.get(), keep.c_str(), 0) != 0) return OutsideFile::kFailed;
    if (::fstatat(j->folder.get(), keep.c_str(), &k, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(k, e.oldDev, e.oldIno)) {
      errno = kFileChangedError;  // the name was given to another file meanwhile
      return OutsideFile::kFailed;
    }
    if (!FlushDescriptor(j->folder.get(), false) ||
        !nameFile(folder.get(), e.name.c_str()) ||
        ::renameat2(folder.get(), e.name.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE) != 0)
      return OutsideFile::kFailed;
    // Exchanged, then checked: what the name held is the file kept in the journal; a file put
    // there meanwhile goes back to its name, and nothing is replaced.
    struct stat out {};
    if (::fstatat(folder.get(), e.name.c_str(), &out, AT_SYMLINK_NOFOLLOW) != 0 || !IsFile(out, e.oldDev, e.oldIno)) {
      if (::renameat2(folder.get(), e.name.c_str(), folder.get(), name.c_str(), RENAME_EXCHANGE) == 0)
        ::unlinkat(folder.get(), e.name.c_str(), 0);
      errno = kFileChangedError;
      return OutsideFile::kFailed;
    }
    if (::unlinkat(folder.get(), e.name.c_str(), 0) != 0) return OutsideFile::kFailed;
  } else if (!nameFile(folder.get(), name.c_str())) {
    return OutsideFile::kFailed;
  }
  return FlushDescriptor(folder.get(), false) ? OutsideFile::kWritten : OutsideFile::kFailed;
}

OutsideFile WriteUserFileWithStateChange(StateChange& change, const UserPath& path, const void* data, size_t size) {
  return WriteWithStateChange(change, path.native_, data, size);
}

}  // namespace platform
