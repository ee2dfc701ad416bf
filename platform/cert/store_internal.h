// Internal model of the certificate layer: context elements (a CERT_CONTEXT or CRL_CONTEXT
// followed by our bookkeeping), stores and the lock that guards them. Shared by the sources of
// platform/cert only.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cert/der.h"
#include "platform/cert/wincrypt_cert.h"

typedef struct x509_st X509;
typedef struct X509_crl_st X509_CRL;

namespace platform::cert {

struct Store;

constexpr uint32_t kCertMagic = 0x43455254;   // "CERT"
constexpr uint32_t kCrlMagic = 0x43524C43;    // "CRLC"
constexpr uint32_t kStoreMagic = 0x53544F52;  // "STOR"

// Properties that live in memory only (handles), never persisted nor enumerated.
inline bool IsHandleProperty(DWORD id) { return id == CERT_KEY_PROV_HANDLE_PROP_ID || id == CERT_KEY_CONTEXT_PROP_ID; }

// One certificate or CRL with its properties. The platform context comes first, so a context
// pointer is the element's address.
struct Element {
  union {
    CERT_CONTEXT cert;
    CRL_CONTEXT crl;
  } ctx{};
  uint32_t magic = 0;
  int refs = 0;                 // callers' references plus one while the store lists it
  Store* store = nullptr;       // the store it belongs to, if any
  size_t index = 0;             // position in the store's list
  bool listed = false;          // still listed in the store
  std::unique_ptr<uint8_t[]> encoded;
  std::unique_ptr<uint8_t[]> info;  // flat CERT_INFO / CRL_INFO
  uint8_t sha1[20]{};
  bool haveSha1 = false;
  std::map<DWORD, Bytes> props;     // persistent properties (CERT_KEY_PROV_INFO in our serial form)
  HCRYPTPROV keyProv = 0;           // handle-valued properties
  DWORD keyContextSpec = 0;
  bool haveKeyContext = false;
  bool haveKeyProvHandle = false;
  X509* x509 = nullptr;             // parsed lazily for chains
  X509_CRL* x509crl = nullptr;

  bool IsCert() const { return magic == kCertMagic; }
  const uint8_t* Bytes_() const { return encoded.get(); }
  DWORD Size() const { return IsCert() ? ctx.cert.cbCertEncoded : ctx.crl.cbCrlEncoded; }
  const uint8_t* Sha1Hash();
};

inline Element* ElemOf(PCCERT_CONTEXT c) {
  return const_cast<Element*>(reinterpret_cast<const Element*>(c));
}
inline Element* ElemOf(PCCRL_CONTEXT c) {
  return const_cast<Element*>(reinterpret_cast<const Element*>(c));
}

// A slot of a store's list. System stores fill `elem` lazily from their file.
struct Entry {
  Element* elem = nullptr;
  uint8_t sha1[20]{};
  bool removed = false;
  bool bad = false;      // file that does not hold what its name says: skipped
  bool hasProps = false;
};

enum class StoreKind { Memory, System, Collection };

struct Store {
  uint32_t magic = kStoreMagic;
  StoreKind kind = StoreKind::Memory;
  int handles = 1;
  int extRefs = 0;   // callers' references on elements of this store
  bool closed = false;
  bool readOnly = false;
  std::string folder;  // system store folder
  std::vector<Entry> certs;
  std::vector<Entry> crls;
  std::vector<Store*> members;  // collections: each holds one handle reference
};

std::recursive_mutex& Lock();

// Keeps the thread's last error across work whose own failures are not the caller's (skipped
// files, searches that end): Restore() on the successful way out, or always on leaving the scope.
class KeepLastError {
 public:
  explicit KeepLastError(bool always = false);
  ~KeepLastError();
  KeepLastError(const KeepLastError&) = delete;
  KeepLastError& operator=(const KeepLastError&) = delete;
  void Restore() const;

 private:
  DWORD saved_;
  bool always_;
};

// Element life cycle.
Element* NewCertElement(const uint8_t* p, size_t n);  // null + last error on malformed input
Element* NewCrlElement(const uint8_t* p, size_t n);
void AddCallerRef(Element* e);
void ReleaseCallerRef(Element* e);
void DestroyElement(Element* e);
Store* StoreOf(HCERTSTORE h);  // null + ERROR_INVALID_HANDLE when not a store
void MaybeFreeStore(Store* s);

// Loads a system store entry's element; false when the file is missing or corrupt.
bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl);
// Persists the element's properties when it belongs to a system store.
bool PersistProperties(Element* e);
// Serialized property records (used by the property files and the serialized store format).
Bytes SerializeProps(const Element* e);
bool ParseProps(const uint8_t* p, size_t n, std::map<DWORD, Bytes>* out);

// Parses certificates, CRLs, PKCS #7 bundles, PEM/Base64 text or a serialized store into `s`.
bool LoadBytesIntoStore(Store* s, const uint8_t* p, size_t n);
// Adds an element copy to a store with the disposition; returns the store's element (a caller
// reference when `out` is set).
bool AddElement(Store* s, Element* src, DWORD disposition, Element** out);

// Names: validation of an encoded Name and conversion to our text forms (names.cpp).
bool ValidateName(const uint8_t* p, size_t n);
bool NameToUtf8(const uint8_t* p, size_t n, DWORD strType, std::string* out);
// RDN values of a name as UTF-8 text (for the substring search).
bool NameValues(const uint8_t* p, size_t n, std::vector<std::string>* out);
bool ContainsNoCase(const std::string& hay, const std::string& needle);

// X509 object of an element (parsed once).
X509* ElementX509(Element* e);
X509_CRL* ElementX509Crl(Element* e);

// Key identifier of a certificate: its subject key identifier, else SHA-1 of the key bits.
Bytes KeyIdentifier(const CERT_INFO* info);
// Decodes a Base64 text body (whitespace ignored); false on bad characters or padding.
bool Base64Decode(std::string_view text, Bytes* out);
std::string Base64Encode(const uint8_t* p, size_t n, const char* eol, size_t lineLen);

void EnsureGostEngine();

// True for an http:// or https:// URL of printable ASCII that is not absurdly long.
bool IsFetchableUrl(const std::string& url);
// The body of a 200 answer to a GET of `url` (fetch.cpp): at most 64 MiB within 15 seconds
// (5 to connect); false on any failure, with `out` empty.
bool FetchUrl(const std::string& url, Bytes* out);

// Pieces of the certificate parser, reused by the object decoders (context.cpp). Each reads one
// element from `in` and lays the result out at offset `off` of the builder.
void SetBlobExternal(FlatBuilder* fb, size_t off, const Der& d);
void SetBlobOwned(FlatBuilder* fb, size_t off, const Bytes& b);
bool SetOid(FlatBuilder* fb, size_t slot, const Der& oidContent);
bool ParseAlgorithm(Der* in, FlatBuilder* fb, size_t off);
bool ParseName(Der* in, FlatBuilder* fb, size_t off);
bool ParseBitString(const Der& c, FlatBuilder* fb, size_t off);
bool ParseExtensions(Der exts, FlatBuilder* fb, size_t countSlot, size_t arraySlot);
bool ParseSerial(Der* in, FlatBuilder* fb, size_t off);
bool ParseTbsCertificate(Der tbs, FlatBuilder* fb);

}  // namespace platform::cert
