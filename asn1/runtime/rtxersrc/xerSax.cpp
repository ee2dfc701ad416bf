// SAX handler base, the reader's exceptions, XER message buffers, the glue that runs a reader
// over a buffer's source and binds element text, and the open-type handler.
#include <cstring>
#include <new>
#include <string>

#include "asn1/runtime/rtxersrc/asn1xerprim.h"
#include "asn1/runtime/rtxersrc/asn1xersax.h"

namespace {
// Connects an XML reader's events to the XER runtime and turns exceptions back into status codes.
// A decode buffer records where its input comes from; xerDecodeWithReader picks the matching parse
// call and catches whatever the handlers or the reader throw. Handlers report errors by throwing,
// after noting status, file and line in themselves. ASN1CXerOpenType is one such handler: it
// writes the events it receives back out as XML into a private encode buffer, whose heap is shared
// with the message, and points the target value at that text.
constexpr const char* kModule = "asn1/runtime/rtxersrc/xerSax";

// Returns a new[] copy that the holder must free. Allocation does not throw, so building an
// exception cannot fail for lack of memory; the text is then null, just as for null input.
char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text) + 1;
  char* copy = new (std::nothrow) char[n];
  if (copy) std::memcpy(copy, text, n);
  return copy;
}
}  // namespace

// ---- Handler base ---------------------------------------------------------------------------

void ASN1XERSAXDecodeHandler::init(int level) {
  mState = 0;
  mCurrElemID = 0;
  mLevel = level;
  mStartLevel = level;
}

void ASN1XERSAXDecodeHandler::error(int stat, const char* file, int line) {
  set(stat, file, line);
  // The details are stored before the throw, so get() can still deliver them after the exception
  // has been handled.
  throw ASN1SAXExceptionImpl(stat, file, line);
}

// Clears only the recorded error; parsing state and levels are left to init().
void ASN1XERSAXDecodeHandler::reset() {
  mErrStatus = 0;
  mpErrFile = nullptr;
  mErrLine = 0;
}

void ASN1XERSAXDecodeHandler::set(int stat, const char* file, int line) {
  mErrStatus = stat;
  // Only the pointer is kept, so file must outlive the handler, as a string constant does. The
  // exception class makes its own copy instead.
  mpErrFile = file;
  mErrLine = line;
}

// Leaves the three outputs untouched when no error is recorded, so callers must check the result
// first.
bool ASN1XERSAXDecodeHandler::get(int& stat, const char*& file, int& line) const {
  if (mErrStatus == 0) return false;
  stat = mErrStatus;
  file = mpErrFile;
  line = mErrLine;
  return true;
}

// ---- Exceptions -----------------------------------------------------------------------------

ASN1SAXExceptionImpl::ASN1SAXExceptionImpl(const char* message, int stat)
    : mpMessage(CopyText(message)), mStatus(stat) {}

ASN1SAXExceptionImpl::ASN1SAXExceptionImpl(int stat, const char* file, int line)
    : mStatus(stat), mpFile(CopyText(file)), mLine(line) {}

// A deep copy is required: a thrown object may be copied, and each copy's destructor deletes its
// own strings.
ASN1SAXExceptionImpl::ASN1SAXExceptionImpl(const ASN1SAXExceptionImpl& other)
    : mpMessage(CopyText(other.mpMessage)),
      mStatus(other.mStatus),
      mpFile(CopyText(other.mpFile)),
      mLine(other.mLine) {}

ASN1SAXExceptionImpl::~ASN1SAXExceptionImpl() {
  delete[] mpMessage;
  delete[] mpFile;
}

XmlTextHolder::XmlTextHolder(const char* text) : mpText(CopyText(text)) {}
XmlTextHolder::~XmlTextHolder() { delete[] mpText; }

// ---- Buffers --------------------------------------------------------------------------------

