// The size protocol of the platform's output buffers: no buffer asks for the size (success, the size
// stored); a buffer shorter than the data fails with ERROR_MORE_DATA and stores the size needed; a
// large enough one receives the data and the size written. Flat output structures (FlatBuilder)
// keep every pointer inside the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace platform {

// What the caller of ReserveOut does next.
enum class OutSize {
  kWrite,     // the buffer holds `need` bytes: write them
  kSizeOnly,  // no buffer: the size is stored, nothing to write (success)
  kTooShort,  // the buffer is short: the size needed is stored (ERROR_MORE_DATA)
};

// The size step for an output of `need` units into `out` of *size units (DWORD or 64-bit counts);
// *size becomes `need` in every case. For outputs made in place rather than copied.
BOOL FailMoreData();  // sets ERROR_MORE_DATA, returns FALSE

template <typename Size>
OutSize ReserveOut(uint64_t need, const void* out, Size* size) {
  const Size capacity = *size;
  *size = static_cast<Size>(need);
  if (out == nullptr) return OutSize::kSizeOnly;
  return capacity < need ? OutSize::kTooShort : OutSize::kWrite;
}

// The size step with its answer, for outputs made in place: true when the caller goes on to write
// `need` units into `out`; otherwise *result is what the caller returns: TRUE for a size query,
// FALSE with the last error ERROR_MORE_DATA for a short buffer.
template <typename Size>
bool BeginOut(uint64_t need, const void* out, Size* size, BOOL* result) {
  switch (ReserveOut(need, out, size)) {
    case OutSize::kWrite: return true;
    case OutSize::kSizeOnly: *result = TRUE; return false;
    case OutSize::kTooShort: break;
  }
  *result = FailMoreData();
  return false;
}

// Copies `n` bytes to `out` under the protocol; returns 0 or the code of the failure
// (ERROR_INVALID_PARAMETER without `cb`, ERROR_MORE_DATA, ERROR_ARITHMETIC_OVERFLOW above 4 GiB)
// and leaves the last error alone, for interfaces that return their status.
DWORD CopyOutStatus(const void* src, size_t n, BYTE* out, DWORD* cb);
// The same, setting the last error on failure.
BOOL CopyOut(const void* src, size_t n, BYTE* out, DWORD* cb);

// Lays out a structure and what it points to in one growing buffer; Output copies it into the
// caller's buffer (or reports the size) and turns recorded offsets into pointers.
class FlatBuilder {
 public:
  // copy: blobs referenced with Ref are copied into the buffer (decoders); otherwise they point
  // to the caller's bytes (contexts, which keep their own copy of the encoding).
  explicit FlatBuilder(bool copy = false) : copy_(copy) {}
  // Points the field at `slot` to n bytes at p, copied or shared as the builder was made.
  void Ref(size_t slot, const void* p, size_t n) {
    if (!n) return;
    if (copy_) Point(slot, AddBytes(p, n));
    else PointExternal(slot, p);
  }
  size_t Alloc(size_t size, size_t align = 8);
  size_t AddBytes(const void* p, size_t n);  // aligned to 1
  size_t AddString(std::string_view s);       // NUL-terminated
  size_t AddWString(std::u16string_view s);   // NUL-terminated UTF-16
  // Records that the pointer field at `slot` points to offset `target` of this buffer.
  void Point(size_t slot, size_t target) { fixups_.emplace_back(slot, target); }
  // Records that the pointer field at `slot` points to memory outside the buffer.
  void PointExternal(size_t slot, const void* p) { external_.emplace_back(slot, p); }
  template <class T>
  void Set(size_t off, const T& v) { std::memcpy(buf_.data() + off, &v, sizeof(T)); }
  size_t size() const { return buf_.size(); }
  // The size protocol, setting the last error: E_INVALIDARG without `cb`, CRYPT_E_ASN1_LARGE for a
  // structure of 4 GiB or more, ERROR_MORE_DATA for a short buffer.
  bool Output(void* out, DWORD* cb) const;
  // Copies into `dst` (at least size() bytes) and fixes the pointers.
  void CopyTo(uint8_t* dst) const;

 private:
  std::vector<uint8_t> buf_;
  std::vector<std::pair<size_t, size_t>> fixups_;
  std::vector<std::pair<size_t, const void*>> external_;
  bool copy_ = false;
};

}  // namespace platform
