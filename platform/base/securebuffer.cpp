/*
 * Owns a heap block whose pointer and size change hands together through swap. Copying builds a
 * new block, while moving takes over the source's. Releases end in clear(), which wipes the bytes
 * before delete[].
 */
#include "platform/base/securebuffer.h"

#include <string.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace platform {

void SecureWipe(void* data, size_t size) noexcept {
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

void SecureWipeString(std::string& text) noexcept {
  text.resize(text.capacity());  // within the capacity: no new buffer, the tail is zero-filled
  SecureWipe(text.data(), text.size());
  text.clear();
}

void SecureWipeString(std::u16string& text) noexcept {
  text.resize(text.capacity());
  // The size counts UTF-16 units but the wipe counts bytes: 15 units are 30 bytes.
  SecureWipe(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

SecureBuffer::SecureBuffer(uint64_t size) {
  if (size == 0) return;
  _ptr = new BYTE[size]();
  _size = size;
}

SecureBuffer::SecureBuffer(const BYTE* data, uint64_t size) : SecureBuffer(size) {
  // An empty source may come with a null pointer, which memcpy must not be given.
  if (size != 0) std::memcpy(_ptr, data, size);
}

SecureBuffer::SecureBuffer(const SecureBuffer& other) : SecureBuffer(other._ptr, other._size) {}

SecureBuffer::SecureBuffer(SecureBuffer&& other) noexcept { swap(other); }

SecureBuffer::~SecureBuffer() { clear(); }

SecureBuffer& SecureBuffer::operator=(const SecureBuffer& other) {
  SecureBuffer copy(other);
  swap(copy);
  return *this;
}

SecureBuffer& SecureBuffer::operator=(SecureBuffer&& other) noexcept {
  // Without this test a self-move would wipe and free the buffer's own bytes.
  if (this != &other) {
    clear();
    swap(other);
  }
  return *this;
}

BYTE* SecureBuffer::writable() {
  if (_ptr == nullptr) throw std::runtime_error("_ptr is null, can't be writable");
  return _ptr;
}

void SecureBuffer::swap(SecureBuffer& other) noexcept {
  std::swap(_ptr, other._ptr);
  std::swap(_size, other._size);
}

void SecureBuffer::clear() noexcept {
  if (_ptr != nullptr) {
    SecureWipe(_ptr, _size);
    delete[] _ptr;
  }
  // Null and zero make a repeated clear() harmless, such as the destructor's after an explicit
  // one.
  _ptr = nullptr;
  _size = 0;
}

}  // namespace platform
