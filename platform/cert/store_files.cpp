// System stores on disk: the store folder of the user or the machine (found without case,
// created unless asked to exist), its listing, the element and property files (written
// atomically).
#include "platform/cert/store_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "platform/base/hex.h"
#include "platform/base/lasterror.h"
#include "platform/base/pem.h"
#include "platform/base/textkind.h"
#include "platform/base/oserror.h"
#include "platform/cert/digest.h"
#include "platform/cert/guard.h"
#include "platform/cert/records.h"
#include "platform/cert/store.h"
#include "platform/cert/store_index.h"
#include "platform/cert/store_read.h"
#include "platform/files/atomicfile.h"
#include "platform/state/paths.h"
#include "platform/state/refusal.h"
#include "platform/state/statechange.h"
#include "platform/state/statefile.h"

namespace platform::cert {

namespace {

// A read of the state that could not be made (the line that says why is kept for the program).
bool StateReadFailed() {
  SetLastError(platform::ErrorFromErrno(errno != 0 ? errno : EIO));
  return false;
}

constexpr size_t kMaxElementFile = 256u << 20;      // one certificate or CRL of a system store
const char kPropMagic[8] = {'S', 'G', 'M', 'P', 'R', 'O', 'P', '1'};

// The value of each hexadecimal digit, 16 for any other character.
struct HexDigits {
  uint8_t value[256];
  constexpr HexDigits() : value() {
    for (int c = 0; c < 256; ++c)
      value[c] = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 16;
  }
};
constexpr HexDigits kHexDigits;

// The 40 characters at `s` (all there) as 20 bytes; false when one is no hexadecimal digit. Every
// character is taken, and the test made once: a listing turns every name so.
bool HexToBytes20(const char* s, uint8_t out[20]) {
  uint8_t any = 0;
  for (int i = 0; i < 20; ++i) {
    const uint8_t hi = kHexDigits.value[static_cast<unsigned char>(s[2 * i])];
    const uint8_t lo = kHexDigits.value[static_cast<unsigned char>(s[2 * i + 1])];
    any |= hi | lo;
    out[i] = static_cast<uint8_t>(hi << 4 | (lo & 15));
  }
  return (any & 16) == 0;
}

// Where a listed name keeps its thumbprint: a bare thumbprint, or a store's entry (a listing read
// into a store is made its entries at once, with no second list of the names).
uint8_t* ThumbOfName(std::array<uint8_t, 20>& t) { return t.data(); }
uint8_t* ThumbOfName(Entry& e) { return e.sha1; }

// Sorts the `n` listed names at `a` as their thumbprints' bytes compare, all alike in the bits of
// their first eight bytes above `shift` + 8. A folder of many thousands is sorted at each listing:
// the names are moved in place to 256 buckets by the next eight bits (a thumbprint's bits are
// spread evenly), and each bucket is sorted so in turn. No second list of the names is made, whose
// fresh memory costs more than the sort, and a pass writes at only 256 places at a time, which stay
// in the processor's cache however many names there are.
template <typename Name>
void SortThumbs(Name* a, size_t n, int shift = 56) {
  if (n < 32 || shift < 0) {
    std::sort(a, a + n, [](Name& x, Name& y) { return ThumbBefore(ThumbOfName(x), ThumbOfName(y)); });
    return;
  }
  const auto bucket = [shift](Name& t) { return static_cast<size_t>(ThumbLead(ThumbOfName(t)) >> shift & 0xff); };
  size_t next[256] = {}, end[256];  // where each bucket's next name goes, and where it ends
  for (size_t i = 0; i < n; ++i) ++next[bucket(a[i])];
  for (size_t b = 0, at = 0; b < 256; ++b) {
    at += next[b];
    end[b] = at;
    next[b] = at - next[b];
  }
  // Each name that is not in its bucket is swapped into the next free place of its own.
  for (size_t b = 0; b < 256; ++b) {
    while (next[b] < end[b]) {
      const size_t home = bucket(a[next[b]]);
      if (home == b) ++next[b];
      else std::swap(a[next[b]], a[next[home]++]);
    }
  }
  for (size_t b = 0, from = 0; b < 256; from = end[b++])
    if (end[b] - from > 1) SortThumbs(a + from, end[b] - from, shift - 8);
}

template <typename Name>
void SortThumbs(std::vector<Name>* names) {
  SortThumbs(names->data(), names->size());
}

std::string FileFor(const Store* s, const uint8_t sha1[20], const char* ext) {
  return s->folder + "/" + HexUpper(sha1, 20) + ext;
}

bool ValidStoreName(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '/' || c == '\\') return false;
  return true;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Whether `view` holds the state folder of `path` now: else the last error ERROR_INVALID_STATE, and
// nothing of it is read.
bool Covered(const platform::StateView& view, const std::string& path) {
  if (view.Covers(path)) return true;
  SetLastError(ERROR_INVALID_STATE);
  return false;
}

// A store folder that could not be listed (`error`; `opened`: its read failed after the open): the
// line that says why is kept for the program, and the last error set.
void ListingFailed(const std::string& folder, int error, bool opened) {
  try {
    if (opened) platform::state::Refuse<platform::StateRefusalKind::kStateFileCannotRead>(error, folder);
    else platform::state::Refuse<platform::StateRefusalKind::kFolderCannotOpen>(error, folder);
  } catch (const std::bad_alloc&) {
  }
  SetLastError(platform::ErrorFromErrno(error));
}

// The folder of a system store, looked for through `view`: an existing folder whose name matches
// without case. False with *missing set (and *folder the name a new one gets) when there is none.
bool FindStoreFolder(const platform::StateView& view, bool machine, const std::string& name, std::string* folder,
                     bool* missing) {
  *missing = false;
  std::string root = platform::StateHome(machine) + "/stores";
  if (!Covered(view, root)) return false;
  if (DIR* d = opendir(root.c_str())) {
    for (errno = 0;; errno = 0) {
      const dirent* de = readdir(d);
      if (de == nullptr) {
        const int error = errno;
        closedir(d);
        if (error == 0) break;
        // Not known to be missing: a store is never made anew, nor said to be absent, over a
        // folder whose listing failed part way.
        ListingFailed(root, error, true);
        return false;
      }
      std::string n = de->d_name;
      if (n != "." && n != ".." && EqualNoCase(n, name)) {
        *folder = root + "/" + n;
        closedir(d);
        struct stat st;
        if (stat(folder->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
        SetLastError(ERROR_DIRECTORY);
        return false;
      }
    }
  } else if (errno != ENOENT) {
    // Not known to be missing: a store is never made anew, nor said to be absent, over a folder
    // that could not be read.
    ListingFailed(root, errno, false);
    return false;
  }
  *folder = root + "/" + name;
  *missing = true;
  SetLastError(ERROR_FILE_NOT_FOUND);
  return false;
}

// Makes a new store's folder, as a step of the change open in this process or a change of its own,
// with no read of this process held meanwhile: looked for again under the change's exclusive lock
// (another run may have made it, under another case of its name), made only when still missing.
bool MakeStoreFolder(bool machine, const std::string& name) {
  platform::SuspendedRead suspended;
  platform::StateChange change(platform::StateChange::Open());
  if (!change.Begin()) return StateReadFailed();
  std::string folder;
  bool missing = false;
  {
    platform::StateRead locked(change);
    if (!locked.ok()) return StateReadFailed();
    if (FindStoreFolder(locked, machine, name, &folder, &missing)) return change.Commit();
  }
  if (!missing) return false;
  if (!platform::MakeStateFolders(change, folder) || !change.Commit()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

// The names the listing takes: a thumbprint, then ".cer", ".crl" or ".prop".
enum class FileKind { kCert, kCrl, kProps, kOther };

FileKind KindOf(const char* n, uint8_t sha1[20]) {
  if (std::strlen(n) < 41 || n[40] != '.' || !HexToBytes20(n, sha1)) return FileKind::kOther;
  const char* ext = n + 40;
  if (std::strcmp(ext, ".cer") == 0) return FileKind::kCert;
  if (std::strcmp(ext, ".crl") == 0) return FileKind::kCrl;
  if (std::strcmp(ext, ".prop") == 0) return FileKind::kProps;
  return FileKind::kOther;
}

// A properties file of the folder: its certificate's thumbprint.
struct PropsFile {
  std::array<uint8_t, 20> sha1;
  bool operator<(const PropsFile& o) const { return sha1 < o.sha1; }
};

// Room for one read of a folder's names (getdents64), kept from one listing of the thread to the
// next: a folder of many thousands is read in a few calls, and the buffer's memory is touched once.
// Held through a plain pointer made at the first use and never freed, as GatheredNames() below
// holds its room: a thread-local object with a destructor is registered with the C library at its
// first use, and a registration that finds no memory aborts the process. A `new` that finds no
// memory ends the run, as every failed allocation does.
constexpr size_t kListingBuffer = 256u << 10;

char* ListingBuffer() {
  thread_local char* buffer = nullptr;
  if (buffer == nullptr) buffer = new char[kListingBuffer];
  return buffer;
}

// Hands each name of the open folder `fd` to `each`, reading the folder with
// getdents64 into ListingBuffer() until its end. False (errno set) when a read failed: the names
// handed out are then no listing.
template <typename Each>
bool EachName(int fd, const Each& each) {
  char* buffer = ListingBuffer();
  // A record: inode (8 bytes), offset (8), length (2), type (1), the name ending in NUL.
  constexpr size_t kNameAt = 19;
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, kListingBuffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    for (size_t at = 0; at + kNameAt < static_cast<size_t>(got);) {
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      if (length <= kNameAt || length > static_cast<size_t>(got) - at) {
        errno = EIO;  // a record the system would never give
        return false;
      }
      each(buffer + at + kNameAt);
      at += length;
    }
  }
}

// Lists the store's folder: its certificates and CRLs (each sorted by thumbprint) into *certs (bare
// thumbprints, or entries with only their thumbprint set) and *crls, its properties files into
// *props (sorted). False (the last error set) when it cannot be read.
template <typename Name>
bool ListFolder(const std::string& folder, std::vector<Name>* certs, std::vector<std::array<uint8_t, 20>>* crls,
                std::vector<PropsFile>* props) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    ListingFailed(folder, errno, false);
    return false;
  }
  // Room for the names the folder's size says it may hold (a little more than one per 64 bytes on
  // the usual file systems), so that a listing of many thousands is not copied as it grows.
  struct stat st {};
  const bool stated = fstat(fd, &st) == 0;
  if (stated && st.st_size > 0) certs->reserve(std::min<size_t>(st.st_size / 64, size_t{1} << 22));
  // A listing cut short by a failed read is no listing: what it missed would be said absent.
  const bool listed = EachName(fd, [&](const char* name) {
    std::array<uint8_t, 20> sha1;
    switch (KindOf(name, sha1.data())) {
      case FileKind::kCert: std::memcpy(ThumbOfName(certs->emplace_back()), sha1.data(), 20); break;
      case FileKind::kCrl: crls->push_back(sha1); break;
      case FileKind::kProps: props->push_back({sha1}); break;
      case FileKind::kOther: break;
    }
  });
  const int error = errno;
  ::close(fd);
  if (!listed) {
    ListingFailed(folder, error, true);
    return false;
  }
  SortThumbs(certs);
  SortThumbs(crls);
  std::sort(props->begin(), props->end());
  return true;
}

namespace {

// Makes the store's list of certificates (or CRLs) that of a listing of its folder (`listed`: its
// entries, sorted, with only their thumbprints set; taken), with the entries the list held already
// (sorted: a store not listed yet holds those looked up by thumbprint) merged in at their places: an
// entry the listing also names keeps its element and marks, one it does not name (its file gone
// since it was read) stays, as its element may be held. A certificate's entry notes its properties
// file (`props`, sorted). Every element's index is its new place.
void MergeListed(Store* s, bool crl, std::vector<Entry>* listed, const std::vector<PropsFile>& props) {
  std::vector<Entry>& entries = *listed;
  if (!crl) {  // the certificates and the properties files are in the same order: one walk pairs them
    auto p = props.begin();
    for (Entry& e : entries) {
      while (p != props.end() && ThumbBefore(p->sha1.data(), e.sha1)) ++p;
      if (p == props.end()) break;
      e.hasProps = std::memcmp(p->sha1.data(), e.sha1, 20) == 0;
    }
  }
  std::vector<Entry>& had = s->List(crl);
  if (!had.empty()) {
    const auto before = [](const Entry& a, const Entry& b) { return ThumbBefore(a.sha1, b.sha1); };
    std::vector<size_t> unlisted;  // the entries held that the listing does not name (sorted)
    for (size_t k = 0; k < had.size(); ++k) {
      auto at = std::lower_bound(entries.begin(), entries.end(), had[k], before);
      if (at != entries.end() && std::memcmp(at->sha1, had[k].sha1, 20) == 0) *at = had[k];
      else unlisted.push_back(k);
    }
    // Those put in at their places, from the end.
    size_t n = entries.size(), u = unlisted.size();
    entries.resize(n + u);
    for (size_t w = entries.size(); u > 0;) {
      const Entry& next = had[unlisted[u - 1]];
      if (n > 0 && before(next, entries[n - 1])) {
        entries[--w] = entries[--n];
      } else {
        entries[--w] = next;
        --u;
      }
    }
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].elem != nullptr) entries[i].elem->index = i;
  }
  had.swap(entries);
}

// The entries of listed names (bare thumbprints).
std::vector<Entry> EntriesOf(const std::vector<std::array<uint8_t, 20>>& names) {
  std::vector<Entry> listed(names.size());
  for (size_t i = 0; i < names.size(); ++i) std::memcpy(listed[i].sha1, names[i].data(), 20);
  return listed;
}

// MergeListed of a listing of bare thumbprints (sorted), of the certificates and of the CRLs.
void MergeListing(Store* s, const std::vector<std::array<uint8_t, 20>>& certs,
                  const std::vector<std::array<uint8_t, 20>>& crls, const std::vector<PropsFile>& props) {
  std::vector<Entry> listed = EntriesOf(certs);
  MergeListed(s, false, &listed, props);
  listed = EntriesOf(crls);
  MergeListed(s, true, &listed, props);
}

// Room for the names of a listing, kept from one listing of the thread to the next: the memory a
// listing of many thousands touches the first time costs more than reading the folder. Empty. Held
// through a pointer made at the first use and never freed: a thread-local object with a destructor
// is registered with the C library at its first use, and a registration that finds no memory
// aborts the process (std::bad_alloc from the `new` is the run's to handle).
std::vector<std::array<uint8_t, 20>>& GatheredNames() {
  thread_local std::vector<std::array<uint8_t, 20>>* gathered = nullptr;
  if (gathered == nullptr) gathered = new std::vector<std::array<uint8_t, 20>>;
  gathered->clear();
  return *gathered;
}

// Lists the store's folder into its lists through `view` (which covers it), merging the entries
// read before.
bool ListIntoStore(const platform::StateView& view, Store* s) {
  if (!Covered(view, s->folder)) return false;
  // The certificates are listed into the store's entries at once: a folder of many thousands is
  // held once, not as names and then as entries.
  std::vector<Entry> certs;
  std::vector<std::array<uint8_t, 20>> crls;
  std::vector<PropsFile> props;
  if (!ListFolder(s->folder, &certs, &crls, &props)) return false;
  // A store a change opens is written by it next: its write brings the index along from this
  // listing instead of listing the folder again.
  if (view.holds() == platform::StateView::Holds::kChange) {
    std::vector<std::array<uint8_t, 20>> names(certs.size());
    for (size_t i = 0; i < certs.size(); ++i) std::memcpy(names[i].data(), certs[i].sha1, 20);
    KeepListingOfChange(view, s->folder, std::move(names), crls);
  }
  MergeListed(s, false, &certs, props);
  std::vector<Entry> crlEntries = EntriesOf(crls);
  MergeListed(s, true, &crlEntries, props);
  return true;
}

}  // namespace

bool ListSystemStore(const platform::StateView& view, Store* s) { return ListIntoStore(view, s); }

namespace {

// Opens a system store without listing its folder (under a StoresRead, `view`): the listing is
// taken when a use needs it. Nothing of the folder is noted to compare a later listing with: such a
// note would be a time, and a file system's times cannot tell what came in within their tick.
bool NoteSystemStore(const platform::StateView& view, Store* s) {
  if (!Covered(view, s->folder)) return false;
  s->listingPending = true;
  return true;
}

}  // namespace

// Reads one file of an entry whole into *out: 1 when read, 0 when it is not there or is no file
// of the store's (not a regular file, larger than any element), -1 when the system could not read
// it (no descriptor or memory free, an I/O error, no permission): the last error is set then, and
// a line naming the file is kept for the program. What a search or a listing skips over is only
// what it has seen whole.
int ReadElementFile(const platform::StateView& view, const std::string& path, Bytes* out) {
  errno = 0;
  const DWORD rc = platform::ReadStateFile(view, path, {kMaxElementFile}, out);
  const int error = errno;
  if (rc == 0) return 1;
  if (rc == ERROR_INVALID_STATE) {  // no read holds its folder now: nothing is read
    SetLastError(rc);
    return -1;
  }
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND || rc == ERROR_FILE_INVALID || rc == ERROR_FILE_TOO_LARGE)
    return 0;
  try {
    platform::state::Refuse<platform::StateRefusalKind::kStateFileCannotRead>(error != 0 ? error : EIO, path);
  } catch (const std::bad_alloc&) {
  }
  SetLastError(rc);
  return -1;
}

