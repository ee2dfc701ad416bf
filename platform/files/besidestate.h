// A file outside the state folders (a request file) written as part of a change of the state: written
// whole under no name, recorded by the change with its device, inode, size and content, then named;
// what the name held before goes by a second name into the change's journal folder, for an undo to
// put back. The change is reached only through BesideStateChange, so this writer knows nothing of
// journals or locks.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace platform {

enum class OutsideFile {
  kWritten,     // part of the running change: it stands, on disk, and goes with an undo
  kLater,       // not written: the caller writes it once the change has committed
  kCannotOpen,  // not written: its folder or name cannot be had (errno set)
  kFailed,      // not written (errno set); the change must not commit
};

// The file as the change records it, before it is named.
struct BesideStateFile {
  std::string path;      // its folder as it is really named, and its name
  std::string tempName;  // the second name it is given in its folder, for the exchange
  const void* data = nullptr;
  size_t size = 0;       // what it holds
  unsigned long long dev = 0, ino = 0, written = 0;  // the file written: device, inode, size
  bool replaces = false;  // the name held a file: its device and inode
  unsigned long long oldDev = 0, oldIno = 0;
};

// What the writer needs of the change it is part of.
struct BesideStateChange {
  // True when `path` (absolute, its links resolved) lies in a state folder: not written here.
  std::function<bool(const std::string& path)> inState;
  // Opens the folder `path` without following a link on the way: its descriptor (the caller's to
  // close), or -1 with errno set.
  std::function<int(const std::string& path)> openFolder;
  // The change's journal folder, made on first use: its descriptor (the change's), or -1 with errno set.
  std::function<int()> journal;
  // Records `file` in the journal, on disk, before it is named; *kept: the name the old content is
  // given in the journal folder. False with errno set.
  std::function<bool(const BesideStateFile& file, std::string* kept)> record;
};

// Writes `size` bytes as the whole content of `path` as a step of `change`. What the name holds is
// written as AtomicFile writes it (a link's final target; a file replaced keeps its owner, group and
// mode). kLater where the file cannot be part of a change: a descriptor name or a device, a file
// inside a state folder, a file system without unnamed files, or a file to replace on another file
// system than the journal's.
OutsideFile WriteBesideState(const std::string& path, const void* data, size_t size, const BesideStateChange& change);

}  // namespace platform
