#include "platform/state/statechange.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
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
#include "platform/state/reading.h"
#include "platform/state/lockless.h"
#include "platform/state/locks.h"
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
  Fd owner;         // its owner file, locked exclusive while the change runs
  Fd record;
  int copies = 0;
  bool broken = false;  // an append failed: the record may end in a line cut short, and takes no more
  std::vector<Entry> entries;
  std::set<std::string> recorded;
  std::set<std::string> flush;  // folders (absolute) whose entries changed
};

}  // namespace

// What a change and its steps share: the locks, the journals, and whether a step failed. The
// outermost StateChange owns it.
struct OpenChange {
  int depth = 0;
  bool failed = false;  // a step that changed something ended without its commit: the whole change fails
  unsigned long changes = 0;  // the changes announced so far (entries appended)
  bool ended = false;         // committed or undone: it holds nothing any more, and records nothing
  bool begun = false;         // Begin() took the locks
  unsigned long long snapshot = 0;  // StateView::Snapshot() (0: none handed out yet)
  HomeLocks locks;
  std::string token;
  std::vector<Journal> journals;  // the first holds the commit point
  // What the open StateFileBatch holds, in the order written: a file's new content, or its removal.
  struct HeldFile {
    std::string path;  // absolute, in a state folder
    SecureBuffer data;
    unsigned mode = 0;
    bool remove = false;
  };
  int batches = 0;  // StateFileBatch objects open on the change
  std::vector<HeldFile> held;
};

namespace {

// Guards the changes' shared data, and the change open in this process (the outermost one, which
// the StateChange() of an entry point joins).
std::mutex& ChangeMutex() {
  static std::mutex mutex;
  return mutex;
}
StateChange* g_open = nullptr;

// Appends the entries to the record in one write and flushes it once: only then may the changes
// they announce be made.
bool AppendAll(OpenChange& r, Journal& j, std::vector<Entry> entries) {
  if (j.broken) {
    errno = EIO;
    return false;
  }
  std::string lines;
  for (const Entry& e : entries) lines += LineOf(e);
  if (!WriteAll(j.record.get(), lines.data(), lines.size()) || ::fdatasync(j.record.get()) != 0) {
    j.broken = true;
    return false;
  }
  for (Entry& e : entries) {
    if (Changes(e.kind)) ++r.changes;
    if (Changes(e.kind) && e.kind != Kind::kOutside) {
      j.recorded.insert(e.path);
      j.flush.insert(FolderOf(j.home + "/" + e.path));
    }
    j.entries.push_back(std::move(e));
  }
  return true;
}

bool Append(OpenChange& r, Journal& j, Entry e) {
  std::vector<Entry> one;
  one.push_back(std::move(e));
  return AppendAll(r, j, std::move(one));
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

// Takes the change's locks (Begin): every state folder in the one order, exclusive, the user's made
// when missing (the folder a change of this account journals in, and the one a first change makes:
// made now, it is locked in the order rather than late), and undoes what earlier runs left. A
// change that ended takes none: EPERM.
bool TakeChangeLocks(OpenChange& r) {
  if (r.ended) {
    errno = EPERM;
    return false;
  }
  if (r.begun) return true;
  // A read of this process that holds the shared locks (one not suspended: SuspendedRead) refuses
  // the change at once (EDEADLK): the locks' table of the process tells it (LockHeld).
  // A folder held without its lock (another account's) may hold that account's change: one still
  // running is waited for holding nothing, as a lock is; one whose run is gone refuses the change.
  const auto recover = [&] { return RecoverAllLocked(r.locks.LockedFolders()); };
  MakeFolders(Absolute(UserHome()));  // where it cannot be made, a change that writes there says why
  const bool ok = LockHomes(LOCK_EX, "", &r.locks) && recover() && HoldLockless(r.locks, LOCK_EX, recover);
  if (!ok) {
    r.locks.Release();
    return false;
  }
  r.token = NewToken();
  r.begun = true;
  return true;
}

// The change's locks are held: it has begun (and not ended). EPERM otherwise: a change writes,
// removes and reads nothing before Begin().
bool Begun(const OpenChange& r) {
  if (r.begun && !r.ended) return true;
  errno = EPERM;
  return false;
}

}  // namespace

int state::LockChangeForRead(OpenChange& r) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  if (r.ended) return -1;
  return Begun(r) ? 1 : 0;
}

