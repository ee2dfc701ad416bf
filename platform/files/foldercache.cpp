/*
 * Keeps a process-wide list of weak references to open folders, so that callers of OpenFolder
 * asking for one folder share a descriptor while any of them holds it. Lookups go by device and
 * inode, not by name. The last owner's release closes the descriptor, and a later lookup sweeps
 * out the dead entry. FlushFolder goes through the same list.
 */
#include "platform/files/foldercache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <new>
#include <vector>

namespace platform {

std::string FolderOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash == 0 ? 1 : slash);
}

// A path that ends in a slash gives an empty name.
std::string NameOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool FlushDescriptor(int fd, bool whole) { return (whole ? syncfs(fd) : fsync(fd)) == 0; }

bool FlushFolder(const std::string& path) {
  auto folder = OpenFolder(path);
  return folder && FlushDescriptor(folder->fd(), false);
}

FolderHandle::~FolderHandle() { ::close(fd_); }

namespace {

std::mutex g_foldersMutex;
std::vector<std::weak_ptr<FolderHandle>> g_folders;

// The open folder with this identity, when one is; expired handles are dropped on the way.
std::shared_ptr<FolderHandle> FindFolder(const struct stat& st) {
  std::shared_ptr<FolderHandle> found;
  g_folders.erase(std::remove_if(g_folders.begin(), g_folders.end(),
                                 [&](const std::weak_ptr<FolderHandle>& w) {
                                   auto open = w.lock();
                                   if (open && !found && open->Is(st)) found = open;
                                   return !open;
                                 }),
                  g_folders.end());
  return found;
}

}  // namespace

std::shared_ptr<FolderHandle> OpenFolder(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::lock_guard<std::mutex> hold(g_foldersMutex);
    if (auto found = FindFolder(st)) return found;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (fstat(fd, &st) != 0) {
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return nullptr;
  }
  // Another thread may have listed the same folder during the open above, so the list is searched
  // again under the lock, by the identity fstat gave.
  std::lock_guard<std::mutex> hold(g_foldersMutex);
  try {
    if (auto found = FindFolder(st)) {
      ::close(fd);
      return found;
    }
    auto made = std::make_shared<FolderHandle>(fd, st);
    g_folders.push_back(made);
    return made;
  } catch (const std::bad_alloc&) {
    ::close(fd);
    errno = ENOMEM;
    return nullptr;
  }
}

std::shared_ptr<FolderHandle> FolderOfDescriptor(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return nullptr;
  // The copy is numbered 3 or higher, so it never lands on a standard stream; the caller still
  // owns `fd`.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return nullptr;
  try {
    // This handle is not entered in g_folders, so OpenFolder does not find it.
    return std::make_shared<FolderHandle>(copy, st);
  } catch (const std::bad_alloc&) {
    ::close(copy);
    errno = ENOMEM;
    return nullptr;
  }
}

}  // namespace platform
