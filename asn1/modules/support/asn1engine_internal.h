// Helpers shared by the BER and XER halves of the codec engine (not for generated code).
#pragma once

#include <cstdint>

#include "asn1/modules/support/asn1engine.h"

namespace asn1data {
namespace eng {
namespace detail {

inline uint8_t* at(void* rec, uint32_t off) { return static_cast<uint8_t*>(rec) + off; }
inline const uint8_t* at(const void* rec, uint32_t off) {
  return static_cast<const uint8_t*>(rec) + off;
}

inline int push(ASN1RunContext* ctxt, int stat, const TypeDesc* desc, int line) {
  return rtErrPush(&ctxt->errInfo, stat, desc->path, line);
}

inline uint32_t presenceOf(const TypeDesc* desc, const void* rec) {
  return desc->presOffset >= 0 ? *reinterpret_cast<const uint32_t*>(at(rec, desc->presOffset))
                               : 0;
}

inline const OpenBinding* bindingOf(const TypeDesc* desc, int member) {
  for (uint16_t i = 0; i < desc->nOpen; ++i) {
    if (desc->open[i].value == member) return &desc->open[i];
  }
  return nullptr;
}

// 32-bit (or narrower) numbers and booleans of a field, by the field type's form.
inline int64_t readInteger(const TypeDesc* t, const void* p) {
  switch (t->form) {
    case kInt32: return *static_cast<const int32_t*>(p);
    case kUInt16: return *static_cast<const uint16_t*>(p);
    case kBoolean: return *static_cast<const uint8_t*>(p) != 0;
    default: return *static_cast<const uint32_t*>(p);
  }
}

inline void writeInteger(const TypeDesc* t, void* p, int64_t v) {
  switch (t->form) {
    case kInt32: *static_cast<int32_t*>(p) = static_cast<int32_t>(v); break;
    case kUInt16: *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v); break;
    case kBoolean: *static_cast<uint8_t*>(p) = v != 0; break;
    default: *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v); break;
  }
}

// DEFAULT members compared with their default (no presence bit). A big integer's default is one
// decimal digit; its text is preset when decoding and a null text stands for the default too.
inline const char* defaultDigitText(int64_t v) {
  static const char* const kDigits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
  return v >= 0 && v <= 9 ? kDigits[v] : nullptr;
}

inline void presetDefault(const Member& m, void* field) {
  if (m.type->form == kBigInt) {
    *static_cast<const char**>(field) = defaultDigitText(m.defaultValue);
  } else {
    writeInteger(m.type, field, m.defaultValue);
  }
}

inline bool holdsDefault(ASN1RunContext* ctxt, const Member& m, const void* field) {
  if (m.type->form == kBigInt) {
    const char* text = *static_cast<const char* const*>(field);
    return !text || rtBigIntStrCompare(ctxt, text, defaultDigitText(m.defaultValue)) == 0;
  }
  return readInteger(m.type, field) == m.defaultValue;
}

// Saves the context's buffer and puts it back on every path.
class BufferScope {
 public:
  explicit BufferScope(ASN1RunContext* ctxt) : mCtxt(ctxt) { rtContextCopyBuffer(&mSaved, ctxt); }
  ~BufferScope() { rtContextCopyBuffer(mCtxt, &mSaved); }
  BufferScope(const BufferScope&) = delete;
  BufferScope& operator=(const BufferScope&) = delete;

 private:
  ASN1RunContext* mCtxt;
  ASN1RunContext mSaved;
};

}  // namespace detail
}  // namespace eng
}  // namespace asn1data

#define PUSH(stat) ::asn1data::eng::detail::push(ctxt, (stat), desc, __LINE__)
