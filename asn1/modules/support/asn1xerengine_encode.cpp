// XER encoding of generated types from their descriptors. An open type is written as the element
// of its decoded value when it has one, else as the hexadecimal of its BER bytes.
#include <cstring>
#include <string>

#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/modules/support/asn1object.h"
#include "asn1/runtime/asn1xer.h"

namespace asn1data {
namespace eng {

namespace {

using namespace detail;

// Returns the first match in table order, or null when the type has no named numbers or none
// equals v. xerAny takes null as the signal to write the number itself or, for an enumeration that
// has names, to refuse the value.
const char* namedIdentifier(const TypeDesc* desc, int64_t v) {
  for (uint16_t i = 0; i < desc->nNamed; ++i) {
    if (desc->named[i].value == v) return desc->named[i].name;
  }
  return nullptr;
}

// The identifier of the named number that a big-integer text equals, or null.
const char* namedBigInt(ASN1RunContext* ctxt, const TypeDesc* desc, const char* text) {
  // The text may stand for a number too large for int64_t, so it is not parsed. Each named value
  // is turned into decimal text instead, and the two are compared as big integers.
  for (uint16_t i = 0; i < desc->nNamed; ++i) {
    const std::string number = std::to_string(desc->named[i].value);
    if (rtBigIntStrCompare(ctxt, text, number.c_str()) == 0) return desc->named[i].name;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Encoding
// ---------------------------------------------------------------------------------------------

int xerAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* v, const char* name);

// A null or empty name means no wrapping element: nothing is written and 0 is returned. xerLevel
// rises only after the start tag succeeds, so a failed start leaves it unchanged.
int startElem(ASN1RunContext* ctxt, const char* name) {
  if (!name || !*name) return 0;
  int stat = xerEncStartElement(ctxt, name);
  if (stat >= 0) ++ctxt->xerLevel;
  return stat;
}

// Must be given the same name as the matching startElem. An empty name skips both halves, which
// keeps xerLevel balanced, and the level drops before the end tag is written.
int endElem(ASN1RunContext* ctxt, const char* name) {
  if (!name || !*name) return 0;
  --ctxt->xerLevel;
  return xerEncEndElement(ctxt, name);
}

// An open type: the decoded value's own element, or the BER bytes in hexadecimal.
int xerOpen(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1OpenTypeField* view,
            const ASN1InformationObject* obj, const uint8_t* bytes, uint32_t n, const char* name) {
  int stat;
  // The decoded form needs all four: an object, a value type on it, a view and a decoded value. If
  // one is absent, the octets are written in hexadecimal under the same name.
  if (obj && obj->valueType() && view && view->decoded) {
    if ((stat = startElem(ctxt, name)) < 0) return PUSH(stat);
    // The null name makes xerAny use the value type's own xerName, so the result is two nested
    // elements: the member's name outside, the type's name inside.
    stat = xerAny(ctxt, obj->xerType(), view->decoded, nullptr);
    if (stat < 0) return PUSH(stat);
    stat = endElem(ctxt, name);
  } else {
    stat = xerEncOctStr(ctxt, n, bytes, name);
  }
  return stat < 0 ? PUSH(stat) : 0;
}

// An OCTET STRING received in segments and referenced in the message (OpenBinding::segmentsOffset):
// its segments joined into one octet run, written as hexadecimal like any OCTET STRING.
int xerSegments(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1OpenTypeValue* segs, const char* name) {
  // The segments are walked twice, first to add up their lengths and then to write them. The sum
  // is 64-bit, so many 32-bit lengths can be added without wrapping.
  uint64_t total = 0;
  int stat = octetSegments(segs, [](void* arg, const uint8_t*, uint32_t n) {
    *static_cast<uint64_t*>(arg) += n;
    return 0;
  }, &total);
  if (stat < 0) return PUSH(stat);
  // With no octets in any segment, the ordinary OCTET STRING encoder writes the empty value, and
  // the second walk is not made.
  if (total == 0) {
    stat = xerEncOctStr(ctxt, 0, nullptr, name);
    return stat < 0 ? PUSH(stat) : 0;
  }
  if ((stat = xerEncStartElement(ctxt, name)) < 0) return PUSH(stat);
  // Each segment's hexadecimal follows the previous one inside a single element. Segments of 2 and
  // 3 octets therefore read as one run of 5, with no trace of the split.
  stat = octetSegments(segs, [](void* arg, const uint8_t* p, uint32_t n) {
    int r = xerEncHexStrValue(static_cast<ASN1RunContext*>(arg), n, p);
    return r < 0 ? r : 0;
  }, ctxt);
  if (stat < 0) return PUSH(stat);
  stat = xerEncEndElement(ctxt, name);
  return stat < 0 ? PUSH(stat) : 0;
}

int xerSequence(ASN1RunContext* ctxt, const TypeDesc* desc, const void* rec, const char* name) {
  int stat = startElem(ctxt, name);
  if (stat < 0) return PUSH(stat);
  uint32_t pres = presenceOf(desc, rec);
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    const void* field = at(rec, m.offset);
    // A negative bit marks a member without a presence flag, which is not skipped here. Otherwise
    // the flag is tested in the mask: bit 2 tests 0x4, and a clear flag omits the member before
    // its field is read.
    if (m.bit >= 0 && !(pres & (1u << m.bit))) continue;
    // A value equal to its default is left out of the output. With a default of 1, a stored 1
    // writes nothing and a stored 0 writes the element.
    if (m.presence == kDefaultBool &&
        *static_cast<const uint8_t*>(field) == static_cast<uint8_t>(m.defaultValue)) {
      continue;
    }
    if (m.presence == kDefaultCompare && holdsDefault(ctxt, m, field)) continue;
    const OpenBinding* ob = bindingOf(desc, i);
    if (ob && ob->carrier == Carrier::kList) {
      // a list of open types: each value's own element, or OPEN_TYPE holding its BER in hex
      const ASN1InformationObject* obj = objectOf(desc, *ob, rec);
      if ((stat = startElem(ctxt, m.name)) < 0) return PUSH(stat);
      for (ASN1DListNode* n = static_cast<const ASN1DList*>(field)->head; n; n = n->next) {
        const auto* value = static_cast<const ASN1OpenTypeField*>(n->data);
        // The choice is made for each entry, so one list can mix decoded elements with hexadecimal
        // ones.
        if (obj && obj->valueType() && value->decoded) {
          stat = xerAny(ctxt, obj->xerType(), value->decoded, nullptr);
        } else {
          stat = xerEncOctStr(ctxt, value->numocts, value->data, kOpenTypeElement);
        }
        if (stat < 0) return PUSH(stat);
      }
      stat = endElem(ctxt, m.name);
    } else if (ob) {
      const ASN1InformationObject* obj = objectOf(desc, *ob, rec);
      // For kElement the field itself is the open type record, with its decoded pointer inside.
      // For the other carriers the view sits elsewhere in the record, at viewOffset, while the
      // octets are still read from the field.
      const auto* view = reinterpret_cast<const ASN1OpenTypeField*>(
          ob->carrier == Carrier::kElement ? field : at(rec, ob->viewOffset));
      const auto* bytes = static_cast<const ASN1OctStrValue*>(field);
      const auto* segs = ob->segmentsOffset >= 0
                             ? reinterpret_cast<const ASN1OpenTypeValue*>(at(rec, ob->segmentsOffset))
                             : nullptr;
      // Segments are used only when the field holds no contiguous octets. This path then skips
      // xerOpen, so the value is written as hexadecimal. A negative segmentsOffset means the
      // binding has no segments.
      if (segs && segs->numocts > 0 && bytes->numocts == 0) {
        stat = xerSegments(ctxt, desc, segs, m.name);
        if (stat < 0) return PUSH(stat);
        continue;
      }
      stat = xerOpen(ctxt, desc, view, obj, bytes->data, bytes->numocts, m.name);
    } else if (m.byPointer) {
      // The field holds a pointer to the value, so it is followed once. A null pointer here ends
      // in ASN_E_INV_VALUE from xerAny.
      stat = xerAny(ctxt, m.type, *static_cast<void* const*>(field), m.name);
    } else {
      stat = xerAny(ctxt, m.type, field, m.name);
    }
    if (stat < 0) return PUSH(stat);
  }
  stat = endElem(ctxt, name);
  return stat < 0 ? PUSH(stat) : 0;
}

// A null name and an empty one differ: null is replaced by the type's xerName, while empty reaches
// startElem and suppresses the wrapper of a constructed type. Errors are pushed at every level on
// the way out, and success is reduced to 0.
int xerAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* v, const char* name) {
  if (!v) return PUSH(ASN_E_INV_VALUE);
  if (!name) name = desc->xerName;
  int stat = 0;
  switch (desc->form) {
    case kSequence:
    case kSet:
      return xerSequence(ctxt, desc, v, name);
    case kChoice: {
      uint32_t t = *reinterpret_cast<const uint32_t*>(at(v, desc->selOffset));
      // The selector counts from 1, so 3 picks members[2]. Zero, meaning nothing chosen, and
      // values past the last alternative are refused before any tag is written.
      if (t < 1 || t > desc->nMembers) return PUSH(ASN_E_INV_CHOICE);
      const Member& m = desc->members[t - 1];
      const void* slot = at(v, m.offset);
      if ((stat = startElem(ctxt, name)) < 0) return PUSH(stat);
      stat = xerAny(ctxt, m.type, m.byPointer ? *static_cast<void* const*>(slot) : slot, m.name);
      if (stat < 0) return PUSH(stat);
      stat = endElem(ctxt, name);
      break;
    }
    case kSeqOf:
    case kSetOf: {
      const auto* list = static_cast<const ASN1DList*>(v);
      // The size bounds are checked before the start tag, so a list of the wrong length writes
      // nothing of its own.
      if ((desc->hasLo && list->count < desc->lo) || (desc->hasHi && list->count > desc->hi)) {
        rtErrAddTextParam(&ctxt->errInfo, "pvalue->count");
        rtErrAddUIntParam(&ctxt->errInfo, list->count);
        return PUSH(ASN_E_CONSTRAINT);
      }
      if ((stat = startElem(ctxt, name)) < 0) return PUSH(stat);
      // entries are named by their type; a CHOICE entry is its alternative's element alone
      const char* entry = desc->element->form == kChoice ? "" : desc->element->xerName;
      // A CHOICE entry gets an empty name rather than null, because null would bring its xerName
      // back as a wrapper.
      for (ASN1DListNode* n = list->head; n; n = n->next) {
        stat = xerAny(ctxt, desc->element, n->data, entry);
        if (stat < 0) return PUSH(stat);
      }
      stat = endElem(ctxt, name);
      break;
    }
    case kArray: {
      const auto* a = static_cast<const ArrayHeader*>(v);
      // A non-zero count with a null element pointer is refused along with the size errors. A zero
      // count with a null pointer passes if the bounds allow it, and gives an empty element.
      if ((desc->hasLo && a->n < desc->lo) || (desc->hasHi && a->n > desc->hi) || (a->n && !a->elem)) {
        rtErrAddTextParam(&ctxt->errInfo, "pvalue->n");
        rtErrAddUIntParam(&ctxt->errInfo, a->n);
        return PUSH(ASN_E_CONSTRAINT);
      }
      if ((stat = startElem(ctxt, name)) < 0) return PUSH(stat);
      for (uint32_t i = 0; i < a->n; ++i) {
        // Elements lie side by side, recordSize octets apart. The offset is computed in 64 bits:
        // index 70000 with a 70000-octet record gives 4,900,000,000, which would wrap in 32 bits.
        stat = xerAny(ctxt, desc->element,
                      static_cast<const uint8_t*>(a->elem) + uint64_t{i} * desc->element->recordSize,
                      desc->element->xerName);
        if (stat < 0) return PUSH(stat);
      }
      stat = endElem(ctxt, name);
      break;
    }
    case kBitStrFixed: {
      // FixedBits<1> serves as a view of a record of any capacity, so the real limit has to come
      // from the descriptor. The check precedes the read of data.
      const auto* b = static_cast<const FixedBits<1>*>(v);
      if (b->numbits > desc->capacity) return PUSH(ASN_E_STR_OVERFLOW);
      stat = xerEncBitStr(ctxt, b->numbits, b->data, name);
      break;
    }
    case kOctStrFixed: {
      const auto* o = static_cast<const FixedOcts<1>*>(v);
      stat = checkFixedCount(ctxt, desc, o->numocts, FieldText(desc, "numocts"));
      if (stat >= 0) stat = xerEncOctStr(ctxt, o->numocts, o->data, name);
      break;
    }
    case kBoolean: stat = xerEncBool(ctxt, *static_cast<const uint8_t*>(v) != 0, name); break;
    case kUInt32:
    case kInt32:
    case kUInt16:
    case kEnum: {
      // All four forms are widened to int64_t, so one name lookup serves signed and unsigned
      // values alike.
      int64_t n = readInteger(desc, v);
      if (const char* ident = namedIdentifier(desc, n)) {
        stat = xerEncNamedValue(ctxt, ident, name);
      } else if (desc->form == kEnum && desc->nNamed) {
        rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
        return PUSH(ASN_E_INV_ENUM);
      } else if (desc->form == kInt32) {
        stat = xerEncInt(ctxt, static_cast<int32_t>(n), name);
      } else {
        stat = xerEncUInt(ctxt, static_cast<uint32_t>(n), name);
      }
      break;
    }
    case kBigInt: {
      // The record stores a pointer to the text, so v is the address of that pointer. A null text
      // skips the name search and is handed to xerEncBigInt.
      const char* text = *static_cast<const char* const*>(v);
      if (const char* ident = text ? namedBigInt(ctxt, desc, text) : nullptr) {
        stat = xerEncNamedValue(ctxt, ident, name);
      } else {
        stat = xerEncBigInt(ctxt, text, name);
      }
      break;
    }
    case kNull: stat = xerEncNull(ctxt, name); break;
    case kObjId: stat = xerEncObjId(ctxt, static_cast<const ASN1ObjIdValue*>(v), name); break;
    case kOctStr: {
      const auto* o = static_cast<const ASN1OctStrValue*>(v);
      stat = xerEncOctStr(ctxt, o->numocts, o->data, name);
      break;
    }
    case kBitStr: {
      const auto* b = static_cast<const ASN1BitStrValue*>(v);
      stat = xerEncBitStr(ctxt, b->numbits, b->data, name);
      break;
    }
    case kCharStr: {
      const char* text = *static_cast<const char* const*>(v);
      if (!text) return PUSH(ASN_E_INV_VALUE);
      // the size bound holds in XER as in BER; a member's text is named by its field there too
      const int64_t chars = charCount(desc, text);
      if ((desc->hasLo && chars < desc->lo) || (desc->hasHi && chars > desc->hi)) {
        const FieldText field(desc, nullptr);
        rtErrAddTextParam(&ctxt->errInfo, desc->field ? static_cast<const char*>(field) : "value");
        rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(chars));
        return PUSH(ASN_E_CONSTRAINT);
      }
      if (desc->stringTag == ASN_ID_UTF8String) {
        stat = xerEncAscCharStr(ctxt, text, name);
        break;
      }
      // 8-bit strings: one character per octet
      if ((stat = xerEncStartElement(ctxt, name)) < 0) break;
      // The cast keeps octets above 127 positive: 0xE9 is passed as 233, not as a negative number
      // where char is signed. The loop stops at the first failure, and the end tag is then not
      // written.
      for (const char* p = text; *p && stat >= 0; ++p) stat = xerEncChar(ctxt, static_cast<uint8_t>(*p));
      if (stat >= 0) stat = xerEncEndElement(ctxt, name);
      break;
    }
    case kBMPStr: stat = xerEncBMPStr(ctxt, static_cast<const ASN1BMPStrValue*>(v), name); break;
    case kUnivStr: stat = xerEncUnivStr(ctxt, static_cast<const ASN1UnivStrValue*>(v), name); break;
    case kOpenType:
    // Reached when an open type is encoded without a member binding, so there is no object to name
    // a type and the octets are written in hexadecimal.
    case kOpenField: {
      const auto* o = static_cast<const ASN1OpenTypeValue*>(v);
      stat = xerEncOctStr(ctxt, o->numocts, o->data, name);
      break;
    }
  }
  return stat < 0 ? PUSH(stat) : 0;
}

}  // namespace

// A null elemName selects the type's own xerName. The result is 0 or a negative status; positive
// statuses from the runtime are not passed on.
int xerEncode(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, const char* elemName) {
  int stat = xerAny(ctxt, desc, value, elemName);
  return stat < 0 ? PUSH(stat) : 0;
}

int xerEncodeOpenTypes(ASN1RunContext*, const TypeDesc*, void*) {
  // XER writes an open type from its decoded value directly (xerOpen): nothing to prepare.
  return 0;
}

}  // namespace eng
}  // namespace asn1data
