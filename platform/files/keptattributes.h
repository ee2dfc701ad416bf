// What an edit keeps of the file it replaces, besides its mode, owner and group: its extended
// attributes, the access ACL among them. The ACL is kept as the extended attribute it is stored in
// (system.posix_acl_access), copied with the others by one rule rather than through the ACL
// library: the kernel checks and takes it as setfacl's own call would.
#pragma once

#include <string>

namespace platform {

// Gives the open file `to` every extended attribute of the file named `from` (a link at the end of
// the name is not followed), and removes from it an access ACL that `from` does not have (one the
// folder's default ACL gave the new file). An attribute that cannot be set refuses the copy: false,
// errno set and *failed its name. Two kinds are not copied, by design:
// - security.ima and security.evm, the kernel's own measure and seal of a file's content and
//   attributes: a new content gets its own from the kernel, never the old one's;
// - an attribute the new file already holds with the same value (a security module's label, which
//   the kernel gives a new file by the folder's rule, and which an ordinary account may not set):
//   nothing is lost there.
// Anything else that cannot be set (security.* or trusted.* without the privilege, a file system
// that takes no such attribute, no room left for it) is a refusal, never a silent loss. A file
// system without extended attributes has none to keep: true.
bool KeepAttributes(const std::string& from, int to, std::string* failed);
// The same from the open file `from`.
bool KeepAttributesOf(int from, int to, std::string* failed);

}  // namespace platform
