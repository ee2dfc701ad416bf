// Store life cycle: opening (memory, system, file, PKCS #7 or serialized blob, message,
// collection), duplicating and closing handles, the references callers hold on the contexts of a
// store, adding with the dispositions, deleting and saving.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <mutex>

#include "platform/base/lasterror.h"
#include "platform/base/nativetext.h"
#include "platform/base/oserror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/guard.h"
#include "platform/cert/store.h"
#include "platform/cert/store_folder.h"
#include "platform/cert/store_formats.h"
#include "platform/cert/trust.h"
#include "platform/cert/wide_text.h"
#include "platform/files/atomicfile.h"
#include "platform/state/statechange.h"
#include "platform/state/statefile.h"

namespace platform::cert {

namespace {

PFN_SIGMORA_MSG_STORE_LOADER g_msgLoader = nullptr;
constexpr size_t kMaxStoreFile = 0x7FFFFFFF;  // a file store (may be a whole signed message)

void MaybeFreeStore(Store* s) {
  if (s->closed && s->extRefs <= 0) FreeStore(s, false);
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
  Store* s = NewStore(StoreKind::System, flags);
  s->userRoot = !machine && strcasecmp(name.c_str(), "Root") == 0;
  if (!OpenSystemFolder(s, machine, name, (flags & CERT_STORE_OPEN_EXISTING_FLAG) != 0)) {
    delete s;
    return nullptr;
  }
  return s;
}

}  // namespace

Store* NewStore(StoreKind kind, DWORD flags) {
  auto* s = new Store;
  s->kind = kind;
  s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  return s;
}

size_t InsertEntry(Store* s, std::vector<Entry>& list, const Entry& entry) {
  if (!s->listingPending) {
    list.push_back(entry);
    return list.size() - 1;
  }
  const size_t i = static_cast<size_t>(
      std::upper_bound(list.begin(), list.end(), entry.sha1,
                       [](const uint8_t* t, const Entry& e) { return ThumbBefore(t, e.sha1); }) -
      list.begin());
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(i), entry);
  for (size_t j = i + 1; j < list.size(); ++j)
    if (list[j].elem != nullptr) list[j].elem->index = j;
  return i;
}

void ListElement(Store* s, Element* e) {
  auto& list = e->IsCert() ? s->certs : s->crls;
  Entry entry;
  std::memcpy(entry.sha1, e->Sha1Hash(), 20);
  entry.elem = e;
  e->store = s;
  if (e->IsCert()) e->ctx.cert.hCertStore = s;
  else e->ctx.crl.hCertStore = s;
  e->listed = true;
  e->index = InsertEntry(s, list, entry);
}

