// Stores on disk, the folder's part of the unit store_folder.h declares. A system store is a folder
// of the user's or the machine's state folder ("stores/<name>", the name matched without case)
// holding one DER file per certificate ("<SHA-1>.cer") or CRL ("<SHA-1>.crl") and the
// certificate's properties beside it ("<SHA-1>.prop"); every change is written atomically. What
// this header adds is for the unit's own sources and the fuzz target.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/cert/store_folder.h"
#include "platform/state/statechange.h"

namespace platform::cert {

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
