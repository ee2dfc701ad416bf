// Context set-up and release, the error stack, the nesting guard, the context heap (an arena
// freed as a whole), the element lists of SEQUENCE OF / DER SET OF and the growable byte buffer.
#pragma once

#include "asn1/runtime/rtsrc/asn1type.h"

// ---------------------------------------------------------------------------------------------
// Context
// ---------------------------------------------------------------------------------------------
// Zeroes the record, sets the marker, creates the data heap (the message heap is the same heap,
// one more reference held). The flag is not used. 0, or -12 without memory.
int rtContextInit(ASN1RunContext* ctxt, int flag, void* userData);
int rtContextInitDefault(ASN1RunContext* ctxt, void* userData = nullptr);
// Frees the dynamic buffer, the stream, the error parameters and both heap references; marker 0.
// Nothing happens for a context that is not initialised (so freeing twice is harmless).
void rtContextFree(ASN1RunContext* ctxt);
// With data: the caller's bytes become the buffer. Without: size bytes (16384 for 0) from the
// message heap, marked dynamic. Index 0, bit offset 8. -32 on a dead context (not pushed).
int rtContextSetBuffer(ASN1RunContext* ctxt, const uint8_t* data, uint32_t size);
// Copies buffer pointer, index, size, bit offset, dynamic flag and flags (save/restore around an
// open type); the target is a scratch record, never initialised or freed as a context.
void rtContextCopyBuffer(ASN1RunContext* target, const ASN1RunContext* source);
void rtContextSetFlag(ASN1RunContext* ctxt, uint16_t bits);
void rtContextClearFlag(ASN1RunContext* ctxt, uint16_t bits);
inline bool rtContextIsValid(const ASN1RunContext* ctxt) {
  return ctxt != nullptr && ctxt->marker == ASN1_CTXT_MARKER;
}

// ---------------------------------------------------------------------------------------------
// Error stack. A failing step pushes (status, its module path, line) once and returns the status;
// each caller pushes its own location with the same status. Parameters go in before the push,
// in the order of the text's placeholders.
// ---------------------------------------------------------------------------------------------
int rtErrPush(ASN1ErrorInfo* info, int status, const char* path, int line);
inline int rtErrPushCtx(ASN1RunContext* ctxt, int status, const char* path, int line) {
  return rtErrPush(&ctxt->errInfo, status, path, line);
}
int rtErrAddTextParam(ASN1ErrorInfo* info, const char* text);   // 1 added, 0 not
int rtErrAddIntParam(ASN1ErrorInfo* info, int value);           // "%d"
int rtErrAddUIntParam(ASN1ErrorInfo* info, unsigned value);     // "%u"
int rtErrAddTagParam(ASN1ErrorInfo* info, ASN1Tag tag);         // rtTagToText
int rtErrAddTagParamCtx(ASN1RunContext* ctxt, ASN1Tag tag);
// "[UNIVERSAL n]", "[APPLICATION n]", "[n]", "[PRIVATE n]" into a 32-character buffer.
char* rtTagToText(ASN1Tag tag, char buffer[32]);
void rtErrFreeParams(ASN1ErrorInfo* info);   // parameters and first status go; locations stay
int rtErrReset(ASN1ErrorInfo* info);         // everything goes; returns 0
// First status overwritten, parameters and locations appended up to the limits; returns the
// source's first status.
int rtErrCopy(const ASN1ErrorInfo* source, ASN1ErrorInfo* target);
int rtErrCopy(const ASN1RunContext* source, ASN1RunContext* target);
// The text of a status (-1..-46), or null for any other value.
const char* rtErrGetText(int status);
// A readable report: the status text with its placeholders filled by the parameters in order
// ("?" for a missing one), then the locations. Always terminated; returns the length written.
size_t rtErrFormat(const ASN1ErrorInfo* info, char* out, size_t outSize);

