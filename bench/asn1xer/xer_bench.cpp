// The XML run-time: writing a large OCTET STRING as XER, and reading an XER document through the
// reader and the hex text decoder ("ours") against bare Expat with empty callbacks ("peer"), which
// is the floor our glue adds to.
#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>
#include <vector>

#include "asn1/runtime/asn1xer.h"

namespace {

// Since 131 is odd, the first 256 bytes are all different (7, 138, 13 and so on, modulo 256) and
// the pattern then repeats, so the hex holds every digit in both places.
std::vector<uint8_t> Octets(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 131 + 7);
  return v;
}

// <Doc> with 64 members of 16 KB of hex each, indented as the writer makes it.
std::string Document() {
  // 16384 counts octets before hex, which doubles them to 32768 digits per member.
  static const std::vector<uint8_t> octs = Octets(16384);
  ASN1XEREncodeBuffer out;
  ASN1RunContext* c = out.getContext();
  xerEncStartDocument(c);
  xerEncStartElement(c, "Doc");
  // The level is changed by hand, so the raise and the drop must stay paired around the members.
  c->xerLevel++;
  for (int i = 0; i < 64; ++i) xerEncOctStr(c, static_cast<uint32_t>(octs.size()), octs.data(), "value");
  c->xerLevel--;
  xerEncEndElement(c, "Doc");
  xerEncEndDocument(c);
  // Copied by pointer and length, because the buffer ends with this function.
  return std::string(reinterpret_cast<const char*>(out.getMsgPtr()), out.getMsgLen());
}

void BM_XerWriteOctetString(benchmark::State& state) {
  const std::vector<uint8_t> octs = Octets(1 << 20);
  for (auto _ : state) {
    ASN1XEREncodeBuffer out;
    ASN1RunContext* c = out.getContext();
    if (xerEncOctStr(c, static_cast<uint32_t>(octs.size()), octs.data(), "data") != 0) state.SkipWithError("encode");
    benchmark::DoNotOptimize(out.getMsgLen());
  }
  // The rate counts the octets put in, not the longer hex text that comes out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(octs.size()));
}
BENCHMARK(BM_XerWriteOctetString);

// Gathers each member's hex text and converts it, as a generated handler does.
class HexHandler : public ASN1XERSAXDecodeHandler {
 public:
  // The text buffer is set up on the context of buf, so buf must outlive the handler.
  explicit HexHandler(ASN1XERDecodeBuffer& buf) : mBuf(buf) { rtMemBufInit(buf.getContext(), &mText); }
  size_t total = 0;
  void startElement(const char*, const char*, const char*, const char**) override {
    rtMemBufReset(&mText);
    mLevel++;
  }
  void characters(const char* chars, int len) override {
    // Expat may split one member's text over several calls, so the pieces gather in mText.
    // Indentation between members arrives at level 1 and is passed over.
    if (mLevel == 2 && xerDecOctStrMemBuf(&mText, chars, static_cast<uint32_t>(len)) != 0) error(-14, nullptr, 0);
  }
  void endElement(const char*, const char*, const char*) override {
    // A member's end takes the level from 2 to 1 and goes on to convert; the end of Doc takes it
    // from 1 to 0 and returns.
    if (--mLevel != 1) return;
    // Read into a local first: C++ leaves the order of evaluating arguments open, and
    // xerBindElementText also works on mText.
    uint32_t pending = mText.pendingBits;
    ASN1OctStrValue v;
    if (xerDecCopyDynOctStr(xerBindElementText(this, mBuf, mText), &v, pending) != 0) error(-12, nullptr, 0);
    total += v.numocts;
  }

 private:
  ASN1XERDecodeBuffer& mBuf;
  ASN1MemBuf mText;
};

void BM_XerReadDocument_ours(benchmark::State& state) {
  const std::string doc = Document();
  for (auto _ : state) {
    ASN1XERDecodeBuffer buf(reinterpret_cast<const uint8_t*>(doc.data()), static_cast<uint32_t>(doc.size()));
    HexHandler h(buf);
    // Declared last, so the reader is destroyed before the handler and the buffer it was given.
    ASN1XMLReaderPtr reader(xmlCreateReader(buf.getContextHolder(), &h, &h));
    if (xerDecodeWithReader(buf, reader.get()) != 0 || h.total != 64 * 16384) state.SkipWithError("decode");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_XerReadDocument_ours)->Name("BM_XerReadDocument/ours");

void BM_XerReadDocument_peer(benchmark::State& state) {
  const std::string doc = Document();
  for (auto _ : state) {
    XML_Parser p = XML_ParserCreate(nullptr);
    size_t seen = 0;
    XML_SetUserData(p, &seen);
    // The sum includes the white space between members, so it can't be checked against the decoded
    // size.
    XML_SetCharacterDataHandler(p, [](void* u, const XML_Char*, int len) { *static_cast<size_t*>(u) += static_cast<size_t>(len); });
    if (XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) != XML_STATUS_OK) state.SkipWithError("parse");
    benchmark::DoNotOptimize(seen);
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_XerReadDocument_peer)->Name("BM_XerReadDocument/peer");

}  // namespace

BENCHMARK_MAIN();
