// The XML reader on Expat. Expat's callbacks are C frames: every callback catches whatever the
// content handler throws, keeps it, and stops the parser; the parse operation raises it again
// after Expat has returned. Documents carry no DTD: a document type declaration stops the parse,
// so no entity is ever declared, let alone expanded. Nesting depth and the length of a run of
// character data are bounded. Expat reports text in many small pieces (a line at a time); the
// reader hands a whole run between two tags to the handler at once, so that a handler gathering
// it appends once instead of once per line.
#include <dlfcn.h>
#include <expat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "asn1/runtime/rtxersrc/asn1xersax.h"

namespace {
constexpr const char* kModule = "asn1/runtime/rtxersrc/ASN1ExpatXMLReader";
constexpr int kStreamChunk = 2048;
constexpr uint32_t kParseSlice = 1u << 30;  // Expat takes an int length

// Expat is opened when the first reader is made, not at the start of every command: only the
// XML forms and the enrollment pages parse XML. Null members mean it could not be opened.
struct ExpatCalls {
  decltype(&::XML_ErrorString) ErrorString;
  decltype(&::XML_GetBuffer) GetBuffer;
  decltype(&::XML_GetCurrentColumnNumber) GetCurrentColumnNumber;
  decltype(&::XML_GetCurrentLineNumber) GetCurrentLineNumber;
  decltype(&::XML_GetErrorCode) GetErrorCode;
  decltype(&::XML_Parse) Parse;
  decltype(&::XML_ParseBuffer) ParseBuffer;
  decltype(&::XML_ParserCreate_MM) ParserCreate;
  decltype(&::XML_ParserFree) ParserFree;
  decltype(&::XML_ParserReset) ParserReset;
  decltype(&::XML_SetCharacterDataHandler) SetCharacterDataHandler;
  decltype(&::XML_SetElementHandler) SetElementHandler;
  decltype(&::XML_SetParamEntityParsing) SetParamEntityParsing;
  decltype(&::XML_SetStartDoctypeDeclHandler) SetStartDoctypeDeclHandler;
  decltype(&::XML_SetUserData) SetUserData;
  decltype(&::XML_StopParser) StopParser;
};

template <class F>
bool Bind(void* lib, F* f, const char* name) {
  *f = reinterpret_cast<F>(dlsym(lib, name));
  return *f != nullptr;
}

// The calls, or null when the library or one of them is missing; opened once, kept open.
const ExpatCalls* Expat() {
  static const ExpatCalls* calls = []() -> const ExpatCalls* {
    static ExpatCalls e{};
    void* lib = dlopen("libexpat.so.1", RTLD_NOW | RTLD_LOCAL);
    const bool bound =
        lib != nullptr &&
        Bind(lib, &e.ErrorString, "XML_ErrorString") &&
         Bind(lib, &e.GetBuffer, "XML_GetBuffer") &&
         Bind(lib, &e.GetCurrentColumnNumber, "XML_GetCurrentColumnNumber") &&
         Bind(lib, &e.GetCurrentLineNumber, "XML_GetCurrentLineNumber") &&
         Bind(lib, &e.GetErrorCode, "XML_GetErrorCode") &&
         Bind(lib, &e.Parse, "XML_Parse") &&
         Bind(lib, &e.ParseBuffer, "XML_ParseBuffer") &&
         Bind(lib, &e.ParserCreate, "XML_ParserCreate_MM") &&
         Bind(lib, &e.ParserFree, "XML_ParserFree") &&
         Bind(lib, &e.ParserReset, "XML_ParserReset") &&
         Bind(lib, &e.SetCharacterDataHandler, "XML_SetCharacterDataHandler") &&
         Bind(lib, &e.SetElementHandler, "XML_SetElementHandler") &&
         Bind(lib, &e.SetParamEntityParsing, "XML_SetParamEntityParsing") &&
         Bind(lib, &e.SetStartDoctypeDeclHandler, "XML_SetStartDoctypeDeclHandler") &&
         Bind(lib, &e.SetUserData, "XML_SetUserData") &&
         Bind(lib, &e.StopParser, "XML_StopParser");
    return bound ? &e : nullptr;
  }();
  return calls;
}

const ExpatCalls& Xml() { return *Expat(); }

// The parsers' allocator: one that fails calls the program's ending when it gave one.
std::atomic<void (*)()> g_allocationFailureEnding{nullptr};

void* OrEnd(void* p) {
  if (p == nullptr)
    if (void (*end)() = g_allocationFailureEnding.load(std::memory_order_acquire)) end();
  return p;
}
void* XMLCALL MallocOrEnd(size_t size) { return size == 0 ? std::malloc(size) : OrEnd(std::malloc(size)); }
void* XMLCALL ReallocOrEnd(void* p, size_t size) {
  return size == 0 ? std::realloc(p, size) : OrEnd(std::realloc(p, size));
}
void XMLCALL Free(void* p) { std::free(p); }
const XML_Memory_Handling_Suite kMemory = {MallocOrEnd, ReallocOrEnd, Free};
}  // namespace

