// BER/DER encoding and decoding, freeing and copying of generated types, driven by their
// descriptor tables. The run-time primitives do the octet work; this file walks the structure.
//
// Decoding rules that hold for every type:
// - an optional member is present when the identifier octet at the cursor can start it (its tag,
//   or the first tags of an untagged type); once present, every error of its decoder is final;
// - every constructed decode enters one nesting level (bounded by the context) and ends its
//   contents with xd_endContents: a definite length must be consumed exactly, an indefinite one
//   must end with end-of-contents octets, which are consumed;
// - a CHOICE alternative is stored, and its selector set, only after it decoded.
#include "asn1/modules/support/asn1engine.h"

#include <cstring>

#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/modules/support/asn1object.h"

namespace asn1data {
namespace eng {

namespace {

using namespace detail;

// Spreads a one-octet identifier into the run-time's 32-bit tag form: class and constructed bits
// move to the top of the word, the tag number stays in the low five bits. So 0x30 becomes
// 0x20000010 and 0xA1 becomes 0xA0000001. The descriptors hold one octet per tag, so tag numbers
// stop at 30.
inline ASN1Tag tagWord(uint8_t id) {
  return (static_cast<ASN1Tag>(id & 0xE0) << 24) | (id & 0x1Fu);
}

// The result is null for a type without a presence word, marked by a negative offset, so a caller
// must test it before writing through it.
inline uint32_t* presenceWord(const TypeDesc* desc, void* rec) {
  return desc->presOffset >= 0 ? reinterpret_cast<uint32_t*>(at(rec, desc->presOffset)) : nullptr;
}

// A member without a presence bit counts as present, so required members and those whose default
// is stored in the field itself are visited whatever the word holds.
inline bool memberPresent(const Member& m, uint32_t pres) {
  return m.bit < 0 || (pres & (1u << m.bit)) != 0;
}

// n bytes into a new block of the data heap (none for n == 0).
int copyBytes(ASN1RunContext* ctxt, const uint8_t* data, uint32_t n, const uint8_t** out) {
  // An empty or null source succeeds with a null pointer. Only the pointer is set here; the
  // matching count is the caller's to store. When memory runs out the output pointer is left as it
  // was.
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
int checkBounds(ASN1RunContext* ctxt, const TypeDesc* desc, int64_t n, const char* field) {
  // Both limits are inclusive and either may be missing. With limits 1 and 64, the values 1 and 64
  // pass while 0 and 65 fail. The comparison is made in 64 bits, so unsigned 32-bit counts compare
  // correctly; only the figure put in the error report is narrowed to int.
  if ((desc->hasLo && n < desc->lo) || (desc->hasHi && n > desc->hi)) {
    rtErrAddTextParam(&ctxt->errInfo, field);
    rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
    return ASN_E_CONSTRAINT;
  }
  return 0;
}

// An empty name table gives false here, which is why berEnumValue tests for an empty table first.
bool namedValue(const TypeDesc* desc, int64_t v) {
  for (uint16_t i = 0; i < desc->nNamed; ++i) {
    if (desc->named[i].value == v) return true;
  }
  return false;
}

// Whether BER may carry the value of an ENUMERATED type: one of its names, or, for a type given a
// value range, any value in that range (names or not; XER still needs a name).
bool berEnumValue(const TypeDesc* desc, int64_t v) {
  // A range replaces the name check altogether. Without a range, a type that lists names 0 and 1
  // refuses 2, and a type that lists no names takes whatever value comes.
  if (desc->hasLo || desc->hasHi) return (!desc->hasLo || v >= desc->lo) && (!desc->hasHi || v <= desc->hi);
  return desc->nNamed == 0 || namedValue(desc, v);
}

// Size limits of character strings count characters. A UTF8String character may take several
// octets, so its length comes from rtUtf8Length; for the other types one octet is one character.
int64_t charCount(const TypeDesc* desc, const char* text) {
  if (desc->stringTag == ASN_ID_UTF8String) return rtUtf8Length(text);
  return static_cast<int64_t>(std::strlen(text));
}

// ---------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------

int encodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging);

// The element of an open type: the decoded value through its object, else the stored bytes.
int encodeOpenElement(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1OpenTypeField* field,
                      const ASN1InformationObject* obj) {
  if (obj && obj->writesValue(field)) return obj->encodeValue(ctxt, field);
  int len = xe_OpenType(ctxt, field->data, field->numocts);
  return len < 0 ? PUSH(len) : len;
}

// Declared ahead because encodeMember calls it before its definition. The default arguments belong
// to this declaration and must not be repeated at the definition, which C++ rejects.
int encodeList(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging,
               const ASN1InformationObject* obj = nullptr, bool openElements = false);

// Encodes one member and returns its length in octets, its own tag included, or a negative code.
// The buffer is filled from its end towards its start: contents go in first, and xe_tag_len then
// puts tag and length in front of the len octets just written. That order holds throughout the
// encoder, so contents must be complete before their tag.
int encodeMember(ASN1RunContext* ctxt, const TypeDesc* desc, uint16_t index, const void* rec,
                 const void* fieldPtr) {
  const Member& m = desc->members[index];
  const OpenBinding* ob = bindingOf(desc, index);
  int len;
  // A bound member's type depends on an OID held in another member of the same record. That key is
  // read from the record and looked up to find the object that can write the decoded value.
  // Carrier 0 is an open type field, carrier 2 a list of them, and the remaining case an OCTET
  // STRING with the value inside.
  if (ob) {
    const auto* key = reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob->key].offset));
    const ASN1InformationObject* obj = ob->lookup(key);
    if (ob->carrier == 0) {
      len = encodeOpenElement(ctxt, desc, static_cast<const ASN1OpenTypeField*>(fieldPtr), obj);
    } else if (ob->carrier == 2) {
      // With an implicit member tag the list leaves out its own tag, because the member's tag,
      // written further down, takes its place.
      len = encodeList(ctxt, m.type, fieldPtr, m.tagMode == kImplicit ? ASN1IMPL : ASN1EXPL, obj, true);
    } else {
      const auto* view = reinterpret_cast<const ASN1OpenTypeField*>(at(rec, ob->viewOffset));
      // A decoded value takes precedence over stored octets, so a change to it reaches the output.
      // The octet string header is added here unless the member's tag replaces it: a 10-octet
      // value under an explicit tag [0] becomes 04 0A and the value, 12 octets, and then A0 0C in
      // front, 14 in total.
      if (obj && obj->writesValue(view)) {
        len = obj->encodeValue(ctxt, view);
        if (len >= 0 && m.tagMode != kImplicit) len = xe_tag_len(ctxt, ASN_ID_OCTSTR, len);
      } else if (const auto* segs = ob->segmentsOffset >= 0
                                        ? reinterpret_cast<const ASN1OpenTypeValue*>(at(rec, ob->segmentsOffset))
                                        : nullptr;
                 segs && segs->numocts && !static_cast<const ASN1OctStrValue*>(fieldPtr)->numocts) {
        // Reached only while the field's own octets are empty. Putting octets into the field
        // therefore overrides the segments kept from decoding.
        len = xe_OpenType(ctxt, segs->data, segs->numocts);   // the segments as received
      } else {
        const auto* o = static_cast<const ASN1OctStrValue*>(fieldPtr);
        len = xe_octstr(ctxt, o->data, o->numocts, m.tagMode == kImplicit ? ASN1IMPL : ASN1EXPL);
      }
    }
    if (len < 0) return PUSH(len);
    if (m.tagMode == kUntagged) return len;
    len = xe_tag_len(ctxt, tagWord(m.tagId), len);
    return len < 0 ? PUSH(len) : len;
  }
  // The member counts as present by now, so a null reference is an error, not an omission.
  if (m.byPointer) {
    fieldPtr = *static_cast<void* const*>(fieldPtr);
    if (!fieldPtr) return PUSH(ASN_E_INV_VALUE);
  }
  // An implicit tag replaces the type's own tag, an explicit one goes around it. INTEGER 5 under
  // [1] comes out as 81 01 05 when implicit and as A1 03 02 01 05 when explicit. The constructed
  // bit is part of tagId, so the descriptor must carry the right one.
  switch (m.tagMode) {
    case kImplicit:
      len = encodeAny(ctxt, m.type, fieldPtr, ASN1IMPL);
      if (len >= 0) len = xe_tag_len(ctxt, tagWord(m.tagId), len);
      break;
    case kExplicit:
      len = encodeAny(ctxt, m.type, fieldPtr, ASN1EXPL);
      if (len >= 0) len = xe_tag_len(ctxt, tagWord(m.tagId), len);
      break;
    default:
      len = encodeAny(ctxt, m.type, fieldPtr, ASN1EXPL);
      break;
  }
  return len < 0 ? PUSH(len) : len;
}

