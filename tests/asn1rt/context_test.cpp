// Context life cycle, the error stack and its limits, status texts, the nesting guard, the heap
// (arena figures, ownership checks, reference counts) and the lists and byte buffer on it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/asn1rt/test_util.h"

using namespace asn1rt_test;

// Uses a bare ASN1RunContext rather than Ctx because the test itself has to free it, twice. The
// first free leaves marker at 0, and a later call on the context is then refused with
// ASN_E_NOT_INIT.
TEST(Asn1rtContext, FreshContextIsClearAndFreeTwiceIsHarmless) {
  ASN1RunContext c;
  ASSERT_EQ(rtContextInitDefault(&c, nullptr), 0);
  EXPECT_EQ(c.errInfo.firstStatus, 0);
  EXPECT_EQ(c.errInfo.count, 0);
  EXPECT_EQ(c.errInfo.paramCount, 0);
  EXPECT_EQ(c.flags, 0);
  EXPECT_EQ(c.xerState, 0);
  EXPECT_EQ(c.maxDepth, ASN_K_MAXDEPTH);
  // Both slots name one heap after initialisation, so a block taken through either can be checked
  // or freed through the other.
  EXPECT_EQ(c.msgHeap, c.dataHeap);
  rtContextFree(&c);
  EXPECT_EQ(c.marker, 0u);
  rtContextFree(&c);
  EXPECT_EQ(rtContextSetBuffer(&c, nullptr, 0), ASN_E_NOT_INIT);
  // The refusal travels in the return value alone; nothing is pushed on the error stack of a
  // context that is not initialised.
  EXPECT_EQ(c.errInfo.count, 0);
}

TEST(Asn1rtContext, SetBufferWithoutDataGivesDynamic16K) {
  Ctx c;
  ASSERT_EQ(rtContextSetBuffer(c, nullptr, 0), 0);
  EXPECT_EQ(c->size, 16384u);
  EXPECT_EQ(c->byteIndex, 0u);
  EXPECT_EQ(c->bitOffset, 8);
  EXPECT_EQ(c->dynamic, 1);
  // The buffer comes from the context's own heap, so it counts as one of that heap's blocks.
  EXPECT_TRUE(rtHeapCheckPtr(&c->msgHeap, c->data));
}

TEST(Asn1rtContext, StreamIsReleasedThroughItsHook) {
  // Static, because a lambda without captures cannot reach an ordinary local variable.
  static int released = 0;
  ASN1RunContext c;
  ASSERT_EQ(rtContextInitDefault(&c, nullptr), 0);
  // The context's own address serves as a non-null value. There is no stream object behind it, so
  // the hook must not dereference pStream.
  c.pStream = reinterpret_cast<ASN1Stream*>(&c);
  c.streamRelease = [](ASN1RunContext* ctxt) {
    ++released;
    // The hook clears the pointer itself, so the context names no stream once the hook has run.
    ctxt->pStream = nullptr;
  };
  rtContextFree(&c);
  EXPECT_EQ(released, 1);
}

// Ten failures are pushed on one stack. The first status stays ASN_E_INV_LEN although nine others
// follow it, and the locations m0 to m7 are kept while m8 and m9 are dropped.
TEST(Asn1rtErrorStack, KeepsFirstStatusAndEightLocations) {
  Ctx c;
  static const char* kPaths[10] = {"m0", "m1", "m2", "m3", "m4", "m5", "m6", "m7", "m8", "m9"};
  // rtErrPush hands back the status it was given, even when the location no longer fits, which is
  // what lets callers write "return rtErrPush(...)".
  EXPECT_EQ(rtErrPush(&c->errInfo, ASN_E_INV_LEN, kPaths[0], 1), ASN_E_INV_LEN);
  for (int i = 1; i < 10; ++i) EXPECT_EQ(rtErrPush(&c->errInfo, ASN_E_END_OF_BUF, kPaths[i], i), ASN_E_END_OF_BUF);
  EXPECT_EQ(c.Err().firstStatus, ASN_E_INV_LEN);
  ASSERT_EQ(c.Err().count, 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.Path(i), kPaths[i]);
}

