// Base of the information-object classes (ATTRIBUTE, ALGORITHM_ID, EXTENSION ...): an object ties
// an OBJECT IDENTIFIER to the value type of an open type and carries the operations on values of
// that type. The generated classes and objects only pass the OID, the value type's descriptor and
// the descriptor XER uses; the operations are the same for every object.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "asn1/modules/support/asn1engine.h"
#include "asn1/runtime/asn1rt.h"

namespace asn1data {

class ASN1InformationObject {
 public:
  // A null type is an object without a value type: its values stay bytes. xerType: the type the
  // XER paths use when it is not the value type (same record, its own limits), else null.
  ASN1InformationObject(std::initializer_list<uint32_t> arcs, const eng::TypeDesc* type,
                        const eng::TypeDesc* xerType = nullptr);
  ASN1InformationObject(const ASN1InformationObject&) = delete;
  ASN1InformationObject& operator=(const ASN1InformationObject&) = delete;

  // A zeroed value record from the context's data heap; null without a type or memory.
  virtual void* allocValue(ASN1RunContext* ctxt) const;
  // A control bound to the buffer and value, in memory of the buffer context's data heap; null
  // without a type or memory. End it with destroyControl. It codes the value as xerType() in
  // BER and XER, and reads XER where that type's own control does.
  virtual ASN1CType* createControl(ASN1MessageBufferIF& msgBuf, void* value) const;
  virtual void destroyControl(ASN1CType* control) const;
  virtual ~ASN1InformationObject();
  // BER of the field's decoded value (explicit tagging): its length or a negative status.
  // A field without a decoded value is written from its bytes.
  virtual int encodeValue(ASN1RunContext* ctxt, const ASN1OpenTypeField* field) const;
  // Decodes the element at the context's cursor into a new record stored as field->decoded
  // (stored even when decoding fails, so the partial value is reachable); 0 or a status.
  virtual int decodeValue(ASN1RunContext* ctxt, ASN1OpenTypeField* field) const;
  // Deep copy of src->decoded into a new record stored as dst->decoded (null stays null).
  virtual int copyValue(ASN1RunContext* ctxt, const ASN1OpenTypeField* src,
                        ASN1OpenTypeField* dst) const;
  // Frees the decoded value's parts and clears field->decoded.
  virtual void freeValue(ASN1RunContext* ctxt, ASN1OpenTypeField* field) const;

  const eng::TypeDesc* valueType() const { return mpType; }
  // The type the XER paths write and read the value with: the control's type when the object
  // names one (same record, its own limits), else the value type.
  const eng::TypeDesc* xerType() const { return mpXerType ? mpXerType : mpType; }
  // Whether the field is written from its value rather than from its bytes: it carries a decoded
  // value, or the value type is NULL, which has no value record (decoded stays null) and is always
  // written as 05 00.
  bool writesValue(const ASN1OpenTypeField* field) const {
    return mpType && (field->decoded || mpType->form == eng::Form::kNull);
  }

  ASN1ObjIdValue id;

 protected:
  const eng::TypeDesc* mpType;
  const eng::TypeDesc* mpXerType;
};

}  // namespace asn1data
