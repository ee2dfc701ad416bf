// Encode / Decode of the control classes: BER or XER by the kind of the message buffer.
#include "asn1/modules/support/asn1engine_internal.h"
#include "asn1/runtime/asn1xer.h"

namespace asn1data {
namespace eng {

// Both functions pick BER or XER from the buffer's kind and refuse other kinds with
// ASN_E_NOT_SUPPORTED. The descriptor table drives everything except XER decoding, where parser
// events go to the caller's SAX handler and desc and value are not consulted.
int controlEncode(ASN1CType& control, ASN1MessageBufferIF& buffer, const TypeDesc* desc,
                  void* value) {
  control.setMsgBuf(buffer);
  ASN1RunContext* ctxt = buffer.getContext();
  if (buffer.isA(ASN1BEREncode)) {
    buffer.init();
    return berEncode(ctxt, desc, value, ASN1EXPL);
  }
  if (!buffer.isA(ASN1XEREncode)) return ASN_E_NOT_SUPPORTED;
  buffer.init();
  // A fragment skips both the document start and the document end, so the two calls stay paired.
  const bool fragment = (ctxt->flags & ASN1FRAGMENT) != 0;
  int stat = fragment ? 0 : xerEncStartDocument(ctxt);
  if (stat >= 0) stat = xerEncode(ctxt, desc, value, nullptr);
  if (stat >= 0 && !fragment) stat = xerEncEndDocument(ctxt);
  return stat < 0 ? PUSH(stat) : 0;
}

int controlDecode(ASN1CType& control, ASN1XERSAXDecodeHandler* sax, ASN1MessageBufferIF& buffer,
                  const TypeDesc* desc, void* value) {
  if (buffer.isA(ASN1BERDecode)) {
    control.setMsgBuf(buffer);
    ASN1RunContext* ctxt = buffer.getContext();
    int stat = buffer.init();
    if (stat < 0) return PUSH(stat);
    // The 0 is no real length: under ASN1EXPL the decoder reads the outer tag and length itself.
    return berDecode(ctxt, desc, value, ASN1EXPL, 0);
  }
  // A null handler is refused here, before the control is bound to the buffer.
  if (!buffer.isA(ASN1XERDecode) || !sax) return ASN_E_NOT_SUPPORTED;
  control.setMsgBuf(buffer);
  sax->init(0);
  ASN1XMLReaderPtr reader(xmlCreateReader(buffer.getContextHolder(), sax, sax));
  if (!reader) return ASN_E_NO_MEM;
  return xerDecodeWithReader(static_cast<ASN1XERDecodeBuffer&>(buffer), reader.get());
}

}  // namespace eng
}  // namespace asn1data
