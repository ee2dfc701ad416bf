// BER/DER decoding of generated types, driven by their descriptor tables. The run-time primitives
// read the octets; this file walks the structure.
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

int decodeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, ASN1Tagging tagging,
              int32_t len);

inline bool sameTag(uint8_t a, uint8_t b) { return ((a ^ b) & ~0x20) == 0; }

bool canStart(const Member& m, uint8_t octet) {
  if (m.nFirst == 0) return true;
  for (uint8_t i = 0; i < m.nFirst; ++i) {
    if (sameTag(m.first[i], octet)) return true;
  }
  return false;
}

// A member tagged with a context tag: absent when the tag is not at the cursor, whether it is
// required or not. The tag of a type written inline under a tag is the type's own: such a member
// is untagged, and its decoder checks the tag.
bool contextTagged(const Member& m) {
  return m.tagMode != kUntagged && (m.tagId & 0xC0) == 0x80;
}

// An optional member of a CHOICE type written inline under a context tag of its own: a tag that
// holds none of its alternatives (-11) means the member is absent, and the element is left for the
// next member, whose decoder then reports it.
bool choiceMissIsAbsence(const Member& m, int stat) {
  return stat == ASN_E_INV_CHOICE && m.presence == kOptional && m.tagMode == kUntagged &&
         m.type->form == kChoice && (m.type->id & 0xC0) == 0x80;
}

bool formAgrees(const Member& m, ASN1Tag tag);

// A member of a SET at the identifier octet: its tag, in constructed form when the member is
// written constructed (a primitive [0] is no explicitly tagged [0]: -9 like any other tag).
bool setMemberMatches(const Member& m, uint8_t octet) {
  return canStart(m, octet) && ((octet & 0x20) || formAgrees(m, 0));
}

// A member at the cursor, its own tag (if any) handled here.
int decodeMember(ASN1RunContext* ctxt, const TypeDesc* desc, const Member& m, void* field) {
  int stat;
  if (m.tagMode == kUntagged) {
    stat = decodeAny(ctxt, m.type, field, ASN1EXPL, 0);
    return stat < 0 ? PUSH(stat) : 0;
  }
  int32_t len = 0;
  stat = xd_match1(ctxt, m.tagId, &len);
  if (stat < 0) return PUSH(stat);
  if (m.tagMode == kImplicit) {
    stat = decodeAny(ctxt, m.type, field, ASN1IMPL, len);
    return stat < 0 ? PUSH(stat) : 0;
  }
  uint32_t start = ctxt->byteIndex;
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
  const ASN1InformationObject* obj = objectOf(desc, ob, rec);
  void* field = at(rec, m.offset);
  const uint32_t begin = ctxt->byteIndex;
  int32_t outer = 0;
  int stat = 0;
  if (m.tagMode == kExplicit) stat = xd_match1(ctxt, m.tagId, &outer);
  const uint32_t inner = ctxt->byteIndex;
  if (stat < 0 || (obj && obj->valueType()) || m.tagMode == kImplicit || inner >= ctxt->size ||
      ctxt->data[inner] != (ASN_ID_OCTSTR | 0x20)) {
    ctxt->byteIndex = begin;
    stat = decodeMember(ctxt, desc, m, field);
    return stat < 0 ? PUSH(stat) : 0;
  }
  ASN1Tag tag = 0;
  int32_t len = 0;
  stat = xd_tag_len(ctxt, &tag, &len);
  if (stat >= 0) stat = skipSegments(ctxt, desc, len);
  if (stat < 0) return PUSH(stat);
  segments->data = ctxt->data + inner;
  segments->numocts = ctxt->byteIndex - inner;
  *static_cast<ASN1OctStrValue*>(field) = ASN1OctStrValue{};
  if (m.tagMode == kExplicit) {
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
  if (pres) *pres = 0;
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    if (m.presence == kDefaultBool || m.presence == kDefaultCompare) presetDefault(m, at(rec, m.offset));
  }
  const bool anyOrder = desc->form == kSet;
  uint16_t required = 0, next = 0;
  uint64_t seen = 0;
  while (xd_moreContents(ctxt, start, len)) {
    const uint8_t octet = ctxt->data[ctxt->byteIndex];
    uint16_t i = anyOrder ? 0 : next;
    if (anyOrder) {
      while (i < desc->nMembers && !setMemberMatches(desc->members[i], octet)) ++i;
      if (i == desc->nMembers) {
        rtErrAddTagParamCtx(ctxt, tagWord(octet));
        return PUSH(ASN_E_NOT_IN_SET);
      }
      const uint64_t bit = i < 64 ? uint64_t{1} << i : 0;
      if (seen & bit) return PUSH(ASN_E_SET_DUPL);
      seen |= bit;
    } else {
      // absent optional members are passed over, and so are required members with a context tag
      // (counted missing at the end: -8); a required untagged one is decoded whatever comes
      while (i < desc->nMembers &&
             (desc->members[i].presence != kRequired || contextTagged(desc->members[i])) &&
             !canStart(desc->members[i], octet)) {
        ++i;
      }
      if (i == desc->nMembers) return PUSH(ASN_E_SEQ_OVERFLOW);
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
      if (!target) return PUSH(ASN_E_NO_MEM);
      *reinterpret_cast<void**>(at(rec, m.offset)) = target;
      stat = decodeMember(ctxt, desc, m, target);
    } else {
      stat = decodeMember(ctxt, desc, m, at(rec, m.offset));
      if (!anyOrder && choiceMissIsAbsence(m, stat)) {
        ctxt->byteIndex = memberStart;
        rtErrReset(&ctxt->errInfo);
        continue;
      }
    }
    if (stat < 0) return PUSH(stat);
    if (m.keepOffset >= 0) {
      // signed material: the member's element exactly as received, its tag included
      auto* kept = reinterpret_cast<ASN1OpenTypeValue*>(at(rec, m.keepOffset));
      const uint32_t n = ctxt->byteIndex - memberStart;
      stat = copyBytes(ctxt, ctxt->data + memberStart, n, &kept->data);
      if (stat < 0) return PUSH(stat);
      kept->numocts = n;
    }
    if (m.presence == kRequired) {
      ++required;
    } else if (m.bit >= 0 && pres) {
      *pres |= 1u << m.bit;
    }
  }
  if (required < desc->nRequired) return PUSH(ASN_E_MISSING_REQ);
  stat = xd_endContents(ctxt, start, len);
  if (stat < 0) return PUSH(stat);
  if (desc->nOpen) {
    stat = berDecodeOpenTypes(ctxt, desc, rec);
    if (stat < 0) return PUSH(stat);
  }
  return 0;
}

