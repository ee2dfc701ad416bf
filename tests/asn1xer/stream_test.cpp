// Forward writing into a context's buffer and file input streams.
#include <cstring>
#include <string>
#include <vector>

#include "tests/asn1xer/xer_test_util.h"

using xertest::Ctxt;

// Passing a null buffer with a size asks the context for memory of its own, which may grow. The
// first write fills it exactly and must not grow it; the single byte after that does.
TEST(XerForwardWriting, GrowsDynamicBufferOnceAndKeepsContents) {
  Ctxt c;
  ASSERT_EQ(rtContextSetBuffer(c, nullptr, 16384), 0);
  std::vector<uint8_t> block(16384);
  // The varied pattern lets the comparison after the growth notice bytes that were lost or moved,
  // which a constant fill would hide.
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7);
  ASSERT_EQ(rtWriteBytes(c, block.data(), 16384), 0);
  EXPECT_EQ(c->size, 16384u);
  const uint8_t one = 0xAB;
  ASSERT_EQ(rtWriteBytes(c, &one, 1), 0);
  EXPECT_EQ(c->size, 32768u);
  EXPECT_EQ(c->byteIndex, 16385u);
  EXPECT_EQ(std::memcmp(c->data, block.data(), block.size()), 0);
  EXPECT_EQ(c->data[16384], 0xAB);
}

// Doubling keeps the number of copies low: the buffer grows at the second, third, fifth and ninth
// piece, and the tenth still fits because 163840 is below 262144.
TEST(XerForwardWriting, GrowthAtLeastDoublesTheBuffer) {
  Ctxt c;
  ASSERT_EQ(rtContextSetBuffer(c, nullptr, 16384), 0);
  std::vector<uint8_t> piece(16384, 1);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(rtWriteBytes(c, piece.data(), 16384), 0);
  EXPECT_EQ(c->size, 262144u);  // 32768, 65536, 131072, 262144: four copies for 160 KB
  EXPECT_EQ(c->byteIndex, 163840u);
}

TEST(XerForwardWriting, LargeWriteGrowsByWhatItNeeds) {
  Ctxt c;
  ASSERT_EQ(rtContextSetBuffer(c, nullptr, 16), 0);
  std::vector<uint8_t> big(40000, 0x5A);
  ASSERT_EQ(rtWriteBytes(c, big.data(), static_cast<uint32_t>(big.size())), 0);
  // Doubling 16 would give just 32, so the size grows by the length of the write instead. The old
  // size stays in the sum although nothing had been written yet.
  EXPECT_EQ(c->size, 16u + 40000u);
  EXPECT_EQ(std::memcmp(c->data, big.data(), big.size()), 0);
}

// A caller's buffer cannot grow. Six of eight bytes are used, so three more must fail as a whole:
// the index stays at 6 and the last two bytes stay zero, with no partial copy of "xyz".
TEST(XerForwardWriting, FixedBufferOverflowWritesNothing) {
  Ctxt c;
  uint8_t fixed[8] = {0};
  ASSERT_EQ(rtContextSetBuffer(c, fixed, sizeof fixed), 0);
  ASSERT_EQ(rtWriteBytes(c, reinterpret_cast<const uint8_t*>("abcdef"), 6), 0);
  EXPECT_EQ(rtWriteBytes(c, reinterpret_cast<const uint8_t*>("xyz"), 3), ASN_E_BUF_OVERFLOW);
  EXPECT_EQ(c.first(), ASN_E_BUF_OVERFLOW);
  EXPECT_EQ(c->byteIndex, 6u);
  // The explicit length 8 is needed on both sides, as a plain C string would end at the first zero
  // byte and hide the two bytes that matter.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fixed), 8), std::string("abcdef\0\0", 8));
}

TEST(XerForwardWriting, ZeroBytesChangeNothing) {
  Ctxt c;
  ASSERT_EQ(rtContextSetBuffer(c, nullptr, 4), 0);
  // A null source is accepted when the length is 0, and no error is recorded.
  EXPECT_EQ(rtWriteBytes(c, nullptr, 0), 0);
  EXPECT_EQ(c->byteIndex, 0u);
  EXPECT_EQ(c.first(), 0);
}

TEST(XerFileStream, MissingFileThrowsFileNotFound) {
  xertest::TempDir dir;
  try {
    // The constructor opens the file, so the failure arrives as an exception and the line after it
    // must not be reached.
    ASN1CFileInputStream s(dir.Path("absent.xml").c_str());
    FAIL() << "no exception";
  } catch (const ASN1CStreamException& e) {
    EXPECT_EQ(e.getStatus(), ASN_E_FILE_NOT_FOUND);
  }
}

