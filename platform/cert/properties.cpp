// Properties of certificate contexts: the persistent ones (kept by the element, written through
// to a system store's files), the computed hashes and key identifier, the key provider
// information in its flat form, and the provider handles held as properties.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/base/lasterror.h"
#include "platform/base/oserror.h"
#include "platform/base/sizeprotocol.h"
#include "platform/cert/digest.h"
#include "platform/cert/element.h"
#include "platform/cert/guard.h"
#include "platform/cert/records.h"
#include "platform/cert/store.h"
#include "platform/cert/wide_text.h"

namespace platform::cert {

namespace {

// Null until SigmoraRegisterProvReleaser is called; while it is null, replaced provider handles
// are dropped without being released.
PFN_SIGMORA_RELEASE_PROV g_releaseProv = nullptr;

// Gets from the public context to its element and accepts it only with the certificate magic, so a
// CRL's element is refused. The callers take Lock() first.
Element* CheckedCert(PCCERT_CONTEXT c) {
  Element* e = ElemOf(c);
  if (!c || e->magic != kCertMagic) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  return e;
}

// Serial form of CRYPT_KEY_PROV_INFO inside the property map.
void PutWide(Bytes* b, const WCHAR* s) {
  // Writes the count of 16-bit units, then the units without a terminator: "AB" becomes 02 00 00
  // 00 41 00 42 00.
  size_t n = WLen(s);
  PutU32(b, static_cast<uint32_t>(n));
  if (n) b->insert(b->end(), reinterpret_cast<const uint8_t*>(s), reinterpret_cast<const uint8_t*>(s) + n * 2);
}

// The field order is a format shared with two readers: FlattenKeyProvInfo takes the fields in the
// same sequence, and CertGetCertificateContextProperty picks the key spec at offset 8, after type
// and flags. Change them together.
Bytes SerializeKeyProvInfo(const CRYPT_KEY_PROV_INFO* k) {
  Bytes b;
  PutU32(&b, k->dwProvType);
  PutU32(&b, k->dwFlags);
  PutU32(&b, k->dwKeySpec);
  PutWide(&b, k->pwszContainerName);
  PutWide(&b, k->pwszProvName);
  // A null array is written as no parameters, and below a null pbData as length 0, so each count
  // matches the data that follows it.
  DWORD count = k->rgProvParam ? k->cProvParam : 0;
  PutU32(&b, count);
  for (DWORD i = 0; i < count; ++i) {
    const auto& pp = k->rgProvParam[i];
    PutU32(&b, pp.dwParam);
    PutU32(&b, pp.dwFlags);
    DWORD len = pp.pbData ? pp.cbData : 0;
    PutU32(&b, len);
    if (len) b.insert(b.end(), pp.pbData, pp.pbData + len);
  }
  return b;
}

bool FlattenKeyProvInfo(const Bytes& b, FlatBuilder* fb) {
  RecordReader r{b.data(), b.size()};
  uint32_t type, flags, spec, n1, n2, count;
  const uint8_t* s1;
  const uint8_t* s2;
  if (!r.U32(&type) || !r.U32(&flags) || !r.U32(&spec)) return false;
  // The count is compared with half of what is left before it is doubled, because the product is
  // 32 bits wide: 0x80000001 * 2 would wrap to 2 and pass Take.
  if (!r.U32(&n1) || n1 > r.n / 2 || !r.Take(n1 * 2u, &s1)) return false;
  if (!r.U32(&n2) || n2 > r.n / 2 || !r.Take(n2 * 2u, &s2)) return false;
  // A parameter takes at least 12 bytes (id, flags, length), so with 30 bytes left a count above 2
  // is impossible. This bounds the array allocated below.
  if (!r.U32(&count) || count > r.n / 12) return false;
  size_t k = fb->Alloc(sizeof(CRYPT_KEY_PROV_INFO));
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, dwProvType), type);
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, dwFlags), flags);
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, dwKeySpec), spec);
  fb->Set<DWORD>(k + offsetof(CRYPT_KEY_PROV_INFO, cProvParam), count);
  std::u16string a(n1, u'\0'), c(n2, u'\0');
  if (n1) std::memcpy(a.data(), s1, n1 * 2u);
  if (n2) std::memcpy(c.data(), s2, n2 * 2u);
  fb->Point(k + offsetof(CRYPT_KEY_PROV_INFO, pwszContainerName), fb->AddWString(a));
  fb->Point(k + offsetof(CRYPT_KEY_PROV_INFO, pwszProvName), fb->AddWString(c));
  if (count) {
    size_t arr = fb->Alloc(sizeof(CRYPT_KEY_PROV_PARAM) * count);
    fb->Point(k + offsetof(CRYPT_KEY_PROV_INFO, rgProvParam), arr);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t param, pflags, len;
      const uint8_t* data;
      // Failing here leaves `fb` half built; the caller then returns without calling its Output.
      if (!r.U32(&param) || !r.U32(&pflags) || !r.U32(&len) || !r.Take(len, &data)) return false;
      size_t off = arr + i * sizeof(CRYPT_KEY_PROV_PARAM);
      fb->Set<DWORD>(off + offsetof(CRYPT_KEY_PROV_PARAM, dwParam), param);
      fb->Set<DWORD>(off + offsetof(CRYPT_KEY_PROV_PARAM, dwFlags), pflags);
      fb->Set<DWORD>(off + offsetof(CRYPT_KEY_PROV_PARAM, cbData), len);
      if (len) fb->Point(off + offsetof(CRYPT_KEY_PROV_PARAM, pbData), fb->AddBytes(data, len));
    }
  }
  return true;
}

}  // namespace

