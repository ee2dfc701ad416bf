// The streaming BER reader: element headers are read byte by byte (they are short), contents in
// bulk; every length is checked against the enclosing element before anything is taken.
#include "platform/msg/ber_stream.h"

#include "platform/base/errors.h"

namespace platform::msg {
namespace {

// Parses an identifier and length; 1 complete, 0 more bytes needed, else the error code.
HRESULT ParseHeader(const uint8_t* h, size_t n, Element* e, bool* complete) {
  *complete = false;
  // Zero with *complete still false means that more bytes are needed; a malformed header returns a
  // nonzero code.
  if (n == 0) return 0;
  size_t i = 0;
  uint8_t id = h[i++];
  e->cls = static_cast<uint8_t>(id >> 6);
  e->constructed = (id & 0x20) != 0;
  e->number = id & 0x1F;
  // Numbers from 31 up follow in groups of 7 bits, the top bit marking that another group comes:
  // 0x81 0x00 gives 1, then 1 * 128 + 0 = 128.
  if (e->number == 31) {
    uint32_t num = 0;
    for (;;) {
      if (i >= n) return 0;
      uint8_t b = h[i++];
      if (num == 0 && b == 0x80) return CRYPT_E_ASN1_BADTAG;  // padded tag number
      // Tested before the shift, this limits a tag number to four groups, or 28 bits, so the shift
      // never loses bits.
      if (num >> 21) return CRYPT_E_ASN1_LARGE;
      num = (num << 7) | (b & 0x7F);
      if (!(b & 0x80)) break;
    }
    e->number = num;
  }
  if (i >= n) return 0;
  uint8_t l = h[i++];
  e->indefinite = false;
  if (l < 0x80) {
    e->length = l;
  } else if (l == 0x80) {
    // Only a constructed element can be indefinite: its end is found by reading child elements up
    // to the end marker, and primitive contents have none.
    if (!e->constructed) return CRYPT_E_ASN1_CORRUPT;
    e->indefinite = true;
    e->length = 0;
  } else {
    // The low 7 bits count the length bytes that follow, highest first: 0x82 0x01 0x2C is 300.
    size_t count = l & 0x7F;
    if (count > 8) return CRYPT_E_ASN1_LARGE;
    if (n < i + count) return 0;
    uint64_t len = 0;
    for (size_t k = 0; k < count; ++k) {
      if (len >> 56) return CRYPT_E_ASN1_LARGE;
      len = (len << 8) | h[i + k];
    }
    i += count;
    e->length = len;
  }
  // Callers pass prefixes that grow by one byte, so a header completes exactly on its last byte.
  // Spare bytes mean the caller broke that rule.
  if (i != n) return CRYPT_E_ASN1_INTERNAL;
  *complete = true;
  return 0;
}

// Re-encodes elements with definite lengths in two walks: the first measures the definite
// contents length of every constructed element (in the order they start), the second writes.
// Nothing is copied per level, so deep nesting costs no more memory than flat input.
class Definite {
 public:
  Definite(const uint8_t* p, size_t n, int maxDepth) : p_(p), n_(n), maxDepth_(maxDepth) {}

  // For example 30 80 04 01 41 00 00 becomes 30 03 04 01 41. When nothing needs changing, `out` is
  // left untouched and *changed is false, so the caller must go on using its input. On failure
  // *changed is not written.
  bool Run(std::vector<uint8_t>* out, bool* changed) {
    size_t pos = 0, size = 0;
    if (!Measure(&pos, n_, 0, &size) || pos != n_) return false;
    *changed = changed_;
    if (!changed_) return true;
    out->clear();
    out->reserve(size);
    pos = 0;
    // Write takes the measured lengths in the order Measure stored them, so it has to start from
    // the first.
    next_ = 0;
    Write(&pos, out);
    return true;
  }

