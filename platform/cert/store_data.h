// A store's own data, shared by the sources that make up the stores: its kind, its lists of
// certificates and CRLs (a system store reads its entries from their files when it is opened, or,
// opened under a StoresRead, each as it is used, its folder listed only when a use needs the
// listing), its handle and reference counts, and the list operations.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/cert/store.h"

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
  // `index` its place), its CRL list none. TakeListing lists the folder.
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
// Whether the entry holds an element: one of a system store read as used is read now (under the
// StoresRead it was listed under, or with every entry not read yet once that read has ended).
// *failed (when given) tells a file that could not be read (the last error set) from an entry
// that holds nothing: a search stops there rather than report less than the store holds.
// Once that read has ended, only the entries `wanted` accepts (all when null) are read with it.
// The store's lists must be whole (TakeListing) before an entry of them is asked for.
bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl, bool* failed = nullptr,
               const std::function<bool(const Entry&)>* wanted = nullptr);
// Makes the lists of a system store whose folder is not listed yet whole: lists the folder and
// merges the entries already read into the listing (their elements kept, every element's `index`
// moved to its new place). Under the snapshot the store was opened under while it holds; once it
// has gone, under a read of its own: the store is then the folder as it stands at this first use
// that needs its list (store_read.h). Nothing for any other store. False (the last error set) when
// the folder could not be listed.
bool TakeListing(Store* s);
// A lookup of certificate `sha1` in a system store whose folder is not listed yet, while the
// snapshot it was opened under holds: its file (and properties) read through that read and kept as
// an entry of the partial list (a file not there adds none; one that does not hold it, a skipped
// entry). False when the lookup cannot be answered so (the listing must be taken), or with *failed
// set (the last error too) when a file could not be read.
bool ReadByThumbprint(Store* s, const uint8_t sha1[20], bool* failed);

}  // namespace platform::cert
