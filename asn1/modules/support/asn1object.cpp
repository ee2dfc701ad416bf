// The operations every information object performs on values of its type, and the lookup of
// control classes by type name.
#include "asn1/modules/support/asn1object.h"

#include <cstring>
#include <new>

namespace asn1data {

namespace {
const char kPath[] = "asn1/modules/support/asn1object";
}

ASN1InformationObject::ASN1InformationObject(std::initializer_list<uint32_t> arcs,
                                             const eng::TypeDesc* type,
                                             eng::ControlFactory factory, uint32_t controlSize)
    : id{}, mpType(type), mFactory(factory), mControlSize(controlSize) {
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
  if (!mFactory || !value) return nullptr;
  void* memory = rtxMemAlloc(msgBuf.getContext(), mControlSize);
  if (!memory) return nullptr;
  return mFactory(memory, msgBuf, value);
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