// An alternative is chosen by its whole tag, the constructed bit included, as the encoder writes
// it: a constructed type (or an explicit tag) in constructed form, every primitive type (strings
// too) in primitive form. So a primitive [0] is never taken for a constructed [0], and a
// constructed [1] matches no IA5String alternative: -11 with the tag, like any unknown tag.
bool formAgrees(const Member& m, ASN1Tag tag) {
  const bool cons = (tag & TM_CONS) != 0;
  if (m.tagMode == kExplicit) return cons;
  switch (m.type->form) {
    case kSequence: case kSet: case kSeqOf: case kSetOf: case kArray: return cons;
    case kBoolean: case kUInt32: case kInt32: case kUInt16: case kBigInt: case kEnum: case kNull:
    case kObjId: case kCharStr: case kBMPStr: case kUnivStr: case kOctStr: case kBitStr:
    case kOctStrFixed: case kBitStrFixed: return !cons;
    case kChoice: case kOpenType: case kOpenField: return true;
  }
  return true;
}

int decodeChoice(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  ASN1Tag tag = 0;
  int32_t len = 0;
  int stat = xd_tag_len(ctxt, &tag, &len);
  if (stat < 0) return PUSH(stat);
  ASN1DepthGuard guard(ctxt);
  if (guard.status() < 0) return PUSH(guard.status());
  const ASN1Tag key = tag & ~TM_CONS;
  int found = -1;
  for (uint16_t i = 0; i < desc->nMembers && found < 0; ++i) {
    const Member& m = desc->members[i];
    if (m.tagMode != kUntagged) {
      if ((tagWord(m.tagId) & ~TM_CONS) == key && formAgrees(m, tag)) found = i;
      continue;
    }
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
    target = rtxMemAllocZ(ctxt, m.type->recordSize ? m.type->recordSize : 1);
    if (!target) return PUSH(ASN_E_NO_MEM);
  }
  const Form form = m.type->form;
  if (m.tagMode == kExplicit) {
    uint32_t start = ctxt->byteIndex;
    stat = decodeAny(ctxt, m.type, target, ASN1EXPL, 0);
    if (stat >= 0) stat = xd_endContents(ctxt, start, len);
  } else if (m.tagMode == kUntagged &&
             (form == kChoice || form == kOpenType || form == kOpenField)) {
    // the alternative reads its own tag
    xd_restoreCursor(ctxt, nullptr);
    stat = decodeAny(ctxt, m.type, target, ASN1EXPL, 0);
  } else {
    stat = decodeAny(ctxt, m.type, target, ASN1IMPL, len);
  }
  if (stat < 0) return PUSH(stat);
  if (m.byPointer) *static_cast<void**>(slot) = target;
  *reinterpret_cast<uint32_t*>(at(rec, desc->selOffset)) = static_cast<uint32_t>(found + 1);
  return 0;
}