// The add functions return 1 when the parameter was stored and 0 when the five places are taken. A
// refused parameter changes nothing already on the stack.
TEST(Asn1rtErrorStack, FiveParametersAtMost) {
  Ctx c;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rtErrAddIntParam(&c->errInfo, i), 1);
  EXPECT_EQ(rtErrAddTextParam(&c->errInfo, "sixth"), 0);
  EXPECT_EQ(c.Err().paramCount, 5);
  // Parameters are kept as text, so the integer 4 in the fifth place reads back as "4".
  EXPECT_STREQ(c.Err().params[4], "4");
  EXPECT_EQ(rtErrReset(&c->errInfo), 0);
  EXPECT_EQ(c.Err().paramCount, 0);
  EXPECT_EQ(c.Err().count, 0);
}

TEST(Asn1rtErrorStack, FreeParamsKeepsLocationsAndResetClearsAll) {
  Ctx c;
  // 4000000000 lies above the signed 32-bit maximum of 2147483647; formatted as a signed number it
  // would come out as -294967296.
  rtErrAddUIntParam(&c->errInfo, 4000000000u);
  rtErrPush(&c->errInfo, ASN_E_INV_UTF8, "m", 1);
  EXPECT_STREQ(c.Err().params[0], "4000000000");
  // Freeing the parameters also clears the first status, so the next push sets it anew, but the
  // recorded location stays.
  rtErrFreeParams(&c->errInfo);
  EXPECT_EQ(c.Err().firstStatus, 0);
  EXPECT_EQ(c.Err().paramCount, 0);
  EXPECT_EQ(c.Err().count, 1);
  // A reset after a new failure takes its parameters, its first status and every location.
  rtErrAddTextParam(&c->errInfo, "again");
  rtErrPush(&c->errInfo, ASN_E_INV_LEN, "n", 2);
  // Two, because the location "m" from before rtErrFreeParams is still there when "n" is added.
  ASSERT_EQ(c.Err().count, 2);
  EXPECT_EQ(rtErrReset(&c->errInfo), 0);
  EXPECT_EQ(c.Err().firstStatus, 0);
  EXPECT_EQ(c.Err().paramCount, 0);
  EXPECT_EQ(c.Err().count, 0);
  // The stack is usable again: the next failure is the first status.
  rtErrPush(&c->errInfo, ASN_E_INV_OBJID, "o", 3);
  EXPECT_EQ(c.Err().firstStatus, ASN_E_INV_OBJID);
  EXPECT_EQ(c.Err().count, 1);
}

// The destination starts with seven of its eight locations used, so of the two source locations
// only "inner" fits, at index 7, and "outer" is dropped.
TEST(Asn1rtErrorStack, CopyAppendsWithinLimits) {
  Ctx src, dst;
  rtErrAddTextParam(&src->errInfo, "a");
  rtErrPush(&src->errInfo, ASN_E_INV_OBJID, "inner", 1);
  rtErrPush(&src->errInfo, ASN_E_INV_OBJID, "outer", 2);
  for (int i = 0; i < 7; ++i) rtErrPush(&dst->errInfo, ASN_E_NO_MEM, "dst", i);
  // The copy returns the source's first status and also puts it in place of the destination's own
  // ASN_E_NO_MEM.
  EXPECT_EQ(rtErrCopy(&src->errInfo, &dst->errInfo), ASN_E_INV_OBJID);
  EXPECT_EQ(dst.Err().firstStatus, ASN_E_INV_OBJID);
  EXPECT_EQ(dst.Err().count, 8);
  EXPECT_EQ(dst.Path(7), "inner");
  EXPECT_EQ(dst.Err().paramCount, 1);
  Ctx third;
  // The overload taking contexts does the same between their error stacks. With an empty
  // destination both locations fit.
  EXPECT_EQ(rtErrCopy(src.get(), third.get()), ASN_E_INV_OBJID);
  EXPECT_EQ(third.Err().count, 2);
}

