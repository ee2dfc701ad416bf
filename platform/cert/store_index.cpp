#include "platform/cert/store_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <new>
#include <string_view>

#include "platform/base/lasterror.h"
#include "platform/base/oserror.h"
#include "platform/cert/digest.h"
#include "platform/cert/guard.h"
#include "platform/cert/names.h"
#include "platform/cert/records.h"
#include "platform/state/stateread.h"
#include "platform/state/statefile.h"

namespace platform::cert {

using Thumb = std::array<uint8_t, 20>;

namespace {

// A head of the first layout (256 parts, by the first byte of the subject's hash), one that names
// its number of parts, and one whose digest of the listing is a sum over its members (one member
// more or less changes it by one term: a change brings it along without the listing). A release
// refuses a later one by its magic. Heads are written in the last form.
const char kHeadMagic[8] = {'S', 'G', 'M', 'I', 'D', 'X', 'H', '1'};
const char kHeadMagicSized[8] = {'S', 'G', 'M', 'I', 'D', 'X', 'H', '2'};
const char kHeadMagicSummed[8] = {'S', 'G', 'M', 'I', 'D', 'X', 'H', '3'};
constexpr unsigned kSummed = 3;  // Head::form of the last
const char kPartMagic[8] = {'S', 'G', 'M', 'I', 'D', 'X', 'P', '1'};
constexpr size_t kMaxHead = 1u << 20;
// The longest text a row keeps of a name: a longer one is kept as none (the certificate is always a
// candidate), so that a part is never larger than its rows need.
constexpr size_t kMaxRowText = 4096;
constexpr size_t kPartFixed = 16, kRowFixed = 49;
// The most bytes a part of `rows` rows can need.
size_t PartLimit(uint32_t rows) { return kPartFixed + size_t{rows} * (kRowFixed + 2 * kMaxRowText); }
// The text forms the index keeps. A release that renders names otherwise writes another magic.
constexpr DWORD kTextForm = CERT_X500_NAME_STR;
// The index has 2^bits parts (bits 0..8); a row lies in the part of its subject hash's leading
// bits. A store is laid out for at most kRowsPerPart rows a part (more than half of that, but for
// a small store): a lookup by subject reads one part of that many rows, a name search reads about
// n / kRowsPerPart parts. Opening a part costs about what checking ten rows costs (some 20,000
// instructions against 2,000): at 10,000 certificates a name search over 64 parts of ~156 rows
// costs 2% more than over 16 parts of ~625 rows, and 6% less than over 256, while a lookup by
// subject checks a quarter of the rows of the 16-part layout (0.3 against 1.2 million
// instructions), and a change rewrites a quarter of the bytes.
// A change lays the index out anew only when it takes the store out of [kRowsPerPart / 4,
// 2 * kRowsPerPart] rows a part: each new layout is at least a doubling or a halving of the store
// away from the next, and adding and removing one certificate at a boundary does not flap.
constexpr unsigned kMaxBits = 8;
constexpr uint64_t kRowsPerPart = 256;

// One certificate of a part. Its texts lie in the part's bytes it was read from, or in the texts a
// change made for the rows of the certificates it read (Texts): a part of many thousands of rows is
// read without a copy of each.
struct Row {
  Thumb thumb{};
  Thumb subject{};  // SHA-1 of the subject name's DER
  bool subjectText = false, issuerText = false;  // false: the name has no text (always a candidate)
  std::string_view subjectName, issuerName;
  bool operator<(const Row& o) const { return thumb < o.thumb; }
};

// Where the texts of rows made from certificates are kept while their rows are used (a text never
// moves once made).
using Texts = std::deque<std::string>;

struct PartInfo {
  uint32_t rows = 0;
  Thumb sha1{};
};

// The head: the listing it describes, the certificates whose file did not hold them (no row), and
// the parts.
struct Head {
  unsigned form = kSummed;  // 1, 2 or 3: which of the heads above (the digest's form)
  unsigned bits = kMaxBits;
  uint32_t count = 0;
  Thumb digest{};
  std::vector<Thumb> unknown;  // sorted
  std::map<uint8_t, PartInfo> parts;
};

std::string HeadPath(const std::string& folder) { return folder + "/index"; }

// The part of a subject hash in a layout of 2^bits parts.
uint8_t PartOf(const Thumb& subject, unsigned bits) {
  return bits == 0 ? 0 : static_cast<uint8_t>(subject[0] >> (8 - bits));
}

// The layout of a store of n certificates: the fewest parts that keep at most kRowsPerPart rows a
// part, 256 at most.
unsigned BitsFor(uint64_t n) {
  unsigned bits = 0;
  while (bits < kMaxBits && n > (kRowsPerPart << bits)) ++bits;
  return bits;
}

// Whether a layout of 2^bits parts still fits a store of n certificates.
bool LayoutFits(unsigned bits, uint64_t n) {
  return (bits == kMaxBits || n <= (2 * kRowsPerPart) << bits) && (bits == 0 || n * 4 >= kRowsPerPart << bits);
}

std::string PartPath(const std::string& folder, uint8_t k) {
  static const char kHex[] = "0123456789ABCDEF";
  return folder + "/index-" + kHex[k >> 4] + kHex[k & 15];
}

// The digest of a listing as a head of `form` keeps it: the SHA-1 of its sorted thumbprints, one
// after the other (forms 1 and 2), or the sum over its thumbprints (SetSumOf20s).
Thumb DigestOf(const std::vector<Thumb>& sorted, unsigned form) {
  static_assert(sizeof(Thumb) == 20, "thumbprints lie side by side");
  Thumb d{};
  if (form < kSummed) {
    Sha1(reinterpret_cast<const uint8_t*>(sorted.data()), sorted.size() * 20, d.data());
  } else {
    SetSumOf20s(sorted.size(), [](const void* of, size_t i) { return static_cast<const Thumb*>(of)[i].data(); },
                sorted.data(), d.data());
  }
  return d;
}

void PutThumb(Bytes* out, const Thumb& t) { out->insert(out->end(), t.begin(), t.end()); }

bool TakeThumb(RecordReader* r, Thumb* t) {
  const uint8_t* p;
  if (!r->Take(20, &p)) return false;
  std::memcpy(t->data(), p, 20);
  return true;
}

// In the last form: the caller has made its digest so.
Bytes EncodeHead(const Head& h) {
  Bytes out(kHeadMagicSummed, kHeadMagicSummed + 8);
  PutU32(&out, h.bits);
  PutU32(&out, h.count);
  PutThumb(&out, h.digest);
  PutU32(&out, static_cast<uint32_t>(h.unknown.size()));
  for (const Thumb& t : h.unknown) PutThumb(&out, t);
  PutU32(&out, static_cast<uint32_t>(h.parts.size()));
  for (const auto& [k, info] : h.parts) {
    PutU32(&out, k);
    PutU32(&out, info.rows);
    PutThumb(&out, info.sha1);
  }
  return out;
}

bool DecodeHead(const Bytes& b, Head* h) {
  if (b.size() < 8) return false;
  RecordReader r{b.data() + 8, b.size() - 8};
  uint32_t bits = kMaxBits, unknown = 0, parts = 0;
  if (std::memcmp(b.data(), kHeadMagicSized, 8) == 0 || std::memcmp(b.data(), kHeadMagicSummed, 8) == 0) {
    if (!r.U32(&bits) || bits > kMaxBits) return false;
    h->form = b[7] == '2' ? 2 : kSummed;
  } else if (std::memcmp(b.data(), kHeadMagic, 8) == 0) {
    h->form = 1;
  } else {
    return false;
  }
  h->bits = bits;
  const uint32_t most = 1u << bits;
  if (!r.U32(&h->count) || !TakeThumb(&r, &h->digest) || !r.U32(&unknown) || unknown > r.n / 20) return false;
  h->unknown.resize(unknown);
  for (Thumb& t : h->unknown)
    if (!TakeThumb(&r, &t)) return false;
  if (!std::is_sorted(h->unknown.begin(), h->unknown.end()) || !r.U32(&parts) || parts > most) return false;
  for (uint32_t i = 0; i < parts; ++i) {
    uint32_t k = 0;
    PartInfo info;
    if (!r.U32(&k) || k >= most || !r.U32(&info.rows) || !TakeThumb(&r, &info.sha1)) return false;
    if (!h->parts.emplace(static_cast<uint8_t>(k), info).second) return false;
  }
  return r.n == 0;
}

void PutText(Bytes* out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  PutRaw(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

bool TakeText(RecordReader* r, std::string_view* s) {
  uint32_t n = 0;
  const uint8_t* p;
  if (!r->U32(&n) || !r->Take(n, &p)) return false;
  *s = std::string_view(reinterpret_cast<const char*>(p), n);
  return true;
}

Bytes EncodePart(uint8_t k, const std::vector<Row>& rows) {
  Bytes out(kPartMagic, kPartMagic + 8);
  PutU32(&out, k);
  PutU32(&out, static_cast<uint32_t>(rows.size()));
  for (const Row& row : rows) {
    PutThumb(&out, row.thumb);
    PutThumb(&out, row.subject);
    out.push_back(static_cast<uint8_t>((row.subjectText ? 1 : 0) | (row.issuerText ? 2 : 0)));
    PutText(&out, row.subjectName);
    PutText(&out, row.issuerName);
  }
  return out;
}

// A part as the head names it: its hash, its number, its rows (sorted, each of the part's leading
// bits of the subject hash in a layout of 2^bits parts), all as the head says.
bool DecodePart(const uint8_t* data, size_t size, unsigned bits, uint8_t k, const PartInfo& info,
                std::vector<Row>* rows) {
  Thumb sha1{};
  Sha1(data, size, sha1.data());
  if (sha1 != info.sha1 || size < 8 || std::memcmp(data, kPartMagic, 8) != 0) return false;
  RecordReader r{data + 8, size - 8};
  uint32_t number = 0, count = 0;
  if (!r.U32(&number) || number != k || !r.U32(&count) || count != info.rows || count > r.n / 49) return false;
  rows->resize(count);
  for (Row& row : *rows) {
    const uint8_t* flags;
    if (!TakeThumb(&r, &row.thumb) || !TakeThumb(&r, &row.subject) || !r.Take(1, &flags) ||
        !TakeText(&r, &row.subjectName) || !TakeText(&r, &row.issuerName) || PartOf(row.subject, bits) != k ||
        row.subjectName.size() > kMaxRowText || row.issuerName.size() > kMaxRowText)
      return false;
    row.subjectText = (*flags & 1) != 0;
    row.issuerText = (*flags & 2) != 0;
  }
  return r.n == 0 && std::adjacent_find(rows->begin(), rows->end(), [](const Row& a, const Row& b) {
                       return !(a < b);
                     }) == rows->end();
}

bool DecodePart(const Bytes& b, unsigned bits, uint8_t k, const PartInfo& info, std::vector<Row>* rows) {
  return DecodePart(b.data(), b.size(), bits, k, info, rows);
}

// The row of a certificate read from its file, its texts kept in *texts.
void RowOf(const Thumb& thumb, const Element* e, Row* row, Texts* texts) {
  const CERT_INFO* info = e->ctx.cert.pCertInfo;
  row->thumb = thumb;
  Sha1(info->Subject.pbData, info->Subject.cbData, row->subject.data());
  std::string& subject = texts->emplace_back();
  std::string& issuer = texts->emplace_back();
  row->subjectText = NameToUtf8(info->Subject.pbData, info->Subject.cbData, kTextForm, &subject) &&
                    subject.size() <= kMaxRowText;
  row->issuerText = NameToUtf8(info->Issuer.pbData, info->Issuer.cbData, kTextForm, &issuer) &&
                   issuer.size() <= kMaxRowText;
  row->subjectName = row->subjectText ? std::string_view(subject) : std::string_view();
  row->issuerName = row->issuerText ? std::string_view(issuer) : std::string_view();
}

bool Before(const Thumb& a, const Thumb& b) { return ThumbBefore(a, b); }

// The place of `t` in `sorted`, or sorted.size() when it is not there.
size_t PlaceOf(const std::vector<Thumb>& sorted, const Thumb& t) {
  auto it = std::lower_bound(sorted.begin(), sorted.end(), t, Before);
  return it != sorted.end() && *it == t ? static_cast<size_t>(it - sorted.begin()) : sorted.size();
}

bool Contains(const std::vector<Thumb>& sorted, const Thumb& t) { return PlaceOf(sorted, t) < sorted.size(); }

// The state folder that holds the store folder of the index file `path` (".../stores/<name>/index").
std::string StateHomeOf(const std::string& path) {
  size_t at = path.rfind('/');
  for (int up = 0; up < 2 && at != std::string::npos && at > 0; ++up) at = path.rfind('/', at - 1);
  return at == std::string::npos ? std::string() : at == 0 ? std::string("/") : path.substr(0, at);
}

// Whether an index file in the state `home` (their states) is one the index may trust: a regular file
// of the account that owns the state folder, writable by no one else.
bool Trusted(const struct stat& file, const struct stat& home) {
  return S_ISREG(file.st_mode) && file.st_uid == home.st_uid && (file.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Room an index file is read into by a lookup: its bytes are not zeroed first (a part's bytes are
// read over at once), and the room is kept from one part to the next.
struct ReadRoom {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0, room = 0;
  const uint8_t* data() const { return bytes.get(); }
};

// Room for `size` bytes in *out, what it held not kept.
uint8_t* RoomFor(Bytes* out, size_t size) {
  out->resize(size);
  return out->data();
}
uint8_t* RoomFor(ReadRoom* out, size_t size) {
  if (size > out->room) {
    out->bytes.reset(new uint8_t[size]);
    out->room = size;
  }
  out->size = size;
  return out->bytes.get();
}
void KeepFirst(Bytes* out, size_t got) { out->resize(got); }
void KeepFirst(ReadRoom* out, size_t got) { out->size = got; }

// Reads the `size` bytes of the file open as `fd` into *out (fewer when it shrank meanwhile).
template <typename Out>
DWORD ReadOpenFile(int fd, size_t size, Out* out) {
  uint8_t* at = RoomFor(out, size);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, at + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return platform::ErrorFromErrno(errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  KeepFirst(out, got);
  return 0;
}

// Reads the index file `path` through `under` when the index may trust it, as every state file: a
// regular file of the account that owns the state folder, writable by no one else, no larger than
// `max`. One that is not (an administrator gave it away, a hand made it writable by others, a part
// longer than its head's rows need) is as none: ERROR_FILE_NOT_FOUND, and the index is made anew
// over it at the next change.
template <typename Out>
DWORD ReadTrustedIndexFile(const platform::StateView& under, const std::string& path, size_t max, Out* out) {
  if (!under.Covers(path)) return ERROR_INVALID_STATE;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP) return ERROR_FILE_NOT_FOUND;
    return platform::ErrorFromErrno(errno);
  }
  struct stat st, home;
  DWORD rc = 0;
  if (::fstat(fd, &st) != 0 || ::stat(StateHomeOf(path).c_str(), &home) != 0) rc = platform::ErrorFromErrno(errno);
  else if (!Trusted(st, home) || static_cast<uint64_t>(st.st_size) > max)
    rc = ERROR_FILE_NOT_FOUND;
  else rc = ReadOpenFile(fd, static_cast<size_t>(st.st_size), out);
  ::close(fd);
  return rc;
}

// Reads a state file of the index: 1 read, 0 not there (or not one to trust), -1 could not be read
// (*why, when asked for, the system's reason then). The caller's last error and errno are kept.
template <typename Out>
int ReadIndexFile(const platform::StateView* view, const std::string& path, size_t max, Out* out,
                  DWORD* why = nullptr) {
  KeepLastError keep(true);
  const int saved = errno;
  // Null: under a read of its own (joined to one open), the index being read after the listing.
  DWORD rc = ERROR_INVALID_STATE;
  const auto read = [&](const platform::StateView& under) { rc = ReadTrustedIndexFile(under, path, max, out); };
  if (view != nullptr) read(*view);
  else if (!platform::ReadState(read)) rc = ERROR_INVALID_STATE;
  errno = saved;
  if (rc == 0) return 1;
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND) return 0;
  if (why != nullptr) *why = rc;
  return -1;
}

Thumb ThumbOf(const uint8_t sha1[20]) {
  Thumb t{};
  std::memcpy(t.data(), sha1, 20);
  return t;
}

}  // namespace

// A listing from this many names up is checked against every part through shelves (below).
constexpr size_t kShelvesFrom = 64;

// What a store keeps of its index: the head it checked against its listing and the parts read.
struct StoreIndex {
  std::string folder;
  // The listing the head describes (sorted): the store's entries [0, count) as they lie, or a
  // sorted copy of them where entries were added after the listing (then none is in order).
  const Store* store = nullptr;
  size_t count = 0;
  std::vector<Thumb> copy;
  Head head;
  std::map<uint8_t, std::vector<Row>> parts;  // read so far
  std::vector<ReadRoom> partBytes;            // what their texts lie in
  std::vector<bool> rowSeen;  // the certificates of the listing a part read so far has a row for
  bool broken = false;        // a part did not hold what the head says: the index is not used
  bool allRead = false;       // every part was checked
  std::bitset<256> checked;   // the parts checked against the listing
  // The listing is not the one the head describes (a certificate put in or taken out by hand since
  // the last change): every part is read at once, a certificate listed without a row is read (only
  // it can tell), and a row whose name is not listed is passed over.
  bool partial = false;
  // The store's entries [0, inOrder) are the listing, in its order: an entry among them is listed.
  size_t inOrder = 0;
  // The last question asked and the certificates that may match it (sorted): a search asks the
  // same of every entry.
  bool asked = false;
  IndexQuery last;
  std::vector<Thumb> mayMatch;
  uint64_t answer = 0;  // counts the questions answered anew: a walk knows mayMatch is the one it read

  // Whether the index cannot tell about the certificate at `place` of the listing: none listed
  // there, one whose file did not hold it when the index was made, or one without a row.
  bool Unknown(size_t place, const Thumb& t) const {
    return place >= count || Contains(head.unknown, t) || (partial && !rowSeen[place]);
  }

  const uint8_t* Listed(size_t i) const { return copy.empty() ? store->certs[i].sha1 : copy[i].data(); }
  // While every part is checked against a large listing: where the names of each value of the
  // leading `shelfBits` bits begin in it (one more at the end), so that the place of a row's name is
  // found among the few of its shelf, not by a search that strays across the whole listing.
  std::vector<uint32_t> shelves;
  unsigned shelfBits = 0;
  void MakeShelves() {
    shelfBits = 1;
    while (shelfBits < 20 && (size_t{4} << shelfBits) < count) ++shelfBits;  // about four names a shelf
    shelves.assign((size_t{1} << shelfBits) + 1, 0);
    size_t shelf = 0;
    for (size_t i = 0; i < count; ++i) {
      const size_t of = static_cast<size_t>(ThumbLead(Listed(i)) >> (64 - shelfBits));
      while (shelf <= of) shelves[shelf++] = static_cast<uint32_t>(i);
    }
    while (shelf < shelves.size()) shelves[shelf++] = static_cast<uint32_t>(count);
  }
  size_t ShelfOf(const uint8_t* t) const { return static_cast<size_t>(ThumbLead(t) >> (64 - shelfBits)); }
  // The place of `t` in the listing, or `count` when it is not there. Thumbprints are spread
  // evenly: the search starts where the leading bits of `t` say it lies and widens from there, a
  // few steps for each of the many rows a large index holds.
  size_t PlaceInListing(const uint8_t* t) const {
    if (count == 0) return count;
    if (!shelves.empty()) {
      const size_t of = ShelfOf(t);
      for (size_t i = shelves[of]; i < shelves[of + 1]; ++i)
        if (!ThumbBefore(Listed(i), t)) return std::memcmp(Listed(i), t, 20) == 0 ? i : count;
      return count;
    }
    size_t lo = 0, hi = count;
    const size_t at = std::min(static_cast<size_t>((static_cast<unsigned __int128>(ThumbLead(t)) * count) >> 64), count - 1);
    if (ThumbBefore(Listed(at), t)) {
      lo = at + 1;
      for (size_t step = 1;; step *= 2) {
        if (step >= count - at) break;
        if (!ThumbBefore(Listed(at + step), t)) {
          hi = at + step;
          break;
        }
        lo = at + step + 1;
      }
    } else {
      hi = at;
      for (size_t step = 1;; step *= 2) {
        if (step > at) break;
        if (ThumbBefore(Listed(at - step), t)) {
          lo = at - step + 1;
          break;
        }
        hi = at - step;
      }
    }
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (ThumbBefore(Listed(mid), t)) lo = mid + 1;
      else hi = mid;
    }
    return lo < count && std::memcmp(Listed(lo), t, 20) == 0 ? lo : count;
  }
  Thumb Digest() const {
    Thumb d{};
    const auto listed = [](const void* of, size_t i) { return static_cast<const StoreIndex*>(of)->Listed(i); };
    if (head.form < kSummed) Sha1Of20s(count, listed, this, d.data());
    else SetSumOf20s(count, listed, this, d.data());
    return d;
  }

  // Reads part k into *rows (their texts in *b; none when the head names no such part), checked
  // against the head and, the first time, against the listing. False when it does not hold what
  // the head says, or cannot be read: the index is not used any more.
  bool ReadPart(uint8_t k, ReadRoom* b, std::vector<Row>* rows) {
    rows->clear();
    if (broken) return false;
    auto info = head.parts.find(k);
    if (info == head.parts.end()) return true;
    if (ReadIndexFile(nullptr, PartPath(folder, k), PartLimit(info->second.rows), b) <= 0 ||
        !DecodePart(b->data(), b->size, head.bits, k, info->second, rows)) {
      broken = true;
      return false;
    }
    if (checked[k]) return true;
    checked[k] = true;
    // Each row a certificate of the listing that no other row describes: with the head's counts,
    // every certificate of the listing but those without one has exactly one row. An index the
    // folder changed behind (`partial`) may have rows of names no longer listed: they are passed
    // over.
    if (rowSeen.size() != count) rowSeen.assign(count, false);
    for (size_t j = 0; j < rows->size(); ++j) {
      // The shelves and names the rows ahead are found among are asked of memory while this row is
      // placed: each lies anywhere in a listing of megabytes.
      if (!shelves.empty()) {
        if (j + 16 < rows->size()) __builtin_prefetch(&shelves[ShelfOf((*rows)[j + 16].thumb.data())]);
        if (j + 8 < rows->size()) {
          const size_t ahead = shelves[ShelfOf((*rows)[j + 8].thumb.data())];
          if (ahead < count) __builtin_prefetch(Listed(ahead));
        }
      }
      const Row& row = (*rows)[j];
      const size_t at = PlaceInListing(row.thumb.data());
      if ((at == count && !partial) || (at < count && rowSeen[at]) || Contains(head.unknown, row.thumb)) {
        broken = true;
        return false;
      }
      if (at < count) rowSeen[at] = true;
    }
    return true;
  }

  // Part k, kept for the questions after (a lookup by subject reads one part, and asks it again).
  const std::vector<Row>* Part(uint8_t k) {
    if (broken) return nullptr;
    auto found = parts.find(k);
    if (found != parts.end()) return &found->second;
    std::vector<Row> rows;
    ReadRoom b;
    if (!ReadPart(k, &b, &rows)) return nullptr;
    partBytes.push_back(std::move(b));  // the rows' texts stay where they were read
    return &parts.emplace(k, std::move(rows)).first->second;
  }

  // Hands every row of every part to `each`, part by part: a part not kept is read into one
  // buffer and its rows let go once handed on, so a search over a large store holds one part at a
  // time. The first time, the rows and the certificates without one must be the listing, each once
  // (each part's rows are checked as it is read; their number is the head's).
  template <typename Each>
  bool Scan(const Each& each) {
    if (broken) return false;
    ReadRoom scratch;
    std::vector<Row> rows;
    uint64_t total = head.unknown.size();
    // The shelves are made for the first walk, which checks every part it reads, and let go after.
    if (!allRead && count >= kShelvesFrom) MakeShelves();
    for (const auto& [k, info] : head.parts) {
      auto found = parts.find(k);
      const std::vector<Row>* part = &rows;
      if (found != parts.end()) part = &found->second;
      else if (!ReadPart(k, &scratch, &rows)) break;
      for (const Row& row : *part) each(row);
      total += part->size();
    }
    std::vector<uint32_t>().swap(shelves);
    if (broken) return false;
    if (!allRead && total != count && !partial) broken = true;
    allRead = true;
    return !broken;
  }
  bool ReadAll() { return allRead ? !broken : Scan([](const Row&) {}); }
};

namespace {

// `readsAll`: the first question reads every part (a search by the text of a name).
void LoadStoreIndex(Store* s, bool readsAll) {
  s->index.reset();
  // The index describes the listing: a store not listed yet has none to check it against (it is
  // looked for again at the next question).
  if (s->listingPending) {
    s->indexRead = false;
    return;
  }
  try {
    Bytes b;
    auto index = std::make_shared<StoreIndex>();
    if (ReadIndexFile(nullptr, HeadPath(s->folder), kMaxHead, &b) <= 0 || !DecodeHead(b, &index->head)) return;
    // The entries as they lie (a store's entries are never moved nor taken out, only added after
    // them), unless some were added after the listing.
    const std::vector<Entry>& entries = s->certs;
    index->store = s;
    index->count = entries.size();
    bool sorted = true;
    for (size_t i = 1; i < entries.size() && sorted; ++i) sorted = ThumbBefore(entries[i - 1].sha1, entries[i].sha1);
    if (sorted) {
      index->inOrder = entries.size();
    } else {
      index->copy.reserve(entries.size());
      for (const Entry& e : entries) index->copy.push_back(ThumbOf(e.sha1));
      std::sort(index->copy.begin(), index->copy.end(), Before);
    }
    uint64_t rows = index->head.unknown.size();
    for (const auto& [k, info] : index->head.parts) rows += info.rows;
    if (rows != index->head.count) return;  // a head that does not add up
    index->folder = s->folder;
    // The listing is the one the head describes, or the index is read whole now and used for the
    // names it has rows for (the listing, not the index, says which certificates there are). A
    // question that reads every part needs no digest of the listing: each row is found in the
    // listing as its part is read, and a listed name without a row is read, as for a listing the
    // head does not describe; the parts are read once, by the question.
    bool described = !readsAll && index->head.count == index->count && index->Digest() == index->head.digest;
    for (const Thumb& t : index->head.unknown) described = described && index->PlaceInListing(t.data()) < index->count;
    if (!described) {
      index->partial = true;
      index->rowSeen.assign(index->count, false);
      if (!readsAll && !index->ReadAll()) return;
    }
    s->index = std::move(index);
  } catch (const std::bad_alloc&) {
    s->index.reset();  // the store is read without it
  }
}

}  // namespace

namespace {

// Whether a certificate's text holds every part of one of the alternatives.
bool TextMayMatch(std::string_view text, const std::vector<std::vector<std::string>>& alternatives) {
  for (const auto& parts : alternatives) {
    bool all = true;
    for (const std::string& part : parts)
      if (text.find(part) == std::string::npos) {
        all = false;
        break;
      }
    if (all) return true;
  }
  return false;
}

// The certificates of the index that may match `q`, sorted, into index->mayMatch. False when the
// index cannot say (a part that does not hold what the head says).
bool Candidates(StoreIndex* index, const IndexQuery& q) {
  if (index->asked && index->last.kind == q.kind && index->last.subject == q.subject &&
      index->last.issuer == q.issuer && index->last.alternatives == q.alternatives)
    return true;
  index->asked = false;
  ++index->answer;
  index->mayMatch.clear();
  if (q.kind == IndexQuery::Kind::kSubject) {
    const std::vector<Row>* part = index->Part(PartOf(q.subject, index->head.bits));
    if (part == nullptr) return false;
    for (const Row& row : *part)  // sorted by thumbprint
      if (row.subject == q.subject) index->mayMatch.push_back(row.thumb);
  } else {
    std::vector<Thumb>& may = index->mayMatch;
    const bool scanned = index->Scan([&q, &may](const Row& row) {
      if (!(q.issuer ? row.issuerText : row.subjectText) ||
          TextMayMatch(q.issuer ? row.issuerName : row.subjectName, q.alternatives))
        may.push_back(row.thumb);
    });
    if (!scanned) return false;
    std::sort(index->mayMatch.begin(), index->mayMatch.end(), Before);
  }
  index->last = q;
  index->asked = true;
  return true;
}

}  // namespace

int IndexSays(Store* s, const Entry& entry, const IndexQuery& q) {
  if (q.kind == IndexQuery::Kind::kNone || s->kind != StoreKind::System) return 0;
  if (!s->indexRead) {
    s->indexRead = true;
    LoadStoreIndex(s, q.kind == IndexQuery::Kind::kNameText);
  }
  StoreIndex* index = s->index.get();
  if (index == nullptr || index->broken) return 0;
  try {
    // Asked first: the parts it reads may be what tells which names of the listing have rows.
    if (!Candidates(index, q)) return 0;
  } catch (const std::bad_alloc&) {
    index->broken = true;
    return 0;
  }
  const Thumb t = ThumbOf(entry.sha1);
  // A certificate added since the listing, or one whose file did not hold it when the index was
  // made: only the certificate can tell. An entry of the listing's own is known by its place.
  const Entry* first = s->certs.data();
  const bool byPlace = &entry >= first && &entry < first + index->inOrder;
  if (index->Unknown(byPlace ? static_cast<size_t>(&entry - first) : index->PlaceInListing(t.data()), t)) return 0;
  return Contains(index->mayMatch, t) ? 0 : -1;
}

IndexWalk::IndexWalk(Store* s, const IndexQuery& q) : s_(s), q_(q) {
  if (q.kind == IndexQuery::Kind::kNone || s->kind != StoreKind::System) return;
  if (!s->indexRead) {
    s->indexRead = true;
    LoadStoreIndex(s, q.kind == IndexQuery::Kind::kNameText);
  }
  StoreIndex* index = s->index.get();
  if (index == nullptr || index->broken) return;
  try {
    if (!Candidates(index, q)) return;
  } catch (const std::bad_alloc&) {
    index->broken = true;
    return;
  }
  index_ = index;
  asked_ = index->answer;
}

bool IndexWalk::RulesOut(size_t i) {
  const Entry& entry = s_->certs[i];
  // An entry added since the listing, a walk turned back, or an answer given anew since: asked
  // entry by entry.
  if (index_ == nullptr || i >= index_->inOrder || i < last_ || index_->broken || !index_->asked ||
      index_->answer != asked_)
    return IndexSays(s_, entry, q_) < 0;
  const bool first = !started_;
  started_ = true;
  last_ = i;
  const uint8_t* t = entry.sha1;
  // The listing is sorted, and so are both lists: found where the walk begins, each only moves on.
  const auto step = [t, first](const std::vector<Thumb>& sorted, size_t* at) {
    if (first)
      *at = static_cast<size_t>(std::lower_bound(sorted.begin(), sorted.end(), ThumbOf(t), Before) - sorted.begin());
    while (*at < sorted.size() && ThumbBefore(sorted[*at].data(), t)) ++*at;
    return *at < sorted.size() && std::memcmp(sorted[*at].data(), t, 20) == 0;
  };
  if (index_->partial && !index_->rowSeen[i]) return false;  // listed without a row: read
  return !step(index_->head.unknown, &unknown_) && !step(index_->mayMatch, &may_);
}

namespace {

// Writes an index file. One there that the index may not trust is removed first: a file written over
// keeps its owner and mode, and the index written would not be trusted either.
bool WriteIndexFile(platform::StateChange& change, const std::string& path, const Bytes& b) {
  struct stat st, home;
  if (::lstat(path.c_str(), &st) == 0 && ::stat(StateHomeOf(path).c_str(), &home) == 0 && !Trusted(st, home) &&
      !platform::RemoveStateFile(change, path)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  if (!platform::WriteStateFile(change, path, b.data(), b.size(), platform::kUsualFileMode)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// Writes the head of the index of `folder`.
bool WriteHeadFile(platform::StateChange& change, const std::string& folder, const Head& head) {
  return WriteIndexFile(change, HeadPath(folder), EncodeHead(head));
}

bool RemoveIndexFile(platform::StateChange& change, const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return true;
  if (!platform::RemoveStateFile(change, path)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// Writes the index of `folder` whole: the rows of `listing` (sorted) and the certificates without
// one (head.unknown), laid out for the listing's size. Every part file of another layout, or of a
// part now empty, is removed in the same change: the folder keeps no stale part.
bool WriteWholeIndex(platform::StateChange& change, const std::string& folder, const std::vector<Thumb>& listing,
                     std::vector<Row>* rows, Head* head) {
  head->bits = BitsFor(listing.size());
  head->parts.clear();
  std::map<uint8_t, std::vector<Row>> parts;
  for (Row& row : *rows) parts[PartOf(row.subject, head->bits)].push_back(std::move(row));
  for (unsigned k = 0; k < 256; ++k) {
    auto it = parts.find(static_cast<uint8_t>(k));
    if (it == parts.end()) {
      if (!RemoveIndexFile(change, PartPath(folder, static_cast<uint8_t>(k)))) return false;
      continue;
    }
    std::sort(it->second.begin(), it->second.end());
    const Bytes b = EncodePart(it->first, it->second);
    PartInfo info;
    info.rows = static_cast<uint32_t>(it->second.size());
    Sha1(b.data(), b.size(), info.sha1.data());
    head->parts[it->first] = info;
    if (!WriteIndexFile(change, PartPath(folder, it->first), b)) return false;
  }
  head->count = static_cast<uint32_t>(listing.size());
  head->form = kSummed;
  head->digest = DigestOf(listing, kSummed);
  return WriteHeadFile(change, folder, *head);
}

// Appends to *rows the row of the listed certificate `c`: the step's own (`added`, as `step`) from
// the element, any other read from its file through `read`; one whose file does not hold it is
// named in head->unknown instead. False (the system's reason in the last error) when a file could
// not be read.
bool RowOfListed(const Thumb& c, const Thumb& step, const Element* added, const ReadCertificate& read,
                 std::vector<Row>* rows, Texts* texts, Head* head) {
  if (added != nullptr && c == step) {
    RowOf(c, added, &rows->emplace_back(), texts);
    return true;
  }
  bool failed = false;
  Element* e = read(c.data(), &failed);
  if (failed) return false;
  if (e == nullptr) {
    head->unknown.push_back(c);
    return true;
  }
  RowOf(c, e, &rows->emplace_back(), texts);
  DestroyElement(e);
  return true;
}

// Makes the index of `folder` anew from its certificates (`listing`, sorted). A certificate that
// could not be read (the system's reason in the last error) fails the change: an index made
// without it would not describe the folder, and a store left without one would not be what the
// change says it made. The step's own certificate (`added`, as `t`) is not read from its file: the
// change may hold it unwritten yet (StateFileBatch).
bool RebuildIndex(platform::StateChange& change, const std::string& folder, const std::vector<Thumb>& listing,
                  const ReadCertificate& read, const Thumb& step, const Element* added) {
  Head head;
  std::vector<Row> rows;
  Texts texts;
  for (const Thumb& t : listing)
    if (!RowOfListed(t, step, added, read, &rows, &texts, &head)) return false;
  return WriteWholeIndex(change, folder, listing, &rows, &head);
}

// Reads every part `head` names, each as the head says, into *rows (their texts in *bytes): the rows
// of the certificates of `listing` (sorted), each once and none of a certificate the head names as
// without one. A row of a name not listed makes the index one not to use when `strict`, and is
// left out otherwise. 1 read, 0 not what the head says, -1 a part could not be read (the last error
// set).
int RowsOfListing(platform::StateChange& change, const std::string& folder, const Head& head,
                  const std::vector<Thumb>& listing, bool strict, std::vector<Row>* rows, std::vector<Bytes>* bytes) {
  bytes->reserve(head.parts.size());
  std::vector<bool> seen(listing.size(), false);
  for (const auto& [k, info] : head.parts) {
    Bytes& b = bytes->emplace_back();
    DWORD why = ERROR_READ_FAULT;
    const int got = ReadIndexFile(&change, PartPath(folder, k), PartLimit(info.rows), &b, &why);
    if (got < 0) {
      SetLastError(why);
      return -1;
    }
    std::vector<Row> part;
    if (got == 0 || !DecodePart(b, head.bits, k, info, &part)) return 0;
    for (Row& row : part) {
      const size_t at = PlaceOf(listing, row.thumb);
      if ((at == listing.size() && strict) || (at < listing.size() && seen[at]) || Contains(head.unknown, row.thumb))
        return 0;
      if (at == listing.size()) continue;
      seen[at] = true;
      rows->push_back(std::move(row));
    }
  }
  return 1;
}

// Makes the index of `folder` describe its certificates `now` (sorted) again after the folder
// changed behind it (a certificate put in or taken out by hand): the rows of the certificates still
// there are kept, and only the certificates without one are read (`added`, the step's own, is not
// read again). 0 when the parts do not hold what the head says (the caller makes the index from the
// certificates), -1 failed, 1 done.
int CatchUp(platform::StateChange& change, const std::string& folder, Head head, const std::vector<Thumb>& now,
            const Thumb& t, const Element* added, const ReadCertificate& read) {
  std::vector<Row> rows;
  std::vector<Bytes> bytes;  // the rows' texts lie in them
  const int got = RowsOfListing(change, folder, head, now, false, &rows, &bytes);
  if (got <= 0) return got;
  std::sort(rows.begin(), rows.end());
  head.unknown.clear();
  std::vector<Row> made;
  Texts texts;
  size_t r = 0;
  for (const Thumb& c : now) {
    while (r < rows.size() && rows[r].thumb < c) ++r;
    if (r < rows.size() && rows[r].thumb == c) continue;
    if (!RowOfListed(c, t, added, read, &made, &texts, &head)) return -1;
  }
  for (Row& row : made) rows.push_back(std::move(row));
  return WriteWholeIndex(change, folder, now, &rows, &head) ? 1 : -1;
}

// Lays the index out anew for the store's size after the step of `t` (`added`, or removed: its
// row, or its place among the certificates without one, taken out), from the rows of the index
// that described the listing `before` (sorted), read part by part: no certificate is read. 0 when
// the parts do not hold what the head says (the caller makes the index from the certificates),
// -1 when a part cannot be read, 1 done.
int Relayout(platform::StateChange& change, const std::string& folder, Head head, const std::vector<Thumb>& before,
             const std::vector<Thumb>& now, const Thumb& t, const Element* added) {
  std::vector<Row> rows;
  std::vector<Bytes> bytes;  // the rows' texts lie in them
  const int got = RowsOfListing(change, folder, head, before, true, &rows, &bytes);
  if (got <= 0) return got;
  for (const Thumb& u : head.unknown)
    if (!Contains(before, u)) return 0;
  if (rows.size() + head.unknown.size() != before.size()) return 0;
  auto unknownAt = std::lower_bound(head.unknown.begin(), head.unknown.end(), t);
  const bool wasUnknown = unknownAt != head.unknown.end() && *unknownAt == t;
  auto rowAt = std::find_if(rows.begin(), rows.end(), [&t](const Row& row) { return row.thumb == t; });
  Texts texts;
  if (added != nullptr) {  // a certificate the listing before did not hold
    if (wasUnknown || rowAt != rows.end()) return 0;
    RowOf(t, added, &rows.emplace_back(), &texts);
  } else if (wasUnknown) {  // a file that did not hold its certificate, gone
    head.unknown.erase(unknownAt);
  } else {
    if (rowAt == rows.end()) return 0;
    rows.erase(rowAt);
  }
  return WriteWholeIndex(change, folder, now, &rows, &head) ? 1 : -1;
}

}  // namespace

int DecodeIndexBytes(const uint8_t* data, size_t size) {
  const Bytes b(data, data + size);
  Head head;
  const bool isHead = DecodeHead(b, &head);
  // The part's number and count as its own bytes give them, its hash as the head would name it.
  PartInfo info;
  Sha1(b.data(), b.size(), info.sha1.data());
  uint8_t k = 0;
  if (size >= 16) {
    RecordReader r{data + 8, size - 8};
    uint32_t number = 0;
    if (r.U32(&number) && r.U32(&info.rows)) k = static_cast<uint8_t>(number);
  }
  bool isPart = false;
  for (unsigned bits = 0; bits <= kMaxBits && !isPart; ++bits) {  // as a part of each layout
    std::vector<Row> rows;
    isPart = k < (1u << bits) && DecodePart(b, bits, k, info, &rows);
  }
  return (isHead ? 1 : 0) | (isPart ? 2 : 0);
}

namespace {

// Reads part `k` of the index whose head is `head` into *rows (their texts in *bytes; none when the
// head names no such part): 1 read, 0 not what the head says, -1 could not be read (the last error set).
int ReadHeadPart(platform::StateChange& change, const std::string& folder, const Head& head, uint8_t k, Bytes* bytes,
                 std::vector<Row>* rows) {
  auto info = head.parts.find(k);
  if (info == head.parts.end()) return 1;
  DWORD why = ERROR_READ_FAULT;
  const int got = ReadIndexFile(&change, PartPath(folder, k), PartLimit(info->second.rows), bytes, &why);
  if (got < 0) {
    SetLastError(why);
    return -1;
  }
  return got > 0 && DecodePart(*bytes, head.bits, k, info->second, rows) ? 1 : 0;
}

// Writes part `k` as `rows` (removed when there are none), and notes it in *head.
bool PutPart(platform::StateChange& change, const std::string& folder, Head* head, uint8_t k,
             const std::vector<Row>& rows) {
  if (rows.empty()) {
    head->parts.erase(k);
    return RemoveIndexFile(change, PartPath(folder, k));
  }
  const Bytes encoded = EncodePart(k, rows);
  PartInfo& slot = head->parts[k];
  slot.rows = static_cast<uint32_t>(rows.size());
  Sha1(encoded.data(), encoded.size(), slot.sha1.data());
  return WriteIndexFile(change, PartPath(folder, k), encoded);
}

// UpdateStoreIndex, the folder's certificates after the step being `now`.
bool BringIndexAlong(platform::StateChange& change, const std::string& folder, const Thumb& t, const Element* added,
                     const Element* removed, const std::vector<Thumb>& now, const ReadCertificate& read) {
  try {
    Head head;
    Bytes b;
    DWORD why = ERROR_READ_FAULT;
    const int got = ReadIndexFile(&change, HeadPath(folder), kMaxHead, &b, &why);
    if (got < 0) {  // an index that cannot be read cannot be brought along: the change fails
      SetLastError(why);
      return false;
    }
    const bool haveHead = got > 0 && DecodeHead(b, &head);
    if (haveHead && head.count == now.size() && head.digest == DigestOf(now, head.form)) return true;  // as it was
    // The listing before this step: the index is brought along only when it described that one.
    std::vector<Thumb> before = now;
    auto at = std::lower_bound(before.begin(), before.end(), t);
    const bool listed = at != before.end() && *at == t;
    if (added != nullptr && listed) before.erase(at);
    else if (added == nullptr && !listed) before.insert(at, t);
    const bool describedBefore = haveHead && before.size() != now.size() && head.count == before.size() &&
                                 head.digest == DigestOf(before, head.form);
    if (!describedBefore) {  // the folder changed behind the index: its rows kept where they still hold
      const int caught = haveHead ? CatchUp(change, folder, head, now, t, added, read) : 0;
      return caught == 0 ? RebuildIndex(change, folder, now, read, t, added) : caught > 0;
    }
    if (!LayoutFits(head.bits, now.size())) {  // the store crossed a boundary of its layout
      const int laid = Relayout(change, folder, head, before, now, t, added);
      return laid == 0 ? RebuildIndex(change, folder, now, read, t, added) : laid > 0;
    }
    head.count = static_cast<uint32_t>(now.size());
    head.form = kSummed;
    head.digest = DigestOf(now, kSummed);
    auto unknownAt = std::lower_bound(head.unknown.begin(), head.unknown.end(), t);
    if (unknownAt != head.unknown.end() && *unknownAt == t) {  // a file that did not hold its certificate, gone
      head.unknown.erase(unknownAt);
      return WriteHeadFile(change, folder, head);
    }
    const Element* e = added != nullptr ? added : removed;
    if (e == nullptr) return RebuildIndex(change, folder, now, read, t, added);
    Row row;
    Texts texts;
    RowOf(t, e, &row, &texts);
    const uint8_t k = PartOf(row.subject, head.bits);
    std::vector<Row> rows;
    Bytes part;  // the rows' texts lie in it
    const int inPartFile = ReadHeadPart(change, folder, head, k, &part, &rows);
    if (inPartFile < 0) return false;
    if (inPartFile == 0) return RebuildIndex(change, folder, now, read, t, added);
    Row key;
    key.thumb = t;
    auto it = std::lower_bound(rows.begin(), rows.end(), key);
    const bool inPart = it != rows.end() && it->thumb == t;
    if (added != nullptr) {
      if (inPart) *it = std::move(row);
      else rows.insert(it, std::move(row));
    } else {
      if (!inPart) return RebuildIndex(change, folder, now, read, t, added);
      rows.erase(it);
    }
    return PutPart(change, folder, &head, k, rows) && WriteHeadFile(change, folder, head);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace

bool UpdateStoreIndex(platform::StateChange& change, const std::string& folder, const uint8_t sha1[20],
                      const Element* added, const Element* removed, std::vector<Thumb> before,
                      const ReadCertificate& read) {
  try {
    const Thumb t = ThumbOf(sha1);
    // What this change listed, with the step's own write: the certificate's file is there now, or
    // gone.
    std::vector<Thumb> now = std::move(before);
    auto at = std::lower_bound(now.begin(), now.end(), t, Before);
    const bool there = at != now.end() && *at == t;
    if (added != nullptr && !there) now.insert(at, t);
    else if (added == nullptr && there) now.erase(at);
    return BringIndexAlong(change, folder, t, added, removed, now, read);
  } catch (const std::bad_alloc&) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

}  // namespace platform::cert