ASN1XEREncodeBuffer::ASN1XEREncodeBuffer() : ASN1XERMessageBuffer(ASN1XEREncode) {
  int stat = xerSetEncBufPtr(getContext(), nullptr, 0, false);
  if (stat != 0) throw RTLError(stat);
}

ASN1XEREncodeBuffer::ASN1XEREncodeBuffer(bool compact, ASN1RunContext* other, uint32_t size)
    : ASN1XERMessageBuffer(ASN1XEREncode) {
  ASN1RunContext* ctxt = getContext();
  // Sharing must come before the buffer is set up, so that the buffer is taken from the shared
  // heap and can outlive this object.
  if (other != nullptr) rtHeapShare(&ctxt->msgHeap, &other->msgHeap);
  int stat = xerSetEncBufPtr(ctxt, nullptr, size, compact);
  if (stat != 0) throw RTLError(stat);
}

// The address holds only until the next write, which may move the buffer to a larger block.
const uint8_t* ASN1XEREncodeBuffer::getMsgPtr() { return getContext()->data; }

// Rewinds the write position only; later output overwrites the old text, while xerState and the
// flags stay as they were.
int ASN1XEREncodeBuffer::init() {
  getContext()->byteIndex = 0;
  return 0;
}

uint32_t ASN1XEREncodeBuffer::getMsgLen() { return getContext()->byteIndex; }

// Only the pointer is stored, so the caller's message must stay valid until decoding has finished.
ASN1XERDecodeBuffer::ASN1XERDecodeBuffer(const uint8_t* msg, uint32_t length, int /*unused*/,
                                         ASN1ContextHolder* holder)
    : ASN1XERMessageBuffer(ASN1XERDecode, holder), mpSource(msg), mSourceLen(length),
      mSourceKind(kMemory) {
  rtContextSetFlag(getContext(), ASN1FRAGMENT);
}

ASN1XERDecodeBuffer::ASN1XERDecodeBuffer(const char* fileName)
    : ASN1XERMessageBuffer(ASN1XERDecode, nullptr), mFileName(CopyText(fileName)),
      mSourceKind(kFileName) {
  rtContextSetFlag(getContext(), ASN1FRAGMENT);
}

// The stream remains the caller's and must outlive the decoding; the overload below takes
// ownership instead.
ASN1XERDecodeBuffer::ASN1XERDecodeBuffer(ASN1CInputStream& stream)
    : ASN1XERMessageBuffer(ASN1XERDecode, nullptr), mpStream(&stream), mSourceKind(kCallerStream) {
  rtContextSetFlag(getContext(), ASN1FRAGMENT);
}

// stream.get() has to run before std::move empties the argument. Members are initialised in
// declaration order, so mpStream must stay declared ahead of mOwnedStream.
ASN1XERDecodeBuffer::ASN1XERDecodeBuffer(std::unique_ptr<ASN1CInputStream> stream)
    : ASN1XERMessageBuffer(ASN1XERDecode, nullptr), mpStream(stream.get()),
      mOwnedStream(std::move(stream)), mSourceKind(kOwnedStream) {
  rtContextSetFlag(getContext(), ASN1FRAGMENT);
}

ASN1XERDecodeBuffer::~ASN1XERDecodeBuffer() = default;

const uint8_t* ASN1XERDecodeBuffer::getMsgPtr() { return getContext()->data; }

int ASN1XERDecodeBuffer::setInputText(const char* text) {
  ASN1RunContext* ctxt = getContext();
  if (text == nullptr) return rtErrPush(&ctxt->errInfo, ASN_E_INV_PARAM, kModule, __LINE__);
  size_t n = std::strlen(text);
  // One more byte is passed on for the terminator, so n + 1 must still fit in 32 bits.
  if (n >= UINT32_MAX) return rtErrPush(&ctxt->errInfo, ASN_E_INV_LEN, kModule, __LINE__);
  int stat = rtContextSetBuffer(ctxt, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n + 1));
  return stat != 0 ? rtErrPush(&ctxt->errInfo, stat, kModule, __LINE__) : 0;
}