// The class bits choose the word in front of the number, and a context-specific tag has none. The
// constructed bit does not show in the text.
TEST(Asn1rtErrorStack, TagTexts) {
  struct Row {
    ASN1Tag tag;
    const char* text;
  } rows[] = {
      {TM_CTXT | 3, "[3]"},
      {TM_UNIV | TM_CONS | 16, "[UNIVERSAL 16]"},
      {TM_APPL | 1, "[APPLICATION 1]"},
      {TM_PRIV | TM_CONS | 7, "[PRIVATE 7]"},
      {TM_CTXT | 10000, "[10000]"},   // the whole number, not its low 13 bits
  };
  for (const Row& r : rows) {
    char buf[32];
    EXPECT_STREQ(rtTagToText(r.tag, buf), r.text);
  }
}

TEST(Asn1rtErrorStack, StatusTextsAndFormatting) {
  // Every status text word for word: status -1 first, -46 last.
  const char* const texts[] = {
      "Encode buffer overflow",
      "Unexpected end of buffer on decode",
      "Unexpected tag encountered: expected = %s, parsed = %s",
      "Invalid object identifier",
      "Invalid field length detected",
      "Enumerated value %s not in defined set",
      "Duplicate element in SET",
      "Missing required element in SET",
      "Element with tag %s not part of SET",
      "Max elements defined for SEQUENCE field exceeded",
      "Element with tag %s is an invalid option in choice",
      "No dynamic memory available",
      "Invalid string type",
      "Invalid hex string",
      "Invalid binary string",
      "Invalid real value",
      "Max items in sized BIT or OCTET STRING field exceeded",
      "Invalid value specification",
      "No definition found for referenced defined value",
      "No definition found for referenced defined type",
      "Invalid tag value",
      "Nesting level too deep",
      "Value constraint violation: field %s, value %s",
      "Value range error: lower bound is greater than upper",
      "Unexpected end of file detected",
      "Invalid UTF-8 character at index %d",
      "List error: concurrent modification attempt while iterating",
      "List error: illegal state for attempted operation",
      "Array index out of bounds",
      "Invalid parameter passed to function or method",
      "Invalid time string format",
      "Context is not initialized",
      "ASN.1 value will not fit in target variable",
      "Character is not within the defined character set",
      "Invalid XML state for attempted operation",
      "Error condition returned from XML parser:\n%s",
      "SEQUENCE elements not in correct order",
      "Invalid index for table constraint identifier",
      "Invalid value for relational table constraint fixed type field",
      "File not found",
      "File read error",
      "File write error",
      "Invalid Base64 string",
      "Socket error",
      "XML interface library not found",
      "Invalid XML interface library",
  };
  // Keeps the table and the loop below in step: status -46 reads texts[45], so a shorter table
  // would be read past its end.
  static_assert(sizeof texts / sizeof texts[0] == 46);
  // Status s sits at index -s - 1: -1 gives 0 and -46 gives 45.
  for (int s = -1; s >= -46; --s) EXPECT_STREQ(rtErrGetText(s), texts[-s - 1]) << s;
  // Zero and numbers just outside the range have no text, so callers have to expect a null
  // pointer.
  EXPECT_EQ(rtErrGetText(0), nullptr);
  EXPECT_EQ(rtErrGetText(-47), nullptr);
  EXPECT_EQ(rtErrGetText(-99), nullptr);

  Ctx c;
  // Parameters fill the placeholders in the order they were added, so the expected tag must be
  // added before the parsed one.
  rtErrAddTagParam(&c->errInfo, ASN1TAG_SEQ);
  rtErrAddTagParam(&c->errInfo, ASN1TAG_SET);
  rtErrPush(&c->errInfo, ASN_E_UNEXP_TAG, "asn1/asn1data/Mod", 12);
  char out[256];
  rtErrFormat(&c->errInfo, out, sizeof out);
  EXPECT_STREQ(out,
               "Unexpected tag encountered: expected = [UNIVERSAL 16], parsed = [UNIVERSAL 17]\n"
               "  at asn1/asn1data/Mod:12");
  // %d placeholders are filled from text parameters too, never through printf.
  Ctx u;
  rtErrAddUIntParam(&u->errInfo, 7);
  rtErrPush(&u->errInfo, ASN_E_INV_UTF8, "m", 1);
  // The size of 40 includes the terminating NUL. The message takes 34 characters, the line break 1
  // and "  at" 4, which makes 39, so the text is cut there and still terminated.
  rtErrFormat(&u->errInfo, out, 40);
  EXPECT_STREQ(out, "Invalid UTF-8 character at index 7\n  at");
}