// An entry's element read from its files through `view` (the read or change the caller holds), with
// its properties; null when the files do not hold what the name says, and null with *failed set
// (the last error too) when one of them could not be read.
// *absent (when given): the element's file is not there (or is no file of the store's); *withProps
// (when given): a properties file was read with it.
Element* ReadEntryFiles(const platform::StateView& view, const Store* s, const Entry& entry, bool crl, bool* failed,
                        bool* absent = nullptr, bool* withProps = nullptr) {
  *failed = false;
  if (absent != nullptr) *absent = false;
  if (withProps != nullptr) *withProps = false;
  Bytes bytes, props;
  const int read = ReadElementFile(view, FileFor(s, entry.sha1, crl ? ".crl" : ".cer"), &bytes);
  if (read < 0) *failed = true;
  if (read == 0 && absent != nullptr) *absent = true;
  if (read <= 0 || bytes.empty()) return nullptr;
  // The properties (the key a certificate is bound to among them) are the entry's as much as
  // its certificate: one that cannot be read fails the entry rather than leave them out.
  const int propsRead = entry.hasProps ? ReadElementFile(view, FileFor(s, entry.sha1, ".prop"), &props) : 0;
  if (propsRead < 0) {
    *failed = true;
    return nullptr;
  }
  KeepLastError keep(true);  // a file that does not hold what its name says is skipped, not reported
  // DER as the store writes it, or PEM put there by hand.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Bytes der;
  if (pem::Tell(text) == pem::Kind::kDer) der = bytes;
  else if (!pem::Decode(text, crl ? pem::CrlLabel : pem::CertificateLabel, pem::Kind::kPem, &der)) return nullptr;
  Element* e = NewElement(der.data(), der.size(), crl);
  if (e == nullptr) return nullptr;
  uint8_t sha1[20];
  Sha1(e->encoded.data(), e->Size(), sha1);
  if (std::memcmp(sha1, entry.sha1, 20) != 0) {
    // A file whose content does not match its name is not ours: leave it alone, skip it.
    DestroyElement(e);
    return nullptr;
  }
  std::memcpy(e->sha1, sha1, 20);
  e->haveSha1 = true;
  if (propsRead > 0) ParseProps(props.data(), props.size(), &e->props);
  if (withProps != nullptr) *withProps = propsRead > 0;
  return e;
}

