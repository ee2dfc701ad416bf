/*
 * Builds a structure in a byte vector that may move as it grows, so links between its parts are
 * kept as offsets until the copy out. Callers reserve space with Alloc or append with the Add
 * methods, and record each pointer field by its slot. Output then settles the size protocol, and
 * CopyTo writes real addresses into the destination.
 */
#include "platform/cert/flat_builder.h"

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace platform::cert {

size_t FlatBuilder::Alloc(size_t size, size_t align) {
  // Rounds up to a multiple of align: 13 bytes with align 8 give (13 + 7) / 8 * 8 = 16. The
  // padding is zeroed along with the new space.
  size_t off = (buf_.size() + align - 1) / align * align;
  buf_.resize(off + size, 0);
  return off;
}

size_t FlatBuilder::AddBytes(const void* p, size_t n) {
  size_t off = buf_.size();
  if (n) buf_.insert(buf_.end(), static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + n);
  return off;
}

size_t FlatBuilder::AddString(std::string_view s) {
  size_t off = AddBytes(s.data(), s.size());
  buf_.push_back(0);
  return off;
}

size_t FlatBuilder::AddWString(std::u16string_view s) {
  // The one extra unit stays zero from Alloc and is the terminator.
  size_t off = Alloc((s.size() + 1) * 2, 2);
  if (!s.empty()) std::memcpy(buf_.data() + off, s.data(), s.size() * 2);
  return off;
}

void FlatBuilder::CopyTo(uint8_t* dst) const {
  if (buf_.empty()) return;
  std::memcpy(dst, buf_.data(), buf_.size());
  // This must follow the copy above, which would overwrite the slots. memcpy is used because a
  // slot need not be aligned for a pointer.
  for (const auto& [slot, target] : fixups_) {
    uint8_t* ptr = dst + target;
    std::memcpy(dst + slot, &ptr, sizeof ptr);
  }
  for (const auto& [slot, p] : external_) std::memcpy(dst + slot, &p, sizeof p);
}

namespace {

// The size protocol's checks for `need` bytes: false when the call fails (its error set) or
// only asked for the size; true when `out` is to be filled.
bool Negotiate(void* out, DWORD* cb, size_t need, bool* ok) {
  *ok = false;
  if (!cb) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  if (need > 0xFFFFFFFFu) {
    SetLastError(static_cast<DWORD>(CRYPT_E_ASN1_LARGE));
    return false;
  }
  DWORD have = *cb;
  *cb = static_cast<DWORD>(need);
  // A size query succeeds with nothing to copy, hence ok is true but the result false.
  if (!out) {
    *ok = true;
    return false;
  }
  if (have < need) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  *ok = true;
  return true;
}

}  // namespace

bool FlatBuilder::Output(void* out, DWORD* cb) const {
  bool ok;
  if (Negotiate(out, cb, buf_.size(), &ok)) CopyTo(static_cast<uint8_t*>(out));
  return ok;
}

BOOL OutputBytes(const uint8_t* p, size_t n, void* out, DWORD* cb) {
  bool ok;
  if (Negotiate(out, cb, n, &ok) && n) std::memcpy(out, p, n);
  return ok ? TRUE : FALSE;
}

}  // namespace platform::cert
