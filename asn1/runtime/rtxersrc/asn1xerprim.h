// XML Encoding Rules primitives: the document and element writers and typed element writers that
// generated XER encoders call, and the text decoders that generated SAX handlers apply to an
// element's gathered character data once it is bound to the context (xerBindElementText).
//
// Every function returns 0 (writers) or 0 / a count (decoders) on success and a negative status on
// failure, pushed on the context's error stack unless said otherwise.
#pragma once

#include <cstdint>

#include "asn1/runtime/asn1rt.h"

// XER state of a context: what was written last.
constexpr uint8_t XERSTATE_START_DOC = 0;
constexpr uint8_t XERSTATE_START_TAG = 1;
constexpr uint8_t XERSTATE_CONTENT = 2;
constexpr uint8_t XERSTATE_END_TAG = 3;

// ---- Document and element writers ----------------------------------------------------------

// Gives the context a dynamic output buffer of size bytes (16384 when 0; the buffer argument is
// not used), terminated at byte 0, state 0; compact output (no newlines, no indentation) when asked.
int xerSetEncBufPtr(ASN1RunContext* ctxt, uint8_t* buffer, uint32_t size, bool compact);
// Level 0, state 0, and the XML declaration.
int xerEncStartDocument(ASN1RunContext* ctxt);
// Needs an end tag last at level 0 (else -35); terminates the text without counting the NUL.
int xerEncEndDocument(ASN1RunContext* ctxt);
int xerEncNewLine(ASN1RunContext* ctxt);
// Line feed and 3 spaces per level; nothing in compact output.
int xerEncIndent(ASN1RunContext* ctxt);
// "<name attrs>" after indentation; nothing for a missing or empty name.
int xerEncStartElement(ASN1RunContext* ctxt, const char* name, const char* attrs = nullptr);
// "<name attrs/>", without indentation of its own.
int xerEncEmptyElement(ASN1RunContext* ctxt, const char* name, const char* attrs = nullptr);
// "</name>", on a new line only after another end tag; nothing for a missing or empty name.
int xerEncEndElement(ASN1RunContext* ctxt, const char* name);

// Character data: & < > ' " become entity references and a carriage return a character
// reference (so that a reader gets each back unchanged); tab and line feed stand as they are;
// other control characters cannot be carried by XML 1.0 and give -34; bytes of 0x80 and above
// must form well-formed UTF-8 (-26).
int xerPutCharStr(ASN1RunContext* ctxt, const char* text, uint32_t n);
// One character given by its code point: its UTF-8 form; -34 for a code point XML cannot carry.
int xerEncChar(ASN1RunContext* ctxt, uint32_t ch);
int xerEncBinStrValue(ASN1RunContext* ctxt, uint32_t nbits, const uint8_t* data);
int xerEncHexStrValue(ASN1RunContext* ctxt, uint32_t nocts, const uint8_t* data);
int xerEncBoolValue(ASN1RunContext* ctxt, bool value);

// ---- Typed element writers (element name: the default in parentheses when none is given) ----

int xerEncBool(ASN1RunContext* ctxt, bool value, const char* elemName);          // BOOLEAN
int xerEncInt(ASN1RunContext* ctxt, int32_t value, const char* elemName);        // INTEGER
int xerEncUInt(ASN1RunContext* ctxt, uint32_t value, const char* elemName);      // INTEGER
// Big integer text ("0x..", "0b..", "0o.." or decimal) written in decimal.      // INTEGER
int xerEncBigInt(ASN1RunContext* ctxt, const char* value, const char* elemName);
int xerEncBitStr(ASN1RunContext* ctxt, uint32_t nbits, const uint8_t* data, const char* elemName);  // BIT_STRING
int xerEncOctStr(ASN1RunContext* ctxt, uint32_t nocts, const uint8_t* data, const char* elemName);  // OCTET_STRING
int xerEncNull(ASN1RunContext* ctxt, const char* elemName);                      // NULL
// Dotted decimal arcs; -4 (not pushed) for an invalid value.                    // OBJECT_IDENTIFIER
int xerEncObjId(ASN1RunContext* ctxt, const ASN1ObjIdValue* value, const char* elemName);
int xerEncBMPStr(ASN1RunContext* ctxt, const ASN1BMPStrValue* value, const char* elemName);   // BMPString
int xerEncUnivStr(ASN1RunContext* ctxt, const ASN1UnivStrValue* value, const char* elemName); // UniversalString
// An 8-bit text (UTF-8) as escaped character data; the name is required (-30), the text too (-18).
int xerEncAscCharStr(ASN1RunContext* ctxt, const char* value, const char* elemName);
// "<name><identifier/></name>"; without a name only the empty element.
int xerEncNamedValue(ASN1RunContext* ctxt, const char* identifier, const char* elemName);
// An XML fragment written unchanged, inside the element when a name is given.
int xerEncOpenType(ASN1RunContext* ctxt, uint32_t nocts, const uint8_t* data, const char* elemName);

