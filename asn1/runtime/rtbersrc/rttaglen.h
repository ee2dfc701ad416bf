// Identifier and length octets: read through a bounded view and written into a small array.
// The BER decoders and encoders of the run-time use these, and so does every other reader or
// writer of DER in the product (the certificate stand-ins, the key containers), so there is
// one implementation of the octets' rules and of their bounds.
#pragma once

#include <cstdint>

#include "asn1/runtime/rtsrc/asn1type.h"
#include "asn1/runtime/rtsrc/rtview.h"

namespace asn1rt {

// Identifier octets (low or high form). 0, -2 (data ended) or -21 (number too long or large).
inline int ReadTag(ByteView& v, ASN1Tag* tag) {
  uint8_t o;
  if (!v.get(o)) return ASN_E_END_OF_BUF;
  ASN1Tag head = (static_cast<ASN1Tag>(o & 0xE0u) << 24);
  if ((o & 0x1F) != 0x1F) {
    *tag = head | (o & 0x1Fu);
    return 0;
  }
  uint32_t number = 0;
  for (int count = 0;; ++count) {
    if (count >= 9) return ASN_E_INV_TAG;
    if (!v.get(o)) return ASN_E_END_OF_BUF;
    if (number > (TM_IDCODE_MASK >> 7)) return ASN_E_INV_TAG;
    number = (number << 7) | (o & 0x7Fu);
    if ((o & 0x80) == 0) break;
  }
  *tag = head | number;
  return 0;
}

// Length octets as written, at most `maxOctets` of them in the long form (-5 beyond): the indefinite
// form sets *indefinite, and a definite length is not checked against the data, for a reader that
// holds only the head of an element (the first chunk of a stream). Data ending is -2.
inline int ReadLenValue(ByteView& v, uint64_t* len, bool* indefinite, uint32_t maxOctets = 8) {
  uint8_t o;
  if (!v.get(o)) return ASN_E_END_OF_BUF;
  *indefinite = o == 0x80;
  *len = o < 0x80 ? o : 0;
  if (o <= 0x80) return 0;
  const uint32_t n = o & 0x7Fu;
  if (n > maxOctets) return ASN_E_INV_LEN;
  for (uint32_t i = 0; i < n; ++i) {
    if (!v.get(o)) return ASN_E_END_OF_BUF;
    *len = (*len << 8) | o;
  }
  return 0;
}

// Length octets. -9999 for the indefinite form. A definite length must fit in what is left
// after the length octets (-5), long forms take at most 4 octets (-5); data ending is -2.
inline int ReadLen(ByteView& v, int32_t* len) {
  uint64_t value;
  bool indefinite;
  const int stat = ReadLenValue(v, &value, &indefinite, 4);
  if (stat != 0) return stat;
  if (indefinite) {
    *len = ASN_K_INDEFLEN;
    return 0;
  }
  if (value > 0x7FFFFFFFu || value > v.left) return ASN_E_INV_LEN;
  *len = static_cast<int32_t>(value);
  return 0;
}

// One whole element at the view's front: its tag, its contents and the whole element (identifier
// and length octets included). A definite length must fit in the view; an indefinite length is
// taken only when `indefinite` allows it and only on a constructed element, and its contents end
// before the end-of-contents octets, which are consumed. The nesting inside indefinite-length
// contents is walked with a counter, not recursion. The view advances only on success.
// 0, -2 (data ended), -5 (length) or -21 (tag).
inline int ReadElement(ByteView& v, ASN1Tag* tag, ByteView* contents, ByteView* whole, bool indefinite) {
  ByteView r = v;
  const uint8_t* start = r.p;
  ASN1Tag t;
  int32_t len;
  int stat = ReadTag(r, &t);
  if (stat == 0) stat = ReadLen(r, &len);
  if (stat != 0) return stat;
  const uint8_t* body = r.p;
  uint32_t bodyLen;
  if (len == ASN_K_INDEFLEN) {
    if (!indefinite || (t & TM_CONS) == 0) return ASN_E_INV_LEN;
    uint32_t level = 1;
    for (;;) {
      const uint8_t* at = r.p;
      ASN1Tag inner;
      int32_t innerLen;
      stat = ReadTag(r, &inner);
      if (stat == 0) stat = ReadLen(r, &innerLen);
      if (stat != 0) return stat;
      if (innerLen == ASN_K_INDEFLEN) {
        if ((inner & TM_CONS) == 0) return ASN_E_INV_LEN;
        ++level;
      } else if (inner == 0 && innerLen == 0) {
        if (--level == 0) {
          bodyLen = static_cast<uint32_t>(at - body);
          break;
        }
      } else if (!r.skip(static_cast<uint32_t>(innerLen))) {
        return ASN_E_INV_LEN;
      }
    }
  } else {
    bodyLen = static_cast<uint32_t>(len);
    if (!r.skip(bodyLen)) return ASN_E_INV_LEN;
  }
  if (tag != nullptr) *tag = t;
  if (contents != nullptr) *contents = ByteView{body, bodyLen};
  if (whole != nullptr) *whole = ByteView{start, static_cast<uint32_t>(r.p - start)};
  v = r;
  return 0;
}

// How far the element at the view's front goes where it may take `room` bytes (exactly that many when
// `exact`): its size when the view holds it whole, kElementGoesOn when the view ends inside it with
// all it holds agreeing, kNoElement when the bytes are no such element or nest deeper than
// ASN_K_MAXDEPTH. Constructed contents are walked, definite and indefinite, so that the head of a
// stream is told from bytes that only begin like an element.
inline constexpr int64_t kNoElement = -1, kElementGoesOn = -2;
inline int64_t ElementExtent(ByteView v, uint64_t room, bool exact = false, int depth = 0) {
  const uint8_t* start = v.p;
  ASN1Tag tag = 0;
  uint64_t length = 0;
  bool indefinite = false;
  int stat = ReadTag(v, &tag);
  if (stat == 0) stat = ReadLenValue(v, &length, &indefinite);
  if (stat != 0 || depth > ASN_K_MAXDEPTH) return stat == ASN_E_END_OF_BUF ? kElementGoesOn : kNoElement;
  const uint64_t header = static_cast<uint64_t>(v.p - start), have = header + v.left;
  const bool constructed = (tag & TM_CONS) != 0;
  if (indefinite ? !constructed : header > room || length > room - header || (exact && length != room - header))
    return kNoElement;
  if (!constructed) return length <= v.left ? static_cast<int64_t>(header + length) : kElementGoesOn;
  const uint64_t end = indefinite ? room : header + length;
  for (uint64_t at = header; indefinite || at < end;) {
    if (at >= have || (indefinite && at + 1 == have && start[at] == 0)) return kElementGoesOn;
    if (indefinite && at + 2 <= have && start[at] == 0 && start[at + 1] == 0) return static_cast<int64_t>(at + 2);
    const int64_t child = ElementExtent({start + at, static_cast<uint32_t>(have - at)}, end - at, false, depth + 1);
    if (child < 0) return child;
    at += static_cast<uint64_t>(child);
  }
  return static_cast<int64_t>(end);
}

constexpr uint32_t kMaxHeader = 15;   // 6 identifier octets + 9 length octets

// Writes the definite-length octets of len ending just before end; returns their count (at most 9).
inline uint32_t PutDefLen(uint8_t* end, uint64_t len) {
  if (len < 0x80) {
    end[-1] = static_cast<uint8_t>(len);
    return 1;
  }
  uint32_t n = 0;
  while (len != 0) {
    end[-1 - static_cast<int>(n)] = static_cast<uint8_t>(len);
    len >>= 8;
    ++n;
  }
  end[-1 - static_cast<int>(n)] = static_cast<uint8_t>(0x80 | n);
  return n + 1;
}

// Writes the length octets ending just before end (ASN_K_INDEFLEN: the indefinite form);
// returns their count.
inline uint32_t PutLen(uint8_t* end, int32_t len) {
  if (len == ASN_K_INDEFLEN) {
    end[-1] = 0x80;
    return 1;
  }
  return PutDefLen(end, static_cast<uint32_t>(len));
}

// Writes the identifier octets ending just before end; returns their count.
inline uint32_t PutTag(uint8_t* end, ASN1Tag tag) {
  uint8_t head = static_cast<uint8_t>((tag >> 24) & 0xE0u);
  uint32_t number = tag & TM_IDCODE_MASK;
  if (number < 31) {
    end[-1] = static_cast<uint8_t>(head | number);
    return 1;
  }
  uint32_t n = 0;
  uint8_t more = 0;
  do {
    end[-1 - static_cast<int>(n)] = static_cast<uint8_t>((number & 0x7F) | more);
    number >>= 7;
    more = 0x80;
    ++n;
  } while (number != 0);
  end[-1 - static_cast<int>(n)] = static_cast<uint8_t>(head | 0x1F);
  return n + 1;
}

// Identifier and length octets into hdr[kMaxHeader], right-aligned; returns their count.
inline uint32_t BuildHeader(uint8_t* hdr, ASN1Tag tag, int32_t len) {
  uint8_t* end = hdr + kMaxHeader;
  uint32_t n = PutLen(end, len);
  return n + PutTag(end - n, tag);
}

}  // namespace asn1rt
