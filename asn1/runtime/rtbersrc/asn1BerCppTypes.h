// The BER message buffers: an encode buffer written from its end backwards and a decode buffer
// over caller-owned bytes. Decoded values live in the buffer context's heap until the last
// reference to the context (buffer or control) goes.
#pragma once

#include "asn1/runtime/rtsrc/asn1CppTypes.h"
#include "asn1/runtime/rtbersrc/asn1ber.h"

class ASN1BERMessageBuffer : public ASN1MessageBuffer {
 protected:
  explicit ASN1BERMessageBuffer(ASN1BufferKind kind) : ASN1MessageBuffer(kind) {}
  ASN1BERMessageBuffer(ASN1BufferKind kind, ASN1ContextHolder* shared)
      : ASN1MessageBuffer(kind, shared) {}
};

class ASN1BEREncodeBuffer : public ASN1BERMessageBuffer {
 public:
  // A dynamic buffer of 16384 bytes that grows as needed. Throws RTLError on failure.
  ASN1BEREncodeBuffer();
  // A fixed caller buffer that cannot grow (-1 when an encoding does not fit).
  ASN1BEREncodeBuffer(uint8_t* buffer, uint32_t size);
  ~ASN1BEREncodeBuffer() override;

  // The encoded message (valid until the buffer is encoded into again, grown or destroyed).
  const uint8_t* getMsgPtr() override;
  uint8_t* getMsgCopy() override;
  uint32_t getMsgLen();
  // Restarts encoding: the byte index goes back to size - 1; returns that index.
  int init() override;
  bool isA(int kind) override { return kind == ASN1BEREncode; }
};

class ASN1BERDecodeBuffer : public ASN1BERMessageBuffer {
 public:
  // Over msg[0..length), not copied: the bytes must outlive every decode.
  ASN1BERDecodeBuffer(const uint8_t* msg, uint32_t length);
  // No message: the context serves as an arena for records the caller fills.
  ASN1BERDecodeBuffer();
  ~ASN1BERDecodeBuffer() override;

  // Attaches the message on the first call (xd_setBuffer) and returns its status; later calls
  // return 0 and decoding goes on from where it stopped.
  int init() override;
  bool isA(int kind) override { return kind == ASN1BERDecode; }
  const uint8_t* getMsgPtr() override { return mpMsg; }
  uint32_t getMsgLen() const { return mLength; }

 protected:
  const uint8_t* mpMsg;
  uint32_t mLength;
  uint8_t mAttached;
};
