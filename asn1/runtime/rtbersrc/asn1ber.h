// BER/DER primitives: decoding forward from the context's cursor (xd_), every read bounded by
// the buffer; encoding backwards into the context's buffer (xe_), producing DER.
//
// Lengths are int32_t everywhere; ASN_K_INDEFLEN (-9999) stands for the indefinite form.
// Tagging: ASN1EXPL (1) = the callee reads/writes the value's own universal tag and length;
// ASN1IMPL (0) = the caller handled the tag; a decoder then gets the contents length.
#pragma once

#include "asn1/runtime/rtsrc/asn1type.h"

// =============================================================================================
// Decoding: structure
// =============================================================================================
// Attaches msg[0..len) and reads the outermost tag and length; the usable size is trimmed to the
// end of the outermost element (definite length). len <= 0 attaches an empty buffer (the first
// read then gives -2). -5 when the outermost element runs past len. Index back at 0.
int xd_setBuffer(ASN1RunContext* ctxt, const uint8_t* msg, int32_t len, ASN1Tag* tag,
                 int32_t* total);
// Reads a tag of any form and its length; the byte index and flags in front of the tag go into
// ctxt->savedCursor. Lengths beyond the data are -5, indefinite on a primitive tag -5.
int xd_tag_len(ASN1RunContext* ctxt, ASN1Tag* tag, int32_t* len);
int xd_tag_len(ASN1RunContext* ctxt, ASN1Tag* tag, int32_t* len, int flags);  // flags unused
int xd_tag(ASN1RunContext* ctxt, ASN1Tag* tag);
int xd_len(ASN1RunContext* ctxt, int32_t* len);
// Matches one identifier octet (constructed bit ignored); on mismatch -3 with the expected and
// found tags as parameters, cursor unchanged. len may be null.
int xd_match1(ASN1RunContext* ctxt, uint8_t idOctet, int32_t* len);
// Steps over one identifier octet (constructed bit into the flags) and reads the length.
int xd_tagOctetLen(ASN1RunContext* ctxt, int32_t* len);
// Searches the following elements for tag. Mode bits: 1 skip non-matching elements, 2 stay
// behind the matched header, 8 step over / into the first element first.
constexpr int XM_SKIP = 1;
constexpr int XM_ADVANCE = 2;
constexpr int XM_SEEK_FIRST = 8;
int xd_match(ASN1RunContext* ctxt, ASN1Tag tag, int32_t* len, int mode);
// Counts complete elements in the next len bytes (or to the end-of-contents for -9999) without
// moving the cursor.
int xd_count(ASN1RunContext* ctxt, int32_t len, int* count);
int xd_skipElement(ASN1RunContext* ctxt);
int xd_skipToEOC(ASN1RunContext* ctxt);
// Length of the element at msg (at most bufLen bytes) whose outer length is indefinite,
// end-of-contents included; -5 when the outer length is definite, -2 when it is cut short.
int xd_indefLen(const uint8_t* msg, int32_t bufLen);
// For a constructed string whose header was just read: total contents of the segments and the
// bytes up to (not including) its end-of-contents. The cursor stays. -21 for a bad segment.
int xd_consStrLength(ASN1RunContext* ctxt, uint32_t segTag, int32_t* total, int32_t* contentsLen);
int xd_memcpy(ASN1RunContext* ctxt, uint8_t* target, int32_t n);
void xd_saveCursor(ASN1RunContext* ctxt, ASN1SavedCursor* cursor);     // null: ctxt->savedCursor
void xd_restoreCursor(ASN1RunContext* ctxt, const ASN1SavedCursor* cursor);

