// Context holder, message-buffer base, control bases, list control and iterator, bit string
// control.
#include <cstring>
#include <new>

#include "asn1/runtime/rtsrc/asn1CppTypes.h"
#include "asn1/runtime/rtsrc/rtvalue.h"

// Ties message buffers and control objects to a reference-counted run-time context. A buffer
// creates a holder or joins a shared one, and a control takes its own reference, so the context
// stays alive while either still holds it. List and bit string controls edit the caller's record
// in place, with list nodes and iterators taken from the context's data heap. An iterator relies
// on append raising the list's change count.
ASN1RTLException::~ASN1RTLException() = default;
ASN1MessageBuffer::RTLError::~RTLError() = default;

ASN1ContextHolder::ASN1ContextHolder() : refCount(0) {
  int stat = rtContextInitDefault(&ctxt, nullptr);
  // A throw here means the destructor does not run, so rtContextFree is not called for a context
  // that failed to initialise.
  if (stat != 0) throw ASN1MessageBuffer::RTLError(stat);
}

ASN1ContextHolder::~ASN1ContextHolder() { rtContextFree(&ctxt); }

void rtContextRef(ASN1ContextHolder* holder) {
  if (holder != nullptr) ++holder->refCount;
}

void rtContextUnref(ASN1ContextHolder* holder) {
  if (holder == nullptr) return;
  if (holder->refCount > 0) --holder->refCount;
  // A holder whose count was still 0, one nobody had referenced yet, is deleted here too.
  if (holder->refCount == 0) delete holder;
}

ASN1MessageBufferIF::~ASN1MessageBufferIF() = default;

int ASN1MessageBufferIF::setInputText(const char*) { return ASN_E_NOT_SUPPORTED; }

int ASN1MessageBufferIF::setInputMemBuf(ASN1MemBuf&) { return ASN_E_NOT_SUPPORTED; }

ASN1MessageBuffer::ASN1MessageBuffer(ASN1BufferKind kind) : ASN1MessageBuffer(kind, nullptr) {}

ASN1MessageBuffer::ASN1MessageBuffer(ASN1BufferKind kind, ASN1ContextHolder* shared)
    : mpHolder(shared != nullptr ? shared : new ASN1ContextHolder()), mKind(kind) {
  // A new holder starts at count 0, so this makes the buffer its first owner; a shared one gains
  // one more.
  rtContextRef(mpHolder);
}

ASN1MessageBuffer::~ASN1MessageBuffer() { rtContextUnref(mpHolder); }

ASN1ContextHolderRef ASN1MessageBuffer::getContextHolder() { return ASN1ContextHolderRef(mpHolder); }

int ASN1MessageBuffer::setInputMemBuf(ASN1MemBuf& membuf) {
  uint32_t n = 0;
  uint8_t* data = rtMemBufGetData(&membuf, &n);
  // Static storage keeps the pointer valid after the return, and an empty buffer still passes a
  // non-null address with length 0.
  static const uint8_t kEmpty[1] = {0};
  return rtContextSetBuffer(&mpHolder->ctxt, data != nullptr ? data : kEmpty, n);
}

ASN1CType::ASN1CType(ASN1MessageBufferIF& msgBuf)
    : mHolder(msgBuf.getContextHolder()), mpMsgBuf(&msgBuf) {}

ASN1CType::~ASN1CType() { rtHeapRelease(&mpRecordHeap); }

void ASN1CType::setMsgBuf(ASN1MessageBufferIF& msgBuf) {
  mpMsgBuf = &msgBuf;
  ASN1RunContext* ctxt = getCtxtPtr();
  rtContextShareHeap(ctxt, msgBuf.getContext());
  // Sharing let go of the heap the control used before; a record decoded there would lose it
  // once its buffer is gone, so the control keeps the heap its record is decoded into.
  if (ctxt != nullptr && (msgBuf.isA(ASN1BERDecode) || msgBuf.isA(ASN1XERDecode))) {
    rtHeapShare(&mpRecordHeap, &ctxt->dataHeap);
  }
}