TEST(Asn1rtDepthGuard, LimitGivesNestingTooDeep) {
  Ctx c;
  // A limit of 3 lets the test reach the edge with four guards in a single scope.
  c->maxDepth = 3;
  {
    ASN1DepthGuard a(c), b(c), d(c);
    EXPECT_EQ(d.status(), 0);
    // The fourth guard is refused and is not counted: depth still reads 3 while it exists. Code
    // holding a guard must therefore test status() before going deeper.
    ASN1DepthGuard e(c);
    EXPECT_EQ(e.status(), ASN_E_TOO_DEEP);
    EXPECT_EQ(c->depth, 3);
  }
  // Only the three accepted guards count back down. If the refused one did so as well, depth would
  // end at -1.
  EXPECT_EQ(c->depth, 0);
  EXPECT_EQ(c.Err().firstStatus, ASN_E_TOO_DEEP);
  // The guard pushes the error location itself, so its user need only return the status.
  EXPECT_EQ(c.Path(0), "asn1/runtime/rtsrc/rtContext");
}

// The first allocation creates the heap with one reference. Two more make three, two releases
// leave one, and the third release destroys the heap and sets the slot to null.
TEST(Asn1rtHeap, LazyCreationReferenceCountsAndRelease) {
  ASN1Heap* slot = nullptr;
  void* p = rtHeapAlloc(&slot, 10);
  ASSERT_NE(p, nullptr);
  ASSERT_NE(slot, nullptr);
  rtHeapAddRef(&slot);
  rtHeapAddRef(&slot);
  rtHeapRelease(&slot);
  rtHeapRelease(&slot);
  EXPECT_NE(slot, nullptr);
  rtHeapRelease(&slot);
  EXPECT_EQ(slot, nullptr);
  // Differs from C realloc: a null block in an empty slot is no request for a new block, and no
  // heap is created for it.
  EXPECT_EQ(rtHeapRealloc(&slot, nullptr, 10), nullptr);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(rtHeapCreate(nullptr, nullptr), ASN_E_INV_PARAM);
}

// A pointer passes only if it is the exact start of a live block of the heap asked. The sizes 24
// and 100000 cover both small and large blocks.
TEST(Asn1rtHeap, CheckPtrKnowsItsOwnBlocks) {
  Ctx a, b;
  void* small = rtxMemAlloc(a, 24);
  void* large = rtxMemAlloc(a, 100000);
  uint8_t stack[32];
  EXPECT_TRUE(rtHeapCheckPtr(&a->dataHeap, small));
  EXPECT_TRUE(rtHeapCheckPtr(&a->dataHeap, large));
  EXPECT_FALSE(rtHeapCheckPtr(&b->dataHeap, small));   // another heap's block
  EXPECT_FALSE(rtHeapCheckPtr(&a->dataHeap, stack));
  // This address lies inside a live block but is not its start, so it must not count as a block.
  EXPECT_FALSE(rtHeapCheckPtr(&a->dataHeap, static_cast<uint8_t*>(small) + 8));
  rtHeapFree(&b->dataHeap, small);                      // ignored: not b's
  EXPECT_TRUE(rtHeapCheckPtr(&a->dataHeap, small));
  rtHeapFree(&a->dataHeap, small);
  rtHeapFree(&a->dataHeap, large);
  EXPECT_FALSE(rtHeapCheckPtr(&a->dataHeap, small));
  EXPECT_FALSE(rtHeapCheckPtr(&a->dataHeap, large));
  rtHeapFree(&a->dataHeap, small);                      // a second free does nothing
}

