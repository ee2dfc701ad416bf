/*
 * Keeps bytes in an owned heap array that is zeroed before it is freed: copying allocates anew,
 * moving swaps pointers, and release goes through clear().
 */
#include "core/SecureBuffer.h"

#include <string.h>

#include <cstring>
#include <stdexcept>
#include <utility>

void SecureWipe(void* data, size_t size) noexcept {
  // Unlike a plain memset, explicit_bzero is not optimised away when the memory is freed right
  // after.
  if (data != nullptr && size != 0) explicit_bzero(data, size);
}

CSecureBuffer::CSecureBuffer(uint64_t size) {
  if (size == 0) return;
  _ptr = new BYTE[size]();
  _size = size;
}

CSecureBuffer::CSecureBuffer(const BYTE* data, uint64_t size) : CSecureBuffer(size) {
  if (size != 0) std::memcpy(_ptr, data, size);
}

CSecureBuffer::CSecureBuffer(const CSecureBuffer& other) : CSecureBuffer(other._ptr, other._size) {}

CSecureBuffer::CSecureBuffer(CSecureBuffer&& other) noexcept { swap(other); }

CSecureBuffer::~CSecureBuffer() { clear(); }

CSecureBuffer& CSecureBuffer::operator=(const CSecureBuffer& other) {
  // If this allocation throws, the target is unchanged; after the swap, copy's destructor wipes
  // the old bytes.
  CSecureBuffer copy(other);
  swap(copy);
  return *this;
}

CSecureBuffer& CSecureBuffer::operator=(CSecureBuffer&& other) noexcept {
  if (this != &other) {
    // Emptied first, so the swap leaves other empty; on self-move this would destroy the contents.
    clear();
    swap(other);
  }
  return *this;
}

BYTE* CSecureBuffer::writable() {
  if (_ptr == nullptr) throw std::runtime_error("_ptr is null, can't be writable");
  return _ptr;
}

void CSecureBuffer::swap(CSecureBuffer& other) noexcept {
  std::swap(_ptr, other._ptr);
  std::swap(_size, other._size);
}

void CSecureBuffer::clear() noexcept {
  if (_ptr != nullptr) {
    // Needs the old _size, so it runs before the reset below.
    SecureWipe(_ptr, _size);
    delete[] _ptr;
  }
  _ptr = nullptr;
  _size = 0;
}
