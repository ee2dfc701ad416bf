// An owned byte buffer for PINs, passwords and key material. Its bytes are overwritten with zeros
// before every release (destruction, assignment, clear); copies are deep; it never grows, so no
// copy of a secret is left behind in a block given back unwiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/base/types.h"

namespace platform {

class SecureBuffer {
 public:
  SecureBuffer() noexcept = default;
  // `size` zero bytes.
  explicit SecureBuffer(uint64_t size);
  SecureBuffer(const BYTE* data, uint64_t size);
  SecureBuffer(const SecureBuffer& other);
  SecureBuffer(SecureBuffer&& other) noexcept;
  ~SecureBuffer();

  // Copy and swap: the new block is made before the old one is wiped and released.
  SecureBuffer& operator=(const SecureBuffer& other);
  SecureBuffer& operator=(SecureBuffer&& other) noexcept;

  // The bytes for writing; throws std::runtime_error on an empty buffer.
  BYTE* writable();
  const BYTE* data() const noexcept { return _ptr; }
  uint64_t size() const noexcept { return _size; }
  bool empty() const noexcept { return _size == 0; }
  void swap(SecureBuffer& other) noexcept;
  // Wipes and releases the bytes.
  void clear() noexcept;

 private:
  BYTE* _ptr = nullptr;
  uint64_t _size = 0;
};

// Overwrites `size` bytes with zeros in a way the compiler may not drop.
void SecureWipe(void* data, size_t size) noexcept;

// Overwrites every byte the string's buffer holds, stale bytes past its end included (a string
// moved from keeps its old text in a short buffer), and empties it.
void SecureWipeString(std::string& text) noexcept;
void SecureWipeString(std::u16string& text) noexcept;

}  // namespace platform