TEST(Asn1rtHeap, ArraysRefuseSizesBeyond32Bits) {
  Ctx c;
  // 0x10000 times 0x10000 is 2 to the power 32, which wraps to 0 in 32 bits. Without the check the
  // caller would get a tiny block for a huge array.
  EXPECT_EQ(rtxMemAllocArray(c, 0x10000, 0x10000), nullptr);
  auto* a = static_cast<uint32_t*>(rtxMemAllocArray(c, 100, sizeof(uint32_t)));
  ASSERT_NE(a, nullptr);
  // The last element reads 0 although nothing was written to it: array memory arrives cleared.
  EXPECT_EQ(a[99], 0u);
}

TEST(Asn1rtHeap, ReallocKeepsContents) {
  Ctx c;
  // Six bytes hold "hello" with its NUL, so the string comparison after the move covers the
  // terminator too.
  auto* p = static_cast<char*>(rtxMemAlloc(c, 6));
  std::memcpy(p, "hello", 6);
  auto* q = static_cast<char*>(rtHeapRealloc(&c->dataHeap, p, 9000));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "hello");
  // The old address is no block any more after the move. Only its value is looked up here; nothing
  // may be read through it.
  EXPECT_FALSE(rtHeapCheckPtr(&c->dataHeap, p));
}

TEST(Asn1rtHeap, ThousandsOfSmallBlocksCostFewAllocations) {
  Ctx c;
  for (int i = 0; i < 10000; ++i) ASSERT_NE(rtxMemAlloc(c, 24), nullptr);
  ASN1HeapStats s;
  ASSERT_TRUE(rtHeapGetStats(&c->dataHeap, &s));
  // The exact figure also shows that setting up a context leaves no live block of its own in this
  // heap.
  EXPECT_EQ(s.liveBlocks, 10000u);
  // At most 11 chunks for 10000 blocks means more than 900 blocks a chunk on average.
  EXPECT_LT(s.chunks, 12u);   // 400 KB of blocks in a handful of chunks
}

// A 24-byte payload and its 8-byte header make 32 bytes. With a gap of 0, the bytes reserved for
// 100000 blocks must be at least 3200000 and below 3600000.
TEST(Asn1rtHeap, BlocksCostEightBytesOfHeader) {
  Ctx c;
  for (int i = 0; i < 100000; ++i) ASSERT_NE(rtxMemAlloc(c, 24), nullptr);
  ASN1HeapStats s;
  ASSERT_TRUE(rtHeapGetStats(&c->dataHeap, &s));
  // 32 bytes a block (and the poisoned gap where the sanitizer watches the heap), plus chunk tails
  // and the heap's own records: well under 4 more.
  EXPECT_LT(s.bytesReserved, 100000u * (36u + ASN1_HEAP_GAP));
  EXPECT_GE(s.bytesReserved, 100000u * (32u + ASN1_HEAP_GAP));
}

