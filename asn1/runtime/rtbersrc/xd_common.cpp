// BER decoding of structure: attaching a message, tags and lengths, matching, counting and
// skipping elements, measuring indefinite and constructed encodings.
#include <cstring>

#include "asn1/runtime/rtbersrc/xd_internal.h"

using asn1rt::ByteView;
using asn1rt::Commit;
using asn1rt::ContextView;
using asn1rt::ReadLen;
using asn1rt::ReadTag;
using asn1rt::Remaining;
using asn1rt::SetConstructed;

static const char kModule[] = "asn1/runtime/rtbersrc/xd_common";
// Gives an empty buffer a real address, so that a null message never becomes the data pointer.
static const uint8_t kEmpty[1] = {0};

// Needs a variable named ctxt in the calling function; __LINE__ records the place of use.
#define PUSH(stat) rtErrPush(&ctxt->errInfo, (stat), kModule, __LINE__)

int xd_setBuffer(ASN1RunContext* ctxt, const uint8_t* msg, int32_t len, ASN1Tag* tag,
                 int32_t* total) {
  // A null message or a length of zero or less becomes size 0, which makes the tag read below
  // return -2.
  uint32_t size = len > 0 && msg != nullptr ? static_cast<uint32_t>(len) : 0;
  int stat = rtContextSetBuffer(ctxt, size > 0 ? msg : kEmpty, size);
  if (stat != 0) return stat;
  // The context may have held an indefinite-length message before, so the flag is cleared until
  // this message's own length is known.
  ctxt->flags = static_cast<uint16_t>(ctxt->flags & ~ASN1INDEFLEN);
  ASN1Tag first;
  int32_t outer;
  stat = xd_tag_len(ctxt, &first, &outer);
  if (stat != 0) {
    if (stat == ASN_E_INV_LEN) ctxt->byteIndex = 0;
    return stat;
  }
  if (outer == ASN_K_INDEFLEN) {
    ctxt->flags |= ASN1INDEFLEN;
    if (total != nullptr) *total = ASN_K_INDEFLEN;
  } else {
    // ReadLen has already checked that the outer length fits, so this can only shrink the buffer.
    // For 30 03 02 01 05 FF FF, the header takes 2 octets and the contents 3, so size drops from 7
    // to 5 and the two trailing octets are out of reach of every later read.
    uint32_t end = ctxt->byteIndex + static_cast<uint32_t>(outer);
    ctxt->size = end;
    if (total != nullptr) *total = static_cast<int32_t>(end);
  }
  // The header was read only to measure the message; the first decoder has to read the outermost
  // tag again.
  ctxt->byteIndex = 0;
  if (tag != nullptr) *tag = first;
  return 0;
}

// Parses through a local view and commits it last, so a failure leaves the byte index in place.
// The saved cursor is overwritten even when the read fails.
int xd_tag_len(ASN1RunContext* ctxt, ASN1Tag* tag, int32_t* len) {
  ctxt->savedCursor.byteIndex = ctxt->byteIndex;
  ctxt->savedCursor.bitOffset = ctxt->bitOffset;
  ctxt->savedCursor.flags = ctxt->flags;
  ByteView v = ContextView(ctxt);
  // Running out of data between elements is returned without an error record, so a caller may
  // treat it as a normal end; xd_skipElement pushes it itself.
  if (v.empty()) return ASN_E_END_OF_BUF;
  ASN1Tag t;
  int32_t l;
  int stat = ReadTag(v, &t);
  if (stat == 0) stat = ReadLen(v, &l);
  if (stat != 0) return PUSH(stat);
  SetConstructed(ctxt, (t & TM_CONS) != 0);
  if (l == ASN_K_INDEFLEN && (t & TM_CONS) == 0) return ASN_E_INV_LEN;
  Commit(ctxt, v);
  *tag = t;
  *len = l;
  return 0;
}

int xd_tag_len(ASN1RunContext* ctxt, ASN1Tag* tag, int32_t* len, int /*flags*/) {
  return xd_tag_len(ctxt, tag, len);
}

