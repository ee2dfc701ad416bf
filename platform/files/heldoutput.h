// Outputs whose content may still be refused after it was produced (the content of a signed
// message before its signatures are checked, a decryption before its last block is), and the
// question of whether a name can be replaced at all.
//
// A regular file is replaced through a temporary file (platform::AtomicFile), so a refusal leaves it
// as it was. Anything else is written where it stands: a pipe, a FIFO, a device, a descriptor
// name such as /dev/stdout. For those the content is held in an unnamed temporary file in $TMPDIR
// (/tmp without it; O_TMPFILE, or created and unlinked at once; mode 0600) and copied to the output
// only when the caller delivers it, so that a reader never sees content that failed its check. The
// file holds as much as the content is long and goes with the process, whatever ends it.
#pragma once

#include <memory>
#include <string>

#include "platform/files/atomicfile.h"
#include "platform/files/userfiles.h"

namespace platform {

// True when the user's name `path` is not a regular file reached through names that can be
// replaced: a descriptor name (/dev/stdout, /dev/fd/N, /proc/self/fd/N, also through links), a
// pipe, a FIFO, a device or a socket. A name that does not exist yet is a new file: false.
bool WrittenWhereItStands(const UserPath& path);

// An unnamed file in $TMPDIR (/tmp without it) open for reading and writing, mode 0600, which goes
// with the process: the one place a content is held until it may be delivered, or held to be read
// again. -1 with errno set; *folder is the folder tried either way.
int OpenHoldingFile(std::string* folder);
// How reports name that folder: "TMPDIR (/tmp)", so that the user knows which setting it is.
std::string HoldingName(const std::string& folder);

class HeldOutput {
 public:
  // Opens the output `path`, and the held temporary file when it is written where it stands; a
  // replaced file is committed with `sync`.
  explicit HeldOutput(const UserPath& path, FileSync sync = FileSync::kEach);
  ~HeldOutput();
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;

  // Before TakeWriter: false when the output itself could not be opened (errno in error()).
  bool opened() const { return output_ && output_->ok(); }
  // False when the output is held and the temporary file could not be made (errno in error(); the
  // folder in holdFolder()).
  bool ok() const { return opened() && (!held() || heldFd_ >= 0); }
  int error() const { return error_; }
  // The output was refused for a link or a file another account planted (see AtomicFile).
  Planted plantedLink() const { return output_ ? output_->PlantedLinkRefused() : Planted::kNone; }
  bool held() const { return held_; }
  const std::string& holdFolder() const { return holdFolder_; }
  // The folder as reports name it (HoldingName).
  const std::string& holdName() const { return holdName_; }

  // The writer of the content, once: the output's own when it is a replaced file, else the held
  // temporary file's (its reports name the folder as holdName()).
  std::unique_ptr<AtomicFile> TakeWriter();
  // After the writer committed: held content is copied to the output, which is then closed; a
  // replaced file has its name already and nothing is done. False with errno set (error() too).
  bool Deliver();

 private:
  std::unique_ptr<AtomicFile> output_;
  std::unique_ptr<AtomicFile> heldWriter_;
  bool held_ = false;
  int heldFd_ = -1;
  int error_ = 0;
  std::string holdFolder_;
  std::string holdName_;
};

}  // namespace platform
