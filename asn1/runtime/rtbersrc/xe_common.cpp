// BER/DER encoding into the context's buffer, written backwards: buffer set-up and growth,
// identifier and length octets, embedding of ready-made encodings and DER SET OF ordering.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "asn1/runtime/rtbersrc/xe_internal.h"

using asn1rt::BuildHeader;
using asn1rt::Front;
using asn1rt::kMaxHeader;

static const char kModule[] = "asn1/runtime/rtbersrc/xe_common";

#define PUSH(stat) rtErrPush(&ctxt->errInfo, (stat), kModule, __LINE__)

int xe_setBuffer(ASN1RunContext* ctxt) {
  int stat = rtContextSetBuffer(ctxt, nullptr, 0);
  if (stat != 0) return stat;
  ctxt->byteIndex = ctxt->size - 1;
  return 0;
}

int xe_setBuffer(ASN1RunContext* ctxt, uint8_t* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return xe_setBuffer(ctxt);
  int stat = rtContextSetBuffer(ctxt, buffer, size);
  if (stat != 0) return stat;
  ctxt->byteIndex = ctxt->size - 1;
  return 0;
}

uint8_t* xe_getBufPtr(ASN1RunContext* ctxt) { return ctxt->data + ctxt->byteIndex; }

uint32_t xe_getMsgLen(const ASN1RunContext* ctxt) {
  return ctxt->size > ctxt->byteIndex ? ctxt->size - 1 - ctxt->byteIndex : 0;
}

int xe_expandBuffer(ASN1RunContext* ctxt, uint32_t need) {
  if (!ctxt->dynamic) return PUSH(ASN_E_BUF_OVERFLOW);
  // Grow by at least 16384 bytes and at least the current size, so a long encoding costs a
  // logarithmic number of copies.
  uint64_t grow = std::max<uint64_t>({need, ASN_K_ENCBUFSIZ, ctxt->size});
  uint64_t newSize = uint64_t{ctxt->size} + grow;
  if (newSize > 0x7FFFFFFFu) {
    grow = 0x7FFFFFFFu - uint64_t{ctxt->size};
    newSize = 0x7FFFFFFFu;
    if (grow < need) return PUSH(ASN_E_NO_MEM);
  }
  auto* block = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->msgHeap, static_cast<uint32_t>(newSize)));
  if (block == nullptr) return PUSH(ASN_E_NO_MEM);
  uint32_t written = ctxt->size - ctxt->byteIndex;   // the unused last byte included
  if (written > 0) {
    std::memcpy(block + newSize - written, ctxt->data + ctxt->byteIndex, written);
  }
  rtHeapFree(&ctxt->msgHeap, ctxt->data);
  ctxt->data = block;
  ctxt->byteIndex += static_cast<uint32_t>(grow);
  ctxt->size = static_cast<uint32_t>(newSize);
  return 0;
}

int xe_memcpy(ASN1RunContext* ctxt, const uint8_t* data, uint32_t n) {
  if (data == nullptr) return PUSH(ASN_E_INV_VALUE);
  if (n > 0x7FFFFFFFu) return PUSH(ASN_E_INV_LEN);
  int stat = 0;
  asn1rt::Anchor anchor(ctxt, data);
  uint8_t* w = Front(ctxt, n, &stat);
  if (w == nullptr) return stat;
  data = anchor.get(ctxt, data);
  if (n > 0) std::memmove(w, data, n);
  return static_cast<int>(n);
}

namespace {

// Puts the last n bytes of hdr[kMaxHeader] in front; returns n or a status.
int PutHeaderBytes(ASN1RunContext* ctxt, const uint8_t* hdr, uint32_t n) {
  int stat = 0;
  uint8_t* w = Front(ctxt, n, &stat);
  if (w == nullptr) return stat;
  asn1rt::CopyHeader(w, hdr, n);
  return static_cast<int>(n);
}

}  // namespace