// Unlike xd_tag_len, this leaves savedCursor alone and also pushes an error when no data is left.
int xd_tag(ASN1RunContext* ctxt, ASN1Tag* tag) {
  ByteView v = ContextView(ctxt);
  ASN1Tag t;
  int stat = ReadTag(v, &t);
  if (stat != 0) return PUSH(stat);
  SetConstructed(ctxt, (t & TM_CONS) != 0);
  Commit(ctxt, v);
  *tag = t;
  return 0;
}

int xd_len(ASN1RunContext* ctxt, int32_t* len) {
  ByteView v = ContextView(ctxt);
  int32_t l;
  int stat = ReadLen(v, &l);
  if (stat != 0) return PUSH(stat);
  Commit(ctxt, v);
  *len = l;
  return 0;
}

int xd_match1(ASN1RunContext* ctxt, uint8_t idOctet, int32_t* len) {
  ByteView v = ContextView(ctxt);
  uint8_t o;
  if (!v.get(o)) return PUSH(ASN_E_END_OF_BUF);
  // Setting bit 0x20 on both sides lets a constructed string match its primitive form: 0x24 on the
  // wire matches an expected 0x04. Only one octet is compared, so this serves tag numbers below
  // 31.
  if ((o | 0x20) != (idOctet | 0x20)) {
    rtErrAddTagParam(&ctxt->errInfo, rtIdOctetToTag(idOctet));
    rtErrAddTagParam(&ctxt->errInfo, rtIdOctetToTag(o));
    return PUSH(ASN_E_UNEXP_TAG);
  }
  int32_t l;
  int stat = ReadLen(v, &l);
  if (stat != 0) return PUSH(stat);
  SetConstructed(ctxt, (o & 0x20) != 0);
  if (len != nullptr) {
    if (l == ASN_K_INDEFLEN && (o & 0x20) == 0) return PUSH(ASN_E_INV_LEN);
    *len = l;
  }
  Commit(ctxt, v);
  return 0;
}

// The tag is not checked, so the caller must already know what is at the cursor, for instance from
// xd_peekOctet. It must be a single-octet tag: with a high-form tag the second identifier octet
// would be read as the length.
int xd_tagOctetLen(ASN1RunContext* ctxt, int32_t* len) {
  ByteView v = ContextView(ctxt);
  uint8_t o;
  if (!v.get(o)) return PUSH(ASN_E_END_OF_BUF);
  int32_t l;
  int stat = ReadLen(v, &l);
  if (stat != 0) return PUSH(stat);
  SetConstructed(ctxt, (o & 0x20) != 0);
  Commit(ctxt, v);
  if (len != nullptr) *len = l;
  return 0;
}

// The search runs on a local view, and the context's cursor stays put unless a match is found.
int xd_match(ASN1RunContext* ctxt, ASN1Tag tag, int32_t* len, int mode) {
  ByteView v = ContextView(ctxt);
  ASN1Tag found = 0;
  int32_t l = 0;
  int stat = 0;
  const uint8_t* at = v.p;
  auto next = [&]() {
    at = v.p;
    stat = ReadTag(v, &found);
    if (stat == 0) stat = ReadLen(v, &l);
    if (stat == 0 && l == ASN_K_INDEFLEN && (found & TM_CONS) == 0) stat = ASN_E_INV_LEN;
    return stat == 0;
  };
  // A primitive first element is skipped whole; for a constructed one the view stays behind its
  // header, so the search starts with its first child. A failed read leaves stat set and the loop
  // does not run.
  if ((mode & XM_SEEK_FIRST) && next() && (found & TM_CONS) == 0) v.skip(static_cast<uint32_t>(l));
  while (stat == 0 && next()) {
    if ((found & ~TM_CONS) == (tag & ~TM_CONS)) {
      // Records where the matched tag starts, so xd_restoreCursor can return to it after
      // XM_ADVANCE has moved past the header. Without that bit the cursor itself is placed on the
      // tag.
      ctxt->savedCursor.byteIndex = static_cast<uint32_t>(at - ctxt->data);
      ctxt->savedCursor.bitOffset = ctxt->bitOffset;
      ctxt->savedCursor.flags = ctxt->flags;
      SetConstructed(ctxt, (found & TM_CONS) != 0);
      if (len != nullptr) *len = l;
      if (mode & XM_ADVANCE) Commit(ctxt, v);
      else ctxt->byteIndex = ctxt->savedCursor.byteIndex;
      return 0;
    }
    if (!(mode & XM_SKIP)) stat = ASN_E_UNEXP_TAG;
    else if ((found & TM_CONS) == 0) v.skip(static_cast<uint32_t>(l));
  }
  // Running out of data counts as not finding the tag and becomes -3, with the last tag read as
  // the second parameter (0 if none was). Malformed tags and lengths keep their own status.
  if (stat != ASN_E_UNEXP_TAG && stat != ASN_E_END_OF_BUF) return stat;
  rtErrAddTagParam(&ctxt->errInfo, tag);
  rtErrAddTagParam(&ctxt->errInfo, found);
  return ASN_E_UNEXP_TAG;
}