// ---------------------------------------------------------------------------------------------
// Nesting guard. Every generated decoder of a constructed type (SEQUENCE, SET, CHOICE,
// SEQUENCE OF, SET OF) enters one level before it reads its contents and leaves it on every
// return; beyond ctxt->maxDepth levels the enter fails with -22, pushed.
// ---------------------------------------------------------------------------------------------
int rtDepthEnter(ASN1RunContext* ctxt);
inline void rtDepthLeave(ASN1RunContext* ctxt) {
  if (ctxt->depth > 0) --ctxt->depth;
}

// Scoped form: ASN1DepthGuard guard(ctxt); if (guard.status() < 0) return rtErrPush(...).
class ASN1DepthGuard {
 public:
  explicit ASN1DepthGuard(ASN1RunContext* ctxt) : mCtxt(ctxt), mStatus(rtDepthEnter(ctxt)) {}
  ~ASN1DepthGuard() {
    if (mStatus == 0) rtDepthLeave(mCtxt);
  }
  ASN1DepthGuard(const ASN1DepthGuard&) = delete;
  ASN1DepthGuard& operator=(const ASN1DepthGuard&) = delete;
  int status() const { return mStatus; }

 private:
  ASN1RunContext* mCtxt;
  int mStatus;
};

// ---------------------------------------------------------------------------------------------
// Heap. A slot (pointer to a heap reference) may be empty; the first allocation creates the
// heap. Blocks are carved from chunks, so decoding thousands of small parts costs a handful of
// C-heap allocations; the whole heap goes at the last release.
// ---------------------------------------------------------------------------------------------
// Under AddressSanitizer the heap lets the sanitizer watch its blocks (ASN1_HEAP_WATCHED): no
// chunk cache, freed blocks and unused chunk room poisoned, and ASN1_HEAP_GAP poisoned bytes
// behind every small block.
#if defined(__SANITIZE_ADDRESS__)
#define ASN1_HEAP_WATCHED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ASN1_HEAP_WATCHED 1
#endif
#endif
#ifdef ASN1_HEAP_WATCHED
constexpr uint32_t ASN1_HEAP_GAP = 16;
#else
constexpr uint32_t ASN1_HEAP_GAP = 0;
#endif
int rtHeapCreate(ASN1Heap** slot, void* userData);          // 0, -30 no slot, -12
void* rtHeapAlloc(ASN1Heap** slot, uint32_t size);           // null on failure
void* rtHeapAllocZero(ASN1Heap** slot, uint32_t size);
void rtHeapFree(ASN1Heap** slot, void* block);               // ignored unless the heap owns it
// A new block of size bytes holding the old contents (up to the smaller size); the old block is
// freed. Null (old block kept) on failure or without a heap.
void* rtHeapRealloc(ASN1Heap** slot, void* block, uint32_t size);
// True when block is a live block of the heap in the slot (not freed, not another heap's).
bool rtHeapCheckPtr(ASN1Heap** slot, const void* block);
bool rtHeapCheckPtr(ASN1Heap** slot);                        // the slot holds a heap
// The size a live block of the heap in the slot was allocated with; 0 when block is none.
uint32_t rtHeapBlockSize(ASN1Heap** slot, const void* block);
void rtHeapAddRef(ASN1Heap** slot);
void rtHeapRelease(ASN1Heap** slot);
void rtContextShareHeap(ASN1RunContext* ctxt, ASN1RunContext* other);
void rtHeapShare(ASN1Heap** slot, ASN1Heap** other);

// Heap budget: the most bytes a heap holds from the C heap (its header, chunks and large blocks
// alike). An allocation that would go beyond it fails as without memory (null, so -12 from the
// decoders), which bounds what one hostile message can make a decode take. Every heap starts
// with ASN1_DEFAULT_HEAP_LIMIT; 0 means no limit. The budget belongs to the heap, so contexts
// that share a heap share its budget; lowering it below what is held only stops further growth.
constexpr uint64_t ASN1_DEFAULT_HEAP_LIMIT = uint64_t{1} << 30;   // 1 GiB
// Sets the limit of the heap in the slot, creating the heap when the slot is empty: 0, -30 no
// slot, -12.
int rtHeapSetLimit(ASN1Heap** slot, uint64_t bytes);
uint64_t rtHeapGetLimit(ASN1Heap** slot);   // ASN1_DEFAULT_HEAP_LIMIT for an empty slot
// The same on a context's data heap (which is also its message heap after rtContextInit):
// 0, -32 on a dead context (not pushed), -12.
int rtSetHeapLimit(ASN1RunContext* ctxt, uint64_t bytes);
uint64_t rtGetHeapLimit(ASN1RunContext* ctxt);