int xe_len(ASN1RunContext* ctxt, int32_t len) {
  if (len < 0 && len != ASN_K_INDEFLEN) return PUSH(ASN_E_INV_LEN);
  uint8_t hdr[kMaxHeader];
  return PutHeaderBytes(ctxt, hdr, asn1rt::PutLen(hdr + kMaxHeader, len));
}

int xe_tag(ASN1RunContext* ctxt, ASN1Tag tag) {
  uint8_t hdr[kMaxHeader];
  return PutHeaderBytes(ctxt, hdr, asn1rt::PutTag(hdr + kMaxHeader, tag));
}

int xe_tag_len(ASN1RunContext* ctxt, ASN1Tag tag, int32_t len) {
  if (len < 0 && len != ASN_K_INDEFLEN) return len;
  uint8_t hdr[kMaxHeader];
  uint32_t n = BuildHeader(hdr, tag, len);
  int stat = PutHeaderBytes(ctxt, hdr, n);
  if (stat < 0) return stat;
  uint64_t total = uint64_t{n} + (len == ASN_K_INDEFLEN ? 0 : static_cast<uint32_t>(len));
  if (total > 0x7FFFFFFFu) return PUSH(ASN_E_INV_LEN);
  return static_cast<int>(total);
}

int xe_base128(ASN1RunContext* ctxt, uint64_t value) {
  uint8_t buf[10];
  uint32_t n = 0;
  uint8_t more = 0;
  do {
    buf[sizeof buf - 1 - n] = static_cast<uint8_t>((value & 0x7F) | more);
    value >>= 7;
    more = 0x80;
    ++n;
  } while (value != 0);
  int stat = 0;
  uint8_t* w = Front(ctxt, n, &stat);
  if (w == nullptr) return stat;
  std::memcpy(w, buf + sizeof buf - n, n);
  return static_cast<int>(n);
}

int xe_eoc(ASN1RunContext* ctxt) {
  int stat = 0;
  uint8_t* w = Front(ctxt, 2, &stat);
  if (w == nullptr) return stat;
  w[0] = 0;
  w[1] = 0;
  return 2;
}

int xe_OpenType(ASN1RunContext* ctxt, const uint8_t* data, uint32_t numocts) {
  if (numocts == 0) return 0;
  if (data == nullptr) return PUSH(ASN_E_INV_VALUE);
  if (numocts > 0x7FFFFFFFu) return PUSH(ASN_E_INV_LEN);
  // The bytes must be exactly one well-formed element: measured within their own bound.
  ASN1RunContext tmp;
  std::memset(&tmp, 0, sizeof tmp);
  tmp.data = const_cast<uint8_t*>(data);
  tmp.size = numocts;
  int stat = xd_skipElement(&tmp);
  rtErrFreeParams(&tmp.errInfo);
  if (stat != 0) return PUSH(stat);
  if (tmp.byteIndex != numocts) return PUSH(ASN_E_INV_LEN);
  if (data == ctxt->data + ctxt->byteIndex) return static_cast<int>(numocts);
  stat = xe_memcpy(ctxt, data, numocts);
  return stat < 0 ? PUSH(stat) : stat;
}

int xe_OpenType(ASN1RunContext* ctxt, const ASN1OpenTypeValue* value) {
  if (value == nullptr) return PUSH(ASN_E_INV_VALUE);
  return xe_OpenType(ctxt, value->data, value->numocts);
}

int xe_derSetOfRecord(ASN1RunContext* ctxt, int32_t len, ASN1SetOfRecord* record) {
  if (record == nullptr || len < 0) return PUSH(ASN_E_INV_VALUE);
  record->length = static_cast<uint32_t>(len);
  record->offset = ctxt->size - ctxt->byteIndex - 1;
  return 0;
}

