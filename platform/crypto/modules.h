// The program's own modules (the CAdES library, the HTTP module): where they are looked for and how
// one is opened. A module is looked for only in the running program's own tree, by its absolute
// path. The file is opened once without waiting (a FIFO or device there is refused), and must be a
// regular file no larger than a module of this build can be (known from its size before anything is
// read); its bytes are read into a sealed anonymous memory file, which nothing can change any more,
// and only that copy is checked and handed to the dynamic loader, as /proc/PID/fd/N with the
// process's own number (a name a debugger can open from its own process too): a
// module rewritten or cut short on disk after its check is never what runs, and never faults. The
// copy must be a shared object of this machine that holds all the segments it asks to have mapped.
// In the program, the SHA-256 of what the dynamic loader maps of it (LoadedDigest) must be the one
// the build recorded for it (ModuleDigest); and it is used only when its entry point hands back the
// stamp of this very build.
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
  kForeign,     // not the file this build made (the SHA-256 of its loaded part differs), or opened but without the entry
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
  bool outOfMemory = false;            // kUnloadable for want of memory (its copy, its mapping, or
                                       // the dynamic loader's), which `detail` says first
};

// Whether the dynamic loader's words for a load that failed (dlerror) mean the process had no
// memory for it: they say so, or they say the mapping of an object failed, which the loader words
// alike for no memory (an address-space limit, a full memory) and for a file on a file system
// mounted noexec, and keeps no errno for: memory, unless the object they name is such a file.
bool LoaderOutOfMemory(const std::string& words);

// `file` in each of `folders`, in order.
std::vector<std::string> ModulePaths(const std::vector<std::string>& folders, const char* file);

// Why the bytes `data` (`size` of them) of a module cannot be handed to the dynamic loader, or empty
// when they can: an ELF shared object of this machine's class, byte order and processor, with at
// least one loaded segment, whose program headers and the file contents of every segment lie inside
// the bytes. Any bytes may be given: every offset is checked before it is read.
std::string ModuleImageProblem(const unsigned char* data, size_t size);

// The SHA-256, as 64 upper-case hex digits, of what the dynamic loader reads and maps of the module
// `data`: its ELF header (the fields that locate the section headers taken as zero), its program
// headers, and the file bytes of its loaded segments and its dynamic section. Section headers and
// the sections only they describe (symbols, debug information, the debug link) are not in it, so
// stripping a module, compressing its debug information or moving it to a debug package leaves it
// unchanged, while any change to what is loaded changes it. Empty for bytes ModuleImageProblem
// refuses.
std::string LoadedDigest(const unsigned char* data, size_t size);

// Without /proc the program cannot hand a checked copy to the dynamic loader: the result is then
// kUnloadable, naming the first path, with what is missing.
//
// Opens the first of `paths` that exists (absolute paths only; a relative one is skipped, so
// nothing is searched along LD_LIBRARY_PATH or in the current folder), refuses it when its size is
// larger than a module of this build can be (the program's build sets the limit at four times its
// largest module; elsewhere 64 MiB), copies it into a sealed memory
// file, checks the copy (ModuleImageProblem and, when `digest` is given, that its LoadedDigest is that
// one), loads the copy binding all its symbols at once, and checks the stamp its `entry` hands back for `version`: the same version, a
// table of at least `size` bytes, the same build. A file that fails is closed and the next one
// tried; when none serves, the result names the first refusal (a foreign module before an
// unloadable one).
ModuleLoad OpenModule(const std::vector<std::string>& paths, const char* entry, uint32_t version, uint32_t size,
                      const char* digest = nullptr);

}  // namespace platform
