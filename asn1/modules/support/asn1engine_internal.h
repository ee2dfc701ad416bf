// Internals shared by the files of the codec engine (encode, decode, free and copy, open types,
// XER): record access, presence, bounds and defaults. Not for generated code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "asn1/modules/support/asn1engine.h"

namespace asn1data {
namespace eng {
namespace detail {

// The engine's files name forms, presences and tag modes plainly.
using enum Form;
using enum Presence;
using enum TagMode;

// The element of an open-type value that is held as bytes only, in XER lists of open types.
inline constexpr char kOpenTypeElement[] = "OPEN_TYPE";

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

inline uint32_t* presenceWord(const TypeDesc* desc, void* rec) {
  return desc->presOffset >= 0 ? reinterpret_cast<uint32_t*>(at(rec, desc->presOffset)) : nullptr;
}

inline bool memberPresent(const Member& m, uint32_t pres) {
  return m.bit < 0 || (pres & (1u << m.bit)) != 0;
}

// The tag word the run-time compares for an identifier octet (low tag numbers only).
inline ASN1Tag tagWord(uint8_t id) {
  return (static_cast<ASN1Tag>(id & 0xE0) << 24) | (id & 0x1Fu);
}

// n bytes into a new block of the data heap (none for n == 0).
inline int copyBytes(ASN1RunContext* ctxt, const uint8_t* data, uint32_t n, const uint8_t** out) {
  if (n == 0 || !data) {
    *out = nullptr;
    return 0;
  }
  auto* p = static_cast<uint8_t*>(rtxMemAlloc(ctxt, n));
  if (!p) return ASN_E_NO_MEM;
  std::memcpy(p, data, n);
  *out = p;
  return 0;
}

// Size and range checks: -23 with the field text and the value found.
inline int checkBounds(ASN1RunContext* ctxt, const TypeDesc* desc, int64_t n, const char* field) {
  if ((desc->hasLo && n < desc->lo) || (desc->hasHi && n > desc->hi)) {
    rtErrAddTextParam(&ctxt->errInfo, field);
    rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
    return ASN_E_CONSTRAINT;
  }
  return 0;
}

// The field text of a size or range error, as the record's C code would name the value checked:
// a type of its own names the value (*pvalue) or the counted part of it (pvalue->nchars); a
// member's inline type names the record field the value sits in (pvalue->surname,
// pvalue->u.printable for a CHOICE alternative) and then the counted part (pvalue->name.nchars).
class FieldText {
 public:
  FieldText(const TypeDesc* desc, const char* part) {
    if (desc->field == nullptr && part == nullptr) {
      std::snprintf(text_, sizeof text_, "*pvalue");
    } else if (desc->field == nullptr) {
      std::snprintf(text_, sizeof text_, "pvalue->%s", part);
    } else {
      std::snprintf(text_, sizeof text_, "pvalue->%s%s%s", desc->field.get(), part ? "." : "", part ? part : "");
    }
  }
  operator const char*() const { return text_; }