// Contents walking for generated decoders. start is the byte index where the contents begin.
// True while contents remain: definite, fewer than len bytes consumed and data left; indefinite,
// at least two bytes left that are not the end-of-contents octets.
inline bool xd_moreContents(const ASN1RunContext* ctxt, uint32_t start, int32_t len) {
  if (len == ASN_K_INDEFLEN) {
    return ctxt->byteIndex < ctxt->size && ctxt->size - ctxt->byteIndex >= 2 &&
           (ctxt->data[ctxt->byteIndex] != 0 || ctxt->data[ctxt->byteIndex + 1] != 0);
  }
  return ctxt->byteIndex - start < static_cast<uint32_t>(len) && ctxt->byteIndex < ctxt->size;
}
// Ends the contents: definite, exactly len bytes must have been consumed (else -5, pushed);
// indefinite, the end-of-contents octets must follow (else -5, pushed) and are consumed.
int xd_endContents(ASN1RunContext* ctxt, uint32_t start, int32_t len);
// True when the two octets at the cursor are end-of-contents.
inline bool xd_atEOC(const ASN1RunContext* ctxt) {
  return ctxt->byteIndex < ctxt->size && ctxt->size - ctxt->byteIndex >= 2 &&
         ctxt->data[ctxt->byteIndex] == 0 &&
         ctxt->data[ctxt->byteIndex + 1] == 0;
}
// The identifier octet at the cursor, or -2 at the end of the data.
inline int xd_peekOctet(const ASN1RunContext* ctxt) {
  return ctxt->byteIndex < ctxt->size ? static_cast<int>(ctxt->data[ctxt->byteIndex])
                                      : static_cast<int>(ASN_E_END_OF_BUF);
}

// =============================================================================================
// Decoding: typed values (value out first after ctxt; tagging; contents length for implicit)
// =============================================================================================
int xd_boolean(ASN1RunContext* ctxt, uint8_t* value, ASN1Tagging tagging, int32_t len);
int xd_integer(ASN1RunContext* ctxt, int32_t* value, ASN1Tagging tagging, int32_t len);
int xd_unsigned(ASN1RunContext* ctxt, uint32_t* value, ASN1Tagging tagging, int32_t len);
int xd_uint16(ASN1RunContext* ctxt, uint16_t* value, ASN1Tagging tagging, int32_t len);
int xd_enum(ASN1RunContext* ctxt, int32_t* value, ASN1Tagging tagging, int32_t len);
int xd_enum(ASN1RunContext* ctxt, uint32_t* value, ASN1Tagging tagging, int32_t len);
int xd_bigint(ASN1RunContext* ctxt, const char** text, ASN1Tagging tagging, int32_t len);
int xd_null(ASN1RunContext* ctxt, ASN1Tagging tagging, int32_t len = 0);
int xd_objid(ASN1RunContext* ctxt, ASN1ObjIdValue* value, ASN1Tagging tagging, int32_t len);
int xd_octstr(ASN1RunContext* ctxt, const uint8_t** data, uint32_t* numocts, ASN1Tagging tagging,
              int32_t len);
// Into caller storage: *size in = room in octets, out = octets decoded. -17 when it does not fit.
int xd_octstr_s(ASN1RunContext* ctxt, uint8_t* target, uint32_t* size, ASN1Tagging tagging,
                int32_t len);
int xd_bitstr(ASN1RunContext* ctxt, const uint8_t** data, uint32_t* numbits, ASN1Tagging tagging,
              int32_t len);
// Into caller storage: *numbits in = capacity in bits, out = bits decoded.
int xd_bitstr_s(ASN1RunContext* ctxt, uint8_t* target, uint32_t* numbits, ASN1Tagging tagging,
                int32_t len);
// 8-bit strings into NUL-terminated text on the data heap; tag is the explicit tag to match
// (the universal number for the universal types: 12, 19, 22, 23, 24 ...).
int xd_charstr(ASN1RunContext* ctxt, const char** text, ASN1Tagging tagging, ASN1Tag tag,
               int32_t len);
// The same with the byte count kept (a NUL inside the value survives in the octets).
int xd_charstrn(ASN1RunContext* ctxt, const char** text, uint32_t* nbytes, ASN1Tagging tagging,
                ASN1Tag tag, int32_t len);
int xd_16BitCharStr(ASN1RunContext* ctxt, ASN1BMPStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag, int32_t len);
int xd_32BitCharStr(ASN1RunContext* ctxt, ASN1UnivStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag, int32_t len);
// The next complete element (any tag) as bytes: a copy on the data heap, or a pointer into the
// message under ASN1OPENTYPEINMSG. At the end of the data: empty and 0. -18 at end-of-contents.
int xd_OpenType(ASN1RunContext* ctxt, const uint8_t** data, uint32_t* numocts);
int xd_OpenType(ASN1RunContext* ctxt, ASN1OpenTypeValue* value);

