// Core types of the ASN.1 run-time: status codes, tags, the encode/decode context with its
// error stack, heap and list records, and the value forms that generated records hold.
// Everything here is plain data; the functions that work on it are in rtcore.h and rtvalue.h.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Statuses. 0 is success, a positive result of a codec is a length, a negative one a failure.
// Status s has the text rtErrGetText(s) (index -s-1 of the table of 46 texts).
// ---------------------------------------------------------------------------------------------
typedef int ASN1Status;

enum : int {
  ASN_OK = 0,
  ASN_E_BUF_OVERFLOW = -1,     // "Encode buffer overflow"
  ASN_E_END_OF_BUF = -2,       // "Unexpected end of buffer on decode"
  ASN_E_UNEXP_TAG = -3,        // "Unexpected tag encountered: expected = %s, parsed = %s"
  ASN_E_INV_OBJID = -4,        // "Invalid object identifier"
  ASN_E_INV_LEN = -5,          // "Invalid field length detected"
  ASN_E_INV_ENUM = -6,         // "Enumerated value %s not in defined set"
  ASN_E_SET_DUPL = -7,         // "Duplicate element in SET"
  ASN_E_MISSING_REQ = -8,      // "Missing required element in SET"
  ASN_E_NOT_IN_SET = -9,       // "Element with tag %s not part of SET"
  ASN_E_SEQ_OVERFLOW = -10,    // "Max elements defined for SEQUENCE field exceeded"
  ASN_E_INV_CHOICE = -11,      // "Element with tag %s is an invalid option in choice"
  ASN_E_NO_MEM = -12,          // "No dynamic memory available"
  ASN_E_INV_STRTYPE = -13,     // "Invalid string type"
  ASN_E_INV_HEX = -14,         // "Invalid hex string"
  ASN_E_INV_BIN = -15,         // "Invalid binary string"
  ASN_E_INV_REAL = -16,        // "Invalid real value"
  ASN_E_STR_OVERFLOW = -17,    // "Max items in sized BIT or OCTET STRING field exceeded"
  ASN_E_INV_VALUE = -18,       // "Invalid value specification"
  ASN_E_UNDEF_VALUE = -19,     // "No definition found for referenced defined value"
  ASN_E_UNDEF_TYPE = -20,      // "No definition found for referenced defined type"
  ASN_E_INV_TAG = -21,         // "Invalid tag value"
  ASN_E_TOO_DEEP = -22,        // "Nesting level too deep"
  ASN_E_CONSTRAINT = -23,      // "Value constraint violation: field %s, value %s"
  ASN_E_RANGE = -24,           // "Value range error: lower bound is greater than upper"
  ASN_E_END_OF_FILE = -25,     // "Unexpected end of file detected"
  ASN_E_INV_UTF8 = -26,        // "Invalid UTF-8 character at index %d"
  ASN_E_CONC_MODIF = -27,      // "List error: concurrent modification attempt while iterating"
  ASN_E_ILL_STATE = -28,       // "List error: illegal state for attempted operation"
  ASN_E_OUT_OF_BOUNDS = -29,   // "Array index out of bounds"
  ASN_E_INV_PARAM = -30,       // "Invalid parameter passed to function or method"
  ASN_E_INV_TIME = -31,        // "Invalid time string format"
  ASN_E_NOT_INIT = -32,        // "Context is not initialized"
  ASN_E_TOO_BIG = -33,         // "ASN.1 value will not fit in target variable"
  ASN_E_INV_CHAR = -34,        // "Character is not within the defined character set"
  ASN_E_XML_STATE = -35,       // "Invalid XML state for attempted operation"
  ASN_E_XML_PARSE = -36,       // "Error condition returned from XML parser:\n%s"
  ASN_E_SEQ_ORDER = -37,       // "SEQUENCE elements not in correct order"
  ASN_E_INV_INDEX = -38,       // "Invalid index for table constraint identifier"
  ASN_E_INV_TABLE_VALUE = -39, // "Invalid value for relational table constraint fixed type field"
  ASN_E_FILE_NOT_FOUND = -40,  // "File not found"
  ASN_E_FILE_READ = -41,       // "File read error"
  ASN_E_FILE_WRITE = -42,      // "File write error"
  ASN_E_INV_BASE64 = -43,      // "Invalid Base64 string"
  ASN_E_SOCKET = -44,          // "Socket error"
  ASN_E_XML_LIB_NOT_FOUND = -45, // "XML interface library not found"
  ASN_E_XML_LIB_INVALID = -46, // "Invalid XML interface library"
  ASN_E_LAST = -46,
  ASN_E_NOT_SUPPORTED = -99,   // the buffer kind does not support the operation (never pushed)
};

// The length value that stands for a BER indefinite length (octet 0x80). Not a status.
constexpr int32_t ASN_K_INDEFLEN = -9999;

// ---------------------------------------------------------------------------------------------
// Tags: class in bits 31-30, constructed bit 29, number in bits 28-0.
// An identifier octet o (low form) is ((o & 0xE0) << 24) | (o & 0x1F).
// ---------------------------------------------------------------------------------------------
typedef uint32_t ASN1Tag;