TEST(XerFileStream, EmptyFileReadsZero) {
  xertest::TempDir dir;
  ASN1CFileInputStream s(dir.File("empty", "").c_str());
  uint8_t buf[16];
  // End of file is reported as a count of 0, not as an exception; the read loop in the next test
  // depends on this to stop.
  EXPECT_EQ(s.read(buf, sizeof buf), 0);
  EXPECT_EQ(s.getPosition(), 0);
}

TEST(XerFileStream, ReadsAcrossChunkBoundariesAndCountsPosition) {
  xertest::TempDir dir;
  std::string content;
  for (int i = 0; i < 5000; ++i) content.push_back(static_cast<char>('a' + i % 26));
  ASN1CFileInputStream s(dir.File("data", content).c_str());
  uint8_t buf[10];
  ASSERT_EQ(s.read(buf, 10), 10);
  ASSERT_EQ(s.read(buf, 5), 5);
  // The position counts bytes handed to the caller, 10 + 5, whatever amount was read ahead from
  // the file.
  EXPECT_EQ(s.getPosition(), 15);
  // The rest in odd-sized pieces, so that reads straddle every 2048-byte boundary.
  std::string got(content.substr(0, 15));
  // With full reads the offsets run 15, 792, 1569, 2346 and so on, so the third piece crosses 2048
  // and the sixth crosses 4096. The last piece is shorter, which is why the loop appends n bytes
  // and not the piece size.
  std::vector<uint8_t> piece(777);
  for (;;) {
    long n = s.read(piece.data(), static_cast<uint32_t>(piece.size()));
    if (n == 0) break;
    got.append(reinterpret_cast<char*>(piece.data()), static_cast<size_t>(n));
  }
  EXPECT_EQ(got, content);
  EXPECT_EQ(s.getPosition(), 5000);
}

TEST(XerFileStream, CloseTwiceFailsTheSecondTime) {
  xertest::TempDir dir;
  ASN1CFileInputStream s(dir.File("f", "x").c_str());
  EXPECT_EQ(s.close(), 0);
  try {
    // Closing is not idempotent: the second call throws, so code that may already have closed the
    // stream must keep track of it.
    s.close();
    FAIL() << "no exception";
  } catch (const ASN1CStreamException& e) {
    EXPECT_EQ(e.getStatus(), ASN_E_NOT_INIT);
  }
  uint8_t b;
  EXPECT_THROW(s.read(&b, 1), ASN1CStreamException);  // closed: no longer readable
}

TEST(XerFileStream, FlushIsNotSupportedOnInput) {
  xertest::TempDir dir;
  ASN1CFileInputStream s(dir.File("f", "x").c_str());
  try {
    // Flushing an input stream raises an error instead of being ignored.
    s.flush();
    FAIL() << "no exception";
  } catch (const ASN1CStreamException& e) {
    EXPECT_EQ(e.getStatus(), ASN_E_INV_PARAM);
  }
}

// The calls need an order: create the stream record, open a file on it, then read or close.
// Reading too early gives ASN_E_NOT_INIT both without a record and with an unopened one, while
// opening without a record gives ASN_E_INV_PARAM.
TEST(XerStreamRecord, OperationsWithoutStreamFail) {
  Ctxt c;
  uint8_t b;
  EXPECT_EQ(rtStreamRead(c, &b, 1), ASN_E_NOT_INIT);
  EXPECT_EQ(rtStreamClose(c), ASN_E_NOT_INIT);
  EXPECT_EQ(rtStreamFileOpen(c, "x", 0), ASN_E_INV_PARAM);
  ASSERT_EQ(rtStreamCreate(c), 0);
  EXPECT_EQ(rtStreamFileOpen(c, nullptr, 0), ASN_E_INV_PARAM);
  EXPECT_EQ(rtStreamRead(c, &b, 1), ASN_E_NOT_INIT);  // attached, not opened
}

TEST(XerStreamRecord, FileLeftOpenIsClosedWithItsContext) {
  xertest::TempDir dir;
  std::string name = dir.File("f", "abc");
  // The holder is handed to the reference and not deleted here; c points to the context inside it
  // and must not be used after the reset.
  auto* holder = new ASN1ContextHolder();
  ASN1ContextHolderRef ref(holder);
  ASN1RunContext* c = ref.getContext();
  ASSERT_EQ(rtStreamCreate(c), 0);
  ASSERT_EQ(rtStreamFileOpen(c, name.c_str(), 0), 0);
  uint8_t b[3];
  EXPECT_EQ(rtStreamRead(c, b, 3), 3);
  ref.reset();  // frees the context; the record and the FILE go with it (ASan checks for leaks)
}
