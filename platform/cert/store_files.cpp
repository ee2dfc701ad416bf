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

#include "platform/base/hex.h"
#include "platform/base/lasterror.h"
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
  platform::StateChange change;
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

}  // namespace

bool OpenSystemFolder(Store* s, bool machine, const std::string& name, bool openExisting) {
  if (!ValidStoreName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  // The folder is listed under a read of the state: never a change half made. A new store's folder
  // is made by a change with the read let go, and the folder read again.
  for (int made = 0;; ++made) {
    bool ok = false, missing = false;
    {
      platform::StateRead read;
      if (!read.ok()) return StateReadFailed();
      do {
        s->certs.clear();
        s->crls.clear();
        ok = FindStoreFolder(read, machine, name, &s->folder, &missing) && ListSystemStore(read, s);
      } while (read.Again());
      if (!read.ok()) return StateReadFailed();
    }
    if (!missing || openExisting) return ok;
    if (made > 0) {  // made, and gone again before it could be read
      SetLastError(ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (!MakeStoreFolder(machine, name)) return false;
  }
}

void LoadAllEntries(const platform::StateView& read, Store* s, bool crl) {
  if (s->kind != StoreKind::System) return;
  auto& list = s->List(crl);
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].removed) {
      platform::StateRead entry(read);
      LoadEntry(entry, s, list, i, crl);
    }
}

bool FindOnDisk(Store* s, const Element* src, size_t* index) {
  if (s->kind != StoreKind::System) return false;
  const uint8_t* h = const_cast<Element*>(src)->Sha1Hash();
  struct stat st;
  if (stat(FileFor(s, h, src->IsCert() ? ".cer" : ".crl").c_str(), &st) != 0) return false;
  Entry e;
  std::memcpy(e.sha1, h, 20);
  e.hasProps = src->IsCert() && stat(FileFor(s, h, ".prop").c_str(), &st) == 0;
  auto& list = s->List(!src->IsCert());
  list.push_back(e);
  *index = list.size() - 1;
  return true;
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

bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl) {
  // A read of its own, or one made within the read or change open in this process.
  platform::StateRead read;
  return LoadEntry(read, s, list, i, crl);
}

bool LoadEntry(platform::StateRead& read, Store* s, std::vector<Entry>& list, size_t i, bool crl) {
  Entry& entry = list[i];
  if (entry.elem) return true;
  if (entry.bad || entry.removed || s->kind != StoreKind::System) return false;
  KeepLastError keep(true);  // a file that cannot be read is skipped, not reported
  Bytes bytes, props;
  uint8_t sha1[20];
  std::string path = FileFor(s, entry.sha1, crl ? ".crl" : ".cer");
  Element* e = nullptr;
  // The file and its properties are read under one read of the state (again while a change ran
  // meanwhile, when this read is the outermost one).
  if (!read.ok()) return false;
  bool read_ok = false, props_ok = false;
  do {
    read_ok = platform::ReadStateFile(path, {kMaxElementFile}, &bytes) == 0 && !bytes.empty();
    props_ok = read_ok && entry.hasProps &&
               platform::ReadStateFile(FileFor(s, entry.sha1, ".prop"), {kMaxElementFile}, &props) == 0;
  } while (read.Again());
  if (!read.ok()) return false;
  if (read_ok) {
    e = NewElement(bytes.data(), bytes.size(), crl);
    if (e) {
      Sha1(e->encoded.data(), e->Size(), sha1);
      if (std::memcmp(sha1, entry.sha1, 20) != 0) {
        // A file whose content does not match its name is not ours: leave it alone, skip it.
        DestroyElement(e);
        e = nullptr;
      }
    }
  }
  if (!e) {
    entry.bad = true;
    return false;
  }
  std::memcpy(e->sha1, sha1, 20);
  e->haveSha1 = true;
  e->store = s;
  if (crl) e->ctx.crl.hCertStore = s;
  else e->ctx.cert.hCertStore = s;
  e->index = i;
  e->listed = true;
  if (props_ok) ParseProps(props.data(), props.size(), &e->props);
  entry.elem = e;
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

bool PersistProperties(platform::StateChange& change, Element* e) {
  Store* s = e->store;
  if (!s || !e->listed || s->kind != StoreKind::System || !e->IsCert()) return true;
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
