#include "platform/crypto/modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>

#include "platform/crypto/digests.h"
#include "platform/base/hex.h"
#include "sigmora_build_id.h"
#include "sigmora_install_dirs.h"

// The ELF header of the object this code is linked into (set by the linker): the class, byte order
// and processor a module must share.
extern "C" const ElfW(Ehdr) __ehdr_start __attribute__((visibility("hidden")));

// The program's table of its modules' digests: file name, SHA-256, ..., null (generated with
// cmake/ModuleDigests.cmake and linked into the program only). Elsewhere the symbol stays undefined
// and its address null.
extern "C" const char* const sigmora_module_digests[] __attribute__((weak, visibility("hidden")));
// The largest file the program copies as a module (generated with the digests: a few times the
// largest module built); elsewhere undefined and its address null.
extern "C" const unsigned long long sigmora_module_size_limit __attribute__((weak, visibility("hidden")));

namespace platform {

const char* BuildId() { return SIGMORA_BUILD_ID; }

const char* ModuleDigest(const char* file) {
  if (sigmora_module_digests == nullptr || file == nullptr) return nullptr;
  for (const char* const* e = sigmora_module_digests; e[0] != nullptr && e[1] != nullptr; e += 2)
    if (std::strcmp(e[0], file) == 0) return e[1];
  return nullptr;
}

std::vector<std::string> ModuleFolders() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0 || path[0] != '/') return {};
  const std::string exe(path, static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  const std::string folder = slash == 0 ? "/" : exe.substr(0, slash);
  // The path is the kernel's, free of links, so ".." in the relative part names the real parent:
  // /usr/bin/sigmora looks in /usr/lib/sigmora.
  std::string modules = (std::filesystem::path(folder) / SIGMORA_MODULES_FROM_BINDIR).lexically_normal().string();
  if (modules.size() > 1 && modules.back() == '/') modules.pop_back();
  if (modules == folder) return {folder};
  return {folder, modules};
}

namespace {

// How a failure ranks when none of the folders serves: the most telling one is reported.
int Rank(ModuleStatus s) { return s == ModuleStatus::kForeign ? 2 : s == ModuleStatus::kUnloadable ? 1 : 0; }

// The largest file copied as a module: the program's, set by its build from the modules built with
// it; a test or tool linked with the libraries loads the tests' stand-ins, far below this default. A
// bigger file is refused from its size, before any of it is read.
uint64_t ModuleSizeLimit() {
  return &sigmora_module_size_limit != nullptr ? sigmora_module_size_limit : uint64_t{64} << 20;
}

std::string TooLarge(uint64_t size) {
  return "the file is too large for a module (" + std::to_string(size) + " bytes; at most " +
         std::to_string(ModuleSizeLimit()) + ")";
}

std::string CutShort(uint64_t size, uint64_t needed) {
  return "the file is cut short (" + std::to_string(size) + " of " + std::to_string(needed) + " bytes)";
}

// The user's file-size limit (ulimit -f) in bytes, or 0 when there is none. The copy of a module
// into memory counts against it as any write does.
uint64_t FileSizeLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

std::string OverFileSizeLimit(uint64_t size) {
  return "the file-size limit of this process (ulimit -f: " + std::to_string(FileSizeLimit()) +
         " bytes) is below the module's size (" + std::to_string(size) +
         " bytes): the module is copied into memory to be checked, and the copy counts against that limit";
}

// While it lives, SIGXFSZ is ignored: a write past the file-size limit fails with EFBIG, which is
// reported, instead of ending the process without a word.
class FileSizeSignalIgnored {
 public:
  FileSizeSignalIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    restore_ = sigaction(SIGXFSZ, &ignore, &old_) == 0;
  }
  ~FileSizeSignalIgnored() {
    if (restore_) sigaction(SIGXFSZ, &old_, nullptr);
  }
  FileSizeSignalIgnored(const FileSizeSignalIgnored&) = delete;
  FileSizeSignalIgnored& operator=(const FileSizeSignalIgnored&) = delete;