// Where the sanitizer watches the heap, a read of heap memory that is no block (any more) is
// reported in the child: a block whose context is gone, a freed block of a live heap, the byte
// past a block's end, a large block after its free.
TEST(Asn1rtHeapDeathTest, SanitizerSeesReadsOutsideLiveBlocks) {
#ifndef ASN1_HEAP_WATCHED
  GTEST_SKIP() << "the heap is watched in the sanitizer builds only";
#else
  // In this style the child starts the test program anew instead of carrying on from a plain fork,
  // which is the sounder choice when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // What happens to the block between its allocation and the read.
  enum Then { kContextGone, kBlockFreed, kKept };
  const struct {
    const char* what;
    uint32_t size;
    uint32_t offset;   // of the byte read
    Then then;
    const char* report;
  } cases[] = {
      {"a block after its context is gone", 24, 0, kContextGone, "heap-use-after-free"},
      {"a large block after its context is gone", 9000, 100, kContextGone, "heap-use-after-free"},
      {"a freed block of a live heap", 24, 0, kBlockFreed, "use-after-poison"},
      {"a large block after its free", 9000, 0, kBlockFreed, "heap-use-after-free"},
      {"the byte past a block", 21, 21, kKept, "use-after-poison"},
      {"the byte past an aligned block", 24, 24, kKept, "use-after-poison"},
  };
  for (const auto& c : cases) {
    // EXPECT_DEATH runs this in the child process alone, so nothing is cleaned up after the read.
    // A failed setup aborts without a sanitizer report, and the missing text then fails the case.
    auto read = [&] {
      auto* ctxt = new ASN1RunContext;
      if (rtContextInitDefault(ctxt, nullptr) != 0) std::abort();
      // Volatile, so that the compiler must really perform the read that the sanitizer is to
      // catch.
      auto* p = static_cast<volatile uint8_t*>(rtxMemAlloc(ctxt, c.size));
      if (p == nullptr || rtxMemAlloc(ctxt, 24) == nullptr) std::abort();   // and a neighbour
      if (c.then == kBlockFreed) rtxMemFree(ctxt, const_cast<uint8_t*>(p));
      if (c.then == kContextGone) rtContextFree(ctxt);
      std::fprintf(stderr, "read %d\n", p[c.offset]);
    };
    // The text is matched against the child's stderr, so dying is not enough: the report has to be
    // of the expected kind.
    EXPECT_DEATH(read(), std::string("AddressSanitizer: ") + c.report) << c.what;
  }
#endif
}

// Every block of a large heap freed one by one, in an order unrelated to allocation, small and
// large blocks mixed: each free finds its block (the live count falls by one), a second free and
// a free through another heap are ignored, and blocks not yet freed stay checkable.
TEST(Asn1rtHeap, FreeingManyBlocksOneByOne) {
  Ctx a, b;
  constexpr int kBlocks = 200000;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    // Each thousandth block is large, from 5000 to 5006 bytes, which makes 200 of them; the others
    // run from 8 to 127 bytes.
    uint32_t size = i % 1000 == 0 ? 5000 + static_cast<uint32_t>(i % 7) : 8 + static_cast<uint32_t>(i % 120);
    void* p = rtxMemAlloc(a, size);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5a, size);   // payload bytes must never pass for headers
    blocks.push_back(p);
  }
  // A fixed shuffle, the same in each run: entry 0 changes places with 13, entry 1 with 7932.
  // Swapping keeps each pointer in the list exactly once, which the live counts below depend on.
  for (size_t i = 0; i < blocks.size(); ++i) std::swap(blocks[i], blocks[(i * 7919 + 13) % blocks.size()]);
  ASN1HeapStats s;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Must leave the block alone, or the check on the next line would fail.
    rtHeapFree(&b->dataHeap, blocks[i]);   // not b's
    ASSERT_TRUE(rtHeapCheckPtr(&a->dataHeap, blocks[i]));
    // For the smallest blocks, of 8 bytes, this address is the end of the payload; for the larger
    // ones it lies inside it. Neither may pass for a block.
    ASSERT_FALSE(rtHeapCheckPtr(&a->dataHeap, static_cast<uint8_t*>(blocks[i]) + 8));
    rtHeapFree(&a->dataHeap, blocks[i]);
    ASSERT_FALSE(rtHeapCheckPtr(&a->dataHeap, blocks[i]));
    rtHeapFree(&a->dataHeap, blocks[i]);   // again: nothing
    if (i % 50000 == 0) {
      ASSERT_TRUE(rtHeapGetStats(&a->dataHeap, &s));
      // The block of this round is already gone: 199999 remain at i = 0 and 149999 at i = 50000.
      EXPECT_EQ(s.liveBlocks, kBlocks - i - 1);
    }
  }
  ASSERT_TRUE(rtHeapGetStats(&a->dataHeap, &s));
  EXPECT_EQ(s.liveBlocks, 0u);
  // The freed large blocks went back; the heap keeps serving.
  void* again = rtxMemAlloc(a, 6000);
  EXPECT_TRUE(rtHeapCheckPtr(&a->dataHeap, again));
}

