// Certificate stores: memory, system (one folder per store, one DER file per certificate or CRL
// named by its SHA-1 thumbprint, properties beside it), file (DER, PEM, PKCS #7, serialized store,
// read whole and never written back), collection; add, delete, enumerate, find, save.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/base/atomicfile.h"
#include "platform/base/lasterror.h"
#include "platform/base/paths.h"
#include "platform/cert/store_internal.h"

namespace platform::cert {

namespace {

PFN_SIGMORA_MSG_STORE_LOADER g_msgLoader = nullptr;

constexpr size_t kMaxStoreFile = 0x7FFFFFFF;        // a file store (may be a whole signed message)
constexpr size_t kMaxElementFile = 256u << 20;      // one certificate or CRL of a system store
constexpr uint32_t kSerialMagic = 0x54524543;  // "CERT"
constexpr uint32_t kCertElementId = 32, kCrlElementId = 33;
const char kPropMagic[8] = {'S', 'G', 'M', 'P', 'R', 'O', 'P', '1'};

void Fail(HRESULT hr) { SetLastError(static_cast<DWORD>(hr)); }

DWORD ErrnoToWin32(int err) {
  switch (err) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_GEN_FAILURE;
  }
}

bool ReadWholeFile(const std::string& path, Bytes* out, size_t limit = kMaxStoreFile) {
  // Non-blocking, so a FIFO planted in a store folder cannot hang the reader.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    ::close(fd);
    SetLastError(ERROR_FILE_INVALID);
    return false;
  }
  out->resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < out->size()) {
    ssize_t n = ::read(fd, out->data() + got, out->size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out->resize(got);
  return true;
}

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

// The folder of a system store: an existing folder whose name matches without case, else a new one.
bool SystemStoreFolder(bool machine, const std::string& name, bool openExisting, std::string* folder) {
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
  if (openExisting) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  *folder = root + "/" + name;
  if (!platform::MakeFolders(*folder)) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  return true;
}

bool ListSystemStore(Store* s) {
  DIR* d = opendir(s->folder.c_str());
  if (!d) {
    SetLastError(ErrnoToWin32(errno));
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

void PutU32(Bytes* b, uint32_t v) {
  b->insert(b->end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4);
}
uint32_t GetU32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Appends the element as a new listed entry (the store takes its reference).
void ListElement(Store* s, Element* e) {
  auto& list = e->IsCert() ? s->certs : s->crls;
  Entry entry;
  std::memcpy(entry.sha1, e->Sha1Hash(), 20);
  entry.elem = e;
  e->store = s;
  if (e->IsCert()) e->ctx.cert.hCertStore = s;
  else e->ctx.crl.hCertStore = s;
  e->index = list.size();
  e->listed = true;
  list.push_back(entry);
}

// Unlists an entry: the store's reference is dropped; the element lives on while callers hold it.
void Unlist(Store* s, std::vector<Entry>& list, size_t i) {
  Entry& entry = list[i];
  entry.removed = true;
  if (Element* e = entry.elem) {
    e->listed = false;
    if (--e->refs == 0) {
      entry.elem = nullptr;
      DestroyElement(e);
    }
  }
  (void)s;
}

void FreeStore(Store* s, bool force) {
  for (auto* list : {&s->certs, &s->crls}) {
    for (auto& entry : *list) {
      Element* e = entry.elem;
      if (!e) continue;
      entry.elem = nullptr;
      if (force || e->refs <= 1) {
        DestroyElement(e);
      } else {
        // Cannot happen for a non-forced close (it waits for extRefs == 0); keep it safe anyway.
        e->store = nullptr;
        e->listed = false;
        --e->refs;
      }
    }
  }
  for (Store* m : s->members) CertCloseStore(m, force ? CERT_CLOSE_STORE_FORCE_FLAG : 0);
  s->magic = 0;
  delete s;
}

// BER view for PKCS #7 bundles, which may use indefinite lengths when they are signed messages.
struct Ber {
  const uint8_t* p;
  size_t n;
  // Reads one element (single-byte tag); content excludes the end-of-contents octets.
  bool Read(uint8_t* t, Ber* content, int depth = 0) {
    if (depth > 64 || n < 2) return false;
    uint8_t tg = p[0];
    if ((tg & 0x1F) == 0x1F) return false;
    size_t pos = 1, len = p[pos++];
    if (len == 0x80) {
      if (!(tg & 0x20)) return false;
      Ber rest{p + pos, n - pos};
      size_t used = 0;
      while (true) {
        if (rest.n >= 2 && rest.p[0] == 0 && rest.p[1] == 0) break;
        uint8_t ct;
        Ber cc;
        const uint8_t* before = rest.p;
        if (!rest.Read(&ct, &cc, depth + 1)) return false;
        used += static_cast<size_t>(rest.p - before);
      }
      if (t) *t = tg;
      if (content) *content = Ber{p + pos, used};
      p += pos + used + 2;
      n -= pos + used + 2;
      return true;
    }
    if (len & 0x80) {
      size_t count = len & 0x7F;
      if (count > 4 || n - pos < count) return false;
      len = 0;
      for (size_t i = 0; i < count; ++i) len = (len << 8) | p[pos++];
    }
    if (len > n - pos) return false;
    if (t) *t = tg;
    if (content) *content = Ber{p + pos, len};
    p += pos + len;
    n -= pos + len;
    return true;
  }
};

const uint8_t kSignedDataOid[] = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};

// 1 = parsed, 0 = not a PKCS #7 signed-data, -1 = malformed
int LoadPkcs7(Store* s, const uint8_t* p, size_t n) {
  Ber in{p, n}, ci;
  uint8_t t;
  if (!in.Read(&t, &ci) || t != tag::kSequence) return 0;
  Ber oid;
  if (!ci.Read(&t, &oid) || t != tag::kOid) return 0;
  if (oid.n != sizeof kSignedDataOid || std::memcmp(oid.p, kSignedDataOid, oid.n) != 0) return 0;
  Ber wrap, sd;
  if (!ci.Read(&t, &wrap) || t != 0xA0 || !wrap.Read(&t, &sd) || t != tag::kSequence) return -1;
  Ber version, digests, encap;
  if (!sd.Read(&t, &version) || t != tag::kInteger || !sd.Read(&t, &digests) || t != tag::kSet ||
      !sd.Read(&t, &encap) || t != tag::kSequence)
    return -1;
  while (sd.n > 0 && (sd.p[0] == 0xA0 || sd.p[0] == 0xA1)) {
    bool certs = sd.p[0] == 0xA0;
    Ber set;
    if (!sd.Read(&t, &set)) return -1;
    while (set.n > 0) {
      const uint8_t* start = set.p;
      Ber item;
      if (!set.Read(&t, &item)) return -1;
      if (t != tag::kSequence) continue;  // other certificate choices are not kept
      Element* e = certs ? NewCertElement(start, static_cast<size_t>(set.p - start))
                         : NewCrlElement(start, static_cast<size_t>(set.p - start));
      if (e) ListElement(s, e);
    }
  }
  return 1;
}

bool LoadSerialized(Store* s, const uint8_t* p, size_t n) {
  if (n < 8 || GetU32(p) != 0 || GetU32(p + 4) != kSerialMagic) return false;
  size_t pos = 8;
  std::map<DWORD, Bytes> pending;
  while (pos < n) {
    if (n - pos < 12) return false;
    uint32_t id = GetU32(p + pos), len = GetU32(p + pos + 8);
    pos += 12;
    if (len > n - pos) return false;
    const uint8_t* v = p + pos;
    pos += len;
    if (id == 0) break;
    if (id == kCertElementId || id == kCrlElementId) {
      Element* e = id == kCertElementId ? NewCertElement(v, len) : NewCrlElement(v, len);
      if (!e) return false;
      e->props = std::move(pending);
      pending.clear();
      ListElement(s, e);
    } else {
      pending[id] = Bytes(v, v + len);
    }
  }
  return true;
}

bool LooksLikeText(const uint8_t* p, size_t n) {
  size_t k = std::min<size_t>(n, 64);
  for (size_t i = 0; i < k; ++i) {
    uint8_t c = p[i];
    if (!(c == '\r' || c == '\n' || c == '\t' || (c >= 0x20 && c < 0x7F))) return i >= 3 && p[0] == 0xEF;
  }
  return true;
}

Bytes SerializeStore(Store* s) {
  Bytes out;
  PutU32(&out, 0);
  PutU32(&out, kSerialMagic);
  for (auto* list : {&s->certs, &s->crls}) {
    bool crl = list == &s->crls;
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].removed || !LoadEntry(s, *list, i, crl)) continue;
      Element* e = (*list)[i].elem;
      for (const auto& [id, v] : e->props) {
        PutU32(&out, id);
        PutU32(&out, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
        PutU32(&out, static_cast<uint32_t>(v.size()));
        PutRaw(&out, v.data(), v.size());
      }
      PutU32(&out, crl ? kCrlElementId : kCertElementId);
      PutU32(&out, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
      PutU32(&out, e->Size());
      PutRaw(&out, e->encoded.get(), e->Size());
    }
  }
  PutU32(&out, 0);
  PutU32(&out, 0);
  PutU32(&out, 0);
  return out;
}

Bytes Pkcs7Store(Store* s) {
  Bytes certs, crls;
  for (auto* list : {&s->certs, &s->crls}) {
    bool crl = list == &s->crls;
    for (size_t i = 0; i < list->size(); ++i) {
      if ((*list)[i].removed || !LoadEntry(s, *list, i, crl)) continue;
      Element* e = (*list)[i].elem;
      PutRaw(crl ? &crls : &certs, e->encoded.get(), e->Size());
    }
  }
  Bytes sd;
  const uint8_t version[] = {0x02, 0x01, 0x01};
  PutRaw(&sd, version, sizeof version);
  PutTlv(&sd, tag::kSet, nullptr, 0);
  const uint8_t dataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  PutTlv(&sd, tag::kSequence, dataOid, sizeof dataOid);
  if (!certs.empty()) PutTlv(&sd, 0xA0, certs);
  if (!crls.empty()) PutTlv(&sd, 0xA1, crls);
  PutTlv(&sd, tag::kSet, nullptr, 0);
  Bytes sdSeq, wrap, ci;
  PutTlv(&sdSeq, tag::kSequence, sd);
  PutTlv(&wrap, 0xA0, sdSeq);
  PutTlv(&ci, tag::kOid, kSignedDataOid, sizeof kSignedDataOid);
  PutRaw(&ci, wrap.data(), wrap.size());
  Bytes out;
  PutTlv(&out, tag::kSequence, ci);
  return out;
}

Store* NewStore(StoreKind kind, DWORD flags) {
  auto* s = new Store;
  s->kind = kind;
  s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  return s;
}

// Walks a store (collections through their members) for the next element after `after` that the
// matcher accepts. `pre` may decide from the entry's thumbprint alone (-1 = no, 1 = yes, 0 = load).
template <class Pre, class Match>
Element* Next(Store* s, Element* after, bool crl, Pre pre, Match match, bool* afterSeen) {
  if (s->kind == StoreKind::Collection) {
    for (Store* m : s->members) {
      Element* found = Next(m, after, crl, pre, match, afterSeen);
      if (found) return found;
    }
    return nullptr;
  }
  auto& list = crl ? s->crls : s->certs;
  size_t start = 0;
  if (after && !*afterSeen) {
    if (after->store != s) return nullptr;
    *afterSeen = true;
    start = after->index + 1;
  }
  for (size_t i = start; i < list.size(); ++i) {
    if (list[i].removed || list[i].bad) continue;
    int p = pre(list[i]);
    if (p < 0) continue;
    if (!LoadEntry(s, list, i, crl)) continue;
    Element* e = list[i].elem;
    if (p > 0 || match(e)) return e;
  }
  return nullptr;
}

CERT_INFO* Info(Element* e) { return e->ctx.cert.pCertInfo; }

bool SameBlob(const CRYPTOAPI_BLOB& a, const uint8_t* p, size_t n) {
  return a.cbData == n && (n == 0 || std::memcmp(a.pbData, p, n) == 0);
}

// Authority key identifier's keyIdentifier, when the certificate has one.
bool AuthorityKeyId(const CERT_INFO* info, Bytes* out) {
  PCERT_EXTENSION ext = CertFindExtension("2.5.29.35", info->cExtension, info->rgExtension);
  if (!ext) return false;
  Der in(ext->Value.pbData, ext->Value.cbData), seq, id;
  bool present;
  if (!in.Read(tag::kSequence, &seq) || !seq.ReadOptional(0x80, &id, &present) || !present) return false;
  out->assign(id.data(), id.data() + id.size());
  return true;
}

bool FindExisting(Store* s, Element* src, size_t* index) {
  auto& list = src->IsCert() ? s->certs : s->crls;
  const uint8_t* h = src->Sha1Hash();
  for (size_t i = 0; i < list.size(); ++i)
    if (!list[i].removed && std::memcmp(list[i].sha1, h, 20) == 0) {
      *index = i;
      return true;
    }
  if (s->kind == StoreKind::System) {
    // Another handle of the same store may have added it since this one was opened.
    struct stat st;
    if (stat(FileFor(s, h, src->IsCert() ? ".cer" : ".crl").c_str(), &st) == 0) {
      Entry e;
      std::memcpy(e.sha1, h, 20);
      e.hasProps = src->IsCert() && stat(FileFor(s, h, ".prop").c_str(), &st) == 0;
      list.push_back(e);
      *index = list.size() - 1;
      return true;
    }
  }
  return false;
}

bool WriteElementFile(Store* s, Element* e) {
  if (s->kind != StoreKind::System) return true;
  if (!platform::WriteFileAtomically(FileFor(s, e->Sha1Hash(), e->IsCert() ? ".cer" : ".crl"), e->encoded.get(),
                                     e->Size())) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  return true;
}

bool RemoveElementFiles(Store* s, const uint8_t sha1[20], bool crl) {
  if (s->kind != StoreKind::System) return true;
  for (const char* ext : {crl ? ".crl" : ".cer", ".prop"}) {
    if (crl && std::strcmp(ext, ".prop") == 0) continue;
    if (::unlink(FileFor(s, sha1, ext).c_str()) != 0 && errno != ENOENT) {
      SetLastError(ErrnoToWin32(errno));
      return false;
    }
  }
  return true;
}

DWORD SystemLocation(DWORD flags, bool* machine) {
  DWORD loc = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
  if (loc == 0 || loc == CERT_SYSTEM_STORE_CURRENT_USER) {
    *machine = false;
    return TRUE;
  }
  if (loc == CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    *machine = true;
    return TRUE;
  }
  return FALSE;
}

Store* OpenSystem(const std::string& name, DWORD flags) {
  bool machine;
  if (!SystemLocation(flags, &machine)) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  if (!ValidStoreName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  Store* s = NewStore(StoreKind::System, flags);
  if (!SystemStoreFolder(machine, name, (flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0, &s->folder) ||
      !ListSystemStore(s)) {
    delete s;
    return nullptr;
  }
  return s;
}

bool WideArg(const void* p, std::string* out) {
  if (!p) return false;
  const auto* w = static_cast<const WCHAR*>(p);
  return Utf16ToUtf8(std::u16string_view(w, WLen(w)), out);
}

}  // namespace

Store* StoreOf(HCERTSTORE h) {
  auto* s = static_cast<Store*>(h);
  if (!s || s->magic != kStoreMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}

void MaybeFreeStore(Store* s) {
  if (s->closed && s->extRefs <= 0) FreeStore(s, false);
}

bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl) {
  Entry& entry = list[i];
  if (entry.elem) return true;
  if (entry.bad || entry.removed || s->kind != StoreKind::System) return false;
  KeepLastError keep(true);  // a file that cannot be read is skipped, not reported
  Bytes bytes;
  uint8_t sha1[20];
  std::string path = FileFor(s, entry.sha1, crl ? ".crl" : ".cer");
  Element* e = nullptr;
  if (ReadWholeFile(path, &bytes, kMaxElementFile) && !bytes.empty()) {
    e = crl ? NewCrlElement(bytes.data(), bytes.size()) : NewCertElement(bytes.data(), bytes.size());
    if (e) {
      Sha1(e->encoded.get(), e->Size(), sha1);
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
  if (entry.hasProps) {
    Bytes props;
    if (ReadWholeFile(FileFor(s, entry.sha1, ".prop"), &props, kMaxElementFile))
      ParseProps(props.data(), props.size(), &e->props);
  }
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
  size_t pos = 8;
  std::map<DWORD, Bytes> props;
  while (pos < n) {
    if (n - pos < 8) return false;
    uint32_t id = GetU32(p + pos), len = GetU32(p + pos + 4);
    pos += 8;
    if (len > n - pos || IsHandleProperty(id)) return false;
    props[id] = Bytes(p + pos, p + pos + len);
    pos += len;
  }
  *out = std::move(props);
  return true;
}

bool PersistProperties(Element* e) {
  Store* s = e->store;
  if (!s || !e->listed || s->kind != StoreKind::System || !e->IsCert()) return true;
  std::string path = FileFor(s, e->Sha1Hash(), ".prop");
  if (e->props.empty()) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      SetLastError(ErrnoToWin32(errno));
      return false;
    }
    s->certs[e->index].hasProps = false;
    return true;
  }
  Bytes b = SerializeProps(e);
  if (!platform::WriteFileAtomically(path, b.data(), b.size(), 0600)) {
    SetLastError(ErrnoToWin32(errno));
    return false;
  }
  s->certs[e->index].hasProps = true;
  return true;
}

bool LoadBytesIntoStore(Store* s, const uint8_t* p, size_t n) {
  if (n == 0) {
    Fail(CRYPT_E_NO_MATCH);
    return false;
  }
  if (n >= 8 && GetU32(p) == 0 && GetU32(p + 4) == kSerialMagic) {
    if (!LoadSerialized(s, p, n)) {
      Fail(CRYPT_E_FILE_ERROR);
      return false;
    }
    return true;
  }
  if (p[0] == tag::kSequence) {
    if (Element* e = NewCertElement(p, n)) {
      ListElement(s, e);
      return true;
    }
    if (Element* e = NewCrlElement(p, n)) {
      ListElement(s, e);
      return true;
    }
    int r = LoadPkcs7(s, p, n);
    if (r > 0) return true;
    // A structure whose outer length runs past the end of the file was cut short.
    Ber outer{p, n};
    uint8_t t;
    bool whole = outer.Read(&t, nullptr);
    Fail(!whole ? CRYPT_E_ASN1_EOD : r < 0 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_NO_MATCH);
    return false;
  }
  // PEM blocks (certificates, CRLs, PKCS #7); other blocks (keys, requests) and text around them
  // are passed over. Without any block, one bare Base64 body.
  std::string_view text(reinterpret_cast<const char*>(p), n);
  if (text.size() >= 3 && static_cast<uint8_t>(text[0]) == 0xEF) text.remove_prefix(3);
  size_t pos = 0;
  bool anyBlock = false, loaded = false;
  while ((pos = text.find("-----BEGIN ", pos)) != std::string_view::npos) {
    size_t labelEnd = text.find("-----", pos + 11);
    if (labelEnd == std::string_view::npos) break;
    std::string_view label = text.substr(pos + 11, labelEnd - pos - 11);
    size_t body = labelEnd + 5;
    size_t end = text.find("-----END ", body);
    if (end == std::string_view::npos) {
      Fail(CRYPT_E_ASN1_EOD);
      return false;
    }
    anyBlock = true;
    pos = end + 9;
    bool wanted = label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE" ||
                  label == "X509 CRL" || label == "PKCS7" || label == "CMS";
    if (!wanted) continue;
    Bytes der;
    if (!Base64Decode(text.substr(body, end - body), &der) || der.empty() || der[0] != tag::kSequence ||
        !LoadBytesIntoStore(s, der.data(), der.size())) {
      Fail(CRYPT_E_ASN1_CORRUPT);
      return false;
    }
    loaded = true;
  }
  if (loaded) return true;
  if (anyBlock || !LooksLikeText(p, n)) {
    Fail(CRYPT_E_NO_MATCH);
    return false;
  }
  Bytes der;
  if (Base64Decode(text, &der) && !der.empty() && der[0] == tag::kSequence) return LoadBytesIntoStore(s, der.data(), der.size());
  Fail(CRYPT_E_NO_MATCH);
  return false;
}

bool AddElement(Store* s, Element* src, DWORD disposition, Element** out) {
  if (out) *out = nullptr;
  if (s->kind == StoreKind::Collection) {
    if (s->members.empty()) {
      Fail(E_ACCESSDENIED);
      return false;
    }
    return AddElement(s->members.front(), src, disposition, out);
  }
  if (disposition < CERT_STORE_ADD_NEW || disposition > CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES) {
    Fail(E_INVALIDARG);
    return false;
  }
  if (s->readOnly) {
    Fail(E_ACCESSDENIED);
    return false;
  }
  bool crl = !src->IsCert();
  auto& list = crl ? s->crls : s->certs;
  size_t idx = 0;
  bool exists = FindExisting(s, src, &idx);
  std::map<DWORD, Bytes> inherited;
  Element* old = exists && LoadEntry(s, list, idx, crl) ? list[idx].elem : nullptr;
  if (exists && !old) {
    // The file named after this certificate does not hold it (damaged): the new copy takes its place.
    Unlist(s, list, idx);
    exists = false;
  }
  if (exists) {
    switch (disposition) {
      case CERT_STORE_ADD_NEW:
        Fail(CRYPT_E_EXISTS);
        return false;
      case CERT_STORE_ADD_USE_EXISTING:
        for (const auto& [id, v] : src->props) old->props.emplace(id, v);
        if (!PersistProperties(old)) return false;
        if (out) {
          AddCallerRef(old);
          *out = old;
        }
        return true;
      case CERT_STORE_ADD_NEWER:
      case CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES:
        {
          FILETIME a = crl ? src->ctx.crl.pCrlInfo->ThisUpdate : src->ctx.cert.pCertInfo->NotBefore;
          FILETIME b = crl ? old->ctx.crl.pCrlInfo->ThisUpdate : old->ctx.cert.pCertInfo->NotBefore;
          if (FileTimeValue(a) <= FileTimeValue(b)) {
            Fail(CRYPT_E_EXISTS);
            return false;
          }
        }
        break;
      case CERT_STORE_ADD_ALWAYS:
        if (s->kind == StoreKind::Memory) exists = false;
        break;
      default:
        break;
    }
    if (exists) {
      if (disposition == CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES ||
          disposition == CERT_STORE_ADD_NEWER_INHERIT_PROPERTIES)
        inherited = old->props;
      Unlist(s, list, idx);
    }
  }
  Element* e = crl ? NewCrlElement(src->encoded.get(), src->Size()) : NewCertElement(src->encoded.get(), src->Size());
  if (!e) return false;
  e->props = std::move(inherited);
  for (const auto& [id, v] : src->props) e->props[id] = v;
  if (!WriteElementFile(s, e)) {
    DestroyElement(e);
    return false;
  }
  ListElement(s, e);
  if (!PersistProperties(e)) return false;
  if (out) {
    AddCallerRef(e);
    *out = e;
  }
  return true;
}

}  // namespace platform::cert

using namespace platform::cert;

void SigmoraRegisterMsgStoreLoader(PFN_SIGMORA_MSG_STORE_LOADER loader) { g_msgLoader = loader; }

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD, HCRYPTPROV_LEGACY, DWORD dwFlags, const void* pvPara) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  auto prov = reinterpret_cast<uintptr_t>(lpszStoreProvider);
  if (prov > 0xFFFF) {
    Fail(CRYPT_E_NOT_FOUND);  // provider names are not registered here
    return nullptr;
  }
  if (dwFlags & CERT_STORE_DELETE_FLAG) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return nullptr;
  }
  switch (prov) {
    case 2:  // memory
      return NewStore(StoreKind::Memory, dwFlags & ~CERT_STORE_READONLY_FLAG);
    case 11:  // collection
      return NewStore(StoreKind::Collection, dwFlags);
    case 9:
    case 10: {  // system
      std::string name;
      if (prov == 9 ? (pvPara && (name = static_cast<const char*>(pvPara), true)) : WideArg(pvPara, &name))
        return OpenSystem(name, dwFlags);
      SetLastError(pvPara ? ERROR_NO_UNICODE_TRANSLATION : static_cast<DWORD>(E_INVALIDARG));
      return nullptr;
    }
    case 7:
    case 8: {  // file name
      std::string path;
      if (prov == 7 ? !(pvPara && (path = static_cast<const char*>(pvPara), true)) : !WideArg(pvPara, &path)) {
        SetLastError(pvPara ? ERROR_NO_UNICODE_TRANSLATION : static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
      }
      Bytes bytes;
      Store* s = NewStore(StoreKind::Memory, 0);
      if (!ReadWholeFile(path, &bytes)) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND && !(dwFlags & CERT_STORE_OPEN_EXISTING_FLAG)) return s;
        FreeStore(s, true);
        return nullptr;
      }
      // An empty file is an empty store.
      KeepLastError keep;
      if (!bytes.empty() && !LoadBytesIntoStore(s, bytes.data(), bytes.size())) {
        FreeStore(s, true);
        return nullptr;
      }
      s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
      keep.Restore();
      return s;
    }
    case 5:
    case 6: {  // PKCS #7 or serialized blob
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvPara);
      if (!blob || (blob->cbData && !blob->pbData)) {
        Fail(E_INVALIDARG);
        return nullptr;
      }
      Store* s = NewStore(StoreKind::Memory, 0);
      KeepLastError keep;
      bool ok;
      if (prov == 6) {
        ok = LoadSerialized(s, blob->pbData, blob->cbData);
        if (!ok) Fail(CRYPT_E_FILE_ERROR);
      } else {
        int r = LoadPkcs7(s, blob->pbData, blob->cbData);
        ok = r > 0;
        if (!ok) Fail(r < 0 ? CRYPT_E_ASN1_CORRUPT : CRYPT_E_ASN1_BADTAG);
      }
      if (!ok) {
        FreeStore(s, true);
        return nullptr;
      }
      s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
      keep.Restore();
      return s;
    }
    case 1: {  // message
      if (!g_msgLoader) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
      }
      Store* s = NewStore(StoreKind::Memory, 0);
      if (!g_msgLoader(const_cast<HCRYPTMSG>(pvPara), s)) {
        DWORD err = GetLastError();
        FreeStore(s, true);
        SetLastError(err);
        return nullptr;
      }
      s->readOnly = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
      return s;
    }
    default:
      Fail(CRYPT_E_NOT_FOUND);
      return nullptr;
  }
}

