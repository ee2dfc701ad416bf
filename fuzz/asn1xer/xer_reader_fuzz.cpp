// Hostile XML through the reader on Expat: every element's text goes through every text decoder,
// the first member's content is gathered as an open type, and the input is read twice, whole and
// as a stream in 2048-byte chunks. Checks: no crash or leak, the same status both ways, and
// gathered open-type XML that is itself well-formed.
#include <cstdlib>
#include <cstring>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "fuzz/asn1xer/xer_fuzz_common.h"

namespace {

class MemoryStream : public ASN1CInputStream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  long read(uint8_t* buffer, uint32_t count) override {
    size_t n = mSize - mPos < count ? mSize - mPos : count;
    if (n) std::memcpy(buffer, mData + mPos, n);
    mPos += n;
    return static_cast<long>(n);
  }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

// Applies every text decoder to each element's text; hands the first member's content to an
// open-type handler.
class AnyHandler : public ASN1XERSAXDecodeHandler {
 public:
  AnyHandler(ASN1XERDecodeBuffer& buf, ASN1OpenTypeValue& open) : mBuf(buf), mOpen(buf, open) {
    rtMemBufInit(buf.getContext(), &mText);
    rtMemBufInit(buf.getContext(), &mBits);
    rtMemBufInit(buf.getContext(), &mHex);
  }
  void startElement(const char* u, const char* l, const char* q, const char** a) override {
    if (mLevel == 1 && !mOpenUsed) {
      mOpen.init(2);
      mInOpen = true;
      mOpenUsed = true;
    } else if (mInOpen && mLevel >= 2) {
      mOpen.startElement(u, l, q, a);
    }
    rtMemBufReset(&mText);
    rtMemBufReset(&mBits);
    rtMemBufReset(&mHex);
    mLevel++;
  }
  void characters(const char* c, int n) override {
    if (mInOpen && mLevel >= 2) mOpen.characters(c, n);
    uint32_t len = static_cast<uint32_t>(n);
    if (rtMemBufAppend(&mText, c, len) != 0) error(ASN_E_NO_MEM, nullptr, 0);
    xerDecBitStrMemBuf(&mBits, c, len);
    xerDecOctStrMemBuf(&mHex, c, len);
  }
  void endElement(const char* u, const char* l, const char* q) override {
    mLevel--;
    if (mInOpen) {
      mOpen.endElement(u, l, q);
      if (mLevel == 1) mInOpen = false;
    }
    Convert();
  }

 private:
  void Convert() {
    xerfuzz::TextDecoders(xerBindElementText(this, mBuf, mText));
    xerfuzz::CopyStrings(mBuf, mBits, mHex);
  }

  ASN1XERDecodeBuffer& mBuf;
  ASN1CXerOpenType mOpen;
  ASN1MemBuf mText, mBits, mHex;
  bool mInOpen = false;
  bool mOpenUsed = false;
};

int Run(ASN1XERDecodeBuffer& buf, std::string* gathered) {
  ASN1OpenTypeValue open{};
  int stat;
  {
    AnyHandler h(buf, open);
    ASN1XMLReaderPtr reader(xmlCreateReader(buf.getContextHolder(), &h, &h));
    stat = xerDecodeWithReader(buf, reader.get());
  }
  if (open.data) gathered->assign(reinterpret_cast<const char*>(open.data), open.numocts);
  return stat;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string whole, chunked;
  ASN1XERDecodeBuffer mem(data, static_cast<uint32_t>(size));
  int s1 = Run(mem, &whole);
  MemoryStream stream(data, size);
  ASN1XERDecodeBuffer streamed(stream);
  int s2 = Run(streamed, &chunked);
  if (s1 != s2) std::abort();
  if (s1 == 0 && whole != chunked) std::abort();
  if (s1 == 0 && !whole.empty()) {
    // What the open-type handler gathered must read back as XML content.
    std::string doc = "<w>" + whole + "</w>";
    ASN1XERDecodeBuffer again(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
    ASN1XERSAXDecodeHandler none;
    ASN1XMLReaderPtr reader(xmlCreateReader(again.getContextHolder(), &none, &none));
    if (xerDecodeWithReader(again, reader.get()) != 0) std::abort();
  }
  return 0;
}
