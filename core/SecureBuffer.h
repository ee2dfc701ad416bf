// CSecureBuffer: an owned byte buffer for PINs, passwords and key material. Its bytes are
// overwritten with zeros before every release (destruction and assignment); copies are deep.
#pragma once

#include <cstdint>

#include "platform/base/types.h"

class CSecureBuffer {
 public:
  CSecureBuffer() noexcept = default;
  // `size` zero bytes.
  explicit CSecureBuffer(uint64_t size);
  CSecureBuffer(const BYTE* data, uint64_t size);
  CSecureBuffer(const CSecureBuffer& other);
  CSecureBuffer(CSecureBuffer&& other) noexcept;
  ~CSecureBuffer();

  // Copy and swap: the new block is made before the old one is wiped and released.
  CSecureBuffer& operator=(const CSecureBuffer& other);
  CSecureBuffer& operator=(CSecureBuffer&& other) noexcept;

  // The bytes for writing; throws std::runtime_error on an empty buffer.
  BYTE* writable();
  const BYTE* data() const noexcept { return _ptr; }
  uint64_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  void swap(CSecureBuffer& other) noexcept;
  // Wipes and releases the bytes.
  void clear() noexcept;

 private:
  BYTE* _ptr = nullptr;
  uint64_t _size = 0;
};

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void SecureWipe(void* data, size_t size) noexcept;
