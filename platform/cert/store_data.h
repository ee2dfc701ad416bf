// A store's own data, shared by the sources that make up the stores: its kind, its lists of
// certificates and CRLs (a system store reads its entries from their files when it is opened, or,
// opened under a StoresRead, each as it is used, its folder listed only when a use needs the
// listing), its handle and reference counts, and the list operations.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/cert/element.h"

namespace platform::cert {

struct StoreIndex;  // store_index.h

constexpr uint32_t kStoreMagic = 0x53544F52;  // "STOR"

// A slot of a store's list. A system store fills `elem` from its file when it is opened, or when
// the entry is first used (see StoreKind::System below).
struct Entry {
  Element* elem = nullptr;
  uint8_t sha1[20]{};
  bool removed = false;
  bool bad = false;      // file that does not hold what its name says: skipped
  bool hasProps = false;  // the listing found its properties file
};

enum class StoreKind { Memory, System, Collection };

struct Store {
  uint32_t magic = kStoreMagic;
  StoreKind kind = StoreKind::Memory;
  int handles = 1;
  int extRefs = 0;   // callers' references on elements of this store
  bool closed = false;
  bool readOnly = false;
  bool userRoot = false;  // the user's "Root": adding a certificate there asks the user
  std::string folder;  // system store folder
  // A system store opened under a StoresRead: the snapshot of the read it was opened under (its
  // entries are read as they are used while the reads made are of that snapshot). 0 once every
  // entry has been read.
  uint64_t readAsUsed = 0;
  // A system store opened under a StoresRead whose folder is not listed yet: its certificate list
  // holds only the entries looked up by thumbprint so far (sorted by thumbprint, each element's
  // `index` its place), its CRL list none. TakeListing (store_folder.h) lists the folder.
  bool listingPending = false;
  std::vector<Entry> certs;
  std::vector<Entry> crls;
  // A system store read as used: its index, when one describes the listing (store_index.h), read
  // when a lookup first asks for it.
  std::shared_ptr<StoreIndex> index;
  bool indexRead = true;  // false: not looked for yet
  std::vector<Store*> members;  // collections: each holds one handle reference

  std::vector<Entry>& List(bool crl) { return crl ? crls : certs; }
};

// Thumbprints in their bytes' order, the first eight read as one number: a listing of many
// thousands is sorted, and searched, at every read of a store.
inline uint64_t ThumbLead(const uint8_t* t) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | t[i];
  return v;
}
inline bool ThumbBefore(const uint8_t* a, const uint8_t* b) {
  const uint64_t x = ThumbLead(a), y = ThumbLead(b);
  return x != y ? x < y : std::memcmp(a + 8, b + 8, 12) < 0;
}
inline bool ThumbBefore(const std::array<uint8_t, 20>& a, const std::array<uint8_t, 20>& b) {
  return ThumbBefore(a.data(), b.data());
}

Store* NewStore(StoreKind kind, DWORD flags);
// Frees the store and its elements (force: also those callers still hold).
void FreeStore(Store* s, bool force);
// Appends the element as a new listed entry (the store takes its reference); in a system store not
// listed yet, whose lists are sorted, at its place. InsertEntry puts an entry so, and gives its place.
void ListElement(Store* s, Element* e);
size_t InsertEntry(Store* s, std::vector<Entry>& list, const Entry& entry);
// Unlists an entry: the store's reference is dropped; the element lives on while callers hold it.
void Unlist(std::vector<Entry>& list, size_t i);
}  // namespace platform::cert
