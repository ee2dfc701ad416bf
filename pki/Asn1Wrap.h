// The bridge between the library's value classes and the generated ASN.1 records: object
// identifiers as dotted text, INTEGERs as big-endian content bytes (the records hold them as "0x"
// text), and encoding and decoding of records through their control classes on BER buffers, with
// every codec failure raised as an HRESULT exception.
#pragma once

#include <memory>
#include <string>

#include "asn1/runtime/rtbersrc/asn1BerCppTypes.h"
#include "core/AtlException.h"
#include "core/Blob.h"
#include "platform/base/errors.h"

namespace Tessaviro::ASN1 {

[[noreturn]] inline void ThrowHr(HRESULT hr) { throw ATL::CAtlException(hr); }

// Dotted text to arcs. Each arc: optional white space, then decimal digits, a "0x" hexadecimal
// or a leading-zero octal number, fitting 32 bits; no sign, no empty arc, at least two arcs and at
// most the record's capacity. False leaves `out` unchanged.
bool OidFromText(const char* text, ASN1ObjIdValue* out);
// Throws `failure` for text OidFromText refuses.
void OidFromTextOrThrow(const char* text, ASN1ObjIdValue* out, HRESULT failure);
std::string OidToText(const ASN1ObjIdValue& oid);

// "0x" + hexadecimal digits to content bytes; an odd digit count is read as if padded with a
// leading '0'. Missing prefix or digits: CRYPT_E_ASN1_INTERNAL.
CBlob IntegerTextToBlob(const char* text);
// Content bytes to "0x" text (lower case); empty bytes give "0x00".
std::string IntegerTextFromBlob(const CBlob& value);
std::string IntegerTextFromUInt32(DWORD value);
// More than four content bytes (after the sign bytes that add nothing): E_INVALIDARG.
DWORD IntegerTextToUInt32(const char* text);
// Two INTEGER contents denote the same value (sign bytes that only extend are ignored).
bool IntegerBlobsEqual(const CBlob& a, const CBlob& b);

// A record decoded from bytes, with the buffer whose heap holds it. The bytes must outlive it.
template <typename T, typename C>
class Decoded {
 public:
  Decoded(const BYTE* data, DWORD length) {
    try {
      buffer_ = std::make_unique<ASN1BERDecodeBuffer>(data, length);
    } catch (...) {
      ThrowHr(CRYPT_E_ASN1_MEMORY);
    }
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
  void DecodeOrThrow(HRESULT failure = CRYPT_E_ASN1_INTERNAL) {
    if (Decode() < 0) ThrowHr(failure);
  }
  T& value() { return value_; }

 private:
  std::unique_ptr<ASN1BERDecodeBuffer> buffer_;
  T value_;
};

// DER of a record through its control class; CRYPT_E_ASN1_INTERNAL on any encoder failure.
template <typename T, typename C>
CBlob EncodeValue(T& value) {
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

}  // namespace Tessaviro::ASN1
