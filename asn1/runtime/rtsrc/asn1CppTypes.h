// The object layer over the function-style run-time: the reference-counted context holder,
// the message-buffer interface and base (BER kinds in asn1BerCppTypes.h, XER kinds in the XER
// module), the control-class base ASN1CType, the SEQUENCE OF list control with its iterator,
// the bounded BIT STRING control and the run-time exception.
#pragma once

#include "asn1/runtime/rtsrc/asn1type.h"
#include "asn1/runtime/rtsrc/rtcore.h"

// Exception carrying a run-time status.
class ASN1RTLException {
 public:
  explicit ASN1RTLException(int status) : mStatus(status) {}
  virtual ~ASN1RTLException();
  int getStatus() const { return mStatus; }

 protected:
  int mStatus;
};

// A context and its reference count, allocated with new. The constructor initialises the
// context (throwing ASN1MessageBuffer::RTLError on failure) with count 0.
struct ASN1ContextHolder {
  ASN1RunContext ctxt;
  uint32_t refCount;

  ASN1ContextHolder();
  ~ASN1ContextHolder();
  ASN1ContextHolder(const ASN1ContextHolder&) = delete;
  ASN1ContextHolder& operator=(const ASN1ContextHolder&) = delete;
  ASN1RunContext* getContext() { return &ctxt; }
};

void rtContextRef(ASN1ContextHolder* holder);
// Drops one reference; the last frees the context and deletes the holder.
void rtContextUnref(ASN1ContextHolder* holder);

// Counted reference to a holder: copying adds a reference, destroying drops one.
class ASN1ContextHolderRef {
 public:
  ASN1ContextHolderRef() = default;
  explicit ASN1ContextHolderRef(ASN1ContextHolder* holder) : mHolder(holder) {
    if (mHolder) rtContextRef(mHolder);
  }
  ASN1ContextHolderRef(const ASN1ContextHolderRef& other) : ASN1ContextHolderRef(other.mHolder) {}
  ASN1ContextHolderRef(ASN1ContextHolderRef&& other) noexcept : mHolder(other.mHolder) {
    other.mHolder = nullptr;
  }
  ASN1ContextHolderRef& operator=(const ASN1ContextHolderRef& other) {
    if (other.mHolder) rtContextRef(other.mHolder);
    reset();
    mHolder = other.mHolder;
    return *this;
  }
  ASN1ContextHolderRef& operator=(ASN1ContextHolderRef&& other) noexcept {
    if (this != &other) {
      reset();
      mHolder = other.mHolder;
      other.mHolder = nullptr;
    }
    return *this;
  }
  ~ASN1ContextHolderRef() { reset(); }

  void reset() {
    if (mHolder) {
      ASN1ContextHolder* h = mHolder;
      mHolder = nullptr;
      rtContextUnref(h);
    }
  }
  // Hands the reference to the caller (who must rtContextUnref it).
  ASN1ContextHolder* release() {
    ASN1ContextHolder* h = mHolder;
    mHolder = nullptr;
    return h;
  }
  ASN1ContextHolder* get() const { return mHolder; }
  ASN1RunContext* getContext() const { return mHolder ? &mHolder->ctxt : nullptr; }
  explicit operator bool() const { return mHolder != nullptr; }

 private:
  ASN1ContextHolder* mHolder = nullptr;
};

// Interface of every message buffer.
class ASN1MessageBufferIF {
 public:
  virtual ~ASN1MessageBufferIF();
  virtual ASN1ContextHolderRef getContextHolder() = 0;
  // The same with the reference handed out through a pointer (the caller unrefs it).
  void getContextHolder(ASN1ContextHolder** out) { *out = getContextHolder().release(); }
  virtual ASN1RunContext* getContext() = 0;
  // A new[] copy of the message (the caller deletes it), or null.
  virtual uint8_t* getMsgCopy() { return nullptr; }
  virtual const uint8_t* getMsgPtr() { return nullptr; }
  virtual int init() { return 0; }
  virtual int setInputText(const char* text);
  virtual int setInputMemBuf(ASN1MemBuf& membuf);
  virtual bool isA(int kind) = 0;
};

// Base of the message buffers: owns one reference on a context holder and knows its kind.
class ASN1MessageBuffer : public ASN1MessageBufferIF {
 public:
  // Thrown by buffers, holders and the XML glue with the failing status.
  class RTLError : public ASN1RTLException {
   public:
    explicit RTLError(int status) : ASN1RTLException(status) {}
    ~RTLError() override;
  };

  ~ASN1MessageBuffer() override;
  ASN1MessageBuffer(const ASN1MessageBuffer&) = delete;
  ASN1MessageBuffer& operator=(const ASN1MessageBuffer&) = delete;

