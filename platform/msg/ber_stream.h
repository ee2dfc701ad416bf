// The streaming BER reader under the message engine: takes a message in chunks of any size and
// walks its elements (definite or indefinite lengths, any segmentation) without holding more than
// one element header, except for the elements its sink asks to collect whole (bounded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base/types.h"

namespace platform::msg {

// What to do with an element whose header has been read.
enum class Take {
  kDescend,     // constructed: its children are reported one by one
  kCollect,     // gather the whole element (header included) and hand it over when complete
  kContent,     // primitive: the contents octets go to OnContent as they arrive
  kRawContent,  // everything inside the element (children's headers included) goes to OnContent
  kSkip,        // walk it without reporting anything
};

struct Element {
  uint8_t cls = 0;           // 0 universal, 1 application, 2 context, 3 private
  bool constructed = false;
  uint32_t number = 0;
  bool indefinite = false;
  uint64_t length = 0;       // contents length when definite
  int depth = 0;             // 0 for the outermost element
  // The identifier octet of a low tag number (0xFF for high numbers).
  uint8_t Id() const {
    return number < 31 ? static_cast<uint8_t>((cls << 6) | (constructed ? 0x20 : 0) | number) : 0xFF;
  }
};

class BerSink {
 public:
  virtual ~BerSink() = default;
  // Each returns 0 or the platform's error code, which stops the reader.
  virtual HRESULT OnStart(const Element& e, Take* take) = 0;
  virtual HRESULT OnCollected(const Element& e, const uint8_t* der, size_t n) = 0;
  virtual HRESULT OnContent(const uint8_t* p, size_t n) = 0;
  virtual HRESULT OnEnd(const Element& e) = 0;  // for descended, content and skipped elements
};

class BerStream {
 public:
  // maxCollect bounds one collected element; maxDepth the nesting of constructed elements.
  BerStream(BerSink* sink, size_t maxCollect, int maxDepth)
      : sink_(sink), maxCollect_(maxCollect), maxDepth_(maxDepth) {}
  // 0, or the code of the first error (after which every call returns it again).
  HRESULT Feed(const uint8_t* p, size_t n);
  // The outermost element is complete.
  bool Done() const { return done_; }
  // Nothing of an element has been read yet.
  bool Untouched() const { return offset_ == 0; }
  uint64_t Offset() const { return offset_; }

 private:
  struct Frame {
    Element e;
    uint64_t end = 0;  // offset after the contents (definite)
    uint64_t limit = UINT64_MAX;  // the end of the innermost definite element, this one included
    Take take = Take::kDescend;
    bool reported = false;  // the sink chose `take` (false inside collected/raw/skipped parents)
  };
  HRESULT Fail(HRESULT code) {
    error_ = code;
    return code;
  }
  HRESULT HeaderByte(uint8_t b);
  HRESULT StartElement(const Element& e, size_t hdrLen);
  HRESULT Contents(const uint8_t* p, size_t n);
  HRESULT CloseFrames();
  HRESULT CloseTop();
  HRESULT Route(const uint8_t* p, size_t n, bool header);
  bool InsideInert() const { return collectAt_ >= 0 || rawAt_ >= 0 || skipAt_ >= 0; }

  BerSink* sink_;
  size_t maxCollect_;
  int maxDepth_;
  std::vector<Frame> frames_;
  uint8_t hdr_[16] = {};
  size_t hdrLen_ = 0;
  bool inContents_ = false;  // reading the contents of the top (primitive) frame
  uint64_t offset_ = 0;
  int collectAt_ = -1, rawAt_ = -1, skipAt_ = -1;
  std::vector<uint8_t> collected_;
  bool done_ = false;
  HRESULT error_ = 0;
};

// The element with every length in definite, shortest form (identifiers, contents, order and
// segmentation kept), for parts that are used as DER once collected: a signer info whose signed
// attributes are digested, a recipient info, an algorithm identifier. *changed is false (and *out
// untouched) when the lengths were already so. False when `p` is not exactly one whole BER
// element or nests deeper than `maxDepth`.
bool DefiniteLengths(const uint8_t* p, size_t n, std::vector<uint8_t>* out, bool* changed, int maxDepth);

}  // namespace platform::msg