// Figures of a heap, for tests and benchmarks.
struct ASN1HeapStats {
  uint32_t liveBlocks;      // blocks handed out and not freed
  uint32_t chunks;          // C-heap allocations this heap made (chunks and large blocks)
  uint64_t bytesReserved;   // bytes held from the C heap
};
bool rtHeapGetStats(ASN1Heap** slot, ASN1HeapStats* stats);

// Shorthands on a context's data heap.
inline void* rtxMemAlloc(ASN1RunContext* ctxt, uint32_t size) {
  return rtHeapAlloc(&ctxt->dataHeap, size);
}
inline void* rtxMemAllocZ(ASN1RunContext* ctxt, uint32_t size) {
  return rtHeapAllocZero(&ctxt->dataHeap, size);
}
inline void rtxMemFree(ASN1RunContext* ctxt, void* block) { rtHeapFree(&ctxt->dataHeap, block); }
// A zeroed array of count elements for an array-form SEQUENCE OF (count from xd_count); null
// when count * elemSize does not fit in 32 bits or memory runs out (the caller returns -12).
void* rtxMemAllocArray(ASN1RunContext* ctxt, uint32_t count, uint32_t elemSize);

// ---------------------------------------------------------------------------------------------
// Doubly linked element list (SEQUENCE OF / SET OF records). Nodes come from ctxt's data heap.
// ---------------------------------------------------------------------------------------------
void rtDListInit(ASN1DList* list);
ASN1DListNode* rtDListAppend(ASN1RunContext* ctxt, ASN1DList* list, void* data);
// data was allocated directly behind its node (one block); the node is set up and appended.
// A null data (or the node size, a failed allocation moved past its node) appends nothing and
// returns null.
ASN1DListNode* rtDListAppendNode(ASN1RunContext* ctxt, ASN1DList* list, void* data);
// One block for a node and an element of elemSize bytes behind it, zeroed; returns the element
// (its node is ((ASN1DListNode*)element) - 1), or null without memory.
void* rtDListAllocNodeAndData(ASN1RunContext* ctxt, uint32_t elemSize);
// Frees every node and every element not allocated together with its node; empties the list.
void rtDListFreeAll(ASN1RunContext* ctxt, ASN1DList* list);

// Singly linked list of DER SET OF records.
void rtSListInit(ASN1RunContext* ctxt, ASN1SList* list);
ASN1SListNode* rtSListAppend(ASN1SList* list, void* data);
void rtSListFree(ASN1SList* list);   // frees the nodes (not the data)

// ---------------------------------------------------------------------------------------------
// Growable byte buffer (whole segments of segSize, 1024 by default). Growing at least doubles the
// capacity, so appending n bytes in any pieces costs O(n) copying in all.
// ---------------------------------------------------------------------------------------------
void rtMemBufInit(ASN1RunContext* ctxt, ASN1MemBuf* buf, uint32_t segSize = ASN_K_MEMBUFSEG);
int rtMemBufReserve(ASN1MemBuf* buf, uint32_t n);                   // 0 or -12 (not pushed)
int rtMemBufAppend(ASN1MemBuf* buf, const void* data, uint32_t n);  // data null: room only
int rtMemBufAppendNul(ASN1MemBuf* buf);
uint8_t* rtMemBufGetData(ASN1MemBuf* buf, uint32_t* length);
int rtMemBufReset(ASN1MemBuf* buf);
void rtMemBufFree(ASN1MemBuf* buf);
