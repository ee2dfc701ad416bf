// The codec engine behind every generated ASN.1 type. The generator describes each type once, as
// a constant TypeDesc table (form, members, tags, presence, constraints, open-type bindings); the
// named functions of a type (BerEncode_<T>, BerDecode_<T>, XerEncode_<T>, Free_<T>, Copy_<T>) are
// thin wrappers that hand the table to the engine. A fix to how a SEQUENCE is walked is one fix
// here, for every type of every module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "asn1/runtime/asn1rt.h"

class ASN1XERSAXDecodeHandler;

namespace asn1data {

class ASN1InformationObject;

namespace eng {

// How a value is held and coded. Stored in one octet of every descriptor.
enum class Form : uint8_t {
  kSequence, kSet, kSeqOf, kSetOf, kChoice,
  kBoolean, kUInt32, kInt32, kUInt16, kBigInt, kEnum, kNull, kObjId, kOctStr, kBitStr,
  kCharStr,     // 8-bit text and times: const char*, universal tag number in TypeDesc::stringTag
  kBMPStr, kUnivStr,
  kOpenType,    // ASN1OpenTypeValue: one complete element kept as bytes
  kOpenField,   // ASN1OpenTypeField: bytes plus the value decoded through an object set
  kBitStrFixed, // FixedBits<N>: named bits held inline, capacity in TypeDesc::capacity (bits)
  kOctStrFixed, // FixedOcts<N>: OCTET STRING (SIZE (N)) held inline
  kArray,       // SEQUENCE OF a primitive type in array form: ArrayHeader
};

// Forms whose encoding is constructed: a SEQUENCE, SET, CHOICE or list.
constexpr bool isConstructed(Form form) {
  switch (form) {
    case Form::kSequence: case Form::kSet: case Form::kSeqOf: case Form::kSetOf: case Form::kChoice:
    case Form::kArray:
      return true;
    case Form::kBoolean: case Form::kUInt32: case Form::kInt32: case Form::kUInt16: case Form::kBigInt:
    case Form::kEnum: case Form::kNull: case Form::kObjId: case Form::kOctStr: case Form::kBitStr:
    case Form::kCharStr: case Form::kBMPStr: case Form::kUnivStr: case Form::kOpenType:
    case Form::kOpenField: case Form::kBitStrFixed: case Form::kOctStrFixed:
      return false;
  }
  return false;
}

// Inline forms of BIT STRING with named bits and of OCTET STRING (SIZE (N)).
template <uint32_t N>
struct FixedBits {
  uint32_t numbits;
  uint8_t data[N];
};
template <uint32_t N>
struct FixedOcts {
  uint32_t numocts;
  uint8_t data[N];
};

// Layout of every array-form SEQUENCE OF record: n elements in one block of the data heap.
struct ArrayHeader {
  ASN1ContextHolder* pContext;
  uint32_t n;
  void* elem;
};

// Whether a member must come, may be absent, or takes a DEFAULT (with a presence bit, compared with
// its default, or a BOOLEAN kept as its received octet).
enum class Presence : uint8_t { kRequired, kOptional, kDefaultBit, kDefaultCompare, kDefaultBool };
enum class TagMode : uint8_t { kUntagged, kImplicit, kExplicit };

struct TypeDesc;

// A SEQUENCE or SET member, or a CHOICE alternative. Every field but name, type and offset has the
// value of an untagged required member as its default, so tables name only what differs.
struct Member {
  const char* name = nullptr;        // ASN.1 member name: XER element and error texts
  const TypeDesc* type = nullptr;
  uint32_t offset = 0;               // of the field in the record (CHOICE: of the alternative's slot)
  uint8_t tagId = 0;                 // identifier octet of the member's own tag; 0 when untagged
  TagMode tagMode = TagMode::kUntagged;
  Presence presence = Presence::kRequired;
  int8_t bit = -1;                   // presence bit, -1 without
  bool byPointer = false;            // the field holds a pointer to a record on the data heap (CHOICE
                                     //   alternatives; members held by reference; null when absent)
  uint8_t nFirst = 0;                // identifier octets that may start the member (constructed bit
  const uint8_t* first = nullptr;    //   ignored); nFirst 0 means any element
  int64_t defaultValue = 0;          // Presence::kDefaultCompare and kDefaultBool
  int32_t keepOffset = -1;           // ASN1OpenTypeValue keeping the member's encoding as received, -1
};

// Where the element of an open-type member lies.
enum class Carrier : uint8_t {
  kElement,   // the member is an ASN1OpenTypeField holding one element
  kOctets,    // the member is an OCTET STRING whose contents are the element, viewed through the
              //   ASN1OpenTypeField at OpenBinding::viewOffset
  kList,      // the member is a SEQUENCE OF / SET OF of ASN1OpenTypeFields, all of the key's type
};

// An open-type member resolved through an object set by its key member. segmentsOffset
// (Carrier::kOctets): an ASN1OpenTypeValue that references, in the message, an OCTET STRING
// received in segments whose key the set does not resolve; its octets are not gathered (the
// carrier stays empty), so content of any size costs no memory. The message must outlive the
// value; octetSegments() walks the segments, encoding writes the element as received.
struct OpenBinding {
  uint16_t key = 0;                  // member index of the OBJECT IDENTIFIER
  uint16_t value = 0;                // member index of the open type
  const ASN1InformationObject* (*lookup)(const ASN1ObjIdValue* oid) = nullptr;
  Carrier carrier = Carrier::kElement;
  uint32_t viewOffset = 0;
  int32_t segmentsOffset = -1;       // -1 without
};

// Calls fn(arg, bytes, n) for every segment of the OCTET STRING element (primitive: its contents;
// constructed: each primitive segment in order); stops at fn's first non-zero result. 0, that
// result, or a negative status for an element that is not a well-formed OCTET STRING.
int octetSegments(const ASN1OpenTypeValue* element, int (*fn)(void* arg, const uint8_t* p, uint32_t n),
                  void* arg);

struct NamedNumber {
  const char* name;
  int64_t value;
};

// A type: how its value is held and coded. Every field but name, xerName, path, form and recordSize
// defaults to "none", so tables name only what the type has.
struct TypeDesc {
  const char* name = nullptr;        // type name
  const char* xerName = nullptr;     // default XER element name
  const char* path = nullptr;        // module source path pushed with every failure
  Form form = Form::kNull;
  uint8_t id = 0;                    // identifier octet of the own tag (universal), 0 for CHOICE / open
  uint16_t stringTag = 0;            // kCharStr, kBMPStr, kUnivStr: universal tag number
  uint32_t recordSize = 0;
  int32_t ctxOffset = -1;            // context field, -1 without
  int32_t presOffset = -1;           // presence word, -1 without
  int32_t selOffset = -1;            // CHOICE selector
  const Member* members = nullptr;   // SEQUENCE / SET members, CHOICE alternatives
  uint16_t nMembers = 0;
  uint16_t nRequired = 0;
  const TypeDesc* element = nullptr; // SEQUENCE OF / SET OF
  bool hasLo = false, hasHi = false; // SIZE (lists, strings) or value range (integers)
  int64_t lo = 0, hi = 0;
  const NamedNumber* named = nullptr;  // named numbers (INTEGER, ENUMERATED)
  uint16_t nNamed = 0;
  bool xerNamesOnly = false;         // XER text of a named-number type: one of its names, never a number
  const OpenBinding* open = nullptr;
  uint16_t nOpen = 0;
  int32_t encOffset = -1;            // ASN1OpenTypeValue that keeps the encoding as received, -1 without
                                     //   (SEQUENCE, SET, CHOICE)
  uint32_t capacity = 0;             // kBitStrFixed: bits; kOctStrFixed: octets
  const char* field = nullptr;       // an inline member type: its member, named by range errors
};

// Descriptors of the forms used as members without a type of their own.
extern const TypeDesc d_Boolean, d_UInt32, d_Int32, d_UInt16, d_BigInt, d_Null, d_ObjId, d_OctStr,
    d_BitStr, d_BMPString, d_UniversalString, d_OpenType, d_OpenTypeField;
extern const TypeDesc d_CharStr12, d_CharStr18, d_CharStr19, d_CharStr20, d_CharStr21, d_CharStr22,
    d_CharStr23, d_CharStr24, d_CharStr25, d_CharStr26, d_CharStr27;

// Codec entry points. Every failure is pushed with desc->path and returned.
int berEncode(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging);
int berDecode(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, ASN1Tagging tagging,
              int32_t length);
int xerEncode(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, const char* elemName);
void freeValue(ASN1RunContext* ctxt, const TypeDesc* desc, void* value);
int copyValue(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst);
// Open-type passes of a SEQUENCE with bindings.
int berEncodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* value);
int berDecodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* value);
int xerEncodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* value);
int xerDecodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* value);
// Named-number text of an element (XerDecode_<T> of INTEGER / ENUMERATED types).
int xerDecodeNamed(ASN1RunContext* ctxt, const TypeDesc* desc, void* value);