ASN1CSeqOfListIterator::ASN1CSeqOfListIterator(ASN1CSeqOfList* list)
    : mList(list),
      mNext(list->getList()->head),
      mCurrent(nullptr),
      mExpectedModCount(list->getModCount()),
      mStatus(0) {}

void* ASN1CSeqOfListIterator::next() {
  // Checked before mNext is used, so a changed list ends the walk even when nodes remain.
  if (mList->getModCount() != mExpectedModCount) {
    mStatus = ASN_E_CONC_MODIF;
    return nullptr;
  }
  if (mNext == nullptr) {
    mStatus = ASN_E_MISSING_REQ;
    return nullptr;
  }
  mCurrent = mNext;
  mNext = mNext->next;
  return mCurrent->data;
}

bool ASN1CSeqOfListIterator::hasNext() const {
  return mList->getModCount() == mExpectedModCount && mNext != nullptr;
}

ASN1CSeqOfList::ASN1CSeqOfList(ASN1MessageBufferIF& msgBuf, ASN1DList& list)
    : ASN1CType(msgBuf), mpList(&list), mModCount(0), mBorrowed(1) {}

ASN1CSeqOfList::~ASN1CSeqOfList() = default;

void ASN1CSeqOfList::append(void* data) {
  ASN1RunContext* ctxt = getCtxtPtr();
  if (ctxt == nullptr) return;
  // The count rises only when a node was really added, so a failed append leaves running iterators
  // usable.
  if (rtDListAppend(ctxt, mpList, data) != nullptr) ++mModCount;
}

ASN1CSeqOfListIterator* ASN1CSeqOfList::iterator() {
  ASN1RunContext* ctxt = getCtxtPtr();
  if (ctxt == nullptr) return nullptr;
  void* block = rtHeapAlloc(&ctxt->dataHeap, sizeof(ASN1CSeqOfListIterator));
  if (block == nullptr) return nullptr;
  // Built inside a heap block, so the caller must not delete it.
  return new (block) ASN1CSeqOfListIterator(this);
}

ASN1CBitStr::ASN1CBitStr(ASN1MessageBufferIF& msgBuf, uint8_t* bits, uint32_t& numbits,
                         uint32_t capacityBits)
    : ASN1CType(msgBuf),
      mpBits(bits),
      mpNumBits(&numbits),
      mCapacity(capacityBits),
      mUnits((capacityBits + 7) / 8) {
  if (numbits > mCapacity) numbits = mCapacity;
  if (mpBits == nullptr) return;
  uint32_t used = (numbits + 7) / 8;
  // Keeps the top numbits % 8 bits of the last used octet: with 10 bits, octet 1 keeps its top
  // two. A count of 0 skips this, so used - 1 cannot wrap.
  if (numbits % 8 != 0) mpBits[used - 1] = static_cast<uint8_t>(mpBits[used - 1] & (0xFF << (8 - numbits % 8)));
  // Later code counts on zeros past the count, since set can extend it over bits that were not
  // written.
  for (uint32_t i = used; i < mUnits; ++i) mpBits[i] = 0;
}

ASN1CBitStr::~ASN1CBitStr() = default;

bool ASN1CBitStr::get(uint32_t index) const {
  return rtTestBit(mpBits, *mpNumBits, index) != 0;
}

int ASN1CBitStr::set(uint32_t index, bool value) {
  if (mpBits == nullptr || index >= mCapacity) return ASN_E_OUT_OF_BOUNDS;
  uint8_t mask = static_cast<uint8_t>(0x80 >> (index % 8));
  if (value) mpBits[index / 8] = static_cast<uint8_t>(mpBits[index / 8] | mask);
  else mpBits[index / 8] = static_cast<uint8_t>(mpBits[index / 8] & ~mask);
  // With a count of 3, setting bit 9 makes it 10 and bits 3 to 8 read as 0. Clearing a bit does
  // not shrink the count.
  if (value && index >= *mpNumBits) *mpNumBits = index + 1;
  return 0;
}
