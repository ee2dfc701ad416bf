// Small DER toolkit of the certificate layer: a bounded reader that never reads past its view,
// a writer for nested TLVs, OID and time conversions, and the flat-output builder that lays out
// structures with pointers inside one caller buffer (the platform's size protocol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/types.h"

namespace platform::cert {

using Bytes = std::vector<uint8_t>;

namespace tag {
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05,
                  kOid = 0x06, kUtf8 = 0x0C, kNumeric = 0x12, kPrintable = 0x13, kT61 = 0x14, kIa5 = 0x16,
                  kUtcTime = 0x17, kGeneralizedTime = 0x18, kVisible = 0x1A, kGeneral = 0x1B,
                  kUniversal = 0x1C, kBmp = 0x1E, kSequence = 0x30, kSet = 0x31;
}

// A view over DER bytes; every read checks the bound and advances.
class Der {
 public:
  Der() = default;
  Der(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  const uint8_t* data() const { return p_; }
  // Tag of the next element (single-byte tags only; 0 when empty or multi-byte).
  uint8_t PeekTag() const { return n_ ? p_[0] : 0; }
  // Reads one element of any single-byte tag: its tag, the content view and the whole TLV.
  bool ReadAny(uint8_t* tagOut, Der* content, Der* whole = nullptr);
  // Reads an element whose tag must be `t`.
  bool Read(uint8_t t, Der* content, Der* whole = nullptr);
  // Reads an element when the next tag is `t`; *present tells whether it was there.
  bool ReadOptional(uint8_t t, Der* content, bool* present, Der* whole = nullptr);

 private:
  const uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// OID content bytes to dotted text; false for malformed or oversized arcs.
bool OidToText(const Der& content, std::string* out);
// Dotted text to OID content bytes; false when not a valid OID.
bool TextToOid(std::string_view text, Bytes* out);
// UTCTime or GeneralizedTime element to FILETIME.
bool DerTimeToFileTime(uint8_t t, const Der& content, FILETIME* ft);
// FILETIME to the DER time element (UTCTime for 1950..2049, else GeneralizedTime).
bool FileTimeToDerTime(const FILETIME& ft, Bytes* out);
int64_t FileTimeToUnix(const FILETIME& ft);
FILETIME UnixToFileTime(int64_t t);
uint64_t FileTimeValue(const FILETIME& ft);

// Writer helpers.
void PutLength(Bytes* out, size_t len);
void PutTlv(Bytes* out, uint8_t t, const uint8_t* content, size_t len);
inline void PutTlv(Bytes* out, uint8_t t, const Bytes& content) { PutTlv(out, t, content.data(), content.size()); }
inline void PutRaw(Bytes* out, const uint8_t* p, size_t n) {
  if (!n) return;
  size_t old = out->size();
  out->resize(old + n);
  std::memcpy(out->data() + old, p, n);
}
// Byte-wise order of encodings (DER's order of SET OF members).
inline bool DerLess(const Bytes& a, const Bytes& b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c < 0 || (c == 0 && a.size() < b.size());
}
// Big-endian INTEGER content from a little-endian blob (minimal, sign kept as in the blob).
Bytes IntegerContentFromLittleEndian(const uint8_t* p, size_t n);
// Little-endian blob from INTEGER content.
Bytes LittleEndianFromIntegerContent(const Der& content);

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
  Bytes buf_;
  std::vector<std::pair<size_t, size_t>> fixups_;
  std::vector<std::pair<size_t, const void*>> external_;
  bool copy_ = false;
};

// Offsets of fields for FlatBuilder::Point.
#define SIGMORA_OFF(type, field) offsetof(type, field)

// Text conversions: UTF-8 <-> UTF-16 (invalid input gives false).
bool Utf8ToUtf16(std::string_view in, std::u16string* out);
bool Utf16ToUtf8(std::u16string_view in, std::string* out);
size_t WLen(const char16_t* s);

std::string HexUpper(const uint8_t* p, size_t n);

// SHA-1 and MD5 through OpenSSL.
void Sha1(const uint8_t* p, size_t n, uint8_t out[20]);
void Md5(const uint8_t* p, size_t n, uint8_t out[16]);

}  // namespace platform::cert