// Contents of a SEQUENCE OF or SET OF whose header was read.
int decodeList(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, int32_t len) {
  int stat;
  auto* list = static_cast<ASN1DList*>(value);
  rtDListInit(list);
  const TypeDesc* elem = desc->element;
  uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    if (list->count >= 0x7FFFFFFFu || (desc->hasHi && list->count >= desc->hi)) {
      return PUSH(ASN_E_SEQ_OVERFLOW);
    }
    void* e = rtDListAllocNodeAndData(ctxt, elem->recordSize);
    if (!e) return PUSH(ASN_E_NO_MEM);
    stat = decodeAny(ctxt, elem, e, ASN1EXPL, 0);
    if (stat < 0) return PUSH(stat);
    rtDListAppendNode(ctxt, list, e);
  }
  stat = checkMinCount(ctxt, desc, list->count, "pvalue->count");
  if (stat >= 0) stat = xd_endContents(ctxt, start, len);
  return stat < 0 ? PUSH(stat) : 0;
}

// Contents of an array-form SEQUENCE OF whose header was read: counted first, one block.
int decodeArray(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, int32_t len) {
  auto* a = static_cast<ArrayHeader*>(value);
  a->n = 0;
  a->elem = nullptr;
  int count = 0;
  int stat = xd_count(ctxt, len, &count);
  if (stat < 0) return PUSH(stat);
  const uint64_t size = desc->element->recordSize;
  if (count < 0 || uint64_t(count) * size > 0xFFFFFFF0u) return PUSH(ASN_E_NO_MEM);
  void* block = nullptr;
  if (count > 0) {
    block = rtxMemAllocZ(ctxt, static_cast<uint32_t>(count * size));
    if (!block) return PUSH(ASN_E_NO_MEM);
  }
  a->elem = block;
  uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    if (a->n >= static_cast<uint32_t>(count) || (desc->hasHi && a->n >= desc->hi)) {
      return PUSH(ASN_E_SEQ_OVERFLOW);
    }
    stat = decodeAny(ctxt, desc->element, static_cast<uint8_t*>(block) + a->n * size, ASN1EXPL, 0);
    if (stat < 0) return PUSH(stat);
    ++a->n;
  }
  stat = checkMinCount(ctxt, desc, a->n, "pvalue->n");
  if (stat >= 0) stat = xd_endContents(ctxt, start, len);
  return stat < 0 ? PUSH(stat) : 0;
}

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
      int64_t n = readInteger(desc, v);
      if (desc->form == kEnum && !berEnumValue(desc, n)) {
        rtErrAddIntParam(&ctxt->errInfo, static_cast<int>(n));
        stat = ASN_E_INV_ENUM;
        break;
      }
      stat = checkNumber(ctxt, desc, n);
      break;
    }
    case kBigInt: stat = xd_bigint(ctxt, static_cast<const char**>(v), tagging, len); break;
    case kNull: stat = xd_null(ctxt, tagging, len); break;
    case kObjId: stat = xd_objid(ctxt, static_cast<ASN1ObjIdValue*>(v), tagging, len); break;
    case kOctStr: {
      auto* o = static_cast<ASN1OctStrValue*>(v);
      stat = xd_octstr(ctxt, &o->data, &o->numocts, tagging, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, o->numocts, FieldText(desc, "numocts"));
      break;
    }
    case kBitStr: {
      auto* b = static_cast<ASN1BitStrValue*>(v);
      stat = xd_bitstr(ctxt, &b->data, &b->numbits, tagging, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, b->numbits, FieldText(desc, "numbits"));
      break;
    }
    case kBitStrFixed: {
      auto* b = static_cast<FixedBits<1>*>(v);
      uint32_t bits = (desc->capacity + 7) / 8 * 8;
      stat = xd_bitstr_s(ctxt, b->data, &bits, tagging, len);
      if (stat < 0) break;
      b->numbits = bits;
      if (bits > desc->capacity) {
        stat = ASN_E_STR_OVERFLOW;
        break;
      }
      stat = checkBounds(ctxt, desc, bits, FieldText(desc, "numbits"));
      break;
    }
    case kOctStrFixed: {
      auto* o = static_cast<FixedOcts<1>*>(v);
      uint32_t n = desc->capacity;
      stat = xd_octstr_s(ctxt, o->data, &n, tagging, len);
      if (stat < 0) break;
      o->numocts = n;
      stat = checkFixedCount(ctxt, desc, n, FieldText(desc, "numocts"));
      break;
    }
    case kCharStr: {
      auto* text = static_cast<const char**>(v);
      uint32_t n = 0;
      stat = xd_charstrn(ctxt, text, &n, tagging, desc->stringTag, len);
      if (stat < 0) break;
      // A text held NUL-terminated cannot carry a NUL: reject it rather than cut the value.
      if (std::memchr(*text, 0, n) != nullptr) {
        stat = ASN_E_INV_CHAR;
        break;
      }
      stat = checkBounds(ctxt, desc, charCount(desc, *text), FieldText(desc, nullptr));
      break;
    }
    case kBMPStr: {
      auto* s = static_cast<ASN1BMPStrValue*>(v);
      stat = xd_16BitCharStr(ctxt, s, tagging, ASN_ID_BMPString, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, s->nchars, FieldText(desc, "nchars"));
      break;
    }
    case kUnivStr: {
      auto* s = static_cast<ASN1UnivStrValue*>(v);
      stat = xd_32BitCharStr(ctxt, s, tagging, ASN_ID_UniversalString, len);
      if (stat >= 0) stat = checkBounds(ctxt, desc, s->nchars, FieldText(desc, "nchars"));
      break;
    }
    case kOpenType: {
      auto* o = static_cast<ASN1OpenTypeValue*>(v);
      stat = xd_OpenType(ctxt, &o->data, &o->numocts);
      break;
    }
    case kOpenField: {
      auto* o = static_cast<ASN1OpenTypeField*>(v);
      o->decoded = nullptr;
      stat = xd_OpenType(ctxt, &o->data, &o->numocts);
      break;
    }
    case kSequence: case kSet: case kSeqOf: case kSetOf: case kChoice: case kArray:
      stat = ASN_E_INV_PARAM;   // decodeAny walks these
      break;
  }
  return stat < 0 ? PUSH(stat) : 0;
}

