// System stores on disk: the store folder of the user or the machine (found without case,
// created unless asked to exist), its listing, the element and property files (written
// atomically).
#include "platform/cert/store_files.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/base/hex.h"
#include "platform/base/lasterror.h"
#include "platform/base/pem.h"
#include "platform/base/oserror.h"
#include "platform/cert/digest.h"
#include "platform/cert/guard.h"
#include "platform/cert/records.h"
#include "platform/files/atomicfile.h"
#include "platform/state/paths.h"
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

bool HexToBytes20(const char* s, uint8_t out[20]) {
  for (int i = 0; i < 20; ++i) {
    int v = 0;
    for (int k = 0; k < 2; ++k) {
      char c = s[2 * i + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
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

// The folder of a system store: an existing folder whose name matches without case. False with
// *missing set (and *folder the name a new one gets) when there is none.
bool FindStoreFolder(const platform::StateView&, bool machine, const std::string& name, std::string* folder,
                     bool* missing) {
  *missing = false;
  std::string root = platform::StateHome(machine) + "/stores";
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

bool ListSystemStore(const platform::StateView&, Store* s) {
  DIR* d = opendir(s->folder.c_str());
  if (!d) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  std::vector<std::pair<std::string, bool>> certs, crls;  // (thumbprint, is-crl)
  std::vector<std::string> props;
  while (dirent* de = readdir(d)) {
    const char* n = de->d_name;
    size_t len = strlen(n);
    uint8_t tmp[20];
    if (len < 41 || n[40] != '.' || !HexToBytes20(n, tmp)) continue;
    const char* ext = n + 40;
    if (std::strcmp(ext, ".cer") == 0) certs.emplace_back(std::string(n, 40), false);
    else if (std::strcmp(ext, ".crl") == 0) crls.emplace_back(std::string(n, 40), true);
    else if (std::strcmp(ext, ".prop") == 0) props.emplace_back(n, 40);
  }
  closedir(d);
  std::sort(certs.begin(), certs.end());
  std::sort(crls.begin(), crls.end());
  std::sort(props.begin(), props.end());
  for (auto* list : {&certs, &crls}) {
    auto& entries = list == &certs ? s->certs : s->crls;
    entries.reserve(list->size());
    for (const auto& [thumb, isCrl] : *list) {
      Entry e;
      HexToBytes20(thumb.c_str(), e.sha1);
      e.hasProps = !isCrl && std::binary_search(props.begin(), props.end(), thumb);
      entries.push_back(e);
    }
  }
  return true;
}

// An entry's element read from its files (under the read the caller holds), with its
// properties; null when the files do not hold what the name says or cannot be read.
Element* ReadEntryFiles(const Store* s, const Entry& entry, bool crl) {
  KeepLastError keep(true);  // a file that cannot be read is skipped, not reported
  Bytes bytes, props;
  if (platform::ReadStateFile(FileFor(s, entry.sha1, crl ? ".crl" : ".cer"), {kMaxElementFile}, &bytes) != 0 ||
      bytes.empty())
    return nullptr;
  const bool propsRead =
      entry.hasProps && platform::ReadStateFile(FileFor(s, entry.sha1, ".prop"), {kMaxElementFile}, &props) == 0;
  // DER as the store writes it, or PEM put there by hand.
  Bytes der;
  if (!pem::Load(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                 crl ? pem::CrlLabel : pem::CertificateLabel, false, &der))
    return nullptr;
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
  if (propsRead) ParseProps(props.data(), props.size(), &e->props);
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

// Reads every entry listed, under `read`; one whose files do not hold it is marked and skipped.
void ReadEntries(const platform::StateView&, Store* s) {
  for (bool crl : {false, true}) {
    auto& list = s->List(crl);
    for (size_t i = 0; i < list.size(); ++i) {
      if (Element* e = ReadEntryFiles(s, list[i], crl)) Adopt(s, list, i, crl, e);
      else list[i].bad = true;
    }
  }
}

// Forgets what a try at reading the store found (no caller holds any of it yet).
void DropEntries(Store* s) {
  for (auto* list : {&s->certs, &s->crls}) {
    for (Entry& entry : *list)
      if (entry.elem != nullptr) DestroyElement(entry.elem);
    list->clear();
  }
}

}  // namespace

bool OpenSystemFolder(Store* s, bool machine, const std::string& name, bool openExisting) {
  if (!ValidStoreName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // The folder is listed, and every entry of it read, under one read of the state: one snapshot,
  // never a change half made nor an entry another run removed between the listing and its reading.
  // When a change ran meanwhile (in a folder read without a lock) the whole store is read again. A
  // new store's folder is made by a change with the read let go, and the folder read again.
  for (int made = 0;; ++made) {
    bool ok = false, missing = false;
    {
      platform::StateRead read;
      if (!read.ok()) return StateReadFailed();
      do {
        DropEntries(s);
        ok = FindStoreFolder(read, machine, name, &s->folder, &missing) && ListSystemStore(read, s);
        if (ok) ReadEntries(read, s);
      } while (read.Again());
      if (!read.ok()) {
        DropEntries(s);
        return StateReadFailed();
      }
    }
    if (!missing || openExisting) return ok;
    if (made > 0) {  // made, and gone again before it could be read
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (!MakeStoreFolder(machine, name)) return false;
  }
}

int FindStored(platform::StateChange& change, Store* s, const Element* src, size_t* index) {
  const bool crl = !src->IsCert();
  auto& list = s->List(crl);
  const uint8_t* h = const_cast<Element*>(src)->Sha1Hash();
  size_t listed = list.size();
  for (size_t i = 0; i < list.size() && listed == list.size(); ++i)
    if (!list[i].removed && std::memcmp(list[i].sha1, h, 20) == 0) listed = i;
  if (s->kind != StoreKind::System) {
    *index = listed;
    return listed < list.size() ? 1 : 0;
  }
  // What the folder holds now, under the change's own exclusive lock: what another run or another
  // handle of the store added or removed since this handle read it counts, and no other run can
  // add or remove it before the change commits.
  platform::StateRead locked(change);
  Element* found = nullptr;
  bool there = false;
  auto drop = [&found] {
    if (found != nullptr) DestroyElement(found);
    found = nullptr;
  };
  if (!locked.ok()) return StateReadFailed(), -1;
  do {
    drop();
    struct stat st;
    there = ::stat(FileFor(s, h, crl ? ".crl" : ".cer").c_str(), &st) == 0;
    if (there) {
      Entry probe;
      std::memcpy(probe.sha1, h, 20);
      probe.hasProps = !crl && ::stat(FileFor(s, h, ".prop").c_str(), &st) == 0;
      found = ReadEntryFiles(s, probe, crl);
    }
  } while (locked.Again());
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
    list.push_back(e);
    listed = list.size() - 1;
  }
  list[listed].bad = found == nullptr;  // a file named after it that does not hold it
  if (found != nullptr) Adopt(s, list, listed, crl, found);
  *index = listed;
  return 1;
}

bool WriteElementFile(platform::StateChange& change, Store* s, Element* e) {
  if (s->kind != StoreKind::System) return true;
  const std::string path = FileFor(s, e->Sha1Hash(), e->IsCert() ? ".cer" : ".crl");
  if (!platform::WriteStateFile(change, path, e->encoded.data(), e->Size(), platform::kUsualFileMode)) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool RemoveElementFiles(platform::StateChange& outer, Store* s, const uint8_t sha1[20], bool crl) {
  if (s->kind != StoreKind::System) return true;
  platform::StateChange change(outer);  // the element and its properties go together
  for (const char* ext : {crl ? ".crl" : ".cer", ".prop"}) {
    if (crl && std::strcmp(ext, ".prop") == 0) continue;
    const std::string path = FileFor(s, sha1, ext);
    if (!platform::RemoveStateFile(change, path)) {
      SetLastError(platform::ErrorFromErrno(errno));
      return false;
    }
  }
  if (!change.Commit()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  return true;
}

bool LoadEntry(Store*, std::vector<Entry>& list, size_t i, bool) {
  const Entry& entry = list[i];
  return entry.elem != nullptr && !entry.removed;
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