int xd_skipElement(ASN1RunContext* ctxt) {
  ASN1Tag tag;
  int32_t len;
  int stat = xd_tag_len(ctxt, &tag, &len);
  if (stat != 0) return stat == ASN_E_END_OF_BUF ? PUSH(stat) : stat;
  if (len == ASN_K_INDEFLEN) return xd_skipToEOC(ctxt);
  // Cannot pass the end of the buffer, since ReadLen rejects a definite length larger than the
  // data left.
  ctxt->byteIndex += static_cast<uint32_t>(len);
  return 0;
}

// Steps over elements until the end-of-contents that closes the level the cursor is in.
// Iterative: nesting costs a counter, not stack.
int xd_skipToEOC(ASN1RunContext* ctxt) {
  ByteView v = ContextView(ctxt);
  // Only indefinite lengths raise the level, because a definite element is skipped whole with
  // everything nested in it. From 30 80 00 00 00 00 the level goes 1, 2, 1, 0 and all six octets
  // are consumed.
  uint32_t level = 1;
  while (level > 0) {
    if (v.left == 0) return PUSH(ASN_E_END_OF_BUF);
    ASN1Tag tag;
    int32_t len;
    int stat = ReadTag(v, &tag);
    if (stat == 0) stat = ReadLen(v, &len);
    if (stat != 0) return PUSH(stat);
    if (len == ASN_K_INDEFLEN) {
      if ((tag & TM_CONS) == 0) return PUSH(ASN_E_INV_LEN);
      ++level;
    } else if (tag == 0 && len == 0) {
      --level;
    } else {
      v.skip(static_cast<uint32_t>(len));
    }
  }
  Commit(ctxt, v);
  return 0;
}

int xd_count(ASN1RunContext* ctxt, int32_t len, int* count) {
  // xd_skipElement changes the index, the flags and the saved cursor, so all three are kept and
  // put back on success and failure alike.
  const uint32_t startIndex = ctxt->byteIndex;
  const uint16_t startFlags = ctxt->flags;
  const ASN1SavedCursor startSaved = ctxt->savedCursor;
  int n = 0;
  int stat = 0;
  if (len == ASN_K_INDEFLEN) {
    while (Remaining(ctxt) > 0 && !xd_atEOC(ctxt)) {
      if ((stat = xd_skipElement(ctxt)) != 0) break;
      ++n;
    }
  } else if (len < 0) {
    stat = PUSH(ASN_E_INV_LEN);
  } else {
    while (ctxt->byteIndex - startIndex < static_cast<uint32_t>(len) && Remaining(ctxt) > 0) {
      if ((stat = xd_skipElement(ctxt)) != 0) break;
      ++n;
    }
    // The last element may cross the end of the contents, since elements are bounded only by the
    // buffer. With len 4 and two 3-byte elements, 6 bytes are consumed and the result is -5.
    if (stat == 0 && ctxt->byteIndex - startIndex > static_cast<uint32_t>(len)) {
      stat = PUSH(ASN_E_INV_LEN);
    }
  }
  ctxt->byteIndex = startIndex;
  ctxt->flags = startFlags;
  ctxt->savedCursor = startSaved;
  if (stat == 0 && count != nullptr) *count = n;
  return stat;
}