TEST(Asn1rtHeap, SharingKeepsTheHeapForTheLastUser) {
  // Created with new so that the owner can be destroyed completely while the user lives on.
  auto* owner = new ASN1RunContext;
  ASSERT_EQ(rtContextInitDefault(owner, nullptr), 0);
  Ctx user;
  rtContextShareHeap(user, owner);
  EXPECT_EQ(user->dataHeap, owner->dataHeap);
  void* p = rtxMemAlloc(owner, 100);
  // Gives up only the owner's reference. The user still holds one, so the heap and the block p
  // survive.
  rtContextFree(owner);
  delete owner;
  EXPECT_TRUE(rtHeapCheckPtr(&user->dataHeap, p));
}

TEST(Asn1rtLists, DListAppendAndFreeAll) {
  Ctx c;
  ASN1DList list;
  rtDListInit(&list);
  int values[3] = {1, 2, 3};
  // A list element may live outside the heap: the node stores the pointer, and rtDListFreeAll
  // leaves this stack int alone.
  EXPECT_NE(rtDListAppend(c, &list, &values[0]), nullptr);
  for (int i = 0; i < 3; ++i) {
    // Node and element share one block, with the node in front. rtDListAppendNode finds the node
    // from the element's address and allocates nothing, so it may only be given elements made this
    // way.
    auto* elem = static_cast<int*>(rtDListAllocNodeAndData(c, sizeof(int)));
    ASSERT_NE(elem, nullptr);
    *elem = 10 + i;
    EXPECT_NE(rtDListAppendNode(c, &list, elem), nullptr);
  }
  void* separate = rtxMemAlloc(c, 8);
  rtDListAppend(c, &list, separate);
  EXPECT_EQ(rtDListAppendNode(c, &list, nullptr), nullptr);
  // The node would start sizeof(ASN1DListNode) bytes before the element, which for this address is
  // null, so it is refused like a null element.
  EXPECT_EQ(rtDListAppendNode(c, &list, reinterpret_cast<void*>(sizeof(ASN1DListNode))), nullptr);
  ASSERT_EQ(list.count, 5u);
  EXPECT_EQ(*static_cast<int*>(list.head->next->data), 10);
  // The list now holds the stack int, 10, 11, 12 and the separate element. Stepping back twice
  // from the tail reaches 11, whose next must be 12, so both link directions agree.
  EXPECT_EQ(list.tail->prev->prev->next, list.tail->prev);
  ASN1HeapStats before;
  rtHeapGetStats(&c->dataHeap, &before);
  rtDListFreeAll(c, &list);
  ASN1HeapStats after;
  rtHeapGetStats(&c->dataHeap, &after);
  // 5 nodes (3 carry their element) and the separate element; the stack int stays.
  EXPECT_EQ(before.liveBlocks - after.liveBlocks, 6u);
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.head, nullptr);
}

TEST(Asn1rtLists, SListWithAndWithoutOwner) {
  Ctx c;
  ASN1SList owned, free;
  rtSListInit(c, &owned);
  // Without a context there is no context heap to take the nodes with it, so such a list has to be
  // released by rtSListFree.
  rtSListInit(nullptr, &free);
  int x = 0;
  for (int i = 0; i < 3; ++i) {
    // The same address goes in three times: the list keeps pointers and does not look for
    // duplicates.
    EXPECT_NE(rtSListAppend(&owned, &x), nullptr);
    EXPECT_NE(rtSListAppend(&free, &x), nullptr);
  }
  EXPECT_EQ(owned.count, 3u);
  EXPECT_EQ(owned.head->next->next, owned.tail);
  rtSListFree(&owned);
  rtSListFree(&free);
  EXPECT_EQ(free.count, 0u);
}

