// SAX decoding of generated types from XER, and the named-number text of INTEGER / ENUMERATED
// types. An open type is read in either of its written forms (its value's element, or the
// hexadecimal of its BER bytes), and a decoded value gets its BER bytes too, so a value read from
// XER is the same record as the value read from BER.
#include <cstring>
#include <string>
#include <vector>

#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/modules/support/asn1object.h"
#include "asn1/runtime/asn1xer.h"

namespace asn1data {
namespace eng {

using namespace detail;

int xerDecodeOpenTypes(ASN1RunContext* ctxt, const TypeDesc* desc, void* value) {
  // The SAX decoder resolves open types while it reads them; for a record filled from bytes the
  // BER pass does the same work.
  return berDecodeOpenTypes(ctxt, desc, value);
}

namespace {

// The named number called name[0..n) into value: a number, or a big integer's decimal text on the
// data heap. 1 when stored, 0 when the type has no such name, or a negative status.
int storeNamed(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, const char* name, size_t n) {
  for (uint16_t i = 0; i < desc->nNamed; ++i) {
    if (std::strlen(desc->named[i].name) != n || std::memcmp(desc->named[i].name, name, n) != 0) continue;
    if (desc->form != kBigInt) {
      writeInteger(desc, value, desc->named[i].value);
      return 1;
    }
    const std::string digits = std::to_string(desc->named[i].value);
    auto* text = static_cast<char*>(rtxMemAlloc(ctxt, static_cast<uint32_t>(digits.size() + 1)));
    if (!text) return ASN_E_NO_MEM;
    std::memcpy(text, digits.c_str(), digits.size() + 1);
    *static_cast<const char**>(value) = text;
    return 1;
  }
  return 0;
}

bool isBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == 0; }

// The text of a named-number type's element: one of its names, or (unless the type takes names
// only) a number. -6 with the text as parameter for anything else.
int decodeNamedText(ASN1RunContext* ctxt, const TypeDesc* desc, void* value, const char* text, size_t n,
                    bool namesOnly) {
  while (n > 0 && isBlank(*text)) ++text, --n;
  while (n > 0 && isBlank(text[n - 1])) --n;
  int stat = storeNamed(ctxt, desc, value, text, n);
  if (stat != 0 || !namesOnly) return stat;
  std::string copy(text, n);
  rtErrAddTextParam(&ctxt->errInfo, copy.c_str());
  return ASN_E_INV_ENUM;
}

}  // namespace

int xerDecodeNamed(ASN1RunContext* ctxt, const TypeDesc* desc, void* value) {
  // the element text is bound to the context's buffer
  const char* text = reinterpret_cast<const char*>(ctxt->data + ctxt->byteIndex);
  int stat = decodeNamedText(ctxt, desc, value, text, ctxt->size - ctxt->byteIndex, true);
  return stat < 0 ? PUSH(stat) : 0;
}

class SaxDecoder {
 public:
  SaxDecoder(ASN1CType& control, ASN1XERSAXDecodeHandler& handler, const TypeDesc* desc,
             void* value)
      : mControl(control), mHandler(handler), mRoot(desc), mValue(value) {}

  void init() {
    mFrames.clear();
    mText.clear();
  }
  void start(const char* name);
  void characters(const char* chars, int length);
  void end(const char* name);

 private:
  struct Frame {
    const TypeDesc* desc;      // null: an empty marker element (BOOLEAN value, named number)
    void* value;
    int lastMember = -1;       // SEQUENCE, SET: last member element matched
    uint16_t required = 0;     // required members read (each once)
    uint64_t seen = 0;         // SET: the members read so far, by number (the first 64)
    bool requiredAgain = false;   // SET: a required member came twice (-8 at its end)
    bool bare = false;         // a list's CHOICE entry written as its alternative alone
    bool endsParent = false;   // ending this element also ends the bare CHOICE around it
    // open type being read: the field to fill and its object
    ASN1OpenTypeField* open = nullptr;
    ASN1OctStrValue* carrier = nullptr;
    const ASN1InformationObject* object = nullptr;
    bool openHasElement = false;
    bool openList = false;          // a list whose elements are open types of `object`
    std::vector<uint8_t> entries;   // array form: the elements read so far
    uint32_t count = 0;
  };

