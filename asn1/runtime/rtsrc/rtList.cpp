// Element lists of SEQUENCE OF / SET OF values, the DER SET OF record list and the growable
// byte buffer, all on a context's data heap.
#include <cstdlib>
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"

// Both lists append at the tail in constant time and keep elements in insertion order. A doubly
// linked node and its element are either two blocks joined by rtDListAppend, or one block from
// rtDListAllocNodeAndData that rtDListAppendNode links; rtDListFreeAll tells the two apart by
// address. The byte buffer reserves room before it writes and moves its contents when it grows.
// Each structure must go through its init function first, since later calls rely on the fields set
// there.
void rtDListInit(ASN1DList* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
}

// Sets every field of the node, because rtDListAppend passes a block that was not zeroed. The old
// tail is read for the back link before list->tail moves on.
static ASN1DListNode* Link(ASN1DList* list, ASN1DListNode* node, void* data) {
  node->data = data;
  node->next = nullptr;
  node->prev = list->tail;
  if (list->tail != nullptr) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  ++list->count;
  return node;
}

ASN1DListNode* rtDListAppend(ASN1RunContext* ctxt, ASN1DList* list, void* data) {
  if (ctxt == nullptr || list == nullptr) return nullptr;
  auto* node = static_cast<ASN1DListNode*>(rtHeapAlloc(&ctxt->dataHeap, sizeof(ASN1DListNode)));
  if (node == nullptr) return nullptr;
  return Link(list, node, data);
}

ASN1DListNode* rtDListAppendNode(ASN1RunContext* /*ctxt*/, ASN1DList* list, void* data) {
  // A failed combined allocation shows as null, or as null moved past the node by a caller
  // that computed the element address before checking.
  if (list == nullptr || data == nullptr ||
      reinterpret_cast<uintptr_t>(data) == sizeof(ASN1DListNode)) {
    return nullptr;
  }
  // Stepping back one node size from the element reaches its header, so data must point just
  // behind room for a node, as rtDListAllocNodeAndData returns it.
  return Link(list, static_cast<ASN1DListNode*>(data) - 1, data);
}

void* rtDListAllocNodeAndData(ASN1RunContext* ctxt, uint32_t elemSize) {
  // The bound keeps node size plus elemSize within 32 bits; a wrapped sum would give a block
  // smaller than the element.
  if (ctxt == nullptr || elemSize > UINT32_MAX - sizeof(ASN1DListNode)) return nullptr;
  auto* node = static_cast<ASN1DListNode*>(
      rtHeapAllocZero(&ctxt->dataHeap, static_cast<uint32_t>(sizeof(ASN1DListNode) + elemSize)));
  return node != nullptr ? static_cast<void*>(node + 1) : nullptr;
}

void rtDListFreeAll(ASN1RunContext* ctxt, ASN1DList* list) {
  if (ctxt == nullptr || list == nullptr) return;
  for (ASN1DListNode* node = list->head; node != nullptr;) {
    ASN1DListNode* next = node->next;
    // An element directly behind its node shares the node's block and goes with it; freeing it by
    // itself would pass an address inside a block.
    if (node->data != nullptr && node->data != static_cast<void*>(node + 1)) {
      rtHeapFree(&ctxt->dataHeap, node->data);
    }
    rtHeapFree(&ctxt->dataHeap, node);
    node = next;
  }
  rtDListInit(list);
}

void rtSListInit(ASN1RunContext* ctxt, ASN1SList* list) {
  if (list == nullptr) return;
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
  list->owner = ctxt;
}

ASN1SListNode* rtSListAppend(ASN1SList* list, void* data) {
  if (list == nullptr) return nullptr;
  ASN1SListNode* node;
  // The owner set at init picks the allocator, and rtSListFree makes the same choice, so owner
  // must not change while the list holds nodes.
  if (list->owner != nullptr) {
    node = static_cast<ASN1SListNode*>(rtHeapAlloc(&list->owner->dataHeap, sizeof(ASN1SListNode)));
  } else {
    node = static_cast<ASN1SListNode*>(std::malloc(sizeof(ASN1SListNode)));
  }
  if (node == nullptr) return nullptr;
  node->data = data;
  node->next = nullptr;
  if (list->tail != nullptr) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  ++list->count;
  return node;
}