// Returns the length of the contents alone under implicit tagging, and of the whole element
// otherwise.
int encodeSequence(ASN1RunContext* ctxt, const TypeDesc* desc, const void* rec,
                   ASN1Tagging tagging) {
  uint32_t pres = presenceOf(desc, rec);
  int total = 0;
  // Members are taken last to first because the buffer fills backwards; in the finished octets
  // they stand in descriptor order.
  for (int i = desc->nMembers - 1; i >= 0; --i) {
    const Member& m = desc->members[i];
    const void* field = at(rec, m.offset);
    // In the cases below, continue applies to the loop and leaves the member out, while break goes
    // on to encode it.
    switch (m.presence) {
      case kOptional:
      case kDefaultBit:
        if (!memberPresent(m, pres)) continue;
        break;
      case kDefaultBool:   // the stored octet: a received 0xFF for DEFAULT TRUE is written again
        if (*static_cast<const uint8_t*>(field) == static_cast<uint8_t>(m.defaultValue)) continue;
        break;
      case kDefaultCompare:
        // A value equal to its default is left out, as DER demands. The decoder puts the default
        // back for a missing member, so the round trip keeps the value.
        if (holdsDefault(ctxt, m, field)) continue;
        break;
      default:
        // a required untagged open type without its element would be written as nothing at all
        if (m.tagMode == kUntagged && (m.type->form == kOpenType || m.type->form == kOpenField) &&
            static_cast<const ASN1OpenTypeValue*>(field)->numocts == 0 &&
            !(bindingOf(desc, i) && static_cast<const ASN1OpenTypeField*>(field)->decoded)) {
          rtErrAddTextParam(&ctxt->errInfo, m.name);
          return PUSH(ASN_E_MISSING_REQ);
        }
        break;
    }
    // A NULL carries no value, so its field in the record is not read. It is written here
    // directly, as decodeSequence also handles it apart from the other members.
    if (m.type->form == kNull && m.tagMode == kUntagged) {
      int len = xe_null(ctxt, ASN1EXPL);
      if (len < 0) return PUSH(len);
      total += len;
      continue;
    }
    int len = encodeMember(ctxt, desc, static_cast<uint16_t>(i), rec, field);
    if (len < 0) return PUSH(len);
    total += len;
  }
  // ASN1IMPL counts as false in this test: the contents go back without a tag, and the caller must
  // write the one that replaces it.
  if (!tagging) return total;
  int len = xe_tag_len(ctxt, tagWord(desc->id), total);
  return len < 0 ? PUSH(len) : len;
}

// The selector counts from 1, and 0 means that nothing was chosen: a selector of 3 picks
// members[2]. Out of range it is an error, since a CHOICE has no empty encoding. A tag belonging
// to the CHOICE type itself is added by encodeAny, not here.
int encodeChoice(ASN1RunContext* ctxt, const TypeDesc* desc, const void* rec) {
  uint32_t t = *reinterpret_cast<const uint32_t*>(at(rec, desc->selOffset));
  if (t < 1 || t > desc->nMembers) {
    rtErrAddUIntParam(&ctxt->errInfo, t);
    return PUSH(ASN_E_INV_CHOICE);
  }
  const Member& m = desc->members[t - 1];
  int len = encodeMember(ctxt, desc, static_cast<uint16_t>(t - 1), rec, at(rec, m.offset));
  return len < 0 ? PUSH(len) : len;
}

// A list's elements from the last to the first; open-type elements through their object.
int encodeList(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging,
               const ASN1InformationObject* obj, bool openElements) {
  // Under openElements the nodes hold ASN1OpenTypeField records and obj, possibly null, writes
  // their decoded values. Otherwise the nodes hold records of the element type.
  const auto* list = static_cast<const ASN1DList*>(value);
  auto element = [&](const void* data) {
    return openElements ? encodeOpenElement(ctxt, desc, static_cast<const ASN1OpenTypeField*>(data), obj)
                        : encodeAny(ctxt, desc->element, data, ASN1EXPL);
  };
  int stat = checkBounds(ctxt, desc, list->count, "pvalue->count");
  if (stat < 0) return PUSH(stat);
  int total = 0;
  // DER orders the elements of a SET OF by their encodings, which are known only once written. So
  // each element is encoded, noted in a record, and the whole set sorted afterwards. Lists of no
  // or one element need no sorting and take the plain path.
  if (desc->form == kSetOf && list->count > 1) {
    ASN1SList records;
    rtSListInit(ctxt, &records);
    for (ASN1DListNode* n = list->tail; n; n = n->prev) {
      int len = element(n->data);
      if (len < 0) {
        rtSListFree(&records);
        return PUSH(len);
      }
      auto* rec = static_cast<ASN1SetOfRecord*>(rtxMemAlloc(ctxt, sizeof(ASN1SetOfRecord)));
      if (!rec || !rtSListAppend(&records, rec)) {
        rtSListFree(&records);
        return PUSH(ASN_E_NO_MEM);
      }
      // The record is filled from the length of the element just written, so this call must come
      // before the next element is encoded.
      stat = xe_derSetOfRecord(ctxt, len, rec);
      if (stat < 0) {
        rtSListFree(&records);
        return PUSH(stat);
      }
    }
    total = xe_derSortSetOf(ctxt, &records);
    if (total < 0) return PUSH(total);
  } else {
    for (ASN1DListNode* n = list->tail; n; n = n->prev) {
      int len = element(n->data);
      if (len < 0) return PUSH(len);
      total += len;
    }
  }
  if (!tagging) return total;
  int len = xe_tag_len(ctxt, tagWord(desc->id), total);
  return len < 0 ? PUSH(len) : len;
}

int encodeArray(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value,
                ASN1Tagging tagging) {
  // The array form keeps its elements in one block, recordSize octets apart, instead of in list
  // nodes.
  const auto* a = static_cast<const ArrayHeader*>(value);
  // A count without a block is refused here, before the loop computes addresses from it. The
  // ceiling of 0x7FFFFFFF holds even for types without a declared size limit.
  if ((desc->hasLo && a->n < desc->lo) || (desc->hasHi && a->n > desc->hi) || a->n > 0x7FFFFFFFu ||
      (a->n && !a->elem)) {
    rtErrAddTextParam(&ctxt->errInfo, "pvalue->n");
    rtErrAddUIntParam(&ctxt->errInfo, a->n);
    return PUSH(ASN_E_CONSTRAINT);
  }
  const uint32_t size = desc->element->recordSize;
  int total = 0;
  // The test comes before the decrement, so the unsigned index runs from n - 1 down to 0 and an
  // empty array makes no pass.
  for (uint32_t i = a->n; i-- > 0;) {
    // The offset is computed in 64 bits: index 70,000 with records of 65,536 octets gives
    // 4,587,520,000, which would wrap in 32.
    int len = encodeAny(ctxt, desc->element, static_cast<const uint8_t*>(a->elem) + uint64_t{i} * size, ASN1EXPL);
    if (len < 0) return PUSH(len);
    total += len;
  }
  if (!tagging) return total;
  int len = xe_tag_len(ctxt, tagWord(desc->id), total);
  return len < 0 ? PUSH(len) : len;
}

int encodePrimitive(ASN1RunContext* ctxt, const TypeDesc* desc, const void* v,
                    ASN1Tagging tagging) {
  int len = 0;
  switch (desc->form) {
    case kBoolean: {
      // DER has a single form of TRUE, 0xFF, so a nonzero octet is turned into that. The change is
      // made in a local copy and the record keeps the octet it holds.
      uint8_t b = *static_cast<const uint8_t*>(v) ? 0xFF : 0;
      len = xe_boolean(ctxt, &b, tagging);
      break;
    }
    case kUInt32:
    case kInt32:
    case kUInt16:
    case kEnum: {
      // Widening to 64 bits lets one check serve signed and unsigned forms. The enumeration and
      // range checks come before the write, so a refused value puts nothing in the buffer.
      int64_t n = readInteger(desc, v);
      if (desc->form == kEnum && !berEnumValue(desc, n)) {
        rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
        return PUSH(ASN_E_INV_ENUM);
      }
      int stat = checkBounds(ctxt, desc, n, "*pvalue");
      if (stat < 0) return PUSH(stat);
      // The writer is chosen by form because the fields differ in width and sign; the pointer cast
      // must match how the record stores the number.
      if (desc->form == kInt32) {
        len = xe_integer(ctxt, static_cast<const int32_t*>(v), tagging);
      } else if (desc->form == kUInt16) {
        len = xe_uint16(ctxt, static_cast<const uint16_t*>(v), tagging);
      } else if (desc->form == kEnum) {
        len = xe_enum(ctxt, static_cast<const uint32_t*>(v), tagging);
      } else {
        len = xe_unsigned(ctxt, static_cast<const uint32_t*>(v), tagging);
      }
      break;
    }
    case kBigInt: len = xe_bigint(ctxt, *static_cast<const char* const*>(v), tagging); break;
    case kNull: len = xe_null(ctxt, tagging); break;
    case kObjId: len = xe_objid(ctxt, static_cast<const ASN1ObjIdValue*>(v), tagging); break;
    case kOctStr: {
      const auto* o = static_cast<const ASN1OctStrValue*>(v);
      // The unit of a size limit follows the type: octets here, bits for bit strings, characters
      // for the text forms.
      int stat = checkBounds(ctxt, desc, o->numocts, "pvalue->numocts");
      if (stat < 0) return PUSH(stat);
      len = xe_octstr(ctxt, o->data, o->numocts, tagging);
      break;
    }
    case kBitStr: {
      const auto* b = static_cast<const ASN1BitStrValue*>(v);
      int stat = checkBounds(ctxt, desc, b->numbits, "pvalue->numbits");
      if (stat < 0) return PUSH(stat);
      len = xe_bitstr(ctxt, b->data, b->numbits, tagging);
      break;
    }
    case kBitStrFixed: {
      // The template argument 1 serves only to reach the fields. The real room is desc->capacity,
      // and the count is checked against it before the inline bits are read.
      const auto* b = static_cast<const FixedBits<1>*>(v);   // count, then the inline bits
      if (b->numbits > desc->capacity) return PUSH(ASN_E_STR_OVERFLOW);
      int stat = checkBounds(ctxt, desc, b->numbits, "pvalue->numbits");
      if (stat < 0) return PUSH(stat);
      len = xe_bitstr(ctxt, b->data, b->numbits, tagging);
      break;
    }
    case kOctStrFixed: {
      const auto* o = static_cast<const FixedOcts<1>*>(v);
      // A fixed octet string has one legal length, its capacity; a shorter one is refused just
      // like a longer one.
      if (o->numocts != desc->capacity) {
        rtErrAddTextParam(&ctxt->errInfo, "pvalue->numocts");
        rtErrAddUIntParam(&ctxt->errInfo, o->numocts);
        return PUSH(ASN_E_CONSTRAINT);
      }
      len = xe_octstr(ctxt, o->data, o->numocts, tagging);
      break;
    }
    case kCharStr: {
      const char* text = *static_cast<const char* const*>(v);
      // A null text means a missing value and is an error, while an empty text is a value and goes
      // on to the size check.
      if (!text) return PUSH(ASN_E_INV_VALUE);
      int stat = checkBounds(ctxt, desc, charCount(desc, text), "*pvalue");
      if (stat < 0) return PUSH(stat);
      len = xe_charstr(ctxt, text, tagging, desc->stringTag);
      break;
    }
    case kBMPStr: {
      const auto* s = static_cast<const ASN1BMPStrValue*>(v);
      int stat = checkBounds(ctxt, desc, s->nchars, "pvalue->nchars");
      if (stat < 0) return PUSH(stat);
      len = xe_16BitCharStr(ctxt, s, tagging, ASN_ID_BMPString);
      break;
    }
    case kUnivStr: {
      const auto* s = static_cast<const ASN1UnivStrValue*>(v);
      int stat = checkBounds(ctxt, desc, s->nchars, "pvalue->nchars");
      if (stat < 0) return PUSH(stat);
      len = xe_32BitCharStr(ctxt, s, tagging, ASN_ID_UniversalString);
      break;
    }
    case kOpenType:
    case kOpenField: {
      // The stored octets already form a complete element with its own tag, so the tagging
      // argument plays no part.
      const auto* o = static_cast<const ASN1OpenTypeValue*>(v);
      len = xe_OpenType(ctxt, o->data, o->numocts);
      break;
    }
    default:
      // The constructed forms are handled by encodeAny before it falls back to this function, so a
      // form arriving here has no encoder.
      return PUSH(ASN_E_INV_PARAM);
  }
  return len < 0 ? PUSH(len) : len;
}