void Unlist(std::vector<Entry>& list, size_t i) {
  Entry& entry = list[i];
  entry.removed = true;
  if (Element* e = entry.elem) {
    e->listed = false;
    if (--e->refs == 0) {
      entry.elem = nullptr;
      DestroyElement(e);
    }
  }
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


Store* StoreOf(HCERTSTORE h) {
  auto* s = static_cast<Store*>(h);
  if (!s || s->magic != kStoreMagic) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return s;
}


void AddCallerRef(Element* e) {
  ++e->refs;
  if (e->store) ++e->store->extRefs;
}

void ReleaseCallerRef(Element* e) {
  Store* s = e->store;
  if (s) --s->extRefs;
  if (--e->refs == 0) {
    if (s && e->index < s->List(!e->IsCert()).size()) {
      Entry& entry = s->List(!e->IsCert())[e->index];
      if (entry.elem == e) entry.elem = nullptr;
    }
    DestroyElement(e);
  }
  if (s) MaybeFreeStore(s);
}

bool InReadOnlyStore(const Element* e) { return e->store && e->store->readOnly && e->listed; }

static bool AddElementFiles(platform::StateChange& change, Store* s, Element* src, DWORD disposition,
                            Element** out);

// Adds a copy of `src` with the disposition; `out` receives the store's element with a caller reference.
// The element's file and its properties are one change: both are written or neither.
static bool AddElement(Store* s, Element* src, DWORD disposition, Element** out) {
  if (out) *out = nullptr;
  if (s->kind == StoreKind::Collection) {
    if (s->members.empty()) {
      Fail(E_ACCESSDENIED);
      return false;
    }
    return AddElement(s->members.front(), src, disposition, out);
  }
  // A step of the change open in this process, or a change of its own; only a system store's files
  // are state, and only they take its locks (a store in memory or of a file changes none).
  platform::StateChange change(platform::StateChange::Open());
  if (s->kind == StoreKind::System && !change.Begin()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return false;
  }
  // The certificate, its properties and its index written as one step: each file recorded, flushed
  // and named together, the folder flushed once by the commit. Nothing in between reads them back.
  platform::StateFileBatch batch(change);
  if (!AddElementFiles(change, s, src, disposition, out)) return false;
  if (!batch.Flush() || !change.Commit()) {
    SetLastError(platform::ErrorFromErrno(errno));
    if (out && *out) {
      ReleaseCallerRef(*out);
      *out = nullptr;
    }
    return false;
  }
  return true;
}

static bool AddElementFiles(platform::StateChange& change, Store* s, Element* src, DWORD disposition,
                            Element** out) {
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
  const int found = FindStored(change, s, src, &idx);
  if (found < 0) return false;
  bool exists = found > 0;
  std::map<DWORD, Bytes> inherited;
  Element* old = exists ? list[idx].elem : nullptr;
  if (exists && !old) {
    // The file named after this certificate does not hold it (damaged): the new copy takes its place.
    Unlist(list, idx);
    exists = false;
  }
  const bool present = exists;
  if (exists) {
    switch (disposition) {
      case CERT_STORE_ADD_NEW:
        Fail(CRYPT_E_EXISTS);
        return false;
      case CERT_STORE_ADD_USE_EXISTING:
        for (const auto& [id, v] : src->props) old->props.emplace(id, v);
        if (!PersistProperties(change, old)) return false;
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
      Unlist(list, idx);
    }
  }
  // A certificate becomes a trust anchor of the user's only with the user's yes (one already
  // there is one already); nothing is written without it.
  if (!crl && s->userRoot && !present && !ConsentToUserRoot(src)) return false;
  Element* e = NewElement(src->encoded.data(), src->Size(), crl);
  if (!e) return false;
  e->props = std::move(inherited);
  for (const auto& [id, v] : src->props) e->props[id] = v;
  if (!ApplyFolderChange(change, s, e->Sha1Hash(), crl, e)) {
    DestroyElement(e);
    return false;
  }
  ListElement(s, e);
  if (!PersistProperties(change, e)) return false;
  if (out) {
    AddCallerRef(e);
    *out = e;
  }
  return true;
}


// A store holding what a file store's content holds; an empty content is an empty store.
Store* StoreOfFileBytes(const uint8_t* p, size_t n, DWORD flags) {
  Store* s = NewStore(StoreKind::Memory, 0);
  KeepLastError keep;
  if (n != 0 && !LoadBytesIntoStore(s, p, n)) {
    FreeStore(s, true);
    return nullptr;
  }
  s->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  keep.Restore();
  return s;
}

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

HCERTSTORE SigmoraOpenFileBytesStore(const BYTE* pbData, DWORD cbData, DWORD dwFlags) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  if (cbData && !pbData) {
    Fail(E_INVALIDARG);
    return nullptr;
  }
  return StoreOfFileBytes(pbData, cbData, dwFlags);
}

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
      // A file of no state folder is read as it stands; one of a state folder, under a read of
      // the state.
      const std::string file = platform::FileSystemName(path);
      Bytes bytes;
      DWORD rc = platform::ReadStateFile(platform::OutsideState(), file, {kMaxStoreFile}, &bytes);
      if (rc == ERROR_INVALID_STATE && !platform::ReadState([&](const platform::StateView& view) {
            rc = platform::ReadStateFile(view, file, {kMaxStoreFile}, &bytes);
          }))
        rc = platform::ErrorFromErrno(errno != 0 ? errno : EIO);
      if (rc != 0) {
        if (rc == ERROR_FILE_NOT_FOUND && !(dwFlags & CERT_STORE_OPEN_EXISTING_FLAG))
          return NewStore(StoreKind::Memory, 0);
        SetLastError(rc);
        return nullptr;
      }
      return StoreOfFileBytes(bytes.data(), bytes.size(), dwFlags);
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
  if (!TakeListing(s)) return FALSE;  // a store is saved whole
  Bytes data = dwSaveAs == CERT_STORE_SAVE_AS_STORE ? SerializeStore(s) : Pkcs7Store(s);
  if (dwSaveTo == CERT_STORE_SAVE_TO_MEMORY) {
    auto* blob = static_cast<CRYPT_DATA_BLOB*>(pvSaveToPara);
    if (!blob) {
      Fail(E_INVALIDARG);
      return FALSE;
    }
    return platform::CopyOut(data.data(), data.size(), blob->pbData, &blob->cbData);
  }
  std::string path;
  if (dwSaveTo == CERT_STORE_SAVE_TO_FILENAME_A && pvSaveToPara) {
    path = static_cast<const char*>(pvSaveToPara);
  } else if (dwSaveTo != CERT_STORE_SAVE_TO_FILENAME_W || !WideArg(pvSaveToPara, &path)) {
    Fail(E_INVALIDARG);
    return FALSE;
  }
  if (!platform::WriteFileAtomically(platform::FileSystemName(path), data.data(), data.size())) {
    SetLastError(platform::ErrorFromErrno(errno));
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
    } else {
      // A step of the change open in this process, or one of its own (for a system store's files).
      platform::StateChange change(platform::StateChange::Open());
      if (s->kind == StoreKind::System && !change.Begin()) {
        SetLastError(platform::ErrorFromErrno(errno));
        ok = FALSE;
      } else if (platform::StateFileBatch batch(change);
                 !ApplyFolderChange(change, s, e->Sha1Hash(), !e->IsCert(), nullptr)) {
        ok = FALSE;
      } else if (!batch.Flush() || !change.Commit()) {
        SetLastError(platform::ErrorFromErrno(errno));
        ok = FALSE;
      } else {
        // The element's own entry, at its place in the lists as they stand (whole, or those of a
        // store not listed yet: the deletion needs no listing).
        auto& list = e->IsCert() ? s->certs : s->crls;
        AddCallerRef(e);  // keep it alive across the unlisting
        Unlist(list, e->index);
        ReleaseCallerRef(e);
      }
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
