/*
 * Keeps a small binary record of a store folder in its file "stamp", tied to the folder's device,
 * inode and change time. Encoding lays out fixed fields, a list of 20-byte CRL entries and a
 * closing SHA-1 over everything before it; decoding accepts only that exact shape. Reading also
 * checks the file's owner and mode and compares the stamp with the folder state the caller passes
 * in. The listing time, counter and head are handed back uncompared, for the caller to judge.
 * Writing overwrites an existing file in place and reports no failure, so a stamp may always be
 * absent or unusable.
 */
#include "platform/cert/store_stamp.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/cert/digest.h"
#include "platform/cert/store_files.h"

namespace platform::cert {

namespace {

const char kStampMagic[8] = {'S', 'G', 'S', 'T', 'A', 'M', 'P', '1'};
// magic, dev, ino, change time, listing time, counter, head, CRL count
constexpr size_t kFixed = 8 + 8 + 8 + 16 + 16 + 16 + 20 + 4;
// Bounds what a stamp's count can make the reader allocate: at most 20 MiB of entries.
constexpr size_t kMaxCrls = 1u << 20;

std::string StampPath(const std::string& folder) { return folder + "/stamp"; }

void Put64(std::vector<uint8_t>* b, uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) b->push_back(static_cast<uint8_t>(v >> shift));
}

// Reads the low byte first, as Put64 writes it: 01 02 followed by six zeros gives 0x0201, 513.
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

// The CRL list is written in the order given, so the caller must pass it sorted by ThumbBefore or
// DecodeFolderStamp refuses the result.
std::vector<uint8_t> EncodeFolderStamp(const FolderStamp& stamp) {
  std::vector<uint8_t> out(kStampMagic, kStampMagic + 8);
  out.reserve(kFixed + stamp.crls.size() * 20 + 20);
  Put64(&out, stamp.dev);
  Put64(&out, stamp.ino);
  Put64(&out, static_cast<uint64_t>(stamp.ctimeSec));
  Put64(&out, static_cast<uint64_t>(stamp.ctimeNsec));
  Put64(&out, static_cast<uint64_t>(stamp.listedSec));
  Put64(&out, static_cast<uint64_t>(stamp.listedNsec));
  Put64(&out, stamp.counterIno);
  Put64(&out, stamp.counterCount);
  out.insert(out.end(), stamp.head.begin(), stamp.head.end());
  const uint32_t n = static_cast<uint32_t>(stamp.crls.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
  for (const auto& t : stamp.crls) out.insert(out.end(), t.begin(), t.end());
  uint8_t sum[20];
  Sha1(out.data(), out.size(), sum);
  out.insert(out.end(), sum, sum + 20);
  return out;
}

bool DecodeFolderStamp(const uint8_t* bytes, size_t size, FolderStamp* out) {
  // The length test comes first: it keeps size - 20 from wrapping and the fixed fields inside the
  // buffer.
  if (size < kFixed + 20 || std::memcmp(bytes, kStampMagic, 8) != 0) return false;
  uint8_t sum[20];
  Sha1(bytes, size - 20, sum);
  if (std::memcmp(sum, bytes + size - 20, 20) != 0) return false;
  const uint8_t* p = bytes + 8;
  FolderStamp s;
  s.dev = Get64(p);
  s.ino = Get64(p + 8);
  s.ctimeSec = static_cast<int64_t>(Get64(p + 16));
  s.ctimeNsec = static_cast<int64_t>(Get64(p + 24));
  s.listedSec = static_cast<int64_t>(Get64(p + 32));
  s.listedNsec = static_cast<int64_t>(Get64(p + 40));
  s.counterIno = Get64(p + 48);
  s.counterCount = Get64(p + 56);
  std::memcpy(s.head.data(), p + 64, 20);
  p += 84;
  const uint32_t n = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                     static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
  p += 4;
  // The length must match the count exactly: two CRLs need 96 + 40 + 20 = 156 bytes. Checked
  // before the resize, so a false count allocates nothing.
  if (n > kMaxCrls || size != kFixed + size_t{n} * 20 + 20) return false;
  s.crls.resize(n);
  for (auto& t : s.crls) {
    std::memcpy(t.data(), p, 20);
    p += 20;
  }
  for (size_t i = 1; i < s.crls.size(); ++i)
    if (!ThumbBefore(s.crls[i - 1], s.crls[i])) return false;
  *out = std::move(s);
  return true;
}

// Leaves *out untouched on failure. folderState must be the folder's own stat, since the owner and
// the identity are both held to it.
bool ReadFolderStamp(const std::string& folder, const struct stat& folderState, FolderStamp* out) {
  // O_NONBLOCK keeps the open from hanging on a FIFO put under this name; the S_ISREG test then
  // turns it down.
  const int fd = ::open(StampPath(folder).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == folderState.st_uid &&
            (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size >= static_cast<off_t>(kFixed + 20) &&
            st.st_size <= static_cast<off_t>(kFixed + kMaxCrls * 20 + 20);
  std::vector<uint8_t> bytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t r = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      // Zero means the file shrank after fstat; the short count fails the read.
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ok = got == bytes.size();
  }
  ::close(fd);
  FolderStamp s;
  if (!ok || !DecodeFolderStamp(bytes.data(), bytes.size(), &s)) return false;
  if (s.dev != static_cast<uint64_t>(folderState.st_dev) || s.ino != static_cast<uint64_t>(folderState.st_ino) ||
      s.ctimeSec != static_cast<int64_t>(folderState.st_ctim.tv_sec) ||
      s.ctimeNsec != static_cast<int64_t>(folderState.st_ctim.tv_nsec))
    return false;
  *out = std::move(s);
  return true;
}

void WriteFolderStamp(const std::string& folder, const FolderStamp& stamp) {
  const int saved = errno;
  const std::vector<uint8_t> bytes = EncodeFolderStamp(stamp);
  // There is no O_CREAT: a new entry would move the folder's change time, which the stamp itself
  // records. Writing in place leaves that time alone, and a half-written stamp fails its SHA-1.
  const int fd = ::open(StampPath(folder).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    struct stat st;
    // Only a file of our own, linked once, is written (never one another name also reaches).
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1 &&
        ((st.st_mode & 07777) == 0644 || ::fchmod(fd, 0644) == 0)) {
      size_t put = 0;
      while (put < bytes.size()) {
        const ssize_t w = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(put));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        put += static_cast<size_t>(w);
      }
      // A longer stamp before leaves its tail: cut it, or the stamp fails its length and goes unused.
      if (put == bytes.size() && static_cast<size_t>(st.st_size) > bytes.size() &&
          ::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) {
        // left as it is: its length no longer matches, and it is not used
      }
    }
    ::close(fd);
  }
  errno = saved;
}

}  // namespace platform::cert