// The encoding of a value just decoded from start, kept in its record as received.
int keepEncoding(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, uint32_t start) {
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
    if (desc->id && tagging) {
      // a tagged CHOICE type: its own tag, then the alternative inside it
      stat = xd_match1(ctxt, desc->id, &len);
      if (stat < 0) return PUSH(stat);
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
  if (!isConstructed(desc->form)) return decodePrimitive(ctxt, desc, value, tagging, len);
  const uint32_t start = ctxt->byteIndex;
  if (tagging) {
    int stat = xd_match1(ctxt, desc->id, &len);
    if (stat < 0) return PUSH(stat);
  }
  ASN1DepthGuard guard(ctxt);
  if (guard.status() < 0) return PUSH(guard.status());
  int stat = desc->form == kSeqOf || desc->form == kSetOf ? decodeList(ctxt, desc, value, len)
             : desc->form == kArray                    ? decodeArray(ctxt, desc, value, len)
                                                       : decodeSequence(ctxt, desc, value, len);
  if (stat < 0 || desc->encOffset < 0) return stat;
  // signed material: the value's encoding exactly as received (with its own tag when it read it)
  return keepEncoding(ctxt, desc, value, start);
}

}  // namespace

int berDecode(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, ASN1Tagging tagging,
              int32_t length) {
  if (!value) return PUSH(ASN_E_INV_PARAM);
  int stat = decodeAny(ctxt, desc, value, tagging, length);
  return stat < 0 ? PUSH(stat) : 0;
}

}  // namespace eng
}  // namespace asn1data
