// Freeing and deep copying of generated values, driven by their descriptor tables: every block a
// value owns on the context's data heap, open-type values decoded through their objects included.
#include "asn1/modules/support/asn1engine.h"

#include <cstring>

#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/modules/support/asn1object.h"

namespace asn1data {
namespace eng {

namespace {

using namespace detail;

// The pointer is const because records hold their data as pointers to const. A null block is
// skipped, so callers pass fields that were never filled without testing them first.
void freeHeap(ASN1RunContext* ctxt, const void* block) {
  if (block) rtHeapFree(&ctxt->dataHeap, const_cast<void*>(block));
}

// Releases what v holds and leaves the storage of v itself alone. Whoever allocated that storage
// by reference frees it afterwards, as the byPointer branches below do.
void freeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* v);

// BMPString and UniversalString values: {nchars, data}.
template <class Chars>
void freeChars(ASN1RunContext* ctxt, void* v) {
  auto* s = static_cast<Chars*>(v);
  freeHeap(ctxt, s->data);
  s->data = nullptr;
  s->nchars = 0;
}

// Presence is read once before the walk, and the fields of absent members are not touched. The
// presence word itself is left as it was, so the record still names its members afterwards, now
// with emptied fields.
void freeSequence(ASN1RunContext* ctxt, const TypeDesc* desc, void* rec) {
  uint32_t pres = presenceOf(desc, rec);
  if (desc->encOffset >= 0) freeAny(ctxt, &d_OpenType, at(rec, desc->encOffset));
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    if (!memberPresent(m, pres)) continue;
    void* field = at(rec, m.offset);
    const OpenBinding* ob = bindingOf(desc, i);
    if (ob && ob->carrier == Carrier::kList) {
      // objectOf is handed rec when the members before this one have already been freed. OIDs,
      // INTEGER texts and inline numbers held directly in the record keep their contents through
      // freeAny, so they can still be read at this point.
      const ASN1InformationObject* obj = objectOf(desc, *ob, rec);
      for (ASN1DListNode* n = static_cast<ASN1DList*>(field)->head; n; n = n->next) {
        auto* view = static_cast<ASN1OpenTypeField*>(n->data);
        // The decoded value has to go now, while its view still exists: the freeAny call at the
        // end of the loop body releases the list nodes together with the views in them. Without an
        // object the pointer is only dropped, and its memory stays with the heap.
        if (obj && view->decoded) obj->freeValue(ctxt, view);
        view->decoded = nullptr;
      }
    } else if (ob) {
      const ASN1InformationObject* obj = objectOf(desc, *ob, rec);
      auto* view = ob->carrier == Carrier::kElement ? static_cast<ASN1OpenTypeField*>(field)
                                    : reinterpret_cast<ASN1OpenTypeField*>(at(rec, ob->viewOffset));
      if (obj && view->decoded) {
        obj->freeValue(ctxt, view);
      }
      view->decoded = nullptr;
      // For an octet string carrier the view shares the carrier's block, as copySequence sets it
      // up, so its pointer is cleared without a free. The block is released once, through the
      // member itself in the freeAny call below. Freeing it here too would release the same block
      // twice.
      if (ob->carrier == Carrier::kOctets) {
        view->data = nullptr;
        view->numocts = 0;
        // segments lie in the message (or, in a copy, on the heap until the context goes)
        if (ob->segmentsOffset >= 0) *reinterpret_cast<ASN1OpenTypeValue*>(at(rec, ob->segmentsOffset)) = {};
      }
    }
    if (m.keepOffset >= 0) freeAny(ctxt, &d_OpenType, at(rec, m.keepOffset));
    // The contents go first, then the record that held them, then the slot is nulled. Reversing
    // the first two steps would read pointers out of a freed record.
    if (m.byPointer) {
      void* p = *static_cast<void**>(field);
      if (p) {
        freeAny(ctxt, m.type, p);
        freeHeap(ctxt, p);
      }
      *static_cast<void**>(field) = nullptr;
      continue;
    }
    freeAny(ctxt, m.type, field);
  }
}

// Pointers and counts are zeroed as their blocks are released, so freeing the same value again
// finds nothing to release there. The recursion follows the descriptor: containers come back here
// for each element or chosen member.
void freeAny(ASN1RunContext* ctxt, const TypeDesc* desc, void* v) {
  switch (desc->form) {
    case kSequence:
    case kSet:
      freeSequence(ctxt, desc, v);
      break;
    case kChoice: {
      if (desc->encOffset >= 0) freeAny(ctxt, &d_OpenType, at(v, desc->encOffset));
      auto* t = reinterpret_cast<uint32_t*>(at(v, desc->selOffset));
      // The selector counts from 1. With three alternatives, 3 picks members[2], while 0 and 4
      // return here because no slot belongs to them. After a free the selector becomes 0, which
      // takes this same exit next time.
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
      // Only what the elements hold is released in this pass. The nodes must survive it, since
      // n->next is read after each call, and rtDListFreeAll then takes the list itself.
      for (ASN1DListNode* n = list->head; n; n = n->next) freeAny(ctxt, desc->element, n->data);
      rtDListFreeAll(ctxt, list);
      break;
    }
    case kArray: {
      auto* a = static_cast<ArrayHeader*>(v);
      const uint32_t size = desc->element->recordSize;
      // The elem test guards a header with a count but no block. Elements lie back to back in one
      // block, so with a recordSize of 40 element 3 starts at byte 120, and a single free
      // afterwards covers them all.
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
      // A kOpenField also has a decoded pointer, which is not handled here: for bound members
      // freeSequence has already released it through the object.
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
    case kBMPStr: freeChars<ASN1BMPStrValue>(ctxt, v); break;
    case kUnivStr: freeChars<ASN1UnivStrValue>(ctxt, v); break;
    case kBoolean: case kUInt32: case kInt32: case kUInt16: case kEnum: case kNull:
    case kBitStrFixed: case kOctStrFixed:
      break;   // held inline
    case kBigInt: case kObjId:
      break;   // INTEGER texts and OIDs are left to the heap
  }
}

// Writes over dst without freeing what it held, so dst must not own anything that is still needed.
// A negative status can leave dst partly filled, with the blocks made so far still on the heap of
// ctxt.
int copyAny(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst);

int copySequence(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst) {
  uint32_t pres = presenceOf(desc, src);
  if (desc->encOffset >= 0) {
    int stat = copyAny(ctxt, &d_OpenType, at(src, desc->encOffset), at(dst, desc->encOffset));
    if (stat < 0) return PUSH(stat);
  }
  // A type without presence bits has no such word, and then there is nothing to set.
  if (uint32_t* dp = presenceWord(desc, dst)) *dp = pres;
  for (uint16_t i = 0; i < desc->nMembers; ++i) {
    const Member& m = desc->members[i];
    // The fields of an absent member stay as they were in dst, so they mean nothing unless the
    // presence word says otherwise.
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
        // Zeroed memory matters because copyAny skips absent members: their fields in the new
        // record then read as null or 0 and not as leftovers.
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
    // The object is looked up in src, since the members of dst after this one are not copied yet.
    const ASN1InformationObject* obj = objectOf(desc, *ob, src);
    if (ob->carrier == Carrier::kList) {
      ASN1DListNode* d = static_cast<ASN1DList*>(df)->head;
      // The two lists can be walked in step because copyAny has just appended one node to the copy
      // for each source node, in the same order.
      for (ASN1DListNode* n = static_cast<const ASN1DList*>(sf)->head; n && d; n = n->next, d = d->next) {
        auto* dview = static_cast<ASN1OpenTypeField*>(d->data);
        dview->decoded = nullptr;
        // Without an object that knows the value's type, the copy carries the encoded bytes only
        // and its decoded pointer stays null. It must not share the source's decoded value, which
        // the source's owner will free.
        if (obj && obj->valueType() && static_cast<const ASN1OpenTypeField*>(n->data)->decoded) {
          stat = obj->copyValue(ctxt, static_cast<const ASN1OpenTypeField*>(n->data), dview);
          if (stat < 0) return PUSH(stat);
        }
      }
      continue;
    }
    const ASN1OpenTypeField* sview;
    ASN1OpenTypeField* dview;
    if (ob->carrier == Carrier::kElement) {
      sview = static_cast<const ASN1OpenTypeField*>(sf);
      dview = static_cast<ASN1OpenTypeField*>(df);
    } else {
      sview = reinterpret_cast<const ASN1OpenTypeField*>(at(src, ob->viewOffset));
      dview = reinterpret_cast<ASN1OpenTypeField*>(at(dst, ob->viewOffset));
      if (ob->segmentsOffset >= 0) {
        stat = copyAny(ctxt, &d_OpenType, at(src, ob->segmentsOffset), at(dst, ob->segmentsOffset));
        if (stat < 0) return PUSH(stat);
      }
      // The view must point at the octets just copied into dst, not at the source's. Carrier and
      // view then share one block, which is what freeSequence relies on.
      const auto* oct = static_cast<const ASN1OctStrValue*>(df);
      dview->numocts = oct->numocts;
      dview->data = oct->data;
    }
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
      // a number outside the alternatives is copied alone: nothing is held under it
      *dt = t;
      // For a valid number the selector is held at 0 while the alternative is copied and is set to
      // t only at the end. A copy that fails midway therefore reads as having no alternative, and
      // freeAny leaves its slot alone.
      if (t < 1 || t > desc->nMembers) return 0;
      *dt = 0;
      const Member& m = desc->members[t - 1];
      const void* sslot = at(src, m.offset);
      void* dslot = at(dst, m.offset);
      if (m.byPointer) {
        const void* sp = *static_cast<void* const*>(sslot);
        void* dp = nullptr;
        if (sp) {
          // A type whose recordSize is 0 still gets one byte, so the request is never for an empty
          // block.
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
        // The element joins the list only after its copy succeeded, so on failure the list holds
        // complete elements only.
        rtDListAppendNode(ctxt, dl, e);
      }
      return 0;
    }
    case kArray: {
      const auto* sa = static_cast<const ArrayHeader*>(src);
      auto* da = static_cast<ArrayHeader*>(dst);
      const uint64_t size = desc->element->recordSize;
      // The header stays empty until every element is copied, so a failure never shows a count
      // over unfinished elements. A source with a count but no block also becomes an empty array.
      da->n = 0;
      da->elem = nullptr;
      if (sa->n == 0 || !sa->elem) return 0;
      // The product is formed in 64 bits because the allocator takes a 32-bit size. 200,000,000
      // elements of 40 bytes need 8,000,000,000, which is over the limit and refused; cut to 32
      // bits it would yield a block far too small for the loop below.
      if (uint64_t{sa->n} * size > 0xFFFFFFF0u) return PUSH(ASN_E_NO_MEM);
      void* block = rtxMemAllocZ(ctxt, static_cast<uint32_t>(sa->n * size));
      if (!block) return PUSH(ASN_E_NO_MEM);
      for (uint32_t i = 0; i < sa->n; ++i) {
        stat = copyAny(ctxt, desc->element, static_cast<const uint8_t*>(sa->elem) + i * size,
                       static_cast<uint8_t*>(block) + i * size);
        if (stat < 0) return PUSH(stat);
      }
      da->elem = block;
      da->n = sa->n;
      return 0;
    }
    case kBitStrFixed:
    case kOctStrFixed:
      // Count and contents lie inside the record with no pointers, so one flat copy is a full one.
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
      // A null text is copied as null and is no error; only a failed allocation is.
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
      // Bits are rounded up to whole octets: 12 bits give 19 / 8 = 2 bytes, 16 bits give 23 / 8 =
      // 2. The count stored in dst stays in bits.
      uint32_t bytes = desc->form == kBitStr ? (s->numocts + 7) / 8 : s->numocts;
      d->numocts = s->numocts;
      stat = copyBytes(ctxt, s->data, bytes, &d->data);
      if (stat < 0) return PUSH(stat);
      // Only this form has a decoded field behind the shared start, so writing it for the other
      // three would run past their layout. copySequence fills it afterwards where an object can
      // copy the value.
      if (desc->form == kOpenField) static_cast<ASN1OpenTypeField*>(dst)->decoded = nullptr;
      return 0;
    }
  }
  return PUSH(ASN_E_INV_PARAM);
}

}  // namespace

