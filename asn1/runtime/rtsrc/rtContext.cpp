// Context set-up and release, buffer attachment and the nesting guard.
#include <cstring>

#include "asn1/runtime/rtsrc/rtcore.h"

// Turns raw memory into a usable run context, attaches the buffer it works on and tears it all
// down again. Initialisation has to come first, since it wipes the whole structure; it makes one
// heap that the data and message slots share by reference count. A buffer is either borrowed from
// the caller or drawn from the message heap, and the dynamic flag tells release which of the two
// it was.
static const char kModule[] = "asn1/runtime/rtsrc/rtContext";

int rtContextInit(ASN1RunContext* ctxt, int /*flag*/, void* userData) {
  if (ctxt == nullptr) return ASN_E_INV_PARAM;
  std::memset(ctxt, 0, sizeof(*ctxt));
  ctxt->marker = ASN1_CTXT_MARKER;
  ctxt->maxDepth = ASN_K_MAXDEPTH;
  int stat = rtHeapCreate(&ctxt->dataHeap, userData);
  if (stat != 0) {
    ctxt->marker = 0;
    return stat;
  }
  ctxt->msgHeap = ctxt->dataHeap;
  // The heap now sits in two slots and needs a second reference; without it the first release in
  // rtContextFree would destroy it under the other slot.
  rtHeapAddRef(&ctxt->msgHeap);
  ctxt->userData = userData;
  return 0;
}

int rtContextInitDefault(ASN1RunContext* ctxt, void* userData) {
  return rtContextInit(ctxt, 1, userData);
}

void rtContextFree(ASN1RunContext* ctxt) {
  if (!rtContextIsValid(ctxt)) return;
  // Has to run before the heaps are released, because the block lives in one of them.
  if (ctxt->dynamic && ctxt->data != nullptr) rtHeapFree(&ctxt->msgHeap, ctxt->data);
  ctxt->data = nullptr;
  ctxt->dynamic = 0;
  if (ctxt->pStream != nullptr && ctxt->streamRelease != nullptr) ctxt->streamRelease(ctxt);
  ctxt->pStream = nullptr;
  rtErrFreeParams(&ctxt->errInfo);
  // Both slots may name one heap holding two references: each release drops one.
  ASN1Heap* data = ctxt->dataHeap;
  rtHeapRelease(&ctxt->dataHeap);
  if (ctxt->msgHeap == data) ctxt->dataHeap = nullptr;
  rtHeapRelease(&ctxt->msgHeap);
  ctxt->dataHeap = nullptr;
  ctxt->msgHeap = nullptr;
  ctxt->marker = 0;
}

int rtContextSetBuffer(ASN1RunContext* ctxt, const uint8_t* data, uint32_t size) {
  if (!rtContextIsValid(ctxt)) return ASN_E_NOT_INIT;
  if (data != nullptr) {
    ctxt->data = const_cast<uint8_t*>(data);
    ctxt->size = size;
    ctxt->dynamic = 0;
  } else {
    if (size == 0) size = ASN_K_ENCBUFSIZ;
    void* block = rtHeapAlloc(&ctxt->msgHeap, size);
    if (block == nullptr) return ASN_E_NO_MEM;
    ctxt->data = static_cast<uint8_t*>(block);
    ctxt->size = size;
    ctxt->dynamic = 1;
  }
  ctxt->byteIndex = 0;
  ctxt->bitOffset = 8;
  return 0;
}

void rtContextCopyBuffer(ASN1RunContext* target, const ASN1RunContext* source) {
  target->data = source->data;
  target->byteIndex = source->byteIndex;
  target->size = source->size;
  target->bitOffset = source->bitOffset;
  target->dynamic = source->dynamic;
  target->flags = source->flags;
}

void rtContextSetFlag(ASN1RunContext* ctxt, uint16_t bits) { ctxt->flags |= bits; }

void rtContextClearFlag(ASN1RunContext* ctxt, uint16_t bits) {
  ctxt->flags = static_cast<uint16_t>(ctxt->flags & ~bits);
}

int rtDepthEnter(ASN1RunContext* ctxt) {
  // Tested before the increment, so a refused entry leaves depth unchanged: with maxDepth 2, two
  // entries succeed and the third fails.
  if (ctxt->depth >= ctxt->maxDepth) return rtErrPush(&ctxt->errInfo, ASN_E_TOO_DEEP, kModule, __LINE__);
  ++ctxt->depth;
  return 0;
}
