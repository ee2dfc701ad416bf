// The heap budget: a heap never holds more than its limit from the C heap, an allocation beyond
// it fails like any out-of-memory (-12 from a decoder, with its error stack), and the context
// stays usable afterwards.
#include <cstring>
#include <vector>

#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;

namespace {

// SEQUENCE OF OBJECT IDENTIFIER with count minimal OIDs (06 01 00).
Bytes SeqOfOids(uint32_t count) {
  uint32_t n = count * 3;
  Bytes out = {0x30, 0x84, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  for (uint32_t i = 0; i < count; ++i) out.insert(out.end(), {0x06, 0x01, 0x00});
  return out;
}

// A decoder in the shape of a generated SEQUENCE OF decoder: each element is allocated with its
// list node, a null allocation is reported as -12.
int DecodeSeqOfOids(ASN1RunContext* ctxt, ASN1DList* list) {
  rtDListInit(list);
  int32_t len;
  int stat = xd_match1(ctxt, 0x30, &len);
  if (stat < 0) return rtErrPush(&ctxt->errInfo, stat, "seqof", 1);
  uint32_t start = ctxt->byteIndex;
  while (xd_moreContents(ctxt, start, len)) {
    auto* elem = static_cast<ASN1ObjIdValue*>(rtDListAllocNodeAndData(ctxt, sizeof(ASN1ObjIdValue)));
    if (elem == nullptr) return rtErrPush(&ctxt->errInfo, ASN_E_NO_MEM, "seqof", 2);
    if ((stat = xd_objid(ctxt, elem, ASN1EXPL, 0)) < 0) return rtErrPush(&ctxt->errInfo, stat, "seqof", 3);
    rtDListAppendNode(ctxt, list, elem);
  }
  return xd_endContents(ctxt, start, len);
}

uint64_t Reserved(ASN1RunContext* ctxt) {
  ASN1HeapStats s{};
  EXPECT_TRUE(rtHeapGetStats(&ctxt->dataHeap, &s));
  return s.bytesReserved;
}

}  // namespace

TEST(Asn1rtHeapLimit, DefaultAndSetting) {
  Ctx c;
  EXPECT_EQ(ASN1_DEFAULT_HEAP_LIMIT, uint64_t{1} << 30);
  EXPECT_EQ(rtGetHeapLimit(c), ASN1_DEFAULT_HEAP_LIMIT);
  EXPECT_EQ(rtSetHeapLimit(c, 12345), 0);
  EXPECT_EQ(rtGetHeapLimit(c), 12345u);
  // the message heap is the same heap after initialisation
  EXPECT_EQ(rtHeapGetLimit(&c->msgHeap), 12345u);
  EXPECT_EQ(rtSetHeapLimit(c, 0), 0);
  EXPECT_EQ(rtGetHeapLimit(c), 0u);

  ASN1RunContext dead{};
  EXPECT_EQ(rtSetHeapLimit(&dead, 1), ASN_E_NOT_INIT);
  EXPECT_EQ(rtHeapSetLimit(nullptr, 1), ASN_E_INV_PARAM);

  // An empty slot gets a heap carrying the limit; a shared heap shares it.
  ASN1Heap* heap = nullptr;
  EXPECT_EQ(rtHeapGetLimit(&heap), ASN1_DEFAULT_HEAP_LIMIT);
  ASSERT_EQ(rtHeapSetLimit(&heap, 8192), 0);
  ASSERT_NE(heap, nullptr);
  ASN1Heap* shared = nullptr;
  rtHeapShare(&shared, &heap);
  EXPECT_EQ(rtHeapGetLimit(&shared), 8192u);
  rtHeapRelease(&shared);
  rtHeapRelease(&heap);
  EXPECT_EQ(heap, nullptr);
}

TEST(Asn1rtHeapLimit, SmallAndLargeBlocksStopAtTheLimit) {
  Ctx c;
  const uint64_t limit = 64 * 1024;
  ASSERT_EQ(rtSetHeapLimit(c, limit), 0);
  // Small blocks: chunks shrink to what is left, then the heap refuses.
  std::vector<void*> blocks;
  for (int i = 0; i < 10000; ++i) {
    void* p = rtxMemAlloc(c, 100);
    if (p == nullptr) break;
    std::memset(p, 0x5a, 100);
    blocks.push_back(p);
  }
  ASSERT_LT(blocks.size(), 10000u);
  EXPECT_GT(blocks.size(), 500u);   // most of the budget is usable
  EXPECT_LE(Reserved(c), limit);
  EXPECT_EQ(rtxMemAlloc(c, 100), nullptr);
  // Large blocks are counted too, and growing a buffer fails without losing it.
  EXPECT_EQ(rtxMemAlloc(c, 70000), nullptr);
  EXPECT_EQ(rtHeapRealloc(&c->dataHeap, blocks.back(), 70000), nullptr);
  EXPECT_TRUE(rtHeapCheckPtr(&c->dataHeap, blocks.back()));
  EXPECT_EQ(rtxMemAllocArray(c, 1000, 1000), nullptr);
  EXPECT_LE(Reserved(c), limit);
  // A freed large block gives its bytes back to the budget.
  ASSERT_EQ(rtSetHeapLimit(c, limit + 20000), 0);
  void* large = rtxMemAlloc(c, 16000);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(rtxMemAlloc(c, 16000), nullptr);
  rtxMemFree(c, large);
  EXPECT_NE(rtxMemAlloc(c, 16000), nullptr);
  // Raising the limit lets the heap grow again; the old blocks are intact.
  ASSERT_EQ(rtSetHeapLimit(c, 0), 0);
  EXPECT_NE(rtxMemAlloc(c, 100), nullptr);
  EXPECT_NE(rtxMemAlloc(c, 1u << 20), nullptr);
  for (void* p : blocks) {
    ASSERT_TRUE(rtHeapCheckPtr(&c->dataHeap, p));
    EXPECT_EQ(static_cast<uint8_t*>(p)[99], 0x5a);
  }
  // A message buffer comes from the same budget.
  Ctx small;
  ASSERT_EQ(rtSetHeapLimit(small, 4096), 0);
  EXPECT_EQ(rtContextSetBuffer(small, nullptr, 0), ASN_E_NO_MEM);
}

TEST(Asn1rtHeapLimit, LargeSequenceOfOidsFailsWithNoMemoryAndContextIsReusable) {
  // 20000 elements of 3 bytes each expand to over 10 MB of records.
  const uint32_t count = 20000;
  const Bytes msg = SeqOfOids(count);
  Ctx c;
  const uint64_t limit = 1 << 20;
  ASSERT_EQ(rtSetHeapLimit(c, limit), 0);
  c.Attach(msg);
  ASN1DList list;
  EXPECT_EQ(DecodeSeqOfOids(c, &list), ASN_E_NO_MEM);
  EXPECT_EQ(c.Err().firstStatus, ASN_E_NO_MEM);
  ASSERT_GE(c.Err().count, 1);
  EXPECT_EQ(c.Path(0), "seqof");
  EXPECT_LT(list.count, count);
  EXPECT_GT(list.count, 0u);
  EXPECT_LE(Reserved(c), limit);

  // The same context decodes again once given room; what the failed decode left is still valid.
  rtErrReset(&c->errInfo);
  ASSERT_EQ(rtSetHeapLimit(c, 64u << 20), 0);
  c.Attach(msg);
  ASN1DList again;
  ASSERT_EQ(DecodeSeqOfOids(c, &again), 0);
  EXPECT_EQ(again.count, count);
  EXPECT_EQ(c.Err().firstStatus, 0);
  EXPECT_EQ(static_cast<ASN1ObjIdValue*>(list.head->data)->numids, 2u);
  EXPECT_EQ(static_cast<ASN1ObjIdValue*>(again.tail->data)->numids, 2u);
  rtDListFreeAll(c, &list);
  EXPECT_EQ(list.count, 0u);
}

TEST(Asn1rtHeapLimit, DefaultLimitDecodesTheSameMessage) {
  const uint32_t count = 20000;
  Ctx c;
  c.Attach(SeqOfOids(count));
  ASN1DList list;
  ASSERT_EQ(DecodeSeqOfOids(c, &list), 0);
  EXPECT_EQ(list.count, count);
  EXPECT_GT(Reserved(c), uint64_t{count} * sizeof(ASN1ObjIdValue));
}