void ReleaseHandleProperties(Element* e) {
  // Both kinds of handle property share keyProv, so one call covers either. The fields are not
  // reset, so calling this twice for an element would release the same handle twice.
  if ((e->haveKeyProvHandle || e->haveKeyContext) && g_releaseProv && e->keyProv) g_releaseProv(e->keyProv);
}

}  // namespace platform::cert

using namespace platform;
using namespace platform::cert;

void SigmoraRegisterProvReleaser(PFN_SIGMORA_RELEASE_PROV release) { g_releaseProv = release; }

// Returns the smallest id above dwPropId, so a caller starts with 0 and passes back each result
// until 0 returns. With 2 and 11 stored and the SHA-1 hash (3) known, the results are 2, 3, 11, 0.
// The list is rebuilt on each call, so the walk needs no state between calls.
DWORD CertEnumCertificateContextProperties(PCCERT_CONTEXT pCertContext, DWORD dwPropId) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = CheckedCert(pCertContext);
  if (!e) return 0;
  // Persistent properties in ascending order, then the computed hashes once they are known.
  std::vector<DWORD> ids;
  for (const auto& [id, v] : e->props) ids.push_back(id);
  // The count test keeps the hash from being listed twice when the map already holds it.
  if (e->haveSha1 && !e->props.count(CERT_SHA1_HASH_PROP_ID)) ids.push_back(CERT_SHA1_HASH_PROP_ID);
  std::sort(ids.begin(), ids.end());
  for (DWORD id : ids)
    if (id > dwPropId) return id;
  return 0;
}

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData, DWORD* pcbData) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = CheckedCert(pCertContext);
  if (!e) return FALSE;
  // A case either answers or breaks out to the lookup in the property map after the switch, which
  // reports CRYPT_E_NOT_FOUND when nothing is stored.
  switch (dwPropId) {
    case CERT_SHA1_HASH_PROP_ID:
      return CopyOut(e->Sha1Hash(), 20, static_cast<BYTE*>(pvData), pcbData);
    case CERT_MD5_HASH_PROP_ID: {
      uint8_t h[16];
      Md5(e->encoded.data(), e->Size(), h);
      return CopyOut(h, 16, static_cast<BYTE*>(pvData), pcbData);
    }
    case CERT_KEY_IDENTIFIER_PROP_ID: {
      // A stored identifier takes precedence; it is computed only when the map has none.
      if (e->props.count(dwPropId)) break;
      Bytes id = KeyIdentifier(e->ctx.cert.pCertInfo);
      return CopyOut(id.data(), id.size(), static_cast<BYTE*>(pvData), pcbData);
    }
    case CERT_KEY_PROV_HANDLE_PROP_ID:
      if (!e->haveKeyProvHandle) break;
      // Copies the handle's value only. The element keeps it, and setting another handle later may
      // release it.
      return CopyOut(reinterpret_cast<const uint8_t*>(&e->keyProv), sizeof(HCRYPTPROV), static_cast<BYTE*>(pvData), pcbData);
    case CERT_KEY_CONTEXT_PROP_ID: {
      if (!e->haveKeyContext) break;
      CERT_KEY_CONTEXT kc{sizeof(CERT_KEY_CONTEXT), e->keyProv, e->keyContextSpec};
      return CopyOut(reinterpret_cast<const uint8_t*>(&kc), sizeof kc, static_cast<BYTE*>(pvData), pcbData);
    }
    case CERT_KEY_SPEC_PROP_ID: {
      // Three sources in order: a stored key spec, the one set with the key context, then the
      // third field of the serialized provider information, for which at least 12 bytes must be
      // there.
      if (e->props.count(dwPropId)) break;
      DWORD spec;
      if (e->haveKeyContext) {
        spec = e->keyContextSpec;
      } else {
        auto it = e->props.find(CERT_KEY_PROV_INFO_PROP_ID);
        if (it == e->props.end() || it->second.size() < 12) break;
        std::memcpy(&spec, it->second.data() + 8, 4);
      }
      return CopyOut(reinterpret_cast<const uint8_t*>(&spec), 4, static_cast<BYTE*>(pvData), pcbData);
    }
    case CERT_KEY_PROV_INFO_PROP_ID: {
      auto it = e->props.find(dwPropId);
      if (it == e->props.end()) break;
      FlatBuilder fb;
      // A record that cannot be decoded is reported to the caller as an absent property.
      if (!FlattenKeyProvInfo(it->second, &fb)) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return FALSE;
      }
      return fb.Output(pvData, pcbData);
    }
    default:
      break;
  }
  auto it = e->props.find(dwPropId);
  if (it == e->props.end()) {
    SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
    return FALSE;
  }
  return CopyOut(it->second.data(), it->second.size(), static_cast<BYTE*>(pvData), pcbData);
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
  std::lock_guard<std::recursive_mutex> g(Lock());
  Element* e = CheckedCert(pCertContext);
  if (!e) return FALSE;
  if (dwPropId == 0 || dwPropId > CERT_LAST_USER_PROP_ID) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return FALSE;
  }
  // Handle properties pass because they are never written to files, and the inhibit flag passes
  // because it limits the change to memory.
  if (InReadOnlyStore(e) && !IsHandleProperty(dwPropId) &&
      !(dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
    SetLastError(static_cast<DWORD>(E_ACCESSDENIED));
    return FALSE;
  }
  switch (dwPropId) {
    case CERT_KEY_PROV_HANDLE_PROP_ID: {
      // Either flag means that the element holds keyProv, whichever property set it.
      HCRYPTPROV old = e->haveKeyProvHandle || e->haveKeyContext ? e->keyProv : 0;
      HCRYPTPROV now = pvData ? *static_cast<const HCRYPTPROV*>(pvData) : 0;
      // Setting the handle already held must not release it: 7 over 7 does nothing, 9 over 7
      // releases 7, and null releases 7 and leaves 0. The releaser runs with Lock() held, so it
      // must not wait for another thread that needs that lock.
      if (old && old != now && g_releaseProv) g_releaseProv(old);
      e->keyProv = now;
      e->haveKeyProvHandle = pvData != nullptr;
      e->haveKeyContext = false;
      return TRUE;
    }
    case CERT_KEY_CONTEXT_PROP_ID: {
      HCRYPTPROV old = e->haveKeyProvHandle || e->haveKeyContext ? e->keyProv : 0;
      const auto* kc = static_cast<const CERT_KEY_CONTEXT*>(pvData);
      HCRYPTPROV now = kc ? kc->hCryptProv : 0;
      if (old && old != now && g_releaseProv) g_releaseProv(old);
      e->keyProv = now;
      // Kept apart from the property map; the key spec property is answered from it when none is
      // stored there.
      e->keyContextSpec = kc ? kc->dwKeySpec : 0;
      e->haveKeyContext = kc != nullptr;
      e->haveKeyProvHandle = false;
      return TRUE;
    }
    case CERT_SHA1_HASH_PROP_ID:
    case CERT_MD5_HASH_PROP_ID:
      // Computed from the certificate; a value set by the caller is not kept.
      return TRUE;
    case CERT_KEY_PROV_INFO_PROP_ID:
      // The structure is copied in serial form, texts and parameters included, so the caller's
      // memory need not outlive the call.
      if (pvData)
        e->props[dwPropId] = SerializeKeyProvInfo(static_cast<const CRYPT_KEY_PROV_INFO*>(pvData));
      else
        e->props.erase(dwPropId);
      break;
    case CERT_KEY_SPEC_PROP_ID:
      // Here pvData points at the DWORD itself, not at a blob as in the default case.
      if (pvData)
        e->props[dwPropId] = Bytes(static_cast<const uint8_t*>(pvData), static_cast<const uint8_t*>(pvData) + 4);
      else
        e->props.erase(dwPropId);
      break;
    default: {
      const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvData);
      // Null removes the property, while a blob of length 0 stores an empty value that can still
      // be found and enumerated.
      if (!blob) {
        e->props.erase(dwPropId);
      } else {
        if (blob->cbData && !blob->pbData) {
          SetLastError(static_cast<DWORD>(E_INVALIDARG));
          return FALSE;
        }
        e->props[dwPropId] = Bytes(blob->pbData, blob->pbData + blob->cbData);
      }
    }
  }
  if ((dwFlags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG) || !PropertiesPersist(e)) return TRUE;
  // A step of the change open in this process, or a change of its own: written under the state
  // folders' exclusive locks either way.
  platform::StateChange change(platform::StateChange::Open());
  if (!change.Begin()) {
    SetLastError(platform::ErrorFromErrno(errno));
    return FALSE;
  }
  // Returning here leaves the change uncommitted. Begin and Commit report through errno,
  // translated here; for PersistProperties the last error is left as it stands.
  if (!PersistProperties(change, e)) return FALSE;
  if (change.Commit()) return TRUE;
  SetLastError(platform::ErrorFromErrno(errno));
  return FALSE;
}
