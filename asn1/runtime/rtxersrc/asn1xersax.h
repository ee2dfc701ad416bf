// The object side of XML decoding and encoding: XER message buffers, the SAX content-handler and
// error-information interfaces, the base of every generated SAX handler, the reader on Expat and
// the glue that runs it, the reader's exceptions, and ASN1CXerOpenType, which keeps an open
// type's XML content as text.
//
// Failures inside SAX events are raised with ASN1XERSAXDecodeHandler::error, which throws
// ASN1SAXExceptionImpl. The reader never lets an exception cross the XML parser's C frames: it
// catches it in the callback, stops the parser and raises it again once the parser has returned.
// xerDecodeWithReader turns every failure into a status on the context's error stack.
#pragma once

#include <cstdint>
#include <memory>

#include "asn1/runtime/asn1rt.h"
#include "asn1/runtime/rtstream/asn1stream.h"

// Limits of the XML reader on hostile documents.
constexpr int XER_MAX_DEPTH = 256;                      // element nesting; deeper gives -22
constexpr uint32_t XER_MAX_TEXT_RUN = 16u * 1024 * 1024;  // character data between two tags; -5

// ---- SAX interfaces ---------------------------------------------------------------------

class ASN1XMLContentHandler {
 public:
  virtual ~ASN1XMLContentHandler() = default;
  // Character data of the current element, unescaped UTF-8, in one or more pieces.
  virtual void characters(const char* chars, int length) = 0;
  virtual void endElement(const char* uri, const char* localname, const char* qname) = 0;
  // attrs: name, value, name, value, ..., null (or null when there are none).
  virtual void startElement(const char* uri, const char* localname, const char* qname,
                            const char** attrs) = 0;
};

class ASN1XMLErrorInfo {
 public:
  virtual ~ASN1XMLErrorInfo() = default;
  virtual void reset() = 0;
  virtual void set(int stat, const char* file, int line) = 0;
  // True, with the three values, when a failure is recorded; false leaves the outputs alone.
  virtual bool get(int& stat, const char*& file, int& line) const = 0;
};

// Base of every generated control's SAX part. The content events do nothing here; a generated
// handler overrides them and keeps its parse state in the protected fields below:
//  - Decode(buffer) of kind 5: init(0); ASN1XMLReaderPtr r(xmlCreateReader(buffer.getContextHolder(),
//    this, this)); return xerDecodeWithReader(buffer, r.get()).
//  - startElement: at mLevel == mStartLevel check the name against mpElemName (else
//    error(-35, ...)); one level down look the member up, reset the text buffer (an ASN1MemBuf
//    on the buffer's context) or hand deeper events to a nested handler initialised with
//    init(mLevel + 1); mLevel++ last.
//  - characters: append to the text buffer (rtMemBufAppend, or xerDecOctStrMemBuf /
//    xerDecBitStrMemBuf for hex and bit strings); a text run arrives in one piece.
//  - endElement: mLevel-- first; for a primitive member bind the text with xerBindElementText
//    and convert it with an xerDec* decoder (the copies of hex and bit strings take the text
//    buffer's pendingBits); every failure goes to error(status, path, line), which throws and
//    ends the parse with that status.
class ASN1XERSAXDecodeHandler : public ASN1XMLContentHandler, public ASN1XMLErrorInfo {
 public:
  ASN1XERSAXDecodeHandler() = default;

  void characters(const char*, int) override {}
  void endElement(const char*, const char*, const char*) override {}
  void startElement(const char*, const char*, const char*, const char**) override {}
  // Hooks that do nothing here; the reader does not call them. completeValue is the finishing
  // step that list controls call on an element control when its element ends.
  virtual void startDocument() {}
  virtual void endDocument() {}
  virtual void completeValue() {}
  // Ready for a new value whose element starts at the given nesting level: state 0, current
  // element 0, level and start level set to level.
  virtual void init(int level = 0);
  // Records the failure (set) and throws ASN1SAXExceptionImpl(stat, file, line); the parse ends
  // and xerDecodeWithReader returns stat.
  [[noreturn]] virtual void error(int stat, const char* file, int line);

  void reset() override;
  void set(int stat, const char* file, int line) override;
  bool get(int& stat, const char*& file, int& line) const override;

 protected:
  int mState = 0;        // 0 idle, 1 element started, 2 text gathered, 3 value complete
  int mCurrElemID = 0;   // 1-based number of the member element last matched, 0 none
  int mLevel = 0;        // current nesting level
  int mStartLevel = 0;   // level of this value's own element
  const char* mpElemName = nullptr;  // the element name this handler expects at its start level
  int mErrStatus = 0;
  const char* mpErrFile = nullptr;  // not owned
  int mErrLine = 0;
};

