// XML writers: document, elements, escaped character data and the typed element writers that
// generated XER encoders call. Output goes forward into the context's buffer (rtWriteBytes).
#include <cstdio>
#include <cstring>
#include <new>

#include "asn1/runtime/rtstream/asn1stream.h"
#include "asn1/runtime/rtxersrc/asn1xerprim.h"
#include "asn1/runtime/rtxersrc/xertext.h"

namespace {
// Builds XER text in a context's buffer, tag by tag. Typed writers wrap their content in Element
// or, when there is none, use Empty; these call the public tag writers, whose text goes through
// PutTag and Put to rtWriteBytes. ctxt->xerState remembers what was written last, and
// xerEncEndElement reads it to decide whether the closing tag gets a line of its own.
// ctxt->xerLevel sets the indentation; the writers here read it or, at document start, zero it, so
// tracking the nesting depth is up to the calling code. Failures are pushed onto ctxt->errInfo on
// the way out, each with its line.
constexpr const char* kModule = "asn1/runtime/rtxersrc/xerEncode";

int Push(ASN1RunContext* ctxt, int stat, int line) {
  return rtErrPush(&ctxt->errInfo, stat, kModule, line);
}

int Put(ASN1RunContext* ctxt, const char* text, size_t n) {
  return rtWriteBytes(ctxt, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n));
}
int Put(ASN1RunContext* ctxt, const char* text) { return Put(ctxt, text, std::strlen(text)); }

// An empty name counts as no name. Typed writers that have a default tag apply it for nullptr
// only, so passing "" yields bare content without tags.
bool Missing(const char* name) { return name == nullptr || *name == 0; }

// "<name attrs" followed by close ("/>" or ">").
int PutTag(ASN1RunContext* ctxt, const char* open, const char* name, const char* attrs,
           const char* close) {
  int stat = Put(ctxt, open);
  if (stat == 0) stat = Put(ctxt, name);
  // attrs is written as it stands after one space, so the caller must supply finished name="value"
  // text with the values already escaped.
  if (stat == 0 && attrs != nullptr && *attrs != 0) {
    stat = Put(ctxt, " ");
    if (stat == 0) stat = Put(ctxt, attrs);
  }
  if (stat == 0) stat = Put(ctxt, close);
  return stat;
}

// Start tag, content written by the callback with state 2, end tag.
template <typename Body>
int Element(ASN1RunContext* ctxt, const char* name, int line, Body body) {
  // Nothing is rolled back on failure: if body() fails, the start tag stays in the buffer and only
  // the status tells the caller that the element is incomplete.
  int stat = xerEncStartElement(ctxt, name);
  if (stat != 0) return Push(ctxt, stat, line);
  // Needed before body() because a body that uses plain Put leaves the state alone; with content
  // state the end tag follows the text directly, without a line break that would become part of
  // the value.
  ctxt->xerState = XERSTATE_CONTENT;
  stat = body();
  if (stat != 0) return Push(ctxt, stat, line);
  stat = xerEncEndElement(ctxt, name);
  if (stat != 0) return Push(ctxt, stat, line);
  return 0;
}

// An element without content: indentation and "<name/>", state 3.
int Empty(ASN1RunContext* ctxt, const char* name, int line) {
  if (Missing(name)) return 0;
  int stat = xerEncIndent(ctxt);
  if (stat == 0) stat = xerEncEmptyElement(ctxt, name);
  if (stat != 0) return Push(ctxt, stat, line);
  // xerEncEmptyElement leaves the start-tag state behind. Marking the element as closed makes the
  // parent's end tag go on its own line.
  ctxt->xerState = XERSTATE_END_TAG;
  return 0;
}

// Small output batches, so that every piece is one rtWriteBytes call.
class Batch {
 public:
  // Both limit and the size of a single piece must fit in mBuf. The users here pass 80, and their
  // longest piece is an 11-character arc such as ".4294967295".
  explicit Batch(ASN1RunContext* ctxt, size_t limit) : mCtxt(ctxt), mLimit(limit) {}
  int Add(const char* text, size_t n) {
    // Flushes before a piece that would cross the limit, so pieces are not split: with 78 bytes
    // held, adding "&amp;" gives 83 > 80, the 78 go out and the piece starts at offset 0.
    if (mLen + n > mLimit) {
      int stat = Flush();
      if (stat != 0) return stat;
    }
    std::memcpy(mBuf + mLen, text, n);
    mLen += n;
    return 0;
  }
  int Add(char c) { return Add(&c, 1); }
  // Must be called after the last Add, since no destructor does it; text still held when a caller
  // returns early on an error is dropped.
  int Flush() {
    int stat = Put(mCtxt, mBuf, mLen);
    mLen = 0;
    return stat;
  }