// Makes the element read for entry `i` the store's.
void Adopt(Store* s, std::vector<Entry>& list, size_t i, bool crl, Element* e) {
  e->store = s;
  if (crl) e->ctx.crl.hCertStore = s;
  else e->ctx.cert.hCertStore = s;
  e->index = i;
  e->listed = true;
  list[i].elem = e;
  list[i].bad = false;
}

// Reads every entry listed, through `view`; one whose files do not hold it is marked and skipped.
// False (the last error set) when a file could not be read: the store is not read whole.
bool ReadEntries(const platform::StateView& view, Store* s) {
  for (bool crl : {false, true}) {
    auto& list = s->List(crl);
    for (size_t i = 0; i < list.size(); ++i) {
      bool failed = false;
      if (Element* e = ReadEntryFiles(view, s, list[i], crl, &failed)) Adopt(s, list, i, crl, e);
      else if (failed) return false;
      else list[i].bad = true;
    }
  }
  return true;
}

// Forgets what a try at reading the store found (no caller holds any of it yet).
void DropEntries(Store* s) {
  for (auto* list : {&s->certs, &s->crls}) {
    for (Entry& entry : *list)
      if (entry.elem != nullptr) DestroyElement(entry.elem);
    list->clear();
  }
  s->index.reset();
  s->indexRead = true;
  s->listingPending = false;
}

}  // namespace