// ---- Exceptions -------------------------------------------------------------------------

class ASN1SAXException {
 public:
  virtual ~ASN1SAXException() = default;
  virtual const char* getMessage() const = 0;
  virtual int getStatus() const = 0;
  virtual const char* getFile() const = 0;
  virtual int getLine() const = 0;
};

class ASN1SAXExceptionImpl : public ASN1SAXException {
 public:
  ASN1SAXExceptionImpl() = default;
  explicit ASN1SAXExceptionImpl(const char* message, int stat = 0);
  ASN1SAXExceptionImpl(int stat, const char* file, int line);
  ASN1SAXExceptionImpl(const ASN1SAXExceptionImpl& other);
  ASN1SAXExceptionImpl& operator=(const ASN1SAXExceptionImpl&) = delete;
  ~ASN1SAXExceptionImpl() override;

  const char* getMessage() const override { return mpMessage; }
  int getStatus() const override { return mStatus; }
  const char* getFile() const override { return mpFile; }
  int getLine() const override { return mLine; }

 private:
  char* mpMessage = nullptr;
  int mStatus = 0;
  char* mpFile = nullptr;
  int mLine = 0;
};

// An owned copy of an element name or text (for error parameters of generated handlers).
class XmlTextHolder {
 public:
  explicit XmlTextHolder(const char* text);
  ~XmlTextHolder();
  XmlTextHolder(const XmlTextHolder&) = delete;
  XmlTextHolder& operator=(const XmlTextHolder&) = delete;
  const char* get() const { return mpText; }
  operator const char*() const { return mpText; }

 private:
  char* mpText = nullptr;
};

// ---- XER message buffers ----------------------------------------------------------------

class ASN1XERMessageBuffer : public ASN1MessageBuffer {
 protected:
  // A new context, or a reference to the shared holder's context.
  ASN1XERMessageBuffer(ASN1BufferKind kind, ASN1ContextHolder* shared = nullptr)
      : ASN1MessageBuffer(kind, shared) {}
};

// XML output, written from byte 0; the document is getMsgPtr() with getMsgLen() bytes (and a NUL
// after them once the document is ended).
class ASN1XEREncodeBuffer : public ASN1XERMessageBuffer {
 public:
  ASN1XEREncodeBuffer();  // dynamic buffer of 16384 bytes, indented output
  // A buffer whose context allocates from other's message heap, so that what it writes lives
  // as long as other does (open types); size 0 means 16384.
  ASN1XEREncodeBuffer(bool compact, ASN1RunContext* other, uint32_t size);

  const uint8_t* getMsgPtr() override;
  int init() override;  // restarts writing at byte 0
  uint32_t getMsgLen();
};

class ASN1XERDecodeBuffer : public ASN1XERMessageBuffer {
 public:
  enum SourceKind : uint32_t { kFileName = 0, kCallerStream = 1, kOwnedStream = 2, kMemory = 3 };

  // A document in memory (not copied). With a holder, decoding happens in that holder's context.
  ASN1XERDecodeBuffer(const uint8_t* msg, uint32_t length, int unused = 1,
                      ASN1ContextHolder* holder = nullptr);
  // A document in a file, opened when it is decoded.
  explicit ASN1XERDecodeBuffer(const char* fileName);
  // A document read from the caller's stream, or from a stream the buffer takes over.
  explicit ASN1XERDecodeBuffer(ASN1CInputStream& stream);
  explicit ASN1XERDecodeBuffer(std::unique_ptr<ASN1CInputStream> stream);
  ~ASN1XERDecodeBuffer() override;

  const uint8_t* getMsgPtr() override;
  int init() override { return 0; }
  // Makes the text, its terminator included, the context's buffer.
  int setInputText(const char* text) override;
  [[noreturn]] virtual void throwError(int stat, const char* text, int line);

  SourceKind sourceKind() const { return mSourceKind; }
  const uint8_t* sourceData() const { return mpSource; }
  uint32_t sourceLength() const { return mSourceLen; }
  ASN1CInputStream* sourceStream() const { return mpStream; }
  const char* sourceFileName() const { return mFileName.get(); }

 private:
  const uint8_t* mpSource = nullptr;
  std::unique_ptr<char[]> mFileName;
  ASN1CInputStream* mpStream = nullptr;
  std::unique_ptr<ASN1CInputStream> mOwnedStream;
  uint32_t mSourceLen = 0;
  SourceKind mSourceKind = kMemory;
};

