// Open types of records with object-set bindings: decoding their bytes through the object the key
// selects, writing decoded values back into bytes of the record's own, and walking an OCTET STRING
// received in segments.
#include "asn1/modules/support/asn1engine.h"

#include <cstring>

#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/modules/support/asn1object.h"

namespace asn1data {
namespace eng {

using namespace detail;

namespace {

// Decodes one open-type field's bytes through its object (its bytes must be one element).
int decodeOpenField(ASN1RunContext* ctxt, const TypeDesc* desc, const ASN1InformationObject* obj,
                    ASN1OpenTypeField* field) {
  field->decoded = nullptr;
  if (!obj || !obj->valueType() || field->numocts == 0) return 0;   // unknown: stays bytes
  int stat;
  {
    BufferScope scope(ctxt);
    stat = xd_setBuffer(ctxt, field->data, static_cast<int32_t>(field->numocts), nullptr, nullptr);
    if (stat >= 0) stat = obj->decodeValue(ctxt, field);
    if (stat >= 0 && ctxt->byteIndex != field->numocts) stat = ASN_E_INV_LEN;
  }
  if (stat < 0 && (ctxt->flags & ASN1LENIENTOPENTYPE)) {
    // the bytes stay; what the failed attempt left in the heap goes with the context
    field->decoded = nullptr;
    rtErrReset(&ctxt->errInfo);
    return 0;
  }
  return stat < 0 ? PUSH(stat) : 0;
}

}  // namespace

int berDecodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  uint32_t pres = presenceOf(desc, rec);
  for (uint16_t i = 0; i < desc->nOpen; ++i) {
    const OpenBinding& ob = desc->open[i];
    const Member& vm = desc->members[ob.value];
    if (ob.carrier == Carrier::kList) {
      if (!memberPresent(vm, pres)) continue;
      const ASN1InformationObject* obj = objectOf(desc, ob, rec);
      for (ASN1DListNode* n = reinterpret_cast<ASN1DList*>(at(rec, vm.offset))->head; n; n = n->next) {
        int stat = decodeOpenField(ctxt, desc, obj, static_cast<ASN1OpenTypeField*>(n->data));
        if (stat < 0) return PUSH(stat);
      }
      continue;
    }
    ASN1OpenTypeField* field;
    if (ob.carrier == Carrier::kElement) {
      field = reinterpret_cast<ASN1OpenTypeField*>(at(rec, vm.offset));
    } else {
      field = reinterpret_cast<ASN1OpenTypeField*>(at(rec, ob.viewOffset));
      const auto* oct = reinterpret_cast<const ASN1OctStrValue*>(at(rec, vm.offset));
      field->numocts = oct->numocts;
      field->data = oct->data;
    }
    field->decoded = nullptr;
    if (!memberPresent(vm, pres)) continue;
    int stat = decodeOpenField(ctxt, desc, objectOf(desc, ob, rec), field);
    if (stat < 0) return PUSH(stat);
  }
  return 0;
}

int detail::storeFreshBytes(ASN1RunContext* owner, ASN1OpenTypeField* field, const uint8_t* data, uint32_t n) {
  auto* old = const_cast<uint8_t*>(field->data);
  const bool ownCopy = old && field->numocts > 0 && rtHeapBlockSize(&owner->dataHeap, old) == field->numocts;
  if (ownCopy && n == field->numocts) {
    std::memmove(old, data, n);
    return 0;
  }
  const uint8_t* fresh = nullptr;
  if (copyBytes(owner, data, n, &fresh) < 0) return ASN_E_NO_MEM;
  if (ownCopy) rtxMemFree(owner, old);
  field->data = fresh;
  field->numocts = n;
  return 0;
}

int detail::encodeValueBytes(ASN1RunContext* ctxt, ASN1RunContext* owner, const ASN1InformationObject* obj,
                             ASN1OpenTypeField* field) {
  // the scratch buffer is reused by the next encode: the field gets bytes of its own, and the
  // open types inside the value keep theirs in the same heap
  OwnerScope scope(owner);
  BufferScope buffer(ctxt);
  int len = xe_setBuffer(ctxt);
  if (len < 0) return len;
  len = obj->encodeValue(ctxt, field);
  if (len >= 0 && owner && storeFreshBytes(owner, field, xe_getBufPtr(ctxt), static_cast<uint32_t>(len)) < 0) {
    len = ASN_E_NO_MEM;
  }
  // the scratch buffer goes before the caller's buffer comes back, or every refresh would leave
  // one in the message heap
  rtHeapFree(&ctxt->msgHeap, ctxt->data);
  return len;
}

namespace {

// Re-encodes a decoded open-type value into bytes of the owner's data heap.
int refreshOpenField(ASN1RunContext* ctxt, ASN1RunContext* owner, const TypeDesc* desc,
                     const ASN1InformationObject* obj, ASN1OpenTypeField* field) {
  if (!obj || !obj->writesValue(field)) return 0;
  int len = encodeValueBytes(ctxt, owner, obj, field);
  return len < 0 ? PUSH(len) : len;
}

}  // namespace

int berEncodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  // the fresh bytes belong to the record's owner; with none known the record keeps its bytes (the
  // given context may be an encode buffer's, gone before the record) and the lengths are returned
  ASN1RunContext* owner = recordContext(desc, rec);
  if (!owner) owner = OwnerScope::current();
  int last = 0;
  uint32_t pres = presenceOf(desc, rec);
  for (uint16_t i = 0; i < desc->nOpen; ++i) {
    const OpenBinding& ob = desc->open[i];
    const Member& vm = desc->members[ob.value];
    if (!memberPresent(vm, pres)) continue;
    const ASN1InformationObject* obj = objectOf(desc, ob, rec);
    if (ob.carrier == Carrier::kList) {
      for (ASN1DListNode* n = reinterpret_cast<ASN1DList*>(at(rec, vm.offset))->head; n; n = n->next) {
        int len = refreshOpenField(ctxt, owner, desc, obj, static_cast<ASN1OpenTypeField*>(n->data));
        if (len < 0) return PUSH(len);
        if (len > 0) last = len;
      }
      continue;
    }
    auto* field = reinterpret_cast<ASN1OpenTypeField*>(
        ob.carrier == Carrier::kElement ? at(rec, vm.offset) : at(rec, ob.viewOffset));
    int len = refreshOpenField(ctxt, owner, desc, obj, field);
    if (len < 0) return PUSH(len);
    if (len == 0) continue;
    if (ob.carrier == Carrier::kOctets) {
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
  const uint8_t* p = element->data;
  const uint8_t* const end = p + element->numocts;
  // identifier and length octets at p (low tag numbers; lengths of up to 4 octets)
  auto header = [&](uint8_t& id, int64_t& len) {
    if (end - p < 2) return false;
    id = *p++;
    uint8_t o = *p++;
    if (o < 0x80) {
      len = o;
    } else if (o == 0x80) {
      len = -1;
    } else {
      int k = o & 0x7F;
      if (k > 4 || end - p < k) return false;
      len = 0;
      while (k--) len = (len << 8) | *p++;
    }
    return len < 0 || len <= end - p;
  };
  uint8_t id;
  int64_t len;
  if (!header(id, len)) return ASN_E_INV_LEN;
  if (id == ASN_ID_OCTSTR) return len < 0 ? ASN_E_INV_LEN : fn(arg, p, static_cast<uint32_t>(len));
  if (id != (ASN_ID_OCTSTR | 0x20)) return ASN_E_INV_TAG;
  const uint8_t* stop = len < 0 ? end : p + len;
  while (p < stop) {
    if (len < 0 && stop - p >= 2 && p[0] == 0 && p[1] == 0) return 0;
    uint8_t sid;
    int64_t n;
    if (!header(sid, n) || n < 0) return ASN_E_INV_LEN;
    if (sid != ASN_ID_OCTSTR) return ASN_E_INV_TAG;
    int r = fn(arg, p, static_cast<uint32_t>(n));
    if (r != 0) return r;
    p += n;
  }
  return len < 0 ? ASN_E_INV_LEN : 0;
}

}  // namespace eng
}  // namespace asn1data
