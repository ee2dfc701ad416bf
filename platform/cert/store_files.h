// Stores on disk. A system store is a folder of the user's or the machine's state folder
// ("stores/<name>", the name matched without case) holding one DER file per certificate
// ("<SHA-1>.cer") or CRL ("<SHA-1>.crl") and the certificate's properties beside it
// ("<SHA-1>.prop"); every change is written atomically.
#pragma once

#include <map>
#include <string>

#include "platform/cert/store_data.h"
#include "platform/state/statechange.h"

namespace platform::cert {

// Opens the folder of system store `name` and lists its entries (sorted by thumbprint).
bool OpenSystemFolder(Store* s, bool machine, const std::string& name, bool openExisting);
// Reads every certificate (`crl`: every CRL) of a system store now, under one read of the state:
// what is looked up in it later is taken from memory (a chain's snapshot of its stores).
void LoadAllEntries(const platform::StateView& read, Store* s, bool crl);
// An entry for a file another handle of the same system store wrote since this one listed it.
bool FindOnDisk(Store* s, const Element* src, size_t* index);
// Writes the element's DER file (system stores only).
bool WriteElementFile(platform::StateChange& change, Store* s, Element* e);
// Removes the element's DER file and its properties (system stores only).
bool RemoveElementFiles(platform::StateChange& change, Store* s, const uint8_t sha1[20], bool crl);

// The property records of a ".prop" file.
Bytes SerializeProps(const Element* e);
bool ParseProps(const uint8_t* p, size_t n, std::map<DWORD, Bytes>* out);

}  // namespace platform::cert
