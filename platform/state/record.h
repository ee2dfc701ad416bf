// The record of a state journal: one line per entry, each announcing a change before it is made.
// Its format is read back by the next run, so it is kept as earlier versions wrote it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace platform::state {

constexpr char kJournal[] = ".journal";
// Where a change makes its journal before the journal takes its name whole.
constexpr char kJournalMade[] = ".journal.new";
constexpr char kRecord[] = "record";
// The run that made a journal, readable by every account and locked (flock, exclusive) by that run
// for as long as it runs, so that a reader of another account tells a change still running from one
// whose run is gone by the kernel's lock; its line is the run's pid, for a person who looks.
constexpr char kOwner[] = "owner";
constexpr size_t kMaxRecord = 64u << 20;
constexpr size_t kMaxSavedFile = 256u << 20;  // as large as a state file may be
constexpr size_t kDigestSize = 32;             // SHA-256, of a file written beside the state


// What one line of a record says.
enum class Kind : char {
  kFile = 'F',     // a file whose old content is the copy `name` in the journal (mode `mode`)
  kNew = 'A',      // a name that was free
  kFolder = 'D',   // a folder made
  kAside = 'M',    // a folder set aside into the journal as `name`
  kOutside = 'O',  // (the user's journal only) a file outside the state folders written with the change
  kBegin = 'J',    // the first line of the journal that holds the change's commit point
  kPart = 'S',     // the first line of the journal of another state folder of the same change
  kAlso = 'C',     // (in the commit journal) the journal folder of another state folder the change touches
};

// One line of a record, each field named for what it is. `path` is, for kFile, kNew, kFolder and
// kAside, the path below the state folder; for kOutside, the file's absolute path (no link on the
// way), with `name` the temporary name it may have beside it, the device, inode and size of the
// file written, the device and inode of the file the name held before (0 0: none; else that file
// is kept in the journal as "keep" and the temporary name's letters), and the SHA-256 digest of
// the bytes written (absent from the lines of earlier versions). kBegin and kPart carry the
// change's `token`; kPart and kAlso the `journal` folder of the other state folder (kPart: the one
// with the commit point).
//
// On disk a line is the kind's letter, two text fields (hex) and the mode, as earlier versions
// wrote it: the fields `a` and `b` of a line hold `path`/`name` (kFile, kNew, kFolder, kAside,
// kOutside), `token` (kBegin), `journal`/`token` (kPart), `journal` (kAlso).
struct Entry {
  Kind kind = Kind::kNew;
  std::string path = {};
  std::string name = {};
  std::string token = {};
  std::string journal = {};
  unsigned mode = 0;
  unsigned long long dev = 0, ino = 0, size = 0, oldDev = 0, oldIno = 0;  // kOutside only
  std::string digest = {};  // kOutside only: binary, or empty
};

// True for a line that announces a change to undo (not one of the change's own lines).
inline bool Changes(Kind kind) {
  return kind == Kind::kFile || kind == Kind::kNew || kind == Kind::kFolder || kind == Kind::kAside ||
         kind == Kind::kOutside;
}

// The name in the journal under which a kOutside entry keeps the file its name held before.
inline std::string KeptName(const Entry& e) { return "keep" + e.name.substr(4); }

// The line of an entry, ending in a line feed.
std::string LineOf(const Entry& e);
// A path below a state folder: parts that are plain names, no "." or "..", not absolute.
bool PlainRelative(const std::string& rel);
// The entries of a record. Only a last line cut short by a crash is left out (nothing it
// announced was done); any other line that does not read whole, or names what a journal may not
// name, makes the record unreadable: false, *bad the line's number.
bool ParseRecord(const std::vector<BYTE>& bytes, std::vector<Entry>* entries, size_t* bad);

}  // namespace platform::state