// Works on a zeroed temporary context, so no caller's cursor or error stack is touched. For 30 80
// 05 00 00 00 the result is 6: header, NULL element and end-of-contents.
int xd_indefLen(const uint8_t* msg, int32_t bufLen) {
  ASN1RunContext tmp;
  std::memset(&tmp, 0, sizeof tmp);
  tmp.data = const_cast<uint8_t*>(msg != nullptr ? msg : kEmpty);
  tmp.size = msg != nullptr && bufLen > 0 ? static_cast<uint32_t>(bufLen) : 0;
  ASN1Tag tag;
  int32_t len;
  int stat = xd_tag_len(&tmp, &tag, &len);
  if (stat == 0 && len != ASN_K_INDEFLEN) stat = ASN_E_INV_LEN;
  if (stat == 0) stat = xd_skipToEOC(&tmp);
  // Error parameters belong to the temporary context and must be released before it goes out of
  // scope, whatever the status.
  rtErrFreeParams(&tmp.errInfo);
  return stat != 0 ? stat : static_cast<int>(tmp.byteIndex);
}

int xd_consStrLength(ASN1RunContext* ctxt, uint32_t segTag, int32_t* total, int32_t* contentsLen) {
  const uint32_t startIndex = ctxt->byteIndex;
  const uint16_t startFlags = ctxt->flags;
  uint64_t sum = 0;
  // a segment of another tag is -21 here, with no parameters
  int stat = asn1rt::WalkSegments(
      ctxt, segTag, ASN_K_INDEFLEN,
      [&](const uint8_t*, uint32_t n) {
        sum += n;
        return 0;
      },
      false);
  uint32_t endIndex = ctxt->byteIndex;
  // Restored before the status is examined, so the caller can decode the segments, or report the
  // error, from the same place.
  ctxt->byteIndex = startIndex;
  ctxt->flags = startFlags;
  if (stat == ASN_E_UNEXP_TAG) stat = ASN_E_INV_TAG;
  if (stat != 0) return stat;
  if (total != nullptr) *total = static_cast<int32_t>(sum);
  // The walk ends behind the end-of-contents octets, hence the 2 taken off. For 04 02 AA BB 04 01
  // CC 00 00 the total is 3 and the contents length is 9 - 2 = 7.
  if (contentsLen != nullptr) *contentsLen = static_cast<int32_t>(endIndex - startIndex - 2);
  return 0;
}

int xd_memcpy(ASN1RunContext* ctxt, uint8_t* target, int32_t n) {
  ByteView v = ContextView(ctxt);
  const uint8_t* bytes;
  // A negative count is refused before the cast, which would turn it into a huge unsigned one.
  if (n < 0 || !v.take(static_cast<uint32_t>(n), bytes)) return PUSH(ASN_E_END_OF_BUF);
  if (n > 0) std::memcpy(target, bytes, static_cast<size_t>(n));
  Commit(ctxt, v);
  return 0;
}

void xd_saveCursor(ASN1RunContext* ctxt, ASN1SavedCursor* cursor) {
  ASN1SavedCursor* c = cursor != nullptr ? cursor : &ctxt->savedCursor;
  c->byteIndex = ctxt->byteIndex;
  c->bitOffset = ctxt->bitOffset;
  c->flags = ctxt->flags;
}

void xd_restoreCursor(ASN1RunContext* ctxt, const ASN1SavedCursor* cursor) {
  const ASN1SavedCursor* c = cursor != nullptr ? cursor : &ctxt->savedCursor;
  // The cursor may have been saved while the buffer was larger, so the index is held to at most
  // size.
  ctxt->byteIndex = c->byteIndex <= ctxt->size ? c->byteIndex : ctxt->size;
  ctxt->bitOffset = c->bitOffset;
  ctxt->flags = c->flags;
}

int xd_endContents(ASN1RunContext* ctxt, uint32_t start, int32_t len) {
  if (len == ASN_K_INDEFLEN) {
    if (!xd_atEOC(ctxt)) return PUSH(ASN_E_INV_LEN);
    ctxt->byteIndex += 2;
    return 0;
  }
  // Too few bytes means components were left unread; too many means an inner element ran past its
  // parent. With start 2 and len 3 the index must be exactly 5.
  if (len < 0 || ctxt->byteIndex - start != static_cast<uint32_t>(len)) return PUSH(ASN_E_INV_LEN);
  return 0;
}