 private:
  struct Header {
    Element e;
    // The identifier bytes are copied as they stand and only the length bytes after them are
    // rebuilt, so both sizes are kept.
    size_t idLen = 0, hdrLen = 0;
  };
  bool ReadHeader(size_t pos, size_t end, Header* h) const {
    bool complete = false;
    // Sixteen bytes are enough: the longest accepted header has 5 identifier bytes and 9 length
    // bytes.
    for (size_t k = 1; k <= 16 && pos + k <= end; ++k) {
      if (ParseHeader(p_ + pos, k, &h->e, &complete) != 0) return false;
      if (complete) {
        h->hdrLen = k;
        break;
      }
    }
    if (!complete) return false;
    h->idLen = 1;
    if ((p_[pos] & 0x1F) == 0x1F) {
      while (p_[pos + h->idLen] & 0x80) ++h->idLen;
      ++h->idLen;
    }
    return true;
  }
  // Counts the bytes of the shortest length form: 127 takes 1, 128 takes 2 and 300 takes 3.
  static size_t LengthSize(size_t len) {
    if (len < 0x80) return 1;
    size_t k = 1;
    for (size_t v = len; v; v >>= 8) ++k;
    return k;
  }
  static void PutLength(std::vector<uint8_t>* out, size_t len) {
    if (len < 0x80) {
      out->push_back(static_cast<uint8_t>(len));
      return;
    }
    uint8_t bytes[sizeof(size_t)];
    int k = 0;
    // Collected lowest byte first, then written out in reverse, as the encoding wants the highest
    // byte first.
    for (size_t v = len; v; v >>= 8) bytes[k++] = static_cast<uint8_t>(v);
    out->push_back(static_cast<uint8_t>(0x80 | k));
    while (k) out->push_back(bytes[--k]);
  }
  static bool IsEoc(const Header& h, uint8_t first) { return first == 0 && !h.e.indefinite && h.e.length == 0; }

  // The definite size of the element at *pos, which ends by `end`.
  bool Measure(size_t* pos, size_t end, int depth, size_t* size) {
    if (depth > maxDepth_) return false;
    Header h;
    // An end marker is refused wherever an element has to start; the loop below consumes the valid
    // ones itself.
    if (!ReadHeader(*pos, end, &h) || IsEoc(h, p_[*pos])) return false;
    size_t i = *pos + h.hdrLen;
    size_t content = 0;
    if (!h.e.constructed) {
      // Compared by subtraction, since adding a huge length to the position could wrap around.
      if (h.e.length > end - i) return false;
      content = static_cast<size_t>(h.e.length);
      i += content;
    } else {
      // The slot is reserved before the children are measured, which keeps the lengths in starting
      // order. It is held as an index because the recursion can grow the vector and move its
      // storage.
      const size_t slot = lens_.size();
      lens_.push_back(0);
      size_t stop = end;
      if (!h.e.indefinite) {
        if (h.e.length > end - i) return false;
        stop = i + static_cast<size_t>(h.e.length);
      } else {
        changed_ = true;
      }
      for (;;) {
        if (h.e.indefinite && stop - i >= 2 && p_[i] == 0 && p_[i + 1] == 0) {
          i += 2;
          break;
        }
        // Children cannot pass `stop`, so a definite element ends here exactly. An indefinite one
        // has run out of input without its end marker.
        if (i >= stop) {
          if (h.e.indefinite) return false;
          break;
        }
        size_t child = 0;
        if (!Measure(&i, stop, depth + 1, &child)) return false;
        content += child;
      }
      lens_[slot] = content;
    }
    // For example 04 81 05 spends two length bytes where one is enough.
    if (!h.e.indefinite && LengthSize(content) != h.hdrLen - h.idLen) changed_ = true;  // a longer length form
    *size = h.idLen + LengthSize(content) + content;
    *pos = i;
    return true;
  }

  // Writes the element at *pos; its shape was checked by Measure.
  void Write(size_t* pos, std::vector<uint8_t>* out) {
    Header h;
    ReadHeader(*pos, n_, &h);
    out->insert(out->end(), p_ + *pos, p_ + *pos + h.idLen);
    size_t i = *pos + h.hdrLen;
    if (!h.e.constructed) {
      const size_t len = static_cast<size_t>(h.e.length);
      PutLength(out, len);
      out->insert(out->end(), p_ + i, p_ + i + len);
      *pos = i + len;
      return;
    }
    // Taken before the children are written, because each constructed child takes the next entry.
    const size_t content = lens_[next_++];
    PutLength(out, content);
    // An indefinite element has no known end here; Measure has already proved that its end marker
    // comes before n_.
    const size_t stop = h.e.indefinite ? n_ : i + static_cast<size_t>(h.e.length);
    for (;;) {
      if (h.e.indefinite && p_[i] == 0 && p_[i + 1] == 0) {
        i += 2;
        break;
      }
      if (i >= stop) break;
      Write(&i, out);
    }
    *pos = i;
  }