HCERTSTORE CertOpenSystemStoreA(HCRYPTPROV_LEGACY, LPCSTR name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_A, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR name) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name);
}

HCERTSTORE CertDuplicateStore(HCERTSTORE h) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(h);
  if (!s) return nullptr;
  ++s->handles;
  return h;
}

BOOL CertCloseStore(HCERTSTORE h, DWORD dwFlags) {
  if (!h) return TRUE;
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(h);
  if (!s) return FALSE;
  if (--s->handles > 0) return TRUE;
  if ((dwFlags & CERT_CLOSE_STORE_FORCE_FLAG) || s->extRefs <= 0) {
    FreeStore(s, (dwFlags & CERT_CLOSE_STORE_FORCE_FLAG) != 0);
    return TRUE;
  }
  s->closed = true;  // freed when the last context goes
  if (dwFlags & CERT_CLOSE_STORE_CHECK_FLAG) {
    Fail(CRYPT_E_PENDING_CLOSE);
    return FALSE;
  }
  return TRUE;
}

BOOL CertAddStoreToCollection(HCERTSTORE hCollectionStore, HCERTSTORE hSiblingStore, DWORD, DWORD) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* c = StoreOf(hCollectionStore);
  Store* m = StoreOf(hSiblingStore);
  if (!c || !m) return FALSE;
  if (c->kind != StoreKind::Collection || c == m) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  ++m->handles;
  c->members.push_back(m);
  return TRUE;
}

