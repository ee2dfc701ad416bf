// BER encode and decode buffers.
#include <cstring>

#include "asn1/runtime/rtbersrc/asn1BerCppTypes.h"

ASN1BEREncodeBuffer::ASN1BEREncodeBuffer() : ASN1BERMessageBuffer(ASN1BEREncode) {
  int stat = xe_setBuffer(getContext());
  if (stat != 0) throw RTLError(stat);   // the base destructor drops the holder
}

ASN1BEREncodeBuffer::ASN1BEREncodeBuffer(uint8_t* buffer, uint32_t size)
    : ASN1BERMessageBuffer(ASN1BEREncode) {
  int stat = xe_setBuffer(getContext(), buffer, size);
  if (stat != 0) throw RTLError(stat);   // the base destructor drops the holder
}

ASN1BEREncodeBuffer::~ASN1BEREncodeBuffer() = default;

const uint8_t* ASN1BEREncodeBuffer::getMsgPtr() { return xe_getBufPtr(getContext()); }

uint32_t ASN1BEREncodeBuffer::getMsgLen() { return xe_getMsgLen(getContext()); }

uint8_t* ASN1BEREncodeBuffer::getMsgCopy() {
  uint32_t n = getMsgLen();
  // At least one byte is allocated, so an empty message still yields a valid array; the caller
  // owns it and must release it with delete[].
  auto* copy = new uint8_t[n > 0 ? n : 1];
  if (n > 0) std::memcpy(copy, getMsgPtr(), n);
  return copy;
}

int ASN1BEREncodeBuffer::init() {
  ASN1RunContext* ctxt = getContext();
  if (ctxt->size == 0) return xe_setBuffer(ctxt);
  // An existing buffer is kept and only the index moves. Encoding runs from the end to the front,
  // so a 16384-byte buffer restarts at index 16383 and the old message gets overwritten.
  ctxt->byteIndex = ctxt->size - 1;
  return static_cast<int>(ctxt->byteIndex);
}

ASN1BERDecodeBuffer::ASN1BERDecodeBuffer(const uint8_t* msg, uint32_t length)
    : ASN1BERMessageBuffer(ASN1BERDecode), mpMsg(msg), mLength(length), mAttached(0) {}

ASN1BERDecodeBuffer::ASN1BERDecodeBuffer()
    : ASN1BERMessageBuffer(ASN1BERDecode), mpMsg(nullptr), mLength(0), mAttached(0) {}

ASN1BERDecodeBuffer::~ASN1BERDecodeBuffer() = default;

int ASN1BERDecodeBuffer::init() {
  if (mAttached) return 0;
  mAttached = 1;
  ASN1RunContext* ctxt = getContext();
  ctxt->depth = 0;
  // xd_setBuffer takes a signed 32-bit length, so a larger value would turn negative in the cast.
  // The context gets an empty buffer first, so that reads made despite the error find no data, and
  // the caller sees -5.
  if (mLength > 0x7FFFFFFFu) {
    xd_setBuffer(ctxt, nullptr, 0, nullptr, nullptr);
    return rtErrPush(&ctxt->errInfo, ASN_E_INV_LEN, "asn1/runtime/rtbersrc/asn1BerCppTypes", __LINE__);
  }
  return xd_setBuffer(ctxt, mpMsg, static_cast<int32_t>(mLength), nullptr, nullptr);
}
