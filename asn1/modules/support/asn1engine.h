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

// A pointer held as the distance from itself to what it points at, so a table of them holds no
// address: the loader never writes it, and it stays in read-only pages shared by every process.
// Offset 0 is null (no field points at itself). The offset is only right inside the object it was
// made for, so it cannot be copied (nor can a table holding one): a copy would point elsewhere.
template <class T>
struct RelPtr {
  int32_t off = 0;

  constexpr RelPtr() = default;
  constexpr RelPtr(int32_t offset) : off(offset) {}   // what the tables write: {REL(from, to)}
  RelPtr(const RelPtr&) = delete;
  RelPtr& operator=(const RelPtr&) = delete;

  const T* get() const {
    return off ? reinterpret_cast<const T*>(reinterpret_cast<const char*>(this) + off) : nullptr;
  }
  operator const T*() const { return get(); }
  const T* operator->() const { return get(); }
  const T& operator[](size_t i) const { return get()[i]; }
};

// A SEQUENCE or SET member, or a CHOICE alternative. Every field but name, type and offset has the
// value of an untagged required member as its default, so tables name only what differs.
struct Member {
  RelPtr<char> name{};                 // XER element and error texts: hyphens as underscores (type_id)
  RelPtr<TypeDesc> type{};
  uint32_t offset = 0;               // of the field in the record (CHOICE: of the alternative's slot)
  uint8_t tagId = 0;                 // identifier octet of the member's own tag; 0 when untagged
  TagMode tagMode = TagMode::kUntagged;
  Presence presence = Presence::kRequired;
  int8_t bit = -1;                   // presence bit, -1 without
  bool byPointer = false;            // the field holds a pointer to a record on the data heap (CHOICE
                                     //   alternatives; members held by reference; null when absent)
  uint8_t nFirst = 0;                // identifier octets that may start the member (constructed bit
  RelPtr<uint8_t> first{};             //   ignored); nFirst 0 means any element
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

// The lookup of an object set: the object with the OBJECT IDENTIFIER, null when the set has none.
using SetLookup = const ASN1InformationObject* (*)(const ASN1ObjIdValue* oid);

// An open-type member resolved through an object set by its key member. lookup indexes the
// lookups of the generated tables holding the binding (see TableSet). segmentsOffset
// (Carrier::kOctets): an ASN1OpenTypeValue that references, in the message, an OCTET STRING
// received in segments whose key the set does not resolve; its octets are not gathered (the
// carrier stays empty), so content of any size costs no memory. The message must outlive the
// value; octetSegments() walks the segments, encoding writes the element as received.
struct OpenBinding {
  uint16_t key = 0;                  // member index of the OBJECT IDENTIFIER
  uint16_t value = 0;                // member index of the open type
  uint16_t lookup = 0;               // index into TableSet::lookups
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
  RelPtr<char> name{};
  int64_t value = 0;
};

// A type: how its value is held and coded. Every field but name, xerName, path, form and recordSize
// defaults to "none", so tables name only what the type has.
struct TypeDesc {
  RelPtr<char> name{};                 // type name
  RelPtr<char> xerName{};              // default XER element name
  RelPtr<char> path{};                 // module source path pushed with every failure
  Form form = Form::kNull;
  uint8_t id = 0;                    // identifier octet of the own tag (universal), 0 for CHOICE / open
  uint16_t stringTag = 0;            // kCharStr, kBMPStr, kUnivStr: universal tag number
  uint32_t recordSize = 0;
  int32_t ctxOffset = -1;            // context field, -1 without
  int32_t presOffset = -1;           // presence word, -1 without
  int32_t selOffset = -1;            // CHOICE selector
  RelPtr<Member> members{};            // SEQUENCE / SET members, CHOICE alternatives
  uint16_t nMembers = 0;
  uint16_t nRequired = 0;
  RelPtr<TypeDesc> element{};          // SEQUENCE OF / SET OF
  bool hasLo = false, hasHi = false; // SIZE (lists, strings) or value range (integers)
  int64_t lo = 0, hi = 0;
  RelPtr<NamedNumber> named{};         // named numbers (INTEGER, ENUMERATED)
  uint16_t nNamed = 0;
  bool xerNamesOnly = false;         // XER text of a named-number type: one of its names, never a number
  bool controlReadsXer = false;      // the type's control reads XER (SAX events): constructed types,
                                     //   and the types an object writes and reads its values through
  bool xerAnyItem = false;           // SEQUENCE OF: XER reads an entry under any element name
  RelPtr<OpenBinding> open{};
  uint16_t nOpen = 0;
  int32_t encOffset = -1;            // ASN1OpenTypeValue that keeps the encoding as received, -1 without
                                     //   (SEQUENCE, SET, CHOICE)
  uint32_t capacity = 0;             // kBitStrFixed: bits; kOctStrFixed: octets
  RelPtr<char> field{};                // an inline member type: its member, named by range errors
};

// Descriptors of the forms used as members without a type of their own, one block without
// pointers: the engine's own (kBuiltins, d_Boolean ...), and a copy inside every set of generated
// tables, whose members reach them by self-relative offsets (which cannot leave their object).
// X(name, text, form, identifier octet, string tag, record size)
#define SIGMORA_ASN1_BUILTINS(X)                                           \
  X(d_Boolean, "BOOLEAN", kBoolean, 0x01, 0, sizeof(ASN1BOOL))             \
  X(d_UInt32, "INTEGER", kUInt32, 0x02, 0, sizeof(uint32_t))               \
  X(d_Int32, "INTEGER", kInt32, 0x02, 0, sizeof(int32_t))                  \
  X(d_UInt16, "INTEGER", kUInt16, 0x02, 0, sizeof(uint16_t))               \
  X(d_BigInt, "INTEGER", kBigInt, 0x02, 0, sizeof(ASN1BigIntText))         \
  X(d_Null, "NULL", kNull, 0x05, 0, 0)                                     \
  X(d_ObjId, "OBJECT_IDENTIFIER", kObjId, 0x06, 0, sizeof(ASN1ObjIdValue)) \
  X(d_OctStr, "OCTET_STRING", kOctStr, 0x04, 0, sizeof(ASN1OctStrValue))   \
  X(d_BitStr, "BIT_STRING", kBitStr, 0x03, 0, sizeof(ASN1BitStrValue))     \
  X(d_BMPString, "BMPString", kBMPStr, 0x1E, 30, sizeof(ASN1BMPStrValue))  \
  X(d_UniversalString, "UniversalString", kUnivStr, 0x1C, 28, sizeof(ASN1UnivStrValue)) \
  X(d_OpenType, "OPEN_TYPE", kOpenType, 0, 0, sizeof(ASN1OpenTypeValue))   \
  X(d_OpenTypeField, "OPEN_TYPE", kOpenField, 0, 0, sizeof(ASN1OpenTypeField)) \
  X(d_CharStr12, "UTF8String", kCharStr, 12, 12, sizeof(const char*))      \
  X(d_CharStr18, "NumericString", kCharStr, 18, 18, sizeof(const char*))   \
  X(d_CharStr19, "PrintableString", kCharStr, 19, 19, sizeof(const char*)) \
  X(d_CharStr20, "TeletexString", kCharStr, 20, 20, sizeof(const char*))   \
  X(d_CharStr21, "VideotexString", kCharStr, 21, 21, sizeof(const char*))  \
  X(d_CharStr22, "IA5String", kCharStr, 22, 22, sizeof(const char*))       \
  X(d_CharStr23, "UTCTime", kCharStr, 23, 23, sizeof(const char*))         \
  X(d_CharStr24, "GeneralizedTime", kCharStr, 24, 24, sizeof(const char*)) \
  X(d_CharStr25, "GraphicString", kCharStr, 25, 25, sizeof(const char*))   \
  X(d_CharStr26, "VisibleString", kCharStr, 26, 26, sizeof(const char*))   \
  X(d_CharStr27, "GeneralString", kCharStr, 27, 27, sizeof(const char*))

// Index of each builtin in Builtins::types (generated tables name them so).
namespace builtin {
#define SIGMORA_ASN1_BUILTIN_INDEX(var, text, form, id, tag, size) var,
enum : uint32_t { SIGMORA_ASN1_BUILTINS(SIGMORA_ASN1_BUILTIN_INDEX) kCount };
#undef SIGMORA_ASN1_BUILTIN_INDEX
}  // namespace builtin

namespace detail {
struct BuiltinSpec {
  const char* text;
  Form form;
  uint8_t id;
  uint16_t stringTag;
  uint32_t recordSize;
};
#define SIGMORA_ASN1_BUILTIN_SPEC(var, text, form, id, tag, size) {text, Form::form, id, tag, size},
inline constexpr BuiltinSpec kBuiltinSpecs[] = {SIGMORA_ASN1_BUILTINS(SIGMORA_ASN1_BUILTIN_SPEC)};
#undef SIGMORA_ASN1_BUILTIN_SPEC
inline constexpr char kBuiltinPath[] = "asn1/modules/support/asn1xerengine";

constexpr size_t textSize(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n + 1;
}
constexpr size_t builtinTextSize() {
  size_t n = textSize(kBuiltinPath);
  for (const BuiltinSpec& s : kBuiltinSpecs) n += textSize(s.text);
  return n;
}
}  // namespace detail

struct Builtins {
  TypeDesc types[builtin::kCount];
  char texts[detail::builtinTextSize()];

