// DER of the certificate layer: a reader that is a thin face of the ASN.1 run-time's bounded view
// and identifier/length readers (so the stand-ins keep the run-time's bounds: no read past a
// view, lengths checked against what is left, end-of-contents found without recursion), the
// writer of nested TLVs over the run-time's header writer, and the value conversions the
// certificate structures need (OIDs as dotted text, times as FILETIME, integers as
// little-endian blobs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "asn1/runtime/rtsrc/rtview.h"
#include "platform/base/types.h"

namespace platform::cert {

using Bytes = std::vector<uint8_t>;

namespace tag {
constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kNull = 0x05,
                  kOid = 0x06, kUtf8 = 0x0C, kNumeric = 0x12, kPrintable = 0x13, kT61 = 0x14, kIa5 = 0x16,
                  kUtcTime = 0x17, kGeneralizedTime = 0x18, kVisible = 0x1A, kGeneral = 0x1B,
                  kUniversal = 0x1C, kBmp = 0x1E, kSequence = 0x30, kSet = 0x31;
}

// A view over DER (or, through ReadBer, BER) bytes. Elements are named by their first identifier
// octet; an element of a high tag number is read whole by ReadAny and matches no expected tag.
class Der {
 public:
  Der() = default;
  // More than 4 GiB is more than any encoding handed to this layer; such a view holds nothing, so
  // the first read of a required element fails.
  Der(const uint8_t* p, size_t n) : v_{p, n <= UINT32_MAX ? static_cast<uint32_t>(n) : 0u} {}
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.left; }
  const uint8_t* data() const { return v_.p; }
  // First identifier octet of the next element (0 when empty).
  uint8_t PeekTag() const { return v_.left ? v_.p[0] : 0; }
  // Reads one definite-length element: its first identifier octet, its contents and the whole TLV.
  bool ReadAny(uint8_t* tagOut, Der* content, Der* whole = nullptr) { return Next(tagOut, content, whole, false); }
  // Reads one element, a constructed one possibly of indefinite length (its content then ends
  // before the end-of-contents octets).
  bool ReadBer(uint8_t* tagOut, Der* content, Der* whole = nullptr) { return Next(tagOut, content, whole, true); }
  // Reads an element whose tag must be `t`.
  bool Read(uint8_t t, Der* content, Der* whole = nullptr);
  // Reads an element when the next tag is `t`; *present tells whether it was there.
  bool ReadOptional(uint8_t t, Der* content, bool* present, Der* whole = nullptr);
  // Every element of the view in order (the contents of a SEQUENCE OF or SET OF): their whole
  // encodings when `whole`, else their contents. Each must have tag `t`; 0 takes any tag.
  bool Items(uint8_t t, bool whole, std::vector<Der>* out) const;

 private:
  explicit Der(const asn1rt::ByteView& v) : v_(v) {}
  bool Next(uint8_t* tagOut, Der* content, Der* whole, bool indefinite);
  asn1rt::ByteView v_{nullptr, 0};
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
uint64_t FileTimeValue(const FILETIME& ft);

// Writer helpers.
// The definite-length octets of len (after an identifier the caller wrote).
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

}  // namespace platform::cert