BOOL CertSaveStore(HCERTSTORE hCertStore, DWORD, DWORD dwSaveAs, DWORD dwSaveTo, void* pvSaveToPara, DWORD) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  if (!s) return FALSE;
  if (s->kind == StoreKind::Collection || (dwSaveAs != CERT_STORE_SAVE_AS_STORE && dwSaveAs != CERT_STORE_SAVE_AS_PKCS7)) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  Bytes data = dwSaveAs == CERT_STORE_SAVE_AS_STORE ? SerializeStore(s) : Pkcs7Store(s);
  if (dwSaveTo == CERT_STORE_SAVE_TO_MEMORY) {
    auto* blob = static_cast<CRYPT_DATA_BLOB*>(pvSaveToPara);
    if (!blob) {
      Fail(E_INVALIDARG);
      return FALSE;
    }
    if (!blob->pbData) {
      blob->cbData = static_cast<DWORD>(data.size());
      return TRUE;
    }
    if (blob->cbData < data.size()) {
      blob->cbData = static_cast<DWORD>(data.size());
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    blob->cbData = static_cast<DWORD>(data.size());
    std::memcpy(blob->pbData, data.data(), data.size());
    return TRUE;
  }
  std::string path;
  if (dwSaveTo == CERT_STORE_SAVE_TO_FILENAME_A && pvSaveToPara) {
    path = static_cast<const char*>(pvSaveToPara);
  } else if (dwSaveTo != CERT_STORE_SAVE_TO_FILENAME_W || !WideArg(pvSaveToPara, &path)) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  if (!platform::WriteFileAtomically(path, data.data(), data.size())) {
    SetLastError(ErrnoToWin32(errno));
    return FALSE;
  }
  return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (ppStoreContext) *ppStoreContext = nullptr;
  Store* s = StoreOf(hCertStore);
  if (!s) return FALSE;
  if (!pCertContext || ElemOf(pCertContext)->magic != kCertMagic) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  Element* out = nullptr;
  if (!AddElement(s, ElemOf(pCertContext), dwAddDisposition, ppStoreContext ? &out : nullptr)) return FALSE;
  if (ppStoreContext) *ppStoreContext = &out->ctx.cert;
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE hCertStore, DWORD enc, const BYTE* pb, DWORD cb, DWORD disposition,
                                      PCCERT_CONTEXT* ppCertContext) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(enc, pb, cb);
  if (!c) return FALSE;
  BOOL ok = CertAddCertificateContextToStore(hCertStore, c, disposition, ppCertContext);
  DWORD err = GetLastError();
  CertFreeCertificateContext(c);
  if (!ok) SetLastError(err);
  return ok;
}