// Growth at least doubles: 16 MB gathered one byte at a time is copied a few dozen times, not
// sixteen thousand, and every byte arrives in order.
TEST(Asn1rtMemBuf, LongTextInSingleBytes) {
  Ctx c;
  ASN1MemBuf b;
  rtMemBufInit(c, &b);
  constexpr uint32_t kTotal = 16u << 20;
  uint32_t lastCap = 0;
  uint32_t grows = 0;
  for (uint32_t i = 0; i < kTotal; ++i) {
    // The shifted term changes the pattern from one run of 256 bytes to the next. With i * 31
    // alone each run would be identical, and a run copied to the wrong place would go unnoticed.
    const uint8_t byte = static_cast<uint8_t>(i * 31 + (i >> 8));
    ASSERT_EQ(rtMemBufAppend(&b, &byte, 1), 0);
    if (b.capacity != lastCap) {
      ASSERT_EQ(b.capacity % 1024, 0u);
      // The first growth starts from 0 and passes trivially; from then on each one must at least
      // double.
      ASSERT_GE(b.capacity, lastCap * 2);
      lastCap = b.capacity;
      ++grows;
    }
  }
  EXPECT_EQ(b.used, kTotal);
  // The last byte fills the buffer exactly, so a full buffer alone does not trigger growth; only a
  // byte beyond it would.
  EXPECT_EQ(b.capacity, kTotal);
  EXPECT_EQ(grows, 15u);   // 1 KB, 2 KB, ... 16 MB
  uint32_t n = 0;
  const uint8_t* d = rtMemBufGetData(&b, &n);
  ASSERT_EQ(n, kTotal);
  // Mismatches are counted and checked once, rather than with one expectation for each of the 16
  // million bytes.
  uint32_t wrong = 0;
  for (uint32_t i = 0; i < kTotal; ++i) wrong += d[i] != static_cast<uint8_t>(i * 31 + (i >> 8));
  EXPECT_EQ(wrong, 0u);
  // A request beyond double the capacity takes exactly the whole segments it needs.
  ASN1MemBuf big;
  rtMemBufInit(c, &big);
  ASSERT_EQ(rtMemBufAppend(&big, "x", 1), 0);
  // Room is asked for beyond the one byte in use, so 10001 bytes are needed. Doubling to 2048 is
  // not enough, and ten segments of 1024 make 10240.
  ASSERT_EQ(rtMemBufReserve(&big, 10000), 0);
  EXPECT_EQ(big.capacity, 10240u);
  rtMemBufFree(&big);
  rtMemBufFree(&b);
}

TEST(Asn1rtMemBuf, GrowsInWholeSegmentsKeepingContents) {
  Ctx c;
  ASN1MemBuf b;
  rtMemBufInit(c, &b);
  EXPECT_EQ(rtMemBufReserve(&b, 1), 0);
  EXPECT_EQ(b.capacity, 1024u);
  std::string first(1024, 'a');
  // Reserving did not count as use, so all 1024 bytes still fit in the first segment.
  EXPECT_EQ(rtMemBufAppend(&b, first.data(), 1024), 0);
  EXPECT_EQ(rtMemBufAppend(&b, "b", 1), 0);
  EXPECT_EQ(b.capacity, 2048u);
  uint32_t n = 0;
  uint8_t* d = rtMemBufGetData(&b, &n);
  EXPECT_EQ(n, 1025u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d), 1024), first);
  EXPECT_EQ(rtMemBufAppendNul(&b), 0);
  // The terminator is counted in used like any other byte: 1025 and 1 make 1026.
  EXPECT_EQ(b.used, 1026u);
  // A null pointer is accepted when the length is 0.
  EXPECT_EQ(rtMemBufAppend(&b, nullptr, 0), 0);
  // Empties the buffer but keeps its memory for the next use.
  rtMemBufReset(&b);
  EXPECT_EQ(b.used, 0u);
  EXPECT_EQ(b.capacity, 2048u);
  rtMemBufFree(&b);
  ASN1MemBuf seg;
  // The third argument sets the segment size. Seventeen bytes then need two segments of 16, hence
  // a capacity of 32.
  rtMemBufInit(c, &seg, 16);
  rtMemBufAppend(&seg, "0123456789abcdefX", 17);
  EXPECT_EQ(seg.capacity, 32u);
  rtMemBufFree(&seg);
}