// ---- Text decoders (the element text bound to the context by xerBindElementText) ----------

bool xerTextEquals(const char* a, const char* b);
// Whether the element name given is name: the generated names write an ASN.1 name's hyphens as
// underscores, and other writers keep the hyphens, so a '-' in given stands for a '_' in name.
bool xerNameMatches(const char* name, const char* given);
// "true" / "false" after optional leading white space, else -18.
int xerDecBool(ASN1RunContext* ctxt, uint8_t* value);
// Leading white space, optional '-', digits only: -34 for another character, -33 out of range,
// -18 without digits.
int xerDecInt(ASN1RunContext* ctxt, int32_t* value);
int xerDecUInt(ASN1RunContext* ctxt, uint32_t* value);
int xerDecUInt16(ASN1RunContext* ctxt, uint16_t* value);
// A decimal INTEGER of any size, to "0x" and the lowercase hex of its two's complement on the
// data heap; -18 for a bad text, -33 for more than 5000 digits.
int xerDecBigInt(ASN1RunContext* ctxt, const char** value);
// Dotted decimal arcs with optional surrounding white space; -4 for bad syntax, an arc above
// 32 bits, more than 128 arcs (all pushed) or an invalid value (not pushed).
int xerDecObjId(ASN1RunContext* ctxt, ASN1ObjIdValue* value);

// Chunk converters of bit and hex strings into a memory buffer; the bits of an incomplete last
// octet are kept in the buffer's pending-bits count for the next chunk. -15 / -14 for a character
// that is neither white space nor a digit of the form, -12 without memory.
int xerDecBitStrMemBuf(ASN1MemBuf* membuf, const char* chars, uint32_t n);
int xerDecOctStrMemBuf(ASN1MemBuf* membuf, const char* chars, uint32_t n);
// The gathered octets (bound as the context's buffer) into caller storage or a new data-heap block.
int xerDecCopyBitStr(ASN1RunContext* ctxt, uint8_t* data, uint32_t* nbits, uint32_t bufsize,
                     uint32_t pendingBits);
int xerDecCopyDynBitStr(ASN1RunContext* ctxt, ASN1BitStrValue* value, uint32_t pendingBits);
int xerDecCopyOctStr(ASN1RunContext* ctxt, uint8_t* data, uint32_t* nocts, uint32_t bufsize,
                     uint32_t pendingBits);
int xerDecCopyDynOctStr(ASN1RunContext* ctxt, ASN1OctStrValue* value, uint32_t pendingBits);

// UTF-8 text to an 8-bit string, one byte per character; -26 for bad UTF-8, -34 for a character
// above U+00FF.
int xerDecDynAscCharStr(ASN1RunContext* ctxt, const char** value);
// The text copied unchanged; -26 when it is not well-formed UTF-8.
int xerDecDynUTF8Str(ASN1RunContext* ctxt, const char** value);
// UTF-8 text to 16-bit units (-34 for a character above U+FFFF) or 32-bit characters; -26 for
// bad UTF-8.
int xerDecBMPStr(ASN1RunContext* ctxt, ASN1BMPStrValue* value);
int xerDecUnivStr(ASN1RunContext* ctxt, ASN1UnivStrValue* value);
