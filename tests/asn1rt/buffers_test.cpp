// Message buffers, the context holder and the control bases.
#include <memory>

#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;

namespace {

// A minimal control in the shape of a generated one: SEQUENCE { INTEGER } into an int.
class IntSeqControl : public ASN1CType {
 public:
  // The control keeps a reference to value, so the caller's variable must outlive it. Encode reads
  // that variable and Decode stores into it.
  IntSeqControl(ASN1MessageBufferIF& buf, int32_t& value) : ASN1CType(buf), mValue(value) {}
  using ASN1CType::Decode;
  using ASN1CType::Encode;
  // Overriding one overload hides the others, hence the using lines above: Encode() without an
  // argument comes from the base and ends up here with the stored buffer.
  int Encode(ASN1MessageBufferIF& buf) override {
    setMsgBuf(buf);
    buf.init();
    if (!buf.isA(ASN1BEREncode)) return ASN_E_NOT_SUPPORTED;
    ASN1RunContext* ctxt = buf.getContext();
    // Contents go first because the buffer fills from its end; the header needs their length. If
    // xe_integer fails, xe_tag_len passes its negative status through.
    int len = xe_integer(ctxt, &mValue, ASN1EXPL);
    return xe_tag_len(ctxt, ASN1TAG_SEQ, len);
  }
  int Decode(ASN1MessageBufferIF& buf) override {
    setMsgBuf(buf);
    // Here init does not rewind: a second Decode goes on behind the value already read, as the
    // test below relies on.
    buf.init();
    if (!buf.isA(ASN1BERDecode)) return ASN_E_NOT_SUPPORTED;
    ASN1RunContext* ctxt = buf.getContext();
    int32_t len;
    int stat = xd_match1(ctxt, 0x30, &len);
    if (stat == 0) stat = xd_integer(ctxt, &mValue, ASN1EXPL, 0);
    return stat;
  }

 private:
  int32_t& mValue;
};

}  // namespace

TEST(Asn1rtBuffers, EncodeAndDecodeThroughControls) {
  int32_t value = 300;
  ASN1BEREncodeBuffer enc;
  IntSeqControl control(enc, value);
  ASSERT_EQ(control.Encode(), 6);
  EXPECT_EQ(ToHex(enc.getMsgPtr(), enc.getMsgLen()), "30 04 02 02 01 2C");
  // The caller owns the copy and frees it with delete[]. It stays unchanged when the control
  // encodes again, and the decoder below reads from it.
  std::unique_ptr<uint8_t[]> copy(enc.getMsgCopy());
  EXPECT_EQ(ToHex(copy.get(), 6), "30 04 02 02 01 2C");
  EXPECT_EQ(control.Encode(), 6);   // init restarts the encoding
  EXPECT_EQ(enc.getMsgLen(), 6u);

  int32_t decoded = 0;
  ASN1BERDecodeBuffer dec(copy.get(), 6);
  IntSeqControl reader(dec, decoded);
  EXPECT_EQ(reader.Decode(), 0);
  EXPECT_EQ(decoded, 300);
  EXPECT_EQ(reader.Decode(), ASN_E_END_OF_BUF);   // no second value after a definite one
}

TEST(Asn1rtBuffers, KindsAndUnsupportedOperations) {
  ASN1BEREncodeBuffer enc;
  ASN1BERDecodeBuffer dec;
  EXPECT_TRUE(enc.isA(ASN1BEREncode));
  EXPECT_FALSE(enc.isA(ASN1BERDecode));
  EXPECT_FALSE(enc.isA(ASN1XEREncode));
  EXPECT_TRUE(dec.isA(ASN1BERDecode));
  EXPECT_EQ(dec.setInputText("x"), ASN_E_NOT_SUPPORTED);
  int32_t value = 7;
  IntSeqControl control(dec, value);
  // The kind check comes before the value is touched, so it is still 7 afterwards.
  EXPECT_EQ(control.Encode(dec), ASN_E_NOT_SUPPORTED);
  EXPECT_EQ(value, 7);
  // An empty decode buffer is an arena: usable and destroyable without a message.
  ASN1BERDecodeBuffer arena;
  EXPECT_NE(rtxMemAlloc(arena.getContext(), 100), nullptr);
  EXPECT_EQ(arena.init(), ASN_E_END_OF_BUF);
  ASN1BERDecodeBuffer zero(reinterpret_cast<const uint8_t*>("\x30\x00"), 0);
  EXPECT_EQ(zero.init(), ASN_E_END_OF_BUF);   // a zero length never means "unbounded"
}