// The single entry for encoding by descriptor. The functions for constructed types call back into
// it for their members and elements, so nesting in the data becomes recursion here.
int encodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value,
              ASN1Tagging tagging) {
  switch (desc->form) {
    case kSequence:
    case kSet: return encodeSequence(ctxt, desc, value, tagging);
    case kChoice: {
      // A CHOICE normally has no tag of its own, shown by an id of 0, and then the tagging
      // argument changes nothing. With an id, implicit tagging still leaves it out, because the
      // caller writes the replacement.
      int len = encodeChoice(ctxt, desc, value);
      if (len < 0 || !desc->id || !tagging) return len;
      // a tagged CHOICE type: its own tag around the alternative
      len = xe_tag_len(ctxt, tagWord(desc->id), len);
      return len < 0 ? PUSH(len) : len;
    }
    case kSeqOf:
    case kSetOf: return encodeList(ctxt, desc, value, tagging);
    case kArray: return encodeArray(ctxt, desc, value, tagging);
    default: return encodePrimitive(ctxt, desc, value, tagging);
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding
// ---------------------------------------------------------------------------------------------

int decodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, ASN1Tagging tagging,
              int32_t len);

// Bit 0x20, the constructed bit, is masked out: 0x04 matches 0x24, as a string may come in either
// form, but 0x30 does not match 0x31.
inline bool sameTag(uint8_t a, uint8_t b) { return ((a ^ b) & ~0x20) == 0; }

// An empty list of first tags means that the member can begin with whatever octet comes, as an
// open type can. An optional member described that way claims the next element, so the members
// after it are not considered for it.
bool canStart(const Member& m, uint8_t octet) {
  if (m.nFirst == 0) return true;
  for (uint8_t i = 0; i < m.nFirst; ++i) {
    if (sameTag(m.first[i], octet)) return true;
  }
  return false;
}

// A member at the cursor, its own tag (if any) handled here.
int decodeMember(ASN1RunContext* ctxt, const TypeDesc* desc, const Member& m, void* field) {
  int stat;
  if (m.tagMode == kUntagged) {
    // The length 0 is a filler: under explicit tagging the type reads its own header and takes the
    // length from there.
    stat = decodeAny(ctxt, m.type, field, ASN1EXPL, 0);
    return stat < 0 ? PUSH(stat) : 0;
  }
  int32_t len = 0;
  stat = xd_match1(ctxt, m.tagId, &len);
  if (stat < 0) return PUSH(stat);
  if (m.tagMode == kImplicit) {
    // The member's tag stood in place of the type's own, so its header is already consumed and the
    // length read from it is handed down.
    stat = decodeAny(ctxt, m.type, field, ASN1IMPL, len);
    return stat < 0 ? PUSH(stat) : 0;
  }
  // Taken after the tag's header, because xd_endContents measures the consumed contents from this
  // point.
  uint32_t start = ctxt->byteIndex;
  // Without this case the open type decoder would look for an element inside an empty tag and
  // could take the octets that follow it.
  if (len == 0 && (m.type->form == kOpenType || m.type->form == kOpenField)) {
    // an empty explicit tag around an open type: the value has no octets
    auto* o = static_cast<ASN1OpenTypeValue*>(field);
    o->numocts = 0;
    o->data = nullptr;
    return 0;
  }
  stat = decodeAny(ctxt, m.type, field, ASN1EXPL, 0);
  if (stat >= 0) stat = xd_endContents(ctxt, start, len);
  return stat < 0 ? PUSH(stat) : 0;
}

// The primitive segments of the constructed OCTET STRING whose header was just read, stepped
// over without gathering their octets.
int skipSegments(ASN1RunContext* ctxt, const TypeDesc* desc, int32_t len) {
  // Traced on 24 80 04 03 with three octets, 04 02 with two, 00 00: after the outer header the
  // cursor steps over 5 and then 4 octets, and xd_endContents takes the closing two. One level of
  // segments is accepted; a segment that is itself constructed fails on its tag, an indefinite
  // length on its length.
  const uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    ASN1Tag tag = 0;
    int32_t n = 0;
    int stat = xd_tag_len(ctxt, &tag, &n);
    if (stat < 0) return PUSH(stat);
    if (tag != ASN_ID_OCTSTR || n < 0) return PUSH(tag == ASN_ID_OCTSTR ? ASN_E_INV_LEN : ASN_E_INV_TAG);
    ctxt->byteIndex += static_cast<uint32_t>(n);   // xd_tag_len checked that n octets remain
  }
  int stat = xd_endContents(ctxt, start, len);
  return stat < 0 ? PUSH(stat) : 0;
}

// An OCTET STRING carrier with a segments field: received in segments under a key the set does
// not resolve, it is referenced in the message (see OpenBinding) and left empty; otherwise it is
// decoded as any member.
int decodeOctetsInPlace(ASN1RunContext* ctxt, const TypeDesc* desc, const Member& m,
                        const OpenBinding& ob, void* rec) {
  auto* segments = reinterpret_cast<ASN1OpenTypeValue*>(at(rec, ob.segmentsOffset));
  *segments = ASN1OpenTypeValue{};
  // The key is read from the record, so its member has to be decoded before this one.
  const auto* key = reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob.key].offset));
  const ASN1InformationObject* obj = ob.lookup(key);
  void* field = at(rec, m.offset);
  const uint32_t begin = ctxt->byteIndex;
  int32_t outer = 0;
  int stat = 0;
  // The explicit tag is read only to look at what lies inside. The position is saved in begin so
  // that the ordinary path can start over.
  if (m.tagMode == kExplicit) stat = xd_match1(ctxt, m.tagId, &outer);
  const uint32_t inner = ctxt->byteIndex;
  // Segments stay in place only for a constructed octet string whose key resolves to no known
  // value type. The other cases, a failed tag match included, are left to the ordinary decoder and
  // its error reports.
  if (stat < 0 || (obj && obj->valueType()) || m.tagMode == kImplicit || inner >= ctxt->size ||
      ctxt->data[inner] != (ASN_ID_OCTSTR | 0x20)) {
    // decodeMember reads the member's tag itself, so the cursor must go back to where that tag
    // begins.
    ctxt->byteIndex = begin;
    stat = decodeMember(ctxt, desc, m, field);
    return stat < 0 ? PUSH(stat) : 0;
  }
  ASN1Tag tag = 0;
  int32_t len = 0;
  stat = xd_tag_len(ctxt, &tag, &len);
  if (stat >= 0) stat = skipSegments(ctxt, desc, len);
  if (stat < 0) return PUSH(stat);
  // The reference covers the whole element, header and any closing octets included, since
  // encodeMember writes it out unchanged. It points into the message buffer, not into a copy, so
  // the buffer must outlive the use of this record. The field itself is emptied next, which is
  // what makes encodeMember choose the segments.
  segments->data = ctxt->data + inner;
  segments->numocts = ctxt->byteIndex - inner;
  *static_cast<ASN1OctStrValue*>(field) = ASN1OctStrValue{};
  if (m.tagMode == kExplicit) {
    // The explicit tag's contents begin at inner, so its length is checked from there once the
    // segments were skipped.
    stat = xd_endContents(ctxt, inner, outer);
    if (stat < 0) return PUSH(stat);
  }
  return 0;
}