  const uint8_t* p_;
  size_t n_;
  int maxDepth_;
  std::vector<size_t> lens_;
  size_t next_ = 0;
  bool changed_ = false;
};

}  // namespace

bool DefiniteLengths(const uint8_t* p, size_t n, std::vector<uint8_t>* out, bool* changed, int maxDepth) {
  if (!p) return false;
  return Definite(p, n, maxDepth).Run(out, changed);
}

HRESULT BerStream::Route(const uint8_t* p, size_t n, bool) {
  if (!n) return 0;
  // Collecting comes first, then raw delivery; bytes that belong to neither are dropped.
  if (collectAt_ >= 0) {
    if (collected_.size() + n > maxCollect_) return CRYPT_E_ASN1_LARGE;
    collected_.insert(collected_.end(), p, p + n);
    return 0;
  }
  if (rawAt_ >= 0) return sink_->OnContent(p, n);
  return 0;
}

HRESULT BerStream::HeaderByte(uint8_t b) {
  if (hdrLen_ >= sizeof(hdr_)) return Fail(CRYPT_E_ASN1_LARGE);
  hdr_[hdrLen_++] = b;
  // Counted before the element starts, so in StartElement offset_ is the position of its first
  // content byte.
  ++offset_;
  Element e;
  bool complete = false;
  if (HRESULT rc = ParseHeader(hdr_, hdrLen_, &e, &complete)) return Fail(rc);
  if (!complete) return 0;
  size_t len = hdrLen_;
  // Only the count is reset. The bytes in hdr_ stay, as they are still compared and routed below.
  hdrLen_ = 0;
  // End-of-contents octets close the innermost indefinite element.
  if (hdr_[0] == 0 && e.length == 0 && !e.indefinite) {
    if (frames_.empty() || !frames_.back().e.indefinite || offset_ > frames_.back().limit) {
      return Fail(CRYPT_E_ASN1_CORRUPT);
    }
    // The marker that ends the raw element itself is not part of its contents and is held back;
    // markers of elements nested in it are passed on. A collected element keeps its own marker.
    if (static_cast<int>(frames_.size()) - 1 != rawAt_) {
      if (HRESULT rc = Route(hdr_, len, true)) return Fail(rc);
    }
    if (HRESULT rc = CloseTop()) return Fail(rc);
    // The marker may also have been the last bytes of definite elements around this one.
    if (HRESULT rc = CloseFrames()) return Fail(rc);
    return 0;
  }
  return StartElement(e, len);
}

HRESULT BerStream::StartElement(const Element& in, size_t hdrLen) {
  Element e = in;
  e.depth = static_cast<int>(frames_.size());
  if (e.depth >= maxDepth_) return Fail(CRYPT_E_ASN1_LARGE);
  Frame f;
  f.e = e;
  if (!e.indefinite) {
    f.end = offset_ + e.length;
    // A length near the 64-bit limit can wrap the sum, which shows as an end before the current
    // offset.
    if (f.end < offset_) return Fail(CRYPT_E_ASN1_LARGE);
  }
  if (!frames_.empty()) {
    // Inside an indefinite element the bound is the nearest definite ancestor's end.
    const uint64_t limit = frames_.back().limit;
    if (offset_ > limit || (!e.indefinite && f.end > limit)) return Fail(CRYPT_E_ASN1_CORRUPT);
    f.limit = limit;
  }
  if (!e.indefinite) f.limit = f.end;
  if (InsideInert()) {
    f.take = Take::kSkip;
    f.reported = false;
  } else {
    f.reported = true;
    if (HRESULT rc = sink_->OnStart(e, &f.take)) return Fail(rc);
    // A primitive element has no children to descend into, so that answer from the sink means
    // skip.
    if (!e.constructed && f.take == Take::kDescend) f.take = Take::kSkip;
  }
  // The header belongs to an enclosing collected or raw element, or starts a collected one.
  if (HRESULT rc = Route(hdr_, hdrLen, true)) return Fail(rc);
  int index = static_cast<int>(frames_.size());
  // The indexes are set after Route has run. A raw element's own header therefore never reaches
  // the sink as content, and a collected element's header is stored exactly once, here.
  if (f.reported) {
    if (f.take == Take::kCollect) {
      if (hdrLen > maxCollect_ || (!e.indefinite && e.length > maxCollect_ - hdrLen)) return Fail(CRYPT_E_ASN1_LARGE);
      collectAt_ = index;
      collected_.assign(hdr_, hdr_ + hdrLen);
    } else if (f.take == Take::kRawContent) {
      rawAt_ = index;
    } else if (f.take == Take::kSkip) {
      skipAt_ = index;
    }
  }
  frames_.push_back(f);
  // No content byte will come to trigger the closing, so an empty element is closed at once, along
  // with definite parents that end at the same offset.
  if (!e.indefinite && e.length == 0) {
    if (HRESULT rc = CloseTop()) return Fail(rc);
    return CloseFrames();
  }
  if (!e.constructed) inContents_ = true;
  return 0;
}

HRESULT BerStream::Contents(const uint8_t* p, size_t n) {
  Frame& top = frames_.back();
  if (collectAt_ >= 0 || rawAt_ >= 0) {
    if (HRESULT rc = Route(p, n, false)) return Fail(rc);
  } else if (top.reported && top.take == Take::kContent) {
    if (HRESULT rc = sink_->OnContent(p, n)) return Fail(rc);
  }
  offset_ += n;
  if (offset_ == top.end) {
    inContents_ = false;
    if (HRESULT rc = CloseTop()) return Fail(rc);
    return CloseFrames();
  }
  return 0;
}

HRESULT BerStream::CloseTop() {
  // Copied because the frame is popped before the sink is told about it.
  Frame f = frames_.back();
  frames_.pop_back();
  int index = static_cast<int>(frames_.size());
  HRESULT rc = 0;
  if (f.reported) {
    if (collectAt_ == index) {
      // Cleared before the callback, while the buffer is emptied only after it: the data passed to
      // the sink is valid just for that call.
      collectAt_ = -1;
      rc = sink_->OnCollected(f.e, collected_.data(), collected_.size());
      collected_.clear();
      // A buffer that grew beyond 1 MiB is given back instead of being held until the reader goes
      // away.
      if (collected_.capacity() > (size_t{1} << 20)) collected_.shrink_to_fit();
    } else {
      if (rawAt_ == index) rawAt_ = -1;
      if (skipAt_ == index) skipAt_ = -1;
      rc = sink_->OnEnd(f.e);
    }
  }
  if (frames_.empty()) done_ = true;
  return rc;
}

HRESULT BerStream::CloseFrames() {
  // One byte can end several elements: in 30 03 04 01 41 the last byte closes the string and, at
  // offset 5, the sequence. An indefinite parent stops the loop, as it has to wait for its marker.
  while (!frames_.empty() && !inContents_ && !frames_.back().e.indefinite && offset_ == frames_.back().end) {
    if (HRESULT rc = CloseTop()) return Fail(rc);
  }
  return 0;
}

// Input may be cut at any point, since partial headers and contents are kept between calls. Once
// error_ is set, later calls return it and read nothing. A zero result does not mean that the
// message is complete.
HRESULT BerStream::Feed(const uint8_t* p, size_t n) {
  if (error_) return error_;
  while (n) {
    if (done_) {
      // Zero padding after a message is tolerated; anything else is not part of it.
      for (size_t i = 0; i < n; ++i) {
        if (p[i]) return Fail(CRYPT_E_BAD_MSG);
      }
      return 0;
    }
    if (inContents_) {
      uint64_t left = frames_.back().end - offset_;
      // Never takes more than the current element has left: with 6 bytes left and 20 given, 6 are
      // contents and the next byte starts a header.
      size_t k = left < n ? static_cast<size_t>(left) : n;
      if (HRESULT rc = Contents(p, k)) return Fail(rc);
      p += k;
      n -= k;
    } else {
      if (HRESULT rc = HeaderByte(*p)) return Fail(rc);
      ++p;
      --n;
    }
  }
  return 0;
}

}  // namespace platform::msg
