// Batches of files named once flushed: a batch (FileSync::kDeferred) is written completely first,
// with no names (or under temporary names); then NameDeferredFiles flushes each file system once,
// names them all and flushes their folders, so no final name ever holds data that are not on disk.
#pragma once

#include <string>

namespace platform {

// Names the files committed with FileSync::kDeferred: flushes each file system they are on once
// (the result checked), then names every one and flushes each folder. A flush that fails drops
// every temporary file, so that no name is given to data that may not be on disk.
// False with errno set and *failed the shown name of a file concerned (the first failure; the
// others are still named).
bool NameDeferredFiles(std::string* failed = nullptr);
// Drops the temporary files of deferred commits not yet named (a run ending early).
void DropDeferredFiles();

// True for the errors of a process (EMFILE) or a system (ENFILE) out of descriptors.
bool OutOfDescriptors(int error);
// Gives the complete files a batch keeps open without a name a temporary name each and closes
// them, and keeps no more open for the rest of the batch: called where an open found no descriptor
// free, before it is tried once more. True when a descriptor was freed; errno is left as it was.
bool ReleaseDeferredDescriptors();

}  // namespace platform
