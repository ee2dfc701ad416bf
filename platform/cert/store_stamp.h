// A store folder's stamp: what the folder held at one of its change times (the digest of its index
// head, which names its certificates, and its CRLs), so that a read that finds the folder at that
// change time again knows what it holds without listing it.
//
// Every name made, renamed or removed in a folder moves the folder's change time. A stamp is
// written only by a run that listed the folder whole with its change time the same before and after
// the listing and older than its clock by a margin (so that any later change lands on a later
// time), and found the index to describe that listing exactly. The file is written in place and
// never renamed, so that writing it does not move the folder's change time it records. A change of
// the store need not touch it: the change moves the folder's time and the stamp no longer matches.
//
// The stamp is trusted only when it is a regular file owned by the folder's owner, writable by no
// one else, whole (its checksum) and of the folder as it stands (device, inode, change time).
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
  std::array<uint8_t, 20> head{};                 // SHA-1 of the index head's bytes
  std::vector<std::array<uint8_t, 20>> crls;      // the folder's CRLs, sorted
};

// The stamp of `folder`, whose state is `folder` as the caller found it (lstat or fstat): true only
// when it is trusted and describes that folder at that change time.
bool ReadFolderStamp(const std::string& folder, const struct stat& folderState, FolderStamp* out);
// Writes the stamp of `folder` in place (made when missing), for a run that owns the folder. A
// failure is not reported: without a stamp the folder is listed.
void WriteFolderStamp(const std::string& folder, const FolderStamp& stamp);

// The stamp's file format alone: `bytes` decoded into *out (false for anything damaged).
bool DecodeFolderStamp(const uint8_t* bytes, size_t size, FolderStamp* out);
std::vector<uint8_t> EncodeFolderStamp(const FolderStamp& stamp);

}  // namespace platform::cert
