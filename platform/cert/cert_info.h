// CERT_INFO and CRL_INFO from DER, laid out flat, and the pieces of that parser the object
// decoders share. Each piece reads one element from `in` and lays the result out at offset
// `off` of the builder.
#pragma once

#include "platform/base/sizeprotocol.h"
#include <vector>

#include "platform/cert/der.h"

namespace platform::cert {

// A whole certificate or CRL at enc..n: its CERT_INFO / CRL_INFO, and the length of the element.
bool ParseCertificate(const uint8_t* enc, size_t n, size_t* used, FlatBuilder* fb);
bool ParseCrl(const uint8_t* enc, size_t n, size_t* used, FlatBuilder* fb);

// Lays out `items` as a DWORD count at `countSlot` and an array of `size`-byte records at
// `arraySlot`, record i filled by fill(items[i], its offset); false when one fails.
template <class Fill>
bool LayOutArray(FlatBuilder* fb, size_t countSlot, size_t arraySlot, const std::vector<Der>& items, size_t size,
                 Fill fill) {
  fb->Set<DWORD>(countSlot, static_cast<DWORD>(items.size()));
  if (items.empty()) return true;
  size_t arr = fb->Alloc(size * items.size());
  fb->Point(arraySlot, arr);
  for (size_t i = 0; i < items.size(); ++i)
    if (!fill(items[i], arr + i * size)) return false;
  return true;
}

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