  // Forms whose value may be an empty element named by it (<true/>, <rejectCert/>).
  static bool takesNameElement(const TypeDesc* desc) {
    const Form form = desc->form;
    return form == kBoolean || form == kUInt32 || form == kInt32 || form == kUInt16 || form == kEnum ||
           (form == kBigInt && desc->nNamed);
  }
  // Text gathered beside such an element, blanks aside, is refused as any other text of the type
  // is: -18 for a BOOLEAN, else -6 with the text as parameter.
  void refuseText(const TypeDesc* desc) {
    size_t from = 0, to = mText.size();
    while (from < to && isBlank(mText[from])) ++from;
    while (to > from && isBlank(mText[to - 1])) --to;
    if (from == to) return;
    if (desc->form == kBoolean) fail(ASN_E_INV_VALUE, __LINE__);
    rtErrAddTextParam(&context()->errInfo, mText.substr(from, to - from).c_str());
    fail(ASN_E_INV_ENUM, __LINE__);
  }

  [[noreturn]] void fail(int stat, int line, const char* param = nullptr) {
    ASN1RunContext* ctxt = context();
    if (param) {
      rtErrAddTextParam(&ctxt->errInfo, "?");
      rtErrAddTextParam(&ctxt->errInfo, param);
    }
    rtErrPush(&ctxt->errInfo, stat, mRoot->path, line);
    mHandler.error(stat, mRoot->path, line);
    throw ASN1SAXExceptionImpl(stat, mRoot->path, line);   // error() always throws
  }
  ASN1RunContext* context() { return mControl.getMsgBuf()->getContext(); }
  void prepare(const TypeDesc* desc, void* value);
  void pushValue(const TypeDesc* desc, void* value) {
    prepare(desc, value);
    Frame f;
    f.desc = desc;
    f.value = value;
    mFrames.push_back(f);
  }
  void startIn(Frame& top, const char* name);
  void finish(Frame& f);
  void convertText(const TypeDesc* desc, void* value);
  void convertDigits(const TypeDesc* desc, void* value);
  void convertWith(void* value, int (*decode)(ASN1RunContext* ctxt, void* value));
  std::string readField(const char* part) const;
  std::string heldField(const char* part) const;
  void checkRead(const Frame& f);