void xmlSetAllocationFailureEnding(void (*end)()) {
  g_allocationFailureEnding.store(end, std::memory_order_release);
}

namespace asn1data {

struct ASN1ExpatXMLReader::Impl {
  XML_Parser parser = nullptr;
  ASN1XMLContentHandler* handler = nullptr;
  ASN1XMLErrorInfo* errorInfo = nullptr;
  std::exception_ptr pending;  // what a callback caught, raised again after Expat returns
  int depth = 0;
  std::string text;  // the run of character data since the last tag

  void Install();
  void Fail(int stat, int line) {
    if (!pending) pending = std::make_exception_ptr(ASN1SAXExceptionImpl(stat, kModule, line));
    Xml().StopParser(parser, XML_FALSE);
  }
  void Catch() {
    if (!pending) pending = std::current_exception();
    Xml().StopParser(parser, XML_FALSE);
  }
  // Hands the gathered run to the handler; false when the parse is to stop.
  bool FlushText();
  void Begin();
  void Finish(enum XML_Status result);
  [[noreturn]] void ThrowSyntaxError();

  static void XMLCALL OnStart(void* user, const XML_Char* name, const XML_Char** attrs);
  static void XMLCALL OnEnd(void* user, const XML_Char* name);
  static void XMLCALL OnText(void* user, const XML_Char* text, int len);
  static void XMLCALL OnDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int);
};

void XMLCALL ASN1ExpatXMLReader::Impl::OnStart(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* self = static_cast<Impl*>(user);
  if (self->pending || !self->FlushText()) return;
  if (++self->depth > XER_MAX_DEPTH) return self->Fail(-22, __LINE__);
  if (!self->handler) return;
  try {
    self->handler->startElement(nullptr, name, name, attrs);
  } catch (...) {
    self->Catch();
  }
}

void XMLCALL ASN1ExpatXMLReader::Impl::OnEnd(void* user, const XML_Char* name) {
  auto* self = static_cast<Impl*>(user);
  if (self->pending || !self->FlushText()) return;
  --self->depth;
  if (!self->handler) return;
  try {
    self->handler->endElement(nullptr, name, name);
  } catch (...) {
    self->Catch();
  }
}

void XMLCALL ASN1ExpatXMLReader::Impl::OnText(void* user, const XML_Char* text, int len) {
  auto* self = static_cast<Impl*>(user);
  if (self->pending || len <= 0) return;
  if (static_cast<size_t>(len) > XER_MAX_TEXT_RUN - self->text.size()) return self->Fail(-5, __LINE__);
  try {
    self->text.append(text, static_cast<size_t>(len));
  } catch (...) {
    self->Catch();
  }
}

bool ASN1ExpatXMLReader::Impl::FlushText() {
  if (text.empty()) return true;
  if (handler) {
    try {
      handler->characters(text.data(), static_cast<int>(text.size()));
    } catch (...) {
      Catch();
      return false;
    }
  }
  text.clear();
  return true;
}

void XMLCALL ASN1ExpatXMLReader::Impl::OnDoctype(void* user, const XML_Char*, const XML_Char*,
                                                 const XML_Char*, int) {
  static_cast<Impl*>(user)->Fail(-36, __LINE__);
}

