// The bridge between the library's value classes and the generated ASN.1 records: object
// identifiers as dotted text, INTEGERs as big-endian content bytes (the records hold them as "0x"
// text), and encoding and decoding of records through their control classes on BER buffers, with
// every codec failure raised as an HRESULT exception.
#pragma once

#include <list>
#include <memory>
#include <new>
#include <string>

#include "asn1/runtime/rtbersrc/asn1BerCppTypes.h"
#include "core/AtlException.h"
#include "core/Blob.h"
#include "platform/base/errors.h"

namespace Tessaviro::ASN1 {

[[noreturn]] inline void ThrowHr(HRESULT hr) { throw ATL::CAtlException(hr); }

// Dotted text to arcs. Each arc: decimal digits, a "0x" hexadecimal or a leading-zero octal
// number, fitting 32 bits, with white space before and after it (" 1 . 2 " is 1.2); no sign, no
// empty arc ("1..2", "1.2."), at least two arcs and at most the record's capacity. False leaves
// `out` unchanged.
bool OidFromText(const char* text, ASN1ObjIdValue* out);
// Throws `failure` for text OidFromText refuses.
void OidFromTextOrThrow(const char* text, ASN1ObjIdValue* out, HRESULT failure);
std::string OidToText(const ASN1ObjIdValue& oid);

// The wide form of a narrow text of the process code page (UTF-8 here); bytes that are not UTF-8
// become U+FFFD, so a text never fails to convert.
std::u16string NarrowToWide(const std::string& text);
std::string WideToNarrow(const std::u16string& text);

// A copy of INTEGER content bytes read as a non-negative number: the top bit of the first byte is
// cleared (an empty blob stays empty). Nonces are made this way.
CBlob PositiveIntegerBlob(const CBlob& value);

// "0x" + hexadecimal digits to content bytes; an odd digit count is read as if padded with a
// leading '0'. Missing prefix or digits: CRYPT_E_ASN1_INTERNAL.
CBlob IntegerTextToBlob(const char* text);
// Content bytes to "0x" text (lower case); empty bytes give "0x00".
std::string BlobToIntegerText(const CBlob& value);
std::string IntegerTextFromUInt32(DWORD value);
// The content bytes read as a big-endian unsigned number (0xff80 is 65408, not -128); more than
// four bytes, a leading zero byte included: E_INVALIDARG.
DWORD IntegerTextToUInt32(const char* text);
// Two INTEGER contents denote the same value (sign bytes that only extend are ignored).
bool IntegerBlobsEqual(const CBlob& a, const CBlob& b);

// ---------------------------------------------------------------------------------------------
// Records on an arena. A converter fills a record whose parts (texts, byte strings, nested
// records, list nodes) it allocates on a run-time context (the arena); they all go when the
// context does, nothing is freed one by one. Allocation failures: CRYPT_E_ASN1_MEMORY.
// ---------------------------------------------------------------------------------------------

// A value-initialised record of type T on the arena (records are plain data; nested records in
// an arena are never destroyed one by one, the arena goes as a whole).
template <typename T>
T* AllocRecord(ASN1RunContext* arena) {
  void* block = rtxMemAllocZ(arena, static_cast<uint32_t>(sizeof(T)));
  if (!block) ThrowHr(CRYPT_E_ASN1_MEMORY);
  return new (block) T();
}
// A NUL-terminated copy of the text on the arena.
const char* CopyTextToArena(ASN1RunContext* arena, const std::string& text);
// The bytes copied onto the arena; the record gets {length, pointer}. Empty bytes: {0, null}.
void CopyBlobToArena(ASN1RunContext* arena, ASN1OctStrValue& record, const CBlob& value);
void CopyBlobToArena(ASN1RunContext* arena, ASN1OpenTypeValue& record, const CBlob& value);
// An open-type field held as its bytes only (no decoded value): the encoder writes the bytes.
void CopyBlobToArena(ASN1RunContext* arena, ASN1OpenTypeField& record, const CBlob& value);
inline CBlob BlobOf(const ASN1OctStrValue& record) { return CBlob(record.data, record.numocts); }
inline CBlob BlobOf(const ASN1OpenTypeValue& record) { return CBlob(record.data, record.numocts); }
inline CBlob BlobOf(const ASN1OpenTypeField& record) { return CBlob(record.data, record.numocts); }

// A SEQUENCE OF from a list of values: one element record of type Elem per value, in list order,
// allocated on the arena and filled by fill(arena, value, elem), appended to `list`.
template <typename Elem, typename Values, typename Fill>
void FillSeqOf(ASN1RunContext* arena, ASN1DList& list, const Values& values, Fill fill) {
  rtDListInit(&list);
  for (const auto& value : values) {
    Elem* elem = AllocRecord<Elem>(arena);
    fill(arena, value, *elem);
    if (!rtDListAppend(arena, &list, elem)) ThrowHr(CRYPT_E_ASN1_MEMORY);
  }
}

// The elements of a decoded SEQUENCE OF in order: read(elem) gives each value, appended to `out`
// after `out` is cleared. A reader that throws leaves `out` partly filled.
template <typename Elem, typename Value, typename Read>
void ReadSeqOf(const ASN1DList& list, std::list<Value>& out, Read read) {
  out.clear();
  for (const ASN1DListNode* node = list.head; node; node = node->next)
    out.push_back(read(*static_cast<const Elem*>(node->data)));
}

// An empty context that serves as the arena of one call: records filled on it live until it goes.
class Arena {
 public:
  Arena() {
    try {
      buffer_ = std::make_unique<ASN1BERDecodeBuffer>();
    } catch (...) {
      ThrowHr(CRYPT_E_ASN1_MEMORY);
    }
  }
  ASN1RunContext* get() { return buffer_->getContext(); }
  ASN1MessageBufferIF& buffer() { return *buffer_; }

