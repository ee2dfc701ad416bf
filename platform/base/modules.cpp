#include "platform/base/modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/base/digests.h"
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

bool ReadAt(int fd, void* to, size_t size, off_t at) {
  auto* p = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = pread(fd, p, size, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    at += n;
  }
  return true;
}

std::string CutShort(uint64_t size, uint64_t needed) {
  return "the file is cut short (" + std::to_string(size) + " of " + std::to_string(needed) + " bytes)";
}

// Checks and loads the open file `fd`. The dynamic loader knows a module by the name it was opened
// under, /proc/self/fd/N, and would hand back that module for the next file opened with the same
// number: `keepFd` says the descriptor must stay open, for as long as the process runs, because
// the module stays mapped (loaded, or one that cannot be unloaded).
ModuleLoad Try(const std::string& path, int fd, const char* entry, uint32_t version, uint32_t size, const char* digest,
               bool& keepFd) {
  keepFd = false;
  ModuleLoad r;
  r.path = path;
  r.status = ModuleStatus::kUnloadable;
  r.detail = ModuleFileProblem(fd);
  if (!r.detail.empty()) return r;
  // Bytes other than those this build made (damaged, another build's, the other module under this
  // one's name) are never handed to the dynamic loader: it would run their constructors, or crash
  // on tables it trusts, before any stamp could be read.
  if (digest != nullptr) {
    const std::string found = FileDigest(fd);
    if (found.empty()) {
      r.detail = "its contents cannot be read";
      return r;
    }
    if (found != digest) {
      r.status = ModuleStatus::kForeign;
      r.detail = "its SHA-256 differs from the one this build recorded";
      return r;
    }
  }
  // The file just checked, through its descriptor: not whatever the path names by now.
  char self[64];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  void* module = dlopen(self, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* why = dlerror();
    r.detail = why != nullptr ? why : "";
    // The loader names the descriptor's path; the caller names the file.
    const std::string prefix = std::string(self) + ": ";
    if (r.detail.compare(0, prefix.size(), prefix) == 0) r.detail.erase(0, prefix.size());
    return r;
  }
  auto get = reinterpret_cast<ModuleEntry>(dlsym(module, entry));
  const ModuleStamp* stamp = get != nullptr ? get(version) : nullptr;
  if (stamp == nullptr || stamp->version != version || stamp->size < size || stamp->build == nullptr ||
      std::strcmp(stamp->build, BuildId()) != 0) {
    dlclose(module);
    if (void* still = dlopen(self, RTLD_NOW | RTLD_NOLOAD)) {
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

}  // namespace

std::string ModuleFileProblem(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  if (fileSize == 0) return "the file is empty";
  ElfW(Ehdr) h;
  if (fileSize < SELFMAG || !ReadAt(fd, h.e_ident, SELFMAG, 0) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0)
    return "not an ELF file";
  if (fileSize < sizeof h) return CutShort(fileSize, sizeof h);
  if (!ReadAt(fd, &h, sizeof h, 0)) return std::strerror(errno);
  if (h.e_ident[EI_CLASS] != __ehdr_start.e_ident[EI_CLASS] || h.e_ident[EI_DATA] != __ehdr_start.e_ident[EI_DATA] ||
      h.e_machine != __ehdr_start.e_machine)
    return "an ELF file for another machine";
  if (h.e_type != ET_DYN) return "not a shared object";
  if (h.e_phentsize != sizeof(ElfW(Phdr)) || h.e_phnum == 0 || h.e_phnum == PN_XNUM) return "malformed program headers";
  const uint64_t headersEnd = uint64_t{h.e_phoff} + uint64_t{h.e_phnum} * sizeof(ElfW(Phdr));
  if (h.e_phoff > fileSize || headersEnd > fileSize) return CutShort(fileSize, headersEnd);
  std::vector<ElfW(Phdr)> segments(h.e_phnum);
  if (!ReadAt(fd, segments.data(), segments.size() * sizeof(ElfW(Phdr)), static_cast<off_t>(h.e_phoff)))
    return std::strerror(errno);
  // Every byte a segment takes from the file must be in it: the loader maps whole pages and reads
  // its tables from them, and a page past the end of a mapped file faults as SIGBUS.
  uint64_t needed = 0;
  for (const ElfW(Phdr) & s : segments) {
    if (s.p_filesz == 0) continue;
    if (s.p_offset > UINT64_MAX - s.p_filesz) return "malformed program headers";
    if (s.p_type == PT_LOAD && s.p_filesz > s.p_memsz) return "malformed program headers";
    needed = std::max<uint64_t>(needed, s.p_offset + s.p_filesz);
  }
  if (needed > fileSize) return CutShort(fileSize, needed);
  return {};
}

std::string FileDigest(int fd) {
  static const EVP_MD* const sha256 = FetchDigest("SHA256");
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = sha256 != nullptr && ctx != nullptr && EVP_DigestInit_ex(ctx, sha256, nullptr) == 1;
  std::vector<unsigned char> block(1 << 16);
  for (off_t at = 0; ok;) {
    const ssize_t n = pread(fd, block.data(), block.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(n)) == 1;
    at += n;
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
  for (const std::string& path : paths) {
    if (path.empty() || path[0] != '/') continue;
    if (worst.status == ModuleStatus::kMissing) worst.path = path;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
    ++worst.opened;
    ModuleLoad r;
    if (fd < 0) {
      r.path = path;
      r.status = ModuleStatus::kUnloadable;
      r.detail = std::strerror(errno);
    } else {
      bool keepFd = false;
      r = Try(path, fd, entry, version, size, digest, keepFd);
      if (!keepFd) close(fd);
    }
    r.opened = worst.opened;
    if (r.status == ModuleStatus::kLoaded) return r;
    if (Rank(r.status) > Rank(worst.status)) worst = std::move(r);
  }
  return worst;
}

}  // namespace platform