// The value record's destructor body: Free_<T> with the record's own context, then the
// reference on it is dropped.
void releaseRecord(const TypeDesc* desc, void* value);

// Control classes: Encode / Decode by the kind of the buffer.
using ControlFactory = ASN1CType* (*)(void* memory, ASN1MessageBufferIF& msgBuf, void* value);
struct ControlEntry {
  const char* name;          // type name
  const TypeDesc* desc;
  ControlFactory make;       // constructs the control in memory of controlSize bytes
  uint32_t controlSize;
};

int controlEncode(ASN1CType& control, ASN1MessageBufferIF& buffer, const TypeDesc* desc,
                  void* value);
int controlDecode(ASN1CType& control, ASN1XERSAXDecodeHandler* sax, ASN1MessageBufferIF& buffer,
                  const TypeDesc* desc, void* value);

// SAX decoding of a constructed type's value from XER: one decoder per control, created on the
// control's first init and fed the control's SAX events. Failures go through the handler's error
// slot (which throws; the XML reader turns that into the status of the decode).
class SaxDecoder;
void saxInit(SaxDecoder*& sax, ASN1CType& control, ASN1XERSAXDecodeHandler& handler,
             const TypeDesc* desc, void* value, int level);
void saxStart(SaxDecoder* sax, const char* name);
void saxCharacters(SaxDecoder* sax, const char* chars, int length);
void saxEnd(SaxDecoder* sax, const char* name);
void saxDestroy(SaxDecoder* sax);

}  // namespace eng

// Every type with a control class, by name; the table ends with a null entry.
const eng::ControlEntry* const* controlTable();
const eng::ControlEntry* findControl(const char* typeName);

}  // namespace asn1data