 private:
  std::unique_ptr<ASN1BERDecodeBuffer> buffer_;
};

// A record decoded from bytes, with the buffer whose heap holds it. The bytes must outlive it.
// Open types of a known kind whose value breaks its type's rules (a country name written as
// UTF8String in an authority's name) keep their bytes instead of failing the record: this library
// reads such values as bytes anyway, and a token must not fail over how its issuer spelled a name.
template <typename T, typename C>
class Decoded {
 public:
  Decoded(const BYTE* data, DWORD length) : length_(length) {
    try {
      buffer_ = std::make_unique<ASN1BERDecodeBuffer>(data, length);
    } catch (...) {
      ThrowHr(CRYPT_E_ASN1_MEMORY);
    }
    rtContextSetFlag(buffer_->getContext(), ASN1LENIENTOPENTYPE);
  }
  // The status of the codec (0 or a negative ASN.1 status).
  int Decode() {
    try {
      C control(*buffer_, value_);
      return control.Decode();
    } catch (...) {
      return ASN_E_NO_MEM;
    }
  }
  // Throws `failure` when the value does not decode; CRYPT_E_ASN1_MEMORY when memory ran out.
  void DecodeOrThrow(HRESULT failure = CRYPT_E_ASN1_INTERNAL) {
    if (const int status = Decode(); status < 0) ThrowHr(status == ASN_E_NO_MEM ? CRYPT_E_ASN1_MEMORY : failure);
  }
  // As DecodeOrThrow, and bytes after the value are refused too: an attribute or field value
  // is exactly one element.
  void DecodeWholeOrThrow(HRESULT failure = CRYPT_E_ASN1_INTERNAL) {
    const int status = Decode();
    if (status == ASN_E_NO_MEM) ThrowHr(CRYPT_E_ASN1_MEMORY);
    if (status < 0 || context()->byteIndex != length_) ThrowHr(failure);
  }
  T& value() { return value_; }
  ASN1RunContext* context() { return buffer_->getContext(); }

 private:
  std::unique_ptr<ASN1BERDecodeBuffer> buffer_;
  DWORD length_;
  T value_;
};

// DER of a record through its control class; CRYPT_E_ASN1_INTERNAL on any encoder failure.
template <typename T, typename C>
CBlob EncodeDer(T& value) {
  ASN1BEREncodeBuffer out;
  int len;
  try {
    C control(out, value);
    len = control.Encode();
  } catch (...) {
    ThrowHr(CRYPT_E_ASN1_MEMORY);
  }
  if (len <= 0) ThrowHr(CRYPT_E_ASN1_INTERNAL);
  return CBlob(out.getMsgPtr(), static_cast<DWORD>(len));
}

// A record of type T filled on an arena by fill(arena, record) and encoded to DER through its
// control class C: the shape of every value encoder of this library.
template <typename T, typename C, typename Fill>
CBlob EncodeRecord(Fill fill) {
  Arena arena;
  T record;
  fill(arena.get(), record);
  return EncodeDer<T, C>(record);
}

// Bytes decoded as T through its control class C and read by read(record); bytes that do not
// decode as T, or bytes after the value: CRYPT_E_ASN1_INTERNAL. The record and its context go
// before the call returns.
template <typename T, typename C, typename Read>
void DecodeRecord(const BYTE* data, DWORD length, Read read) {
  Decoded<T, C> decoded(data, length);
  decoded.DecodeWholeOrThrow();
  read(decoded.value());
}

// Value encoders and decoders by ASN.1 type, one pair per type the library converts, specialised
// beside the value class: EncodeValue<asn1data::ASN1T_GeneralName>(name) gives the DER of a
// general name, DecodeValue<asn1data::ASN1T_GeneralName>(der, name) replaces `name` by the decoded
// value. Bytes that do not decode as the type: CRYPT_E_ASN1_INTERNAL.
template <typename T, typename V>
CBlob EncodeValue(const V& value);
template <typename T, typename V>
void DecodeValue(const CBlob& der, V& value);

}  // namespace Tessaviro::ASN1
