// Tessaviro::CBlob: an owned byte string with a 32-bit length, in which tokens, hash and signature
// values, encoded attributes and certificates travel. Copies are deep; shrinking keeps the block.
// Its bytes are released without wiping: secrets belong in CSecureBuffer.
#pragma once

#include <string>

#include "platform/base/types.h"

namespace Tessaviro {

class CBlob {
 public:
  CBlob() noexcept = default;
  CBlob(const BYTE* data, DWORD length);
  // `length` zero bytes.
  explicit CBlob(DWORD length);
  CBlob(const CBlob& other);
  CBlob(CBlob&& other) noexcept;
  ~CBlob();

  CBlob& operator=(const CBlob& other);
  CBlob& operator=(CBlob&& other) noexcept;

  DWORD cbData() const noexcept { return m_length; }
  BYTE* pbData() noexcept { return m_data; }
  const BYTE* pbData() const noexcept { return m_data; }

  // Growing keeps the old bytes at the start (the new ones are zero); shrinking keeps the block.
  void resize(DWORD length);
  void clear() { resize(0); }
  // Replaces the value by a copy of `length` bytes (which may lie inside this blob's own block).
  void assign(const BYTE* data, DWORD length);
  void swap(CBlob& other) noexcept;
  // Appends the other blob's bytes (which may be this blob itself).
  CBlob& append(const CBlob& other);

  bool operator==(const CBlob& other) const noexcept;
  bool operator!=(const CBlob& other) const noexcept { return !(*this == other); }

  // Replaces the value by the bytes the hexadecimal text spells: pairs of hexadecimal digits,
  // white space allowed between pairs; reading stops quietly at anything else.
  void fromHex(const char* text);
  // Upper-case hexadecimal text of the bytes.
  std::string toHex() const;

 private:
  void reserve(DWORD capacity);

  DWORD m_length = 0;
  BYTE* m_data = nullptr;
  DWORD m_capacity = 0;
};

}  // namespace Tessaviro