namespace {

struct Component {
  const uint8_t* p;
  uint32_t n;
};

// DER order: ascending as octet strings, a prefix before the longer component.
bool DerLess(const Component& a, const Component& b) {
  int c = std::memcmp(a.p, b.p, std::min(a.n, b.n));
  return c != 0 ? c < 0 : a.n < b.n;
}

// Frees the records and the list's nodes, the newest first (each record was allocated before
// its node): blocks freed in the reverse order of their allocation give their room back to the
// heap, so encoding SET OF values again and again through one context keeps its heap flat.
void FreeNewestFirst(ASN1RunContext* ctxt, ASN1SList* records) {
  ASN1SListNode* newest = nullptr;
  for (ASN1SListNode* node = records->head; node != nullptr;) {
    ASN1SListNode* next = node->next;
    node->next = newest;
    newest = node;
    node = next;
  }
  while (newest != nullptr) {
    ASN1SListNode* next = newest->next;
    void* rec = newest->data;
    if (records->owner != nullptr) rtHeapFree(&records->owner->dataHeap, newest);
    else std::free(newest);
    rtHeapFree(&ctxt->dataHeap, rec);
    newest = next;
  }
  records->count = 0;
  records->head = nullptr;
  records->tail = nullptr;
}

}  // namespace

int xe_derSortSetOf(ASN1RunContext* ctxt, ASN1SList* records) {
  if (records == nullptr) return PUSH(ASN_E_INV_PARAM);
  const uint8_t* last = ctxt->data + ctxt->size - 1;
  uint32_t count = records->count;
  uint64_t total = 0;
  int stat = 0;
  Component* items = nullptr;
  if (count > 1) {
    uint64_t bytes = uint64_t{count} * sizeof(Component);
    if (bytes <= UINT32_MAX) {
      items = static_cast<Component*>(rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(bytes)));
    }
    if (items == nullptr) stat = ASN_E_NO_MEM;
  }
  uint32_t i = 0;
  const uint8_t* lowest = last + 1;
  const uint8_t* highest = ctxt->data + ctxt->byteIndex;
  for (ASN1SListNode* node = records->head; node != nullptr; node = node->next, ++i) {
    auto* rec = static_cast<ASN1SetOfRecord*>(node->data);
    if (rec == nullptr) {
      stat = ASN_E_INV_PARAM;
      continue;
    }
    const uint8_t* start = rec->offset <= ctxt->size - 1 ? last - rec->offset : nullptr;
    if (start == nullptr || start < ctxt->data + ctxt->byteIndex ||
        rec->length > static_cast<uint64_t>(last - start)) {
      stat = ASN_E_INV_PARAM;
    } else {
      lowest = std::min(lowest, start);
      highest = std::max(highest, start + rec->length);
      if (items != nullptr) items[i] = Component{start, rec->length};
    }
    total += rec->length;
  }
  // The components must be the most recent bytes, contiguous from the byte index.
  if (stat == 0 && count > 0 &&
      (lowest != ctxt->data + ctxt->byteIndex || static_cast<uint64_t>(highest - lowest) != total)) {
    stat = ASN_E_INV_PARAM;
  }
  if (stat == 0 && count > 1) {
    // Records come in list order; what counts is the order of the bytes in the buffer.
    std::sort(items, items + count, [](const Component& a, const Component& b) { return a.p < b.p; });
    if (!std::is_sorted(items, items + count, DerLess)) {
      std::stable_sort(items, items + count, DerLess);
      auto* tmp = static_cast<uint8_t*>(rtHeapAlloc(&ctxt->dataHeap, static_cast<uint32_t>(total)));
      if (tmp == nullptr) {
        stat = ASN_E_NO_MEM;
      } else {
        uint64_t pos = 0;
        for (uint32_t k = 0; k < count; ++k) {
          std::memcpy(tmp + pos, items[k].p, items[k].n);
          pos += items[k].n;
        }
        std::memcpy(const_cast<uint8_t*>(lowest), tmp, total);
        rtHeapFree(&ctxt->dataHeap, tmp);
      }
    }
  }
  rtHeapFree(&ctxt->dataHeap, items);
  FreeNewestFirst(ctxt, records);
  if (stat != 0) return PUSH(stat);
  if (total > 0x7FFFFFFFu) return PUSH(ASN_E_INV_LEN);
  return static_cast<int>(total);
}