namespace {

unsigned long long SnapshotLocked(OpenChange& r) {
  if (r.ended || !r.begun) return 0;
  if (r.snapshot == 0) r.snapshot = NewSnapshot();
  return r.snapshot;
}

}  // namespace

unsigned long long state::SnapshotOfChange(OpenChange& r) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  return SnapshotLocked(r);
}

unsigned long long state::SnapshotOfOpenChange() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  return g_open != nullptr && g_open->running_ != nullptr ? SnapshotLocked(*g_open->running_) : 0;
}

bool state::AgainWithinChange(OpenChange& r, const std::function<bool(HomeLocks&, const std::function<bool()>&)>& again) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  if (r.ended) return false;
  // Before it changed anything, the change may let go of its locks while it waits; after, not.
  std::function<bool()> after;
  if (r.journals.empty()) after = [&r] { return RecoverAllLocked(r.locks.LockedFolders()); };
  const bool readAgain = again(r.locks, after);
  if (readAgain) r.snapshot = 0;  // what is read next is of another snapshot
  return readAgain;
}

namespace {

// Whether the change holds the exclusive lock of the state folder `home`: the one check made where
// a state file is written or removed.
bool HoldsForWriting(const OpenChange& r, const std::string& home) {
  if (r.ended) return false;
  for (const HeldHome& held : r.locks.held)
    if (held.home == home && held.lock.get() >= 0) return true;
  return false;
}

// The state folder `home` as the begun change `r` holds it, with its exclusive lock: one the change
// locked when it began, or one made since (made now when missing), locked out of the order and so
// not waited for. Null with errno set.
HeldHome* HeldForWriting(OpenChange& r, const std::string& home) {
  if (!Begun(r)) return nullptr;
  HeldHome* held = nullptr;
  for (HeldHome& h : r.locks.held)
    if (h.home == home && h.lock.get() >= 0) held = &h;
  if (held == nullptr) {  // a state folder made since the change began, or one whose lock it does not hold
    if (!MakeFolders(home)) return nullptr;
    HeldHome more;
    more.home = home;
    more.folder.Reset(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (more.folder.get() < 0 || !SafeFolderAt(home, more.folder.get())) return nullptr;
    // Locked out of the order: not waited for, so that two changes never wait on each other.
    if (!LockHeld(more, LOCK_EX, 0)) return nullptr;
    r.locks.held.push_back(std::move(more));
    held = &r.locks.held.back();
  }
  return held;
}

// Takes away the journal `journal` (its name in the state folder open as `homeFd`) that JournalOf
// began and could not finish: it holds at most its record and its owner file, which go by their
// names below the state folder, record first, so that a change that failed for want of descriptors
// leaves no journal for want of one more; the owner's lock goes last. Anything else found there
// is the general drop's to judge; a journal that stays is said, by its name.
void DropUnfinishedJournal(Journal& j, const char* journal) {
  const std::string name = journal;
  const auto remove = [&](const std::string& path, int flags) {
    return ::unlinkat(j.homeFd, path.c_str(), flags) == 0 || errno == ENOENT;
  };
  j.record.Reset();
  bool gone = remove(name + "/" + kRecord, 0) && remove(name + "/" + kOwner, 0) && remove(name, AT_REMOVEDIR);
  if (!gone) gone = DropJournal(j.homeFd, j.home, journal);
  j.owner.Reset();
  if (!gone) {
    const int error = errno;
    Refuse<StateRefusalKind::kUnfinishedJournalLeft>({j.home, -1}, error, j.home + "/" + journal);
  }
}

// The running change's journal of `home`, made on first use. A journal made here takes, with its
// first line, the lines `first` prepares (it may link or copy files into the journal folder): they
// are flushed with it, before the journal is named, in one flush of the record and one of its folder.
Journal* JournalOf(OpenChange& r, const std::string& home,
                   const std::function<bool(Journal&, std::vector<Entry>*)>& first = nullptr) {
  for (Journal& j : r.journals)
    if (j.home == home) return &j;
  HeldHome* held = HeldForWriting(r, home);
  if (held == nullptr) return nullptr;
  const int homeFd = held->folder.get();
  const std::string folder = JournalFolderOf(home);
  // The journal of a further state folder is announced in the commit journal first, so that an
  // undo of the change finds it.
  if (!r.journals.empty() && !Append(r, r.journals.front(), Entry{.kind = Kind::kAlso, .journal = folder}))
    return nullptr;
  Journal j;
  j.home = home;
  j.homeFd = homeFd;
  // The journal exists whole and locked before anyone can reach it: made under a name of its own
  // (one that a killed run left went with the recovery the change began with) while it is the
  // change's alone (0700); its owner file made and locked; the record's first line written and
  // flushed, and the folder with it; only then opened to others (who may look up its owner, and
  // nothing else: its files are the owner's alone) and named, never over anything. Then the state
  // folder is flushed and the counter moved, before the change writes anything.
  bool ok = ::mkdirat(homeFd, kJournalMade, 0700) == 0;
  if (ok) {
    j.folder.Reset(::openat(homeFd, kJournalMade, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    ok = j.folder.get() >= 0 && ::fchmod(j.folder.get(), 0700) == 0;
  }
  if (ok) {
    j.owner.Reset(MakeJournalOwner(j.folder.get()));
    ok = j.owner.get() >= 0;
  }
  if (ok) {
    j.record.Reset(::openat(j.folder.get(), kRecord, O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
    ok = j.record.get() >= 0;
  }
  bool named = false;
  if (ok) {
    const Entry head = r.journals.empty() ? Entry{.kind = Kind::kBegin, .token = r.token}
                                          : Entry{.kind = Kind::kPart,
                                                  .token = r.token,
                                                  .journal = JournalFolderOf(r.journals.front().home)};
    std::vector<Entry> lines{head};
    if (first) ok = first(j, &lines);
    ok = ok && AppendAll(r, j, std::move(lines)) && FlushDescriptor(j.folder.get(), false) &&
         ::fchmod(j.folder.get(), 0711) == 0;
    // Closed while it is named, as every file is, and opened again by its name.
    if (ok) j.folder.Reset();
    ok = ok && RenameNoReplace(homeFd, kJournalMade, homeFd, kJournal);
    named = ok;
    if (ok) {
      j.folder.Reset(::openat(homeFd, kJournal, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      ok = j.folder.get() >= 0;
    }
    // Counted once the journal stands: a reader without the lock that saw no journal and the
    // counter as before saw no change begin.
    ok = ok && FlushDescriptor(homeFd, false) && CountChange(*held);
  }
  if (!ok) {
    const int saved = errno;
    j.folder.Reset();
    DropUnfinishedJournal(j, named ? kJournal : kJournalMade);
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

// Whether a second name for the file `st` at `rel`, in the journal, shows it to no one who cannot
// read it where it lies: the journal folder (0711) lets any account that may pass the state folder
// open a file in it by its name. True for a file only its owner may read, in a state folder only its
// owner may pass, or below folders that every account may pass; never for one others may write
// (written in place, it would change what the undo puts back).
bool LinkShowsNothing(const Journal& j, const std::string& rel, const struct stat& st) {
  if ((st.st_mode & 022) != 0) return false;
  if ((st.st_mode & 044) == 0) return true;
  struct stat home {};
  if (::fstat(j.homeFd, &home) != 0) return false;
  if ((home.st_mode & 011) == 0) return true;
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    struct stat folder {};
    if (::fstatat(j.homeFd, rel.substr(0, slash).c_str(), &folder, AT_SYMLINK_NOFOLLOW) != 0 ||
        (folder.st_mode & 011) != 011)
      return false;
  }
  return true;
}

// The line that records what stands at `rel` (below the journal's state folder) before the change
// touches it: a name that is free, or a file kept in the journal under a number. A state file is
// only ever replaced by a rename or removed, never written in place, so the old file itself is
// kept, by a second name (*linked set: that name is on disk once the journal folder is flushed);
// a copy, flushed, where a link cannot be made or would show the file to others (LinkShowsNothing).
// False with errno set.
bool Prepare(Journal& j, const std::string& full, const std::string& rel, Entry* out, bool* linked) {
  Fd parent;
  std::string name;
  const int found = OpenStateParent(j.home, j.homeFd, rel, &parent, &name);
  if (found < 0) return false;
  struct stat st {};
  if (found == 0 || ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (found != 0 && errno != ENOENT) return false;
    *out = Entry{.kind = Kind::kNew, .path = rel};
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  // What is recorded is what the undo puts back: the file itself, never what a link names, and
  // never a pipe, a device or a socket written through.
  if (!S_ISREG(st.st_mode)) return RefuseSpecial(full, st);
  Fd file(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (file.get() < 0 || ::fstat(file.get(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode)) return RefuseSpecial(full, st);
  if (static_cast<unsigned long long>(st.st_size) > kMaxSavedFile) {
    errno = EFBIG;  // the undo could not read it back
    return false;
  }
  const std::string copy = std::to_string(j.copies++);
  *out = Entry{.kind = Kind::kFile, .path = rel, .name = copy, .mode = static_cast<unsigned>(st.st_mode & 0777)};
  // The very file opened is linked, whatever the name holds by then.
  if (LinkShowsNothing(j, rel, st) && LinkUnnamedFile(file.get(), j.folder.get(), copy)) {
    *linked = true;
    return true;
  }
  SecureBuffer content;
  errno = 0;
  if (DWORD rc = ReadStateDescriptor(file.get(), {kMaxSavedFile}, &content)) {
    const int error = errno;  // the system's reason, where the read failed for one
    errno = rc == ERROR_FILE_TOO_LARGE ? EFBIG : error != 0 ? error : EIO;
    return false;
  }
  auto folder = FolderOfDescriptor(j.folder.get());
  if (!folder) return false;
  AtomicFile saved(folder, copy, 0600);
  if (!saved.ok() || !saved.Write(content.data(), content.size()) || !saved.Commit()) {
    errno = saved.error();
    return false;
  }
  return true;
}

// Records what stands at each of `paths` (absolute, below the state folder `home`) not recorded
// yet, before the change touches them: the files kept, then their lines, with one flush of the
// journal folder (where a file was linked) and one of the record; in a journal made now, with its
// first line. False with errno set: nothing of them may be touched.
bool RecordAll(OpenChange& r, const std::string& home, const std::vector<std::string>& paths) {
  bool linked = false;
  const auto prepare = [&](Journal& j, std::vector<Entry>* lines) {
    std::set<std::string> seen;
    for (const std::string& full : paths) {
      const std::string rel = RelativeTo(j, full);
      if (!PlainRelative(rel)) {
        errno = EINVAL;
        return false;
      }
      if (j.recorded.count(rel) || !seen.insert(rel).second) continue;
      Entry e;
      if (!Prepare(j, full, rel, &e, &linked)) return false;
      lines->push_back(std::move(e));
    }
    return true;
  };
  for (Journal& j : r.journals) {
    if (j.home != home) continue;
    std::vector<Entry> lines;
    if (!prepare(j, &lines)) return false;
    if (lines.empty()) return true;
    // The files linked are on disk under their names in the journal before a line names them.
    return (!linked || FlushDescriptor(j.folder.get(), false)) && AppendAll(r, j, std::move(lines));
  }
  return JournalOf(r, home, prepare) != nullptr;
}

// Saves what stands at `path` (a file's content, or its absence) before the change touches it.
bool Record(OpenChange& r, const std::string& path) {
  const std::string home = HomeOf(path);
  if (home.empty()) return true;  // not state: written once the change holds (see ProtectStateFile)
  return RecordAll(r, home, {path});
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

void Finish(OpenChange& r, Outcome outcome) {
  // What the undo does not need is let go first: an undo after a change failed for want of
  // descriptors has those to work with.
  for (Journal& j : r.journals) {
    j.record.Reset();
    j.folder.Reset();
  }
  if (outcome == Outcome::kNotCommitted) {
    // Only where the change holds the lock: a folder held without one (another account's) is not
    // its to undo.
    RecoverAllLocked(r.locks.LockedFolders());
  } else if (outcome == Outcome::kCommitted) {
    // The change holds whatever happens here: a journal that cannot go (DropJournal tries again
    // while the failure may pass) is said, and the next run's recovery removes it.
    for (size_t i = r.journals.size(); i-- > 0;) {
      if (DropJournal(r.journals[i].homeFd, r.journals[i].home)) continue;
      const int error = errno;
      try {
        Refuse<StateRefusalKind::kJournalLeft>(error, JournalFolderOf(r.journals[i].home));
      } catch (const std::bad_alloc&) {
      }
    }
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
Outcome CommitLocked(OpenChange& r) {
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
    Refuse<StateRefusalKind::kNotMadeFinal>(error, commit.home);
    return Outcome::kUnknown;
  }
  return Outcome::kCommitted;
}

}  // namespace

void StateChange::Join(StateChange* outer) {
  if (outer == nullptr) {
    outermost_ = true;
    owned_ = std::make_unique<OpenChange>();
    running_ = owned_.get();
    if (g_open == nullptr) g_open = this;
  } else {
    running_ = outer->running_;
  }
  change_ = running_;
  ++running_->depth;
  changesAtStart_ = running_->changes;
}

StateChange::StateChange() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Join(nullptr);
}

StateChange::StateChange(StateChange* open) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  Join(open);
}

bool StateChange::Begin() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  if (!outermost_) return Begun(*running_);  // a step: its outermost change holds the locks
  return TakeChangeLocks(*running_);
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
  OpenChange& r = *running_;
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
  OpenChange& r = *running_;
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
bool RecordForWriting(OpenChange& r, const std::string& full) {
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

namespace {

// Holds a write or a removal of the state file `full` (in the state folder `home`) for the open
// batch, where the change holds the exclusive lock of that folder (EPERM otherwise).
bool Hold(OpenChange& r, const std::string& home, OpenChange::HeldFile file) {
  if (r.ended || HeldForWriting(r, home) == nullptr) {
    errno = EPERM;
    return false;
  }
  r.held.push_back(std::move(file));
  return true;
}

}  // namespace

bool WriteStateFile(StateChange& change, const std::string& path, const void* data, size_t size, unsigned mode) {
  const std::string full = Absolute(path);
  const std::string home = HomeOf(full);
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    OpenChange& r = *change.running_;
    if (r.batches > 0 && !home.empty())
      return Hold(r, home, {full, SecureBuffer(static_cast<const BYTE*>(data), size), mode, false});
    if (!RecordForWriting(r, full)) return false;
  }
  if (home.empty()) return WriteFileAtomically(full, data, size, mode);
  // Its folder is flushed by the change's commit, once for every file the change wrote there.
  AtomicFile f(full, mode, FileSync::kFolderLater);
  if (f.ok() && f.Write(data, size) && f.Commit()) return true;
  errno = f.error();
  return false;
}

bool RemoveStateFile(StateChange& change, const std::string& path) {
  const std::string full = Absolute(path);
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    OpenChange& r = *change.running_;
    const std::string home = HomeOf(full);
    if (r.batches > 0 && !home.empty()) return Hold(r, home, {full, SecureBuffer(), 0, true});
    if (!RecordForWriting(r, full)) return false;
  }
  return ::unlink(full.c_str()) == 0 || errno == ENOENT;
}

namespace {

// Writes what a batch held: every file recorded first, each state folder's at once, then each new
// file written under no name, flushed and named, each removal made, in the order held. The folders
// are flushed by the change's commit. False with errno set.
bool WriteHeld(OpenChange& r, const std::vector<OpenChange::HeldFile>& held) {
  std::vector<std::pair<std::string, std::vector<std::string>>> homes;
  for (const OpenChange::HeldFile& h : held) {
    const std::string home = HomeOf(h.path);
    if (!HoldsForWriting(r, home)) {
      errno = EPERM;
      return false;
    }
    auto it = std::find_if(homes.begin(), homes.end(), [&](const auto& p) { return p.first == home; });
    if (it == homes.end()) it = homes.insert(homes.end(), {home, {}});
    it->second.push_back(h.path);
  }
  for (const auto& [home, paths] : homes)
    if (!RecordAll(r, home, paths)) return false;
  for (const OpenChange::HeldFile& h : held) {
    if (h.remove) {
      if (::unlink(h.path.c_str()) != 0 && errno != ENOENT) return false;
      continue;
    }
    AtomicFile f(h.path, h.mode, FileSync::kFolderLater);
    if (!f.ok() || !f.Write(h.data.data(), h.data.size()) || !f.Commit()) {
      errno = f.error();
      return false;
    }
  }
  return true;
}

}  // namespace

StateFileBatch::StateFileBatch(StateChange& change) : change_(change) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  first_ = change_.running_->batches++ == 0;
}

StateFileBatch::~StateFileBatch() {
  if (ended_) return;
  std::lock_guard<std::mutex> guard(ChangeMutex());
  OpenChange& r = *change_.running_;
  --r.batches;
  // Dropped unwritten: the change that wrote them does not commit as if they were written.
  if (first_ && !r.held.empty()) {
    r.held.clear();
    r.failed = true;
  }
}

bool StateFileBatch::Flush() {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  OpenChange& r = *change_.running_;
  ended_ = true;
  --r.batches;
  if (!first_) return true;  // the batch it is part of writes them
  std::vector<OpenChange::HeldFile> held = std::move(r.held);
  r.held.clear();
  if (held.empty() || WriteHeld(r, held)) return true;
  const int error = errno;
  r.failed = true;  // some may be written: the change's commit undoes them
  errno = error;
  return false;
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
  OpenChange& r = *change.running_;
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
    errno = EINVAL;  // not the state's: a change removes nothing it cannot undo
    return false;
  }
  StateChange step(change);  // a crash in the middle leaves nothing behind
  {
    std::lock_guard<std::mutex> guard(ChangeMutex());
    OpenChange& r = *step.running_;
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
  if (home.empty()) return Begun(*change->running_);
  return HeldForWriting(*change->running_, home) != nullptr;
}

OutsideFile WriteWithStateChange(StateChange& change, const std::string& path, const void* data, size_t size) {
  std::lock_guard<std::mutex> guard(ChangeMutex());
  OpenChange& r = *change.running_;
  Journal* j = nullptr;  // the user's journal, which keeps what the name held before
  BesideStateChange with;
  with.inState = [](const std::string& target) { return !HomeOf(Absolute(target)).empty(); };
  with.openFolder = [](const std::string& folderPath) {
    Fd folder;
    // So that the undo reaches it without following a link.
    return OpenFolderNoFollow(folderPath, &folder) ? ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0) : -1;
  };
  with.journal = [&] {
    j = JournalOf(r, Absolute(UserHome()));
    return j != nullptr ? j->folder.get() : -1;
  };
  with.record = [&](const BesideStateFile& file, std::string* kept) {
    Entry e{.kind = Kind::kOutside, .path = file.path, .name = file.tempName};
    e.digest = DigestOf(file.data, file.size);
    if (e.digest.size() != kDigestSize) {
      errno = ENOSYS;
      return false;
    }
    e.dev = file.dev;
    e.ino = file.ino;
    e.size = file.written;
    if (file.replaces) {
      e.oldDev = file.oldDev;
      e.oldIno = file.oldIno;
    }
    if (j == nullptr || !Append(r, *j, e)) return false;
    *kept = KeptName(e);
    return true;
  };
  return WriteBesideState(Absolute(path), data, size, with);
}

OutsideFile WriteUserFileWithStateChange(StateChange& change, const UserPath& path, const void* data, size_t size) {
  return WriteWithStateChange(change, path.native_, data, size);
}

}  // namespace platform
