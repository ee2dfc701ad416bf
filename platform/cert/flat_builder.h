// Flat outputs: a structure and everything it points to laid out in one caller buffer, with
// the platform's size protocol (a null buffer asks for the size; a short one fails with
// ERROR_MORE_DATA and reports it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace platform::cert {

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
  size_t AddBytes(const void* p, size_t n);      // aligned to 1
  size_t AddString(std::string_view s);           // NUL-terminated
  size_t AddWString(std::u16string_view s);       // NUL-terminated UTF-16
  // Records that the pointer field at `slot` points to offset `target` of this buffer.
  void Point(size_t slot, size_t target) { fixups_.emplace_back(slot, target); }
  // Records that the pointer field at `slot` points to memory outside the buffer.
  void PointExternal(size_t slot, const void* p) { external_.emplace_back(slot, p); }
  template <class T>
  void Set(size_t off, const T& v) { std::memcpy(buf_.data() + off, &v, sizeof(T)); }
  size_t size() const { return buf_.size(); }
  // The size protocol: null buffer asks for the size; short buffer fails with ERROR_MORE_DATA.
  bool Output(void* out, DWORD* cb) const;
  // Copies into `dst` (at least size() bytes) and fixes the pointers.
  void CopyTo(uint8_t* dst) const;

 private:
  std::vector<uint8_t> buf_;
  std::vector<std::pair<size_t, size_t>> fixups_;
  std::vector<std::pair<size_t, const void*>> external_;
  bool copy_ = false;
};

// n bytes at p through the size protocol.
BOOL OutputBytes(const uint8_t* p, size_t n, void* out, DWORD* cb);

}  // namespace platform::cert