 private:
  struct sigaction old_ {};
  bool restore_ = false;
};

template <typename T>
T At(const unsigned char* data, uint64_t offset) {
  T v;
  std::memcpy(&v, data + offset, sizeof v);
  return v;
}

// A copy of the module that nobody can change any more: the open file's bytes read into an
// anonymous memory file, which is then sealed against writes, shrinking, growing and further
// changes to its seals. The file on disk may change or be cut short afterwards (an upgrade
// copying onto the same inode, a truncate): the copy checked is the copy loaded, and the dynamic
// loader never maps a page of a file that can shrink under it. -1 with `why` on failure.
int SealedCopy(int from, uint64_t size, const std::string& file, std::string& why) {
  const uint64_t fileSizeLimit = FileSizeLimit();
  if (fileSizeLimit != 0 && size > fileSizeLimit) {
    why = OverFileSizeLimit(size);
    return -1;
  }
  const FileSizeSignalIgnored quiet;
  const std::string name = "sigmora:" + file.substr(file.rfind('/') + 1);
  int fd = -1;
#ifdef MFD_NOEXEC_SEAL
  // The copy is mapped, never executed as a program: say so where the kernel asks.
  fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_NOEXEC_SEAL);
#endif
  if (fd < 0) fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) {
    why = std::string("no sealed copy of it can be made (memfd_create: ") + std::strerror(errno) + ")";
    return -1;
  }
  std::vector<char> block(1 << 16);
  uint64_t copied = 0;
  for (;;) {
    const ssize_t n = read(from, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = std::strerror(errno);
      close(fd);
      return -1;
    }
    if (n == 0) break;
    copied += static_cast<uint64_t>(n);
    // A file that grows while it is copied stops at the same limit as one too large at the start.
    if (copied > ModuleSizeLimit()) {
      why = TooLarge(copied);
      close(fd);
      return -1;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(fd, block.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EFBIG) {
        why = OverFileSizeLimit(std::max(size, copied));
        close(fd);
        return -1;
      }
      if (w <= 0) {
        why = std::string("no sealed copy of it can be made (") + std::strerror(errno) + ")";
        close(fd);
        return -1;
      }
      done += w;
    }
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    why = std::string("no sealed copy of it can be made (") + std::strerror(errno) + ")";
    close(fd);
    return -1;
  }
  return fd;
}

// The sealed copy's bytes, mapped read-only for the checks (it can no longer shrink, so no page of
// the mapping can fault).
struct Mapped {
  const unsigned char* data = nullptr;
  size_t size = 0;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  int error = 0;  // why the mapping failed (errno), 0 when it did not or the copy is empty
  explicit Mapped(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) error = errno;
    if (error != 0 || st.st_size <= 0) return;
    void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      error = errno;
      return;
    }
    data = static_cast<const unsigned char*>(p);
    size = static_cast<size_t>(st.st_size);
  }
  ~Mapped() {
    if (data != nullptr) munmap(const_cast<unsigned char*>(data), size);
  }
};