void ASN1XERDecodeBuffer::throwError(int stat, const char* text, int line) {
  throw ASN1SAXExceptionImpl(stat, text, line);
}

// ---- Glue -----------------------------------------------------------------------------------

int xerDecodeWithReader(ASN1XERDecodeBuffer& buffer, ASN1XMLReader* reader) {
  ASN1RunContext* ctxt = buffer.getContext();
  // A null reader is treated as a failed allocation. The reader is not deleted here; it stays with
  // the caller.
  if (reader == nullptr) return rtErrPush(&ctxt->errInfo, ASN_E_NO_MEM, kModule, __LINE__);
  int stat = 0;
  std::string message;
  try {
    switch (buffer.sourceKind()) {
      case ASN1XERDecodeBuffer::kFileName:
        reader->parse(buffer.sourceFileName());
        break;
      case ASN1XERDecodeBuffer::kCallerStream:
      case ASN1XERDecodeBuffer::kOwnedStream:
        if (buffer.sourceStream() == nullptr) {
          stat = ASN_E_INV_PARAM;
          break;
        }
        reader->parse(*buffer.sourceStream());
        break;
      case ASN1XERDecodeBuffer::kMemory:
        reader->parse(buffer.sourceData(), buffer.sourceLength());
        break;
    }
  } catch (const ASN1SAXException& e) {
    // A caught exception must never look like success, so a status that is not negative is
    // replaced by a general error code.
    stat = e.getStatus() < 0 ? e.getStatus() : ASN_E_XML_PARSE;
    // Copied because the exception object, and its text with it, is gone once the handler ends.
    if (e.getMessage()) message = e.getMessage();
  } catch (const ASN1RTLException& e) {
    stat = e.getStatus() < 0 ? e.getStatus() : ASN_E_INV_PARAM;
  } catch (const std::bad_alloc&) {
    stat = ASN_E_NO_MEM;
  } catch (...) {
    stat = ASN_E_XML_PARSE;
  }
  if (stat < 0) {
    // The text is attached only when no error has been recorded yet; otherwise it would end up
    // with an earlier error that has its own parameters.
    if (ctxt->errInfo.firstStatus == 0 && !message.empty()) rtErrAddTextParam(&ctxt->errInfo, message.c_str());
    rtErrPush(&ctxt->errInfo, stat, kModule, __LINE__);
  }
  // Returns the first recorded error, nearest to the cause, even if parsing ended without an
  // exception. errInfo is not cleared here, so an error from before the call is returned as well.
  return ctxt->errInfo.firstStatus < 0 ? ctxt->errInfo.firstStatus : 0;
}

ASN1RunContext* xerBindElementText(ASN1XERSAXDecodeHandler* /*handler*/, ASN1MessageBufferIF& buffer,
                                   ASN1MemBuf& membuf) {
  // Reserving comes first because it may move the block, and the context must be bound to the
  // final address. It also makes sure that there is a byte for the terminator, even for empty
  // text.
  int stat = rtMemBufReserve(&membuf, 1);
  if (stat != 0) throw ASN1MessageBuffer::RTLError(stat);
  stat = buffer.setInputMemBuf(membuf);
  if (stat != 0) throw ASN1MessageBuffer::RTLError(stat);
  // The terminator lies just past the text, and used does not count it.
  membuf.data[membuf.used] = 0;
  return buffer.getContext();
}

// ---- Open types -----------------------------------------------------------------------------

ASN1CXerOpenType::ASN1CXerOpenType(ASN1MessageBufferIF& msgBuf, ASN1OpenTypeValue& data)
    : ASN1CType(msgBuf), mData(data), mEncBuf(true, msgBuf.getContext(), 1024),
      mpEncCtxt(mEncBuf.getContext()) {}

// The members are destroyed after this body, so clearing the buffer fields here keeps mEncBuf from
// releasing text that the target still points to.
ASN1CXerOpenType::~ASN1CXerOpenType() {
  // The gathered text belongs to the target now; it stays in the shared heap.
  mpEncCtxt->data = nullptr;
  mpEncCtxt->size = 0;
  mpEncCtxt->dynamic = 0;
}