  ASN1CType& mControl;
  ASN1XERSAXDecodeHandler& mHandler;
  const TypeDesc* mRoot;
  void* mValue;
  std::vector<Frame> mFrames;
  std::string mText;
};

// The element of a whole value (a document's root, an open type's value): its XER name, or the
// type's own name, which an inline type's element carried before it was named by its form
// (<_extKeyUsage_ExtnType> for <SEQUENCE_OF>).
namespace {
bool namesValue(const TypeDesc* desc, const char* name) {
  return xerNameMatches(desc->xerName, name) || xerNameMatches(desc->name, name);
}
}  // namespace

void SaxDecoder::prepare(const TypeDesc* desc, void* value) {
  switch (desc->form) {
    case kSequence:
    case kSet:
      if (desc->presOffset >= 0) *reinterpret_cast<uint32_t*>(at(value, desc->presOffset)) = 0;
      for (uint16_t i = 0; i < desc->nMembers; ++i) {
        const Member& m = desc->members[i];
        if (m.presence == kDefaultBool || m.presence == kDefaultCompare) presetDefault(m, at(value, m.offset));
      }
      break;
    case kChoice: *reinterpret_cast<uint32_t*>(at(value, desc->selOffset)) = 0; break;
    case kSeqOf:
    case kSetOf: rtDListInit(static_cast<ASN1DList*>(value)); break;
    case kArray:   // gathered by its frame, stored when it ends
    case kBoolean: case kUInt32: case kInt32: case kUInt16: case kBigInt: case kEnum: case kNull:
    case kObjId: case kOctStr: case kBitStr: case kCharStr: case kBMPStr: case kUnivStr:
    case kOpenType: case kOpenField: case kBitStrFixed: case kOctStrFixed:
      break;
  }
}

void SaxDecoder::start(const char* name) {
  if (mFrames.empty()) {
    if (!namesValue(mRoot, name)) fail(ASN_E_XML_STATE, __LINE__, name);
    pushValue(mRoot, mValue);
    return;
  }
  startIn(mFrames.back(), name);
}

void SaxDecoder::startIn(Frame& top, const char* name) {
  ASN1RunContext* ctxt = context();
  if (top.desc && !top.open && takesNameElement(top.desc)) refuseText(top.desc);   // text before it
  mText.clear();
  if (!top.desc) fail(ASN_E_UNEXP_TAG, __LINE__, name);
  const TypeDesc* desc = top.desc;
  if (top.open) {
    // an open type whose value is written as its type's element
    if (!top.object || !top.object->valueType() || top.openHasElement) fail(ASN_E_INV_INDEX, __LINE__, name);
    top.openHasElement = true;
    const TypeDesc* vt = top.object->xerType();
    if (!namesValue(vt, name)) fail(ASN_E_UNEXP_TAG, __LINE__, name);
    void* value = top.object->allocValue(ctxt);
    if (!value) fail(ASN_E_NO_MEM, __LINE__);
    top.open->decoded = value;
    pushValue(vt, value);
    return;
  }
  switch (desc->form) {
    case kSequence:
    case kSet: {
      // A SEQUENCE's members come in their order, a SET's in any order; each comes at most once.
      const bool anyOrder = desc->form == kSet;
      int found = -1;
      for (int i = anyOrder ? 0 : top.lastMember + 1; i < desc->nMembers; ++i) {
        if (xerNameMatches(desc->members[i].name, name)) {
          found = i;
          break;
        }
      }
      if (found < 0) fail(ASN_E_UNEXP_TAG, __LINE__, name);
      top.lastMember = found;
      const Member& m = desc->members[found];
      bool again = false;
      if (anyOrder) {
        // An optional member read twice is refused at once, as BER refuses it; a required one
        // is counted and the SET refused at its end, where a missing one is (not exactly one).
        const uint64_t bit = found < 64 ? uint64_t{1} << found : 0;
        again = (top.seen & bit) != 0;
        if (again && m.presence != kRequired) fail(ASN_E_SET_DUPL, __LINE__);
        if (again) top.requiredAgain = true;
        top.seen |= bit;
      }
      void* field = at(top.value, m.offset);
      if (m.presence == kRequired && !again) ++top.required;
      if (m.bit >= 0) *reinterpret_cast<uint32_t*>(at(top.value, desc->presOffset)) |= 1u << m.bit;
      if (const OpenBinding* ob = bindingOf(desc, found); ob && ob->carrier == Carrier::kList) {
        const ASN1InformationObject* object = objectOf(desc, *ob, top.value);
        pushValue(m.type, field);
        mFrames.back().openList = true;
        mFrames.back().object = object;
        return;
      }
      if (const OpenBinding* ob = bindingOf(desc, found)) {
        Frame f;
        f.desc = m.type;
        f.value = field;
        f.object = objectOf(desc, *ob, top.value);
        if (ob->carrier == Carrier::kElement) {
          f.open = static_cast<ASN1OpenTypeField*>(field);
        } else {
          f.open = reinterpret_cast<ASN1OpenTypeField*>(at(top.value, ob->viewOffset));
          f.carrier = static_cast<ASN1OctStrValue*>(field);
        }
        f.open->decoded = nullptr;
        mFrames.push_back(f);
        return;
      }
      if (m.byPointer) {
        void* rec = rtxMemAllocZ(ctxt, m.type->recordSize ? m.type->recordSize : 1);
        if (!rec) fail(ASN_E_NO_MEM, __LINE__);
        *static_cast<void**>(field) = rec;
        field = rec;
      }
      pushValue(m.type, field);
      return;
    }
    case kChoice: {
      auto* t = reinterpret_cast<uint32_t*>(at(top.value, desc->selOffset));
      if (*t != 0) fail(ASN_E_UNEXP_TAG, __LINE__, name);
      for (uint16_t i = 0; i < desc->nMembers; ++i) {
        const Member& m = desc->members[i];
        if (!xerNameMatches(m.name, name)) continue;
        void* slot = at(top.value, m.offset);
        void* target = slot;
        if (m.byPointer) {
          target = rtxMemAllocZ(ctxt, m.type->recordSize ? m.type->recordSize : 1);
          if (!target) fail(ASN_E_NO_MEM, __LINE__);
          *static_cast<void**>(slot) = target;
        }
        *t = i + 1u;
        const bool bare = top.bare;
        pushValue(m.type, target);
        mFrames.back().endsParent = bare;
        return;
      }
      fail(ASN_E_UNEXP_TAG, __LINE__, name);   // no alternative of that name, as for a SEQUENCE
    }
    case kSeqOf:
    case kSetOf: {
      const TypeDesc* elem = desc->element;
      auto* list = static_cast<ASN1DList*>(top.value);
      if (list->count >= 0x7FFFFFFFu || (desc->hasHi && list->count >= desc->hi)) {
        fail(ASN_E_SEQ_OVERFLOW, __LINE__);
      }
      void* e = rtDListAllocNodeAndData(ctxt, elem->recordSize ? elem->recordSize : 1);
      if (!e) fail(ASN_E_NO_MEM, __LINE__);
      rtDListAppendNode(ctxt, list, e);
      if (top.openList) {
        Frame f;
        f.desc = elem;
        f.value = e;
        f.open = static_cast<ASN1OpenTypeField*>(e);
        f.object = top.object;
        mFrames.push_back(f);
        if (std::strcmp(name, kOpenTypeElement) != 0) {
          startIn(mFrames.back(), name);     // the value's own element
          mFrames.back().endsParent = true;  // its end completes the open type too
        }
        return;
      }
      if (elem->form == kChoice) {
        pushValue(elem, e);
        mFrames.back().bare = true;
        startIn(mFrames.back(), name);
        return;
      }
      if (!desc->xerAnyItem && !xerNameMatches(elem->xerName, name)) fail(ASN_E_UNEXP_TAG, __LINE__, name);
      pushValue(elem, e);
      return;
    }
    case kArray: {
      const TypeDesc* elem = desc->element;
      if (!desc->xerAnyItem && !xerNameMatches(elem->xerName, name)) fail(ASN_E_UNEXP_TAG, __LINE__, name);
      if (top.count >= 0x7FFFFFFFu || (desc->hasHi && top.count >= desc->hi) ||
          top.entries.size() + elem->recordSize > 0xFFFFFFF0u) {
        fail(ASN_E_SEQ_OVERFLOW, __LINE__);
      }
      top.entries.resize(top.entries.size() + elem->recordSize);
      void* e = top.entries.data() + uint64_t{top.count} * elem->recordSize;
      ++top.count;
      pushValue(elem, e);
      return;
    }
    case kBoolean:
      if (std::strcmp(name, "true") == 0) {
        *static_cast<uint8_t*>(top.value) = 1;
      } else if (std::strcmp(name, "false") == 0) {
        *static_cast<uint8_t*>(top.value) = 0;
      } else {
        fail(ASN_E_INV_VALUE, __LINE__, name);
      }
      break;
    case kUInt32:
    case kInt32:
    case kUInt16:
    case kEnum:
    case kBigInt: {
      if (desc->form == kBigInt && !desc->nNamed) fail(ASN_E_UNEXP_TAG, __LINE__, name);
      const int stat = storeNamed(ctxt, desc, top.value, name, std::strlen(name));
      if (stat < 0) fail(stat, __LINE__);
      if (stat == 0) {
        rtErrAddTextParam(&ctxt->errInfo, name);
        fail(ASN_E_INV_ENUM, __LINE__);
      }
      break;
    }
    case kNull:
      break;
    case kObjId: case kOctStr: case kBitStr: case kCharStr: case kBMPStr: case kUnivStr:
    case kOpenType: case kOpenField: case kBitStrFixed: case kOctStrFixed:
      fail(ASN_E_UNEXP_TAG, __LINE__, name);   // values written as text, not as elements
  }
  top.lastMember = 0;   // the value came from an empty element: no text allowed after it
  Frame marker;
  marker.desc = nullptr;
  marker.value = nullptr;
  mFrames.push_back(marker);
}

void SaxDecoder::characters(const char* chars, int length) {
  if (mFrames.empty() || length <= 0) return;
  Frame& top = mFrames.back();
  const bool textual = top.desc && (top.open || !isConstructed(top.desc->form));
  if (textual) {
    if (mText.size() + static_cast<size_t>(length) > XER_MAX_TEXT_RUN) fail(ASN_E_INV_LEN, __LINE__);
    mText.append(chars, static_cast<size_t>(length));
    return;
  }
  for (int i = 0; i < length; ++i) {
    char c = chars[i];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') fail(ASN_E_XML_STATE, __LINE__);
  }
}

namespace {
bool hexValue(char c, uint8_t* v) {
  if (c >= '0' && c <= '9') *v = static_cast<uint8_t>(c - '0');
  else if (c >= 'a' && c <= 'f') *v = static_cast<uint8_t>(c - 'a' + 10);
  else if (c >= 'A' && c <= 'F') *v = static_cast<uint8_t>(c - 'A' + 10);
  else return false;
  return true;
}
bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// One of the run-time's text decoders on a value of its type.
template <class Value, int (*decoder)(ASN1RunContext*, Value*)>
int decodeText(ASN1RunContext* ctxt, void* value) {
  return decoder(ctxt, static_cast<Value*>(value));
}
}  // namespace

// The gathered text of a primitive element into its value: hexadecimal and binary digits here,
// everything else with the run-time's text decoders.
void SaxDecoder::convertText(const TypeDesc* desc, void* value) {
  switch (desc->form) {
    case kOctStr: case kOpenType: case kOpenField: case kBitStr: case kBitStrFixed: case kOctStrFixed:
      return convertDigits(desc, value);
    case kUInt32: case kEnum: return convertWith(value, decodeText<uint32_t, xerDecUInt>);
    case kInt32: return convertWith(value, decodeText<int32_t, xerDecInt>);
    case kUInt16: return convertWith(value, decodeText<uint16_t, xerDecUInt16>);
    case kBigInt: return convertWith(value, decodeText<const char*, xerDecBigInt>);
    case kObjId: return convertWith(value, decodeText<ASN1ObjIdValue, xerDecObjId>);
    case kCharStr:
      return convertWith(value, desc->stringTag == ASN_ID_UTF8String
                                    ? decodeText<const char*, xerDecDynUTF8Str>
                                    : decodeText<const char*, xerDecDynAscCharStr>);
    case kBMPStr: return convertWith(value, decodeText<ASN1BMPStrValue, xerDecBMPStr>);
    case kUnivStr: return convertWith(value, decodeText<ASN1UnivStrValue, xerDecUnivStr>);
    case kNull: return convertWith(value, nullptr);   // the text must still be acceptable
    case kSequence: case kSet: case kSeqOf: case kSetOf: case kChoice: case kArray: case kBoolean:
      fail(ASN_E_INV_PARAM, __LINE__);   // no text of their own
  }
}

// OCTET STRING and open types as hexadecimal, BIT STRING as binary digits; white space between.
void SaxDecoder::convertDigits(const TypeDesc* desc, void* value) {
  ASN1RunContext* ctxt = context();
  const bool bitForm = desc->form == kBitStr || desc->form == kBitStrFixed;
  std::vector<uint8_t> out;
  uint32_t nbits = 0;
  uint8_t acc = 0;
  int pending = 0;
  for (char c : mText) {
    if (isSpace(c)) continue;
    if (bitForm) {
      if (c != '0' && c != '1') fail(ASN_E_INV_BIN, __LINE__);
      acc = static_cast<uint8_t>(acc | ((c == '1') << (7 - pending)));
      ++nbits;
      if (++pending == 8) {
        out.push_back(acc);
        acc = 0;
        pending = 0;
      }
    } else {
      uint8_t v;
      if (!hexValue(c, &v)) fail(ASN_E_INV_HEX, __LINE__);
      acc = static_cast<uint8_t>((acc << 4) | v);
      if (++pending == 2) {
        out.push_back(acc);
        acc = 0;
        pending = 0;
      }
    }
  }
  if (pending && !bitForm) fail(ASN_E_INV_HEX, __LINE__);
  if (pending) out.push_back(acc);
  if (desc->form == kBitStrFixed || desc->form == kOctStrFixed) {
    // inline storage: the capacity bounds the value (an OCTET STRING (SIZE (N)) is exactly N)
    const uint32_t n = desc->form == kBitStrFixed ? nbits : static_cast<uint32_t>(out.size());
    const uint32_t room = desc->capacity;
    if (n > room) fail(ASN_E_STR_OVERFLOW, __LINE__);
    if (desc->form == kOctStrFixed) {
      if (int stat = checkFixedCount(ctxt, desc, n, heldField("numocts").c_str()); stat < 0) fail(stat, __LINE__);
    }
    auto* fixed = static_cast<FixedOcts<1>*>(value);   // count, then the inline octets
    fixed->numocts = n;
    if (!out.empty()) std::memcpy(fixed->data, out.data(), out.size());
    return;
  }
  uint8_t* block = nullptr;
  if (!out.empty()) {
    block = static_cast<uint8_t*>(rtxMemAlloc(ctxt, static_cast<uint32_t>(out.size())));
    if (!block) fail(ASN_E_NO_MEM, __LINE__);
    std::memcpy(block, out.data(), out.size());
  }
  auto* o = static_cast<ASN1OctStrValue*>(value);
  o->data = block;
  o->numocts = desc->form == kBitStr ? nbits : static_cast<uint32_t>(out.size());
}

// The text bound as the context's buffer, read by one of the run-time's decoders.
void SaxDecoder::convertWith(void* value, int (*decode)(ASN1RunContext* ctxt, void* value)) {
  ASN1RunContext* ctxt = context();
  ASN1MemBuf membuf;
  rtMemBufInit(ctxt, &membuf);
  if (rtMemBufAppend(&membuf, mText.data(), static_cast<uint32_t>(mText.size())) < 0) {
    rtMemBufFree(&membuf);
    fail(ASN_E_NO_MEM, __LINE__);
  }
  ASN1RunContext* tctxt;
  try {
    tctxt = xerBindElementText(&mHandler, *mControl.getMsgBuf(), membuf);
  } catch (const ASN1RTLException& e) {
    rtMemBufFree(&membuf);
    fail(e.getStatus(), __LINE__);
  }
  int stat = decode ? decode(tctxt, value) : 0;
  rtMemBufFree(&membuf);
  if (stat < 0) fail(stat, __LINE__);
}

void SaxDecoder::finish(Frame& f) {
  ASN1RunContext* ctxt = context();
  if (!f.desc) return;   // empty marker element
  if (f.open) {
    if (f.openHasElement) {
      int stat = encodeValueBytes(ctxt, ctxt, f.object, f.open);   // decoded into this context
      if (stat < 0) fail(stat, __LINE__);
    } else {
      ASN1OctStrValue bytes{};
      convertText(&d_OctStr, &bytes);
      f.open->data = bytes.data;
      f.open->numocts = bytes.numocts;
      f.open->decoded = nullptr;
      if (f.object && f.object->valueType() && bytes.numocts) {
        // hexadecimal BER of a known type: decode it as BER would
        int stat;
        {
          BufferScope scope(ctxt);
          stat = xd_setBuffer(ctxt, bytes.data, static_cast<int32_t>(bytes.numocts), nullptr, nullptr);
          if (stat >= 0) stat = f.object->decodeValue(ctxt, f.open);
        }
        if (stat < 0) fail(stat, __LINE__);
      }
    }
    if (f.carrier) {
      f.carrier->data = f.open->data;
      f.carrier->numocts = f.open->numocts;
    }
    return;
  }
  const TypeDesc* desc = f.desc;
  switch (desc->form) {
    case kSequence:
    case kSet:
      if (f.required < desc->nRequired || f.requiredAgain) fail(ASN_E_MISSING_REQ, __LINE__);
      break;
    case kChoice:
      if (*reinterpret_cast<uint32_t*>(at(f.value, desc->selOffset)) == 0) fail(ASN_E_MISSING_REQ, __LINE__);
      break;
    case kSeqOf:
    case kSetOf: {
      auto* list = static_cast<ASN1DList*>(f.value);
      if (int stat = checkMinCount(ctxt, desc, list->count, heldField("count").c_str()); stat < 0) fail(stat, __LINE__);
      break;
    }
    case kArray: {
      auto* a = static_cast<ArrayHeader*>(f.value);
      a->n = 0;
      a->elem = nullptr;
      if (int stat = checkMinCount(ctxt, desc, f.count, heldField("n").c_str()); stat < 0) fail(stat, __LINE__);
      if (f.count) {
        void* block = rtxMemAlloc(ctxt, static_cast<uint32_t>(f.entries.size()));
        if (!block) fail(ASN_E_NO_MEM, __LINE__);
        std::memcpy(block, f.entries.data(), f.entries.size());
        a->elem = block;
        a->n = f.count;
      }
      break;
    }
    case kBoolean:
      if (f.lastMember != 0) fail(ASN_E_INV_VALUE, __LINE__);   // <true/> or <false/> expected
      refuseText(desc);   // after the empty element
      break;
    case kUInt32:
    case kInt32:
    case kUInt16:
    case kEnum:
    case kBigInt:
      if (f.lastMember == 0) {   // taken from an empty element: no text after it
        refuseText(desc);
        break;
      }
      if (desc->nNamed) {
        // a name given as text, else a number unless the type takes names only
        const int stat = decodeNamedText(ctxt, desc, f.value, mText.data(), mText.size(), desc->xerNamesOnly);
        if (stat < 0) fail(stat, __LINE__);
        if (stat > 0) break;
      }
      convertText(desc, f.value);
      break;
    case kNull: case kObjId: case kOctStr: case kBitStr: case kCharStr: case kBMPStr:
    case kUnivStr: case kOpenType: case kOpenField: case kBitStrFixed: case kOctStrFixed:
      convertText(desc, f.value);
      break;
  }
  checkRead(f);
}

// The field text of a value read: the record field of the enclosing SEQUENCE, SET or CHOICE
// that holds it (msgData.surname, msgData.u.printable), then the counted part of the value
// (msgData.name.nchars); empty for a value that no such record holds.
std::string SaxDecoder::readField(const char* part) const {
  if (mFrames.size() < 2) return {};
  const Frame& parent = mFrames[mFrames.size() - 2];
  const TypeDesc* pd = parent.desc;
  int member = -1;
  std::string text = "msgData.";
  if (pd && (pd->form == kSequence || pd->form == kSet)) {
    member = parent.lastMember;
  } else if (pd && pd->form == kChoice) {
    member = static_cast<int>(*reinterpret_cast<const uint32_t*>(at(parent.value, pd->selOffset))) - 1;
    text += "u.";
  }
  if (member < 0 || member >= pd->nMembers) return {};
  text += pd->members[member].name.get();
  if (part) text += std::string(".") + part;
  return text;
}

// The field text of a value whose size is checked wherever it stands: the field that holds it, or,
// for a value no field holds, the value read itself (msgData.count of a list).
std::string SaxDecoder::heldField(const char* part) const {
  std::string text = readField(part);
  return text.empty() ? std::string("msgData.") + part : text;
}

// The size or range bound of a member's primitive value read from its text, as BER decoding
// checks it. A value of its own (the document's root, a list's element) is taken as it is read.
void SaxDecoder::checkRead(const Frame& f) {
  ASN1RunContext* ctxt = context();
  const TypeDesc* desc = f.desc;
  if (!desc->hasLo && !desc->hasHi) return;
  int64_t n = 0;
  const char* part = nullptr;
  switch (desc->form) {
    case kUInt32: case kInt32: case kUInt16: case kEnum: n = readInteger(desc, f.value); break;
    case kCharStr: {
      const char* text = *static_cast<const char* const*>(f.value);
      n = text ? charCount(desc, text) : 0;
      break;
    }
    case kBMPStr: n = static_cast<const ASN1BMPStrValue*>(f.value)->nchars, part = "nchars"; break;
    case kUnivStr: n = static_cast<const ASN1UnivStrValue*>(f.value)->nchars, part = "nchars"; break;
    case kOctStr: n = static_cast<const ASN1OctStrValue*>(f.value)->numocts, part = "numocts"; break;
    case kBitStr: n = static_cast<const ASN1BitStrValue*>(f.value)->numbits, part = "numbits"; break;
    case kBitStrFixed: n = static_cast<const FixedBits<1>*>(f.value)->numbits, part = "numbits"; break;
    default: return;
  }
  const std::string field = readField(part);
  if (field.empty()) return;
  if (int stat = checkBounds(ctxt, desc, n, field.c_str()); stat < 0) fail(stat, __LINE__);
}

void SaxDecoder::end(const char*) {
  if (mFrames.empty()) return;
  bool again = true;
  while (again && !mFrames.empty()) {
    Frame f = mFrames.back();
    finish(f);
    mFrames.pop_back();
    mText.clear();
    again = f.endsParent;   // a bare CHOICE entry ends with its alternative
  }
}

void saxInit(SaxDecoder*& sax, ASN1CType& control, ASN1XERSAXDecodeHandler& handler,
             const TypeDesc* desc, void* value, int) {
  if (!sax) sax = new SaxDecoder(control, handler, desc, value);
  sax->init();
}

void saxStart(SaxDecoder* sax, const char* name) {
  if (sax) sax->start(name);
}
void saxCharacters(SaxDecoder* sax, const char* chars, int length) {
  if (sax) sax->characters(chars, length);
}
void saxEnd(SaxDecoder* sax, const char* name) {
  if (sax) sax->end(name);
}
void saxDestroy(SaxDecoder* sax) { delete sax; }

}  // namespace eng
}  // namespace asn1data