  // Built in place (it cannot be copied): names and path in texts, offsets from each field.
  constexpr Builtins() : types{}, texts{} {
    size_t used = 0;
    auto put = [&](const char* s) {
      size_t at = used;
      for (size_t i = 0; i < detail::textSize(s); ++i) texts[used++] = s[i];
      return at;
    };
    const size_t path = put(detail::kBuiltinPath);
    for (size_t i = 0; i < builtin::kCount; ++i) {
      const detail::BuiltinSpec& spec = detail::kBuiltinSpecs[i];
      const size_t text = put(spec.text);
      const size_t desc = offsetof(Builtins, types) + i * sizeof(TypeDesc);
      auto rel = [&](size_t field, size_t textAt) {
        return int32_t(int64_t(offsetof(Builtins, texts) + textAt) - int64_t(desc + field));
      };
      TypeDesc& d = types[i];
      d.name.off = rel(offsetof(TypeDesc, name), text);
      d.xerName.off = rel(offsetof(TypeDesc, xerName), text);
      d.path.off = rel(offsetof(TypeDesc, path), path);
      d.form = spec.form;
      d.id = spec.id;
      d.stringTag = spec.stringTag;
      d.recordSize = spec.recordSize;
    }
  }
};

inline constexpr Builtins kBuiltins{};
#define SIGMORA_ASN1_BUILTIN_REF(var, text, form, id, tag, size) \
  inline constexpr const TypeDesc& var = kBuiltins.types[builtin::var];
SIGMORA_ASN1_BUILTINS(SIGMORA_ASN1_BUILTIN_REF)
#undef SIGMORA_ASN1_BUILTIN_REF

// What the engine knows of one set of generated tables (one generator run): where its tables lie
// and the lookups of its object sets, which OpenBinding::lookup indexes. Registered by the tables'
// source when the program starts, before the C++ static initialisers; the tables hold no pointer.
struct TableSet {
  const void* begin;
  size_t size;
  const SetLookup* lookups;
  size_t nLookups;
};
// Adds a set (at most a handful per program).
void registerTables(const TableSet& set);
// The lookup of the binding, from the tables that hold it; null when no registered set holds it.
SetLookup setLookup(const OpenBinding& binding);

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
