// The operations every information object performs on values of its type, the control it makes
// for a value, and the lookup of control classes by type name.
#include "asn1/modules/support/asn1object.h"

#include <cstring>
#include <new>

#include "asn1/runtime/asn1xer.h"

namespace asn1data {

namespace {
const char kPath[] = "asn1/modules/support/asn1object";

// The control of an object's value: one class for every type, driven by the type's descriptor,
// so the program carries no class per type for its objects. Through ASN1CType it acts as the
// type's generated control: the same codecs, element name and XER reading (the list methods a
// SEQUENCE OF control adds are no part of that interface).
class ObjectControl final : public ASN1CType, public ASN1XERSAXDecodeHandler {
 public:
  ObjectControl(ASN1MessageBufferIF& msgBuf, const eng::TypeDesc* desc, void* value)
      : ASN1CType(msgBuf), mpDesc(desc), mpValue(value) {
    mpElemName = desc->xerName;
  }
  ~ObjectControl() override { eng::saxDestroy(mpSax); }

  using ASN1CType::Decode;
  using ASN1CType::Encode;
  int Encode(ASN1MessageBufferIF& msgBuf) override {
    return eng::controlEncode(*this, msgBuf, mpDesc, mpValue);
  }
  int Decode(ASN1MessageBufferIF& msgBuf) override {
    return eng::controlDecode(*this, mpDesc->controlReadsXer ? this : nullptr, msgBuf, mpDesc, mpValue);
  }

  // Without XER reading the events do nothing (no decoder is ever made).
  void init(int level) override {
    ASN1XERSAXDecodeHandler::init(level);
    if (mpDesc->controlReadsXer) eng::saxInit(mpSax, *this, *this, mpDesc, mpValue, level);
  }
  void startElement(const char*, const char*, const char* qname, const char**) override {
    eng::saxStart(mpSax, qname);
  }
  void characters(const char* chars, int length) override { eng::saxCharacters(mpSax, chars, length); }
  void endElement(const char*, const char*, const char* qname) override { eng::saxEnd(mpSax, qname); }

 private:
  const eng::TypeDesc* mpDesc;
  void* mpValue;
  eng::SaxDecoder* mpSax = nullptr;
};
}  // namespace

ASN1InformationObject::ASN1InformationObject(std::initializer_list<uint32_t> arcs,
                                             const eng::TypeDesc* type,
                                             const eng::TypeDesc* xerType)
    : id{}, mpType(type), mpXerType(xerType) {
  for (uint32_t arc : arcs) {
    if (id.numids < ASN_K_MAXSUBIDS) id.subid[id.numids++] = arc;
  }
}

ASN1InformationObject::~ASN1InformationObject() = default;

void* ASN1InformationObject::allocValue(ASN1RunContext* ctxt) const {
  if (!mpType || mpType->form == eng::Form::kNull) return nullptr;
  return rtxMemAllocZ(ctxt, mpType->recordSize ? mpType->recordSize : 1);
}

ASN1CType* ASN1InformationObject::createControl(ASN1MessageBufferIF& msgBuf, void* value) const {
  if (!mpType || !value) return nullptr;
  void* memory = rtxMemAlloc(msgBuf.getContext(), sizeof(ObjectControl));
  if (!memory) return nullptr;
  return new (memory) ObjectControl(msgBuf, xerType(), value);
}

void ASN1InformationObject::destroyControl(ASN1CType* control) const {
  if (control) control->~ASN1CType();   // its memory belongs to the context's heap
}

int ASN1InformationObject::encodeValue(ASN1RunContext* ctxt, const ASN1OpenTypeField* field) const {
  if (mpType && mpType->form == eng::Form::kNull) {
    int len = xe_null(ctxt, ASN1EXPL);
    return len < 0 ? rtErrPush(&ctxt->errInfo, len, kPath, __LINE__) : len;
  }
  if (mpType && field->decoded) return eng::berEncode(ctxt, mpType, field->decoded, ASN1EXPL);
  // nothing decoded (or no value type): the bytes as they were received
  int len = xe_OpenType(ctxt, field->data, field->numocts);
  return len < 0 ? rtErrPush(&ctxt->errInfo, len, kPath, __LINE__) : len;
}

int ASN1InformationObject::decodeValue(ASN1RunContext* ctxt, ASN1OpenTypeField* field) const {
  if (!mpType) return 0;
  if (mpType->form == eng::Form::kNull) {   // checked, nothing to keep
    field->decoded = nullptr;
    int stat = xd_null(ctxt, ASN1EXPL, 0);
    return stat < 0 ? rtErrPush(&ctxt->errInfo, stat, kPath, __LINE__) : 0;
  }
  void* value = allocValue(ctxt);
  if (!value) return rtErrPush(&ctxt->errInfo, ASN_E_NO_MEM, kPath, __LINE__);
  field->decoded = value;
  return eng::berDecode(ctxt, mpType, value, ASN1EXPL, 0);
}

int ASN1InformationObject::copyValue(ASN1RunContext* ctxt, const ASN1OpenTypeField* src,
                                     ASN1OpenTypeField* dst) const {
  dst->decoded = nullptr;
  if (!mpType || !src->decoded) return 0;
  void* value = allocValue(ctxt);
  if (!value) return rtErrPush(&ctxt->errInfo, ASN_E_NO_MEM, kPath, __LINE__);
  int stat = eng::copyValue(ctxt, mpType, src->decoded, value);
  if (stat < 0) return stat;
  dst->decoded = value;
  return 0;
}

void ASN1InformationObject::freeValue(ASN1RunContext* ctxt, ASN1OpenTypeField* field) const {
  if (mpType && field->decoded) eng::freeValue(ctxt, mpType, field->decoded);
  field->decoded = nullptr;
}

const eng::ControlEntry* findControl(const char* typeName) {
  for (const eng::ControlEntry* const* e = controlTable(); *e; ++e) {
    if (std::strcmp((*e)->name, typeName) == 0) return *e;
  }
  return nullptr;
}

}  // namespace asn1data