TEST(Asn1rtBuffers, SetInputMemBuf) {
  ASN1BERDecodeBuffer dec;
  ASN1MemBuf mb;
  // The octets are allocated from the decoder's own context, so they last as long as the decoder
  // that reads them.
  rtMemBufInit(dec.getContext(), &mb);
  rtMemBufAppend(&mb, "\x02\x01\x05", 3);
  ASSERT_EQ(dec.setInputMemBuf(mb), 0);
  int32_t v = 0;
  EXPECT_EQ(xd_integer(dec.getContext(), &v, ASN1EXPL, 0), 0);
  EXPECT_EQ(v, 5);
}

TEST(Asn1rtBuffers, ControlOutlivesItsBuffer) {
  auto* dec = new ASN1BERDecodeBuffer(reinterpret_cast<const uint8_t*>("\x04\x02\xAA\xBB"), 4);
  ASN1ContextHolder* holder = nullptr;
  // This hands out a counted reference, which the rtContextUnref at the end must give back.
  dec->getContextHolder(&holder);
  ASSERT_NE(holder, nullptr);
  ASN1CType* control = new ASN1CType(*dec);
  ASN1DList list;
  rtDListInit(&list);
  ASN1CSeqOfList* listControl = new ASN1CSeqOfList(*dec, list);
  dec->init();
  const uint8_t* data = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(xd_octstr(dec->getContext(), &data, &n, ASN1EXPL, 0), 0);
  delete dec;
  EXPECT_EQ(ToHex(data, n), "AA BB");   // still on the shared context's heap
  delete listControl;
  EXPECT_EQ(ToHex(data, n), "AA BB");
  // The octets lie on the context's heap, so they were copied out of the input literal.
  EXPECT_TRUE(rtHeapCheckPtr(&control->getCtxtPtr()->dataHeap, data));
  delete control;
  rtContextUnref(holder);   // the last reference frees context and holder (checked by ASan)
}

TEST(Asn1rtBuffers, HolderReferences) {
  ASN1ContextHolder* h = new ASN1ContextHolder();
  {
    ASN1ContextHolderRef a(h);
    ASN1ContextHolderRef b = a;
    ASN1ContextHolderRef c;
    c = b;
    // A new holder starts at zero and each reference adds one, giving 3 for a, b and c. The move
    // hands c's share to d without changing the count. Do not touch h after the block.
    EXPECT_EQ(h->refCount, 3u);
    ASN1ContextHolderRef d(std::move(c));
    EXPECT_FALSE(c);
    EXPECT_EQ(h->refCount, 3u);
    EXPECT_EQ(d.getContext(), &h->ctxt);
  }
  // All references gone: the holder was deleted (ASan would report a leak otherwise).
}

TEST(Asn1rtControls, SeqOfListIterator) {
  ASN1BERDecodeBuffer buf;
  ASN1DList list;
  rtDListInit(&list);
  ASN1CSeqOfList control(buf, list);
  int a = 1, b = 2, c = 3;
  control.append(&a);
  control.append(&b);
  ASN1CSeqOfListIterator* it = control.iterator();
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->next(), &a);
  EXPECT_EQ(it->next(), &b);
  EXPECT_EQ(it->next(), nullptr);
  // The end of the list also has a non-zero status, so a null from next() needs getStatus() to
  // tell the end from a failure.
  EXPECT_EQ(it->getStatus(), ASN_E_MISSING_REQ);
  ASN1CSeqOfListIterator* it2 = control.iterator();
  EXPECT_EQ(it2->next(), &a);
  control.append(&c);
  // The iterator notices that the list changed after it was created and stops, although b and c
  // have not been visited.
  EXPECT_EQ(it2->next(), nullptr);
  EXPECT_EQ(it2->getStatus(), ASN_E_CONC_MODIF);
  EXPECT_EQ(control.size(), 3u);
}

// The capacity comes from the array: 2 octets hold 16 bits, so a count of 20 is cut to 16 in the
// caller's variable. Bit 0 is the top bit of the first octet. Bits past the count are cleared on
// construction, so 3 bits leave 0xE0.
TEST(Asn1rtControls, BitStrCapacity) {
  ASN1BERDecodeBuffer buf;
  uint8_t bits[2] = {0xFF, 0xFF};
  uint32_t count = 20;
  ASN1CBitStr cut(buf, bits, count);
  EXPECT_EQ(count, 16u);
  uint8_t three[2] = {0xFF, 0xFF};
  uint32_t n3 = 3;
  ASN1CBitStr control(buf, three, n3);
  EXPECT_EQ(three[0], 0xE0);
  EXPECT_EQ(three[1], 0x00);
  EXPECT_TRUE(control.get(2));
  EXPECT_FALSE(control.get(3));
  // Bit 9 is the second bit of the second octet, 0x40. Setting it raises the count to 10, and bits
  // 3 to 8 read as zero because the constructor cleared them.
  EXPECT_EQ(control.set(9, true), 0);
  EXPECT_EQ(n3, 10u);
  EXPECT_EQ(three[1], 0x40);
  EXPECT_EQ(control.set(16, true), ASN_E_OUT_OF_BOUNDS);
}
