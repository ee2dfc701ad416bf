// A system store's folder as the rest of the stores use it: its listing (which certificates and
// CRLs the folder holds), its index (what spares opening certificates that cannot match) and
// whether the index describes the listing, behind a few calls. A store is opened from its folder;
// a lookup walks the candidates of its query (by thumbprint, by subject, by a name's text) or the
// whole store; a change writes or removes a certificate or CRL with the index brought along in one
// journaled step. Memory stores answer the same calls from their lists alone.
//
// store_files.cpp and store_index.cpp hold the unit's parts (the folder's files and listing, the
// index); nothing outside the unit reaches into them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/cert/store_data.h"
#include "platform/state/statechange.h"

namespace platform::cert {

// What a lookup asks of the index.
struct IndexQuery {
  enum class Kind { kNone, kSubject, kNameText };
  Kind kind = Kind::kNone;
  std::array<uint8_t, 20> subject{};  // kSubject: SHA-1 of the subject name's DER
  bool issuer = false;                // kNameText: the issuer's text rather than the subject's
  // kNameText: a certificate may match when its text (CERT_X500_NAME_STR) holds every part of one.
  std::vector<std::vector<std::string>> alternatives;
};

// A query of a store's certificates or CRLs: a test of the entry's thumbprint (decided without
// reading the element), a test of the element, what the index can rule out, and for a lookup by
// thumbprint the one entry it can match.
struct StoreQuery {
  // -1: not this entry; 1: this entry; 0: the element decides.
  std::function<int(const Entry&)> pre = [](const Entry&) { return 0; };
  std::function<bool(Element*)> match = [](Element*) { return true; };
  // What the store's index can rule out without reading the entry.
  IndexQuery index;
  // A lookup by thumbprint: the one entry it can match (a system store not listed yet reads only it).
  std::optional<std::array<uint8_t, 20>> thumb;
};

// Opens the folder of system store `name`, lists its entries (sorted by thumbprint) and reads every
// one of them, all under one read of the state (again whole when a change ran meanwhile): what is
// looked up in the store later is taken from that snapshot. Under a StoresRead (store_read.h) it
// neither lists the folder nor reads an entry: the listing is taken when a use needs it
// (TakeListing), each entry is read when first used.
bool OpenSystemFolder(Store* s, bool machine, const std::string& name, bool openExisting);

// The candidates of a query: the next element of store `s` (not a collection) after `after` (when
// *afterSeen is false and `after` is of this store) that `q` accepts, in the store's order. A
// system store not listed yet answers a lookup by thumbprint from that entry's own files; any other
// query lists the folder, and the index rules out what it can before an entry is read. Null at the
// end, or with *failed set (the last error too) when a file of the store could not be read: the
// walk stops there rather than report less than the store holds.
Element* NextCandidate(Store* s, Element* after, bool* afterSeen, bool crl, const StoreQuery& q, bool* failed);

// All of a store: makes the lists of a system store whose folder is not listed yet whole: lists
// the folder and merges the entries already read into the listing (their elements kept, every
// element's `index` moved to its new place). Under the snapshot the store was opened under while
// it holds; once it has gone, under a read of its own: the store is then the folder as it stands at
// this first use that needs its list (store_read.h). Nothing for any other store. False (the last
// error set) when the folder could not be listed.
bool TakeListing(Store* s);
// Every certificate and then every CRL of the store, in its order, handed to `visit`: the
// entries of a system store read as used are read now (under the StoresRead the store was listed
// under, or, once that read has ended, all that are not read yet under a read of their own); an
// entry whose file does not hold what its name says, or could not be read, is passed over. The
// store's lists must be whole (TakeListing) first.
void ForEachElement(Store* s, const std::function<void(Element* e, bool crl)>& visit);

// Whether the store holds `src` (1, its entry's index in *index, the element read), or not (0);
// -1 (the last error set) when the state could not be read. A system store's folder is looked at
// under the exclusive lock of `change`: what another run or handle added or removed since the
// store was read counts, and the entry's properties are those the folder holds.
int FindStored(platform::StateChange& change, Store* s, const Element* src, size_t* index);

// A change of a system store's folder: the certificate or CRL `sha1` written (`written`: the
// element) or removed (`written` null: its file and its properties), the index brought along, all
// as one journaled step of `change`. Nothing for any other store. False (the last error set) when
// the step failed: nothing of it stays.
bool ApplyFolderChange(platform::StateChange& change, Store* s, const uint8_t sha1[20], bool crl, Element* written);

// The next certificate after `prev` (freed) of the store whose subject's (or issuer's) text in the
// CERT_X500_NAME_STR form may hold every part of one of `alternatives`, in the store's order: every
// certificate that does is handed out, and those the index shows cannot are not read. The caller
// checks the text of what it is handed. Null with CRYPT_E_NOT_FOUND at the end, or with the last
// error of a file that could not be read.
PCCERT_CONTEXT FindCertificateByNameText(HCERTSTORE store, bool issuer,
                                         const std::vector<std::vector<std::string>>& alternatives,
                                         PCCERT_CONTEXT prev);

}  // namespace platform::cert