// Why /proc cannot serve the loader, or empty: the program finds its own folder as
// /proc/self/exe and hands the checked copy to the dynamic loader as /proc/PID/fd/N. A /proc that
// is mounted but belongs to a PID namespace this process is not in (a mount namespace entered
// from another container) has no /proc/self: it does not show this process.
std::string ProcProblem() {
  struct stat st;
  if (stat("/proc/self/fd", &st) == 0 && S_ISDIR(st.st_mode)) return {};
  const std::string use =
      " (the program finds its own folder as /proc/self/exe and hands the checked module to the dynamic loader as "
      "/proc/PID/fd/N)";
  struct statfs fs;
  if (statfs("/proc", &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC)
    return "/proc does not show this process: it is mounted for another PID namespace" + use;
  return "/proc is not mounted" + use;
}

// The name the dynamic loader is given for the sealed copy `fd`: /proc/PID/fd/N, with the number
// /proc itself knows this process by (its /proc/self link, right also where /proc belongs to another
// PID namespace). The loader keeps that name in its list of loaded objects, where a debugger reads
// it and opens it from its own process, to which /proc/self/fd/N would name a descriptor of its
// own. The name is used only once it is seen to lead to `fd`'s own file, so the loader maps the
// copy that was checked. Empty, with `why`, otherwise.
std::string LoaderName(int fd, std::string& why) {
  char pid[32];
  const ssize_t n = readlink("/proc/self", pid, sizeof pid - 1);
  if (n <= 0) {
    why = std::string("/proc does not name this process (readlink /proc/self: ") +
          (n < 0 ? std::strerror(errno) : "empty") + ")";
    return {};
  }
  const std::string name = "/proc/" + std::string(pid, static_cast<size_t>(n)) + "/fd/" + std::to_string(fd);
  struct stat byName, byFd;
  if (stat(name.c_str(), &byName) != 0 || fstat(fd, &byFd) != 0 || byName.st_dev != byFd.st_dev ||
      byName.st_ino != byFd.st_ino) {
    why = name + " does not lead to the checked copy of the module";
    return {};
  }
  return name;
}

// Checks and loads the sealed copy `fd` of the module at `path`. The dynamic loader knows a module
// by the name it was opened under, /proc/PID/fd/N, and would hand back that module for the next
// file opened with the same number: `keepFd` says the descriptor must stay open, for as long as the
// process runs, because the module stays mapped (loaded, or one that cannot be unloaded).
ModuleLoad Try(const std::string& path, int fd, const char* entry, uint32_t version, uint32_t size, const char* digest,
               bool& keepFd) {
  keepFd = false;
  ModuleLoad r;
  r.path = path;
  r.status = ModuleStatus::kUnloadable;
  {
    const Mapped image(fd);
    if (image.error != 0) {
      r.outOfMemory = image.error == ENOMEM;
      r.detail = std::string(r.outOfMemory ? "out of memory (" : "it cannot be mapped (") + std::strerror(image.error) + ")";
      return r;
    }
    r.detail = ModuleImageProblem(image.data, image.size);
    if (!r.detail.empty()) return r;
    // Bytes other than those this build made (damaged, another build's, the other module under
    // this one's name) are never handed to the dynamic loader: it would run their constructors, or
    // crash on tables it trusts, before any stamp could be read.
    if (digest != nullptr && LoadedDigest(image.data, image.size) != digest) {
      r.status = ModuleStatus::kForeign;
      r.detail = "the SHA-256 of what the dynamic loader maps of it differs from the one this build recorded";
      return r;
    }
  }
  const std::string name = LoaderName(fd, r.detail);
  if (name.empty()) return r;
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  std::string words;
  if (module == nullptr) {
    const char* why = dlerror();
    words = why != nullptr ? why : "";
    // The loader says it could not open the file when one of its own allocations failed: where
    // the name still leads to the checked copy, it is asked once more.
    std::string unused;
    if (words.find("No such file or directory") != std::string::npos && !LoaderName(fd, unused).empty()) {
      module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      why = module == nullptr ? dlerror() : nullptr;
      words = why != nullptr ? why : words;
    }
  }
  if (module == nullptr) {
    r.detail = words;
    r.outOfMemory = LoaderOutOfMemory(r.detail);
    // The loader names the descriptor's path; the caller names the file.
    const std::string prefix = name + ": ";
    if (r.detail.compare(0, prefix.size(), prefix) == 0) r.detail.erase(0, prefix.size());
    if (r.outOfMemory) r.detail = "out of memory (" + r.detail + ")";
    return r;
  }
  auto get = reinterpret_cast<ModuleEntry>(dlsym(module, entry));
  const ModuleStamp* stamp = get != nullptr ? get(version) : nullptr;
  if (stamp == nullptr || stamp->version != version || stamp->size < size || stamp->build == nullptr ||
      std::strcmp(stamp->build, BuildId()) != 0) {
    dlclose(module);
    if (void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
      keepFd = true;
      dlclose(still);
    }
    r.status = ModuleStatus::kForeign;
    r.detail = get == nullptr ? "it has no entry point" : "its stamp names another build";
    return r;
  }
  keepFd = true;
  r.status = ModuleStatus::kLoaded;
  r.handle = module;
  r.stamp = stamp;
  return r;
}

// Feeds `ctx` the bytes [from, from + size) of `data`, with the ELF header's section-header fields
// as `header` has them (cleared) wherever the range covers the header.
bool UpdateMasked(EVP_MD_CTX* ctx, const unsigned char* data, uint64_t from, uint64_t size, const ElfW(Ehdr) & header) {
  const uint64_t headerEnd = sizeof header;
  if (from < headerEnd) {
    const uint64_t n = std::min(size, headerEnd - from);
    if (EVP_DigestUpdate(ctx, reinterpret_cast<const unsigned char*>(&header) + from, n) != 1) return false;
    from += n;
    size -= n;
  }
  return size == 0 || EVP_DigestUpdate(ctx, data + from, size) == 1;
}

}  // namespace

