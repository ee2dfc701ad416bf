// The streaming BER reader: element headers are read byte by byte (they are short), contents in
// bulk; every length is checked against the enclosing element before anything is taken.
#include "platform/msg/ber_stream.h"

#include "platform/base/errors.h"

namespace platform::msg {
namespace {

// Parses an identifier and length; 1 complete, 0 more bytes needed, else the error code.
HRESULT ParseHeader(const uint8_t* h, size_t n, Element* e, bool* complete) {
  *complete = false;
  if (n == 0) return 0;
  size_t i = 0;
  uint8_t id = h[i++];
  e->cls = static_cast<uint8_t>(id >> 6);
  e->constructed = (id & 0x20) != 0;
  e->number = id & 0x1F;
  if (e->number == 31) {
    uint32_t num = 0;
    for (;;) {
      if (i >= n) return 0;
      uint8_t b = h[i++];
      if (num == 0 && b == 0x80) return CRYPT_E_ASN1_BADTAG;  // padded tag number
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
    if (!e->constructed) return CRYPT_E_ASN1_CORRUPT;
    e->indefinite = true;
    e->length = 0;
  } else {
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
  if (i != n) return CRYPT_E_ASN1_INTERNAL;
  *complete = true;
  return 0;
}

}  // namespace

HRESULT BerStream::Route(const uint8_t* p, size_t n, bool) {
  if (!n) return 0;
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
  ++offset_;
  Element e;
  bool complete = false;
  if (HRESULT rc = ParseHeader(hdr_, hdrLen_, &e, &complete)) return Fail(rc);
  if (!complete) return 0;
  size_t len = hdrLen_;
  hdrLen_ = 0;
  // End-of-contents octets close the innermost indefinite element.
  if (hdr_[0] == 0 && e.length == 0 && !e.indefinite) {
    if (frames_.empty() || !frames_.back().e.indefinite) return Fail(CRYPT_E_ASN1_CORRUPT);
    if (static_cast<int>(frames_.size()) - 1 != rawAt_) {
      if (HRESULT rc = Route(hdr_, len, true)) return Fail(rc);
    }
    if (HRESULT rc = CloseTop()) return Fail(rc);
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
    if (f.end < offset_) return Fail(CRYPT_E_ASN1_LARGE);
  }
  if (!frames_.empty()) {
    const Frame& parent = frames_.back();
    if (!parent.e.indefinite && (offset_ > parent.end || (!e.indefinite && f.end > parent.end))) {
      return Fail(CRYPT_E_ASN1_CORRUPT);
    }
  }
  if (InsideInert()) {
    f.take = Take::kSkip;
    f.reported = false;
  } else {
    f.reported = true;
    if (HRESULT rc = sink_->OnStart(e, &f.take)) return Fail(rc);
    if (!e.constructed && f.take == Take::kDescend) f.take = Take::kSkip;
  }
  // The header belongs to an enclosing collected or raw element, or starts a collected one.
  if (HRESULT rc = Route(hdr_, hdrLen, true)) return Fail(rc);
  int index = static_cast<int>(frames_.size());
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
  Frame f = frames_.back();
  frames_.pop_back();
  int index = static_cast<int>(frames_.size());
  HRESULT rc = 0;
  if (f.reported) {
    if (collectAt_ == index) {
      collectAt_ = -1;
      rc = sink_->OnCollected(f.e, collected_.data(), collected_.size());
      collected_.clear();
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
  while (!frames_.empty() && !inContents_ && !frames_.back().e.indefinite && offset_ == frames_.back().end) {
    if (HRESULT rc = CloseTop()) return Fail(rc);
  }
  return 0;
}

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