// Contents of a SEQUENCE or SET whose header was read (len: contents length or -9999). The members
// of a SEQUENCE come in their order; those of a SET in any order, each at most once.
int decodeSequence(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec, int32_t len) {
  int stat;
  uint32_t start = ctxt->byteIndex;
  uint32_t* pres = presenceWord(desc, rec);
  // Cleared first, so a record that is used again does not keep the bits of an earlier value.
  if (pres) *pres = 0;
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    // Defaults go in before the first element is read. A member that does come overwrites its
    // default, and one that does not needs no further step.
    if (m.presence == kDefaultBool || m.presence == kDefaultCompare) presetDefault(m, at(rec, m.offset));
  }
  const bool anyOrder = desc->form == kSet;
  uint16_t required = 0, next = 0;
  uint64_t seen = 0;
  while (xd_moreContents(ctxt, start, len)) {
    const uint8_t octet = ctxt->data[ctxt->byteIndex];
    uint16_t i = anyOrder ? 0 : next;
    if (anyOrder) {
      while (i < desc->nMembers && !canStart(desc->members[i], octet)) ++i;
      // In a SET an element that matches no member is an error naming its tag; it is not skipped.
      if (i == desc->nMembers) {
        rtErrAddTagParamCtx(ctxt, tagWord(octet));
        return PUSH(ASN_E_NOT_IN_SET);
      }
      const uint64_t bit = i < 64 ? uint64_t{1} << i : 0;
      if (seen & bit) return PUSH(ASN_E_SET_DUPL);
      seen |= bit;
    } else {
      // absent optional members are passed over; a required one is decoded whatever comes
      while (i < desc->nMembers && desc->members[i].presence != kRequired &&
             !canStart(desc->members[i], octet)) {
        ++i;
      }
      // Contents remain but no member is left to take them. Additional elements are refused, not
      // ignored.
      if (i == desc->nMembers) return PUSH(ASN_E_SEQ_OVERFLOW);
      // The position moves past the member taken and those passed over, which enforces the order.
      // With a required and b and c optional, meeting c after a moves next from 1 to 3; a b that
      // follows finds no member and gives ASN_E_SEQ_OVERFLOW.
      next = static_cast<uint16_t>(i + 1);
    }
    const Member& m = desc->members[i];
    const uint32_t memberStart = ctxt->byteIndex;
    if (m.type->form == kNull && m.tagMode == kUntagged) {
      stat = xd_null(ctxt, ASN1EXPL, 0);
    } else if (const OpenBinding* ob = bindingOf(desc, i); ob && ob->segmentsOffset >= 0) {
      stat = decodeOctetsInPlace(ctxt, desc, m, *ob, rec);
    } else if (m.byPointer) {
      // a member held by reference: its record comes from the data heap
      void* target = rtxMemAllocZ(ctxt, m.type->recordSize);
      // The record is zeroed because its decoder may leave the fields of absent members unwritten.
      if (!target) return PUSH(ASN_E_NO_MEM);
      *reinterpret_cast<void**>(at(rec, m.offset)) = target;
      stat = decodeMember(ctxt, desc, m, target);
    } else {
      stat = decodeMember(ctxt, desc, m, at(rec, m.offset));
    }
    if (stat < 0) return PUSH(stat);
    if (m.keepOffset >= 0) {
      // signed material: the member's element exactly as received, its tag included
      auto* kept = reinterpret_cast<ASN1OpenTypeValue*>(at(rec, m.keepOffset));
      // The length is the distance the cursor moved, so memberStart must be taken before the
      // member's tag is read. The octets are copied, so they stay valid apart from the message.
      const uint32_t n = ctxt->byteIndex - memberStart;
      stat = copyBytes(ctxt, ctxt->data + memberStart, n, &kept->data);
      if (stat < 0) return PUSH(stat);
      kept->numocts = n;
    }
    // Required members are counted and optional ones leave a bit. A member with a stored default
    // has neither: its field alone tells its value.
    if (m.presence == kRequired) {
      ++required;
    } else if (m.bit >= 0 && pres) {
      *pres |= 1u << m.bit;
    }
  }
  // Comparing counts is enough to notice that contents ended early: with three required members
  // and contents that stop after two, required is 2 and the record is refused.
  if (required < desc->nRequired) return PUSH(ASN_E_MISSING_REQ);
  stat = xd_endContents(ctxt, start, len);
  if (stat < 0) return PUSH(stat);
  // Open types wait until the members are all read, because finding their object needs the key,
  // which in a SET may come after the value, and the finished presence word.
  if (desc->nOpen) {
    stat = berDecodeOpenTypes(ctxt, desc, rec);
    if (stat < 0) return PUSH(stat);
  }
  return 0;
}

// The constructed bit of an alternative's tag must agree with its encoding: a constructed type
// (or an explicit tag) only in constructed form, a number, OID, BOOLEAN or NULL only in primitive
// form; strings may come in either. So a primitive [0] is never taken for a constructed [0].
bool formAgrees(const Member& m, ASN1Tag tag) {
  const bool cons = (tag & TM_CONS) != 0;
  if (m.tagMode == kExplicit) return cons;
  // An untagged alternative that is itself a CHOICE or an open type falls to the default, as its
  // own decoder reads the tag again.
  switch (m.type->form) {
    case kSequence: case kSet: case kSeqOf: case kSetOf: case kArray: return cons;
    case kBoolean: case kUInt32: case kInt32: case kUInt16: case kBigInt: case kEnum: case kNull:
    case kObjId: return !cons;
    default: return true;
  }
}

int decodeChoice(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  ASN1Tag tag = 0;
  int32_t len = 0;
  // The header is read once to choose the alternative. What happens to it afterwards depends on
  // the alternative: its length is handed down, or the cursor goes back.
  int stat = xd_tag_len(ctxt, &tag, &len);
  if (stat < 0) return PUSH(stat);
  ASN1DepthGuard guard(ctxt);
  if (guard.status() < 0) return PUSH(guard.status());
  // The constructed bit is left out of the comparison and judged separately by formAgrees, since
  // strings may come in both forms.
  const ASN1Tag key = tag & ~TM_CONS;
  int found = -1;
  // The first alternative that matches wins, so the descriptor's order matters when two could
  // accept the same tag.
  for (uint16_t i = 0; i < desc->nMembers && found < 0; ++i) {
    const Member& m = desc->members[i];
    if (m.tagMode != kUntagged) {
      if ((tagWord(m.tagId) & ~TM_CONS) == key && formAgrees(m, tag)) found = i;
      continue;
    }
    // An alternative without listed first tags accepts whatever comes, so it is taken once the
    // earlier ones did not match; alternatives behind it are not reached.
    if (m.nFirst == 0) found = i;
    for (uint8_t k = 0; k < m.nFirst && found < 0; ++k) {
      if ((tagWord(m.first[k]) & ~TM_CONS) == key && formAgrees(m, tag)) found = i;
    }
  }
  if (found < 0) {
    rtErrAddTagParamCtx(ctxt, tag);
    return PUSH(ASN_E_INV_CHOICE);
  }
  const Member& m = desc->members[found];
  void* slot = at(rec, m.offset);
  void* target = slot;
  if (m.byPointer) {
    // A type without a record of its own still gets one octet, so a null result here means lack of
    // memory and the stored reference is not null.
    target = rtxMemAllocZ(ctxt, m.type->recordSize ? m.type->recordSize : 1);
    if (!target) return PUSH(ASN_E_NO_MEM);
  }
  const uint8_t form = m.type->form;
  if (m.tagMode == kExplicit) {
    // The explicit tag's header is already consumed: len belongs to it, and the type inside reads
    // its own header from here.
    uint32_t start = ctxt->byteIndex;
    stat = decodeAny(ctxt, m.type, target, ASN1EXPL, 0);
    if (stat >= 0) stat = xd_endContents(ctxt, start, len);
  } else if (m.tagMode == kUntagged &&
             (form == kChoice || form == kOpenType || form == kOpenField)) {
    // the alternative reads its own tag
    xd_restoreCursor(ctxt, nullptr);
    stat = decodeAny(ctxt, m.type, target, ASN1EXPL, 0);
  } else {
    // The header read above belongs to this alternative, so its type takes only the contents, with
    // the length already known.
    stat = decodeAny(ctxt, m.type, target, ASN1IMPL, len);
  }
  if (stat < 0) return PUSH(stat);
  // Slot and selector change only now, after the decoder succeeded, so a failed alternative is not
  // taken for a chosen one. The index found counts from 0 and the selector from 1.
  if (m.byPointer) *static_cast<void**>(slot) = target;
  *reinterpret_cast<uint32_t*>(at(rec, desc->selOffset)) = static_cast<uint32_t>(found + 1);
  return 0;
}

