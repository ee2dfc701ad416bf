// The start-up mapping leaves free heap space whose pages are mapped already, so the blocks a
// short run allocates next (its file buffers among them) cost no page fault on first touch.
#include "platform/base/prefault.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

bool KernelPopulates() {
  const long page = sysconf(_SC_PAGESIZE);
  void* p = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return false;
  const bool ok = madvise(p, page, MADV_POPULATE_WRITE) == 0;
  munmap(p, page);
  return ok;
}

// The pages of [p, p + size) that are not mapped yet.
int UnmappedPages(const void* p, size_t size) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t begin = reinterpret_cast<uintptr_t>(p) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size + page - 1) & ~(page - 1);
  std::vector<unsigned char> resident((end - begin) / page);
  if (mincore(reinterpret_cast<void*>(begin), end - begin, resident.data()) != 0) return -1;
  int missing = 0;
  for (unsigned char r : resident) missing += (r & 1) == 0;
  return missing;
}

// In a child of its own, with a heap of its own: how many pages of four fresh 64 KiB blocks were
// not mapped when they were handed out, after the start-up mapping of `heapBytes` (0: none).
int UnmappedInFreshBlocks(size_t heapBytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    platform::PrefaultStartPages(heapBytes);
    int missing = 0;
    for (int i = 0; i < 4; ++i) {
      void* block = std::malloc(64 * 1024);
      const int n = UnmappedPages(block, 64 * 1024);
      if (n < 0) _exit(255);
      missing += n;
    }
    _exit(missing > 200 ? 200 : missing);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(PrefaultTest, TheNextBlocksOfTheHeapAreMappedAlready) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap at the program break";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "the sanitizer's allocator keeps no heap at the program break";
#endif
#endif
  if (!KernelPopulates()) GTEST_SKIP() << "this kernel does not map ranges ahead";
  // Without it the fresh blocks are faulted in as they are touched: the check sees the difference.
  EXPECT_GT(UnmappedInFreshBlocks(0), 0);
  EXPECT_EQ(UnmappedInFreshBlocks(512 * 1024), 0);
}

}  // namespace