void rtSListFree(ASN1SList* list) {
  if (list == nullptr) return;
  for (ASN1SListNode* node = list->head; node != nullptr;) {
    ASN1SListNode* next = node->next;
    if (list->owner != nullptr) rtHeapFree(&list->owner->dataHeap, node);
    else std::free(node);
    node = next;
  }
  list->count = 0;
  list->head = nullptr;
  list->tail = nullptr;
}

void rtMemBufInit(ASN1RunContext* ctxt, ASN1MemBuf* buf, uint32_t segSize) {
  if (buf == nullptr) return;
  buf->owner = ctxt;
  // rtMemBufReserve divides by segSize, so zero is replaced here.
  buf->segSize = segSize != 0 ? segSize : ASN_K_MEMBUFSEG;
  buf->used = 0;
  buf->capacity = 0;
  buf->pendingBits = 0;
  buf->data = nullptr;
  buf->dynamic = 1;
}

int rtMemBufReserve(ASN1MemBuf* buf, uint32_t n) {
  if (buf == nullptr || buf->owner == nullptr) return ASN_E_INV_PARAM;
  if (n == 0 || uint64_t{buf->used} + n <= buf->capacity) return 0;
  // Whole segments holding used + n, and at least twice the present capacity: text gathered in
  // small pieces is then copied a logarithmic number of times, not once per segment. Near the
  // 32-bit limit the doubling gives way to the smallest capacity that holds the bytes.
  const uint64_t seg = buf->segSize;
  uint64_t need = uint64_t{buf->used} + n;
  // Rounds up to whole segments. With seg 1024, capacity 4096, used 4090 and n 10, need is 4100
  // and cap 5120; doubled is then 8192 and wins.
  uint64_t cap = ((need - 1) / seg + 1) * seg;
  if (cap > UINT32_MAX) return ASN_E_NO_MEM;
  uint64_t doubled = ((2 * uint64_t{buf->capacity} + seg - 1) / seg) * seg;
  if (doubled > cap && doubled <= UINT32_MAX) cap = doubled;
  auto* block = static_cast<uint8_t*>(rtHeapAlloc(&buf->owner->dataHeap, static_cast<uint32_t>(cap)));
  if (block == nullptr) return ASN_E_NO_MEM;
  if (buf->data != nullptr) {
    if (buf->used > 0) std::memcpy(block, buf->data, buf->used);
    // The old block goes only after its bytes are copied, so pointers taken earlier from
    // rtMemBufGetData are stale once the buffer has grown.
    if (buf->dynamic) rtHeapFree(&buf->owner->dataHeap, buf->data);
  }
  buf->data = block;
  buf->capacity = static_cast<uint32_t>(cap);
  buf->dynamic = 1;
  return 0;
}

int rtMemBufAppend(ASN1MemBuf* buf, const void* data, uint32_t n) {
  if (n == 0) return 0;
  int stat = rtMemBufReserve(buf, n);
  if (stat != 0) return stat;
  if (data != nullptr) {
    std::memcpy(buf->data + buf->used, data, n);
    buf->used += n;
  }
  return 0;
}

int rtMemBufAppendNul(ASN1MemBuf* buf) {
  int stat = rtMemBufReserve(buf, 1);
  if (stat != 0) return stat;
  buf->data[buf->used++] = 0;
  return 0;
}

uint8_t* rtMemBufGetData(ASN1MemBuf* buf, uint32_t* length) {
  if (buf == nullptr) return nullptr;
  if (length != nullptr) *length = buf->used;
  return buf->data;
}

// Keeps the block and its capacity, so refilling up to the same size allocates nothing.
int rtMemBufReset(ASN1MemBuf* buf) {
  if (buf != nullptr) {
    buf->used = 0;
    buf->pendingBits = 0;
  }
  return 0;
}

// Owner and segSize stay, so a later append can start again from an empty buffer without another
// init.
void rtMemBufFree(ASN1MemBuf* buf) {
  if (buf == nullptr) return;
  if (buf->dynamic && buf->data != nullptr && buf->owner != nullptr) {
    rtHeapFree(&buf->owner->dataHeap, buf->data);
  }
  buf->data = nullptr;
  buf->used = 0;
  buf->capacity = 0;
  buf->pendingBits = 0;
}