namespace {

// The one listing noted under a change (TakeListingOfChange).
struct ListingOfChange {
  std::mutex mutex;
  unsigned long long snapshot = 0;
  std::string folder;
  std::vector<std::array<uint8_t, 20>> certs, crls;
};

ListingOfChange& NotedListing() {
  static ListingOfChange* noted = new ListingOfChange;  // outlives every store closed at exit
  return *noted;
}

}  // namespace

bool TakeListingOfChange(const platform::StateView& change, const std::string& folder,
                         std::vector<std::array<uint8_t, 20>>* certs, std::vector<std::array<uint8_t, 20>>* crls) {
  ListingOfChange& noted = NotedListing();
  std::lock_guard<std::mutex> guard(noted.mutex);
  const unsigned long long now = change.holds() == platform::StateView::Holds::kChange ? change.Snapshot() : 0;
  const bool same = now != 0 && noted.snapshot == now && noted.folder == folder;
  if (same) {
    certs->swap(noted.certs);
    crls->swap(noted.crls);
  }
  noted.snapshot = 0;
  noted.folder.clear();
  noted.certs.clear();
  noted.crls.clear();
  return same;
}

void KeepListingOfChange(const platform::StateView& change, const std::string& folder,
                         std::vector<std::array<uint8_t, 20>> certs, std::vector<std::array<uint8_t, 20>> crls) {
  ListingOfChange& noted = NotedListing();
  std::lock_guard<std::mutex> guard(noted.mutex);
  noted.snapshot = 0;
  const unsigned long long now = change.holds() == platform::StateView::Holds::kChange ? change.Snapshot() : 0;
  if (now == 0) return;
  try {
    noted.folder = folder;
  } catch (const std::bad_alloc&) {
    return;  // nothing noted: the next write lists the folder
  }
  noted.certs = std::move(certs);
  noted.crls = std::move(crls);
  noted.snapshot = now;
}