 private:
  char text_[128];
};

// The range check of a number: -23 with the field text and the value.
inline int checkNumber(ASN1RunContext* ctxt, const TypeDesc* desc, int64_t n) {
  return checkBounds(ctxt, desc, n, FieldText(desc, nullptr));
}

inline bool namedValue(const TypeDesc* desc, int64_t v) {
  for (uint16_t i = 0; i < desc->nNamed; ++i) {
    if (desc->named[i].value == v) return true;
  }
  return false;
}

// Whether BER may carry the value of an ENUMERATED type: one of its names, or, for a type given a
// value range, any value in that range (names or not; XER still needs a name).
inline bool berEnumValue(const TypeDesc* desc, int64_t v) {
  if (desc->hasLo || desc->hasHi) return (!desc->hasLo || v >= desc->lo) && (!desc->hasHi || v <= desc->hi);
  return desc->nNamed == 0 || namedValue(desc, v);
}

// A list of n elements against its lower SIZE bound: -23 with the field text and the count.
inline int checkMinCount(ASN1RunContext* ctxt, const TypeDesc* desc, uint32_t n, const char* field) {
  if (!desc->hasLo || n >= desc->lo) return 0;
  rtErrAddTextParam(&ctxt->errInfo, field);
  rtErrAddUIntParam(&ctxt->errInfo, n);
  return ASN_E_CONSTRAINT;
}

// An OCTET STRING (SIZE (N)) held inline holds exactly N octets: -23 with the field text and the
// count otherwise (a larger count would also reach past the inline room).
inline int checkFixedCount(ASN1RunContext* ctxt, const TypeDesc* desc, uint32_t n, const char* field) {
  if (n == desc->capacity) return 0;
  rtErrAddTextParam(&ctxt->errInfo, field);
  rtErrAddUIntParam(&ctxt->errInfo, n);
  return ASN_E_CONSTRAINT;
}

// Characters of a NUL-terminated text as its SIZE constraint counts them.
inline int64_t charCount(const TypeDesc* desc, const char* text) {
  if (desc->stringTag == ASN_ID_UTF8String) return rtUtf8Length(text);
  return static_cast<int64_t>(std::strlen(text));
}

inline const OpenBinding* bindingOf(const TypeDesc* desc, int member) {
  for (uint16_t i = 0; i < desc->nOpen; ++i) {
    if (desc->open[i].value == member) return &desc->open[i];
  }
  return nullptr;
}

// 32-bit (or narrower) numbers and booleans of a field, by the field type's form (kUInt32 and
// kEnum are held as uint32_t).
inline int64_t readInteger(const TypeDesc* t, const void* p) {
  if (t->form == kInt32) return *static_cast<const int32_t*>(p);
  if (t->form == kUInt16) return *static_cast<const uint16_t*>(p);
  if (t->form == kBoolean) return *static_cast<const uint8_t*>(p) != 0;
  return *static_cast<const uint32_t*>(p);
}

inline void writeInteger(const TypeDesc* t, void* p, int64_t v) {
  if (t->form == kInt32) {
    *static_cast<int32_t*>(p) = static_cast<int32_t>(v);
  } else if (t->form == kUInt16) {
    *static_cast<uint16_t*>(p) = static_cast<uint16_t>(v);
  } else if (t->form == kBoolean) {
    *static_cast<uint8_t*>(p) = v != 0;
  } else {
    *static_cast<uint32_t*>(p) = static_cast<uint32_t>(v);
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

// The context a record's context reference names (null: the type has none, or it is not set).
inline ASN1RunContext* recordContext(const TypeDesc* desc, const void* rec) {
  if (desc->ctxOffset < 0) return nullptr;
  auto* holder = *reinterpret_cast<ASN1ContextHolder* const*>(at(rec, desc->ctxOffset));
  return holder ? &holder->ctxt : nullptr;
}

// The context whose data heap owns the record being encoded, for the bytes that encoding keeps in
// it (re-encoded open types). A record with a context reference names its owner, and the records
// inside it (members, decoded open-type values reached through their objects) share it; a scope
// without a record of its own keeps the enclosing scope's owner. Null at the top: no owner known.
// One per thread, as an encode runs on one thread and reaches nested records through objects.
class OwnerScope {
 public:
  // The owner named by the record's context reference, if the type has one and it is set.
  OwnerScope(const TypeDesc* desc, const void* rec) : mSaved(tCurrent) {
    if (ASN1RunContext* own = recordContext(desc, rec)) tCurrent = own;
  }
  // An owner given by the caller.
  explicit OwnerScope(ASN1RunContext* owner) : mSaved(tCurrent) { tCurrent = owner; }
  ~OwnerScope() { tCurrent = mSaved; }
  OwnerScope(const OwnerScope&) = delete;
  OwnerScope& operator=(const OwnerScope&) = delete;

  static ASN1RunContext* current() { return tCurrent; }

 private:
  static inline thread_local ASN1RunContext* tCurrent = nullptr;
  ASN1RunContext* mSaved;
};

// The object that a binding's key member selects in the record (null: the set does not know it).
inline const ASN1InformationObject* objectOf(const TypeDesc* desc, const OpenBinding& ob, const void* rec) {
  SetLookup lookup = setLookup(ob);
  return lookup ? lookup(reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob.key].offset)))
                : nullptr;
}

// Makes the n fresh bytes at data the field's stored bytes, in a block of owner's data heap. The
// bytes the field had are replaced: when they are a block of that heap of exactly their length
// (the copy an earlier encode or the decoder made for the field), the same length is written over
// them and another length frees them, so encoding a record again and again keeps its heap flat.
// 0, or -12 with the field unchanged.
int storeFreshBytes(ASN1RunContext* owner, ASN1OpenTypeField* field, const uint8_t* data, uint32_t n);

// BER of the field's decoded value (encoded on ctxt), stored as the field's bytes in owner's data
// heap (storeFreshBytes); with no owner the field keeps the bytes it had. The length, or a
// negative status (not pushed).
int encodeValueBytes(ASN1RunContext* ctxt, ASN1RunContext* owner, const ASN1InformationObject* obj,
                     ASN1OpenTypeField* field);

}  // namespace detail
}  // namespace eng
}  // namespace asn1data

#define PUSH(stat) ::asn1data::eng::detail::push(ctxt, (stat), desc, __LINE__)