// =============================================================================================
// Encoding (backwards; every function returns the bytes it wrote or a negative status)
// =============================================================================================
int xe_setBuffer(ASN1RunContext* ctxt);                                 // dynamic, 16384 bytes
int xe_setBuffer(ASN1RunContext* ctxt, uint8_t* buffer, uint32_t size); // fixed caller buffer
uint8_t* xe_getBufPtr(ASN1RunContext* ctxt);                            // start of the message
uint32_t xe_getMsgLen(const ASN1RunContext* ctxt);                      // bytes written
int xe_memcpy(ASN1RunContext* ctxt, const uint8_t* data, uint32_t n);
int xe_expandBuffer(ASN1RunContext* ctxt, uint32_t need);

// Writes length then tag in front; a negative len other than -9999 is returned unchanged (it is
// the contents encoder's status). Returns len + header octets (-9999: the header only).
int xe_tag_len(ASN1RunContext* ctxt, ASN1Tag tag, int32_t len);
int xe_len(ASN1RunContext* ctxt, int32_t len);
int xe_tag(ASN1RunContext* ctxt, ASN1Tag tag);
int xe_base128(ASN1RunContext* ctxt, uint64_t value);
// End-of-contents octets (for callers that write indefinite forms); returns 2.
int xe_eoc(ASN1RunContext* ctxt);

// Scalars by pointer (null: -18); the by-value overloads are equivalent.
int xe_boolean(ASN1RunContext* ctxt, const uint8_t* value, ASN1Tagging tagging);
int xe_integer(ASN1RunContext* ctxt, const int32_t* value, ASN1Tagging tagging);
int xe_unsigned(ASN1RunContext* ctxt, const uint32_t* value, ASN1Tagging tagging);
int xe_uint16(ASN1RunContext* ctxt, const uint16_t* value, ASN1Tagging tagging);
int xe_enum(ASN1RunContext* ctxt, const int32_t* value, ASN1Tagging tagging);
int xe_enum(ASN1RunContext* ctxt, const uint32_t* value, ASN1Tagging tagging);
int xe_boolean(ASN1RunContext* ctxt, uint8_t value, ASN1Tagging tagging);
int xe_integer(ASN1RunContext* ctxt, int32_t value, ASN1Tagging tagging);
int xe_unsigned(ASN1RunContext* ctxt, uint32_t value, ASN1Tagging tagging);
int xe_uint16(ASN1RunContext* ctxt, uint16_t value, ASN1Tagging tagging);
int xe_bigint(ASN1RunContext* ctxt, const char* text, ASN1Tagging tagging);
int xe_null(ASN1RunContext* ctxt, ASN1Tagging tagging);
int xe_objid(ASN1RunContext* ctxt, const ASN1ObjIdValue* value, ASN1Tagging tagging);
// Null data with a non-zero count is -18; unused bits of the last octet are written as zero.
int xe_bitstr(ASN1RunContext* ctxt, const uint8_t* data, uint32_t numbits, ASN1Tagging tagging);
int xe_octstr(ASN1RunContext* ctxt, const uint8_t* data, uint32_t numocts, ASN1Tagging tagging);
int xe_charstr(ASN1RunContext* ctxt, const char* text, ASN1Tagging tagging, ASN1Tag tag);
int xe_charstrn(ASN1RunContext* ctxt, const char* text, uint32_t nbytes, ASN1Tagging tagging,
                ASN1Tag tag);
int xe_16BitCharStr(ASN1RunContext* ctxt, const ASN1BMPStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag);
int xe_32BitCharStr(ASN1RunContext* ctxt, const ASN1UnivStrValue* value, ASN1Tagging tagging,
                    ASN1Tag tag);
// Stored bytes that must hold exactly one well-formed element (else -5). 0 for n == 0.
int xe_OpenType(ASN1RunContext* ctxt, const uint8_t* data, uint32_t numocts);
int xe_OpenType(ASN1RunContext* ctxt, const ASN1OpenTypeValue* value);

// DER SET OF: after each component, xe_derSetOfRecord and rtSListAppend; then xe_derSortSetOf
// orders the components, frees records and nodes and returns the total; then the SET tag.
int xe_derSetOfRecord(ASN1RunContext* ctxt, int32_t len, ASN1SetOfRecord* record);
int xe_derSortSetOf(ASN1RunContext* ctxt, ASN1SList* records);