  ASN1ContextHolderRef getContextHolder() override;
  using ASN1MessageBufferIF::getContextHolder;
  ASN1RunContext* getContext() override { return &mpHolder->ctxt; }
  const uint8_t* getMsgPtr() override { return mpHolder->ctxt.data; }
  int setInputMemBuf(ASN1MemBuf& membuf) override;
  bool isA(int kind) override { return static_cast<uint32_t>(kind) == mKind; }
  ASN1BufferKind getKind() const { return static_cast<ASN1BufferKind>(mKind); }
  // Status of the last failure recorded in the context.
  int getStatus() const { return mpHolder->ctxt.errInfo.firstStatus; }
  const ASN1ErrorInfo& getErrorInfo() const { return mpHolder->ctxt.errInfo; }

 protected:
  // A new holder (throws RTLError when its context cannot be set up).
  explicit ASN1MessageBuffer(ASN1BufferKind kind);
  // Shares an existing holder (a reference is taken); null creates a new one.
  ASN1MessageBuffer(ASN1BufferKind kind, ASN1ContextHolder* shared);

  ASN1ContextHolder* mpHolder;
  uint32_t mKind;
};

// Base of every control class: binds a value record to a message buffer and shares its context.
class ASN1CType {
 public:
  explicit ASN1CType(ASN1MessageBufferIF& msgBuf);
  virtual ~ASN1CType();
  ASN1CType(const ASN1CType&) = delete;
  ASN1CType& operator=(const ASN1CType&) = delete;

  virtual int Encode() { return mpMsgBuf ? Encode(*mpMsgBuf) : ASN_E_NOT_INIT; }
  virtual int Decode() { return mpMsgBuf ? Decode(*mpMsgBuf) : ASN_E_NOT_INIT; }
  virtual int Encode(ASN1MessageBufferIF&) { return 0; }
  virtual int Decode(ASN1MessageBufferIF&) { return 0; }

  // Rebinds the control; its context then uses the buffer context's data heap. Binding to a
  // decode buffer also keeps that heap, which the record is decoded into, for as long as the
  // control lives, whatever buffers it is bound to later.
  void setMsgBuf(ASN1MessageBufferIF& msgBuf);
  ASN1MessageBufferIF* getMsgBuf() const { return mpMsgBuf; }
  ASN1RunContext* getCtxtPtr() const { return mHolder.getContext(); }
  ASN1ContextHolder* getContextHolder() const { return mHolder.get(); }

 protected:
  ASN1ContextHolderRef mHolder;
  ASN1MessageBufferIF* mpMsgBuf;

 private:
  ASN1Heap* mpRecordHeap = nullptr;   // one reference on the heap of the last decode, or none
};

class ASN1CSeqOfList;

// Iterator over an ASN1CSeqOfList; allocated on the control's data heap.
class ASN1CSeqOfListIterator {
 public:
  explicit ASN1CSeqOfListIterator(ASN1CSeqOfList* list);
  // The next element's data, or null: status -27 when the list changed, -8 at the end.
  void* next();
  bool hasNext() const;
  int getStatus() const { return mStatus; }

 private:
  ASN1CSeqOfList* mList;
  ASN1DListNode* mNext;
  ASN1DListNode* mCurrent;
  uint32_t mExpectedModCount;
  int mStatus;
};

// SEQUENCE OF control over a list borrowed from the value record.
class ASN1CSeqOfList : public ASN1CType {
 public:
  ASN1CSeqOfList(ASN1MessageBufferIF& msgBuf, ASN1DList& list);
  ~ASN1CSeqOfList() override;

  // Appends data through a node from the control's data heap; nothing without a context.
  void append(void* data);
  // Null without a context or memory. Valid until the control's heap goes.
  ASN1CSeqOfListIterator* iterator();
  uint32_t size() const { return mpList->count; }
  ASN1DList* getList() const { return mpList; }
  uint32_t getModCount() const { return mModCount; }

 protected:
  ASN1DList* mpList;
  uint32_t mModCount;
  uint8_t mBorrowed;
};

// BIT STRING held in caller storage with a capacity of 16 bits (named-bit strings): the count is
// cut to the capacity and every bit beyond it cleared.
class ASN1CBitStr : public ASN1CType {
 public:
  ASN1CBitStr(ASN1MessageBufferIF& msgBuf, uint8_t* bits, uint32_t& numbits,
              uint32_t capacityBits = 16);
  ~ASN1CBitStr() override;

  bool get(uint32_t index) const;
  int set(uint32_t index, bool value);   // -29 beyond the capacity; extends the count
  uint32_t length() const { return *mpNumBits; }
  uint32_t capacity() const { return mCapacity; }

 protected:
  uint8_t* mpBits;
  uint32_t* mpNumBits;
  uint32_t mCapacity;     // bits
  uint32_t mUnits;        // octets of the capacity
};