BOOL CertAddCRLContextToStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pCrlContext, DWORD dwAddDisposition,
                              PCCRL_CONTEXT* ppStoreContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (ppStoreContext) *ppStoreContext = nullptr;
  Store* s = StoreOf(hCertStore);
  if (!s) return FALSE;
  if (!pCrlContext || ElemOf(pCrlContext)->magic != kCrlMagic) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  Element* out = nullptr;
  if (!AddElement(s, ElemOf(pCrlContext), dwAddDisposition, ppStoreContext ? &out : nullptr)) return FALSE;
  if (ppStoreContext) *ppStoreContext = &out->ctx.crl;
  return TRUE;
}

BOOL CertAddEncodedCRLToStore(HCERTSTORE hCertStore, DWORD enc, const BYTE* pb, DWORD cb, DWORD disposition,
                              PCCRL_CONTEXT* ppCrlContext) {
  PCCRL_CONTEXT c = CertCreateCRLContext(enc, pb, cb);
  if (!c) return FALSE;
  BOOL ok = CertAddCRLContextToStore(hCertStore, c, disposition, ppCrlContext);
  DWORD err = GetLastError();
  CertFreeCRLContext(c);
  if (!ok) SetLastError(err);
  return ok;
}

namespace {
BOOL DeleteElement(Element* e) {
  Store* s = e->store;
  BOOL ok = TRUE;
  if (s && e->listed) {
    if (s->readOnly) {
      Fail(E_ACCESSDENIED);
      ok = FALSE;
    } else if (!RemoveElementFiles(s, e->Sha1Hash(), !e->IsCert())) {
      ok = FALSE;
    } else {
      auto& list = e->IsCert() ? s->certs : s->crls;
      AddCallerRef(e);  // keep it alive across the unlisting
      Unlist(s, list, e->index);
      ReleaseCallerRef(e);
    }
  }
  // The context passed is always freed; a context already deleted through another handle of the
  // same system store is simply gone from the folder, which is what the caller asked for.
  DWORD err = GetLastError();
  ReleaseCallerRef(e);
  if (!ok) SetLastError(err);
  return ok;
}
}  // namespace

BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT pCertContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (!pCertContext || ElemOf(pCertContext)->magic != kCertMagic) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  return DeleteElement(ElemOf(pCertContext));
}

BOOL CertDeleteCRLFromStore(PCCRL_CONTEXT pCrlContext) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (!pCrlContext || ElemOf(pCrlContext)->magic != kCrlMagic) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  return DeleteElement(ElemOf(pCrlContext));
}

namespace {

// Runs a search from the previous context (always freed) and hands out a new reference.
template <class Pre, class Match>
Element* Search(Store* s, Element* prev, bool crl, Pre pre, Match match) {
  bool seen = false;
  Element* found = Next(s, prev, crl, pre, match, &seen);
  if (found) AddCallerRef(found);
  if (prev) ReleaseCallerRef(prev);
  if (!found) Fail(CRYPT_E_NOT_FOUND);
  return found;
}

auto kNoPre = [](const Entry&) { return 0; };

bool NameStrMatches(const CERT_NAME_BLOB& name, const std::string& needle) {
  std::string text;
  if (!NameToUtf8(name.pbData, name.cbData, CERT_SIMPLE_NAME_STR, &text)) return false;
  return ContainsNoCase(text, needle);
}

bool KeyIdMatches(Element* e, const CRYPT_HASH_BLOB& id) {
  auto it = e->props.find(CERT_KEY_IDENTIFIER_PROP_ID);
  Bytes kid = it != e->props.end() ? it->second : KeyIdentifier(Info(e));
  return SameBlob(id, kid.data(), kid.size());
}

}  // namespace

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  if (!s) return nullptr;
  Element* e = Search(s, pPrev ? ElemOf(pPrev) : nullptr, false, kNoPre, [](Element*) { return true; });
  return e ? &e->ctx.cert : nullptr;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType,
                                          const void* pvFindPara, PCCERT_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  Element* prev = pPrev ? ElemOf(pPrev) : nullptr;
  if (!s) {
    if (prev) ReleaseCallerRef(prev);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto bad = [&]() -> PCCERT_CONTEXT {
    if (prev) ReleaseCallerRef(prev);
    Fail(E_INVALIDARG);
    return nullptr;
  };
  auto shaPre = [](const uint8_t* h) {
    return [h](const Entry& en) { return std::memcmp(en.sha1, h, 20) == 0 ? 1 : -1; };
  };
  Element* e = nullptr;
  switch (dwFindType) {
    case CERT_FIND_ANY:
      e = Search(s, prev, false, kNoPre, [](Element*) { return true; });
      break;
    case CERT_FIND_SHA1_HASH: {
      const auto* h = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
      if (!h || (h->cbData && !h->pbData)) return bad();
      if (h->cbData != 20) {
        e = Search(s, prev, false, [](const Entry&) { return -1; }, [](Element*) { return false; });
        break;
      }
      e = Search(s, prev, false, shaPre(h->pbData), [](Element*) { return false; });
      break;
    }
    case CERT_FIND_MD5_HASH: {
      const auto* h = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
      if (!h) return bad();
      e = Search(s, prev, false, kNoPre, [h](Element* x) {
        uint8_t m[16];
        Md5(x->encoded.get(), x->Size(), m);
        return SameBlob(*h, m, 16);
      });
      break;
    }
    case CERT_FIND_SUBJECT_NAME:
    case CERT_FIND_ISSUER_NAME: {
      const auto* n = static_cast<const CERT_NAME_BLOB*>(pvFindPara);
      if (!n) return bad();
      bool subject = dwFindType == CERT_FIND_SUBJECT_NAME;
      e = Search(s, prev, false, kNoPre, [n, subject](Element* x) {
        const CERT_NAME_BLOB& b = subject ? Info(x)->Subject : Info(x)->Issuer;
        return SameBlob(b, n->pbData, n->cbData);
      });
      break;
    }
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W: {
      if (!pvFindPara) return bad();
      std::string needle;
      bool wide = (dwFindType >> CERT_COMPARE_SHIFT) == 8;
      if (wide ? !WideArg(pvFindPara, &needle) : !(needle = static_cast<const char*>(pvFindPara), true)) return bad();
      bool subject = (dwFindType & 0xFFFF) == CERT_INFO_SUBJECT_FLAG;
      e = Search(s, prev, false, kNoPre, [&needle, subject](Element* x) {
        return NameStrMatches(subject ? Info(x)->Subject : Info(x)->Issuer, needle);
      });
      break;
    }
    case CERT_FIND_PUBLIC_KEY: {
      auto* k = const_cast<CERT_PUBLIC_KEY_INFO*>(static_cast<const CERT_PUBLIC_KEY_INFO*>(pvFindPara));
      if (!k) return bad();
      e = Search(s, prev, false, kNoPre, [k](Element* x) {
        return CertComparePublicKeyInfo(X509_ASN_ENCODING, &Info(x)->SubjectPublicKeyInfo, k) != FALSE;
      });
      break;
    }
    case CERT_FIND_KEY_SPEC: {
      const auto* spec = static_cast<const DWORD*>(pvFindPara);
      if (!spec) return bad();
      e = Search(s, prev, false, kNoPre, [spec](Element* x) {
        DWORD v = 0, cb = 4;
        return CertGetCertificateContextProperty(&x->ctx.cert, CERT_KEY_SPEC_PROP_ID, &v, &cb) && v == *spec;
      });
      break;
    }
    case CERT_FIND_SUBJECT_CERT: {
      auto* id = const_cast<CERT_INFO*>(static_cast<const CERT_INFO*>(pvFindPara));
      if (!id) return bad();
      e = Search(s, prev, false, kNoPre,
                 [id](Element* x) { return CertCompareCertificate(X509_ASN_ENCODING, Info(x), id) != FALSE; });
      break;
    }
    case CERT_FIND_ISSUER_OF: {
      auto subject = static_cast<PCCERT_CONTEXT>(pvFindPara);
      if (!subject || ElemOf(subject)->magic != kCertMagic) return bad();
      Bytes aki;
      bool hasAki = AuthorityKeyId(subject->pCertInfo, &aki);
      e = Search(s, prev, false, kNoPre, [subject, hasAki, &aki](Element* x) {
        const CERT_NAME_BLOB& want = subject->pCertInfo->Issuer;
        if (!SameBlob(Info(x)->Subject, want.pbData, want.cbData)) return false;
        if (!hasAki) return true;
        Bytes kid = KeyIdentifier(Info(x));
        return kid == aki;
      });
      break;
    }
    case CERT_FIND_EXISTING: {
      auto other = static_cast<PCCERT_CONTEXT>(pvFindPara);
      if (!other || ElemOf(other)->magic != kCertMagic) return bad();
      const uint8_t* h = ElemOf(other)->Sha1Hash();
      e = Search(s, prev, false, shaPre(h), [](Element*) { return false; });
      break;
    }
    case CERT_FIND_KEY_IDENTIFIER: {
      const auto* id = static_cast<const CRYPT_HASH_BLOB*>(pvFindPara);
      if (!id) return bad();
      e = Search(s, prev, false, kNoPre, [id](Element* x) { return KeyIdMatches(x, *id); });
      break;
    }
    case CERT_FIND_CERT_ID: {
      const auto* id = static_cast<const CERT_ID*>(pvFindPara);
      if (!id) return bad();
      if (id->dwIdChoice == CERT_ID_SHA1_HASH) {
        if (id->HashId.cbData != 20 || !id->HashId.pbData) {
          e = Search(s, prev, false, [](const Entry&) { return -1; }, [](Element*) { return false; });
        } else {
          e = Search(s, prev, false, shaPre(id->HashId.pbData), [](Element*) { return false; });
        }
      } else if (id->dwIdChoice == CERT_ID_ISSUER_SERIAL_NUMBER) {
        e = Search(s, prev, false, kNoPre, [id](Element* x) {
          auto isn = id->IssuerSerialNumber;
          return CertCompareCertificateName(X509_ASN_ENCODING, &Info(x)->Issuer, &isn.Issuer) &&
                 CertCompareIntegerBlob(&Info(x)->SerialNumber, &isn.SerialNumber);
        });
      } else if (id->dwIdChoice == CERT_ID_KEY_IDENTIFIER) {
        e = Search(s, prev, false, kNoPre, [id](Element* x) { return KeyIdMatches(x, id->KeyId); });
      } else {
        return bad();
      }
      break;
    }
    default:
      return bad();
  }
  return e ? &e->ctx.cert : nullptr;
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE hCertStore, DWORD enc, PCERT_INFO pCertId) {
  if (!pCertId) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  return CertFindCertificateInStore(hCertStore, enc, 0, CERT_FIND_SUBJECT_CERT, pCertId, nullptr);
}