// Contents of a SEQUENCE OF or SET OF whose header was read.
int decodeList(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, int32_t len) {
  int stat;
  auto* list = static_cast<ASN1DList*>(value);
  // The list is reset without releasing what it held, so a filled value must be freed before it is
  // decoded into again.
  rtDListInit(list);
  const TypeDesc* elem = desc->element;
  uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    // The limit is tested before the next element is allocated: with an upper limit of 3, the
    // fourth element meets a count of 3 and ends the decode.
    if (list->count >= 0x7FFFFFFFu || (desc->hasHi && list->count >= desc->hi)) {
      return PUSH(ASN_E_SEQ_OVERFLOW);
    }
    void* e = rtDListAllocNodeAndData(ctxt, elem->recordSize);
    if (!e) return PUSH(ASN_E_NO_MEM);
    stat = decodeAny(ctxt, elem, e, ASN1EXPL, 0);
    if (stat < 0) return PUSH(stat);
    // Appended only after it decoded, so the count and the list cover finished elements and a
    // failing one is not linked in.
    rtDListAppendNode(ctxt, list, e);
  }
  if (desc->hasLo && list->count < desc->lo) {
    rtErrAddTextParam(&ctxt->errInfo, "pvalue->count");
    rtErrAddUIntParam(&ctxt->errInfo, list->count);
    return PUSH(ASN_E_CONSTRAINT);
  }
  stat = xd_endContents(ctxt, start, len);
  return stat < 0 ? PUSH(stat) : 0;
}

// Contents of an array-form SEQUENCE OF whose header was read: counted first, one block.
int decodeArray(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, int32_t len) {
  auto* a = static_cast<ArrayHeader*>(value);
  a->n = 0;
  a->elem = nullptr;
  int count = 0;
  // The count pass walks the contents ahead of the decode to size one block for them; the loop
  // further down then reads the same contents from the start.
  int stat = xd_count(ctxt, len, &count);
  if (stat < 0) return PUSH(stat);
  const uint64_t size = desc->element->recordSize;
  // The product is formed in 64 bits because the allocator takes a 32-bit size. 100,000 records of
  // 50,000 octets make 5,000,000,000, which would wrap to 705,032,704 and give a block far too
  // small.
  if (count < 0 || uint64_t(count) * size > 0xFFFFFFF0u) return PUSH(ASN_E_NO_MEM);
  void* block = nullptr;
  // Empty contents leave a null block with a count of 0, a pair that encodeArray and freeAny
  // accept.
  if (count > 0) {
    block = rtxMemAllocZ(ctxt, static_cast<uint32_t>(count * size));
    if (!block) return PUSH(ASN_E_NO_MEM);
  }
  a->elem = block;
  uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    // The block holds exactly count records, so this test is what keeps the writes inside it,
    // whatever the second walk finds.
    if (a->n >= static_cast<uint32_t>(count) || (desc->hasHi && a->n >= desc->hi)) {
      return PUSH(ASN_E_SEQ_OVERFLOW);
    }
    stat = decodeAny(ctxt, desc->element, static_cast<uint8_t*>(block) + a->n * size, ASN1EXPL, 0);
    if (stat < 0) return PUSH(stat);
    // The count rises after each finished element. When one fails, freeAny walks only those
    // completed before it.
    ++a->n;
  }
  if (desc->hasLo && a->n < desc->lo) {
    rtErrAddTextParam(&ctxt->errInfo, "pvalue->n");
    rtErrAddUIntParam(&ctxt->errInfo, a->n);
    return PUSH(ASN_E_CONSTRAINT);
  }
  stat = xd_endContents(ctxt, start, len);
  return stat < 0 ? PUSH(stat) : 0;
}

// The length matters only under implicit tagging, where the caller has read the header. The cases
// leave their code in stat and break, so errors meet in one place at the end.
int decodePrimitive(ASN1RunContext* ctxt, const TypeDesc* desc, void* v, ASN1Tagging tagging,
                    int32_t len) {
  int stat = 0;
  switch (desc->form) {
    case kBoolean:
      stat = xd_boolean(ctxt, static_cast<uint8_t*>(v), tagging, len);
      break;
    case kUInt32:
    case kInt32:
    case kUInt16:
    case kEnum: {
      if (desc->form == kInt32) {
        stat = xd_integer(ctxt, static_cast<int32_t*>(v), tagging, len);
      } else if (desc->form == kUInt16) {
        stat = xd_uint16(ctxt, static_cast<uint16_t*>(v), tagging, len);
      } else if (desc->form == kEnum) {
        stat = xd_enum(ctxt, static_cast<uint32_t*>(v), tagging, len);
      } else {
        stat = xd_unsigned(ctxt, static_cast<uint32_t*>(v), tagging, len);
      }
      if (stat < 0) break;
      // The checks run on the value already stored, so on an error the record holds the refused
      // number and must not be used.
      int64_t n = readInteger(desc, v);
      if (desc->form == kEnum && !berEnumValue(desc, n)) {
        rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
        stat = ASN_E_INV_ENUM;
        break;
      }
      stat = checkBounds(ctxt, desc, n, "*pvalue");
      break;
    }
    case kBigInt: stat = xd_bigint(ctxt, static_cast<const char**>(v), tagging, len); break;
    case kNull: stat = xd_null(ctxt, tagging, len); break;
    case kObjId: stat = xd_objid(ctxt, static_cast<ASN1ObjIdValue*>(v), tagging, len); break;
    case kOctStr: {
      auto* o = static_cast<ASN1OctStrValue*>(v);
      stat = xd_octstr(ctxt, &o->data, &o->numocts, tagging, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, o->numocts, "pvalue->numocts");
      break;
    }
    case kBitStr: {
      auto* b = static_cast<ASN1BitStrValue*>(v);
      stat = xd_bitstr(ctxt, &b->data, &b->numbits, tagging, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, b->numbits, "pvalue->numbits");
      break;
    }
    case kBitStrFixed: {
      auto* b = static_cast<FixedBits<1>*>(v);
      // The room is given in whole octets' worth of bits: a capacity of 9 becomes (9 + 7) / 8 * 8
      // = 16, matching the two octets the inline array needs. A string of 12 bits therefore fits
      // the storage but fails the exact comparison with 9 that follows.
      uint32_t bits = (desc->capacity + 7) / 8 * 8;
      stat = xd_bitstr_s(ctxt, b->data, &bits, tagging, len);
      if (stat < 0) break;
      b->numbits = bits;
      if (bits > desc->capacity) {
        stat = ASN_E_STR_OVERFLOW;
        break;
      }
      stat = checkBounds(ctxt, desc, bits, "pvalue->numbits");
      break;
    }
    case kOctStrFixed: {
      auto* o = static_cast<FixedOcts<1>*>(v);
      // Goes in as the room available and comes back as the number of octets read, which must then
      // equal the capacity.
      uint32_t n = desc->capacity;
      stat = xd_octstr_s(ctxt, o->data, &n, tagging, len);
      if (stat < 0) break;
      o->numocts = n;
      if (n != desc->capacity) {
        rtErrAddTextParam(&ctxt->errInfo, "pvalue->numocts");
        rtErrAddUIntParam(&ctxt->errInfo, n);
        stat = ASN_E_CONSTRAINT;
      }
      break;
    }
    case kCharStr: {
      auto* text = static_cast<const char**>(v);
      uint32_t n = 0;
      stat = xd_charstrn(ctxt, text, &n, tagging, desc->stringTag, len);
      // The length n comes from the encoding, not from searching for a terminator, so it still
      // counts octets behind an embedded NUL.
      if (stat < 0) break;
      // A text held NUL-terminated cannot carry a NUL: reject it rather than cut the value.
      if (std::memchr(*text, 0, n) != nullptr) {
        stat = ASN_E_INV_CHAR;
        break;
      }
      // charCount stops at the first NUL, so it gives the true length only after the check above.
      stat = checkBounds(ctxt, desc, charCount(desc, *text), "*pvalue");
      break;
    }
    case kBMPStr: {
      auto* s = static_cast<ASN1BMPStrValue*>(v);
      stat = xd_16BitCharStr(ctxt, s, tagging, ASN_ID_BMPString, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, s->nchars, "pvalue->nchars");
      break;
    }
    case kUnivStr: {
      auto* s = static_cast<ASN1UnivStrValue*>(v);
      stat = xd_32BitCharStr(ctxt, s, tagging, ASN_ID_UniversalString, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, s->nchars, "pvalue->nchars");
      break;
    }
    case kOpenType: {
      auto* o = static_cast<ASN1OpenTypeValue*>(v);
      // The whole element at the cursor is taken, tag included, so tagging and len are not used.
      stat = xd_OpenType(ctxt, &o->data, &o->numocts);
      break;
    }
    case kOpenField: {
      auto* o = static_cast<ASN1OpenTypeField*>(v);
      // Only the octets are taken at this stage. berDecodeOpenTypes fills the decoded pointer
      // later, when the key is known, and a null one means that the value exists as octets alone.
      o->decoded = nullptr;
      stat = xd_OpenType(ctxt, &o->data, &o->numocts);
      break;
    }
    default:
      stat = ASN_E_INV_PARAM;
  }
  return stat < 0 ? PUSH(stat) : 0;
}

// The encoding of a value just decoded from start, kept in its record as received.
int keepEncoding(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, uint32_t start) {
  // Must run right after the value's decoder, because the cursor marks the end of the encoding.
  // The octets are copied, so they do not depend on the message buffer.
  auto* kept = reinterpret_cast<ASN1OpenTypeValue*>(at(value, desc->encOffset));
  int stat = copyBytes(ctxt, ctxt->data + start, ctxt->byteIndex - start, &kept->data);
  if (stat < 0) return PUSH(stat);
  kept->numocts = ctxt->byteIndex - start;
  return 0;
}

int decodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, ASN1Tagging tagging,
              int32_t len) {
  if (desc->form == kChoice) {
    const uint32_t start = ctxt->byteIndex;
    int stat;
    // The type's own tag is read only when it has one and the caller did not already replace it.
    // In other cases the alternative's tag comes first and decodeChoice reads it.
    if (desc->id && tagging) {
      // a tagged CHOICE type: its own tag, then the alternative inside it
      stat = xd_match1(ctxt, desc->id, &len);
      if (stat < 0) return PUSH(stat);
      // The tag around the CHOICE counts as a nesting level of its own, besides the one that
      // decodeChoice enters.
      ASN1DepthGuard guard(ctxt);
      if (guard.status() < 0) return PUSH(guard.status());
      const uint32_t inner = ctxt->byteIndex;
      stat = decodeChoice(ctxt, desc, value);
      if (stat >= 0) stat = xd_endContents(ctxt, inner, len);
    } else {
      stat = decodeChoice(ctxt, desc, value);
    }
    if (stat < 0) return PUSH(stat);
    return desc->encOffset < 0 ? 0 : keepEncoding(ctxt, desc, value, start);
  }
  // Primitive forms contain no further members, so they enter no nesting level and keep no
  // encoding.
  if (desc->form != kSequence && desc->form != kSet && desc->form != kSeqOf && desc->form != kSetOf &&
      desc->form != kArray) {
    return decodePrimitive(ctxt, desc, value, tagging, len);
  }
  const uint32_t start = ctxt->byteIndex;
  if (tagging) {
    // The length passed in is overwritten by the one in the type's own header. Under implicit
    // tagging this step is skipped and the caller's length stands.
    int stat = xd_match1(ctxt, desc->id, &len);
    if (stat < 0) return PUSH(stat);
  }
  // Entered before the contents are walked, so deeply nested input stops at the context's limit
  // and not at the end of the stack.
  ASN1DepthGuard guard(ctxt);
  if (guard.status() < 0) return PUSH(guard.status());
  int stat = desc->form == kSeqOf || desc->form == kSetOf ? decodeList(ctxt, desc, value, len)
             : desc->form == kArray                    ? decodeArray(ctxt, desc, value, len)
                                                       : decodeSequence(ctxt, desc, value, len);
  if (stat < 0 || desc->encOffset < 0) return stat;
  // signed material: the value's encoding exactly as received (with its own tag when it read it)
  return keepEncoding(ctxt, desc, value, start);
}

// ---------------------------------------------------------------------------------------------
// Free and copy
// ---------------------------------------------------------------------------------------------

void freeHeap(ASN1RunContext* ctxt, const void* block) {
  // The cast is needed because decoded fields point to const octets although the heap owns the
  // blocks.
  if (block) rtHeapFree(&ctxt->dataHeap, const_cast<void*>(block));
}

void freeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* v);

void freeSequence(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  // The presence word decides which fields are looked at; the decoder does not fill the field of
  // an absent optional member, so its pointers must not be followed.
  uint32_t pres = presenceOf(desc, rec);
  if (desc->encOffset >= 0) freeAny(ctxt, &d_OpenType, at(rec, desc->encOffset));
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    if (!memberPresent(m, pres)) continue;
    void* field = at(rec, m.offset);
    const OpenBinding* ob = bindingOf(desc, i);
    if (ob && ob->carrier == 2) {
      // The key can be read even when its member came earlier in this loop, because freeAny leaves
      // OIDs as they are.
      const auto* key =
          reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob->key].offset));
      const ASN1InformationObject* obj = ob->lookup(key);
      for (ASN1DListNode* n = static_cast<ASN1DList*>(field)->head; n; n = n->next) {
        auto* view = static_cast<ASN1OpenTypeField*>(n->data);
        // The decoded value is released by its object, the one that knows its type. The list's
        // octets and nodes follow in the general free at the end of the loop.
        if (obj && view->decoded) obj->freeValue(ctxt, view);
        view->decoded = nullptr;
      }
    } else if (ob) {
      const auto* key =
          reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob->key].offset));
      const ASN1InformationObject* obj = ob->lookup(key);
      auto* view = ob->carrier == 0 ? static_cast<ASN1OpenTypeField*>(field)
                                    : reinterpret_cast<ASN1OpenTypeField*>(at(rec, ob->viewOffset));
      if (obj && view->decoded) {
        obj->freeValue(ctxt, view);
      }
      view->decoded = nullptr;
      if (ob->carrier == 1) {
        // The view shares its octets with the OCTET STRING member. Only the pointer is dropped
        // here; the block is freed once, through the member itself, at the end of the loop.
        view->data = nullptr;
        view->numocts = 0;
        // segments lie in the message (or, in a copy, on the heap until the context goes)
        if (ob->segmentsOffset >= 0) *reinterpret_cast<ASN1OpenTypeValue*>(at(rec, ob->segmentsOffset)) = {};
      }
    }
    if (m.keepOffset >= 0) freeAny(ctxt, &d_OpenType, at(rec, m.keepOffset));
    if (m.byPointer) {
      void* p = *static_cast<void**>(field);
      if (p) {
        // What the record refers to is released before the record's own block, since the pointers
        // to it lie inside.
        freeAny(ctxt, m.type, p);
        freeHeap(ctxt, p);
      }
      *static_cast<void**>(field) = nullptr;
      continue;
    }
    freeAny(ctxt, m.type, field);
  }
}

// Releases what a value refers to, not the memory of the value itself, which stays with the
// caller. Pointers are set to null as their blocks go, so the record does not keep addresses of
// freed memory.
void freeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* v) {
  switch (desc->form) {
    case kSequence:
    case kSet:
      freeSequence(ctxt, desc, v);
      break;
    case kChoice: {
      if (desc->encOffset >= 0) freeAny(ctxt, &d_OpenType, at(v, desc->encOffset));
      auto* t = reinterpret_cast<uint32_t*>(at(v, desc->selOffset));
      // A selector out of range means that no alternative was stored, as after a failed decode, so
      // the slot must not be read.
      if (*t < 1 || *t > desc->nMembers) return;
      const Member& m = desc->members[*t - 1];
      void* slot = at(v, m.offset);
      if (m.byPointer) {
        void* p = *static_cast<void**>(slot);
        if (p) {
          freeAny(ctxt, m.type, p);
          freeHeap(ctxt, p);
        }
        *static_cast<void**>(slot) = nullptr;
      } else {
        freeAny(ctxt, m.type, slot);
      }
      *t = 0;
      break;
    }
    case kSeqOf:
    case kSetOf: {
      auto* list = static_cast<ASN1DList*>(v);
      // The elements' contents go first, because rtDListFreeAll takes away the nodes through which
      // they are reached.
      for (ASN1DListNode* n = list->head; n; n = n->next) freeAny(ctxt, desc->element, n->data);
      rtDListFreeAll(ctxt, list);
      break;
    }
    case kArray: {
      auto* a = static_cast<ArrayHeader*>(v);
      const uint32_t size = desc->element->recordSize;
      // The block pointer is tested in the loop condition, so a count without a block makes no
      // pass.
      for (uint32_t i = 0; a->elem && i < a->n; ++i) {
        freeAny(ctxt, desc->element, static_cast<uint8_t*>(a->elem) + uint64_t{i} * size);
      }
      freeHeap(ctxt, a->elem);
      a->elem = nullptr;
      a->n = 0;
      break;
    }
    case kOctStr:
    case kBitStr:
    case kOpenType:
    case kOpenField: {
      auto* o = static_cast<ASN1OctStrValue*>(v);   // same layout for the four forms
      freeHeap(ctxt, o->data);
      o->data = nullptr;
      o->numocts = 0;
      break;
    }
    case kCharStr: {
      auto* text = static_cast<const char**>(v);
      freeHeap(ctxt, *text);
      *text = nullptr;
      break;
    }
    case kBMPStr: {
      auto* s = static_cast<ASN1BMPStrValue*>(v);
      freeHeap(ctxt, s->data);
      s->data = nullptr;
      s->nchars = 0;
      break;
    }
    case kUnivStr: {
      auto* s = static_cast<ASN1UnivStrValue*>(v);
      freeHeap(ctxt, s->data);
      s->data = nullptr;
      s->nchars = 0;
      break;
    }
    default:
      break;   // numbers, OIDs and INTEGER texts (left to the heap)
  }
}

int copyAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst);

