// Arbitrary bytes as element text through every XER text decoder, and through the character-data
// writer: text the writer accepts must read back unchanged through the XML reader.
#include <cstdlib>
#include <cstring>
#include <string>

#include "asn1/runtime/asn1xer.h"
#include "fuzz/asn1xer/xer_fuzz_common.h"

namespace {

class Collect : public ASN1XERSAXDecodeHandler {
 public:
  std::string text;
  void characters(const char* c, int n) override { text.append(c, static_cast<size_t>(n)); }
};

void Decoders(const uint8_t* data, size_t size) {
  ASN1XERDecodeBuffer buf(nullptr, 0);
  ASN1RunContext* c = buf.getContext();
  // Bound without a terminator: the decoders must stop at the size.
  if (rtContextSetBuffer(c, data, static_cast<uint32_t>(size)) != 0) return;
  xerfuzz::TextDecoders(c);

  ASN1MemBuf bits, hex;
  rtMemBufInit(c, &bits);
  rtMemBufInit(c, &hex);
  // Fed in two chunks, split where the first byte says, to exercise the pending-bit carry.
  size_t split = size ? data[0] % (size + 1) : 0;
  const char* text = reinterpret_cast<const char*>(data);
  xerDecBitStrMemBuf(&bits, text, static_cast<uint32_t>(split));
  xerDecBitStrMemBuf(&bits, text + split, static_cast<uint32_t>(size - split));
  xerDecOctStrMemBuf(&hex, text, static_cast<uint32_t>(split));
  xerDecOctStrMemBuf(&hex, text + split, static_cast<uint32_t>(size - split));
  xerfuzz::CopyStrings(buf, bits, hex);
}

void WriterRoundTrip(const uint8_t* data, size_t size) {
  ASN1XEREncodeBuffer out;
  ASN1RunContext* c = out.getContext();
  if (xerEncStartElement(c, "t") != 0) std::abort();
  if (xerPutCharStr(c, reinterpret_cast<const char*>(data), static_cast<uint32_t>(size)) != 0) return;
  if (xerEncEndElement(c, "t") != 0) std::abort();
  ASN1XERDecodeBuffer in(out.getMsgPtr(), out.getMsgLen());
  Collect h;
  ASN1XMLReaderPtr reader(xmlCreateReader(in.getContextHolder(), &h, &h));
  if (xerDecodeWithReader(in, reader.get()) != 0) std::abort();
  if (h.text != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  if (data == nullptr) data = reinterpret_cast<const uint8_t*>("");
  Decoders(data, size);
  WriterRoundTrip(data, size);
  return 0;
}