// ---- The reader -------------------------------------------------------------------------

class ASN1XMLBase {
 public:
  virtual ~ASN1XMLBase() = default;
};

class ASN1XMLReader : public ASN1XMLBase {
 public:
  virtual void release() = 0;
  // Each parse reads one whole document and returns 0; a syntax error throws
  // ASN1SAXExceptionImpl (status -36, message with line and column), a handler's failure throws
  // what the handler threw, a file or stream failure ASN1CStreamException.
  virtual int parse(const char* fileName) = 0;
  virtual int parse(const uint8_t* data, uint32_t length) = 0;
  virtual int parse(ASN1CInputStream& stream) = 0;
  virtual void setContentHandler(ASN1XMLContentHandler* handler) = 0;
  virtual void setErrorHandler(ASN1XMLErrorInfo* errorInfo) = 0;
};

// Deletes a reader through release().
struct ASN1XMLReaderReleaser {
  void operator()(ASN1XMLReader* reader) const {
    if (reader) reader->release();
  }
};
using ASN1XMLReaderPtr = std::unique_ptr<ASN1XMLReader, ASN1XMLReaderReleaser>;

// Creates the Expat reader with the handler and error information; the holder reference is
// dropped. The caller releases the reader (release(), or hold it in an ASN1XMLReaderPtr).
// Nothing is thrown: without memory the result is null, which xerDecodeWithReader answers with -12.
ASN1XMLReader* xmlCreateReader(ASN1ContextHolderRef holder, ASN1XMLContentHandler* handler,
                               ASN1XMLErrorInfo* errorInfo);

// Makes `end` what an allocation of an XML parser made from now on calls when it fails (`end` does
// not return): the program's ending for want of memory. Without one, the parser is told of the
// failure, and the parse fails.
void xmlSetAllocationFailureEnding(void (*end)());

// Parses the buffer's source with the reader and returns the first status recorded in the
// buffer's context, 0 when none. Nothing is thrown: a syntax error is -36 (with the parser's
// description as error parameter), a handler's failure its status, a missing file -40, a null
// reader -12.
int xerDecodeWithReader(ASN1XERDecodeBuffer& buffer, ASN1XMLReader* reader);

// Terminates the gathered text and makes it the buffer context's decode buffer (size without the
// terminator); returns that context for the text decoders. A failure throws
// ASN1MessageBuffer::RTLError. The handler argument is not used.
ASN1RunContext* xerBindElementText(ASN1XERSAXDecodeHandler* handler, ASN1MessageBufferIF& buffer,
                                   ASN1MemBuf& membuf);

namespace asn1data {

class ASN1ExpatXMLReader : public ASN1XMLReader {
 public:
  ASN1ExpatXMLReader();  // throws ASN1SAXExceptionImpl when no parser can be made
  ~ASN1ExpatXMLReader() override;
  ASN1ExpatXMLReader(const ASN1ExpatXMLReader&) = delete;
  ASN1ExpatXMLReader& operator=(const ASN1ExpatXMLReader&) = delete;

  void release() override;
  int parse(const char* fileName) override;
  int parse(const uint8_t* data, uint32_t length) override;
  int parse(ASN1CInputStream& stream) override;
  void setContentHandler(ASN1XMLContentHandler* handler) override;
  void setErrorHandler(ASN1XMLErrorInfo* errorInfo) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> mImpl;
};

}  // namespace asn1data

// ---- Open types -------------------------------------------------------------------------

// Receives the events of an open-type element and keeps its XML (tags, attributes and escaped
// text) as the target's octets, which live in the message heap of the buffer's context.
class ASN1CXerOpenType : public ASN1CType, public ASN1XERSAXDecodeHandler {
 public:
  ASN1CXerOpenType(ASN1MessageBufferIF& msgBuf, ASN1OpenTypeValue& data);
  ~ASN1CXerOpenType() override;

  void startElement(const char* uri, const char* localname, const char* qname,
                    const char** attrs) override;
  void characters(const char* chars, int length) override;
  void endElement(const char* uri, const char* localname, const char* qname) override;

 protected:
  ASN1OpenTypeValue& mData;
  ASN1XEREncodeBuffer mEncBuf;
  ASN1RunContext* mpEncCtxt;
  bool mPublished = false;  // the target holds the gathered text (an inner element has closed)

 private:
  void FollowBuffer();
};
