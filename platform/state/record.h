// The record of a state journal: one line per entry, each announcing a change before it is made.
// Its format is read back by the next run, so it is kept as earlier versions wrote it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/types.h"

namespace platform::state {

constexpr char kJournal[] = ".journal";
constexpr char kRecord[] = "record";
constexpr size_t kMaxRecord = 64u << 20;
constexpr size_t kMaxSavedFile = 256u << 20;  // as large as a state file may be
constexpr size_t kDigestSize = 32;             // SHA-256, of a file written beside the state


// One line of a record. Changes: 'F' a file whose old content is the copy `b` (mode `mode`),
// 'A' a name that was free, 'D' a folder made, 'M' a folder set aside as `b`; `a` is the path
// below the state folder. 'O' (only in the user's journal): a file outside the state folders
// written with the change, `a` its absolute path (no link on the way), `b` the temporary name it
// may have beside it; the line ends with the device, inode and size of the file written, the
// device and inode of the file the name held before (0 0: none; else that file is kept in the
// journal as "keep" and the temporary name's letters), and the SHA-256 digest of the bytes
// written (absent from the lines of earlier versions). The change's own lines: 'J' (first line
// of the journal that holds the change's commit point; `a` its token), 'S' (first line of the
// journal of another state folder of the same change: `a` the folder of that commit journal, `b`
// its token), 'C' (in the commit journal: `a` the journal folder of another state folder the
// change touches).
struct Entry {
  char kind = 0;
  std::string a, b;
  unsigned mode = 0;
  unsigned long long dev = 0, ino = 0, size = 0, oldDev = 0, oldIno = 0;  // 'O' only
  std::string digest = {};  // 'O' only: binary, or empty
};

inline bool Changes(char kind) { return kind == 'F' || kind == 'A' || kind == 'D' || kind == 'M' || kind == 'O'; }

// The name in the journal under which an 'O' entry keeps the file its name held before.
inline std::string KeptName(const Entry& e) { return "keep" + e.b.substr(4); }

// The line of an entry, ending in a line feed.
std::string LineOf(const Entry& e);
// A path below a state folder: parts that are plain names, no "." or "..", not absolute.
bool PlainRelative(const std::string& rel);
// The entries of a record. Only a last line cut short by a crash is left out (nothing it
// announced was done); any other line that does not read whole, or names what a journal may not
// name, makes the record unreadable: false, *bad the line's number.
bool ParseRecord(const std::vector<BYTE>& bytes, std::vector<Entry>* entries, size_t* bad);

}  // namespace platform::state
