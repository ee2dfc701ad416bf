// Operations on the value forms: deep copies into a context's data heap, OBJECT IDENTIFIER copy
// and comparison, bit test, UTF-8 / UTF-16 / BMP conversions and big-integer arithmetic.
#pragma once

#include "asn1/runtime/rtsrc/asn1type.h"

// ---------------------------------------------------------------------------------------------
// Deep copies (true on success, false for a missing argument or no memory).
// ---------------------------------------------------------------------------------------------
// Fixed-size forms: the caller's storage must hold the source count.
bool rtCopyBitStr(ASN1RunContext* ctxt, uint32_t numbits, const uint8_t* src, uint32_t* dstBits,
                  uint8_t* dst);
bool rtCopyOctStr(ASN1RunContext* ctxt, uint32_t numocts, const uint8_t* src, uint32_t* dstOcts,
                  uint8_t* dst);
bool rtCopyDynBitStr(ASN1RunContext* ctxt, const ASN1BitStrValue* src, ASN1BitStrValue* dst);
bool rtCopyDynOctStr(ASN1RunContext* ctxt, const ASN1OctStrValue* src, ASN1OctStrValue* dst);
bool rtCopyCharStr(ASN1RunContext* ctxt, const char* src, const char** dst);
bool rtCopyBMPStr(ASN1RunContext* ctxt, const ASN1BMPStrValue* src, ASN1BMPStrValue* dst);
bool rtCopyUnivStr(ASN1RunContext* ctxt, const ASN1UnivStrValue* src, ASN1UnivStrValue* dst);
bool rtCopyOID(ASN1RunContext* ctxt, const ASN1ObjIdValue* src, ASN1ObjIdValue* dst);
bool rtCopyOpenType(ASN1RunContext* ctxt, const ASN1OpenTypeValue* src, ASN1OpenTypeValue* dst);
bool rtCopyOpenType(ASN1RunContext* ctxt, const ASN1OpenTypeField* src, ASN1OpenTypeField* dst);

// ---------------------------------------------------------------------------------------------
// OBJECT IDENTIFIER (counts above 128 are clamped).
// ---------------------------------------------------------------------------------------------
ASN1ObjIdValue* rtOidCopy(ASN1ObjIdValue* dst, const ASN1ObjIdValue* src);
void rtOidAssign(ASN1ObjIdValue* dst, const ASN1ObjIdValue* src);
bool rtOidEquals(const ASN1ObjIdValue* a, const ASN1ObjIdValue* b);
// Parses dotted decimal ("1.2.840.113549") into oid; -4 for a malformed text or arc overflow.
int rtOidFromText(ASN1ObjIdValue* oid, const char* text);
// Dotted decimal into out; -17 when it does not fit. Returns the length.
int rtOidToText(const ASN1ObjIdValue* oid, char* out, uint32_t outSize);

// Nonzero when bit index is set (the masked octet, not normalised); 0 beyond the count.
int rtTestBit(const uint8_t* bits, uint32_t numbits, uint32_t index);

// ---------------------------------------------------------------------------------------------
// Text. UTF-8 is checked strictly: no overlong forms, no surrogates, nothing above U+10FFFF,
// no sequence cut short (by the terminator or the bound). Failures are -26 with the byte index
// of the bad character added as parameter when a context is given.
// ---------------------------------------------------------------------------------------------
// Characters of a NUL-terminated UTF-8 text, or -26.
int rtUtf8Length(const char* text);
// The same over exactly n bytes (a NUL inside is a character like any other).
int rtUtf8LengthN(const uint8_t* text, uint32_t n);
// One 16-bit unit per character; characters above U+FFFF become U+FFFD so the count matches
// rtUtf8Length. Without output only counts. -1 when the output fills before the text ends.
int rtUtf8ToBMP(ASN1RunContext* ctxt, const char* text, char16_t* out, uint32_t maxUnits);
int rtUtf8ToBMP(const char* text, char16_t* out, uint32_t maxUnits);
// Decodes the character at bytes; *size in: bytes available, out: bytes used. Code point or -26.
int rtUtf8DecodeChar(ASN1RunContext* ctxt, const uint8_t* bytes, int* size);
// Writes ch as UTF-8 (1-4 bytes) into out (room for 4); returns the byte count or -26.
int rtUtf8EncodeChar(uint32_t ch, uint8_t* out);
// Full UTF-16 (surrogate pairs above U+FFFF). Units needed for a UTF-8 text, or -26.
int rtUtf8ToUtf16Length(const char* text);
// Converts with a terminator; -1 when maxUnits (terminator included) is too small.
int rtUtf8ToUtf16(ASN1RunContext* ctxt, const char* text, char16_t* out, uint32_t maxUnits);
// UTF-16 units (pairs combined; a lone surrogate is -26) into NUL-terminated UTF-8 on the data
// heap; the length in bytes without the terminator, or a status.
int rtUtf16ToUtf8(ASN1RunContext* ctxt, const char16_t* units, uint32_t nunits, const char** out);
// Characters below U+10000 in order, the others dropped; stops at maxUnits; a terminating 0 only
// when fewer were written.
char16_t* rtUnivStrToBMPText(const ASN1UnivStrValue* src, char16_t* out, uint32_t maxUnits);

// ---------------------------------------------------------------------------------------------
// Big integers.
// ---------------------------------------------------------------------------------------------
void rtBigIntInit(ASN1BigInt* value);
// Gives the value an inline block of the caller's (not freed by rtBigIntFree).
void rtBigIntInitInline(ASN1BigInt* value, uint8_t* block, uint32_t capacity);
// Radix 2, 8, 10, 16, or 0 to take it from the text ("0x", "0b", "0o", else decimal).
int rtBigIntFromText(ASN1RunContext* ctxt, ASN1BigInt* value, const char* text, int radix);
// Radix 10 (decimal with "-") or 16 (two's complement digits, no prefix). -17 when out is small.
int rtBigIntToText(ASN1RunContext* ctxt, const ASN1BigInt* value, int radix, char* out,
                   uint32_t outSize);
int rtBigIntCompare(const ASN1BigInt* a, const ASN1BigInt* b);
// Compares two texts by value (-1, 0, 1). A text that does not parse is unequal to everything:
// its failure is pushed and 1 returned, so a DEFAULT test then writes the field (and fails there).
int rtBigIntStrCompare(ASN1RunContext* ctxt, const char* a, const char* b);
// Compares a text with the constant 1 (the DEFAULT 1 test).
int rtBigIntStrCompare(ASN1RunContext* ctxt, const char* text);
void rtBigIntFree(ASN1RunContext* ctxt, ASN1BigInt* value);
// Two's complement octet count of a value, and the octets into out (-17 when outSize is small).
uint32_t rtBigIntTwosCompLength(const ASN1BigInt* value);
int rtBigIntToTwosComp(ASN1RunContext* ctxt, const ASN1BigInt* value, uint8_t* out,
                       uint32_t outSize);
// Sets the value from two's complement octets (as an INTEGER's contents).
int rtBigIntFromTwosComp(ASN1RunContext* ctxt, ASN1BigInt* value, const uint8_t* octets,
                         uint32_t n);