void ASN1ExpatXMLReader::Impl::Install() {
  Xml().SetUserData(parser, this);
  Xml().SetElementHandler(parser, OnStart, OnEnd);
  Xml().SetCharacterDataHandler(parser, OnText);
  Xml().SetStartDoctypeDeclHandler(parser, OnDoctype);
  Xml().SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

// A parser reads one document; every parse starts on a fresh one.
void ASN1ExpatXMLReader::Impl::Begin() {
  if (Xml().ParserReset(parser, nullptr) != XML_TRUE) throw ASN1SAXExceptionImpl(-12, kModule, __LINE__);
  Install();
  pending = nullptr;
  depth = 0;
  text.clear();
}

void ASN1ExpatXMLReader::Impl::ThrowSyntaxError() {
  char text[256];
  const char* what = Xml().ErrorString(Xml().GetErrorCode(parser));
  if (what == nullptr) what = "unknown error";
  std::snprintf(text, sizeof text, "%s, line = %lu, column = %lu", what,
                static_cast<unsigned long>(Xml().GetCurrentLineNumber(parser)),
                static_cast<unsigned long>(Xml().GetCurrentColumnNumber(parser)));
  ASN1SAXExceptionImpl e(text, -36);
  if (errorInfo) errorInfo->set(-36, kModule, __LINE__);
  throw e;
}

void ASN1ExpatXMLReader::Impl::Finish(enum XML_Status result) {
  if (pending) {
    std::exception_ptr e = pending;
    pending = nullptr;
    if (errorInfo) {
      try {
        std::rethrow_exception(e);
      } catch (const ASN1SAXException& sax) {
        int s;
        const char* f;
        int l;
        if (!errorInfo->get(s, f, l)) errorInfo->set(sax.getStatus(), sax.getFile(), sax.getLine());
      } catch (...) {
      }
    }
    std::rethrow_exception(e);
  }
  if (result == XML_STATUS_ERROR) ThrowSyntaxError();
}

ASN1ExpatXMLReader::ASN1ExpatXMLReader() : mImpl(new Impl) {
  if (Expat() == nullptr) throw ASN1SAXExceptionImpl();
  mImpl->parser = Xml().ParserCreate(nullptr, &kMemory, nullptr);
  if (mImpl->parser == nullptr) throw ASN1SAXExceptionImpl();
  mImpl->Install();
}

ASN1ExpatXMLReader::~ASN1ExpatXMLReader() {
  if (mImpl->parser) Xml().ParserFree(mImpl->parser);
}

void ASN1ExpatXMLReader::release() { delete this; }

void ASN1ExpatXMLReader::setContentHandler(ASN1XMLContentHandler* handler) {
  mImpl->handler = handler;
}

void ASN1ExpatXMLReader::setErrorHandler(ASN1XMLErrorInfo* errorInfo) {
  mImpl->errorInfo = errorInfo;
  if (errorInfo) errorInfo->reset();
}

int ASN1ExpatXMLReader::parse(const uint8_t* data, uint32_t length) {
  Impl& im = *mImpl;
  im.Begin();
  if (data == nullptr) length = 0;
  enum XML_Status result = XML_STATUS_OK;
  do {
    uint32_t slice = length < kParseSlice ? length : kParseSlice;
    length -= slice;
    result = Xml().Parse(im.parser, reinterpret_cast<const char*>(data), static_cast<int>(slice),
                       length == 0 ? XML_TRUE : XML_FALSE);
    data += slice;
  } while (result == XML_STATUS_OK && length > 0);
  im.Finish(result);
  return 0;
}

int ASN1ExpatXMLReader::parse(ASN1CInputStream& stream) {
  Impl& im = *mImpl;
  im.Begin();
  for (;;) {
    void* buf = Xml().GetBuffer(im.parser, kStreamChunk);
    if (buf == nullptr) throw ASN1SAXExceptionImpl(-12, kModule, __LINE__);
    long got = stream.read(static_cast<uint8_t*>(buf), kStreamChunk);
    if (got < 0 || got > kStreamChunk) throw ASN1CStreamException(-41);
    enum XML_Status result = Xml().ParseBuffer(im.parser, static_cast<int>(got), got == 0);
    if (result != XML_STATUS_OK) im.Finish(result);
    if (got == 0) break;
  }
  im.Finish(XML_STATUS_OK);
  return 0;
}

int ASN1ExpatXMLReader::parse(const char* fileName) {
  ASN1CFileInputStream stream(fileName);
  return parse(stream);
}

}  // namespace asn1data

ASN1XMLReader* xmlCreateReader(ASN1ContextHolderRef holder, ASN1XMLContentHandler* handler,
                               ASN1XMLErrorInfo* errorInfo) {
  holder.reset();
  asn1data::ASN1ExpatXMLReader* reader = nullptr;
  try {
    reader = new asn1data::ASN1ExpatXMLReader();
  } catch (...) {
    return nullptr;  // no memory for the reader or its parser
  }
  reader->setContentHandler(handler);
  reader->setErrorHandler(errorInfo);
  return reader;
}
