#include "platform/files/heldoutput.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <new>
#include <vector>

namespace platform {

namespace {

constexpr int kMaxLinkHops = 40;
constexpr size_t kCopyPiece = 256 * 1024;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// An unnamed file in `folder`, readable and writable by the owner only: O_TMPFILE, or where the
// file system has none a file made and unlinked at once. -1 with errno set.
int OpenUnnamedFile(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)) return fd;
  std::string name = folder + "/.held-XXXXXX";
  fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

}  // namespace

bool WrittenWhereItStands(const UserPath& user) {
  std::string path = user.native_;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    // The entries of /proc/PID/fd (which /dev/stdout and /dev/fd/N lead to) stand for open
    // descriptors: whatever they reach, nothing can be put in their place.
    struct statfs fs {};
    if (statfs(FolderOf(path).c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC) return true;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return false;  // a new file, or one the writer reports
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return false;
    if (!S_ISLNK(st.st_mode)) return true;
    std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4095) + 1);
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) return false;
    const std::string next(target.data(), static_cast<size_t>(n));
    path = next[0] == '/' ? next : FolderOf(path) + "/" + next;
  }
  return false;  // a loop of links: the writer reports it
}

int OpenHoldingFile(std::string* folder) {
  const char* named = std::getenv("TMPDIR");
  *folder = named && *named ? named : "/tmp";
  return OpenUnnamedFile(*folder);
}

std::string HoldingName(const std::string& folder) { return "TMPDIR (" + folder + ")"; }

HeldOutput::HeldOutput(const UserPath& path, FileSync sync) {
  output_ = WriteUserFile(path, kUsualFileMode, sync);
  if (!output_->ok()) {
    error_ = output_->error();
    return;
  }
  // Held or not is the writer's own finding, from the descriptor it opened: the name is looked up
  // once, so nothing put in its place meanwhile is written into unchecked.
  held_ = output_->InPlace();
  if (!held_) return;
  heldFd_ = OpenHoldingFile(&holdFolder_);
  holdName_ = HoldingName(holdFolder_);
  if (heldFd_ < 0) {
    error_ = errno;
    return;
  }
  // The content is written through the descriptor (its name is one the writer takes as such) and
  // read back from the start when delivered.
  heldWriter_ = std::make_unique<AtomicFile>("/dev/fd/" + std::to_string(heldFd_));
  heldWriter_->ShowAs(holdName_);
  if (!heldWriter_->ok()) {
    error_ = heldWriter_->error();
    ::close(heldFd_);
    heldFd_ = -1;
  }
}

HeldOutput::~HeldOutput() {
  heldWriter_.reset();
  if (heldFd_ >= 0) ::close(heldFd_);
}

std::unique_ptr<AtomicFile> HeldOutput::TakeWriter() { return held_ ? std::move(heldWriter_) : std::move(output_); }

bool HeldOutput::Deliver() {
  if (!held_) return true;
  if (!output_ || heldFd_ < 0) {
    errno = error_ = EBADF;
    return false;
  }
  std::unique_ptr<char[]> piece(new (std::nothrow) char[kCopyPiece]);
  if (!piece) {
    errno = error_ = ENOMEM;
    return false;
  }
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(heldFd_, piece.get(), kCopyPiece, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = errno;
      return false;
    }
    if (n == 0) break;
    if (!output_->Write(piece.get(), static_cast<size_t>(n))) {
      errno = error_ = output_->error();
      return false;
    }
    at += n;
  }
  if (!output_->Commit()) {
    errno = error_ = output_->error();
    return false;
  }
  return true;
}

}  // namespace platform