constexpr ASN1Tag TM_UNIV = 0x00000000u;
constexpr ASN1Tag TM_APPL = 0x40000000u;
constexpr ASN1Tag TM_CTXT = 0x80000000u;
constexpr ASN1Tag TM_PRIV = 0xC0000000u;
constexpr ASN1Tag TM_CLASS_MASK = 0xC0000000u;
constexpr ASN1Tag TM_CONS = 0x20000000u;
constexpr ASN1Tag TM_IDCODE_MASK = 0x1FFFFFFFu;

// Universal tag numbers (also the tag words of the primitive universal types).
enum : ASN1Tag {
  ASN_ID_EOC = 0, ASN_ID_BOOL = 1, ASN_ID_INT = 2, ASN_ID_BITSTR = 3, ASN_ID_OCTSTR = 4,
  ASN_ID_NULL = 5, ASN_ID_OBJID = 6, ASN_ID_OBJDESC = 7, ASN_ID_EXTERN = 8, ASN_ID_REAL = 9,
  ASN_ID_ENUM = 10, ASN_ID_EPDV = 11, ASN_ID_UTF8String = 12, ASN_ID_RELOID = 13,
  ASN_ID_SEQ = 16, ASN_ID_SET = 17, ASN_ID_NumericString = 18, ASN_ID_PrintableString = 19,
  ASN_ID_TeletexString = 20, ASN_ID_T61String = 20, ASN_ID_VideotexString = 21,
  ASN_ID_IA5String = 22, ASN_ID_UTCTime = 23, ASN_ID_GeneralTime = 24,
  ASN_ID_GraphicString = 25, ASN_ID_VisibleString = 26, ASN_ID_GeneralString = 27,
  ASN_ID_UniversalString = 28, ASN_ID_BMPString = 30,
};

// Tag word of a low-form identifier octet, and back (numbers up to 30 only).
constexpr ASN1Tag rtIdOctetToTag(uint8_t octet) {
  return (static_cast<ASN1Tag>(octet & 0xE0u) << 24) | (octet & 0x1Fu);
}
constexpr uint8_t rtTagToIdOctet(ASN1Tag tag) {
  return static_cast<uint8_t>(((tag >> 24) & 0xE0u) | (tag & 0x1Fu));
}

constexpr ASN1Tag ASN1TAG_SEQ = TM_UNIV | TM_CONS | ASN_ID_SEQ;   // 0x20000010
constexpr ASN1Tag ASN1TAG_SET = TM_UNIV | TM_CONS | ASN_ID_SET;   // 0x20000011

// Tagging argument of every typed encoder and decoder: explicit means the callee writes (or reads
// and checks) the value's own tag and length; implicit means the caller has done it.
typedef int ASN1Tagging;
constexpr ASN1Tagging ASN1IMPL = 0;
constexpr ASN1Tagging ASN1EXPL = 1;

typedef uint8_t ASN1OCTET;
typedef uint8_t ASN1BOOL;

// ---------------------------------------------------------------------------------------------
// Limits and fixed values.
// ---------------------------------------------------------------------------------------------
constexpr uint32_t ASN_K_MAXSUBIDS = 128;      // arcs of an ASN1ObjIdValue
constexpr int ASN_K_MAXERRSTK = 8;             // locations of the error stack
constexpr int ASN_K_MAXERRP = 5;               // text parameters of the error stack
constexpr uint32_t ASN_K_ENCBUFSIZ = 16384;    // default dynamic buffer and growth step
constexpr uint32_t ASN_K_MEMBUFSEG = 1024;     // segment of an ASN1MemBuf
constexpr uint16_t ASN_K_MAXDEPTH = 64;        // default nesting limit of constructed decodes
constexpr uint32_t ASN1_CTXT_MARKER = 0x1aa2a34au;

// Context flags (u16).
constexpr uint16_t ASN1FRAGMENT = 0x0080;      // XML fragment: no declaration, no document end
constexpr uint16_t ASN1COMPACT = 0x0200;       // compact XML: no newlines or indentation
constexpr uint16_t ASN1CONSTAG = 0x0400;       // the last tag read was constructed
constexpr uint16_t ASN1OPENTYPEINMSG = 0x0800; // xd_OpenType points into the message, no copy
// Open types whose object is known but whose value does not decode as the object's type are kept
// as bytes (no decoded value) instead of failing the whole decode. For readers that only need the
// bytes of such values (names shown or compared as encoded) and must accept what other encoders
// wrote against the type rules (a country name as UTF8String, a VisibleString common name).
constexpr uint16_t ASN1LENIENTOPENTYPE = 0x1000;
constexpr uint16_t ASN1INDEFLEN = 0x4000;      // the outermost length is indefinite

// Message-buffer kinds.
enum ASN1BufferKind : uint32_t {
  ASN1BEREncode = 0,
  ASN1BERDecode = 1,
  ASN1XEREncode = 4,
  ASN1XERDecode = 5,
};

