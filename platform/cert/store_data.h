// A store's own data, shared by the sources that make up the stores: its kind, its lists of
// certificates and CRLs (a system store reads every entry from its files when it is opened), its
// handle and reference counts, and the list operations.
#pragma once

#include <string>
#include <vector>

#include "platform/cert/store.h"

namespace platform::cert {

constexpr uint32_t kStoreMagic = 0x53544F52;  // "STOR"

// A slot of a store's list. A system store fills `elem` from its file when it is opened.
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
  bool userRoot = false;  // the user's "Root": adding a certificate there asks the user
  std::string folder;  // system store folder
  std::vector<Entry> certs;
  std::vector<Entry> crls;
  std::vector<Store*> members;  // collections: each holds one handle reference

  std::vector<Entry>& List(bool crl) { return crl ? crls : certs; }
};

Store* NewStore(StoreKind kind, DWORD flags);
// Frees the store and its elements (force: also those callers still hold).
void FreeStore(Store* s, bool force);
// Appends the element as a new listed entry (the store takes its reference).
void ListElement(Store* s, Element* e);
// Unlists an entry: the store's reference is dropped; the element lives on while callers hold it.
void Unlist(std::vector<Entry>& list, size_t i);
// Whether the entry holds an element (a system store reads every entry when it is opened).
bool LoadEntry(Store* s, std::vector<Entry>& list, size_t i, bool crl);

}  // namespace platform::cert
