// The state folders as a change and a reader reach them: where they are, the checks that no other
// account could have changed them, and walks below them that never follow a link (their locks are
// in locks.h).
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <utility>
#include <vector>

#include "platform/files/descriptor.h"

namespace platform::state {

using platform::Fd;
using platform::IsFile;

// `path` made absolute against the current folder, in one spelling: no doubled or trailing slash,
// no "." part, and a path below the user's state folder named below the machine's when the two are
// one folder (another name of it, a link): one folder is one state folder, under any name.
std::string Absolute(const std::string& path);
// The state folders, in the order their locks are taken: the machine's, then the user's.
std::vector<std::string> Homes();
// The state folder `path` lies in (the innermost); empty for a path outside them.
std::string HomeOf(const std::string& path);
std::string JournalFolderOf(const std::string& home);

// Refuses a folder of the state that another account could change (its status `st`, open as `fd`,
// or -1 when it is not open): one not owned by this account or root, one others may write (a
// sticky bit does not help: the owner of a name there may still move it away), one its group may
// write unless that group is the owner's private group, one whose access control list (or the
// default list its new entries inherit) grants write to another account or a group not the
// owner's alone. The line names the folder, its owner and mode, the grant, and what mends it.
bool SafeFolder(const std::string& path, const struct stat& st, int fd = -1);
// Checks the folder open as `fd` (see SafeFolder).
bool SafeFolderAt(const std::string& path, int fd);
// Checks the folders one and two levels below the state folder open as `home` (stores and keys,
// each store and container); the journal has checks of its own. With `links`, a link where such a
// folder stands is refused as well, with the line a change gives (a reader walks as a writer).
bool SafeFoldersBelow(const std::string& path, int home, int depth = 2, bool links = false);
// A listing of the folder open as `folder`, read through a copy of its descriptor (the caller
// closes it with closedir); null with errno set when no copy or listing can be had.
DIR* ListFolder(int folder);
// SafeFoldersBelow with links refused, made once per process and state folder (by its identity):
// what the run itself changes there it makes safe, and no other account can change it.
bool SafeStateFolderOnce(const std::string& path, int home);
// The line of a link (or a file) where a state folder stands: false, errno EPERM.
bool RefuseLinkedFolder(const std::string& path);

// Opens the folder that holds `rel` below the state folder open as `home`, never through a link.
// 1: *parent open and *name the last part; 0: a folder on the way is gone; -1: a part is a link
// or not a folder (errno ELOOP or ENOTDIR), or a folder could not be opened (errno says why: no
// descriptor free, no memory, an I/O error).
int OpenParent(int home, const std::string& rel, Fd* parent, std::string* name);
// OpenParent for a change: each folder on the way is checked (SafeFolder), and a link or a file
// on the way is refused with a line that names it. 1, 0 or -1 as OpenParent.
int OpenStateParent(const std::string& home, int homeFd, const std::string& rel, Fd* parent, std::string* name);
// Opens the folder at the absolute path `path` without following a link on the way: a link
// fails with ELOOP or ENOTDIR.
bool OpenFolderNoFollow(const std::string& path, Fd* folder);
// Refuses to write a state file that is a link, a pipe, a device or a socket.
bool RefuseSpecial(const std::string& path, const struct stat& st);

}  // namespace platform::state