 private:
  ASN1RunContext* mCtxt;
  size_t mLimit;
  size_t mLen = 0;
  char mBuf[96];
};
}  // namespace

// The buffer argument is ignored; nullptr goes to rtContextSetBuffer together with size. A false
// compact leaves an ASN1COMPACT flag that is already set in place.
int xerSetEncBufPtr(ASN1RunContext* ctxt, uint8_t* /*buffer*/, uint32_t size, bool compact) {
  int stat = rtContextSetBuffer(ctxt, nullptr, size);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  ctxt->data[0] = 0;
  ctxt->xerState = XERSTATE_START_DOC;
  if (compact) rtContextSetFlag(ctxt, ASN1COMPACT);
  return 0;
}

int xerEncStartDocument(ASN1RunContext* ctxt) {
  ctxt->xerState = XERSTATE_START_DOC;
  ctxt->xerLevel = 0;
  int stat = Put(ctxt, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncEndDocument(ASN1RunContext* ctxt) {
  // A document may end only after a closed element at level 0, so an empty document or one with
  // unbalanced levels is refused.
  if (ctxt->xerState != XERSTATE_END_TAG || ctxt->xerLevel != 0) return Push(ctxt, ASN_E_XML_STATE, __LINE__);
  static const uint8_t nul = 0;
  int stat = rtWriteBytes(ctxt, &nul, 1);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  ctxt->byteIndex--;  // terminated, but the terminator is not part of the document
  return 0;
}

int xerEncNewLine(ASN1RunContext* ctxt) {
  int stat = Put(ctxt, "\n", 1);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncIndent(ASN1RunContext* ctxt) {
  // Compact output has neither line breaks nor spaces between elements.
  if (ctxt->flags & ASN1COMPACT) return 0;
  // Room for the line feed and three spaces for each of up to 255 levels. Level 2, for example,
  // gives n = 7: the line feed and six spaces.
  char line[1 + 3 * 255];
  size_t n = 1 + 3 * static_cast<size_t>(ctxt->xerLevel);
  line[0] = '\n';
  std::memset(line + 1, ' ', n - 1);
  int stat = Put(ctxt, line, n);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncStartElement(ASN1RunContext* ctxt, const char* name, const char* attrs) {
  if (Missing(name)) return 0;
  int stat = xerEncIndent(ctxt);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  ctxt->xerState = XERSTATE_START_TAG;
  stat = PutTag(ctxt, "<", name, attrs, ">");
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncEmptyElement(ASN1RunContext* ctxt, const char* name, const char* attrs) {
  if (Missing(name)) return 0;
  ctxt->xerState = XERSTATE_START_TAG;
  int stat = PutTag(ctxt, "<", name, attrs, "/>");
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncEndElement(ASN1RunContext* ctxt, const char* name) {
  if (Missing(name)) return 0;
  // A closed child came last, so this tag goes on a new line. After text or directly after the
  // start tag it stays on the same line, as in "<a>5</a>".
  if (ctxt->xerState == XERSTATE_END_TAG) {
    int stat = xerEncIndent(ctxt);
    if (stat != 0) return Push(ctxt, stat, __LINE__);
  }
  ctxt->xerState = XERSTATE_END_TAG;
  int stat = PutTag(ctxt, "</", name, nullptr, ">");
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

// Escapes markup characters and checks the rest as UTF-8, gathering the result in a Batch. When a
// character is refused, full batches written earlier remain in the buffer and the unflushed rest
// is lost.
int xerPutCharStr(ASN1RunContext* ctxt, const char* text, uint32_t n) {
  if (text == nullptr && n > 0) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  Batch out(ctxt, 80);
  int stat = 0;
  for (uint32_t i = 0; i < n && stat == 0;) {
    unsigned char c = p[i];
    switch (c) {
      case '&': stat = out.Add("&amp;", 5); break;
      case '\'': stat = out.Add("&apos;", 6); break;
      case '<': stat = out.Add("&lt;", 4); break;
      case '>': stat = out.Add("&gt;", 4); break;
      case '"': stat = out.Add("&quot;", 6); break;
      // A reader turns a raw carriage return into a line feed; the reference keeps it.
      case '\r': stat = out.Add("&#xD;", 5); break;
      default:
        if (c < 0x80) {
          // Tab and line feed stand as they are; other control characters have no XML 1.0 form.
          if (c < 0x20 && c != '\t' && c != '\n') {
            // The byte offset of the bad character goes in as a parameter before the push, so the
            // error report can locate it.
            rtErrAddUIntParam(&ctxt->errInfo, i);
            return Push(ctxt, ASN_E_INV_CHAR, __LINE__);
          }
          stat = out.Add(static_cast<char>(c));
        } else {
          uint32_t cp = 0;
          // Only the remaining n - i bytes are offered, so a sequence cut off at the end of the
          // text is reported as invalid UTF-8 instead of being read past the end.
          size_t len = xertext::DecodeUtf8(p + i, n - i, &cp);
          if (len == 0) {
            rtErrAddUIntParam(&ctxt->errInfo, i);
            return Push(ctxt, ASN_E_INV_UTF8, __LINE__);
          }
          if (!xertext::IsXmlChar(cp)) return Push(ctxt, ASN_E_INV_CHAR, __LINE__);
          stat = out.Add(text + i, len);
          i += static_cast<uint32_t>(len);
          // Skips the ++i below, because i has already moved past the whole sequence.
          continue;
        }
    }
    ++i;
  }
  if (stat == 0) stat = out.Flush();
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncChar(ASN1RunContext* ctxt, uint32_t ch) {
  // ASCII takes the string path to get its escaping and control character check. Higher characters
  // need no escaping, as the XML markup characters are all ASCII, and are written directly.
  if (ch < 0x80) {
    char c = static_cast<char>(ch);
    int stat = xerPutCharStr(ctxt, &c, 1);
    return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
  }
  if (!xertext::IsXmlChar(ch)) return Push(ctxt, ASN_E_INV_CHAR, __LINE__);
  uint8_t octets[4];
  int len = rtUtf8EncodeChar(ch, octets);
  if (len <= 0) return Push(ctxt, ASN_E_INV_CHAR, __LINE__);
  int stat = rtWriteBytes(ctxt, octets, static_cast<uint32_t>(len));
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

namespace {
// Room for count characters, written straight into the buffer by fill(out).
template <typename Fill>
int PutDirect(ASN1RunContext* ctxt, uint64_t count, int line, Fill fill) {
  // count is 64 bits wide so that doubling an octet count cannot wrap: 0x80000000 octets need
  // 0x100000000 characters, which is refused here.
  if (count > UINT32_MAX) return Push(ctxt, ASN_E_NO_MEM, line);
  int stat = rtCheckBuffer(ctxt, static_cast<uint32_t>(count));
  if (stat != 0) return Push(ctxt, stat, line);
  // The address is taken only after rtCheckBuffer, since making room may move the buffer. fill
  // must write exactly count characters, because byteIndex advances by that number.
  fill(reinterpret_cast<char*>(ctxt->data + ctxt->byteIndex));
  ctxt->byteIndex += static_cast<uint32_t>(count);
  return 0;
}
}  // namespace

int xerEncBinStrValue(ASN1RunContext* ctxt, uint32_t nbits, const uint8_t* data) {
  if (data == nullptr && nbits > 0) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  ctxt->xerState = XERSTATE_CONTENT;
  return PutDirect(ctxt, nbits, __LINE__, [&](char* out) {
    // Bits are read from the most significant down: octet 0xA0 with nbits 3 gives "101", and the
    // unused low bits are ignored.
    for (uint32_t i = 0; i < nbits; ++i) out[i] = (data[i / 8] & (0x80 >> (i % 8))) ? '1' : '0';
  });
}

int xerEncHexStrValue(ASN1RunContext* ctxt, uint32_t nocts, const uint8_t* data) {
  if (data == nullptr && nocts > 0) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  static const char kHex[] = "0123456789ABCDEF";
  ctxt->xerState = XERSTATE_CONTENT;
  return PutDirect(ctxt, uint64_t{nocts} * 2, __LINE__, [&](char* out) {
    for (uint32_t i = 0; i < nocts; ++i) {
      out[2 * i] = kHex[data[i] >> 4];
      out[2 * i + 1] = kHex[data[i] & 0x0F];
    }
  });
}

int xerEncBoolValue(ASN1RunContext* ctxt, bool value) {
  ctxt->xerState = XERSTATE_CONTENT;
  int stat = Put(ctxt, value ? "<true/>" : "<false/>");
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncBool(ASN1RunContext* ctxt, bool value, const char* elemName) {
  return Element(ctxt, elemName ? elemName : "BOOLEAN", __LINE__,
                 [&] { return xerEncBoolValue(ctxt, value); });
}

int xerEncInt(ASN1RunContext* ctxt, int32_t value, const char* elemName) {
  return Element(ctxt, elemName ? elemName : "INTEGER", __LINE__, [&] {
    char text[16];
    // The longest result, "-2147483648", takes 11 characters and the terminator, so 16 always
    // suffice and n is the full length.
    int n = std::snprintf(text, sizeof text, "%d", static_cast<int>(value));
    return Put(ctxt, text, static_cast<size_t>(n));
  });
}

int xerEncUInt(ASN1RunContext* ctxt, uint32_t value, const char* elemName) {
  return Element(ctxt, elemName ? elemName : "INTEGER", __LINE__, [&] {
    char text[16];
    int n = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(value));
    return Put(ctxt, text, static_cast<size_t>(n));
  });
}

namespace {
// A big integer text with a radix prefix, in decimal.
int PutBigIntDecimal(ASN1RunContext* ctxt, const char* value) {
  ASN1BigInt big;
  rtBigIntInit(&big);
  int stat = rtBigIntFromText(ctxt, &big, value, 0);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  // The three extra characters cover a sign and the terminator even for small values: one octet
  // gives 6, while "-128" needs 5 with its terminator.
  uint32_t size = big.numocts * 3 + 3;  // an octet takes at most 2.41 decimal digits
  char* text = new (std::nothrow) char[size];
  if (text == nullptr) {
    rtBigIntFree(ctxt, &big);
    return Push(ctxt, ASN_E_NO_MEM, __LINE__);
  }
  stat = rtBigIntToText(ctxt, &big, 10, text, size);
  if (stat == 0) stat = Put(ctxt, text);
  delete[] text;
  rtBigIntFree(ctxt, &big);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

// A decimal text: optional '-', digits; leading zeros dropped, zero written as "0".
int PutDecimalText(ASN1RunContext* ctxt, const char* value) {
  const char* p = value;
  // Only '-' is accepted as a sign; a '+', a blank or a lone "-" ends in ASN_E_INV_VALUE.
  bool negative = *p == '-';
  if (negative) ++p;
  if (*p == 0) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  for (const char* q = p; *q; ++q)
    if (!xertext::IsDigit(static_cast<unsigned char>(*q))) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  while (*p == '0' && p[1] != 0) ++p;
  int stat = 0;
  // The sign is dropped for zero: "-000" comes out as "0", whereas "-007" becomes "-7".
  if (negative && *p != '0') stat = Put(ctxt, "-", 1);
  if (stat == 0) stat = Put(ctxt, p);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}
}  // namespace

int xerEncBigInt(ASN1RunContext* ctxt, const char* value, const char* elemName) {
  if (value == nullptr) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  return Element(ctxt, elemName ? elemName : "INTEGER", __LINE__, [&] {
    // Prefixes count only in lower case and at the very start; "-0x10" goes to PutDecimalText,
    // which refuses it because of the 'x'.
    bool prefixed = value[0] == '0' && (value[1] == 'x' || value[1] == 'b' || value[1] == 'o');
    return prefixed ? PutBigIntDecimal(ctxt, value) : PutDecimalText(ctxt, value);
  });
}

int xerEncBitStr(ASN1RunContext* ctxt, uint32_t nbits, const uint8_t* data, const char* elemName) {
  if (elemName == nullptr) elemName = "BIT_STRING";
  if (nbits == 0) return Empty(ctxt, elemName, __LINE__);
  return Element(ctxt, elemName, __LINE__, [&] { return xerEncBinStrValue(ctxt, nbits, data); });
}

int xerEncOctStr(ASN1RunContext* ctxt, uint32_t nocts, const uint8_t* data, const char* elemName) {
  if (elemName == nullptr) elemName = "OCTET_STRING";
  if (nocts == 0) return Empty(ctxt, elemName, __LINE__);
  return Element(ctxt, elemName, __LINE__, [&] { return xerEncHexStrValue(ctxt, nocts, data); });
}

int xerEncNull(ASN1RunContext* ctxt, const char* elemName) {
  return Empty(ctxt, elemName ? elemName : "NULL", __LINE__);
}

int xerEncObjId(ASN1RunContext* ctxt, const ASN1ObjIdValue* value, const char* elemName) {
  // numids is checked before the arcs are read, and all of it before the start tag, so an invalid
  // identifier writes nothing.
  if (value == nullptr || value->numids > ASN_K_MAXSUBIDS ||
      !xertext::OidArcsValid(value->subid, value->numids))
    return ASN_E_INV_OBJID;
  return Element(ctxt, elemName ? elemName : "OBJECT_IDENTIFIER", __LINE__, [&] {
    Batch out(ctxt, 80);
    for (uint32_t i = 0; i < value->numids; ++i) {
      char arc[16];
      int n = std::snprintf(arc, sizeof arc, i == 0 ? "%u" : ".%u", static_cast<unsigned>(value->subid[i]));
      int stat = out.Add(arc, static_cast<size_t>(n));
      if (stat != 0) return stat;
    }
    return out.Flush();
  });
}

namespace {
// Each character of a 16- or 32-bit string as UTF-8 character data.
template <typename Value>
int PutWide(ASN1RunContext* ctxt, const Value* value, const char* elemName, int line) {
  if (value == nullptr || (value->data == nullptr && value->nchars > 0))
    return Push(ctxt, ASN_E_INV_VALUE, line);
  return Element(ctxt, elemName, line, [&] {
    // Each unit is converted by itself, so a unit that is no valid XML character stops the string
    // with an error.
    for (uint32_t i = 0; i < value->nchars; ++i) {
      int stat = xerEncChar(ctxt, static_cast<uint32_t>(value->data[i]));
      if (stat != 0) return stat;
    }
    return 0;
  });
}
}  // namespace

int xerEncBMPStr(ASN1RunContext* ctxt, const ASN1BMPStrValue* value, const char* elemName) {
  return PutWide(ctxt, value, elemName ? elemName : "BMPString", __LINE__);
}

int xerEncUnivStr(ASN1RunContext* ctxt, const ASN1UnivStrValue* value, const char* elemName) {
  return PutWide(ctxt, value, elemName ? elemName : "UniversalString", __LINE__);
}

int xerEncAscCharStr(ASN1RunContext* ctxt, const char* value, const char* elemName) {
  // There is no default tag here, so the name is mandatory; "" is still accepted and writes the
  // text alone.
  if (elemName == nullptr) return Push(ctxt, ASN_E_INV_PARAM, __LINE__);
  if (value == nullptr) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  return Element(ctxt, elemName, __LINE__, [&] {
    size_t n = std::strlen(value);
    if (n > UINT32_MAX) return static_cast<int>(ASN_E_INV_LEN);
    return xerPutCharStr(ctxt, value, static_cast<uint32_t>(n));
  });
}

int xerEncNamedValue(ASN1RunContext* ctxt, const char* identifier, const char* elemName) {
  if (Missing(identifier)) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  int stat = xerEncStartElement(ctxt, elemName);
  // The empty element leaves the start-tag state, not the end-tag state, so the closing tag
  // follows without a break: "<color><red/></color>".
  if (stat == 0) stat = xerEncEmptyElement(ctxt, identifier);
  if (stat == 0) stat = xerEncEndElement(ctxt, elemName);
  return stat != 0 ? Push(ctxt, stat, __LINE__) : 0;
}

int xerEncOpenType(ASN1RunContext* ctxt, uint32_t nocts, const uint8_t* data, const char* elemName) {
  if (data == nullptr && nocts > 0) return Push(ctxt, ASN_E_INV_VALUE, __LINE__);
  // The octets are written unescaped because they are taken as finished XML. Without a name, the
  // branch below does the indentation that the start tag would otherwise bring.
  if (!Missing(elemName))
    return Element(ctxt, elemName, __LINE__, [&] { return rtWriteBytes(ctxt, data, nocts); });
  int stat = xerEncIndent(ctxt);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  ctxt->xerState = XERSTATE_START_TAG;
  stat = rtWriteBytes(ctxt, data, nocts);
  if (stat != 0) return Push(ctxt, stat, __LINE__);
  // Counts the raw octets as a closed element, so an enclosing end tag is placed on its own line.
  ctxt->xerState = XERSTATE_END_TAG;
  return 0;
}