namespace {
int PutRaw(ASN1RunContext* ctxt, const char* text) {
  return rtWriteBytes(ctxt, reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(std::strlen(text)));
}
int PutEscaped(ASN1RunContext* ctxt, const char* text) {
  return xerPutCharStr(ctxt, text, static_cast<uint32_t>(std::strlen(text)));
}
}  // namespace

// Every write may move the gathered text to a larger block and free the old one; once the target
// holds the text it follows it, whatever the event, so it never points at a freed block.
void ASN1CXerOpenType::FollowBuffer() {
  if (mPublished) mData.data = mpEncCtxt->data;
}

void ASN1CXerOpenType::startElement(const char*, const char*, const char* qname, const char** attrs) {
  if (qname == nullptr) error(ASN_E_INV_PARAM, kModule, __LINE__);
  mState = 1;
  mpEncCtxt->xerState = XERSTATE_START_TAG;
  int stat = PutRaw(mpEncCtxt, "<");
  if (stat == 0) stat = PutRaw(mpEncCtxt, qname);
  // attrs holds name and value pairs ended by a null pointer. Values are escaped again, so a quote
  // inside one cannot close the attribute early.
  for (const char** a = attrs; stat == 0 && a != nullptr && a[0] != nullptr && a[1] != nullptr; a += 2) {
    stat = PutRaw(mpEncCtxt, " ");
    if (stat == 0) stat = PutRaw(mpEncCtxt, a[0]);
    if (stat == 0) stat = PutRaw(mpEncCtxt, "=\"");
    if (stat == 0) stat = PutEscaped(mpEncCtxt, a[1]);
    if (stat == 0) stat = PutRaw(mpEncCtxt, "\"");
  }
  if (stat == 0) stat = PutRaw(mpEncCtxt, ">");
  // Must precede the error check: error() throws, and a write before the failing one may already
  // have moved the buffer.
  FollowBuffer();
  if (stat != 0) error(stat, kModule, __LINE__);
  mLevel++;
}

void ASN1CXerOpenType::characters(const char* chars, int length) {
  // Empty text leaves mState at 1, so an element that receives only empty text is still shortened
  // to "<name/>".
  if (length <= 0) return;
  // The reader delivers the text unescaped; escaping again keeps the gathered XML well-formed.
  int stat = xerPutCharStr(mpEncCtxt, chars, static_cast<uint32_t>(length));
  FollowBuffer();
  if (stat != 0) error(stat, kModule, __LINE__);
  mState = 2;
}

void ASN1CXerOpenType::endElement(const char*, const char*, const char* qname) {
  mpEncCtxt->xerState = XERSTATE_START_TAG;
  if (mLevel == mStartLevel) {
    // The value's own closing tag: the count stays at the last inner element (text after it is not
    // part of the value), but that text may have moved the buffer.
    FollowBuffer();
    return;
  }
  int stat = 0;
  if (mState == 1) {
    // Nothing since this element's start tag: "<name>" becomes "<name/>".
    mpEncCtxt->byteIndex--;
    stat = PutRaw(mpEncCtxt, "/>");
  } else {
    stat = PutRaw(mpEncCtxt, "</");
    if (stat == 0) stat = PutRaw(mpEncCtxt, qname ? qname : "");
    if (stat == 0) stat = PutRaw(mpEncCtxt, ">");
  }
  FollowBuffer();
  if (stat != 0) error(stat, kModule, __LINE__);
  // The value is published at each inner end tag, so its length grows step by step: for
  // "<a><b>x</b></a>" numocts is 11 after </b> and 15 after </a>.
  mData.data = mpEncCtxt->data;
  mData.numocts = mpEncCtxt->byteIndex;
  mPublished = true;
  mLevel--;
  mState = 3;
}