// ctxt must be the context whose heap the value's blocks came from. The value's own storage stays
// with the caller, and a null context or value is a no-op.
void freeValue(ASN1RunContext* ctxt, const TypeDesc* desc, void* value) {
  if (ctxt && value) freeAny(ctxt, desc, value);
}

int copyValue(ASN1RunContext* ctxt, const TypeDesc* desc, const void* src, void* dst) {
  if (!src || !dst) return PUSH(ASN_E_INV_PARAM);
  // Copying a value onto itself would overwrite its pointers with fresh blocks while still reading
  // from them, so it ends here as a success.
  if (src == dst) return 0;
  return copyAny(ctxt, desc, src, dst);
}

// Does nothing for a type without a context slot or for a record whose slot is already null, so a
// second call on the same record has no effect.
void releaseRecord(const TypeDesc* desc, void* value) {
  if (desc->ctxOffset < 0) return;
  auto** slot = reinterpret_cast<ASN1ContextHolder**>(at(value, desc->ctxOffset));
  ASN1ContextHolder* holder = *slot;
  if (!holder) return;
  // The contents must be freed before the reference is given up, because they lie on the holder's
  // own heap and the last unref may take that heap away.
  freeAny(&holder->ctxt, desc, value);
  *slot = nullptr;
  rtContextUnref(holder);
}

}  // namespace eng
}  // namespace asn1data
