// A store folder's stamp: what the folder held at one of its change times (the digest of its index
// head, which names its certificates, and its CRLs), so that a read that finds the folder at that
// change time again knows what it holds without listing it.
//
// Every name made, renamed or removed in a folder moves the folder's change time. A stamp is
// written by a run that owns the folder, listed it whole with its change time the same before and
// after the listing, found the index to describe that listing exactly, and found no stamp of that
// change time: once per change of the folder, whatever the clock says, so that the calls a run makes
// do not depend on how long ago the folder changed. A change that knew what the folder held as it
// began (its stamp, or its own listing) and brought the index along writes it too, once the change
// is made final and before its locks go: then `listed` is when the listing its knowledge descends
// from was made (or when a stamp that held by time was read). The file is made (empty) by the change
// that writes the index, and is only ever written in place, never renamed nor made by a read, so
// that writing it does not move the folder's change time it records.
//
// The stamp is trusted only when it is a regular file owned by the folder's owner, writable by no
// one else, whole (its checksum) and of the folder as it stands (device, inode, change time), and
// then used only when a later change could not have kept that change time: the folder's change time
// older than the listing by a margin (any change after it lands on a later time), or the state
// folder's change counter where it stood at the listing (no change of this program since) and that
// listing recent (a name put in by hand within the tick of the file-time clock of a change is found
// by the next listing).
// A torn or stale stamp is not used: the folder is listed, as without one.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::cert {

struct FolderStamp {
  uint64_t dev = 0, ino = 0;
  int64_t ctimeSec = 0, ctimeNsec = 0;
  // When the listing it was made from began (the clock), and the state folder's change counter then
  // (inode and count; 0 when it could not be read).
  int64_t listedSec = 0, listedNsec = 0;
  uint64_t counterIno = 0, counterCount = 0;
  std::array<uint8_t, 20> head{};                 // SHA-1 of the index head's bytes
  std::vector<std::array<uint8_t, 20>> crls;      // the folder's CRLs, sorted
};

// The stamp of `folder`, whose state is `folder` as the caller found it (lstat or fstat): true only
// when it is trusted and describes that folder at that change time.
bool ReadFolderStamp(const std::string& folder, const struct stat& folderState, FolderStamp* out);
// Writes the stamp of `folder` in place, for a run that owns the folder; nothing when the folder has
// no stamp file. A failure is not reported: without a stamp the folder is listed.
void WriteFolderStamp(const std::string& folder, const FolderStamp& stamp);

// The stamp's file format alone: `bytes` decoded into *out (false for anything damaged).
bool DecodeFolderStamp(const uint8_t* bytes, size_t size, FolderStamp* out);
std::vector<uint8_t> EncodeFolderStamp(const FolderStamp& stamp);

}  // namespace platform::cert
