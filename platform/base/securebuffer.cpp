#include "platform/base/securebuffer.h"

#include <openssl/crypto.h>

#include <string.h>

#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace platform {

namespace {

// Memory for a secret of `size` bytes, zeroed: on the crypto library's secure heap, left out of
// core files (see memoryprivacy.h), where it is set up and has room; elsewhere on the heap. Null
// when there is no memory. Asked without a file and line, the crypto library puts no error on its
// queue when the secure heap is full.
BYTE* AllocateSecret(size_t size) {
  if (CRYPTO_secure_malloc_initialized() != 0)
    if (void* p = CRYPTO_secure_zalloc(size, nullptr, 0)) return static_cast<BYTE*>(p);
  return new (std::nothrow) BYTE[size]();
}

// Wipes and gives back what AllocateSecret gave.
void FreeSecret(BYTE* p, size_t size) noexcept {
  if (p == nullptr) return;
  if (CRYPTO_secure_allocated(p) != 0) {
    CRYPTO_secure_clear_free(p, size, nullptr, 0);
    return;
  }
  SecureWipe(p, size);
  delete[] p;
}

}  // namespace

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
  SecureWipe(text.data(), text.size() * sizeof(char16_t));
  text.clear();
}

SecureBuffer::SecureBuffer(uint64_t size) {
  if (size == 0) return;
  // On the secret pages (left out of core files) where they have room.
  _ptr = AllocateSecret(size);
  if (_ptr == nullptr) throw std::bad_alloc();
  _size = size;
}

SecureBuffer::SecureBuffer(const BYTE* data, uint64_t size) : SecureBuffer(size) {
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
    FreeSecret(_ptr, _size);
  }
  _ptr = nullptr;
  _size = 0;
}

}  // namespace platform
