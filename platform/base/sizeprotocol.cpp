/*
 * Hands results to caller buffers through ReserveOut and assembles flat structures for the same
 * route. FlatBuilder works in offsets, since its buffer may move as it grows. CopyTo turns them
 * into addresses once the destination is known, so the pointers hold for that destination only.
 */
#include "platform/base/sizeprotocol.h"

#include "platform/base/errors.h"
#include "platform/base/lasterror.h"

namespace platform {

BOOL FailMoreData() { return Fail(ERROR_MORE_DATA); }

DWORD CopyOutStatus(const void* src, size_t n, BYTE* out, DWORD* cb) {
  if (cb == nullptr) return ERROR_INVALID_PARAMETER;
  // Tested before ReserveOut, whose cast to DWORD would store 0x100000001 as 1.
  if (n > 0xFFFFFFFFu) return ERROR_ARITHMETIC_OVERFLOW;
  switch (ReserveOut(n, out, cb)) {
    case OutSize::kTooShort: return ERROR_MORE_DATA;
    case OutSize::kWrite:
      if (n != 0) std::memcpy(out, src, n);
      break;
    case OutSize::kSizeOnly: break;
  }
  return 0;
}

BOOL CopyOut(const void* src, size_t n, BYTE* out, DWORD* cb) {
  const DWORD status = CopyOutStatus(src, n, out, cb);
  return status == 0 ? TRUE : Fail(status);
}

size_t FlatBuilder::Alloc(size_t size, size_t align) {
  // Rounds up to a multiple of align: at size 13 with align 8, (13 + 7) / 8 * 8 gives 16.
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
  // The extra unit is the terminator, already zero from Alloc: two characters take 6 bytes.
  size_t off = Alloc((s.size() + 1) * 2, 2);
  if (!s.empty()) std::memcpy(buf_.data() + off, s.data(), s.size() * 2);
  return off;
}

void FlatBuilder::CopyTo(uint8_t* dst) const {
  if (buf_.empty()) return;
  std::memcpy(dst, buf_.data(), buf_.size());
  for (const auto& [slot, target] : fixups_) {
    // With slot 8 and target 32, the address dst + 32 is stored at dst + 8.
    uint8_t* ptr = dst + target;
    std::memcpy(dst + slot, &ptr, sizeof ptr);
  }
  // These addresses are stored unchanged, so the memory they name must outlive the output's use.
  for (const auto& [slot, p] : external_) std::memcpy(dst + slot, &p, sizeof p);
}

bool FlatBuilder::Output(void* out, DWORD* cb) const {
  if (!cb) return Fail(E_INVALIDARG);
  if (buf_.size() > 0xFFFFFFFFu) return Fail(CRYPT_E_ASN1_LARGE);
  switch (ReserveOut(buf_.size(), out, cb)) {
    case OutSize::kTooShort: return Fail(ERROR_MORE_DATA);
    case OutSize::kWrite: CopyTo(static_cast<uint8_t*>(out)); break;
    case OutSize::kSizeOnly: break;
  }
  return true;
}

}  // namespace platform
