// BER/DER encoding of generated types, driven by their descriptor tables: members are written
// from the last to the first (the run-time's encode buffer grows towards its start), each
// under its tag; SET OF elements are sorted as DER wants.
#include "asn1/modules/support/asn1engine.h"

#include <cstring>

#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/modules/support/asn1object.h"

namespace asn1data {
namespace eng {

namespace {

using namespace detail;

int encodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging);
int encodeForm(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging);

// Contents of total octets just written, under the type's own tag when tagging asks for it.
int withOwnTag(ASN1RunContext* ctxt, const TypeDesc* desc, ASN1Tagging tagging, int total) {
  if (!tagging) return total;
  int len = xe_tag_len(ctxt, tagWord(desc->id), total);
  return len < 0 ? PUSH(len) : len;
}

// The element of an open type: the decoded value through its object, else the stored bytes.
int encodeOpenElement(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1OpenTypeField* field,
                      const ASN1InformationObject* obj) {
  if (obj && obj->writesValue(field)) return obj->encodeValue(ctxt, field);
  int len = xe_OpenType(ctxt, field->data, field->numocts);
  return len < 0 ? PUSH(len) : len;
}

int encodeList(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging,
               const ASN1InformationObject* obj = nullptr, bool openElements = false);

// The len octets just written from an open type's value become its stored bytes, so the record
// says what was written. They go to the data heap of the record's owner (see OwnerScope), which
// lives as long as the record; with no owner known the record keeps its old bytes, never a pointer
// into a heap that may go first (the encode buffer's). Returns len or a negative status.
int keepWrittenBytes(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1OpenTypeField* field, int len) {
  ASN1RunContext* owner = OwnerScope::current();
  if (!owner || len <= 0) return len;
  auto* mutableField = const_cast<ASN1OpenTypeField*>(field);   // encoding updates the record's bytes
  if (storeFreshBytes(owner, mutableField, xe_getBufPtr(ctxt), static_cast<uint32_t>(len)) < 0) {
    return PUSH(ASN_E_NO_MEM);
  }
  return len;
}

// The element of an open type, its written bytes kept as the field's when they came from a value.
int encodeOpenRefreshed(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1OpenTypeField* field,
                        const ASN1InformationObject* obj) {
  int len = encodeOpenElement(ctxt, desc, field, obj);
  if (len > 0 && obj && obj->writesValue(field)) len = keepWrittenBytes(ctxt, desc, field, len);
  return len;
}

int encodeMember(ASN1RunContext* ctxt, const TypeDesc* desc, uint16_t index, const void* rec,
                 const void* fieldPtr) {
  const Member& m = desc->members[index];
  const OpenBinding* ob = bindingOf(desc, index);
  int len = 0;
  if (ob) {
    const ASN1InformationObject* obj = objectOf(desc, *ob, rec);
    if (ob->carrier == Carrier::kElement) {
      len = encodeOpenRefreshed(ctxt, desc, static_cast<const ASN1OpenTypeField*>(fieldPtr), obj);
    } else if (ob->carrier == Carrier::kList) {
      len = encodeList(ctxt, m.type, fieldPtr, m.tagMode == kImplicit ? ASN1IMPL : ASN1EXPL, obj, true);
    } else {
      const auto* view = reinterpret_cast<const ASN1OpenTypeField*>(at(rec, ob->viewOffset));
      if (obj && obj->writesValue(view)) {
        len = obj->encodeValue(ctxt, view);
        if (len > 0 && OwnerScope::current()) {
          // the carrier and its view both hold the fresh element
          len = keepWrittenBytes(ctxt, desc, view, len);
          auto* oct = const_cast<ASN1OctStrValue*>(static_cast<const ASN1OctStrValue*>(fieldPtr));
          oct->numocts = view->numocts;
          oct->data = view->data;
        }
        if (len >= 0 && m.tagMode != kImplicit) len = xe_tag_len(ctxt, ASN_ID_OCTSTR, len);
      } else if (const auto* segs = ob->segmentsOffset >= 0
                                        ? reinterpret_cast<const ASN1OpenTypeValue*>(at(rec, ob->segmentsOffset))
                                        : nullptr;
                 segs && segs->numocts && !static_cast<const ASN1OctStrValue*>(fieldPtr)->numocts) {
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
  if (m.byPointer) {
    fieldPtr = *static_cast<void* const*>(fieldPtr);
    if (!fieldPtr) return PUSH(ASN_E_INV_VALUE);
  }
  switch (m.tagMode) {
    case kImplicit:
      len = encodeAny(ctxt, m.type, fieldPtr, ASN1IMPL);
      if (len >= 0) len = xe_tag_len(ctxt, tagWord(m.tagId), len);
      break;
    case kExplicit:
      len = encodeAny(ctxt, m.type, fieldPtr, ASN1EXPL);
      if (len >= 0) len = xe_tag_len(ctxt, tagWord(m.tagId), len);
      break;
    case kUntagged:
      len = encodeAny(ctxt, m.type, fieldPtr, ASN1EXPL);
      break;
  }
  return len < 0 ? PUSH(len) : len;
}

int encodeSequence(ASN1RunContext* ctxt, const TypeDesc* desc, const void* rec,
                   ASN1Tagging tagging) {
  uint32_t pres = presenceOf(desc, rec);
  int total = 0;
  for (int i = desc->nMembers - 1; i >= 0; --i) {
    const Member& m = desc->members[i];
    const void* field = at(rec, m.offset);
    switch (m.presence) {
      case kOptional:
      case kDefaultBit:
        if (!memberPresent(m, pres)) continue;
        break;
      case kDefaultBool:   // the stored octet: a received 0xFF for DEFAULT TRUE is written again
        if (*static_cast<const uint8_t*>(field) == static_cast<uint8_t>(m.defaultValue)) continue;
        break;
      case kDefaultCompare:
        if (holdsDefault(ctxt, m, field)) continue;
        break;
      case kRequired:
        // a required untagged open type without its element would be written as nothing at all
        if (m.tagMode == kUntagged && (m.type->form == kOpenType || m.type->form == kOpenField) &&
            static_cast<const ASN1OpenTypeValue*>(field)->numocts == 0 &&
            !(bindingOf(desc, i) && static_cast<const ASN1OpenTypeField*>(field)->decoded)) {
          rtErrAddTextParam(&ctxt->errInfo, m.name);
          return PUSH(ASN_E_MISSING_REQ);
        }
        break;
    }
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
  return withOwnTag(ctxt, desc, tagging, total);
}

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
  const auto* list = static_cast<const ASN1DList*>(value);
  auto element = [&](const void* data) {
    return openElements ? encodeOpenRefreshed(ctxt, desc, static_cast<const ASN1OpenTypeField*>(data), obj)
                        : encodeAny(ctxt, desc->element, data, ASN1EXPL);
  };
  int stat = checkBounds(ctxt, desc, list->count, "pvalue->count");
  if (stat < 0) return PUSH(stat);
  int total = 0;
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
  return withOwnTag(ctxt, desc, tagging, total);
}

int encodeArray(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value,
                ASN1Tagging tagging) {
  const auto* a = static_cast<const ArrayHeader*>(value);
  if ((desc->hasLo && a->n < desc->lo) || (desc->hasHi && a->n > desc->hi) || a->n > 0x7FFFFFFFu ||
      (a->n && !a->elem)) {
    rtErrAddTextParam(&ctxt->errInfo, "pvalue->n");
    rtErrAddUIntParam(&ctxt->errInfo, a->n);
    return PUSH(ASN_E_CONSTRAINT);
  }
  const uint32_t size = desc->element->recordSize;
  int total = 0;
  for (uint32_t i = a->n; i-- > 0;) {
    int len = encodeAny(ctxt, desc->element, static_cast<const uint8_t*>(a->elem) + uint64_t{i} * size, ASN1EXPL);
    if (len < 0) return PUSH(len);
    total += len;
  }
  return withOwnTag(ctxt, desc, tagging, total);
}

int encodePrimitive(ASN1RunContext* ctxt, const TypeDesc* desc, const void* v,
                    ASN1Tagging tagging) {
  int len = 0;
  switch (desc->form) {
    case kBoolean: {
      uint8_t b = *static_cast<const uint8_t*>(v) ? 0xFF : 0;
      len = xe_boolean(ctxt, &b, tagging);
      break;
    }
    case kUInt32:
    case kInt32:
    case kUInt16:
    case kEnum: {
      int64_t n = readInteger(desc, v);
      if (desc->form == kEnum && !berEnumValue(desc, n)) {
        rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
        return PUSH(ASN_E_INV_ENUM);
      }
      int stat = checkNumber(ctxt, desc, n);
      if (stat < 0) return PUSH(stat);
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
      int stat = checkBounds(ctxt, desc, o->numocts, FieldText(desc, "numocts"));
      if (stat < 0) return PUSH(stat);
      len = xe_octstr(ctxt, o->data, o->numocts, tagging);
      break;
    }
    case kBitStr: {
      const auto* b = static_cast<const ASN1BitStrValue*>(v);
      int stat = checkBounds(ctxt, desc, b->numbits, FieldText(desc, "numbits"));
      if (stat < 0) return PUSH(stat);
      // xe_bitstr writes nothing for counted bits without data; a member written as nothing
      // would leave its container without it, so a value record that says so is refused.
      if (b->numbits > 0 && b->data == nullptr) return PUSH(ASN_E_INV_VALUE);
      len = xe_bitstr(ctxt, b->data, b->numbits, tagging);
      break;
    }
    case kBitStrFixed: {
      const auto* b = static_cast<const FixedBits<1>*>(v);   // count, then the inline bits
      if (b->numbits > desc->capacity) return PUSH(ASN_E_STR_OVERFLOW);
      int stat = checkBounds(ctxt, desc, b->numbits, FieldText(desc, "numbits"));
      if (stat < 0) return PUSH(stat);
      len = xe_bitstr(ctxt, b->data, b->numbits, tagging);
      break;
    }
    case kOctStrFixed: {
      const auto* o = static_cast<const FixedOcts<1>*>(v);
      int stat = checkFixedCount(ctxt, desc, o->numocts, FieldText(desc, "numocts"));
      if (stat < 0) return PUSH(stat);
      len = xe_octstr(ctxt, o->data, o->numocts, tagging);
      break;
    }
    case kCharStr: {
      const char* text = *static_cast<const char* const*>(v);
      if (!text) return PUSH(ASN_E_INV_VALUE);
      int stat = checkBounds(ctxt, desc, charCount(desc, text), FieldText(desc, nullptr));
      if (stat < 0) return PUSH(stat);
      len = xe_charstr(ctxt, text, tagging, desc->stringTag);
      break;
    }
    case kBMPStr: {
      const auto* s = static_cast<const ASN1BMPStrValue*>(v);
      int stat = checkBounds(ctxt, desc, s->nchars, FieldText(desc, "nchars"));
      if (stat < 0) return PUSH(stat);
      len = xe_16BitCharStr(ctxt, s, tagging, ASN_ID_BMPString);
      break;
    }
    case kUnivStr: {
      const auto* s = static_cast<const ASN1UnivStrValue*>(v);
      int stat = checkBounds(ctxt, desc, s->nchars, FieldText(desc, "nchars"));
      if (stat < 0) return PUSH(stat);
      len = xe_32BitCharStr(ctxt, s, tagging, ASN_ID_UniversalString);
      break;
    }
    case kOpenType:
    case kOpenField: {
      const auto* o = static_cast<const ASN1OpenTypeValue*>(v);
      len = xe_OpenType(ctxt, o->data, o->numocts);
      break;
    }
    case kSequence: case kSet: case kSeqOf: case kSetOf: case kChoice: case kArray:
      return PUSH(ASN_E_INV_PARAM);   // encodeAny walks these
  }
  return len < 0 ? PUSH(len) : len;
}

int encodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value,
              ASN1Tagging tagging) {
  if (desc->ctxOffset < 0) return encodeForm(ctxt, desc, value, tagging);
  OwnerScope owner(desc, value);   // a record with a context of its own owns what lies inside
  return encodeForm(ctxt, desc, value, tagging);
}

int encodeForm(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value,
               ASN1Tagging tagging) {
  switch (desc->form) {
    case kSequence:
    case kSet: return encodeSequence(ctxt, desc, value, tagging);
    case kChoice: {
      int len = encodeChoice(ctxt, desc, value);
      if (len < 0 || !desc->id || !tagging) return len;
      // a tagged CHOICE type: its own tag around the alternative
      len = xe_tag_len(ctxt, tagWord(desc->id), len);
      return len < 0 ? PUSH(len) : len;
    }
    case kSeqOf:
    case kSetOf: return encodeList(ctxt, desc, value, tagging);
    case kArray: return encodeArray(ctxt, desc, value, tagging);
    case kBoolean: case kUInt32: case kInt32: case kUInt16: case kBigInt: case kEnum: case kNull:
    case kObjId: case kOctStr: case kBitStr: case kCharStr: case kBMPStr: case kUnivStr:
    case kOpenType: case kOpenField: case kBitStrFixed: case kOctStrFixed:
      return encodePrimitive(ctxt, desc, value, tagging);
  }
  return PUSH(ASN_E_INV_PARAM);
}

}  // namespace

int berEncode(ASN1RunContext* ctxt, const TypeDesc* desc, const void* value, ASN1Tagging tagging) {
  if (!value) return PUSH(ASN_E_INV_PARAM);
  int len = encodeAny(ctxt, desc, value, tagging);
  return len < 0 ? PUSH(len) : len;
}

}  // namespace eng
}  // namespace asn1data