bool LoaderOutOfMemory(const std::string& words) {
  std::string lower = words;
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // The loader's own words for its allocations that failed.
  for (const char* words : {"out of memory", "cannot allocate memory", "cannot create shared object descriptor",
                            "cannot create searchlist", "cannot allocate dependency", "cannot allocate symbol search list",
                            "cannot create scope list", "cannot allocate name record"})
    if (lower.find(words) != std::string::npos) return true;
  const size_t at = words.find(": failed to map segment from shared object");
  if (at == std::string::npos) return false;
  // The object the words name: a path (the module, or a library named by one) on a file system
  // mounted noexec is the other cause; a library found by its name lies in the system's folders.
  const std::string object = words.substr(0, at);
  struct statvfs fs;
  return object.find('/') == std::string::npos || statvfs(object.c_str(), &fs) != 0 || (fs.f_flag & ST_NOEXEC) == 0;
}

std::string ModuleImageProblem(const unsigned char* data, size_t size) {
  const uint64_t fileSize = size;
  if (data == nullptr || fileSize == 0) return "the file is empty";
  if (fileSize < SELFMAG || std::memcmp(data, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (fileSize < sizeof(ElfW(Ehdr))) return CutShort(fileSize, sizeof(ElfW(Ehdr)));
  const auto h = At<ElfW(Ehdr)>(data, 0);
  if (h.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS] || h.e_ident[EI_DATA] != __ehdr_start.e_ident[EI_DATA] ||
      h.e_machine != __ehdr_start.e_machine)
    return "an ELF file for another machine";
  if (h.e_type != ET_DYN) return "not a shared object";
  if (h.e_phentsize != sizeof(ElfW(Phdr)) || h.e_phnum == 0 || h.e_phnum == PN_XNUM) return "malformed program headers";
  const uint64_t headersEnd = uint64_t{h.e_phoff} + uint64_t{h.e_phnum} * sizeof(ElfW(Phdr));
  if (h.e_phoff > fileSize || headersEnd > fileSize) return CutShort(fileSize, headersEnd);
  // Every byte a segment takes from the file must be in it: the loader maps whole pages and reads
  // its tables from them, and a page past the end of a mapped file faults as SIGBUS.
  uint64_t needed = 0;
  bool loads = false;
  for (unsigned i = 0; i < h.e_phnum; ++i) {
    const auto s = At<ElfW(Phdr)>(data, h.e_phoff + uint64_t{i} * sizeof(ElfW(Phdr)));
    if (s.p_type == PT_LOAD) loads = true;
    if (s.p_filesz == 0) continue;
    if (s.p_offset > UINT64_MAX - s.p_filesz) return "malformed program headers";
    if (s.p_type == PT_LOAD && s.p_filesz > s.p_memsz) return "malformed program headers";
    needed = std::max<uint64_t>(needed, s.p_offset + s.p_filesz);
  }
  if (!loads) return "malformed program headers";
  if (needed > fileSize) return CutShort(fileSize, needed);
  return {};
}

std::string LoadedDigest(const unsigned char* data, size_t size) {
  if (!ModuleImageProblem(data, size).empty()) return {};
  // What the dynamic loader reads and maps: the ELF header, the program headers, the file bytes of
  // every loaded segment and of the dynamic section. The section headers (where the header says
  // they are, and the sections only they describe: symbols, debug information, the debug link) are
  // never read by the loader and are what packaging rewrites, so they are left out; the header's
  // fields that locate them are taken as zero, also inside the first loaded segment, which holds
  // the header.
  auto h = At<ElfW(Ehdr)>(data, 0);
  h.e_shoff = 0;
  h.e_shentsize = 0;
  h.e_shnum = 0;
  h.e_shstrndx = 0;
  static std::atomic<const EVP_MD*> kept{nullptr};
  const EVP_MD* const sha256 = FetchDigestOnce(kept, "SHA256");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const uint64_t table = uint64_t{h.e_phnum} * sizeof(ElfW(Phdr));
  bool ok = sha256 != nullptr && ctx != nullptr && EVP_DigestInit_ex(ctx, sha256, nullptr) == 1 &&
            EVP_DigestUpdate(ctx, &h, sizeof h) == 1 && EVP_DigestUpdate(ctx, data + h.e_phoff, table) == 1;
  for (unsigned i = 0; ok && i < h.e_phnum; ++i) {
    const auto s = At<ElfW(Phdr)>(data, h.e_phoff + uint64_t{i} * sizeof(ElfW(Phdr)));
    if (s.p_type == PT_LOAD || s.p_type == PT_DYNAMIC) ok = UpdateMasked(ctx, data, s.p_offset, s.p_filesz, h);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, md, &mdLen) == 1;
  EVP_MD_CTX_free(ctx);
  return ok ? HexUpper(md, mdLen) : std::string();
}

std::vector<std::string> ModulePaths(const std::vector<std::string>& folders, const char* file) {
  std::vector<std::string> paths;
  for (const std::string& folder : folders)
    if (!folder.empty()) paths.push_back((folder.back() == '/' ? folder : folder + "/") + file);
  return paths;
}

ModuleLoad OpenModule(const std::vector<std::string>& paths, const char* entry, uint32_t version, uint32_t size,
                      const char* digest) {
  ModuleLoad worst;
  const std::string proc = ProcProblem();
  if (!proc.empty()) {
    worst.status = ModuleStatus::kUnloadable;
    worst.path = paths.empty() ? std::string() : paths.front();
    worst.detail = proc;
    return worst;
  }
  for (const std::string& path : paths) {
    if (path.empty() || path[0] != '/') continue;
    if (worst.status == ModuleStatus::kMissing) worst.path = path;
    // Not blocking: a FIFO or a device at the module's name is refused, not waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    ++worst.opened;
    ModuleLoad r;
    r.path = path;
    r.status = ModuleStatus::kUnloadable;
    struct stat st;
    if (fd < 0) {
      r.detail = std::strerror(errno);
    } else if (fstat(fd, &st) != 0) {
      r.detail = std::strerror(errno);
      close(fd);
    } else if (!S_ISREG(st.st_mode)) {
      r.detail = "not a regular file";
      close(fd);
    } else if (static_cast<uint64_t>(st.st_size) > ModuleSizeLimit()) {
      r.detail = TooLarge(static_cast<uint64_t>(st.st_size));
      close(fd);
    } else {
      errno = 0;
      const int copy = SealedCopy(fd, static_cast<uint64_t>(st.st_size), path, r.detail);
      if (copy < 0 && errno == ENOMEM) {
        r.outOfMemory = true;
        r.detail = "out of memory (" + r.detail + ")";
      }
      close(fd);
      if (copy >= 0) {
        bool keepFd = false;
        r = Try(path, copy, entry, version, size, digest, keepFd);
        if (!keepFd) close(copy);
      }
    }
    r.opened = worst.opened;
    if (r.status == ModuleStatus::kLoaded) return r;
    if (Rank(r.status) > Rank(worst.status)) worst = std::move(r);
  }
  return worst;
}

}  // namespace platform
