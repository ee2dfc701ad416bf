// Context-free text helpers of the XML codec: character classes, number and OID parsing over a
// bounded (pointer, length) view, UTF-8 and XML character checks. Internal to the run-time; the
// xer* functions wrap them with the context's buffer and error stack.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xertext {

// Locale-independent character tests (the program sets the process locale from the environment).
inline bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bounded view of an element's text; it also ends at the first NUL byte.
struct View {
  const unsigned char* p;
  size_t n;
};
View MakeView(const void* data, size_t size);
View SkipSpace(View v);

// Decimal numbers: optional '-' (signed only), digits, nothing else (no trailing white space).
// Returns 0, -18 when there are no digits, -34 for another character, -33 when out of range.
int ParseInt32(View v, int32_t* out);
int ParseUInt32(View v, uint32_t max, uint32_t* out);

// Dotted OBJECT IDENTIFIER text with optional surrounding white space. Returns the arc count
// (0..128) or -4 for bad syntax, an arc above 32 bits or more than 128 arcs.
int ParseOid(View v, uint32_t* arcs, uint32_t maxArcs);

// True when the arcs form a valid OBJECT IDENTIFIER value (two arcs at least, first 0..2,
// second 0..39 below 2).
bool OidArcsValid(const uint32_t* arcs, uint32_t count);

// Code points XML 1.0 can carry in a document.
inline bool IsXmlChar(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Length of the well-formed UTF-8 sequence at p (at most n bytes), or 0 when it is malformed
// (bad lead or continuation, overlong form, surrogate, above U+10FFFF, cut short). The code
// point goes to *cp.
size_t DecodeUtf8(const unsigned char* p, size_t n, uint32_t* cp);

}  // namespace xertext
