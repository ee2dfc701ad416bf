#include "platform/base/prefault.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform {
namespace {

uintptr_t PageSize() {
  static const uintptr_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? static_cast<uintptr_t>(s) : uintptr_t{4096};
  }();
  return size;
}

// Asks for the pages of [begin, end) to be mapped; a kernel that does not know the request (or a
// range it refuses) leaves them to be faulted in as they are touched.
void Populate(uintptr_t begin, uintptr_t end, int advice) {
  const uintptr_t page = PageSize();
  begin &= ~(page - 1);
  end = (end + page - 1) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, advice);
}

// The program itself (the first object, with no name) and the crypto library: their segments that
// are not writable (code and constant data) to be read, and the writable data beyond the part made
// read-only after relocation (that part the relocations wrote already) to be written.
int PopulateObject(dl_phdr_info* info, size_t, void*) {
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const char* base = std::strrchr(name, '/');
  base = base != nullptr ? base + 1 : name;
  if (*name != 0 && std::strncmp(base, "libcrypto.so", 12) != 0) return 0;
  uintptr_t relroEnd = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_GNU_RELRO) relroEnd = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t end = begin + ph.p_memsz;
    if ((ph.p_flags & PF_W) == 0) {
      Populate(begin, end, MADV_POPULATE_READ);
    } else {
      // Whole pages only: the page the read-only part ends in was written already.
      if (relroEnd > begin) begin = (relroEnd + PageSize() - 1) & ~(PageSize() - 1);
      Populate(begin, end, MADV_POPULATE_WRITE);
    }
  }
  return 0;
}

}  // namespace

void PrefaultStartPages(size_t heapBytes) {
  ::dl_iterate_phdr(PopulateObject, nullptr);
  if (heapBytes == 0) return;
  // The heap from a small block on to its present end: what the allocator has taken from the
  // system so far and hands out next.
  void* probe = std::malloc(1);
  if (probe == nullptr) return;
  const auto from = reinterpret_cast<uintptr_t>(probe);
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  std::free(probe);
  if (end > from && end - from <= heapBytes) Populate(from, end, MADV_POPULATE_WRITE);
}

}  // namespace platform