// ---------------------------------------------------------------------------------------------
// Error information: the first status, up to 8 locations (innermost first) and up to 5 text
// parameters owned by the record (C heap copies).
// ---------------------------------------------------------------------------------------------
struct ASN1ErrLocation {
  const char* path;   // constant text naming the source module, not owned
  int line;
};

struct ASN1ErrorInfo {
  ASN1ErrLocation locations[ASN_K_MAXERRSTK];
  int count;          // locations held, 0..8
  int firstStatus;    // 0 while none recorded
  int paramCount;     // 0..5
  char* params[ASN_K_MAXERRP];
};

// ---------------------------------------------------------------------------------------------
// Heap and lists.
// ---------------------------------------------------------------------------------------------
struct ASN1Heap;      // opaque; see rtcore.h (an arena of the context, freed as a whole)

struct ASN1DListNode {
  void* data;
  ASN1DListNode* next;
  ASN1DListNode* prev;
};

struct ASN1DList {
  uint32_t count;
  ASN1DListNode* head;
  ASN1DListNode* tail;
};

struct ASN1RunContext;

struct ASN1SListNode {
  void* data;
  ASN1SListNode* next;
};

struct ASN1SList {
  uint32_t count;
  ASN1SListNode* head;
  ASN1SListNode* tail;
  ASN1RunContext* owner;   // nodes from the owner's data heap; from the C heap without owner
};

// Growable byte buffer on a context's data heap, grown in whole segments.
struct ASN1MemBuf {
  ASN1RunContext* owner;
  uint32_t segSize;
  uint32_t used;
  uint32_t capacity;
  uint32_t pendingBits;    // bits of an incompletely filled last octet (XML bit/hex decoders)
  uint8_t* data;
  uint8_t dynamic;
};

// ---------------------------------------------------------------------------------------------
// The encode/decode context.
// ---------------------------------------------------------------------------------------------
struct ASN1Stream;   // defined by the stream module; the context only holds and releases it

struct ASN1SavedCursor {
  uint32_t byteIndex;
  uint16_t bitOffset;
  uint16_t flags;
};

struct ASN1RunContext {
  ASN1Heap* msgHeap;        // heap of the message buffer's own storage
  ASN1Heap* dataHeap;       // heap of decoded values, lists and temporary blocks
  uint8_t* data;            // the message being decoded, or the encode buffer
  uint32_t byteIndex;       // next byte to read; first byte written when encoding (backwards)
  uint32_t size;            // bytes usable in the buffer
  uint16_t bitOffset;       // 8 after every buffer set-up
  uint8_t dynamic;          // 1 when the buffer came from the message heap
  ASN1Stream* pStream;      // stream of a stream object, or null
  ASN1SavedCursor savedCursor;  // byte index and flags in front of the last tag xd_tag_len read
  ASN1ErrorInfo errInfo;
  uint32_t marker;          // ASN1_CTXT_MARKER while initialised, 0 after rtContextFree
  uint16_t flags;
  uint8_t xerLevel;         // element nesting of XML output
  uint8_t xerState;         // 0 document start, 1 start tag, 2 content, 3 end tag
  void* userData;
  // Nesting of constructed decodes (rtDepthEnter/rtDepthLeave) and its limit.
  uint16_t depth;
  uint16_t maxDepth;        // ASN_K_MAXDEPTH after rtContextInit
  // Set by whoever attaches pStream; rtContextFree calls it to release the stream.
  void (*streamRelease)(ASN1RunContext* ctxt);
};

// ---------------------------------------------------------------------------------------------
// Value forms of generated records.
// ---------------------------------------------------------------------------------------------
struct ASN1ObjIdValue {
  uint32_t numids;
  uint32_t subid[ASN_K_MAXSUBIDS];
};

struct ASN1OctStrValue {
  uint32_t numocts;
  const uint8_t* data;
};

struct ASN1BitStrValue {        // bit 0 is the most significant bit of the first octet
  uint32_t numbits;
  const uint8_t* data;
};

struct ASN1BMPStrValue {
  uint32_t nchars;
  char16_t* data;
};

struct ASN1UnivStrValue {
  uint32_t nchars;
  char32_t* data;
};

struct ASN1OpenTypeValue {      // one complete encoding: tag, length and contents
  uint32_t numocts;
  const uint8_t* data;
};

struct ASN1OpenTypeField {      // an open-type member: the bytes and the decoded value
  uint32_t numocts;
  const uint8_t* data;
  void* decoded;
};

// INTEGER of any size: "0x" + lowercase hex of the two's complement contents (decoders);
// encoders also take "0b..." binary, "0o..." octal and decimal with an optional "-".
typedef const char* ASN1BigIntText;

// Working big integer: big-endian magnitude without leading zero octets and a sign.
struct ASN1BigInt {
  uint32_t numocts;     // magnitude length
  uint8_t* mag;
  int sign;             // -1, 0, 1
  uint32_t capacity;    // octets available at mag
  uint8_t dynamic;      // 1 when mag came from the data heap
};

// One component of a DER SET OF being encoded.
struct ASN1SetOfRecord {
  uint32_t length;      // encoded length of the component
  uint32_t offset;      // bytes written after it, counted from the end of the written data
};