// Builds a deep copy: blocks of the destination come from the given context. The destination is
// not released first, so it should hold nothing of its own. When a step fails, the copy is left
// partly filled.
int copySequence(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst) {
  uint32_t pres = presenceOf(desc, src);
  if (desc->encOffset >= 0) {
    int stat = copyAny(ctxt, &d_OpenType, at(src, desc->encOffset), at(dst, desc->encOffset));
    if (stat < 0) return PUSH(stat);
  }
  if (uint32_t* dp = presenceWord(desc, dst)) *dp = pres;
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    // The destination field of an absent member is not written; the copied presence word marks it
    // as absent.
    if (!memberPresent(m, pres)) continue;
    const void* sf = at(src, m.offset);
    void* df = at(dst, m.offset);
    int stat;
    if (m.keepOffset >= 0) {
      stat = copyAny(ctxt, &d_OpenType, at(src, m.keepOffset), at(dst, m.keepOffset));
      if (stat < 0) return PUSH(stat);
    }
    if (m.byPointer) {
      // a member held by reference gets a record of its own; a null reference stays null
      const void* sp = *static_cast<void* const*>(sf);
      void* dp = nullptr;
      if (sp) {
        dp = rtxMemAllocZ(ctxt, m.type->recordSize);
        if (!dp) return PUSH(ASN_E_NO_MEM);
        stat = copyAny(ctxt, m.type, sp, dp);
        if (stat < 0) return PUSH(stat);
      }
      *static_cast<void**>(df) = dp;
      continue;
    }
    stat = copyAny(ctxt, m.type, sf, df);
    if (stat < 0) return PUSH(stat);
    const OpenBinding* ob = bindingOf(desc, i);
    if (!ob) continue;
    // The key is taken from the source because the copy's key member may come later in this loop
    // and not be filled yet.
    const auto* key = reinterpret_cast<const ASN1ObjIdValue*>(at(src, desc->members[ob->key].offset));
    const ASN1InformationObject* obj = ob->lookup(key);
    if (ob->carrier == 2) {
      ASN1DListNode* d = static_cast<ASN1DList*>(df)->head;
      // The list was copied just above with one node for each source node, so walking both
      // together pairs each element with its copy.
      for (ASN1DListNode* n = static_cast<const ASN1DList*>(sf)->head; n && d; n = n->next, d = d->next) {
        auto* dview = static_cast<ASN1OpenTypeField*>(d->data);
        dview->decoded = nullptr;
        if (obj && obj->valueType() && static_cast<const ASN1OpenTypeField*>(n->data)->decoded) {
          stat = obj->copyValue(ctxt, static_cast<const ASN1OpenTypeField*>(n->data), dview);
          if (stat < 0) return PUSH(stat);
        }
      }
      continue;
    }
    const ASN1OpenTypeField* sview;
    ASN1OpenTypeField* dview;
    if (ob->carrier == 0) {
      sview = static_cast<const ASN1OpenTypeField*>(sf);
      dview = static_cast<ASN1OpenTypeField*>(df);
    } else {
      sview = reinterpret_cast<const ASN1OpenTypeField*>(at(src, ob->viewOffset));
      dview = reinterpret_cast<ASN1OpenTypeField*>(at(dst, ob->viewOffset));
      if (ob->segmentsOffset >= 0) {
        stat = copyAny(ctxt, &d_OpenType, at(src, ob->segmentsOffset), at(dst, ob->segmentsOffset));
        if (stat < 0) return PUSH(stat);
      }
      // The view must point to the copy's own octets. Taking the source's view would tie the copy
      // to memory that is freed with the source.
      const auto* oct = static_cast<const ASN1OctStrValue*>(df);
      dview->numocts = oct->numocts;
      dview->data = oct->data;
    }
    // Cleared even when no object is found, so the copy does not share a decoded value with the
    // source and free it a second time.
    dview->decoded = nullptr;
    if (obj && obj->valueType() && sview->decoded) {
      stat = obj->copyValue(ctxt, sview, dview);
      if (stat < 0) return PUSH(stat);
    }
  }
  return 0;
}

int copyAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst) {
  int stat = 0;
  switch (desc->form) {
    case kSequence:
    case kSet:
      return copySequence(ctxt, desc, src, dst);
    case kChoice: {
      if (desc->encOffset >= 0) {
        stat = copyAny(ctxt, &d_OpenType, at(src, desc->encOffset), at(dst, desc->encOffset));
        if (stat < 0) return PUSH(stat);
      }
      uint32_t t = *reinterpret_cast<const uint32_t*>(at(src, desc->selOffset));
      auto* dt = reinterpret_cast<uint32_t*>(at(dst, desc->selOffset));
      *dt = 0;
      // A CHOICE with nothing selected copies successfully as one with nothing selected. The
      // selector was zeroed above and is set only after the alternative is copied, so a failure
      // leaves no half-filled choice in force.
      if (t < 1 || t > desc->nMembers) return 0;
      const Member& m = desc->members[t - 1];
      const void* sslot = at(src, m.offset);
      void* dslot = at(dst, m.offset);
      if (m.byPointer) {
        const void* sp = *static_cast<void* const*>(sslot);
        void* dp = nullptr;
        if (sp) {
          dp = rtxMemAllocZ(ctxt, m.type->recordSize ? m.type->recordSize : 1);
          if (!dp) return PUSH(ASN_E_NO_MEM);
          stat = copyAny(ctxt, m.type, sp, dp);
          if (stat < 0) return PUSH(stat);
        }
        *static_cast<void**>(dslot) = dp;
      } else {
        stat = copyAny(ctxt, m.type, sslot, dslot);
        if (stat < 0) return PUSH(stat);
      }
      *dt = t;
      return 0;
    }
    case kSeqOf:
    case kSetOf: {
      const auto* sl = static_cast<const ASN1DList*>(src);
      auto* dl = static_cast<ASN1DList*>(dst);
      rtDListInit(dl);
      for (ASN1DListNode* n = sl->head; n; n = n->next) {
        void* e = rtDListAllocNodeAndData(ctxt, desc->element->recordSize);
        if (!e) return PUSH(ASN_E_NO_MEM);
        stat = copyAny(ctxt, desc->element, n->data, e);
        if (stat < 0) return PUSH(stat);
        rtDListAppendNode(ctxt, dl, e);
      }
      return 0;
    }
    case kArray: {
      const auto* sa = static_cast<const ArrayHeader*>(src);
      auto* da = static_cast<ArrayHeader*>(dst);
      const uint64_t size = desc->element->recordSize;
      da->n = 0;
      da->elem = nullptr;
      if (sa->n == 0 || !sa->elem) return 0;
      // The same ceiling as in decodeArray, as the allocator takes a 32-bit size.
      if (uint64_t{sa->n} * size > 0xFFFFFFF0u) return PUSH(ASN_E_NO_MEM);
      void* block = rtxMemAllocZ(ctxt, static_cast<uint32_t>(sa->n * size));
      if (!block) return PUSH(ASN_E_NO_MEM);
      for (uint32_t i = 0; i < sa->n; ++i) {
        stat = copyAny(ctxt, desc->element, static_cast<const uint8_t*>(sa->elem) + i * size,
                       static_cast<uint8_t*>(block) + i * size);
        if (stat < 0) return PUSH(stat);
      }
      // Block and count are stored after the last element succeeded, so a failed copy shows an
      // empty array.
      da->elem = block;
      da->n = sa->n;
      return 0;
    }
    case kBitStrFixed:
    case kOctStrFixed:
      // Count and contents lie inside the record and hold no pointers, so a plain copy of its
      // recordSize octets is complete.
      std::memcpy(dst, src, desc->recordSize);
      return 0;
    case kBoolean: *static_cast<uint8_t*>(dst) = *static_cast<const uint8_t*>(src); return 0;
    case kUInt32:
    case kInt32:
    case kEnum: std::memcpy(dst, src, 4); return 0;
    case kUInt16: std::memcpy(dst, src, 2); return 0;
    case kNull: return 0;
    case kObjId:
      if (!rtCopyOID(ctxt, static_cast<const ASN1ObjIdValue*>(src), static_cast<ASN1ObjIdValue*>(dst)))
        return PUSH(ASN_E_INV_OBJID);
      return 0;
    case kBigInt:
    case kCharStr: {
      const char* s = *static_cast<const char* const*>(src);
      auto* d = static_cast<const char**>(dst);
      *d = nullptr;
      // A null text stays null and is not an error in a copy, unlike in encoding.
      if (s && !rtCopyCharStr(ctxt, s, d)) return PUSH(ASN_E_NO_MEM);
      return 0;
    }
    case kBMPStr:
      if (!rtCopyBMPStr(ctxt, static_cast<const ASN1BMPStrValue*>(src), static_cast<ASN1BMPStrValue*>(dst)))
        return PUSH(ASN_E_NO_MEM);
      return 0;
    case kUnivStr:
      if (!rtCopyUnivStr(ctxt, static_cast<const ASN1UnivStrValue*>(src), static_cast<ASN1UnivStrValue*>(dst)))
        return PUSH(ASN_E_NO_MEM);
      return 0;
    case kOctStr:
    case kBitStr:
    case kOpenType:
    case kOpenField: {
      // the four forms start with {u32 count; const u8* data}; bit strings count bits
      const auto* s = static_cast<const ASN1OctStrValue*>(src);
      auto* d = static_cast<ASN1OctStrValue*>(dst);
      // Bit strings count bits, so the octets are rounded up: 12 bits take (12 + 7) / 8 = 2
      // octets.
      uint32_t bytes = desc->form == kBitStr ? (s->numocts + 7) / 8 : s->numocts;
      d->numocts = s->numocts;
      stat = copyBytes(ctxt, s->data, bytes, &d->data);
      if (stat < 0) return PUSH(stat);
      // The decoded value is not followed here, as its type depends on a key outside this field.
      // copySequence, which sees the key, copies it afterwards.
      if (desc->form == kOpenField) static_cast<ASN1OpenTypeField*>(dst)->decoded = nullptr;
      return 0;
    }
    default:
      return PUSH(ASN_E_INV_PARAM);
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Entry points
// ---------------------------------------------------------------------------------------------

int berEncode(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging) {
  // Returns the encoded length or a negative code. The context must already have an encode buffer
  // set; this function does not set one.
  if (!value) return PUSH(ASN_E_INV_PARAM);
  int len = encodeAny(ctxt, desc, value, tagging);
  return len < 0 ? PUSH(len) : len;
}

int berDecode(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, ASN1Tagging tagging,
              int32_t length) {
  // The length counts only with implicit tagging, when the caller has consumed the header;
  // otherwise it is read from the value's own header.
  if (!value) return PUSH(ASN_E_INV_PARAM);
  int stat = decodeAny(ctxt, desc, value, tagging, length);
  return stat < 0 ? PUSH(stat) : 0;
}

void freeValue(ASN1RunContext* ctxt, const TypeDesc* desc, void* value) {
  if (ctxt && value) freeAny(ctxt, desc, value);
}

int copyValue(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst) {
  if (!src || !dst) return PUSH(ASN_E_INV_PARAM);
  // Copying a value onto itself must do nothing: copyAny resets lists and selectors in the
  // destination before it reads the source, which would empty the value.
  if (src == dst) return 0;
  return copyAny(ctxt, desc, src, dst);
}

namespace {

// Decodes one open-type field's bytes through its object (its bytes must be one element).
int decodeOpenField(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1InformationObject* obj,
                    ASN1OpenTypeField* field) {
  field->decoded = nullptr;
  // Without an object that knows the type, the value remains octets and that counts as success, so
  // unknown kinds pass through unchanged.
  if (!obj || !obj->valueType() || field->numocts == 0) return 0;   // unknown: stays bytes
  int stat;
  {
    // The context is shared with the message being decoded, so its buffer is switched to the
    // field's octets only within these braces.
    detail::BufferScope scope(ctxt);
    stat = xd_setBuffer(ctxt, field->data, static_cast<int32_t>(field->numocts), nullptr, nullptr);
    if (stat >= 0) stat = obj->decodeValue(ctxt, field);
    // Octets left over after one element make the field invalid. Nine octets holding an element of
    // seven leave the cursor at 7 and give ASN_E_INV_LEN.
    if (stat >= 0 && ctxt->byteIndex != field->numocts) stat = ASN_E_INV_LEN;
  }
  return stat < 0 ? PUSH(stat) : 0;
}

}  // namespace

int berDecodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  // Works on a record whose members are already filled, as decodeSequence leaves it. The walk
  // follows the binding table, not the member list, so only the open members are touched.
  uint32_t pres = presenceOf(desc, rec);
  for (uint16_t i = 0; i < desc->nOpen; ++i) {
    const OpenBinding& ob = desc->open[i];
    const Member& vm = desc->members[ob.value];
    const auto* key = reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob.key].offset));
    if (ob.carrier == 2) {
      if (!memberPresent(vm, pres)) continue;
      const ASN1InformationObject* obj = ob.lookup(key);
      for (ASN1DListNode* n = reinterpret_cast<ASN1DList*>(at(rec, vm.offset))->head; n; n = n->next) {
        int stat = decodeOpenField(ctxt, desc, obj, static_cast<ASN1OpenTypeField*>(n->data));
        if (stat < 0) return PUSH(stat);
      }
      continue;
    }
    ASN1OpenTypeField* field;
    if (ob.carrier == 0) {
      field = reinterpret_cast<ASN1OpenTypeField*>(at(rec, vm.offset));
    } else {
      field = reinterpret_cast<ASN1OpenTypeField*>(at(rec, ob.viewOffset));
      // The view gets the same octets as the OCTET STRING member, shared and not copied, so
      // ownership stays with the member.
      const auto* oct = reinterpret_cast<const ASN1OctStrValue*>(at(rec, vm.offset));
      field->numocts = oct->numocts;
      field->data = oct->data;
    }
    field->decoded = nullptr;
    // Tested after the decoded pointer was cleared, so an absent member is not left with a stale
    // one.
    if (!memberPresent(vm, pres)) continue;
    int stat = decodeOpenField(ctxt, desc, ob.lookup(key), field);
    if (stat < 0) return PUSH(stat);
  }
  return 0;
}

