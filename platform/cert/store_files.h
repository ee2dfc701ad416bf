// Stores on disk. A system store is a folder of the user's or the machine's state folder
// ("stores/<name>", the name matched without case) holding one DER file per certificate
// ("<SHA-1>.cer") or CRL ("<SHA-1>.crl") and the certificate's properties beside it
// ("<SHA-1>.prop"); every change is written atomically.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cert/store_data.h"
#include "platform/state/statechange.h"

namespace platform::cert {

// Opens the folder of system store `name`, lists its entries (sorted by thumbprint) and reads every
// one of them, all under one read of the state (again whole when a change ran meanwhile): what is
// looked up in the store later is taken from that snapshot. Under a StoresRead (store_read.h) it
// neither lists the folder nor reads an entry: the listing is taken when a use needs it
// (TakeListing, store_data.h), each entry is read when first used.
bool OpenSystemFolder(Store* s, bool machine, const std::string& name, bool openExisting);
// Whether the store holds `src` (1, its entry's index in *index, the element read), or not (0);
// -1 (the last error set) when the state could not be read. A system store's folder is looked at
// under the exclusive lock of `change`: what another run or handle added or removed since the
// store was read counts, and the entry's properties are those the folder holds.
int FindStored(platform::StateChange& change, Store* s, const Element* src, size_t* index);
// Writes the element's DER file (system stores only).
bool WriteElementFile(platform::StateChange& change, Store* s, Element* e);
// Removes the element's DER file and its properties (system stores only).
bool RemoveElementFiles(platform::StateChange& change, Store* s, const uint8_t sha1[20], bool crl);


// The certificates of the store folder `folder` as this process listed them under the change that
// `change` stands in now (the same snapshot: its locks held since, no other run could change the
// folder), with what the change wrote or removed there since: handed out and forgotten, so that a
// write of the folder that fails halfway leaves none. False when there are none: the folder must be
// listed. A snapshot is never handed out twice: what was noted under one change is never used under
// another, nor under a read.
bool TakeListingOfChange(const platform::StateView& change, const std::string& folder,
                         std::vector<std::array<uint8_t, 20>>* certs, std::vector<std::array<uint8_t, 20>>* crls);
// Notes `certs` and `crls` (sorted) as the certificates and CRLs of `folder` under the change
// `change` stands in now.
void KeepListingOfChange(const platform::StateView& change, const std::string& folder,
                         std::vector<std::array<uint8_t, 20>> certs, std::vector<std::array<uint8_t, 20>> crls);

// The property records of a ".prop" file.
Bytes SerializeProps(const Element* e);
bool ParseProps(const uint8_t* p, size_t n, std::map<DWORD, Bytes>* out);

}  // namespace platform::cert