PCCRL_CONTEXT CertEnumCRLsInStore(HCERTSTORE hCertStore, PCCRL_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  if (!s) return nullptr;
  Element* e = Search(s, pPrev ? ElemOf(pPrev) : nullptr, true, kNoPre, [](Element*) { return true; });
  return e ? &e->ctx.crl : nullptr;
}

PCCRL_CONTEXT CertFindCRLInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType, const void* pvFindPara,
                                 PCCRL_CONTEXT pPrev) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Store* s = StoreOf(hCertStore);
  Element* prev = pPrev ? ElemOf(pPrev) : nullptr;
  if (!s) {
    if (prev) ReleaseCallerRef(prev);
    return nullptr;
  }
  Element* e = nullptr;
  if (dwFindType == CRL_FIND_ANY) {
    e = Search(s, prev, true, kNoPre, [](Element*) { return true; });
  } else if (dwFindType == CRL_FIND_ISSUED_BY) {
    auto issuer = static_cast<PCCERT_CONTEXT>(pvFindPara);
    e = Search(s, prev, true, kNoPre, [issuer](Element* x) {
      if (!issuer) return true;
      const CERT_NAME_BLOB& n = issuer->pCertInfo->Subject;
      return SameBlob(x->ctx.crl.pCrlInfo->Issuer, n.pbData, n.cbData);
    });
  } else if (dwFindType == CRL_FIND_EXISTING && pvFindPara) {
    const uint8_t* h = ElemOf(static_cast<PCCRL_CONTEXT>(pvFindPara))->Sha1Hash();
    e = Search(s, prev, true, [h](const Entry& en) { return std::memcmp(en.sha1, h, 20) == 0 ? 1 : -1; },
               [](Element*) { return false; });
  } else {
    if (prev) ReleaseCallerRef(prev);
    Fail(E_INVALIDARG);
    return nullptr;
  }
  return e ? &e->ctx.crl : nullptr;
}