namespace {

// Re-encodes a decoded open-type value into bytes of the record's own (data heap block).
int refreshOpenField(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1InformationObject* obj,
                     ASN1OpenTypeField* field) {
  // Zero means that nothing was written and the stored octets remain in force; the caller tells a
  // refresh by a positive length.
  if (!obj || !obj->writesValue(field)) return 0;
  const uint8_t* owned = nullptr;
  int len;
  {
    detail::BufferScope scope(ctxt);
    len = xe_setBuffer(ctxt);
    if (len >= 0) len = obj->encodeValue(ctxt, field);
    // The octets are copied out inside the scope, while the scratch encode buffer is still the
    // context's current one.
    if (len >= 0 && copyBytes(ctxt, xe_getBufPtr(ctxt), static_cast<uint32_t>(len), &owned) < 0) {
      len = ASN_E_NO_MEM;
    }
  }
  if (len < 0) return PUSH(len);
  // The field changes only after the encoding succeeded, so a failure leaves its former octets in
  // place.
  field->numocts = static_cast<uint32_t>(len);
  field->data = owned;
  return len;
}

}  // namespace

// Brings the stored octets of open members in line with their decoded values. The result is the
// length of the last field refreshed, 0 when none was, not a total.
int berEncodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  int last = 0;
  uint32_t pres = presenceOf(desc, rec);
  for (uint16_t i = 0; i < desc->nOpen; ++i) {
    const OpenBinding& ob = desc->open[i];
    const Member& vm = desc->members[ob.value];
    if (!memberPresent(vm, pres)) continue;
    const auto* key = reinterpret_cast<const ASN1ObjIdValue*>(at(rec, desc->members[ob.key].offset));
    const ASN1InformationObject* obj = ob.lookup(key);
    if (ob.carrier == 2) {
      for (ASN1DListNode* n = reinterpret_cast<ASN1DList*>(at(rec, vm.offset))->head; n; n = n->next) {
        int len = refreshOpenField(ctxt, desc, obj, static_cast<ASN1OpenTypeField*>(n->data));
        if (len < 0) return PUSH(len);
        if (len > 0) last = len;
      }
      continue;
    }
    auto* field = reinterpret_cast<ASN1OpenTypeField*>(
        ob.carrier == 0 ? at(rec, vm.offset) : at(rec, ob.viewOffset));
    // the scratch buffer is reused by the next encode: the record gets bytes of its own
    int len = refreshOpenField(ctxt, desc, obj, field);
    if (len < 0) return PUSH(len);
    if (len == 0) continue;
    // Member and view must share one block, the arrangement that freeSequence relies on when it
    // frees the octets through the member alone.
    if (ob.carrier == 1) {
      auto* oct = reinterpret_cast<ASN1OctStrValue*>(at(rec, vm.offset));
      oct->numocts = field->numocts;
      oct->data = field->data;
    }
    last = len;
  }
  return last;
}

int octetSegments(const ASN1OpenTypeValue* element, int (*fn)(void* arg, const uint8_t* p, uint32_t n),
                  void* arg) {
  // Parses the raw element without a context, so it can serve octets kept from an earlier decode.
  // Each piece is passed on in place; nothing is gathered or copied.
  const uint8_t* p = element->data;
  const uint8_t* const end = p + element->numocts;
  // identifier and length octets at p (low tag numbers; lengths of up to 4 octets)
  auto header = [&](uint8_t& id, int64_t& len) {
    // False means truncated or unsupported octets. On success p stands at the contents and len is
    // their length, or -1 for the indefinite form.
    if (end - p < 2) return false;
    id = *p++;
    uint8_t o = *p++;
    if (o < 0x80) {
      len = o;
    } else if (o == 0x80) {
      len = -1;
    } else {
      // Long form: the low seven bits tell how many length octets follow, so 82 01 00 gives k = 2
      // and a length of 256.
      int k = o & 0x7F;
      if (k > 4 || end - p < k) return false;
      len = 0;
      while (k--) len = (len << 8) | *p++;
    }
    // A definite length must fit in what remains, which allows the caller to step over the
    // contents without another test.
    return len < 0 || len <= end - p;
  };
  uint8_t id;
  int64_t len;
  if (!header(id, len)) return ASN_E_INV_LEN;
  // A primitive string is one piece, and the callback runs once even when it is empty.
  if (id == ASN_ID_OCTSTR) return len < 0 ? ASN_E_INV_LEN : fn(arg, p, static_cast<uint32_t>(len));
  if (id != (ASN_ID_OCTSTR | 0x20)) return ASN_E_INV_TAG;
  // Traced on 24 80 04 02 61 62 04 01 63 00 00: the callback gets two octets, then one, and the
  // two zero octets end the walk with 0.
  const uint8_t* stop = len < 0 ? end : p + len;
  while (p < stop) {
    if (len < 0 && stop - p >= 2 && p[0] == 0 && p[1] == 0) return 0;
    uint8_t sid;
    int64_t n;
    if (!header(sid, n) || n < 0) return ASN_E_INV_LEN;
    if (sid != ASN_ID_OCTSTR) return ASN_E_INV_TAG;
    int r = fn(arg, p, static_cast<uint32_t>(n));
    // A nonzero result stops the walk and is returned as it is, so the callback can end early with
    // a code of its own.
    if (r != 0) return r;
    p += n;
  }
  // Running out of octets is the normal end for a definite length. An indefinite one should have
  // met its closing zero octets before, so it is an error.
  return len < 0 ? ASN_E_INV_LEN : 0;
}

void releaseRecord(const TypeDesc* desc, void* value) {
  // A negative offset marks a type whose record holds no context reference, so there is nothing to
  // give back.
  if (desc->ctxOffset < 0) return;
  auto** slot = reinterpret_cast<ASN1ContextHolder**>(at(value, desc->ctxOffset));
  ASN1ContextHolder* holder = *slot;
  if (!holder) return;
  // The contents go back to the holder's heap, so they must be freed while the reference is still
  // held. The slot is cleared before the reference is dropped, and a second call then finds null
  // and returns.
  freeAny(&holder->ctxt, desc, value);
  *slot = nullptr;
  rtContextUnref(holder);
}

}  // namespace eng
}  // namespace asn1data