namespace {

// The certificates and CRLs of a store folder by their file names (sorted thumbprints). False (the
// last error set) when the folder cannot be listed.
bool ListCertificateNames(const std::string& folder, std::vector<std::array<uint8_t, 20>>* certs,
                          std::vector<std::array<uint8_t, 20>>* crls) {
  std::vector<PropsFile> props;
  certs->clear();
  crls->clear();
  return ListFolder(folder, certs, crls, &props);
}

// The certificate `sha1` of a store folder read from its file through `view`: null when the file
// does not hold it, null with *failed set (the last error too) when it could not be read.
Element* ReadStoredCertificate(const platform::StateView& view, const std::string& folder, const uint8_t sha1[20],
                               bool* failed) {
  Store probe;
  probe.folder = folder;
  Entry entry;
  std::memcpy(entry.sha1, sha1, 20);
  return ReadEntryFiles(view, &probe, entry, false, failed);
}

}  // namespace

bool OpenSystemFolder(Store* s, bool machine, const std::string& name, bool openExisting) {
  if (!ValidStoreName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // The folder is listed, and every entry of it read, under one read of the state: one snapshot,
  // never a change half made nor an entry another run removed between the listing and its reading.
  // Under a StoresRead the folder is not listed yet (TakeListing lists it when a use needs it) and
  // the entries are read as they are used, while the reads made are of the same snapshot as the
  // open (store_read.h). When a change
  // ran meanwhile (in a folder read without a lock) the whole store is read again. A new store's
  // folder is made by a change with the read let go, and the folder read again.
  for (int made = 0;; ++made) {
    const bool asRead = StoresReadOpen();
    uint64_t asUsed = 0;
    bool ok = false, missing = false;
    {
      platform::StateRead read;
      if (!read.ok()) return StateReadFailed();
      do {
        DropEntries(s);
        asUsed = asRead ? read.Snapshot() : 0;
        ok = FindStoreFolder(read, machine, name, &s->folder, &missing) &&
             (asUsed != 0 ? NoteSystemStore(read, s) : ListSystemStore(read, s));
        if (ok && asUsed == 0) ok = ReadEntries(read, s);
        s->indexRead = !(ok && asUsed != 0);
      } while (read.Again());
      if (!read.ok()) {
        DropEntries(s);
        return StateReadFailed();
      }
    }
    if (!ok) DropEntries(s);  // what a listing read in part found is not the store
    s->readAsUsed = ok ? asUsed : 0;
    s->listingPending = ok && asUsed != 0;
    if (!missing || openExisting) return ok;
    if (made > 0) {  // made, and gone again before it could be read
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (!MakeStoreFolder(machine, name)) return false;
  }
}

int FindStored(platform::StateChange& change, Store* s, const Element* src, size_t* index) {
  // A system store not listed yet, while the snapshot it was opened under holds (this change's), is
  // not listed for it: its lists hold what was looked up, sorted, and the folder is looked at for
  // this entry alone below; a listing taken later under that snapshot finds the entry too. Once
  // that snapshot has gone, the store is listed first, as at any other first use of its list.
  const bool pending = s->kind == StoreKind::System && s->listingPending && s->readAsUsed != 0 &&
                       platform::SnapshotNow() == s->readAsUsed;
  if (!pending && !TakeListing(s)) return -1;
  const bool crl = !src->IsCert();
  auto& list = s->List(crl);
  const uint8_t* h = const_cast<Element*>(src)->Sha1Hash();
  size_t listed = list.size();
  size_t i = 0;
  if (pending)
    i = static_cast<size_t>(std::lower_bound(list.begin(), list.end(), h,
                                             [](const Entry& e, const uint8_t* t) { return ThumbBefore(e.sha1, t); }) -
                            list.begin());
  for (; i < list.size() && listed == list.size(); ++i) {
    if (!list[i].removed && std::memcmp(list[i].sha1, h, 20) == 0) listed = i;
    else if (pending && std::memcmp(list[i].sha1, h, 20) != 0) break;
  }
  if (s->kind != StoreKind::System) {
    *index = listed;
    return listed < list.size() ? 1 : 0;
  }
  // What the folder holds now, under the change's own exclusive lock: what another run or another
  // handle of the store added or removed since this handle read it counts, and no other run can
  // add or remove it before the change commits.
  platform::StateRead locked(change);
  Element* found = nullptr;
  bool there = false, failed = false;
  auto drop = [&found] {
    if (found != nullptr) DestroyElement(found);
    found = nullptr;
  };
  if (!locked.ok()) return StateReadFailed(), -1;
  do {
    drop();
    struct stat st;
    there = ::stat(FileFor(s, h, crl ? ".crl" : ".cer").c_str(), &st) == 0;
    if (!there && errno != ENOENT) {  // not known to be missing: nothing is added in its place
      StateReadFailed();
      failed = true;
      break;
    }
    if (there) {
      Entry probe;
      std::memcpy(probe.sha1, h, 20);
      probe.hasProps = !crl && ::stat(FileFor(s, h, ".prop").c_str(), &st) == 0;
      found = ReadEntryFiles(locked, s, probe, crl, &failed);
    }
  } while (!failed && locked.Again());
  if (failed) return -1;
  if (!locked.ok()) {
    drop();
    return StateReadFailed(), -1;
  }
  if (!there) {
    if (listed < list.size()) Unlist(list, listed);  // gone from the folder since it was read
    return 0;
  }
  if (listed < list.size() && list[listed].elem != nullptr) {
    // The entry this handle has read: its properties as the folder holds them now (those of the
    // handle alone, never written, stay).
    if (found != nullptr) {
      Element* e = list[listed].elem;
      for (auto it = e->props.begin(); it != e->props.end();)
        it = IsHandleProperty(it->first) ? std::next(it) : e->props.erase(it);
      for (const auto& [id, v] : found->props) e->props[id] = v;
    }
    drop();
    *index = listed;
    return 1;
  }
  if (listed == list.size()) {
    Entry e;
    std::memcpy(e.sha1, h, 20);
    listed = InsertEntry(s, list, e);
  }
  list[listed].bad = found == nullptr;  // a file named after it that does not hold it
  if (found != nullptr) Adopt(s, list, listed, crl, found);
  *index = listed;
  return 1;
}

namespace {

// The certificates of a store folder before a step of a change writes or removes one of its files:
// the change's own listing of it (noted as a store of it was listed under this change), or the
// folder listed now. Taken before the folder is written; a CRL's step needs none.
struct StepListing {
  std::vector<std::array<uint8_t, 20>> before, crls;

  // False (the last error set) when the folder could not be listed.
  bool Take(platform::StateChange& change, const std::string& folder, bool crl) {
    if (crl) return true;
    return TakeListingOfChange(change, folder, &before, &crls) || ListCertificateNames(folder, &before, &crls);
  }
  // Brings the folder's index along after the step wrote or removed the certificate `sha1`.
  bool BringIndexAlong(platform::StateChange& change, const std::string& folder, const uint8_t sha1[20],
                       const Element* added, const Element* removed) {
    return UpdateStoreIndex(change, folder, sha1, added, removed, std::move(before),
                            [&change, &folder](const uint8_t* t, bool* failed) {
                              return ReadStoredCertificate(change, folder, t, failed);
                            });
  }
};

}  // namespace

bool ApplyFolderChange(platform::StateChange& outer, Store* s, const uint8_t sha1[20], bool crl, Element* written) {
  if (s->kind != StoreKind::System) return true;
  // The file (and a removed certificate's properties) and the index that describes it go in one
  // change.
  platform::StateChange change(outer);
  // What the index must drop: the certificate as its file holds it (null for a file that does not).
  Element* gone = nullptr;
  if (written == nullptr && !crl) {
    bool failed = false;
    gone = ReadStoredCertificate(change, s->folder, sha1, &failed);
    if (failed) return false;
  }
  struct Drop {
    Element* e;
    ~Drop() {
      if (e != nullptr) DestroyElement(e);
    }
  } drop{gone};
  StepListing listing;
  if (!listing.Take(change, s->folder, crl)) return false;
  if (written != nullptr) {
    if (!platform::WriteStateFile(change, FileFor(s, sha1, crl ? ".crl" : ".cer"), written->encoded.data(),
                                  written->Size(), platform::kUsualFileMode)) {
      SetLastError(platform::ErrorFromErrno(errno));
      return false;
    }
  } else {
    for (const char* ext : {crl ? ".crl" : ".cer", ".prop"}) {
      if (crl && std::strcmp(ext, ".prop") == 0) continue;
      if (!platform::RemoveStateFile(change, FileFor(s, sha1, ext))) {
        SetLastError(platform::ErrorFromErrno(errno));
        return false;
      }
    }
  }
  if (!crl && !listing.BringIndexAlong(change, s->folder, sha1, written, gone)) return false;
  if (!change.Commit()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

namespace {

// Reads every entry of `s` not read yet (with `wanted`: those of the list `onlyCrl` names that it
// accepts), its StoresRead over, under a read of its own: each as its files are now, the listing's
// names kept (a certificate whose file has gone since is marked and skipped, as a file that does
// not hold what its name says; one put in since is not among them, nor a properties file the
// listing did not find). Nothing compares a file's time with the listing's: a file system's times
// cannot tell what came in within their tick. All of them under one read, so that the entries read
// here are of one state. False when the state could
// not be read (nothing is marked: a later use tries again), with *failed set (and the last error)
// when a file could not be read.
bool ReadRemainingEntries(Store* s, bool onlyCrl, const std::function<bool(const Entry&)>* wanted, bool* failed) {
  KeepLastError keep;  // a use of the store, not a call of its own: only a file not read is said
  std::vector<std::pair<size_t, bool>> todo;  // (index, crl)
  bool rest = false;  // entries left unread for a later use
  for (bool crl : {false, true}) {
    const auto& list = s->List(crl);
    for (size_t i = 0; i < list.size(); ++i)
      if (list[i].elem == nullptr && !list[i].removed && !list[i].bad) {
        if (wanted == nullptr || (crl == onlyCrl && (*wanted)(list[i]))) todo.emplace_back(i, crl);
        else rest = true;
      }
  }
  std::vector<Element*> got(todo.size(), nullptr);
  auto drop = [&got] {
    for (Element*& e : got)
      if (e != nullptr) DestroyElement(e);
    std::fill(got.begin(), got.end(), nullptr);
  };
  bool& unread = *failed;  // a file could not be read: nothing is marked, and the use fails
  unread = false;
  platform::StateRead read;
  if (!read.ok()) {
    keep.Restore();
    return false;
  }
  do {
    drop();
    for (size_t k = 0; k < todo.size() && !unread; ++k)
      got[k] = ReadEntryFiles(read, s, s->List(todo[k].second)[todo[k].first], todo[k].second, &unread);
  } while (!unread && read.Again());
  if (unread || !read.ok()) {
    const DWORD error = GetLastError();
    drop();
    if (unread) SetLastError(error);
    else keep.Restore();
    return false;
  }
  for (size_t k = 0; k < todo.size(); ++k) {
    auto& list = s->List(todo[k].second);
    if (got[k] != nullptr) Adopt(s, list, todo[k].first, todo[k].second, got[k]);
    else list[todo[k].first].bad = true;
  }
  if (!rest) s->readAsUsed = 0;
  keep.Restore();
  return true;
}

// Whether the entry holds an element: one of a system store read as used is read now (under the
// StoresRead it was listed under, or with every entry not read yet once that read has ended).
// *failed (when given) tells a file that could not be read (the last error set) from an entry
// that holds nothing: a search stops there rather than report less than the store holds.
// Once that read has ended, only the entries `wanted` accepts (all when null) are read with it.
// The store's lists must be whole (TakeListing) before an entry of them is asked for.
bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl, bool* failed = nullptr,
               const std::function<bool(const Entry&)>* wanted = nullptr) {
  bool unread = false;
  Entry& entry = list[i];
  if (entry.elem != nullptr || entry.removed || entry.bad || s->readAsUsed == 0) {
    return entry.elem != nullptr && !entry.removed;
  }
  if (platform::SnapshotNow() != s->readAsUsed) {
    ReadRemainingEntries(s, crl, wanted, &unread);
  } else {
    // Joined to the read open, of the snapshot the folder was listed under.
    platform::StateRead read;
    if (!read.ok() || read.Snapshot() != s->readAsUsed) return false;
    if (Element* e = ReadEntryFiles(read, s, entry, crl, &unread)) Adopt(s, list, i, crl, e);
    else if (!unread) entry.bad = true;
  }
  if (failed != nullptr) *failed = unread;
  return entry.elem != nullptr;
}

// Lists the folder of a store opened under a snapshot that has gone, under a read of its own (one
// state: never a change half made). The store is the folder as it stands at this first use that
// needs its list, not as it stood at the open: a listing can tell which files the open saw only by
// their times, and a file system's times cannot tell what came in within their tick (whole seconds
// on some) nor stand against a clock set back. Nothing that uses a store after its read relies on
// the open's state: a chain check and a search take what they use under their read, and an add
// looks at its own file under its change's lock. What left the folder since is gone from the
// listing; an entry read before stays with its element (MergeListing).
bool ListAtFirstUse(Store* s) {
  platform::StateRead read;
  if (!read.ok()) return StateReadFailed();
  std::vector<std::array<uint8_t, 20>>& certs = GatheredNames();
  std::vector<std::array<uint8_t, 20>> crls;
  std::vector<PropsFile> props;
  bool listed = false;
  do {
    certs.clear();
    crls.clear();
    props.clear();
    listed = Covered(read, s->folder) && ListFolder(s->folder, &certs, &crls, &props);
  } while (listed && read.Again());
  if (!listed) return false;
  if (!read.ok()) return StateReadFailed();
  // What a change writes next is brought along from the folder as it is, all of it.
  if (read.holds() == platform::StateView::Holds::kChange) KeepListingOfChange(read, s->folder, certs, crls);
  MergeListing(s, certs, crls, props);
  return true;
}

}  // namespace

bool TakeListing(Store* s) {
  if (!s->listingPending) return true;
  KeepLastError keep;  // a use of the store, not a call of its own: only a failure is said
  bool listed = false;
  if (platform::SnapshotNow() == s->readAsUsed) {
    // Joined to the read open, of the snapshot the store was opened under: the folder as it was.
    platform::StateRead read;
    if (read.ok() && read.Snapshot() == s->readAsUsed) {
      if (!ListIntoStore(read, s)) return false;
      listed = true;
    }
  }
  if (!listed && !ListAtFirstUse(s)) return false;
  s->listingPending = false;
  keep.Restore();
  return true;
}

namespace {

// A lookup of certificate `sha1` in a system store whose folder is not listed yet, while the
// snapshot it was opened under holds: its file (and properties) read through that read and kept as
// an entry of the partial list (a file not there adds none; one that does not hold it, a skipped
// entry). False when the lookup cannot be answered so (the listing must be taken), or with *failed
// set (the last error too) when a file could not be read.
bool ReadByThumbprint(Store* s, const uint8_t sha1[20], bool* failed) {
  *failed = false;
  if (!s->listingPending || s->readAsUsed == 0 || platform::SnapshotNow() != s->readAsUsed) return false;
  std::vector<Entry>& list = s->certs;
  const auto at = std::lower_bound(list.begin(), list.end(), sha1,
                                   [](const Entry& e, const uint8_t* t) { return ThumbBefore(e.sha1, t); });
  if (at != list.end() && std::memcmp(at->sha1, sha1, 20) == 0) return true;  // looked up before
  platform::StateRead read;
  if (!read.ok() || read.Snapshot() != s->readAsUsed) return false;
  KeepLastError keep;
  Entry entry;
  std::memcpy(entry.sha1, sha1, 20);
  entry.hasProps = true;  // read when there
  bool absent = false, withProps = false;
  Element* e = ReadEntryFiles(read, s, entry, false, failed, &absent, &withProps);
  if (*failed) return true;
  keep.Restore();
  if (e == nullptr && absent) return true;  // not in the store
  entry.hasProps = withProps;
  entry.bad = e == nullptr;  // a file that does not hold what its name says: skipped, as listed
  const size_t i = static_cast<size_t>(at - list.begin());
  list.insert(at, entry);
  for (size_t j = i + 1; j < list.size(); ++j)
    if (list[j].elem != nullptr) list[j].elem->index = j;
  if (e != nullptr) Adopt(s, list, i, false, e);
  return true;
}

}  // namespace

Element* NextCandidate(Store* s, Element* after, bool* afterSeen, bool crl, const StoreQuery& q, bool* failed) {
  // A system store whose folder is not listed yet answers a lookup by thumbprint from the entry's
  // own files; every other walk needs the listing (and the elements' places in it): what the folder
  // holds now, a file put in or taken out by hand with it.
  if (s->listingPending) {
    const bool answered = q.thumb && !crl && ReadByThumbprint(s, q.thumb->data(), failed);
    if (*failed) return nullptr;
    if (!answered && !TakeListing(s)) {
      *failed = true;
      return nullptr;
    }
  }
  auto& list = s->List(crl);
  size_t start = 0;
  if (after && !*afterSeen) {
    *afterSeen = true;
    start = after->index + 1;
  }
  // The entries that may match: those a later read of the rest takes (the others stay unread).
  const std::function<bool(const Entry&)> wanted = [s, &q](const Entry& en) {
    return q.pre(en) >= 0 && IndexSays(s, en, q.index) >= 0;
  };
  std::optional<IndexWalk> walk;  // made at the first entry the index is asked about
  for (size_t i = start; i < list.size(); ++i) {
    if (list[i].removed || list[i].bad) continue;
    int p = q.pre(list[i]);
    if (p == 0 && list[i].elem == nullptr && !crl && q.index.kind != IndexQuery::Kind::kNone) {
      if (!walk) walk.emplace(s, q.index);
      if (walk->RulesOut(i)) continue;
    }
    if (p < 0) continue;
    if (!LoadEntry(s, list, i, crl, failed, &wanted)) {
      if (*failed) return nullptr;
      continue;
    }
    Element* e = list[i].elem;
    if (p > 0 || q.match(e)) return e;
  }
  return nullptr;
}

void ForEachElement(Store* s, const std::function<void(Element* e, bool crl)>& visit) {
  for (bool crl : {false, true}) {
    auto& list = s->List(crl);
    for (size_t i = 0; i < list.size(); ++i)
      if (!list[i].removed && LoadEntry(s, list, i, crl)) visit(list[i].elem, crl);
  }
}

Bytes SerializeProps(const Element* e) {
  Bytes out(kPropMagic, kPropMagic + 8);
  for (const auto& [id, v] : e->props) {
    PutU32(&out, id);
    PutU32(&out, static_cast<uint32_t>(v.size()));
    PutRaw(&out, v.data(), v.size());
  }
  return out;
}

bool ParseProps(const uint8_t* p, size_t n, std::map<DWORD, Bytes>* out) {
  if (n < 8 || std::memcmp(p, kPropMagic, 8) != 0) return false;
  RecordReader r{p + 8, n - 8};
  std::map<DWORD, Bytes> props;
  while (r.n) {
    uint32_t id, len;
    const uint8_t* v;
    if (!r.U32(&id) || !r.U32(&len) || !r.Take(len, &v) || IsHandleProperty(id)) return false;
    props[id] = Bytes(v, v + len);
  }
  *out = std::move(props);
  return true;
}

bool PropertiesPersist(const Element* e) {
  const Store* s = e->store;
  return s && e->listed && s->kind == StoreKind::System && e->IsCert();
}

bool PersistProperties(platform::StateChange& change, Element* e) {
  if (!PropertiesPersist(e)) return true;
  Store* s = e->store;
  std::string path = FileFor(s, e->Sha1Hash(), ".prop");
  if (e->props.empty()) {
    if (!platform::RemoveStateFile(change, path)) {
      SetLastError(platform::ErrorFromErrno(errno));
      return false;
    }
    s->certs[e->index].hasProps = false;
    return true;
  }
  Bytes b = SerializeProps(e);
  if (!platform::WriteStateFile(change, path, b.data(), b.size(), 0600)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  s->certs[e->index].hasProps = true;
  return true;
}

}  // namespace platform::cert
