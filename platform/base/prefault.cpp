#include "platform/base/prefault.h"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// The address sanitizer brings an allocator of its own.
#if defined(__SANITIZE_ADDRESS__)
#define SIGMORA_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIGMORA_SANITIZER_ALLOCATOR 1
#endif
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

struct CodeRange {
  uintptr_t begin = 0, end = 0;
};

// The program itself (the first object, with no name) and the crypto library: their code to be
// read, and their writable data beyond the part made read-only after relocation (which the
// relocations wrote already) to be written. Their constant data is left to be faulted in: a run
// touches a few pages of it, and mapping all of it costs more than those faults. Of the program's
// code, only the range its run executes when it is known (`hot`).
int PopulateObject(dl_phdr_info* info, size_t, void* hotRange) {
  const CodeRange& hot = *static_cast<const CodeRange*>(hotRange);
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
    if ((ph.p_flags & PF_X) != 0) {
      if (*name == 0 && hot.begin >= begin && hot.end <= end && hot.end > hot.begin)
        Populate(hot.begin, hot.end, MADV_POPULATE_READ);
      else
        Populate(begin, end, MADV_POPULATE_READ);
    } else if ((ph.p_flags & PF_W) != 0) {
      // Whole pages only: the page the read-only part ends in was written already.
      if (relroEnd > begin) begin = (relroEnd + PageSize() - 1) & ~(PageSize() - 1);
      Populate(begin, end, MADV_POPULATE_WRITE);
    }
  }
  return 0;
}

}  // namespace

void PrefaultStartPages(size_t heapBytes, const void* codeBegin, const void* codeEnd) {
  CodeRange hot{reinterpret_cast<uintptr_t>(codeBegin), reinterpret_cast<uintptr_t>(codeEnd)};
  ::dl_iterate_phdr(PopulateObject, &hot);
#ifdef SIGMORA_SANITIZER_ALLOCATOR
  heapBytes = 0;  // the sanitizer's allocator keeps no heap at the program break
#endif
  if (heapBytes == 0) return;
  // The heap grown by `heapBytes` at once: blocks under the size the allocator would map on their
  // own, then one small block after them that stays for the run, so that the blocks, freed, are
  // kept as free space for what the run allocates next instead of being handed back at once.
  constexpr size_t kBlock = 96 * 1024;
  constexpr size_t kMostBlocks = 16;
  void* blocks[kMostBlocks] = {};
  const size_t count = std::min(kMostBlocks, heapBytes / kBlock);
  uintptr_t low = UINTPTR_MAX, high = 0;
  for (size_t i = 0; i < count; ++i) {
    blocks[i] = std::malloc(kBlock);
    const auto at = reinterpret_cast<uintptr_t>(blocks[i]);
    if (blocks[i] != nullptr) low = std::min(low, at), high = std::max(high, at + kBlock);
  }
  static void* fence = std::malloc(1);
  const auto end = reinterpret_cast<uintptr_t>(::sbrk(0));
  const bool kept = fence != nullptr && reinterpret_cast<uintptr_t>(fence) >= high && end > low &&
                    end - low <= 2 * heapBytes;
  for (size_t i = count; i-- > 0;) std::free(blocks[i]);
  if (kept) Populate(low, end, MADV_POPULATE_WRITE);
}

}  // namespace platform
