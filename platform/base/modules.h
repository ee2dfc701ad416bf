// The program's own modules (the CAdES library, the HTTP module): where they are looked for and how
// one is opened. A module is looked for only in the running program's own tree, by its absolute
// path; the file is opened once, checked to be a shared object of this machine that holds all the
// segments it asks to have mapped (a file cut short would otherwise kill the process with SIGBUS
// when the dynamic loader touches the missing pages), and that same open file is handed to the
// dynamic loader. In the program, the file's SHA-256 must be the one the build recorded for it
// (ModuleDigest), checked through that descriptor before the dynamic loader reads any of it; and it
// is used only when its entry point hands back the stamp of this very build.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// What a module's entry point hands back first, before its own table: the table's version and
// size and the identity of the build the module was made in (BuildId() of that build).
struct ModuleStamp {
  uint32_t version;
  uint32_t size;
  const char* build;
};

// A module's entry point: its stamp when `version` is the table version it was built with, else null.
using ModuleEntry = const ModuleStamp* (*)(uint32_t version);

// The identity of this build; a module carries the one of the build that made it.
const char* BuildId();

// The SHA-256 (64 upper-case hex digits) of the module `file` as this build made and installs it,
// or null where none is recorded: the program carries the digests of the modules built with it
// (generated when they are linked); a test or a tool linked with the libraries carries none.
const char* ModuleDigest(const char* file);

// The folders a module is looked for in, in order: the folder of the running file (the kernel's
// /proc/self/exe, symbolic links resolved, whatever name the program was started under; the build
// tree keeps the modules there), then the install's module folder, reached from that folder by the
// relative path fixed when the build was configured (../lib/sigmora for the default layout).
// Empty when the running file cannot be named.
std::vector<std::string> ModuleFolders();

enum class ModuleStatus {
  kLoaded,
  kMissing,     // in none of the folders
  kUnloadable,  // found, but not a loadable file of this machine (cut short, not ELF, ...) or the
                // dynamic loader refused it (a library it needs is missing, ...)
  kForeign,     // not the file this build made (its SHA-256 differs), or opened but without the entry
                // point, or from another build or table version
};

struct ModuleLoad {
  ModuleStatus status = ModuleStatus::kMissing;
  void* handle = nullptr;              // kLoaded: the module, open for the life of the process
  const ModuleStamp* stamp = nullptr;  // kLoaded: what its entry point handed back
  std::string path;                    // the file loaded, the one refused, or (kMissing) the last
                                       // place it was looked for
  std::string detail;                  // why it was refused (the dynamic loader's text, or ours)
  int opened = 0;                      // files handed to the dynamic loader
};

// `file` in each of `folders`, in order.
std::vector<std::string> ModulePaths(const std::vector<std::string>& folders, const char* file);

// Why the open file `fd` cannot be handed to the dynamic loader, or empty when it can: it must be a
// regular file, an ELF shared object of this machine's class, byte order and processor, whose
// program headers and the file contents of every segment lie inside the file.
std::string ModuleFileProblem(int fd);

// The SHA-256 of the open file `fd`, read through the descriptor from its first byte to its end,
// as 64 upper-case hex digits; empty when it cannot be read.
std::string FileDigest(int fd);

// Opens the first of `paths` that exists (absolute paths only; a relative one is skipped, so
// nothing is searched along LD_LIBRARY_PATH or in the current folder), checks it (ModuleFileProblem
// and, when `digest` is given, that its SHA-256 is that one), loads that open file binding all its
// symbols at once, and checks the stamp its `entry` hands back for `version`: the same version, a
// table of at least `size` bytes, the same build. A file that fails is closed and the next one
// tried; when none serves, the result names the first refusal (a foreign module before an
// unloadable one).
ModuleLoad OpenModule(const std::vector<std::string>& paths, const char* entry, uint32_t version, uint32_t size,
                      const char* digest = nullptr);

}  // namespace platform
