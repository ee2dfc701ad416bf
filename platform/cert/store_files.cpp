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
#include <mutex>
#include <new>
#include <string_view>

#include "platform/base/hex.h"
#include "platform/base/lasterror.h"
#include "platform/base/pem.h"
#include "platform/base/textkind.h"
#include "platform/base/oserror.h"
#include "platform/cert/digest.h"
#include "platform/cert/guard.h"
#include "platform/cert/records.h"
#include "platform/cert/store_index.h"
#include "platform/cert/store_read.h"
#include "platform/cert/store_stamp.h"
#include "platform/files/atomicfile.h"
#include "platform/state/lockless.h"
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
// File times come from a clock that may lag the one read at an open or a listing by a tick: a file
// is known to predate that moment only when its change time is this much earlier.
constexpr long long kClockMarginNs = 50'000'000;

long long Nanoseconds(const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; }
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

bool HexToBytes20(const char* s, uint8_t out[20]) {
  for (int i = 0; i < 20; ++i) {
    const uint8_t hi = kHexDigits.value[static_cast<unsigned char>(s[2 * i])];
    const uint8_t lo = kHexDigits.value[static_cast<unsigned char>(s[2 * i + 1])];
    if ((hi | lo) & 16) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

// Sorts thumbprints as their bytes compare. A folder of many thousands is sorted at each listing:
// the names are moved to buckets by their leading bits in place first (a thumbprint's bits are
// spread evenly, so a bucket holds a few; no second list of them is made, whose fresh memory costs
// more than the sort), and each bucket is sorted on its own, the first eight bytes compared as one
// number.
void SortThumbs(std::vector<std::array<uint8_t, 20>>* thumbs) {
  using Thumb = std::array<uint8_t, 20>;
  const auto before = [](const Thumb& a, const Thumb& b) { return ThumbBefore(a, b); };
  std::vector<Thumb>& a = *thumbs;
  const size_t n = a.size();
  int bits = 0;
  while (bits < 16 && (size_t{4} << bits) < n) ++bits;  // about four names a bucket
  if (bits < 4) {
    std::sort(a.begin(), a.end(), before);
    return;
  }
  const int shift = 64 - bits;
  const auto bucket = [shift](const Thumb& t) { return static_cast<size_t>(ThumbLead(t.data()) >> shift); };
  std::vector<uint32_t> end((size_t{1} << bits) + 1, 0), next;
  for (const Thumb& t : a) ++end[bucket(t) + 1];
  for (size_t b = 1; b < end.size(); ++b) end[b] += end[b - 1];
  next.assign(end.begin(), end.end() - 1);  // where each bucket's next name goes
  end.erase(end.begin());                   // where each bucket ends
  // Each name that is not in its bucket is swapped into the next free place of its own.
  for (size_t b = 0; b < next.size(); ++b) {
    while (next[b] < end[b]) {
      const size_t home = bucket(a[next[b]]);
      if (home == b) ++next[b];
      else std::swap(a[next[b]], a[next[home]++]);
    }
  }
  for (size_t b = 0, from = 0; b < end.size(); from = end[b++])
    if (end[b] - from > 1) std::sort(a.begin() + from, a.begin() + end[b], before);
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

// The folder of a system store, looked for through `view`: an existing folder whose name matches
// without case. False with *missing set (and *folder the name a new one gets) when there is none.
bool FindStoreFolder(const platform::StateView& view, bool machine, const std::string& name, std::string* folder,
                     bool* missing) {
  *missing = false;
  std::string root = platform::StateHome(machine) + "/stores";
  if (!Covered(view, root)) return false;
  if (DIR* d = opendir(root.c_str())) {
    while (dirent* de = readdir(d)) {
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
    closedir(d);
  } else if (errno != ENOENT) {
    // Not known to be missing: a store is never made anew, nor said to be absent, over a folder
    // that could not be read.
    const int error = errno;
    platform::state::Refuse<platform::StateRefusalKind::kFolderCannotOpen>(error, root);
    SetLastError(platform::ErrorFromErrno(error));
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
  if (!platform::MakeStateFolders(change, folder) || !MakeStampFile(change, folder) || !change.Commit()) {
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

// A properties file of the folder: its certificate's thumbprint and its inode.
struct PropsFile {
  std::array<uint8_t, 20> sha1;
  uint64_t ino;
  bool operator<(const PropsFile& o) const { return sha1 < o.sha1; }
};

// The properties file of `sha1` among `props` (sorted), or null.
const PropsFile* FindProps(const std::vector<PropsFile>& props, const uint8_t sha1[20]) {
  PropsFile key{};
  std::memcpy(key.sha1.data(), sha1, 20);
  auto it = std::lower_bound(props.begin(), props.end(), key);
  return it != props.end() && it->sha1 == key.sha1 ? &*it : nullptr;
}

// Lists the store's folder: its certificates and CRLs (each sorted by thumbprint) into *certs and
// *crls, its properties files into *props (sorted). False (the last error set) when it cannot be
// read.
bool ListFolder(const std::string& folder, std::vector<std::array<uint8_t, 20>>* certs,
                std::vector<std::array<uint8_t, 20>>* crls, std::vector<PropsFile>* props,
                struct stat* atOpen = nullptr) {
  DIR* d = opendir(folder.c_str());
  if (!d) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  // Room for the names the folder's size says it may hold (a little more than one per 64 bytes on
  // the usual file systems), so that a listing of many thousands is not copied as it grows.
  struct stat st {};
  const bool stated = fstat(dirfd(d), &st) == 0;
  if (stated && st.st_size > 0) certs->reserve(std::min<size_t>(st.st_size / 64, size_t{1} << 22));
  if (atOpen != nullptr) {
    *atOpen = st;
    if (!stated) atOpen->st_ino = 0;  // unknown: nothing is stamped from this listing
  }
  while (dirent* de = readdir(d)) {
    std::array<uint8_t, 20> sha1;
    switch (KindOf(de->d_name, sha1.data())) {
      case FileKind::kCert: certs->push_back(sha1); break;
      case FileKind::kCrl: crls->push_back(sha1); break;
      case FileKind::kProps: props->push_back({sha1, static_cast<uint64_t>(de->d_ino)}); break;
      case FileKind::kOther: break;
    }
  }
  closedir(d);
  SortThumbs(certs);
  SortThumbs(crls);
  std::sort(props->begin(), props->end());
  return true;
}

namespace {

// The change counter of the state folder that holds the store folder `folder` (the parent of its
// "stores" folder); {} when it cannot be read.
platform::state::CommitStamp StampOfStoreHome(const std::string& folder) {
  const size_t store = folder.rfind('/');
  if (store == std::string::npos || store == 0) return {};
  const size_t stores = folder.rfind('/', store - 1);
  if (stores == std::string::npos) return {};
  const std::string home = stores == 0 ? "/" : folder.substr(0, stores);
  const int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  const platform::state::CommitStamp stamp = platform::state::CommitStampOf(fd);
  ::close(fd);
  return stamp;
}

}  // namespace

namespace {

// Notes the moment the store's entries are of (its time and the state folder's change counter).
void NoteListingTime(Store* s) {
  clock_gettime(CLOCK_REALTIME, &s->listedAt);
  const platform::state::CommitStamp stamp = StampOfStoreHome(s->folder);
  s->listedStampIno = stamp.ino;
  s->listedStampCount = stamp.count;
}

// Makes the store's lists those of a listing of its folder (sorted names), with the entries the
// lists held already (sorted: a store not listed yet holds those looked up by thumbprint) merged in
// at their places: an entry the listing also names keeps its element and marks, one it does not
// name (its file gone since it was read) stays, as its element may be held. Every element's index
// is its new place.
void MergeListing(Store* s, const std::vector<std::array<uint8_t, 20>>& certs,
                  const std::vector<std::array<uint8_t, 20>>& crls, const std::vector<PropsFile>& props) {
  for (bool crl : {false, true}) {
    const auto& names = crl ? crls : certs;
    std::vector<Entry>& had = s->List(crl);
    std::vector<Entry> entries;
    entries.reserve(names.size() + had.size());
    size_t k = 0;
    // The certificates and the properties files are in the same order: one walk pairs them.
    auto p = props.begin();
    for (const auto& sha1 : names) {
      while (k < had.size() && ThumbBefore(had[k].sha1, sha1.data())) entries.push_back(had[k++]);
      if (k < had.size() && std::memcmp(had[k].sha1, sha1.data(), 20) == 0) {
        entries.push_back(had[k++]);
        continue;
      }
      Entry e;
      std::memcpy(e.sha1, sha1.data(), 20);
      if (!crl) {
        while (p != props.end() && p->sha1 < sha1) ++p;
        if (p != props.end() && p->sha1 == sha1) {
          e.hasProps = true;
          e.propIno = p->ino;
        }
      }
      entries.push_back(e);
    }
    while (k < had.size()) entries.push_back(had[k++]);
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].elem != nullptr) entries[i].elem->index = i;
    had.swap(entries);
  }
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

bool SameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// What a listing of a store folder notes before it begins, for the folder's stamp: the clock and the
// state folder's change counter.
struct BeforeListing {
  timespec clock{};
  platform::state::CommitStamp counter;
};

BeforeListing NoteBeforeListing(const std::string& folder) {
  BeforeListing b;
  clock_gettime(CLOCK_REALTIME, &b.clock);
  b.counter = StampOfStoreHome(folder);
  return b;
}

// How long after the listing it descends from a stamp is used on the change counter's word alone.
// A name put in the folder by hand (not by this program, so no counter moves) within the same tick
// of the file-time clock as the folder's last change, or while a change of the folder runs, keeps
// the change time a stamp notes: the next listing after this long finds it. Long enough that a run
// of changes one after the other lists the folder again only every ten minutes.
constexpr long long kCounterTrustNs = 600'000'000'000LL;

enum class Holds { kNo, kByTime, kByCounter };

// Whether a stamp that matches its folder may be used: no later change could have kept the folder's
// change time. Either that time is older than the listing the stamp was made from by a margin (a
// change after the listing began lands on a later time: kByTime), or the state folder's change
// counter stands where it stood then (no change of this program since) and that listing is recent
// (kByCounter).
Holds StampHolds(const std::string& folder, const FolderStamp& stamp) {
  const long long changed = stamp.ctimeSec * 1'000'000'000LL + stamp.ctimeNsec;
  const long long listed = stamp.listedSec * 1'000'000'000LL + stamp.listedNsec;
  if (changed < listed - kClockMarginNs) return Holds::kByTime;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (Nanoseconds(now) - listed > kCounterTrustNs || Nanoseconds(now) < listed - kClockMarginNs) return Holds::kNo;
  const platform::state::CommitStamp counter = StampOfStoreHome(folder);
  return stamp.counterIno != 0 && counter.ino == stamp.counterIno && counter.count == stamp.counterCount
             ? Holds::kByCounter
             : Holds::kNo;
}


// Stamps the store folder `folder` (store_stamp.h) after a listing through `view` found `certs` and
// `crls` with the folder at `atOpen` when the listing began: when this run owns the folder, reads
// (a change is never stamped from: what it lists may be half made), the folder's change time did not
// move during the listing, the index describes the listing, and no stamp of that change time and
// index head that may be used is there already. Nothing is reported: a folder not stamped is listed next time.
void StampIfDescribed(const platform::StateView& view, const std::string& folder, const BeforeListing& before,
                      const struct stat& atOpen, const std::vector<std::array<uint8_t, 20>>& certs,
                      const std::vector<std::array<uint8_t, 20>>& crls) {
  if (view.holds() == platform::StateView::Holds::kChange || atOpen.st_ino == 0 || atOpen.st_uid != ::geteuid()) return;
  struct stat now;
  if (::stat(folder.c_str(), &now) != 0 || now.st_dev != atOpen.st_dev || now.st_ino != atOpen.st_ino ||
      !SameTime(now.st_ctim, atOpen.st_ctim))
    return;
  try {
    FolderStamp stamp;
    std::array<uint8_t, 20> head{};
    const bool had = ReadFolderStamp(folder, now, &stamp);
    // One that says so and may be used is kept; one made within a moment of a change, when a change
    // ran since, is made again (it would never be used until the folder changes).
    if (!IndexDescribesListing(view, folder, certs, &head) || (had && stamp.head == head && StampHolds(folder, stamp) != Holds::kNo))
      return;
    stamp = FolderStamp{};
    stamp.dev = static_cast<uint64_t>(now.st_dev);
    stamp.ino = static_cast<uint64_t>(now.st_ino);
    stamp.ctimeSec = now.st_ctim.tv_sec;
    stamp.ctimeNsec = now.st_ctim.tv_nsec;
    stamp.listedSec = before.clock.tv_sec;
    stamp.listedNsec = before.clock.tv_nsec;
    stamp.counterIno = before.counter.ino;
    stamp.counterCount = before.counter.count;
    stamp.head = head;
    stamp.crls = crls;
    WriteFolderStamp(folder, stamp);
  } catch (const std::bad_alloc&) {
  }
}

// Lists the store's folder into its lists through `view` (which covers it), merging the entries
// read before.
bool ListIntoStore(const platform::StateView& view, Store* s) {
  if (!Covered(view, s->folder)) return false;
  std::vector<std::array<uint8_t, 20>>& certs = GatheredNames();
  std::vector<std::array<uint8_t, 20>> crls;
  std::vector<PropsFile> props;
  struct stat atOpen;
  const BeforeListing before = NoteBeforeListing(s->folder);
  if (!ListFolder(s->folder, &certs, &crls, &props, &atOpen)) return false;
  StampIfDescribed(view, s->folder, before, atOpen, certs, crls);
  // A store a change opens is written by it next: its write brings the index along from this
  // listing instead of listing the folder again.
  if (view.holds() == platform::StateView::Holds::kChange) KeepListingOfChange(view, s->folder, certs, crls);
  MergeListing(s, certs, crls, props);
  return true;
}

}  // namespace

bool ListSystemStore(const platform::StateView& view, Store* s) {
  if (!Covered(view, s->folder)) return false;
  NoteListingTime(s);
  return ListIntoStore(view, s);
}

namespace {

// Opens a system store without listing its folder (under a StoresRead): notes what a listing made
// later compares the folder with, through `view`.
bool NoteSystemStore(const platform::StateView& view, Store* s) {
  if (!Covered(view, s->folder)) return false;
  NoteListingTime(s);
  struct stat st;
  if (::stat(s->folder.c_str(), &st) != 0) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  s->openedDev = st.st_dev;
  s->openedIno = st.st_ino;
  s->openedCtime = st.st_ctim;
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
  s->stamp.reset();
  s->stampedIndex.reset();
  s->crlsWhole = false;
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

bool ListCertificateNames(const std::string& folder, std::vector<std::array<uint8_t, 20>>* certs,
                          std::vector<std::array<uint8_t, 20>>* crls) {
  std::vector<std::array<uint8_t, 20>> ownCrls;
  std::vector<PropsFile> props;
  certs->clear();
  if (crls == nullptr) crls = &ownCrls;
  crls->clear();
  return ListFolder(folder, certs, crls, &props);
}

namespace {

// What a change knows of a store folder after a step of it: the index head that describes the
// folder's certificates exactly (the SHA-1 of its bytes; zeros: no certificates and no index) and
// its CRLs. One per folder, process-wide: a step takes it (a step that fails leaves none), and the
// change's end stamps the folder from it (StampKnownFolder).
struct KnownFolder {
  unsigned long long snapshot = 0;
  std::string folder;
  uint64_t dev = 0, ino = 0;
  std::array<uint8_t, 20> head{};
  std::vector<std::array<uint8_t, 20>> crls;
  timespec listed{};  // what it knows holds as of this moment: a listing, or a stamp that held by time
  bool told = false;  // the change's end will stamp the folder
};

struct KnownFolders {
  std::mutex mutex;
  std::vector<KnownFolder> known;
};

KnownFolders& Known() {
  static KnownFolders* known = new KnownFolders;  // outlives every change ended at exit
  return *known;
}

// Takes the note of `folder` out of what is known (false when there is none).
bool TakeNote(const std::string& folder, KnownFolder* out) {
  KnownFolders& k = Known();
  std::lock_guard<std::mutex> guard(k.mutex);
  for (size_t i = 0; i < k.known.size(); ++i) {
    if (k.known[i].folder != folder) continue;
    *out = std::move(k.known[i]);
    k.known.erase(k.known.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
  }
  return false;
}

// What `change` knows of `folder` as a step begins: what an earlier step of it noted, or what the
// folder's stamp says while it holds (the index head it vouches for still the one there). Taken:
// the step notes what it knows after (NoteKnownFolder). False when nothing is known: the step lists
// the folder.
bool TakeKnownFolder(platform::StateChange& change, const std::string& folder, KnownFolder* out) {
  const unsigned long long now = change.Snapshot();
  if (now == 0) return false;
  try {
    if (TakeNote(folder, out)) {
      if (out->snapshot == now) return true;
      *out = KnownFolder{};
    }
    struct stat st;
    FolderStamp stamp;
    if (::stat(folder.c_str(), &st) != 0 || !ReadFolderStamp(folder, st, &stamp)) return false;
    const Holds holds = StampHolds(folder, stamp);
    if (holds == Holds::kNo) return false;
    Bytes head;
    const DWORD rc = platform::ReadStateFile(change, folder + "/index", {1u << 20, true}, &head);
    std::array<uint8_t, 20> sha1{};
    if (rc == 0) Sha1(head.data(), head.size(), sha1.data());
    else if (rc != ERROR_FILE_NOT_FOUND) return false;
    if (sha1 != stamp.head) return false;
    out->snapshot = now;
    out->folder = folder;
    out->dev = static_cast<uint64_t>(st.st_dev);
    out->ino = static_cast<uint64_t>(st.st_ino);
    out->head = stamp.head;
    out->crls = std::move(stamp.crls);
    // What the stamp says holds now, by the folder's time, or as of the listing it descends from.
    if (holds == Holds::kByTime) {
      clock_gettime(CLOCK_REALTIME, &out->listed);
    } else {
      out->listed.tv_sec = stamp.listedSec;
      out->listed.tv_nsec = stamp.listedNsec;
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;  // the step lists the folder
  }
}

// Stamps the folder `folder` from what the change of snapshot `snapshot` knew of it at its end: when
// the change was made final and the folder is the one it noted. Its locks are still held: no other
// run changed the folder since. The stamp's change counter is the one this change left, so a later
// read or change uses it only while no change ran since (its change time is a moment old), and only
// for a while after the listing what the change knew descends from.
void StampKnownFolder(const std::string& folder, unsigned long long snapshot, bool committed) {
  KnownFolder note;
  if (!TakeNote(folder, &note)) return;
  if (note.snapshot != snapshot) {  // another change's: kept
    KnownFolders& k = Known();
    std::lock_guard<std::mutex> guard(k.mutex);
    k.known.push_back(std::move(note));
    return;
  }
  struct stat st;
  if (!committed || ::stat(folder.c_str(), &st) != 0 || static_cast<uint64_t>(st.st_dev) != note.dev ||
      static_cast<uint64_t>(st.st_ino) != note.ino || st.st_uid != ::geteuid())
    return;
  FolderStamp stamp;
  stamp.dev = note.dev;
  stamp.ino = note.ino;
  stamp.ctimeSec = st.st_ctim.tv_sec;
  stamp.ctimeNsec = st.st_ctim.tv_nsec;
  stamp.listedSec = note.listed.tv_sec;
  stamp.listedNsec = note.listed.tv_nsec;
  const platform::state::CommitStamp counter = StampOfStoreHome(folder);
  if (counter.ino == 0) return;  // no counter: nothing could tell a later change from none
  stamp.counterIno = counter.ino;
  stamp.counterCount = counter.count;
  stamp.head = note.head;
  stamp.crls = std::move(note.crls);
  WriteFolderStamp(folder, stamp);
}

// Notes what `change` knows of `folder` after a step, for its next step and the folder's stamp at
// its end.
void NoteKnownFolder(platform::StateChange& change, KnownFolder note) {
  const unsigned long long now = change.Snapshot();
  struct stat st;
  if (now == 0 || ::stat(note.folder.c_str(), &st) != 0) return;
  try {
    if (note.snapshot != now || note.dev != static_cast<uint64_t>(st.st_dev) ||
        note.ino != static_cast<uint64_t>(st.st_ino)) {
      note.told = false;
      note.snapshot = now;
      note.dev = static_cast<uint64_t>(st.st_dev);
      note.ino = static_cast<uint64_t>(st.st_ino);
    }
    if (!note.told) {
      const std::string folder = note.folder;
      if (!platform::AtChangeEnd(change, [folder, now](bool committed) { StampKnownFolder(folder, now, committed); }))
        return;
      note.told = true;
    }
    KnownFolder drop;
    TakeNote(note.folder, &drop);
    KnownFolders& k = Known();
    std::lock_guard<std::mutex> guard(k.mutex);
    k.known.push_back(std::move(note));
  } catch (const std::bad_alloc&) {
  }
}

// The CRLs `crls` (sorted) with `sha1` put in or taken out.
void NoteCrl(std::vector<std::array<uint8_t, 20>>* crls, const uint8_t sha1[20], bool there) {
  std::array<uint8_t, 20> t;
  std::memcpy(t.data(), sha1, 20);
  auto at = std::lower_bound(crls->begin(), crls->end(), t,
                             [](const std::array<uint8_t, 20>& a, const std::array<uint8_t, 20>& b) { return ThumbBefore(a, b); });
  const bool in = at != crls->end() && *at == t;
  if (there && !in) crls->insert(at, t);
  if (!there && in) crls->erase(at);
}

}  // namespace

Element* ReadStoredCertificate(const platform::StateView& view, const std::string& folder, const uint8_t sha1[20],
                               bool* failed) {
  Store probe;
  probe.folder = folder;
  Entry entry;
  std::memcpy(entry.sha1, sha1, 20);
  return ReadEntryFiles(view, &probe, entry, false, failed);
}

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
  // that snapshot has gone, the store is listed first: a listing after this change would leave out
  // what came into the folder after the open, this entry's file with it.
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

bool MakeStampFile(platform::StateChange& change, const std::string& folder) {
  const std::string stamp = folder + "/stamp";
  struct stat st;
  if (::lstat(stamp.c_str(), &st) == 0 || errno != ENOENT) return true;
  if (!platform::WriteStateFile(change, stamp, "", 0, 0644)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

namespace {

// What a step that writes or removes an element file of a store folder knows of the folder before
// it: what the change knew (TakeKnownFolder), or, for a certificate's step, the folder's listing
// (the change's own, or taken now). Taken before the folder is written.
struct StepKnows {
  KnownFolder known;
  bool vouched = false, listed = false;
  std::vector<std::array<uint8_t, 20>> before, crls;

  // False (the last error set) when the folder could not be listed.
  bool Take(platform::StateChange& change, const std::string& folder, bool crl) {
    vouched = TakeKnownFolder(change, folder, &known);
    if (vouched || crl) return true;
    clock_gettime(CLOCK_REALTIME, &known.listed);  // the listing, under this change's lock
    listed = TakeListingOfChange(change, folder, &before, &crls) || ListCertificateNames(folder, &before, &crls);
    return listed;
  }
  // Brings the folder's index along after the step wrote or removed the certificate `sha1`.
  bool BringIndexAlong(platform::StateChange& change, const std::string& folder, const uint8_t sha1[20],
                       const Element* added, const Element* removed) {
    std::array<uint8_t, 20> after{};
    if (!UpdateStoreIndex(change, folder, sha1, added, removed, listed ? &before : nullptr,
                          vouched ? &known.head : nullptr, &after))
      return false;
    known.head = after;
    return true;
  }
  // Notes what the change knows of the folder after the step made (crl) the CRL `sha1` there or not.
  void Note(platform::StateChange& change, const std::string& folder, const uint8_t* crl, bool there) {
    if (!vouched && !listed) return;
    known.folder = folder;
    if (listed) known.crls = std::move(crls);
    if (crl != nullptr) NoteCrl(&known.crls, crl, there);
    NoteKnownFolder(change, std::move(known));
  }
};

}  // namespace

bool WriteElementFile(platform::StateChange& change, Store* s, Element* e) {
  if (s->kind != StoreKind::System) return true;
  const bool crl = !e->IsCert();
  const std::string path = FileFor(s, e->Sha1Hash(), crl ? ".crl" : ".cer");
  // The certificate and the index that describes it are written in one change.
  platform::StateChange step(change);
  StepKnows knows;
  if (!knows.Take(step, s->folder, crl)) return false;
  if (!platform::WriteStateFile(step, path, e->encoded.data(), e->Size(), platform::kUsualFileMode)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  if (!crl && !knows.BringIndexAlong(step, s->folder, e->Sha1Hash(), e, nullptr)) return false;
  if (!MakeStampFile(step, s->folder) || !step.Commit()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  knows.Note(change, s->folder, crl ? e->Sha1Hash() : nullptr, true);
  return true;
}

bool RemoveElementFiles(platform::StateChange& outer, Store* s, const uint8_t sha1[20], bool crl) {
  if (s->kind != StoreKind::System) return true;
  platform::StateChange change(outer);  // the element, its properties and the index go together
  // What the index must drop: the certificate as its file holds it (null for a file that does not).
  Element* gone = nullptr;
  if (!crl) {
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
  StepKnows knows;
  if (!knows.Take(change, s->folder, crl)) return false;
  for (const char* ext : {crl ? ".crl" : ".cer", ".prop"}) {
    if (crl && std::strcmp(ext, ".prop") == 0) continue;
    const std::string path = FileFor(s, sha1, ext);
    if (!platform::RemoveStateFile(change, path)) {
      SetLastError(platform::ErrorFromErrno(errno));
      return false;
    }
  }
  if (!crl && !knows.BringIndexAlong(change, s->folder, sha1, nullptr, gone)) return false;
  if (!change.Commit()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  knows.Note(outer, s->folder, crl ? sha1 : nullptr, false);
  return true;
}

namespace {

// Whether the properties file of a listed entry not read yet is still the one the listing found:
// the same inode, written before the listing (a file put there since, under an inode number used
// again, is newer), or still none. `props` is the folder's listing now; `unchanged`, that the state
// folder's change counter still stands where it stood at the listing (then the inode is enough).
bool PropsAsListed(const Store* s, const Entry& entry, const std::vector<PropsFile>& props, bool unchanged) {
  const PropsFile* now = FindProps(props, entry.sha1);
  if (!entry.hasProps || now == nullptr) return !entry.hasProps && now == nullptr;
  struct stat st {};
  if (now->ino != entry.propIno || ::stat(FileFor(s, entry.sha1, ".prop").c_str(), &st) != 0 ||
      static_cast<uint64_t>(st.st_ino) != entry.propIno)
    return false;
  if (unchanged) return true;
  return Nanoseconds(st.st_ctim) < Nanoseconds(s->listedAt) - kClockMarginNs;
}

// Reads every entry of `s` not read yet (with `wanted`: those of the list `onlyCrl` names that it
// accepts), its StoresRead over, under a read of its own: an entry whose properties file is no longer the one listed (before the reading and after it) is left out
// and marked, so that the store holds only what its listing's state held. False when the state could
// not be read (nothing is marked: a later use tries again), with *failed set (and the last error)
// when a file or the folder could not be read.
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
  std::vector<bool> asListed(todo.size(), false);
  bool& unread = *failed;  // a file could not be read: nothing is marked, and the use fails
  unread = false;
  platform::StateRead read;
  if (!read.ok()) {
    keep.Restore();
    return false;
  }
  do {
    drop();
    std::vector<std::array<uint8_t, 20>> certs, crls;
    std::vector<PropsFile> before, after;
    const platform::state::CommitStamp now = StampOfStoreHome(s->folder);
    const bool unchanged = now.ino != 0 && now.ino == s->listedStampIno && now.count == s->listedStampCount;
    unread = !ListFolder(s->folder, &certs, &crls, &before);
    const bool listed = !unread;
    for (size_t k = 0; k < todo.size() && !unread; ++k) {
      const Entry& entry = s->List(todo[k].second)[todo[k].first];
      asListed[k] = listed && PropsAsListed(s, entry, before, unchanged);
      if (asListed[k]) got[k] = ReadEntryFiles(read, s, entry, todo[k].second, &unread);
    }
    if (unread) break;
    certs.clear();
    crls.clear();
    const bool again = ListFolder(s->folder, &certs, &crls, &after);
    if (!again) {
      unread = true;
      break;
    }
    for (size_t k = 0; k < todo.size(); ++k)
      if (asListed[k]) asListed[k] = again && PropsAsListed(s, s->List(todo[k].second)[todo[k].first], after, unchanged);
  } while (read.Again());
  if (unread || !read.ok()) {
    const DWORD error = GetLastError();
    drop();
    if (unread) SetLastError(error);
    else keep.Restore();
    return false;
  }
  for (size_t k = 0; k < todo.size(); ++k) {
    auto& list = s->List(todo[k].second);
    if (asListed[k] && got[k] != nullptr) {
      Adopt(s, list, todo[k].first, todo[k].second, got[k]);
    } else {
      if (got[k] != nullptr) DestroyElement(got[k]);
      list[todo[k].first].bad = true;
    }
  }
  if (!rest) s->readAsUsed = 0;
  keep.Restore();
  return true;
}

}  // namespace

bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl, bool* failed,
               const std::function<bool(const Entry&)>* wanted) {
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

namespace {

// Leaves out of `names` (files of the store's folder with extension `ext`) each file that came into
// the folder after the store was opened: its change time (set when a file is made, renamed or linked
// into the folder) not clearly before the open. One no longer there goes too. False (the last error
// set) when a file could not be looked at.
bool LeaveOutNewer(const Store* s, std::vector<std::array<uint8_t, 20>>* names, const char* ext) {
  const long long opened = Nanoseconds(s->listedAt) - kClockMarginNs;
  size_t kept = 0;
  for (const auto& sha1 : *names) {
    struct stat st;
    if (::stat(FileFor(s, sha1.data(), ext).c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      SetLastError(platform::ErrorFromErrno(errno));
      return false;
    }
    if (Nanoseconds(st.st_ctim) < opened) (*names)[kept++] = sha1;
  }
  names->resize(kept);
  return true;
}

// Lists the folder of a store opened under a snapshot that has gone: under a read of its own, so
// that the store is still never partly of another state. When the folder is the one opened (its
// device and inode), unchanged since (its change time: every file made, renamed or removed in it
// moves it) and the state folder's change counter stands where it stood (every change of this
// program moves it, and catches one made within the same clock tick as the open), the listing is
// the folder as it was then. Otherwise the files that came in since the open are left out by their
// own change times; those removed since are gone, as they would be at a read that could not find
// them; a folder replaced by another holds nothing of the store opened. The store then holds what
// the state held at the open less what left it since: never something the open did not see. The
// properties of the entries kept are checked as they are read (PropsAsListed), against the same
// moment.
bool ListSinceOpen(Store* s) {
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
    struct stat atOpen;
    const BeforeListing before = NoteBeforeListing(s->folder);
    listed = Covered(read, s->folder) && ListFolder(s->folder, &certs, &crls, &props, &atOpen);
    if (!listed) break;
    StampIfDescribed(read, s->folder, before, atOpen, certs, crls);
    // What a change writes next is brought along from the folder as it is, all of it.
    if (read.holds() == platform::StateView::Holds::kChange) KeepListingOfChange(read, s->folder, certs, crls);
    struct stat st;
    const bool sameFolder = ::stat(s->folder.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == s->openedDev &&
                            static_cast<uint64_t>(st.st_ino) == s->openedIno;
    const platform::state::CommitStamp stamp = StampOfStoreHome(s->folder);
    const bool unchanged = sameFolder && st.st_ctim.tv_sec == s->openedCtime.tv_sec &&
                           st.st_ctim.tv_nsec == s->openedCtime.tv_nsec && stamp.ino != 0 &&
                           stamp.ino == s->listedStampIno && stamp.count == s->listedStampCount;
    if (!sameFolder) {
      certs.clear();
      crls.clear();
      props.clear();
    } else if (!unchanged) {
      listed = LeaveOutNewer(s, &certs, ".cer") && LeaveOutNewer(s, &crls, ".crl");
      if (!listed) break;
    }
  } while (read.Again());
  if (!listed) return false;
  if (!read.ok()) return StateReadFailed();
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
  if (!listed && !ListSinceOpen(s)) return false;
  s->listingPending = false;
  keep.Restore();
  return true;
}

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

namespace {

// Whether the store's folder stands as it did at the open (device, inode, change time): no name
// in it made, renamed or removed since. *now: its state.
bool FolderAsOpened(const Store* s, struct stat* now) {
  return ::stat(s->folder.c_str(), now) == 0 && static_cast<uint64_t>(now->st_dev) == s->openedDev &&
         static_cast<uint64_t>(now->st_ino) == s->openedIno && SameTime(now->st_ctim, s->openedCtime);
}

}  // namespace


bool ReadByStamp(Store* s, const IndexQuery* q, bool* failed) {
  *failed = false;
  if (!s->listingPending || s->readAsUsed == 0) return false;
  const bool crl = q == nullptr;
  if (crl && s->crlsWhole) return true;
  if (!crl && q->kind == IndexQuery::Kind::kNone) return false;
  // Under the snapshot of the open while it holds; once it has gone, under a read of its own: what
  // that read finds is the open's as long as the folder still stands as it did then.
  const bool joined = platform::SnapshotNow() == s->readAsUsed;
  // A folder whose change time is not clearly older than the open may have changed again within the
  // same tick of the file-time clock after it, its change time the same: then only the state
  // folder's change counter, where the open left it, says that no change of this program ran since.
  if (!joined && Nanoseconds(s->openedCtime) >= Nanoseconds(s->listedAt) - kClockMarginNs) {
    const platform::state::CommitStamp counter = StampOfStoreHome(s->folder);
    if (counter.ino == 0 || counter.ino != s->listedStampIno || counter.count != s->listedStampCount) return false;
  }
  platform::StateRead read;
  if (!read.ok() || (joined && read.Snapshot() != s->readAsUsed)) return false;
  KeepLastError keep;
  std::vector<Entry> got;
  const auto drop = [&got] {
    for (Entry& e : got)
      if (e.elem != nullptr) DestroyElement(e.elem);
    got.clear();
  };
  std::vector<Entry>& list = s->List(crl);
  bool answered = false;
  try {
    std::vector<std::array<uint8_t, 20>> wanted;
    do {
      drop();
      answered = false;
      struct stat now;
      if (!Covered(read, s->folder) || !FolderAsOpened(s, &now)) break;
      if (s->stamp == nullptr) {
        auto stamp = std::make_shared<FolderStamp>();
        if (!ReadFolderStamp(s->folder, now, stamp.get()) || StampHolds(s->folder, *stamp) == Holds::kNo) break;
        s->stamp = std::move(stamp);
      }
      if (crl) wanted = s->stamp->crls;
      else if (!StampedCandidates(s, read, s->stamp->head, *q, &wanted)) break;
      bool gone = false;
      for (const auto& t : wanted) {
        const auto at = std::lower_bound(list.begin(), list.end(), t.data(),
                                         [](const Entry& e, const uint8_t* x) { return ThumbBefore(e.sha1, x); });
        if (at != list.end() && std::memcmp(at->sha1, t.data(), 20) == 0) continue;  // read before
        Entry entry;
        std::memcpy(entry.sha1, t.data(), 20);
        entry.hasProps = !crl;  // read when there
        bool absent = false, withProps = false;
        entry.elem = ReadEntryFiles(read, s, entry, crl, failed, &absent, &withProps);
        if (*failed) break;
        if (absent) {  // named by the stamp, not there: the folder is not as it says
          gone = true;
          break;
        }
        entry.hasProps = withProps;
        entry.bad = entry.elem == nullptr;  // a file that does not hold what its name says: skipped
        got.push_back(entry);
      }
      if (*failed || gone) break;
      answered = FolderAsOpened(s, &now);
    } while (read.Again());
  } catch (const std::bad_alloc&) {
    drop();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    *failed = true;
    return true;
  }
  if (*failed) {
    const DWORD error = GetLastError();
    drop();
    SetLastError(error);
    return true;
  }
  if (!answered || !read.ok()) {
    drop();
    return false;
  }
  // The entries read join the list at their places (both sorted).
  std::vector<Entry> merged;
  merged.reserve(list.size() + got.size());
  std::merge(list.begin(), list.end(), got.begin(), got.end(), std::back_inserter(merged),
             [](const Entry& a, const Entry& b) { return ThumbBefore(a.sha1, b.sha1); });
  list.swap(merged);
  for (size_t i = 0; i < list.size(); ++i) {
    Element* e = list[i].elem;
    if (e == nullptr) continue;
    if (e->store == nullptr) Adopt(s, list, i, crl, e);  // read just now
    else e->index = i;
  }
  if (crl) s->crlsWhole = true;
  keep.Restore();
  return true;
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
