// Reading our state files (hives, stores, key containers) whole and safely: a FIFO or a device
// planted in a state folder fails at once instead of hanging the reader or feeding it without end,
// and a file larger than its kind may be fails before anything is read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/base/securebuffer.h"
#include "platform/base/types.h"

namespace platform {

class StateView;

struct StateFileOptions {
  size_t maxSize;           // a larger file fails with ERROR_FILE_TOO_LARGE
  bool noFollow = false;    // a symbolic link at the path fails (ERROR_FILE_INVALID) instead of being followed
};

// Reads the regular file at `path` whole into *out, through `view` (a read or a change of this
// process): only while the view holds the state folder the file lies in (StateView::Covers; a file
// of no state folder is read under any view), else ERROR_INVALID_STATE and nothing is read, so that
// the read a file is part of shows at the call and no state file is read outside one. Returns 0, or
// the Win32 code of the failure: the open's (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ...),
// ERROR_FILE_INVALID for anything that is not a regular file, ERROR_FILE_TOO_LARGE above the limit,
// ERROR_READ_FAULT for a failed read. The file is opened without blocking (a FIFO never waits for a
// writer) and never as a terminal.
DWORD ReadStateFile(const StateView& view, const std::string& path, const StateFileOptions& options,
                    std::vector<BYTE>* out);
// The same into a wiped buffer, for files that hold secrets (no copy is left in freed memory).
DWORD ReadStateFile(const StateView& view, const std::string& path, const StateFileOptions& options, SecureBuffer* out);
// The same of a file already open, read from its start (`noFollow` does not apply): the state
// layer's own reads of what it holds locked itself (a journal's record, a file a change saves).
DWORD ReadStateDescriptor(int fd, const StateFileOptions& options, std::vector<BYTE>* out);
DWORD ReadStateDescriptor(int fd, const StateFileOptions& options, SecureBuffer* out);

}  // namespace platform
