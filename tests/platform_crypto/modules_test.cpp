// The check of a module's bytes before the dynamic loader sees them, on hostile input: every
// offset and size in the ELF header and program headers is bounds-checked, and the digest of what
// is loaded ignores the section headers but not a loaded byte.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/crypto/modules.h"

namespace {

// This test program's own file: a position-independent executable (ET_DYN) of this machine.
std::string OwnFile() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Problem(const std::string& b) {
  return platform::ModuleImageProblem(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}
std::string Digest(const std::string& b) {
  return platform::LoadedDigest(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

template <typename T>
void Put(std::string& b, size_t at, T v) {
  std::memcpy(&b[at], &v, sizeof v);
}

TEST(ModuleImage, HostileHeadersAreRefusedWithoutReadingPastTheBytes) {
  const std::string whole = OwnFile();
  ASSERT_GT(whole.size(), sizeof(ElfW(Ehdr)));
  ASSERT_EQ(Problem(whole), "");
  ElfW(Ehdr) h;
  std::memcpy(&h, whole.data(), sizeof h);
  const struct Case {
    const char* what;
    std::string bytes;
    const char* problem;  // the start of the reason
  } cases[] = {
      {"empty", "", "the file is empty"},
      {"not ELF", "#!/bin/sh\n", "not an ELF file"},
      {"header cut", whole.substr(0, 20), "the file is cut short (20 of "},
      {"program headers past the end",
       [&] {
         std::string b = whole.substr(0, sizeof h);
         return b;
       }(),
       "the file is cut short ("},
      {"program header offset huge",
       [&] {
         std::string b = whole;
         Put<ElfW(Off)>(b, offsetof(ElfW(Ehdr), e_phoff), ~ElfW(Off){0} - 8);
         return b;
       }(),
       "the file is cut short ("},
      {"no program headers",
       [&] {
         std::string b = whole;
         Put<ElfW(Half)>(b, offsetof(ElfW(Ehdr), e_phnum), 0);
         return b;
       }(),
       "malformed program headers"},
      {"wrong program header size",
       [&] {
         std::string b = whole;
         Put<ElfW(Half)>(b, offsetof(ElfW(Ehdr), e_phentsize), 1);
         return b;
       }(),
       "malformed program headers"},
      {"segment offset overflowing",
       [&] {
         std::string b = whole;
         const size_t at = h.e_phoff + offsetof(ElfW(Phdr), p_offset);
         Put<ElfW(Off)>(b, at, ~ElfW(Off){0});
         return b;
       }(),
       "malformed program headers"},
      {"segment past the end",
       [&] {
         std::string b = whole;
         const size_t at = h.e_phoff + offsetof(ElfW(Phdr), p_filesz);
         Put<ElfW(Xword)>(b, at, whole.size() * 2);
         return b;
       }(),
       ""},  // cut short, or malformed where the segment's memory size is then smaller
      {"another machine",
       [&] {
         std::string b = whole;
         Put<ElfW(Half)>(b, offsetof(ElfW(Ehdr), e_machine), EM_NONE);
         return b;
       }(),
       "an ELF file for another machine"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string problem = Problem(c.bytes);
    EXPECT_FALSE(problem.empty());
    EXPECT_EQ(problem.rfind(c.problem, 0), 0u) << problem;
    EXPECT_EQ(Digest(c.bytes), "");
  }
}

// The section headers moved or dropped (what strip does): the digest stays; a loaded byte
// changed: it differs.
// The loader's words for an allocation of its own that failed are out of memory, in whatever
// step it failed; a file it cannot find or read is not.
TEST(ModuleLoader, ItsAllocationFailuresAreOutOfMemory) {
  const struct {
    const char* words;
    bool outOfMemory;
  } rows[] = {
      {"/proc/1/fd/5: cannot create shared object descriptor: Cannot allocate memory", true},
      {"/proc/1/fd/5: cannot create shared object descriptor", true},
      {"libssl.so.3: cannot allocate dependency buffer", true},
      {"cannot create searchlist", true},
      {"cannot allocate symbol search list", true},
      {"/proc/1/fd/5: cannot open shared object file: No such file or directory", false},
      {"/proc/1/fd/5: invalid ELF header", false},
  };
  for (const auto& row : rows) EXPECT_EQ(platform::LoaderOutOfMemory(row.words), row.outOfMemory) << row.words;
}

TEST(ModuleImage, DigestCoversLoadedBytesOnly) {
  const std::string whole = OwnFile();
  const std::string digest = Digest(whole);
  ASSERT_EQ(digest.size(), 64u);
  ElfW(Ehdr) h;
  std::memcpy(&h, whole.data(), sizeof h);
  std::string moved = whole;
  Put<ElfW(Off)>(moved, offsetof(ElfW(Ehdr), e_shoff), 0);
  Put<ElfW(Half)>(moved, offsetof(ElfW(Ehdr), e_shnum), 0);
  Put<ElfW(Half)>(moved, offsetof(ElfW(Ehdr), e_shstrndx), 0);
  if (h.e_shoff > 0 && h.e_shoff < whole.size()) moved.resize(h.e_shoff);  // the section headers cut off
  EXPECT_EQ(Digest(moved), digest);
  std::string changed = whole;
  changed[sizeof h + 1] = static_cast<char>(changed[sizeof h + 1] ^ 1);  // in the program headers
  EXPECT_NE(Digest(changed), digest);
}

}  // namespace
