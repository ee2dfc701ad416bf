/*
 * Reads a whole file into a plain or a wiped buffer, from a path or from a descriptor already
 * open. The path calls first ask the view whether it covers the file; the descriptor calls make no
 * such check and rewind instead. Both then share one course: the descriptor is checked and
 * measured, the buffer sized from that, and the bytes read up to that size. The output is cleared
 * first, so a failure leaves it empty.
 */
#include "platform/state/statefile.h"

#include "platform/state/stateread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/errors.h"
#include "platform/base/oserror.h"
#include "platform/files/descriptor.h"

namespace platform {
namespace {

// The state file `path` opened for reading (never blocking, never as a terminal), closed on every
// path.
Fd OpenStateFile(const std::string& path, bool noFollow) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (noFollow) flags |= O_NOFOLLOW;
  return Fd(::open(path.c_str(), flags));
}

// Opens and checks the file; on success *size is its length.
DWORD Open(const StateFileOptions& options, const Fd& fd, size_t* size) {
  // A failed open or duplication is reported here and not where it happened, so errno must reach
  // this line unchanged.
  if (fd.get() < 0) {
    return errno == ELOOP && options.noFollow ? ERROR_FILE_INVALID : ErrorFromErrno(errno, ERROR_CANTOPEN);
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return ErrorFromErrno(errno, ERROR_CANTREAD);
  if (!S_ISREG(st.st_mode)) return ERROR_FILE_INVALID;
  // The limit is inclusive: with maxSize 100, a file of 100 bytes passes and one of 101 fails
  // before a buffer is allocated.
  if (static_cast<uint64_t>(st.st_size) > options.maxSize) return ERROR_FILE_TOO_LARGE;
  *size = static_cast<size_t>(st.st_size);
  return 0;
}

// Reads up to `size` bytes; *got is what the file held (less when it shrank meanwhile).
DWORD ReadAll(int fd, BYTE* data, size_t size, size_t* got) {
  *got = 0;
  // One read may return less than asked, so it repeats. With size 10, reads of 6 and then 0 end
  // with *got 6, still a success; bytes appended after the size was taken are not read.
  while (*got < size) {
    ssize_t n = ::read(fd, data + *got, size - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ErrorFromErrno(errno, ERROR_READ_FAULT);
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return 0;
}

DWORD ReadBytes(const Fd& fd, const StateFileOptions& options, std::vector<BYTE>* out) {
  out->clear();
  size_t size = 0;
  if (DWORD rc = Open(options, fd, &size)) return rc;
  out->resize(size);
  size_t got = 0;
  if (DWORD rc = ReadAll(fd.get(), out->data(), size, &got)) {
    out->clear();
    return rc;
  }
  out->resize(got);
  return 0;
}

DWORD ReadSecret(const Fd& fd, const StateFileOptions& options, SecureBuffer* out) {
  out->clear();
  size_t size = 0;
  if (DWORD rc = Open(options, fd, &size)) return rc;
  // An empty file is a success, with *out left cleared.
  if (size == 0) return 0;
  SecureBuffer buffer(size);
  size_t got = 0;
  if (DWORD rc = ReadAll(fd.get(), buffer.writable(), size, &got)) return rc;
  *out = got == size ? std::move(buffer) : SecureBuffer(buffer.data(), got);
  return 0;
}

// Reads the file open as `fd` from its start, through a descriptor of its own, with `read`.
template <typename Out>
DWORD ReadFromStart(int fd, const StateFileOptions& options, Out* out, DWORD (*read)(const Fd&, const StateFileOptions&, Out*)) {
  // The duplicate shares its file offset with `fd`, so the rewind and the read move the caller's
  // position too. When duplication fails the seek is skipped, and `read` reports the error.
  const Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (copy.get() >= 0 && ::lseek(copy.get(), 0, SEEK_SET) != 0) {
    out->clear();
    return ErrorFromErrno(errno, ERROR_READ_FAULT);
  }
  return read(copy, options, out);
}

}  // namespace

DWORD ReadStateFile(const StateView& view, const std::string& path, const StateFileOptions& options,
                    std::vector<BYTE>* out) {
  if (!view.Covers(path)) {
    out->clear();
    return ERROR_INVALID_STATE;
  }
  return ReadBytes(OpenStateFile(path, options.noFollow), options, out);
}

DWORD ReadStateFile(const StateView& view, const std::string& path, const StateFileOptions& options,
                    SecureBuffer* out) {
  if (!view.Covers(path)) {
    out->clear();
    return ERROR_INVALID_STATE;
  }
  return ReadSecret(OpenStateFile(path, options.noFollow), options, out);
}

DWORD ReadStateDescriptor(int fd, const StateFileOptions& options, std::vector<BYTE>* out) {
  return ReadFromStart(fd, options, out, &ReadBytes);
}

DWORD ReadStateDescriptor(int fd, const StateFileOptions& options, SecureBuffer* out) {
  return ReadFromStart(fd, options, out, &ReadSecret);
}

}  // namespace platform
